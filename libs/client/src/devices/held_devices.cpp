// The held_devices command.
#include "kestrun/client/devices/held_devices.hpp"

#include "kestrun/client/base/arguments.hpp"
#include "kestrun/client/devices/device_host.hpp"

namespace kestrun::client {

asio::awaitable<HeldDevices> held_devices(DeviceSession& session) {
  // Held until the function returns, so code that takes the same lock cannot change the devices
  // between the three reads.
  auto commands = co_await session.device_lock.lock();
  HeldDevices out;
  {
    // Each keepers lock has its own scope and is released before the next is taken; no two of them
    // are held together.
    auto keepers = co_await session.trainer_keepers.lock();
    // No reading is passed, so power and cadence stay empty in this view.
    if (*keepers) out.trainer = trainer_control_view((*keepers)->slot, std::nullopt);
  }
  {
    auto keepers = co_await session.heart_rate_keepers.lock();
    if (*keepers) {
      out.heart_rate_monitor = co_await heart_rate_slot_view((*keepers)->id, (*keepers)->name, (*keepers)->hold);
    }
  }
  {
    auto keepers = co_await session.shifter_keepers.lock();
    if (*keepers) out.shifter = co_await shifter_slot_future((*keepers)->id, (*keepers)->name, (*keepers)->hold);
  }
  co_return out;
}

asio::awaitable<expected<HeldDevices, std::string>> held_devices_command(RideSessionState& ride) {
  auto session = device_host(ride, "held_devices");
  if (!session) co_return unexpected(std::move(session.error()));
  co_return co_await held_devices(**session);
}

}  // namespace kestrun::client
