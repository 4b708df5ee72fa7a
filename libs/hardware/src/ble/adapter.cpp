/*
 * Picks the first Bluetooth adapter a central reports and carries small helpers around a link:
 * state names, the log line for a failed attempt and a bounded connection check. Without a central
 * given, ble_adapter opens a BlueZ one of its own; the adapter outlives it, because the handle
 * itself shares the bus connection.
 */
#include "kestrun/hardware/ble/adapter.hpp"

#include "kestrun/hardware/ble/bluez.hpp"
#include "kestrun/hardware/ble/reconnect.hpp"
#include "kestrun/runtime/log.hpp"

#include <asio/this_coro.hpp>

#include <chrono>
#include <string>

namespace kestrun::hardware {

asio::awaitable<kestrun::expected<std::shared_ptr<Adapter>, std::string>> ble_adapter(Central& central) {
  auto adapters = co_await central.adapters();
  if (!adapters) co_return kestrun::unexpected(adapters.error().text());
  if (adapters->empty()) co_return kestrun::unexpected(std::string(no_adapter_text));
  co_return adapters->front();
}

asio::awaitable<kestrun::expected<std::shared_ptr<Adapter>, std::string>> ble_adapter() {
  // The caller's own executor (a task's strand); the bus takes a strand of it.
  BluezCentral central(co_await asio::this_coro::executor);
  co_return co_await ble_adapter(central);
}

std::string_view link_state_name(LinkState state) {
  switch (state) {
    case LinkState::Disconnected: return "Disconnected";
    case LinkState::Connecting: return "Connecting";
    case LinkState::Connected: return "Connected";
  }
  return "Disconnected";
}

void detail::log_attempt_failed(std::string_view error) {
  log::warn(ble_target, "device connection attempt failed", {{"error", error}});
}

// False covers three cases: no answer within a second, an error as the answer, and a device that
// is not connected.
asio::awaitable<bool> connected_within_a_second(Peripheral& peripheral, runtime::Clock& clock) {
  auto check = clock.timeout(std::chrono::seconds(1), peripheral.is_connected());
  auto answer = co_await std::move(check);
  co_return answer.has_value() && answer->has_value() && **answer;
}

}  // namespace kestrun::hardware
