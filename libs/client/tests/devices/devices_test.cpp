// The device session on virtual time: the reconnect pacing and its give
// and take with a running search, what the watch tasks emit and when, the
// releases, the start-up from "devices.json", held_devices and the
// simulated monitor's clock.
#include "kestrun/client/devices/devices.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device_fakes.hpp"
#include "kestrun/client/devices/held_devices.hpp"
#include "kestrun/client/devices/device_host.hpp"
#include "kestrun/testing/temp_dir.hpp"

namespace kestrun::client {
namespace {

using namespace std::chrono_literals;
using device_fakes::Attempts;
using device_fakes::FakeShifter;
using device_fakes::FakeStrap;
using device_fakes::read_file;
using hardware::DeviceKind;
using hardware::LinkState;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using TrainerPtr = std::shared_ptr<hardware::FtmsTrainer>;
using StrapPtr = std::shared_ptr<hardware::HeartRateMonitor>;
using ShifterPtr = std::shared_ptr<hardware::Shifter>;

// The capabilities part of a trainer view while no trainer has answered yet, used wherever a test
// expects the "looking" state.
const std::string devices_not_yet_known =
    R"({"controllability":{"state":"not_yet_known","hint":null},"hold_power":"unknown",)"
    R"("identity":{"manufacturer":null,"model":null,"firmware":null},"inclination_range":null,)"
    R"("held_by_another_app":false})";

// Runs a real DeviceSession against scripted connection attempts. A test sets fail_first and make,
// calls start(), then moves the clock and reads the attempt log, the recorded events and the
// relays. Nothing happens between those calls, because the test thread is the one that runs the
// io_context.
class Devices : public ::testing::Test {
 protected:
  // Just the three connecting operations are filled in. Each connector shares its Attempts record
  // with the test, so changes made after this still take effect.
  Devices() {
    DeviceOperations ops;
    ops.start_trainer_session = device_fakes::connector(trainers, vt.clock);
    ops.pair_heart_rate_strap = device_fakes::connector(straps, vt.clock);
    ops.pair_click_shifter = device_fakes::connector(shifters, vt.clock);
    session = std::make_unique<DeviceSession>(std::move(ops), relays, vt.io.get_executor(), vt.clock);
    emitters = device_event_emitters(sink.sink());
  }
  // Ends the session while the io_context, clock and sink still exist, then runs whatever work
  // that left ready. Plain member destruction would skip that last run.
  ~Devices() override {
    session.reset();
    vt.settle();
  }

  // Start-up over `devices.json` with this content (none: no file).
  void start(std::optional<std::string> file = std::nullopt) {
    // The file has to be in place before the load below reads it.
    if (file) dir.write("devices.json", *file);
    // Returns when the load itself is done; the tasks it started stay on the io_context. Because
    // run() settles the loop, a first attempt that nothing holds back has already been made, at
    // time zero.
    vt.run(load_and_start_devices(*session, dir.path(), emitters, &ops));
  }

  // A file remembering one device. The texts are pasted in without escaping, so they must not
  // contain quotes or backslashes.
  static std::string file_with(std::string_view member, std::string_view id, std::string_view name) {
    return R"({"format_version": 1, ")" + std::string(member) + R"(": {"id": ")" + std::string(id) +
           R"(", "name": ")" + std::string(name) + R"("}})";
  }

  // Seconds between neighbouring trainer attempts, one fewer than the attempts: times 0, 1 and 3
  // give 1 and 2. Counting from 1 keeps this right for an empty log, where size() - 1 would wrap
  // around.
  std::vector<double> gaps_s() const {
    std::vector<double> out;
    for (std::size_t i = 1; i < trainers->at.size(); ++i) {
      out.push_back(std::chrono::duration<double>(trainers->at[i] - trainers->at[i - 1]).count());
    }
    return out;
  }

  // Goes through the same call as the page's command. It also runs the loop, so work that was
  // ready gets done along the way.
  std::string held_devices_json() { return wire::to_json_text(vt.run(held_devices(*session))); }

  // Declared first and so destroyed last, since the session and its tasks use its executor and
  // clock.
  device_fakes::VirtualRuntime vt;
  device_fakes::RecordingSink sink;
  testing::TempDir dir{"devices"};
  wire::FaultyFileOps ops;  // counts writes
  std::shared_ptr<Attempts<TrainerPtr>> trainers = std::make_shared<Attempts<TrainerPtr>>();
  std::shared_ptr<Attempts<StrapPtr>> straps = std::make_shared<Attempts<StrapPtr>>();
  std::shared_ptr<Attempts<ShifterPtr>> shifters = std::make_shared<Attempts<ShifterPtr>>();
  // The session is built from these, and tests subscribe here to see what it passes on to a ride.
  DeviceRelays relays = DeviceRelays::fresh();
  std::unique_ptr<DeviceSession> session;
  DeviceEventEmitters emitters;
};

// ---------------------------------------------------------------- reconnecting

TEST_F(Devices, FailedAttemptsAreSpacedByTheBackoff) {
  start(file_with("trainer", "F3", "KICKR"));
  // Attempts fall at 0, 1, 3, 7, 15, 31, 61 and 91 s, so 92 s takes in the eighth. The wait
  // doubles up to 16 s, and then stays at 30 s where another doubling would give 32 s.
  vt.advance(92s);
  EXPECT_THAT(gaps_s(), ElementsAre(1, 2, 4, 8, 16, 30, 30));
  EXPECT_THAT(trainers->ids, ::testing::Each(std::string("F3")));
  // Failures are not shown: the trainer is still looked for.
  EXPECT_THAT(sink.of("held_trainer"),
              ElementsAre(R"({"id":"F3","name":"KICKR","state":"looking","capabilities":)" + devices_not_yet_known +
                          R"(,"power_w":null,"cadence_rpm":null})"));
}

TEST_F(Devices, ASearchThatHasNotHeardTheDeviceHoldsTheAttemptAndAListedOneIsWaitedOutInFull) {
  // An empty list means that a search is running and has heard nothing. It must be set before
  // start(), which would otherwise make the first attempt at once.
  session->search.list->set({});
  start(file_with("trainer", "F3", "KICKR"));
  vt.advance(5s);
  EXPECT_THAT(trainers->at, IsEmpty());
  // Ids compare byte for byte.
  session->search.list->set({"f3"});
  vt.advance(1s);
  // "f3" is not "F3", so the search still counts as not having heard this trainer.
  EXPECT_THAT(trainers->at, IsEmpty());

  const auto heard = vt.clock.now();
  session->search.list->set({"f3", "F3"});
  // The time within which a waiting attempt has to notice a change in the search list.
  vt.advance(250ms);
  ASSERT_EQ(trainers->at.size(), 1u);
  EXPECT_LE(trainers->at[0] - heard, 250ms);
  // Listed at each failure: the full back-off, not a quick retry.
  vt.advance(7s);
  // The trainer stays listed all along, so being listed does not shorten a wait. From the first
  // attempt the next come 1, 3 and 7 s later, and the one after that would be at 15 s, outside the
  // time moved here.
  EXPECT_THAT(gaps_s(), ElementsAre(1, 2, 4));
}

TEST_F(Devices, HearingTheDeviceEndsABackoffWithin250ms) {
  start(file_with("trainer", "F3", "KICKR"));
  vt.advance(31s);  // attempts at 0, 1, 3, 7, 15, 31; the next wait is 30 s
  // The sixth attempt falls exactly on the last step of the 31 s.
  ASSERT_EQ(trainers->at.size(), 6u);
  const auto sixth = trainers->at[5];
  vt.advance(2s);
  session->search.list->set({"C4"});  // a search that hears something else
  vt.advance(2s);
  // Four seconds into a 30 s wait, and hearing another device has not ended it.
  EXPECT_EQ(trainers->at.size(), 6u);
  const auto heard = vt.clock.now();
  session->search.list->set({"C4", "F3"});
  // One step more than the 250 ms limit. The exact limit is checked on the recorded time below.
  vt.advance(260ms);
  ASSERT_EQ(trainers->at.size(), 7u);
  EXPECT_LE(trainers->at[6] - heard, 250ms);
  // The seventh attempt comes 4 to 4.25 s after the sixth, far short of the full wait.
  EXPECT_LT(trainers->at[6] - sixth, 30s);
}

TEST_F(Devices, ASearchThatStopsLetsTheAttemptGoWithin250ms) {
  // The search runs without hearing the trainer, so the attempt due at start-up is held back.
  session->search.list->set({});
  start(file_with("trainer", "F3", "KICKR"));
  vt.advance(3s);
  const auto stopped = vt.clock.now();
  // clear() takes the list away, meaning no search is running. set({}) would mean one that has
  // heard nothing, and would go on holding the attempt.
  session->search.list->clear();
  vt.advance(250ms);
  ASSERT_EQ(trainers->at.size(), 1u);
  EXPECT_LE(trainers->at[0] - stopped, 250ms);
}

// ---------------------------------------------------------------- the trainer's watch

TEST_F(Devices, TheTrainerIsShownOnTheFirstPassThenOnChangeAndItsNewNameIsRememberedOnce) {
  // Reports "KICKR Core" while the file below remembers "KICKR". That difference is what makes the
  // session take over a name and write the file.
  auto trainer = device_fakes::fake_trainer(LinkState::Connecting, "KICKR Core");
  // The attempt at 0 s fails and the one at 1 s succeeds, which leaves a second in which the
  // trainer is still looked for.
  trainers->fail_first = 1;
  trainers->make = [&] { return trainer; };
  start(file_with("trainer", "F3", "KICKR"));
  // Builds a view just up to its capabilities and leaves it open, with no closing brace. Tests
  // match it as a prefix, or add the rest themselves.
  auto view = [](std::string_view name, std::string_view state, std::string_view rest) {
    return R"({"id":"F3","name":")" + std::string(name) + R"(","state":")" + std::string(state) +
           R"(","capabilities":)" + std::string(rest);
  };
  ASSERT_EQ(sink.of("held_trainer").size(), 1u);
  EXPECT_EQ(sink.of("held_trainer")[0], view("KICKR", "looking", devices_not_yet_known) + R"(,"power_w":null,"cadence_rpm":null})");
  // Stops short of the second attempt at 1 s. The watch has had several passes by now, and an
  // unchanged view is not sent again.
  vt.advance(900ms);
  EXPECT_EQ(sink.of("held_trainer").size(), 1u);

  // Held, not yet connected: it takes the name the trainer reports.
  vt.advance(400ms);
  ASSERT_EQ(sink.of("held_trainer").size(), 2u);
  EXPECT_THAT(sink.of("held_trainer")[1], ::testing::StartsWith(view("KICKR Core", "reconnecting", "")));
  // One write, for the new name.
  EXPECT_EQ(ops.fsync_calls, 1);

  trainer->link_state()->store(LinkState::Connected);
  vt.advance(250ms);
  ASSERT_EQ(sink.of("held_trainer").size(), 3u);
  EXPECT_THAT(sink.of("held_trainer")[2], ::testing::StartsWith(view("KICKR Core", "connected", "")));
  EXPECT_THAT(sink.of("held_trainer")[2], ::testing::EndsWith(R"("power_w":null,"cadence_rpm":null})"));

  const hardware::TrainerReading reading{std::nullopt, std::nullopt, std::nullopt, std::nullopt, 200, 90};
  // settle() moves no time, so the event has to come from the reading itself and not from the
  // watch's next timed pass.
  trainer->readings().send(reading);
  vt.settle();
  ASSERT_EQ(sink.of("held_trainer").size(), 4u);
  EXPECT_THAT(sink.of("held_trainer")[3], ::testing::EndsWith(R"("power_w":200,"cadence_rpm":90})"));
  // The same values again, then a full second of passes: no event, since the view is compared with
  // the last one sent.
  trainer->readings().send(reading);
  vt.advance(1s);
  EXPECT_EQ(sink.of("held_trainer").size(), 4u);
  auto one_watt_more = reading;
  // One watt is enough of a change; readings are not rounded or thinned out.
  one_watt_more.power_w = 201;
  trainer->readings().send(one_watt_more);
  vt.settle();
  EXPECT_EQ(sink.of("held_trainer").size(), 5u);

  // The command never shows power; the name was written once.
  EXPECT_EQ(held_devices_json(),
            R"({"trainer":)" + view("KICKR Core", "connected", "") +
                wire::to_json_text(TrainerCapabilities::of(trainer->lock_shared())) +
                R"(,"power_w":null,"cadence_rpm":null},"heart_rate_monitor":null})");
  EXPECT_EQ(ops.fsync_calls, 1);
  // The id stays as it was and the name is replaced, so the next start-up looks for the same
  // device under its new name.
  EXPECT_EQ(session->remembered->current().trainer, (RememberedDevice{"F3", "KICKR Core"}));
  EXPECT_EQ(trainers->at.size(), 2u);

  // Losing the link later shows, but starts no reconnect task.
  trainer->link_state()->store(LinkState::Connecting);
  // Longer than the longest back-off of 30 s, so a reconnect task, had there been one, would have
  // made an attempt by now.
  vt.advance(40s);
  EXPECT_THAT(sink.of("held_trainer").back(), ::testing::StartsWith(view("KICKR Core", "reconnecting", "")));
  EXPECT_EQ(trainers->at.size(), 2u);

  // Released: null, and the command no longer shows it.
  sink.clear();
  vt.run(release_held_trainer(*session, false));
  EXPECT_THAT(sink.events(), ElementsAre(device_fakes::RecordingSink::Event{"held_trainer", "null"}));
  // Time for several more passes. A watch still alive would have sent a view after the null.
  vt.advance(1s);
  EXPECT_EQ(sink.events().size(), 1u);
  EXPECT_EQ(held_devices_json(), R"({"trainer":null,"heart_rate_monitor":null})");
}

TEST_F(Devices, ReplacingTheHeldTrainerStopsBothOfItsTasks) {
  start(file_with("trainer", "F3", "KICKR"));
  vt.advance(2s);
  // Puts another trainer in the place of one that is still being looked for, with its watch and
  // its reconnect task both running.
  vt.run(keep_trainer(*session, new_trainer_slot("C4", "Stages", session->remembered), emitters.held_trainer,
                      std::nullopt));
  // Cleared after the replacement, so what F3 sent while it was held does not count.
  sink.clear();
  const auto before = trainers->ids.size();
  // More than two of the longest waits, so an F3 attempt still pending would have had its turn.
  vt.advance(70s);
  for (std::size_t i = before; i < trainers->ids.size(); ++i) EXPECT_EQ(trainers->ids[i], "C4");
  // Keeps the loop above from passing on an empty range: C4 must really have been tried.
  EXPECT_GT(trainers->ids.size(), before);
  for (const auto& json : sink.of("held_trainer")) EXPECT_THAT(json, ::testing::HasSubstr(R"("id":"C4")"));
}

TEST_F(Devices, ATrainerARideDrivesIsNotLetGo) {
  // With no trainer held there is nothing to protect, so the check agrees.
  EXPECT_TRUE(vt.run(check_trainer_not_ridden(*session, "unpair it")));
  start(file_with("trainer", "F3", "KICKR"));
  EXPECT_TRUE(vt.run(check_trainer_not_ridden(*session, "unpair it")));
  // Copies the slot out while holding the keepers' lock, which is let go when the coroutine ends.
  // The lambda has a name because its captures live in the lambda object, which must outlast the
  // coroutine.
  auto slot = [&]() -> asio::awaitable<TrainerSlot> {
    auto keepers = co_await session->trainer_keepers.lock();
    co_return (*keepers)->slot;
  };
  auto held = vt.run(slot());
  auto mark = make_cell(true);
  // Set on a copy of the slot, yet the session's check sees it: copies share the one ride mark.
  held.ride_mark->set(mark);
  auto refused = vt.run(check_trainer_not_ridden(*session, "unpair it"));
  ASSERT_FALSE(refused);
  // The text joins the held trainer's name with the phrase the caller passed in, so callers have
  // to word it to fit after "before you".
  EXPECT_EQ(refused.error(), "KICKR is being ridden — finish the ride before you unpair it");
  EXPECT_EQ(vt.run(held_trainer_entry(*session)), (hardware::FoundDevice{"F3", "KICKR", std::nullopt, std::nullopt, false}));
  // A ride whose mark is cleared no longer holds it.
  mark->set(false);
  EXPECT_TRUE(vt.run(check_trainer_not_ridden(*session, "choose another trainer")));
}

// ---------------------------------------------------------------- the monitor's watch

TEST_F(Devices, TheStrapsEventsFollowItsLinkAndItsReadings) {
  // Its default name equals the one in the file, which is why no write is expected later on.
  auto strap = std::make_shared<FakeStrap>();
  straps->fail_first = 1;
  straps->make = [&] { return strap; };
  // Subscribed before start-up, so these receivers cover all that the session relays.
  auto relayed = relays.heart_rate_relay.readings.subscribe();
  auto monitor_state = relays.heart_rate_relay.monitor.subscribe();
  start(file_with("heart_rate_monitor", "D5", "HRM-Pro 42"));
  const std::string looking = R"({"id":"D5","name":"HRM-Pro 42","state":"looking"})";
  const std::string connected = R"({"id":"D5","name":"HRM-Pro 42","state":"connected"})";
  const std::string reconnecting = R"({"id":"D5","name":"HRM-Pro 42","state":"reconnecting"})";
  EXPECT_THAT(sink.of("held_heart_rate_monitor"), ElementsAre(looking));
  EXPECT_THAT(sink.of("heart_rate"), IsEmpty());
  // 0 stands for looked for. Further down the same cell shows 1 for connected, 2 for reconnecting
  // and NO_HEART_RATE_MONITOR once released.
  EXPECT_EQ(*monitor_state.borrow(), 0);

  // Connected: the link status first, then the view.
  vt.advance(1500ms);
  using Event = device_fakes::RecordingSink::Event;
  // Everything since start-up, in order. The second attempt at 1 s succeeds, and the remaining
  // half second gives the watch time to notice.
  EXPECT_THAT(sink.events(), ElementsAre(Event{"held_heart_rate_monitor", looking},
                                         Event{"heart_rate", R"({"heart_rate_bpm":null,"connection":"connected"})"},
                                         Event{"held_heart_rate_monitor", connected}));
  EXPECT_EQ(*monitor_state.borrow(), 1);

  // Every reading, repeated or empty, is an event and reaches the ride.
  sink.clear();
  // The loop is settled after each send, so the three readings are handled one by one. Unlike a
  // trainer's, a repeated reading is sent again.
  strap->send(72);
  vt.settle();
  strap->send(72);
  vt.settle();
  strap->send(std::nullopt);
  vt.settle();
  EXPECT_THAT(sink.of("heart_rate"), ElementsAre(R"({"heart_rate_bpm":72,"connection":"connected"})",
                                                 R"({"heart_rate_bpm":72,"connection":"connected"})",
                                                 R"({"heart_rate_bpm":null,"connection":"connected"})"));
  std::vector<hardware::HeartRateReading> got;
  while (auto r = relayed.try_recv()) got.push_back(*r);
  EXPECT_THAT(got, ElementsAre(hardware::HeartRateReading{72}, hardware::HeartRateReading{72},
                               hardware::HeartRateReading{}));

  // Connecting: one of each, then quiet.
  sink.clear();
  strap->set_state(LinkState::Connecting);
  // Many passes long, to show that the change of state is announced once and not on each pass.
  vt.advance(3s);
  EXPECT_THAT(sink.events(), ElementsAre(Event{"heart_rate", R"({"heart_rate_bpm":null,"connection":"reconnecting"})"},
                                         Event{"held_heart_rate_monitor", reconnecting}));
  EXPECT_EQ(*monitor_state.borrow(), 2);
  EXPECT_EQ(vt.run(held_devices(*session)).heart_rate_monitor->state, DeviceState::reconnecting);
  // Its name was as remembered: nothing written.
  EXPECT_EQ(ops.fsync_calls, 0);

  // Released: the relay hears of it, the strap is let go, and the watch ends.
  sink.clear();
  // Asks whether the link may be dropped; the answer is what the release takes as its second
  // argument, true here.
  EXPECT_TRUE(vt.run(heart_rate_disconnect_decision(*session)));
  vt.run(release_heart_rate_monitor(*session, true));
  // The last heart_rate event takes the number off the display, and the null then removes the
  // device.
  EXPECT_THAT(sink.events(), ElementsAre(Event{"heart_rate", R"({"heart_rate_bpm":null,"connection":"looking"})"},
                                         Event{"held_heart_rate_monitor", "null"}));
  EXPECT_EQ(strap->disconnects, 1);
  EXPECT_EQ(*monitor_state.borrow(), NO_HEART_RATE_MONITOR);
  got.clear();
  while (auto r = relayed.try_recv()) got.push_back(*r);
  // One empty reading from the release. The change to reconnecting sent an event to the page but
  // put nothing on this channel, or there would be two.
  EXPECT_THAT(got, ElementsAre(hardware::HeartRateReading{}));
  vt.advance(2s);
  EXPECT_EQ(sink.events().size(), 2u);
  // No task is waiting on the clock, so the watch has really ended and is not merely silent.
  EXPECT_EQ(vt.clock.sleepers(), 0u);
}

TEST_F(Devices, AStrapThatIsTheHeldTrainerKeepsItsLinkWhenReleased) {
  auto strap = std::make_shared<FakeStrap>();
  // The strap is connected at the first attempt, while the trainer's attempts go on failing.
  straps->fail_first = 0;
  straps->make = [&] { return strap; };
  start(R"({"format_version": 1, "trainer": {"id": "F3", "name": "KICKR"},
            "heart_rate_monitor": {"id": "F3", "name": "HRM-Pro 42"}})");
  vt.advance(1s);
  // Both entries carry the id "F3", so dropping the strap's link would drop the trainer's too. The
  // names differ and play no part.
  EXPECT_FALSE(vt.run(heart_rate_disconnect_decision(*session)));
  vt.run(release_heart_rate_monitor(*session, false));
  EXPECT_EQ(strap->disconnects, 0);
}

// ---------------------------------------------------------------- the shifter's watch

TEST_F(Devices, TheShifterShowsItsBatteryWhileConnectedAndPassesPressesOn) {
  auto shifter = std::make_shared<FakeShifter>();
  shifters->fail_first = 0;
  shifters->make = [&] { return shifter; };
  auto presses = relays.shifter_relay.subscribe();
  start(file_with("shifter", "E6", "Zwift Click (right)"));
  vt.advance(500ms);
  // The raw string needs the delimiter x because the name ends in a bracket followed by a quote,
  // which would close a plain raw string early.
  auto view = [](std::string_view state, std::string_view battery) {
    return R"x({"id":"E6","name":"Zwift Click (right)","state":")x" + std::string(state) + R"(","battery_pct":)" +
           std::string(battery) + "}";
  };
  // Stops the test here if nothing was sent, because back() on an empty vector is undefined.
  ASSERT_FALSE(sink.of("held_shifter").empty());
  EXPECT_EQ(sink.of("held_shifter").back(), view("connected", "null"));
  sink.clear();

  shifter->set_battery(80);
  // No time passes, so the battery event itself brings the new view.
  vt.settle();
  EXPECT_THAT(sink.of("held_shifter"), ElementsAre(view("connected", "80")));
  shifter->press(hardware::Shift::Harder);
  shifter->press(hardware::Shift::Easier);
  // Presses go to the relay and not to the page: a second later there is still just the battery's
  // view.
  vt.advance(1s);
  EXPECT_EQ(sink.of("held_shifter").size(), 1u);
  std::vector<hardware::Shift> got;
  while (auto p = presses.try_recv()) got.push_back(*p);
  EXPECT_THAT(got, ElementsAre(hardware::Shift::Harder, hardware::Shift::Easier));

  shifter->set_state(LinkState::Connecting);
  vt.advance(500ms);
  // The battery is null although the shifter still reports 80: a level is shown while connected
  // and withheld otherwise.
  EXPECT_EQ(sink.of("held_shifter").back(), view("reconnecting", "null"));
  EXPECT_THAT(held_devices_json(), ::testing::EndsWith(std::string(R"("shifter":)") + view("reconnecting", "null") + "}"));

  sink.clear();
  vt.run(release_shifter(*session));
  EXPECT_THAT(sink.events(), ElementsAre(device_fakes::RecordingSink::Event{"held_shifter", "null"}));
  EXPECT_EQ(shifter->disconnects, 1);
  EXPECT_EQ(held_devices_json(), R"({"trainer":null,"heart_rate_monitor":null})");
  // The names matched, so holding the shifter wrote nothing, and releasing it leaves the file
  // alone too.
  EXPECT_EQ(ops.fsync_calls, 0);
}

// ---------------------------------------------------------------- start-up

TEST_F(Devices, StartUpHoldsWhatTheFileRemembers) {
  auto monitor_state = relays.heart_rate_relay.monitor.subscribe();
  // One remembered file and the state it should leave. An empty monitor_state means that no
  // monitor is held.
  struct Case {
    const char* what;
    std::optional<std::string> file;
    std::size_t sleepers;  // tasks waiting after the start-up
    std::optional<std::uint8_t> monitor_state;
    bool simulated_source;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, 0, std::nullopt, false},
      {"the simulated trainer", file_with("trainer", "simulated", "Simulated Trainer"), 0, std::nullopt, false},
      {"the simulated monitor", file_with("heart_rate_monitor", "simulated", "Simulated Heart Rate Monitor"), 2, 1, true},
      // The watch, and the back-off beside the listed wait.
      {"a strap", file_with("heart_rate_monitor", "D5", "HRM-Pro 42"), 3, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // New relays for each case, so a state left by the case before cannot pass for this one's. The
    // receiver has to be taken again because the old one belongs to the old relays.
    relays = DeviceRelays::fresh();
    monitor_state = relays.heart_rate_relay.monitor.subscribe();
    session = std::make_unique<DeviceSession>(
        DeviceOperations{device_fakes::connector(trainers, vt.clock), {}, device_fakes::connector(straps, vt.clock),
                         device_fakes::connector(shifters, vt.clock), {}},
        relays, vt.io.get_executor(), vt.clock);
    straps->at.clear();
    sink.clear();
    // Makes the first case true and keeps later ones from reading an old file. Removing a file
    // that is not there is no error.
    std::filesystem::remove(dir / "devices.json");
    // The counter runs on across the cases, so each compares with its own starting value.
    const int writes = ops.fsync_calls;
    start(c.file);
    vt.settle();
    // Also shows that the previous case's session took its tasks with it, since they would be
    // counted here.
    EXPECT_EQ(vt.clock.sleepers(), c.sleepers);
    if (c.monitor_state) {
      EXPECT_EQ(*monitor_state.borrow(), *c.monitor_state);
    } else {
      EXPECT_EQ(*monitor_state.borrow(), NO_HEART_RATE_MONITOR);
      // Not even the trainer sends anything, so a remembered simulated trainer is not held at
      // start-up.
      EXPECT_THAT(sink.events(), IsEmpty());
    }
    EXPECT_EQ(**relays.simulated_source->lock() != nullptr, c.simulated_source);
    // Reads as (file && state == 0) ? 1 : 0. An empty optional is not equal to 0, so just the
    // strap's case expects an attempt.
    EXPECT_EQ(straps->at.size(), c.file && c.monitor_state == 0 ? 1u : 0u);
    EXPECT_EQ(vt.run(device_slot_future(*session)), std::nullopt);
    vt.advance(2s);
    EXPECT_EQ(ops.fsync_calls, writes);
    if (c.file) {
      // Compared byte for byte, so rewriting the same content in another layout would fail as
      // well.
      EXPECT_EQ(read_file(dir / "devices.json"), *c.file);
    }
  }
}

TEST_F(Devices, TheSimulatedMonitorIsConnectedAndBeatsOnceASecondOutsideRides) {
  start(file_with("heart_rate_monitor", "simulated", "Simulated Heart Rate Monitor"));
  EXPECT_THAT(sink.of("held_heart_rate_monitor"),
              ElementsAre(R"({"id":"simulated","name":"Simulated Heart Rate Monitor","state":"connected"})"));
  // One event at start-up with no number yet, since no beat has been made.
  EXPECT_THAT(sink.of("heart_rate"), ElementsAre(R"({"heart_rate_bpm":null,"connection":"connected"})"));
  auto source = std::dynamic_pointer_cast<SimulatedMonitor>(**session->simulated_source->lock());
  ASSERT_TRUE(source);
  // One clock step short of the first beat, so no step has been made.
  vt.advance(990ms);
  EXPECT_EQ(source->last_step(), std::nullopt);
  // Brings the total to exactly 3 s, with beats at 1, 2 and 3 s.
  vt.advance(2010ms);
  EXPECT_EQ(source->last_step(), 3u);
  const auto beats = sink.of("heart_rate").size();
  // The event at start-up and one for each of the three beats.
  EXPECT_EQ(beats, 4u);

  // A ride steps it meanwhile; afterwards the steps go on from where they were.
  session->simulated_beat_pause->fetch_add(1);
  // The pause is a count, and above zero it holds the beat. Each fetch_add needs its fetch_sub, or
  // the monitor stays still.
  vt.advance(3s);
  EXPECT_EQ(source->last_step(), 3u);
  session->simulated_beat_pause->fetch_sub(1);
  vt.advance(1s);
  // Step 4 and not 7: the three paused seconds are not made up afterwards.
  EXPECT_EQ(source->last_step(), 4u);
  EXPECT_EQ(held_devices_json(),
            R"({"trainer":null,"heart_rate_monitor":{"id":"simulated","name":"Simulated Heart Rate Monitor","state":"connected"}})");

  // Released: the ride has nothing to step any more.
  vt.run(release_heart_rate_monitor(*session, true));
  EXPECT_EQ(**session->simulated_source->lock(), nullptr);
  // The beat and the watch both waited on the clock, and both are gone.
  EXPECT_EQ(vt.clock.sleepers(), 0u);
}

// ---------------------------------------------------------------- held_devices

TEST_F(Devices, HeldDevicesWaitsForTheDeviceCommands) {
  start(file_with("trainer", "F3", "KICKR"));
  // Acts as a device command that holds the device lock for 5 s. The session comes in as a
  // parameter and not as a capture, because this unnamed lambda is destroyed while its coroutine
  // still runs.
  auto command = runtime::spawn(vt.io.get_executor(), [](DeviceSession& s) -> asio::awaitable<HeldDevices> {
    auto busy = co_await s.device_lock.lock();
    co_await s.clock.sleep_for(5s);
    co_return HeldDevices{};
  }(*session));
  // Lets the command take the lock before held_devices asks for it.
  vt.settle();
  auto answer = runtime::spawn(vt.io.get_executor(), held_devices(*session));
  // 4.9 s is just inside the command's 5 s, and the 200 ms after it go just past.
  vt.advance(4900ms);
  EXPECT_FALSE(answer.is_finished());
  vt.advance(200ms);
  ASSERT_TRUE(answer.is_finished());
  auto held = answer.blocking_join();
  ASSERT_TRUE(held);
  EXPECT_EQ(wire::to_json_text(*held),
            R"({"trainer":{"id":"F3","name":"KICKR","state":"looking","capabilities":)" + devices_not_yet_known +
                R"(,"power_w":null,"cadence_rpm":null},"heart_rate_monitor":null})");
  EXPECT_TRUE(command.blocking_join());
}

TEST_F(Devices, TheCommandAnswersTheMissingStateTextWithoutADeviceHost) {
  testing::TempDir store_dir{"held-devices-command"};
  auto other = open_ride_store(store_dir.path() / "other.sqlite");
  ASSERT_TRUE(other.has_value()) << other.error().text();
  // An empty maker leaves this ride session without a device host, which is the case the error
  // text is for.
  RideSessionState hostless(make_ride_store(std::move(*other)), store_dir.path() / "server",
                            store_dir.path() / "workouts", DeviceSessionMaker{});
  auto answer = vt.run(held_devices_command(hostless));
  ASSERT_FALSE(answer);
  // The page gets this text as it is, so it is compared in full, backquotes and final wording
  // included.
  EXPECT_EQ(answer.error(),
            "state not managed for field `state` on command `held_devices`. You must call `.manage()` before "
            "using this command");

  start();
  // The commands reach the device host through the ride session.
  auto db = open_ride_store(store_dir.path() / "rides.sqlite");
  ASSERT_TRUE(db.has_value()) << db.error().text();
  // The fixture's unique_ptr stays the owner. The shared_ptr made below has a deleter that does
  // nothing, since an ordinary one would destroy the session a second time.
  DeviceSession* host = session.get();
  RideSessionState ride(make_ride_store(std::move(*db)), store_dir.path() / "server", store_dir.path() / "workouts",
                        [host](RideSessionState&) { return std::shared_ptr<DeviceSession>(host, [](DeviceSession*) {}); });
  auto held = vt.run(held_devices_command(ride));
  ASSERT_TRUE(held);
  EXPECT_EQ(wire::to_json_text(*held), R"({"trainer":null,"heart_rate_monitor":null})");
  // Asking what is held is a plain read and sends the page no event.
  EXPECT_THAT(sink.events(), IsEmpty());
}

}  // namespace
}  // namespace kestrun::client
