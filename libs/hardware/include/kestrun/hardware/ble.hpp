// The layer every device session shares over the central: getting an
// adapter, the link-state cell, the reconnect loop with its back-off, the
// one-second connected check, the records a trainer connection fills, and
// the emitter of the device search's event.
#pragma once

#include "kestrun/expected.hpp"
#include "kestrun/hardware/central.hpp"
#include "kestrun/hardware/uuid.hpp"
#include "kestrun/runtime/backoff.hpp"
#include "kestrun/runtime/channels.hpp"
#include "kestrun/runtime/clock.hpp"
#include "kestrun/runtime/log.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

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

// What a failed attempt sends so listeners see the device fall silent.
template <class T>
struct ReconnectFallback {
  T value;
  runtime::BroadcastSender<T> sender;
};

namespace detail {
void log_attempt_failed(std::string_view error);
}  // namespace detail

// Attempts `connect` until it gives a link, storing Connecting before each
// attempt and Connected after the one that works (which also resets the
// back-off). A failure is logged, stores Disconnected, sends the fallback
// when there is one, and waits the back-off's next delay on `clock`.
// Never gives up; it ends when its task is dropped.
template <class Connect, class T>
auto reconnect_until_connected(Connect connect, LinkStateCell& state, runtime::Backoff& backoff,
                               std::optional<ReconnectFallback<T>> fallback, runtime::Clock& clock)
    -> decltype(connect()) {
  for (;;) {
    state.store(LinkState::Connecting);
    auto attempt = co_await connect();
    if (attempt) {
      state.store(LinkState::Connected);
      backoff.reset();
      co_return attempt;
    }
    detail::log_attempt_failed(attempt.error());
    state.store(LinkState::Disconnected);
    if (fallback) fallback->sender.send(fallback->value);
    co_await clock.sleep_for(backoff.next_delay());
  }
}

// The same without a fallback value.
template <class Connect>
auto reconnect_until_connected(Connect connect, LinkStateCell& state, runtime::Backoff& backoff,
                               runtime::Clock& clock) -> decltype(connect()) {
  return reconnect_until_connected<Connect, int>(std::move(connect), state, backoff, std::nullopt, clock);
}

// Whether the peripheral says it is connected within 1 s of `clock`; a
// time-out or an error count as not connected.
asio::awaitable<bool> connected_within_a_second(Peripheral& peripheral, runtime::Clock& clock);

// What a connected device serves.
struct ServedAttributes {
  std::set<Uuid> services;
  std::set<Uuid> characteristics;

  // The primary services discovered on the peripheral and their characteristics.
  static ServedAttributes of(const Peripheral& peripheral);
  std::string debug_text() const;
  friend bool operator==(const ServedAttributes&, const ServedAttributes&) = default;
};

// The trainer's Device Information strings.
struct TrainerIdentity {
  std::optional<std::string> manufacturer;  // 0x2A29
  std::optional<std::string> model;         // 0x2A24
  std::optional<std::string> firmware;      // 0x2A26

  std::string debug_text() const;
  friend bool operator==(const TrainerIdentity&, const TrainerIdentity&) = default;
};

// Supported Inclination Range in percent.
struct InclinationRange {
  double minimum_pct = 0;
  double maximum_pct = 0;
  double increment_pct = 0;

  std::string debug_text() const;
  friend bool operator==(const InclinationRange&, const InclinationRange&) = default;
};

// What a trainer connection tells about the trainer.
struct ConnectionFacts {
  ServedAttributes served;
  std::optional<std::uint64_t> feature;
  TrainerIdentity identity;
  std::optional<InclinationRange> inclination_range;
  std::optional<std::string> advertised_name;
  std::optional<double> served_weight_kg;

  std::string debug_text() const;
  friend bool operator==(const ConnectionFacts&, const ConnectionFacts&) = default;
};

// A Device Information string: valid UTF-8, trimmed of white space and NUL
// at both ends; none when invalid or nothing is left.
std::optional<std::string> decode_identity_text(std::span<const std::uint8_t> bytes);
// Whether the bytes are whole UTF-8: no cut sequence, surrogate or overlong form.
bool is_valid_utf8(std::span<const std::uint8_t> bytes);
// Fitness Machine Feature: the first 8 bytes as one little-endian number.
std::optional<std::uint64_t> decode_feature(std::span<const std::uint8_t> bytes);
// Supported Inclination Range: sint16 min, sint16 max, uint16 step in 0.1 %.
std::optional<InclinationRange> decode_inclination_range(std::span<const std::uint8_t> bytes);
// Weight: exactly 2 bytes, not zero, in 0.005 kg.
std::optional<double> decode_weight_kg(std::span<const std::uint8_t> bytes);

// Sends a front-end event: its name and JSON payload. A failure is a text.
using EventSink = std::function<kestrun::expected<void, std::string>(std::string_view name, std::string_view json)>;

// Emits "device_search" with the search snapshot's JSON; a failure to emit
// (or a missing sink) is dropped.
void emit_device_search(const EventSink& sink, std::string_view snapshot_json);

}  // namespace kestrun::hardware
