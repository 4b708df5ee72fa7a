// The handlebar shifters (Zwift Click and Ride): the known models and their
// recognition in scan results, the Click's link over the central, the
// decoding of its reports into presses and battery levels, and the held
// shifter that keeps the link alive with its session and notification tasks.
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

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrun::hardware {

inline constexpr std::string_view zwift_click_target = "kestrun_hardware::zwift_click";

// The manufacturer-data key whose first byte is the device type.
inline constexpr std::uint16_t click_manufacturer_id = 0x094A;

namespace click {

constexpr Uuid vendor_uuid(std::uint8_t head) {
  return Uuid(Uuid::Bytes{0x00, 0x00, 0x00, head, 0x19, 0xca, 0x46, 0x51, 0x86, 0xe5, 0xfa, 0x29, 0xdc, 0xdd, 0x09,
                          0xd1});
}

// Notifies the button and battery reports.
inline constexpr Uuid report = vendor_uuid(0x02);
// Takes the "RideOn" handshake.
inline constexpr Uuid write = vendor_uuid(0x03);
// Subscribed as the device expects; its values are not used.
inline constexpr Uuid second = vendor_uuid(0x04);
inline constexpr Uuid battery_level = Uuid::from_u16(0x2A19);

}  // namespace click

// ------------------------------------------------------------ models

// A button of a model: pressed while its bit of the button state is clear;
// `code` is a Shift value.
struct ButtonBinding {
  std::uint8_t bit = 0;
  std::uint8_t code = 0;

  friend bool operator==(const ButtonBinding&, const ButtonBinding&) = default;
};

// One known device type. Only the right-hand Click can be paired, and only
// it has buttons.
struct ShifterModel {
  std::uint8_t type = 0;
  std::string_view name;
  bool locked = true;
  std::span<const ButtonBinding> buttons;

  friend bool operator==(const ShifterModel& a, const ShifterModel& b) {
    return a.type == b.type && a.name == b.name && a.locked == b.locked &&
           std::equal(a.buttons.begin(), a.buttons.end(), b.buttons.begin(), b.buttons.end());
  }
};

// Types 7, 8, 10 and 11, in type order.
std::span<const ShifterModel> shifter_models();
// The model of a type byte; none for 9, any other value, or no byte.
std::optional<ShifterModel> shifter_model(std::optional<std::uint8_t> type);

// A shifter heard in a scan.
struct FoundShifter {
  std::string id;
  std::string name;
  std::optional<std::uint8_t> signal_bars;  // 1-4
  bool locked = false;

  friend bool operator==(const FoundShifter&, const FoundShifter&) = default;
};

// The shifter recogniser of the device search: a known model's type byte
// first in the 0x094A manufacturer data gives the device, else nothing.
std::optional<FoundShifter> click_device_name(std::string id,
                                              const std::map<std::uint16_t, Bytes>& manufacturer_data,
                                              std::optional<std::int16_t> rssi);

// Why a type may not be paired: "{} is locked by Zwift — use the right-hand
// Click" or "not a shifter Dovozudi can read"; none for the right-hand Click.
std::optional<std::string> shifter_refusal(std::optional<std::uint8_t> type);

// The advertised name (when it has more than white space) with the model
// name, less its leading "Zwift Click ", after it; else the model name.
std::string shifter_display_name(const std::optional<std::string>& advertised, const ShifterModel& model);

// ------------------------------------------------------------ the link

// What a pairing and its session know of the device before it is open.
struct ClickTarget {
  std::string id;
  std::shared_ptr<Adapter> adapter;
  std::shared_ptr<Peripheral> peripheral;  // as last found; empty at first
};

// Scans unfiltered and lists the adapter's peripherals every 250 ms for at
// most 10 s; stores what it found in `target.peripheral`. Fails with the
// stack's text or `shifter "ID" is no longer present — press a button to
// wake it`. The scan is stopped in either case.
asio::awaitable<kestrun::expected<std::shared_ptr<Peripheral>, std::string>> find_click_peripheral(
    ClickTarget& target, runtime::Clock& clock);

// The first byte of the 0x094A manufacturer data of the found device.
asio::awaitable<kestrun::expected<std::optional<std::uint8_t>, std::string>> read_click_device_type(
    ClickTarget& target, runtime::Clock& clock);

// The advertised local name; none on any failure.
asio::awaitable<std::optional<std::string>> click_advertised_name(ClickTarget& target, runtime::Clock& clock);

// The opened Click, shared by the session task and the held shifter's slot.
class ClickLink {
 public:
  virtual ~ClickLink() = default;

  // The notifications of every subscribed characteristic.
  virtual asio::awaitable<kestrun::expected<NotificationStream, std::string>> notifications() = 0;
  // 00000002 or 00000004 only; another fails with "UUID is not served".
  virtual asio::awaitable<kestrun::expected<void, std::string>> subscribe(Uuid uuid) = 0;
  // "RideOn" to 00000003 without response.
  virtual asio::awaitable<kestrun::expected<void, std::string>> send_ride_on() = 0;
  // None when not served, on failure, or after 1 s.
  virtual asio::awaitable<std::optional<Bytes>> read(Uuid uuid) = 0;
  // Within 1 s; a time-out or an error is false.
  virtual asio::awaitable<bool> is_connected() = 0;
  // A failure is logged as a warning.
  virtual asio::awaitable<void> disconnect() = 0;
};

using SharedClickLink = std::shared_ptr<ClickLink>;

inline constexpr std::string_view click_characteristics_missing_text =
    "the device does not serve the Click's characteristics";

// The Click's link over our central; never changed once built.
class BleClickLink final : public ClickLink {
 public:
  BleClickLink(std::array<Characteristic, 2> subscribed, std::shared_ptr<Peripheral> peripheral,
               Characteristic write, runtime::Clock& clock);

  asio::awaitable<kestrun::expected<NotificationStream, std::string>> notifications() override;
  asio::awaitable<kestrun::expected<void, std::string>> subscribe(Uuid uuid) override;
  asio::awaitable<kestrun::expected<void, std::string>> send_ride_on() override;
  asio::awaitable<std::optional<Bytes>> read(Uuid uuid) override;
  asio::awaitable<bool> is_connected() override;
  asio::awaitable<void> disconnect() override;

  const std::shared_ptr<Peripheral>& peripheral() const { return peripheral_; }

 private:
  const std::array<Characteristic, 2> subscribed_;  // 00000002, then 00000004
  const std::shared_ptr<Peripheral> peripheral_;
  const Characteristic write_;
  runtime::Clock& clock_;
};

// Finds the device, connects, discovers, and takes 00000002, 00000003 and
// 00000004; a device without one of them is disconnected and refused.
asio::awaitable<kestrun::expected<SharedClickLink, std::string>> open_click_link(ClickTarget& target,
                                                                                 runtime::Clock& clock);

// open_click_link from the connect on, for a peripheral already found.
asio::awaitable<kestrun::expected<SharedClickLink, std::string>> open_found_click_link(
    std::shared_ptr<Peripheral> peripheral, runtime::Clock& clock);

// ------------------------------------------------------------ reports

// One decoded report of 00000002.
struct ClickReport {
  enum class Kind : std::uint8_t { Buttons, Battery, Other };
  Kind kind = Kind::Other;
  std::uint32_t value = 0;  // the button state, or the level (at most 255)

  static ClickReport buttons(std::uint32_t bitmap) { return {Kind::Buttons, bitmap}; }
  static ClickReport battery(std::uint8_t level) { return {Kind::Battery, level}; }
  static ClickReport other() { return {Kind::Other, 0}; }
  friend bool operator==(const ClickReport&, const ClickReport&) = default;
};

struct ClickParseError {
  enum class Kind : std::uint8_t { Empty, EndsEarly, VarintTooLong };
  Kind kind = Kind::Empty;

  // "an empty notification", "a report that ends before its value does",
  // "a varint longer than a 32-bit field's five bytes".
  std::string text() const;
  friend bool operator==(const ClickParseError&, const ClickParseError&) = default;
};

// 0x23 0x08 <varint>: buttons; 0x19 0x10 <varint>: battery; other types and
// keys are of no interest. Bytes after the varint are ignored.
kestrun::expected<ClickReport, ClickParseError> parse_click_notification(std::span<const std::uint8_t> bytes);

// The codes whose bit went from set in `previous` to clear in `bitmap`, in
// table order; then `previous` becomes `bitmap`.
std::vector<std::uint8_t> newly_pressed_buttons(std::uint32_t& previous, std::uint32_t bitmap,
                                                std::span<const ButtonBinding> table);

using ShifterEventSender = runtime::BroadcastSender<ShifterEvent>;
using ShifterEventReceiver = runtime::BroadcastReceiver<ShifterEvent>;

// The last known battery level; the lock is held for one load or store.
class BatteryCell {
 public:
  void store(std::uint8_t level) {
    std::lock_guard lock(mutex_);
    level_ = level;
  }
  std::optional<std::uint8_t> load() const {
    std::lock_guard lock(mutex_);
    return level_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::uint8_t> level_;
};

using SharedBatteryCell = std::shared_ptr<BatteryCell>;

// Reads one session's notifications until the stream ends: presses and
// battery levels go out as events, undecodable reports are logged.
asio::awaitable<void> click_notification_task(NotificationStream stream, ShifterModel model,
                                              ShifterEventSender events, SharedBatteryCell battery);

// ------------------------------------------------------------ the held shifter

// A held shifter, as the device session sees it.
class Shifter {
 public:
  virtual ~Shifter() = default;

  // A receiver of the events sent from now on.
  virtual ShifterEventReceiver subscribe() const = 0;
  virtual LinkState state() const = 0;
  virtual std::optional<std::uint8_t> battery_pct() const = 0;
  virtual std::string name() const = 0;
  // Stops the session, disconnects the link and stores Disconnected.
  virtual asio::awaitable<void> disconnect() = 0;
};

// An open link with the notification task that reads it; releasing the
// pair stops the task.
struct ClickSession {
  SharedClickLink link;
  runtime::AbortOnDrop<void> notifications;
};

using ClickLinkSlot = runtime::Mutex<std::optional<ClickSession>>;
using SharedClickLinkSlot = std::shared_ptr<ClickLinkSlot>;

// The peripheral the session task is connecting, from its connect until its
// session is in the slot: what a disconnect that stops the task in between
// must still disconnect. The lock is held for one store or take.
class OpeningCell {
 public:
  void store(std::shared_ptr<Peripheral> peripheral) {
    std::lock_guard lock(mutex_);
    peripheral_ = std::move(peripheral);
  }
  std::shared_ptr<Peripheral> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(peripheral_, nullptr);
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<Peripheral> peripheral_;
};

using SharedOpeningCell = std::shared_ptr<OpeningCell>;

// Opens the stream, subscribes 00000002 then 00000004, writes "RideOn",
// reads the battery (storing and sending a level it gives) and spawns the
// notification task on the caller's executor.
asio::awaitable<kestrun::expected<runtime::JoinHandle<void>, std::string>> start_click_session(
    SharedClickLink link, ShifterModel model, ShifterEventSender events, SharedBatteryCell battery);

// Everything the session task owns or shares.
struct ClickSessionContext {
  ClickTarget target;
  SharedClickLinkSlot slot;
  SharedLinkState state;
  ShifterEventSender events;
  ShifterModel model;
  SharedBatteryCell battery;
  runtime::Backoff backoff = runtime::Backoff::starting(std::chrono::milliseconds(500), std::chrono::seconds(30));
  SharedOpeningCell opening = std::make_shared<OpeningCell>();
};

// Checks the link every 2 s and, once it is down, reopens it and starts a
// new session, without end.
asio::awaitable<void> click_session_task(ClickSessionContext context, runtime::Clock& clock);

// The held right-hand Click.
class ClickShifter final : public Shifter {
 public:
  ClickShifter(std::string name, ShifterModel model, SharedLinkState state, ShifterEventSender events,
               SharedBatteryCell battery, SharedClickLinkSlot slot, runtime::JoinHandle<void> session_task,
               SharedOpeningCell opening = std::make_shared<OpeningCell>());
  // Stops the session task and, when the slot is free at once, releases
  // the link without a disconnect; never waits.
  ~ClickShifter() override;
  ClickShifter(const ClickShifter&) = delete;
  ClickShifter& operator=(const ClickShifter&) = delete;

  ShifterEventReceiver subscribe() const override { return events_.subscribe(); }
  LinkState state() const override { return state_->load(); }
  std::optional<std::uint8_t> battery_pct() const override { return battery_->load(); }
  std::string name() const override { return name_; }
  asio::awaitable<void> disconnect() override;

  const ShifterModel& model() const { return model_; }

 private:
  std::string name_;
  ShifterModel model_;
  SharedLinkState state_;
  ShifterEventSender events_;
  SharedBatteryCell battery_;
  SharedClickLinkSlot slot_;
  runtime::JoinHandle<void> session_task_;
  SharedOpeningCell opening_;
};

// Pairs the right-hand Click `id`: checks its type, opens it, starts its
// session and spawns the session task on the caller's executor. Fails with
// `could not pair shifter "ID": …`, leaving nothing running.
asio::awaitable<kestrun::expected<std::unique_ptr<Shifter>, std::string>> pair_click_shifter(Central& central,
                                                                                             std::string id,
                                                                                             runtime::Clock& clock);

}  // namespace kestrun::hardware
