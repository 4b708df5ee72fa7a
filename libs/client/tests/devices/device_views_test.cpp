// The JSON forms of the held-device views and replies, the capabilities a
// trainer's facts give, and the four emitters.
#include "kestrun/client/devices/device_views.hpp"

#include "kestrun/client/devices/device_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device_fakes.hpp"

namespace kestrun::client {
namespace {

using ::testing::ElementsAre;

// What capabilities look like before any fact is known. Unknown parts are written as null, but
// served_weight_kg has no key at all until it is set.
const std::string device_views_not_yet_known =
    R"({"controllability":{"state":"not_yet_known","hint":null},"hold_power":"unknown",)"
    R"("identity":{"manufacturer":null,"model":null,"firmware":null},"inclination_range":null,)"
    R"("held_by_another_app":false})";

// Pins which absent parts are written as null and which lose their key. The page reads these
// texts, so a change from one to the other changes the contract even though the C++ value is the
// same.
TEST(DeviceViews, EmptyAndAbsentParts) {
  // An empty holder still names the trainer and the monitor, both null, while the shifter has no
  // key.
  EXPECT_EQ(wire::to_json_text(HeldDevices{}), R"({"trainer":null,"heart_rate_monitor":null})");
  EXPECT_EQ(wire::to_json_text(TrainerCapabilities::not_yet_known()), device_views_not_yet_known);
  // The `{}` for the capabilities must print the same text as not_yet_known(), which ties the
  // default value to that function.
  EXPECT_EQ(wire::to_json_text(TrainerView{"F3", "KICKR", DeviceState::looking, {}, std::nullopt, std::nullopt}),
            R"({"id":"F3","name":"KICKR","state":"looking","capabilities":)" + device_views_not_yet_known +
                R"(,"power_w":null,"cadence_rpm":null})");
  EXPECT_EQ(wire::to_json_text(ShifterView{"E6", "Click", DeviceState::reconnecting, std::nullopt}),
            R"({"id":"E6","name":"Click","state":"reconnecting","battery_pct":null})");
  // With a shifter held its key appears after the other two, and the missing trainer stays null
  // beside it.
  EXPECT_EQ(wire::to_json_text(HeldDevices{std::nullopt, HeartRateMonitorView{"simulated", "Sim", DeviceState::connected},
                                           ShifterView{"E6", "Click", DeviceState::connected, 80}}),
            R"({"trainer":null,"heart_rate_monitor":{"id":"simulated","name":"Sim","state":"connected"},)"
            R"("shifter":{"id":"E6","name":"Click","state":"connected","battery_pct":80}})");
  EXPECT_EQ(wire::to_json_text(HeartRateView{std::nullopt, DeviceState::reconnecting}),
            R"({"heart_rate_bpm":null,"connection":"reconnecting"})");
  // An outcome is told apart by its "outcome" text. This alternative carries nothing else, while a
  // saved export adds a path.
  EXPECT_EQ(wire::to_json_text(ExportOutcome{NothingToExport{}}), R"({"outcome":"nothing_to_export"})");
}

// Every record with every key set, in its key order.
TEST(DeviceViews, EveryRecordFullyFilled) {
  // Each value is chosen to be distinct or at an edge, so that two swapped fields or a lost zero
  // would show in the text.
  TrainerCapabilities caps;
  caps.controllability = NotControllable{"speaks_only_fe_c"};
  caps.hold_power = HoldPower::no;
  caps.identity = {"Tacx", "Neo 2T", "4.2"};
  // Whole numbers in these fields keep their decimal, so 25.0 prints as 25.0 and not as 25.
  caps.inclination_range = InclinationRangeView{-5.5, 25.0, 0.1};
  caps.held_by_another_app = true;
  caps.served_weight_kg = 80.0;
  const std::string caps_json =
      R"({"controllability":{"state":"not_controllable","because":"speaks_only_fe_c"},"hold_power":"no",)"
      R"("identity":{"manufacturer":"Tacx","model":"Neo 2T","firmware":"4.2"},)"
      R"("inclination_range":{"minimum_pct":-5.5,"maximum_pct":25.0,"increment_pct":0.1},)"
      R"("held_by_another_app":true,"served_weight_kg":80.0})";
  // 65535 and 255 are the largest values of 16 and 8 unsigned bits. They have to come out as plain
  // numbers, not cut short and not as a character.
  const TrainerView trainer{"F3", "Neo", DeviceState::connected, caps, 65535, 255};
  const std::string trainer_json = R"({"id":"F3","name":"Neo","state":"connected","capabilities":)" + caps_json +
                                   R"(,"power_w":65535,"cadence_rpm":255})";
  // Zero signal bars is a known value and is printed. An absent signal is what drops the key.
  const hardware::FoundDevice found{"E6", "Click", 0, "Pair the other one", true};
  const std::string found_json =
      R"({"id":"E6","name":"Click","signal_bars":0,"note":"Pair the other one","locked":true})";

  // Each pair is the text produced and the text wanted. The capabilities, trainer and found-device
  // texts are reused inside larger records, which shows that a record prints alike alone and
  // nested. The search time is 2^64 - 1, which neither a signed 64-bit integer nor a double can
  // hold exactly, so it must be written as an unsigned integer. The monitor's name holds quotes,
  // to show that they are escaped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {wire::to_json_text(caps), caps_json},
      {wire::to_json_text(trainer), trainer_json},
      {wire::to_json_text(HeartRateMonitorView{"D5", "HRM \"Pro\"", DeviceState::reconnecting}),
       R"({"id":"D5","name":"HRM \"Pro\"","state":"reconnecting"})"},
      {wire::to_json_text(ShifterView{"E6", "Click", DeviceState::looking, 0}),
       R"({"id":"E6","name":"Click","state":"looking","battery_pct":0})"},
      {wire::to_json_text(HeartRateView{255, DeviceState::connected}),
       R"({"heart_rate_bpm":255,"connection":"connected"})"},
      {wire::to_json_text(HeartRateView{std::nullopt, DeviceState::looking}),
       R"({"heart_rate_bpm":null,"connection":"looking"})"},
      {wire::to_json_text(found), found_json},
      {wire::to_json_text(DeviceSearchEvent{
           "shifter", {found, {"E7", "Click", std::nullopt, std::nullopt, false}}, 18446744073709551615ULL}),
       R"({"kind":"shifter","devices":[)" + found_json +
           R"(,{"id":"E7","name":"Click"}],"searched_s":18446744073709551615})"},
      {wire::to_json_text(HeldDevices{trainer, HeartRateMonitorView{"D5", "HRM", DeviceState::connected},
                                      ShifterView{"E6", "Click", DeviceState::connected, 55}}),
       R"({"trainer":)" + trainer_json + R"(,"heart_rate_monitor":{"id":"D5","name":"HRM","state":"connected"},)"
       R"("shifter":{"id":"E6","name":"Click","state":"connected","battery_pct":55}})"},
      {wire::to_json_text(ConnectedTrainer{"F3", "Neo", "Ride it as a power meter", caps, 4, "Not remembered"}),
       R"({"id":"F3","name":"Neo","note":"Ride it as a power meter","capabilities":)" + caps_json +
           R"(,"signal_bars":4,"not_remembered":"Not remembered"})"},
      {wire::to_json_text(PairedHeartRateMonitor{"D5", "HRM", "a note", 1, "Not remembered"}),
       R"({"id":"D5","name":"HRM","note":"a note","signal_bars":1,"not_remembered":"Not remembered"})"},
      {wire::to_json_text(PairedDevice{"E6", "Click", "Not remembered"}),
       R"({"id":"E6","name":"Click","not_remembered":"Not remembered"})"},
      {wire::to_json_text(ExportOutcome{ExportSaved{"/home/a/dovozudi-device-report-tacx-neo.json"}}),
       R"({"outcome":"saved","path":"/home/a/dovozudi-device-report-tacx-neo.json"})"},
  };
  // EXPECT rather than ASSERT, so one wrong record does not hide the ones after it.
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// Search results drop what they lack instead of writing null, unlike the held-device views.
// `locked` follows the same rule: false leaves no key, true writes it.
TEST(DeviceViews, FoundDevicesLeaveOutWhatTheyLack) {
  struct Case {
    hardware::FoundDevice device;
    std::string json;
  };
  const std::vector<Case> cases = {
      {{"D5", "HRM", std::nullopt, std::nullopt, false}, R"({"id":"D5","name":"HRM"})"},
      {{"D5", "HRM", 3, std::nullopt, false}, R"({"id":"D5","name":"HRM","signal_bars":3})"},
      {{"E6", "Click", 4, "Locked by Zwift — use the right-hand Click", true},
       R"({"id":"E6","name":"Click","signal_bars":4,"note":"Locked by Zwift — use the right-hand Click","locked":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(wire::to_json_text(c.device), c.json);
  // The leaving out stops at the device entries: an empty list is still written as [] and a search
  // of zero seconds as 0.
  EXPECT_EQ(wire::to_json_text(DeviceSearchEvent{"heart_rate", {}, 0}),
            R"({"kind":"heart_rate","devices":[],"searched_s":0})");
}

// Replies to the page's commands drop an absent note, signal or "not remembered" text.
// Capabilities are written even at their defaults, with the nulls inside them.
TEST(DeviceViews, RepliesLeaveOutWhatTheyLack) {
  EXPECT_EQ(wire::to_json_text(ConnectedTrainer{"F3", "KICKR", std::nullopt, {}, std::nullopt, std::nullopt}),
            R"({"id":"F3","name":"KICKR","capabilities":)" + device_views_not_yet_known + "}");
  EXPECT_EQ(wire::to_json_text(ConnectedTrainer{"F3", "KICKR", "a note", {}, 2, "Not remembered"}),
            R"({"id":"F3","name":"KICKR","note":"a note","capabilities":)" + device_views_not_yet_known +
                R"(,"signal_bars":2,"not_remembered":"Not remembered"})");
  EXPECT_EQ(wire::to_json_text(PairedDevice{"E6", "Click", std::nullopt}), R"({"id":"E6","name":"Click"})");
  // A signal without a note: each optional key is dropped by itself, not together with its
  // neighbours.
  EXPECT_EQ(wire::to_json_text(PairedHeartRateMonitor{"D5", "HRM", std::nullopt, 4, std::nullopt}),
            R"({"id":"D5","name":"HRM","signal_bars":4})");
}

TEST(DeviceViews, CapabilitiesFollowTheTrainersFacts) {
  using Kind = hardware::Controllability::Kind;
  // One trainer's facts and the two pieces of JSON they should give. The first piece is a whole
  // JSON object, the second a bare word that the test puts between quotes.
  struct Case {
    hardware::Controllability controllability;
    std::uint8_t power_target;
    std::string controllability_json;
    std::string hold_power;
  };
  // The number beside the kind is read according to the kind. For NotControllable it picks the
  // reason, so 3 gives "no_control_point" and 0 gives "firmware_predates_ftms". For NotYetKnown it
  // is the hint: 1 is true, 0 is false and 2 is null. For Controllable it is not printed. Power
  // target support maps 0, 1 and 2 to "unknown", "yes" and "no".
  const std::vector<Case> cases = {
      {{Kind::Controllable, 0}, 1, R"({"state":"controllable"})", "yes"},
      {{Kind::NotControllable, 3}, 2, R"({"state":"not_controllable","because":"no_control_point"})", "no"},
      {{Kind::NotControllable, 0}, 2, R"({"state":"not_controllable","because":"firmware_predates_ftms"})", "no"},
      {{Kind::NotYetKnown, 1}, 0, R"({"state":"not_yet_known","hint":true})", "unknown"},
      {{Kind::NotYetKnown, 0}, 0, R"({"state":"not_yet_known","hint":false})", "unknown"},
      {{Kind::NotYetKnown, 2}, 0, R"({"state":"not_yet_known","hint":null})", "unknown"},
  };
  for (const auto& c : cases) {
    // Fresh facts for each case, so nothing carries over and the remaining keys show their
    // defaults.
    hardware::TrainerFacts facts;
    facts.controllability = c.controllability;
    facts.power_target_support = c.power_target;
    EXPECT_EQ(wire::to_json_text(TrainerCapabilities::of(facts)),
              R"({"controllability":)" + c.controllability_json + R"(,"hold_power":")" + c.hold_power +
                  R"(","identity":{"manufacturer":null,"model":null,"firmware":null},"inclination_range":null,)"
                  R"("held_by_another_app":false})");
  }

  // Now the facts the table left alone. Power target support is not set here, so hold_power stays
  // "unknown" although the trainer is controllable: neither is derived from the other.
  hardware::TrainerFacts facts;
  facts.controllability = {Kind::Controllable, 0};
  // Identity parts are independent: maker and model are shown while the missing firmware is null.
  facts.facts.identity = {"Wahoo", "KICKR", std::nullopt};
  // Given as the integers -10 and 20, printed as -10.0 and 20.0.
  facts.facts.inclination_range = hardware::InclinationRange{-10, 20, 0.5};
  facts.facts.served_weight_kg = 21.5;
  facts.control.held_by_another_app = true;
  EXPECT_EQ(wire::to_json_text(TrainerCapabilities::of(facts)),
            R"({"controllability":{"state":"controllable"},"hold_power":"unknown",)"
            R"("identity":{"manufacturer":"Wahoo","model":"KICKR","firmware":null},)"
            R"("inclination_range":{"minimum_pct":-10.0,"maximum_pct":20.0,"increment_pct":0.5},)"
            R"("held_by_another_app":true,"served_weight_kg":21.5})");
}

TEST(DeviceViews, EmittersSendNullForNoViewAndDropRefusals) {
  device_fakes::RecordingSink sink;
  // The emitters keep using the recorder through this sink, so `sink` is declared before them and
  // outlives them.
  auto emitters = device_event_emitters(sink.sink());
  // No view is still an event, with the text null as its body. That is how the page learns that a
  // device is gone; sending nothing would leave the old one on display.
  emitters.held_trainer(std::nullopt);
  emitters.held_heart_rate_monitor(std::nullopt);
  emitters.held_shifter(std::nullopt);
  emitters.heart_rate(HeartRateView{72, DeviceState::connected});
  using Event = device_fakes::RecordingSink::Event;
  // Matches the whole list, so an extra, missing or reordered event fails.
  EXPECT_THAT(sink.events(), ElementsAre(Event{"held_trainer", "null"}, Event{"held_heart_rate_monitor", "null"},
                                         Event{"held_shifter", "null"},
                                         Event{"heart_rate", R"({"heart_rate_bpm":72,"connection":"connected"})"}));

  // A sink that refuses, or none at all, is not the caller's problem.
  auto refusing = device_event_emitters(
      [](std::string_view, std::string_view) -> kestrun::expected<void, std::string> { return unexpected(std::string("window closed")); });
  // There is no expectation to check: the test passes if the call returns, since an escaping
  // exception would fail it.
  refusing.held_trainer(std::nullopt);
  // An empty sink must be noticed before it is called, because calling an empty function object
  // would throw.
  auto silent = device_event_emitters({});
  silent.held_shifter(std::nullopt);
}

}  // namespace
}  // namespace kestrun::client
