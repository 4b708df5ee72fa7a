// The central over BlueZ on the D-Bus system bus (sdbus-c++), its bus
// traffic driven from the io context: every adapters() call opens its own
// bus connection, closed when the last handle from that call goes. The bus
// is the one DBUS_SYSTEM_BUS_ADDRESS names when set.
#pragma once

#include "kestrun/hardware/ble/central.hpp"

#include <asio/any_io_executor.hpp>


namespace kestrun::hardware {

class BluezCentral final : public Central {
 public:
  // `io` is an io_context's executor; each bus connection gets a strand of it.
  explicit BluezCentral(asio::any_io_executor io);

  asio::awaitable<BleResult<std::vector<std::shared_ptr<Adapter>>>> adapters() override;

 private:
  asio::any_io_executor io_;
};

}  // namespace kestrun::hardware
