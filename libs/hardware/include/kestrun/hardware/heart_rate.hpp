// The heart-rate strap: recognising one in a search, pairing it, and the
// session that keeps its link up and turns its Heart Rate Measurement
// notifications into readings on a broadcast.
#pragma once

#include "kestrun/expected.hpp"
#include "kestrun/hardware/ble/adapter.hpp"
#include "kestrun/hardware/ble/central.hpp"
#include "kestrun/hardware/readings.hpp"
#include "kestrun/hardware/ble/uuid.hpp"
#include "kestrun/runtime/backoff.hpp"
#include "kestrun/runtime/channels.hpp"
#include "kestrun/runtime/clock.hpp"
#include "kestrun/runtime/locks.hpp"
#include "kestrun/runtime/runtime.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun::hardware {

inline constexpr std::string_view heart_rate_target = "kestrun_hardware::heart_rate";
inline constexpr std::size_t heart_rate_readings_capacity = 64;

// One heart-rate monitor heard in a search.
struct FoundHeartRateMonitor {
  std::string id;
  std::string name;
  std::optional<std::uint8_t> signal_bars;  // 1-4

  friend bool operator==(const FoundHeartRateMonitor&, const FoundHeartRateMonitor&) = default;
};

// A device advertising the Heart Rate service (0x180D), or none.
std::optional<FoundHeartRateMonitor> found_heart_rate_monitor(std::string id,
                                                              const std::optional<std::string>& local_name,
                                                              const std::vector<Uuid>& services,
                                                              std::optional<std::int16_t> rssi);

// The trimmed local name, or "Heart rate monitor " and the id's last four bytes.
std::string heart_rate_display_name(const std::optional<std::string>& local_name, std::string_view id);

using HeartRateSender = runtime::BroadcastSender<HeartRateReading>;
using HeartRateReceiver = runtime::BroadcastReceiver<HeartRateReading>;

// A held heart-rate monitor, as the device session and the relays see it.
class HeartRateMonitor {
 public:
  virtual ~HeartRateMonitor() = default;

  virtual HeartRateReceiver subscribe() const = 0;
  virtual LinkState state() const = 0;
  virtual std::string name() const = 0;
  // Stops the session and lets go of the link; ends Disconnected.
  virtual asio::awaitable<void> disconnect() = 0;
};

// The connected peripheral of a strap, or none; awaited, since the session
// holds it across the connected check.
using HeartRateLinkSlot = std::shared_ptr<runtime::Mutex<std::shared_ptr<Peripheral>>>;

// What the connect routine and the session task share with the monitor.
struct HeartRateStrapShared {
  HeartRateLinkSlot link = std::make_shared<runtime::Mutex<std::shared_ptr<Peripheral>>>();
  HeartRateSender readings;
};

std::string no_longer_present_text(std::string_view id);
inline constexpr std::string_view no_measurement_characteristic_text =
    "device does not expose the Heart Rate Measurement characteristic (0x2A37)";

// Scans up to 10 s for the strap `id`, connects, subscribes to 0x2A37 and
// spawns the notification task on the caller's executor; the peripheral
// ends in the link slot. Fails with the stack's text or one of the two above.
asio::awaitable<kestrun::expected<void, std::string>> connect_heart_rate_strap(std::shared_ptr<Adapter> adapter,
                                                                               HeartRateStrapShared shared,
                                                                               std::string id,
                                                                               runtime::Clock& clock);

// Feeds the broadcast from one link's notifications until the stream ends.
asio::awaitable<void> heart_rate_notification_task(NotificationStream stream, HeartRateSender readings);

// What the session task works with.
struct HeartRateSessionContext {
  std::shared_ptr<Adapter> adapter;
  std::string id;
  SharedLinkState link_state;
  HeartRateStrapShared shared;
  runtime::Backoff backoff = runtime::Backoff::starting(std::chrono::milliseconds(500), std::chrono::seconds(30));
};

// Checks the link every 2 s and reconnects without end when it is down.
asio::awaitable<void> heart_rate_session_task(HeartRateSessionContext context, runtime::Clock& clock);

// The strap kept by its session.
class HeartRateStrap final : public HeartRateMonitor {
 public:
  HeartRateStrap(std::string name, SharedLinkState link_state, HeartRateSender readings, HeartRateLinkSlot link,
                 runtime::JoinHandle<void> session);
  ~HeartRateStrap() override;
  HeartRateStrap(const HeartRateStrap&) = delete;
  HeartRateStrap& operator=(const HeartRateStrap&) = delete;

  HeartRateReceiver subscribe() const override { return readings_.subscribe(); }
  LinkState state() const override { return link_state_->load(); }
  std::string name() const override { return name_; }
  asio::awaitable<void> disconnect() override;

 private:
  std::string name_;
  SharedLinkState link_state_;
  HeartRateSender readings_;
  HeartRateLinkSlot link_;
  runtime::JoinHandle<void> session_;
};

// Takes an adapter, connects the strap `id` and starts its session task on
// the caller's executor. Fails with `could not pair heart rate monitor "ID": …`.
asio::awaitable<kestrun::expected<std::shared_ptr<HeartRateMonitor>, std::string>> pair_heart_rate_strap(
    Central& central, std::string id, runtime::Clock& clock);

}  // namespace kestrun::hardware
