// The page's device payload fixtures are the core's own output: each
// checked-in file equals what the writers produce for the same record, so
// the page's tests can never drift from the real payloads.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kestrun/client/devices/device_commands.hpp"
#include "kestrun/client/base/page_events.hpp"
#include "kestrun/client/devices/device_views.hpp"
#include "kestrun/client/devices/devices.hpp"
#include "kestrun/runtime/clock.hpp"
#include "kestrun/testing/drive.hpp"
#include "kestrun/testing/paths.hpp"
#include "kestrun/wire/record.hpp"

namespace kestrun::client {
namespace {

// Reads in binary mode, so the comparison sees the file's bytes unchanged, carriage returns
// included. A missing file fails the test without stopping it: the result is then an empty string,
// and the caller goes on to its other fixtures.
std::string fixture(const std::string& name) {
  const auto path = testing::source_dir() / "web" / "tests" / "fixtures" / "devices" / name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "no fixture " << path;
  std::stringstream text;
  text << in.rdbuf();
  auto content = text.str();
  // One final newline is allowed for, because the written payloads end without one. A file ending
  // in "}\n" compares as "}", while "}\n\n" keeps one newline and fails.
  if (!content.empty() && content.back() == '\n') content.pop_back();
  return content;
}

// Two cases embed this record, trainer-view-connected.json and connected-trainer.json, so a
// changed value here means changing both files.
TrainerCapabilities controllable_kickr() {
  TrainerCapabilities caps;
  caps.controllability = Controllable{};
  caps.hold_power = HoldPower::yes;
  caps.identity = {"Wahoo Fitness", "KICKR CORE", "4.2.1"};
  caps.inclination_range = InclinationRangeView{-10.0, 20.0, 0.5};
  return caps;
}

// What a heart-rate search that cannot start sends: the simulated monitor
// with the failure as its note, once.
std::string no_adapter_event() {
  // The context comes first because the clock is built on it and has to be destroyed before it.
  asio::io_context io;
  runtime::VirtualClock clock(io);
  std::vector<std::string> sent;
  // The sink accepts every event by returning success but keeps the device_search ones alone. Each
  // payload is copied into a string, since a string_view does not own its text.
  PageEventSink sink = [&](std::string_view name, std::string_view json) -> expected<void, std::string> {
    if (name == "device_search") sent.emplace_back(json);
    return {};
  };
  // The coroutine reaches sink and clock through this lambda's reference captures, so the lambda
  // has to be a named local that outlives the run. Calling a temporary lambda would leave those
  // captures dangling after the first suspension.
  auto task = [&]() -> asio::awaitable<int> {
    co_await device_search_task(hardware::DeviceKind::HeartRateMonitor, nullptr, std::nullopt, sink,
                                std::make_shared<SearchList>(), clock);
    co_return 0;
  };
  testing::drive_turns(io, clock, task());
  // An ASSERT cannot be used here, because it returns void and this function returns a string.
  EXPECT_EQ(sent.size(), 1u);
  // Calling front() on an empty vector is undefined, so without an event the result is an empty
  // string, which then fails against the fixture.
  return sent.empty() ? std::string() : sent.front();
}

// Compares whole strings, so member order, spacing and nulls count as much as the values. Any
// change to a payload's form has to come with the matching change to its fixture.
TEST(PageFixtures, EqualTheCoresOwnPayloads) {
  const std::string locked_note = "Locked by Zwift — use the right-hand Click";
  TrainerCapabilities power_only;
  power_only.controllability = NotControllable{"speaks_only_fe_c"};
  power_only.hold_power = HoldPower::no;
  TrainerCapabilities claims;
  claims.controllability = NotYetKnown{true};
  claims.held_by_another_app = true;

  // The whole list is built before the first comparison, so the search behind no_adapter_event()
  // runs, and reports its own failures, ahead of the loop.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"trainer-view-connected.json",
       wire::to_json_text(TrainerView{"C1:4B:2A:0F:11:9E", "Wahoo KICKR 1A2B", DeviceState::connected,
                                      controllable_kickr(), 300, 90})},
      {"trainer-view-looking.json",
       wire::to_json_text(TrainerView{"C1:4B:2A:0F:11:9E", "Wahoo KICKR 1A2B", DeviceState::looking, claims,
                                      std::nullopt, std::nullopt})},
      {"trainer-view-power-only.json",
       wire::to_json_text(TrainerView{"D0:00:00:00:00:07", "Tacx Flux 2", DeviceState::connected, power_only,
                                      std::nullopt, std::nullopt})},
      {"heart-rate-view.json", wire::to_json_text(HeartRateView{142, DeviceState::connected})},
      {"heart-rate-view-down.json", wire::to_json_text(HeartRateView{std::nullopt, DeviceState::reconnecting})},
      {"shifter-view.json",
       wire::to_json_text(ShifterView{"E6:11:22:33:44:55", "Zwift Click", DeviceState::connected, 80})},
      {"device-search-trainer.json",
       wire::to_json_text(DeviceSearchEvent{"trainer",
                                            {{"T1", "Wahoo KICKR 1A2B", 4, std::nullopt, false},
                                             {"T2", "Tacx Neo 2T", 4, std::nullopt, false},
                                             {"T3", "Elite Suito 3f9e", 3, std::nullopt, false},
                                             {"T4", "Saris H3", 3, std::nullopt, false},
                                             {"T5", "Zycle ZPro", 2, std::nullopt, false},
                                             {"T6", "Van Rysel D500", 1, std::nullopt, false},
                                             {"T7", "JetBlack Volt", std::nullopt, std::nullopt, false}},
                                            12})},
      {"device-search-heart-rate-no-adapter.json", no_adapter_event()},
      {"device-search-shifter-locked.json",
       wire::to_json_text(DeviceSearchEvent{"shifter",
                                            {{"E5:11:22:33:44:54", "Zwift Click", 3, locked_note, true},
                                             {"E6:11:22:33:44:55", "Zwift Click", 4, std::nullopt, false}},
                                            3})},
      {"connected-trainer.json",
       wire::to_json_text(ConnectedTrainer{"C1:4B:2A:0F:11:9E", "Wahoo KICKR 1A2B", std::nullopt, controllable_kickr(), 3,
                                           "Paired for now, but it could not be remembered for the next start."})},
      {"paired-heart-rate-monitor.json",
       wire::to_json_text(PairedHeartRateMonitor{"F2:00:00:00:00:01", "HRM-Pro 3f9e", std::nullopt, 2, std::nullopt})},
      {"export-saved.json",
       wire::to_json_text(ExportOutcome{ExportSaved{"/home/rider/Downloads/dovozudi-device-report-wahoo-fitness-kickr-core.json"}})},
      {"export-nothing.json", wire::to_json_text(ExportOutcome{NothingToExport{}})},
  };
  // EXPECT lets the loop go on after a mismatch, so one run names every fixture that differs.
  for (const auto& [name, written] : cases) EXPECT_EQ(fixture(name), written) << name;
}

}  // namespace
}  // namespace kestrun::client
