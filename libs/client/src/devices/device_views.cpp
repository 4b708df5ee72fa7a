// The trainer's capabilities from its facts, and the held-device emitters.
#include "kestrun/client/devices/device_views.hpp"
#include "kestrun/client/base/page_events.hpp"

#include <memory>
#include <utility>

namespace kestrun::client {

// Takes a value copy of the trainer's facts, so the result stays valid after the caller lets go of
// the facts. Fields the facts say nothing about keep their default values.
TrainerCapabilities TrainerCapabilities::of(const hardware::TrainerFacts& facts) {
  TrainerCapabilities out;
  using Kind = hardware::Controllability::Kind;
  switch (facts.controllability.kind) {
    case Kind::Controllable: out.controllability = Controllable{}; break;
    case Kind::NotControllable:
      out.controllability = NotControllable{std::string(facts.controllability.reason_word())};
      break;
    case Kind::NotYetKnown: {
      std::optional<bool> hint;
      // Only 0 and 1 carry a hint: 1 gives true, 0 gives false, and a value such as 2 leaves the
      // hint empty.
      if (facts.controllability.value <= 1) hint = facts.controllability.value == 1;
      out.controllability = NotYetKnown{hint};
      break;
    }
  }
  // 1 means yes and 2 means no; every other value, 0 included, is reported as unknown.
  switch (facts.power_target_support) {
    case 1: out.hold_power = HoldPower::yes; break;
    case 2: out.hold_power = HoldPower::no; break;
    default: out.hold_power = HoldPower::unknown; break;
  }
  const auto& identity = facts.facts.identity;
  out.identity = {identity.manufacturer, identity.model, identity.firmware};
  if (const auto& range = facts.facts.inclination_range) {
    out.inclination_range = InclinationRangeView{range->minimum_pct, range->maximum_pct, range->increment_pct};
  }
  out.held_by_another_app = facts.control.held_by_another_app;
  out.served_weight_kg = facts.facts.served_weight_kg;
  return out;
}

// Every link state other than Connected becomes reconnecting. The looking state cannot come from
// here, because it stands for a hold with no device in it yet.
DeviceState connection_state(hardware::LinkState state) {
  return state == hardware::LinkState::Connected ? DeviceState::connected : DeviceState::reconnecting;
}

namespace {

// An empty optional is sent as the JSON text null, which tells the page that nothing is held.
// Without a sink the call does nothing.
template <class T>
void deliver(const PageEventSink& sink, std::string_view name, const std::optional<T>& view) {
  if (!sink) return;
  // A refused or undeliverable event is dropped: the caller counts it as sent.
  (void)sink(name, view ? wire::to_json_text(*view) : std::string("null"));
}

}  // namespace

DeviceEventEmitters device_event_emitters(PageEventSink sink) {
  // The emitters share one immutable sink, which lives as long as the last copy of any of them.
  auto shared = std::make_shared<const PageEventSink>(std::move(sink));
  DeviceEventEmitters out;
  out.held_trainer = [shared](const std::optional<TrainerView>& view) { deliver(*shared, "held_trainer", view); };
  out.heart_rate = [shared](const HeartRateView& view) {
    // The wrapping lets deliver deduce T; this event therefore never carries null.
    deliver(*shared, "heart_rate", std::optional<HeartRateView>(view));
  };
  out.held_heart_rate_monitor = [shared](const std::optional<HeartRateMonitorView>& view) {
    deliver(*shared, "held_heart_rate_monitor", view);
  };
  out.held_shifter = [shared](const std::optional<ShifterView>& view) { deliver(*shared, "held_shifter", view); };
  return out;
}

}  // namespace kestrun::client
