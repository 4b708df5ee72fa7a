// What the front end sees of the held devices: the views of the trainer,
// heart-rate monitor and shifter, the trainer's capabilities, the replies of
// the device commands, and the emitters of the four held-device events.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrun/hardware/ble/adapter.hpp"
#include "kestrun/hardware/device_information.hpp"
#include "kestrun/client/base/page_events.hpp"
#include "kestrun/hardware/device_search.hpp"
#include "kestrun/hardware/ftms_trainer.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/unions.hpp"

namespace kestrun::client {

// A held device's connection state; also the byte of the heart-rate relay's watch.
enum class DeviceState : std::uint8_t { looking = 0, connected = 1, reconnecting = 2 };
// The parameter has no name because only its type matters: it picks the overload for this enum.
// The words stand in the order of the numbers 0, 1, 2, so a new state needs its word at the
// matching place.
constexpr auto json_words(DeviceState) { return wire::words("DeviceState", "looking", "connected", "reconnecting"); }

// An empty alternative: the state word alone carries the answer, and two of these always compare
// equal.
struct Controllable {
  friend bool operator==(const Controllable&, const Controllable&) = default;
};
struct NotControllable {
  std::string because;
  // Stands after the member it names, since a static initializer in a class sees only what is
  // declared above it; the other records here keep the same order.
  static constexpr auto json =
      wire::record("Controllability::NotControllable", wire::field("because", &NotControllable::because));
  friend bool operator==(const NotControllable&, const NotControllable&) = default;
};
// Kept apart from a plain yes or no: even with a hint of true the answer stays open. The hint has
// three cases, absent, false and true, so test for presence before reading the value.
struct NotYetKnown {
  std::optional<bool> hint;  // what the trainer claims about gradient control
  static constexpr auto json = wire::record("Controllability::NotYetKnown", wire::field("hint", &NotYetKnown::hint));
  friend bool operator==(const NotYetKnown&, const NotYetKnown&) = default;
};

// A type of its own rather than an alias, so that it can carry its json description. The inherited
// constructors let an alternative be assigned directly, as in `= NotYetKnown{}`, and equality is
// std::variant's: same alternative, equal contents.
struct ControllabilityView : std::variant<Controllable, NotControllable, NotYetKnown> {
  using variant::variant;
  // The words after the tag name follow the order of the variant's alternatives: index 0 is
  // "controllable", 1 "not_controllable", 2 "not_yet_known". Reordering one list without the other
  // would label a state wrongly.
  static constexpr auto json =
      wire::internally_tagged("Controllability", "state", "controllable", "not_controllable", "not_yet_known");
};

// Three values instead of a bool, so that "not known" can't be taken for "no"; unknown is 0, which
// a value-initialized HoldPower also gives.
enum class HoldPower : std::uint8_t { unknown = 0, yes = 1, no = 2 };
constexpr auto json_words(HoldPower) { return wire::words("HoldPower", "unknown", "yes", "no"); }

// The three texts are independent: one may be present while the others are absent. None is marked
// omit_absent, so an absent one keeps its key.
struct TrainerIdentityView {
  std::optional<std::string> manufacturer;
  std::optional<std::string> model;
  std::optional<std::string> firmware;
  static constexpr auto json =
      wire::record("TrainerIdentity", wire::field("manufacturer", &TrainerIdentityView::manufacturer),
                   wire::field("model", &TrainerIdentityView::model), wire::field("firmware", &TrainerIdentityView::firmware));
  friend bool operator==(const TrainerIdentityView&, const TrainerIdentityView&) = default;
};

// The zeros are only starting values, not a mark for "no range"; a missing range is an empty
// optional in TrainerCapabilities.
struct InclinationRangeView {
  double minimum_pct = 0;
  double maximum_pct = 0;
  double increment_pct = 0;
  static constexpr auto json = wire::record("InclinationRange", wire::field("minimum_pct", &InclinationRangeView::minimum_pct),
                                            wire::field("maximum_pct", &InclinationRangeView::maximum_pct),
                                            wire::field("increment_pct", &InclinationRangeView::increment_pct));
  friend bool operator==(const InclinationRangeView&, const InclinationRangeView&) = default;
};

// What the trainer can be asked to do.
struct TrainerCapabilities {
  // The initializer is needed: a default-constructed variant holds its first alternative, which
  // here is Controllable, so without it an unasked trainer would show as controllable.
  // not_yet_known() relies on these defaults.
  ControllabilityView controllability = NotYetKnown{};
  HoldPower hold_power = HoldPower::unknown;
  TrainerIdentityView identity;
  std::optional<InclinationRangeView> inclination_range;
  bool held_by_another_app = false;
  // Absent and 0 are different answers. This is the one capability whose key is left out when
  // there is no value; an absent inclination_range keeps its key.
  std::optional<double> served_weight_kg;

  static constexpr auto json = wire::record(
      "TrainerCapabilities", wire::field("controllability", &TrainerCapabilities::controllability),
      wire::field("hold_power", &TrainerCapabilities::hold_power), wire::field("identity", &TrainerCapabilities::identity),
      wire::field("inclination_range", &TrainerCapabilities::inclination_range),
      wire::field("held_by_another_app", &TrainerCapabilities::held_by_another_app),
      wire::field("served_weight_kg", &TrainerCapabilities::served_weight_kg, wire::omit_absent));
  // Compares member by member, with exact equality for the doubles, so a served weight of 75.0
  // against 75.1 already makes two capabilities differ.
  friend bool operator==(const TrainerCapabilities&, const TrainerCapabilities&) = default;

  // Nothing known yet: no connected trainer to ask.
  static TrainerCapabilities not_yet_known() { return {}; }
  // What a connected trainer's facts tell.
  static TrainerCapabilities of(const hardware::TrainerFacts& facts);
};

// Filled from a slot and, for power and cadence, from a separate reading, so a view can have an
// identity and a state without measurements.
struct TrainerView {
  std::string id;
  std::string name;
  DeviceState state = DeviceState::looking;
  TrainerCapabilities capabilities;
  // Absent means no value to show, while 0 is a real reading of a rider not pedalling. Holds whole
  // watts up to 65535.
  std::optional<std::uint16_t> power_w;
  // Whole turns per minute, at most 255; a wider number must be limited before it is stored here.
  std::optional<std::uint8_t> cadence_rpm;

  static constexpr auto json = wire::record(
      "TrainerView", wire::field("id", &TrainerView::id), wire::field("name", &TrainerView::name),
      wire::field("state", &TrainerView::state), wire::field("capabilities", &TrainerView::capabilities),
      wire::field("power_w", &TrainerView::power_w), wire::field("cadence_rpm", &TrainerView::cadence_rpm));
  // Power and cadence take part, so two views of the same trainer at 200 W and 201 W are unequal.
  friend bool operator==(const TrainerView&, const TrainerView&) = default;
};

// Carries no heart rate: the rate travels in HeartRateView, so this view changes only with the
// monitor's identity, name or state.
struct HeartRateMonitorView {
  std::string id;
  std::string name;
  DeviceState state = DeviceState::looking;

  static constexpr auto json =
      wire::record("HeartRateMonitorView", wire::field("id", &HeartRateMonitorView::id),
                   wire::field("name", &HeartRateMonitorView::name), wire::field("state", &HeartRateMonitorView::state));
  friend bool operator==(const HeartRateMonitorView&, const HeartRateMonitorView&) = default;
};

struct ShifterView {
  std::string id;
  std::string name;
  DeviceState state = DeviceState::looking;
  // Absent while no battery level is known, which is not the same as 0 percent; the key is still
  // written.
  std::optional<std::uint8_t> battery_pct;

  static constexpr auto json =
      wire::record("ShifterView", wire::field("id", &ShifterView::id), wire::field("name", &ShifterView::name),
                   wire::field("state", &ShifterView::state), wire::field("battery_pct", &ShifterView::battery_pct));
  friend bool operator==(const ShifterView&, const ShifterView&) = default;
};

// The "heart_rate" payload: a reading's rate, or none with the monitor's
// connection state.
struct HeartRateView {
  // At most 255. Test for presence before use: an event without a rate still tells the connection
  // state.
  std::optional<std::uint8_t> heart_rate_bpm;
  DeviceState connection = DeviceState::looking;

  static constexpr auto json = wire::record("HeartRateView", wire::field("heart_rate_bpm", &HeartRateView::heart_rate_bpm),
                                            wire::field("connection", &HeartRateView::connection));
  friend bool operator==(const HeartRateView&, const HeartRateView&) = default;
};

// A held monitor's link status as its connection state: connected, or
// reconnecting while the link is down or coming up.
DeviceState connection_state(hardware::LinkState state);

// The reply of held_devices; no "shifter" key without a shifter.
struct HeldDevices {
  // Empty means that no trainer is held. A held one that is out of reach is still present, with
  // its state telling so.
  std::optional<TrainerView> trainer;
  std::optional<HeartRateMonitorView> heart_rate_monitor;
  std::optional<ShifterView> shifter;

  // Only the shifter is marked omit_absent; the other two keys stay when nothing of their kind is
  // held, so a reader can count on finding them.
  static constexpr auto json = wire::record("HeldDevices", wire::field("trainer", &HeldDevices::trainer),
                                            wire::field("heart_rate_monitor", &HeldDevices::heart_rate_monitor),
                                            wire::field("shifter", &HeldDevices::shifter, wire::omit_absent));
  friend bool operator==(const HeldDevices&, const HeldDevices&) = default;
};

// The reply of connect_trainer.
struct ConnectedTrainer {
  std::string id;
  std::string name;
  std::optional<std::string> note;
  TrainerCapabilities capabilities;
  // Not part of TrainerView: the bars are handed to connected_trainer_record beside the slot and
  // kept in TrainerKeepers, as the slot has no place for them.
  std::optional<std::uint8_t> signal_bars;
  // A text inside a reply that succeeded, not an error: the trainer is connected even when this is
  // present.
  std::optional<std::string> not_remembered;

  static constexpr auto json = wire::record(
      "ConnectedTrainer", wire::field("id", &ConnectedTrainer::id), wire::field("name", &ConnectedTrainer::name),
      wire::field("note", &ConnectedTrainer::note, wire::omit_absent),
      wire::field("capabilities", &ConnectedTrainer::capabilities),
      wire::field("signal_bars", &ConnectedTrainer::signal_bars, wire::omit_absent),
      wire::field("not_remembered", &ConnectedTrainer::not_remembered, wire::omit_absent));
  friend bool operator==(const ConnectedTrainer&, const ConnectedTrainer&) = default;
};

// The reply of pair_heart_rate_monitor.
struct PairedHeartRateMonitor {
  // Unlike TrainerView or HeartRateMonitorView, this reply has no connection state; that comes
  // with the held-device views.
  std::string id;
  std::string name;
  std::optional<std::string> note;
  std::optional<std::uint8_t> signal_bars;
  std::optional<std::string> not_remembered;

  static constexpr auto json = wire::record(
      "PairedHeartRateMonitor", wire::field("id", &PairedHeartRateMonitor::id),
      wire::field("name", &PairedHeartRateMonitor::name), wire::field("note", &PairedHeartRateMonitor::note, wire::omit_absent),
      wire::field("signal_bars", &PairedHeartRateMonitor::signal_bars, wire::omit_absent),
      wire::field("not_remembered", &PairedHeartRateMonitor::not_remembered, wire::omit_absent));
  friend bool operator==(const PairedHeartRateMonitor&, const PairedHeartRateMonitor&) = default;
};

// The reply of pair_shifter.
struct PairedDevice {
  std::string id;
  std::string name;
  std::optional<std::string> not_remembered;

  static constexpr auto json =
      wire::record("PairedDevice", wire::field("id", &PairedDevice::id), wire::field("name", &PairedDevice::name),
                   wire::field("not_remembered", &PairedDevice::not_remembered, wire::omit_absent));
  friend bool operator==(const PairedDevice&, const PairedDevice&) = default;
};

// The "device_search" payload.
struct DeviceSearchEvent {
  // A plain string that no type checks, so a sender must spell one of these words exactly.
  std::string kind;  // "trainer", "heart_rate" or "shifter"
  // May be empty; the key is written then too, as none of the three fields is omitted.
  std::vector<hardware::FoundDevice> devices;
  std::uint64_t searched_s = 0;

  static constexpr auto json =
      wire::record("DeviceSearchEvent", wire::field("kind", &DeviceSearchEvent::kind),
                   wire::field("devices", &DeviceSearchEvent::devices), wire::field("searched_s", &DeviceSearchEvent::searched_s));
  friend bool operator==(const DeviceSearchEvent&, const DeviceSearchEvent&) = default;
};

// The four held-device events. Each callback may be shared and called from
// any task; a failure to deliver is dropped, and an absent view is null.
struct DeviceEventEmitters {
  std::function<void(const std::optional<TrainerView>&)> held_trainer;
  std::function<void(const HeartRateView&)> heart_rate;
  std::function<void(const std::optional<HeartRateMonitorView>&)> held_heart_rate_monitor;
  std::function<void(const std::optional<ShifterView>&)> held_shifter;
};

// Four emitters over `sink` (none: nothing is delivered).
DeviceEventEmitters device_event_emitters(PageEventSink sink);

}  // namespace kestrun::client
