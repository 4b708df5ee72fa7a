// The Bluetooth layer every device session shares: getting an adapter,
// the link-state cell, and the one-second connected check.
#pragma once

#include "kestrun/expected.hpp"
#include "kestrun/hardware/ble/central.hpp"
#include "kestrun/runtime/clock.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kestrun::hardware {

inline constexpr std::string_view ble_target = "kestrun_hardware::ble";
inline constexpr std::string_view no_adapter_text = "no Bluetooth adapter found";

// The first adapter the central lists, or the stack's error text, or
// "no Bluetooth adapter found". Each call opens a new connection.
asio::awaitable<kestrun::expected<std::shared_ptr<Adapter>, std::string>> ble_adapter(Central& central);
// The same over BlueZ on the system bus, driven by the io context the
// calling task runs on.
asio::awaitable<kestrun::expected<std::shared_ptr<Adapter>, std::string>> ble_adapter();

enum class LinkState : std::uint8_t { Disconnected = 0, Connecting = 1, Connected = 2 };

// "Disconnected", "Connecting", "Connected".
std::string_view link_state_name(LinkState state);

// A session's link state, shared with its holder; the lock is held only to
// store or load.
class LinkStateCell {
 public:
  explicit LinkStateCell(LinkState initial = LinkState::Connecting) : state_(initial) {}

  void store(LinkState state) {
    std::lock_guard lock(mutex_);
    state_ = state;
  }
  LinkState load() const {
    std::lock_guard lock(mutex_);
    return state_;
  }

 private:
  mutable std::mutex mutex_;
  LinkState state_;
};

using SharedLinkState = std::shared_ptr<LinkStateCell>;

inline SharedLinkState make_link_state(LinkState initial = LinkState::Connecting) {
  return std::make_shared<LinkStateCell>(initial);
}

// Whether the peripheral says it is connected within 1 s of `clock`; a
// time-out or an error count as not connected.
asio::awaitable<bool> connected_within_a_second(Peripheral& peripheral, runtime::Clock& clock);

}  // namespace kestrun::hardware
