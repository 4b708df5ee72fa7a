// The device commands on virtual time with stand-in hardware: choosing the
// trainer and its refusals, pairing the monitor and the shifter, the
// haptic names, the device search's events and the device report export.
#include "kestrun/client/devices/device_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "device_fakes.hpp"
#include "kestrun/client/base/downloads.hpp"
#include "kestrun/client/base/arguments.hpp"
#include "kestrun/client/devices/held_devices.hpp"
#include "kestrun/client/devices/device_host.hpp"
#include "kestrun/testing/temp_dir.hpp"
#include "kestrun/wire/text.hpp"

namespace kestrun::client {
namespace {

using namespace std::chrono_literals;
using device_fakes::Attempts;
using device_fakes::FakeShifter;
using device_fakes::FakeStrap;
using device_fakes::read_file;
using hardware::DeviceKind;
using hardware::FoundDevice;
using hardware::FoundTrainer;
using hardware::LinkState;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using TrainerPtr = std::shared_ptr<hardware::FtmsTrainer>;
using StrapPtr = std::shared_ptr<hardware::HeartRateMonitor>;
using ShifterPtr = std::shared_ptr<hardware::Shifter>;
using ScanOutcome = expected<std::vector<FoundTrainer>, std::string>;

// The capabilities of a trainer that has not been read yet, spliced into expected events. Events
// are compared as whole texts, so the key order and the explicit nulls count.
const std::string not_yet_known =
    R"({"controllability":{"state":"not_yet_known","hint":null},"hold_power":"unknown",)"
    R"("identity":{"manufacturer":null,"model":null,"firmware":null},"inclination_range":null,)"
    R"("held_by_another_app":false})";

// A search whose start answers `start` and whose snapshot is `heard`.
struct SearchScript {
  // The script is shared by the test and the searches made from it, so a test can change it while
  // a search is running.
  expected<void, std::string> start;
  std::vector<FoundDevice> heard;
  // The kinds for which a search was made, in order; it stays empty when a command is refused
  // before making one.
  std::vector<DeviceKind> made;
};

// Holds no findings of its own: both methods read the shared script at the time of the call, so a
// changed `heard` shows up in the next snapshot.
class FakeSearch final : public SearchScan {
 public:
  explicit FakeSearch(std::shared_ptr<SearchScript> script) : script_(std::move(script)) {}
  asio::awaitable<expected<void, std::string>> start() override { co_return script_->start; }
  std::vector<FoundDevice> snapshot(runtime::Instant) const override { return script_->heard; }

 private:
  std::shared_ptr<SearchScript> script_;
};

// Counts the scan as soon as it begins, waits the full scan time on the virtual clock and only
// then copies the outcome. The shared pointers are taken by value so that they outlive the
// suspension; the clock is a plain pointer and must outlive the scan.
asio::awaitable<ScanOutcome> scripted_scan(std::shared_ptr<ScanOutcome> outcome, std::shared_ptr<int> scans,
                                           runtime::Clock* clock) {
  ++*scans;
  co_await clock->sleep_for(TRAINER_SCAN_TIME);
  co_return *outcome;
}

// Builds a device session whose hardware operations are all replaced by fakes on one virtual
// runtime. Tests steer the fakes through the shared scripts, move time with vt.advance and check
// the events in the sink, the devices file and the fakes' counters.
class DeviceCommands : public ::testing::Test {
 protected:
  DeviceCommands() {
    // No connection attempt fails unless a test raises this; with 2, the first two attempts fail
    // and the third succeeds.
    trainers->fail_first = 0;
    trainers->make = [] { return device_fakes::fake_trainer(LinkState::Connected); };
    straps->fail_first = 0;
    // Each strap made is also kept here, so a test can look up the first or second one by index
    // and count its disconnects after the session has let go of it.
    straps->make = [this] {
      strap_made.push_back(std::make_shared<FakeStrap>());
      return strap_made.back();
    };
    shifters->fail_first = 0;
    shifters->make = [this] {
      shifter_made.push_back(std::make_shared<FakeShifter>());
      return shifter_made.back();
    };
    DeviceOperations ops;
    ops.start_trainer_session = device_fakes::connector(trainers, vt.clock);
    runtime::Clock* clock = &vt.clock;
    // The lambda reads the `scan` member when it is called, so a test may replace the outcome
    // between two commands.
    ops.scan_for_trainers = [this, clock] { return scripted_scan(scan, scans, clock); };
    ops.pair_heart_rate_strap = device_fakes::connector(straps, vt.clock);
    ops.pair_click_shifter = device_fakes::connector(shifters, vt.clock);
    // Records the kind and returns a new search over the same script, so replacing a search does
    // not reset what is heard.
    ops.new_device_search = [this](DeviceKind kind) -> std::unique_ptr<SearchScan> {
      search->made.push_back(kind);
      return std::make_unique<FakeSearch>(search);
    };
    session = std::make_shared<DeviceSession>(std::move(ops), relays, vt.io.get_executor(), vt.clock);
    // Loading through file_ops lets the tests count the writes of devices.json and make them fail.
    session->remembered = load_remembered_devices(dir.path(), &file_ops);
    emitters = device_event_emitters(sink.sink());
  }
  ~DeviceCommands() override {
    // The session is released while the runtime still exists, and the runtime then settles, so
    // that work left by the session can run before the members it uses are destroyed.
    session.reset();
    vt.settle();
  }

  ConnectedTrainer connect(std::string id) {
    auto got = vt.run(connect_trainer(*session, emitters, std::move(id)));
    if (!got) throw std::runtime_error(got.error());
    return *got;
  }
  // A connection that unexpectedly succeeds gives the text "succeeded", so the comparison with the
  // expected error fails readably.
  std::string connect_error(std::string id) {
    auto got = vt.run(connect_trainer(*session, emitters, std::move(id)));
    return got ? std::string("succeeded") : got.error();
  }
  std::optional<std::string> held_trainer_id() { return vt.run(device_slot_future(*session)); }
  std::string devices_file() { return read_file(dir / "devices.json"); }
  // Sets the held trainer's ride mark, as a ride start does.
  void mark_ridden() {
    // Needs a held trainer, because the slot is read through the held entry without a check. The
    // slot is copied out under the lock and the mark is set after the lock is released.
    auto keepers = vt.run([](DeviceSession& s) -> asio::awaitable<TrainerSlot> {
      auto held = co_await s.trainer_keepers.lock();
      co_return (*held)->slot;
    }(*session));
    keepers.ride_mark->set(std::make_shared<Cell<bool>>(true));
  }

  // Declared first and so destroyed last: the session and the operations below use its clock and
  // executor.
  device_fakes::VirtualRuntime vt;
  device_fakes::RecordingSink sink;
  testing::TempDir dir{"device-commands"};
  wire::FaultyFileOps file_ops;  // counts writes
  std::shared_ptr<Attempts<TrainerPtr>> trainers = std::make_shared<Attempts<TrainerPtr>>();
  std::shared_ptr<Attempts<StrapPtr>> straps = std::make_shared<Attempts<StrapPtr>>();
  std::shared_ptr<Attempts<ShifterPtr>> shifters = std::make_shared<Attempts<ShifterPtr>>();
  std::vector<std::shared_ptr<FakeStrap>> strap_made;
  std::vector<std::shared_ptr<FakeShifter>> shifter_made;
  // F3 appears twice to show that the first entry wins, and A1 has no signal bars to show that a
  // missing value stays missing.
  std::shared_ptr<ScanOutcome> scan = std::make_shared<ScanOutcome>(
      std::vector<FoundTrainer>{{"F3", "KICKR", 4}, {"A1", "Neo 2T", std::nullopt}, {"F3", "Second F3", 1}});
  std::shared_ptr<int> scans = std::make_shared<int>(0);
  std::shared_ptr<SearchScript> search = std::make_shared<SearchScript>();
  DeviceRelays relays = DeviceRelays::fresh();
  std::shared_ptr<DeviceSession> session;
  DeviceEventEmitters emitters;
};

// ---------------------------------------------------------------- the trainer

TEST(ChooseTrainer, PicksTheFirstEntryWithTheIdByteForByte) {
  // Both entries share the id but differ in name and bars, so the result tells which of them was
  // taken.
  const std::vector<FoundTrainer> heard = {{"F3", "KICKR", 4}, {"F3", "Other", 2}};
  auto chosen = choose_trainer("F3", heard, std::nullopt);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, (ConnectedTrainer{"F3", "KICKR", std::nullopt, TrainerCapabilities::not_yet_known(), 4,
                                       std::nullopt}));

  struct Case {
    std::string id;
    ScanOutcome scan;
    std::string error;
  };
  // The simulated id gets the same refusal whether the scan failed or heard trainers, so it is
  // checked before the outcome of the scan. The ids "f3" and "F3 " miss the entry "F3" because
  // neither case nor spaces are normalised, and the error quotes the id as given. A failed scan
  // has its own message, distinct from a scan that heard nothing.
  const std::vector<Case> cases = {
      {"simulated", unexpected(std::string("no Bluetooth adapter found")), std::string(NO_TRAINER_PAIRED)},
      {"simulated", heard, std::string(NO_TRAINER_PAIRED)},
      {"f3", heard, R"(trainer "f3" was not found in a fresh scan — is it powered on and in range?)"},
      {"F3 ", heard, R"(trainer "F3 " was not found in a fresh scan — is it powered on and in range?)"},
      {"F3", std::vector<FoundTrainer>{}, R"(trainer "F3" was not found in a fresh scan — is it powered on and in range?)"},
      {"F3", unexpected(std::string("no Bluetooth adapter found")),
       "could not scan for trainers: no Bluetooth adapter found"},
  };
  for (const auto& c : cases) {
    auto got = choose_trainer(c.id, c.scan, std::nullopt);
    ASSERT_FALSE(got) << c.id;
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST_F(DeviceCommands, ConnectTrainerHoldsConnectsAndRemembersTheScannedTrainer) {
  auto answer = connect("F3");
  // The connected trainer's own capabilities, the scan's bars, nothing left out.
  const auto json = wire::to_json_text(answer);
  EXPECT_THAT(json, ::testing::StartsWith(R"({"id":"F3","name":"KICKR","capabilities":{"controllability":)"));
  EXPECT_THAT(json, ::testing::EndsWith(R"("held_by_another_app":false},"signal_bars":4})"));
  // A second trainer from the same factory serves as the reference, which shows that the answer
  // carries the connected trainer's capabilities and not the unknown ones that choose_trainer
  // fills in.
  EXPECT_EQ(answer.capabilities, TrainerCapabilities::of(trainers->make()->lock_shared()));
  EXPECT_EQ(*scans, 1);
  EXPECT_EQ(held_trainer_id(), "F3");
  EXPECT_EQ(session->remembered->current().trainer, (RememberedDevice{"F3", "KICKR"}));
  // Events are sent by tasks on the virtual runtime, so time has to move before the sink is
  // checked.
  vt.advance(300ms);
  ASSERT_FALSE(sink.of("held_trainer").empty());
  EXPECT_THAT(sink.of("held_trainer").back(), HasSubstr(R"("id":"F3","name":"KICKR","state":"connected")"));

  // The held id answers from the hold: no scan, no release, no event.
  sink.clear();
  // An unchanged sync count after the second connect proves that devices.json was not written
  // again.
  const int writes = file_ops.fsync_calls;
  auto again = connect("F3");
  // The bars come from the first scan, which the hold has kept, as no new scan runs.
  EXPECT_EQ(again.signal_bars, 4);
  EXPECT_EQ(*scans, 1);
  vt.advance(300ms);
  EXPECT_THAT(sink.of("held_trainer"), IsEmpty());
  EXPECT_EQ(file_ops.fsync_calls, writes);
}

// Tries three refusals in turn: the simulated id, an id that differs in case and a scan that
// fails. None of them may release the held trainer, change what is remembered or send an event.
TEST_F(DeviceCommands, RefusedConnectsLeaveTheHeldTrainerHeldAndRemembered) {
  connect("F3");
  vt.advance(300ms);
  sink.clear();
  EXPECT_EQ(connect_error("simulated"), NO_TRAINER_PAIRED);
  EXPECT_EQ(connect_error("f3"), R"(trainer "f3" was not found in a fresh scan — is it powered on and in range?)");
  *scan = unexpected(std::string(hardware::no_adapter_text));
  EXPECT_EQ(connect_error("A1"), "could not scan for trainers: no Bluetooth adapter found");
  EXPECT_EQ(held_trainer_id(), "F3");
  EXPECT_EQ(session->remembered->current().trainer, (RememberedDevice{"F3", "KICKR"}));
  vt.advance(300ms);
  EXPECT_THAT(sink.of("held_trainer"), IsEmpty());
}

TEST_F(DeviceCommands, AFailedAttemptStillAnswersAndTheReconnectTaskTakesOver) {
  // Two failures cover the first attempt and one more, so the third attempt connects; that is why
  // three attempts are counted below.
  trainers->fail_first = 2;
  auto answer = connect("A1");
  EXPECT_EQ(answer.name, "Neo 2T");
  EXPECT_EQ(answer.signal_bars, std::nullopt);
  // Nothing could be read from a trainer that did not connect, so the answer falls back to the
  // unknown capabilities but still gives the name from the scan.
  EXPECT_EQ(answer.capabilities, TrainerCapabilities::not_yet_known());
  vt.advance(100ms);
  ASSERT_FALSE(sink.of("held_trainer").empty());
  // The first event already names the new trainer as held while it is still being looked for.
  EXPECT_EQ(sink.of("held_trainer")[0], R"({"id":"A1","name":"Neo 2T","state":"looking","capabilities":)" +
                                            not_yet_known + R"(,"power_w":null,"cadence_rpm":null})");
  vt.advance(2s);
  EXPECT_EQ(trainers->at.size(), 3u);
  EXPECT_THAT(sink.of("held_trainer").back(), HasSubstr(R"("state":"connected")"));
}

// The ride mark has to be checked again after the scan, because a ride can start while the scan is
// waiting. A check made only at the start would let the change through and take the trainer from
// the rider.
TEST_F(DeviceCommands, AMarkSetDuringTheScanRefusesTheChangeAfterIt) {
  connect("F3");
  sink.clear();
  auto task = runtime::spawn(vt.io.get_executor(), connect_trainer(*session, emitters, "A1"));
  // Two seconds in, the scan is still running; the mark is set then, and the four seconds after it
  // let the scan end.
  vt.advance(2s);
  mark_ridden();
  vt.advance(4s);
  ASSERT_TRUE(task.is_finished());
  auto got = task.blocking_join();
  // The outer result tells whether the task itself ended normally, the inner one is the command's
  // answer.
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error(), "KICKR is being ridden — finish the ride before you choose another trainer");
  EXPECT_EQ(held_trainer_id(), "F3");
  // No connection to A1 was even tried, and the check after it shows that the held trainer was
  // never announced as released.
  EXPECT_THAT(trainers->ids, ElementsAre("F3"));
  EXPECT_THAT(sink.of("held_trainer"), ::testing::Not(::testing::Contains("null")));

  // Marked before the command: refused at once, without a scan.
  EXPECT_EQ(connect_error("A1"), "KICKR is being ridden — finish the ride before you choose another trainer");
  // One scan for F3 and one for the first try at A1; the refusal just above added none.
  EXPECT_EQ(*scans, 2);
  auto unpaired = vt.run(unpair_trainer(*session));
  ASSERT_FALSE(unpaired);
  EXPECT_EQ(unpaired.error(), "KICKR is being ridden — finish the ride before you unpair it");
  EXPECT_EQ(held_trainer_id(), "F3");
}

// The question about held devices waits for the connecting command instead of answering with the
// state from before it.
TEST_F(DeviceCommands, HeldDevicesAskedDuringTheScanAnswersAfterIt) {
  auto connecting = runtime::spawn(vt.io.get_executor(), connect_trainer(*session, emitters, "F3"));
  vt.advance(1s);
  auto asked = runtime::spawn(vt.io.get_executor(), held_devices(*session));
  // Four seconds after the connect began the scan is still under way, so the question is still
  // open; after six both have finished.
  vt.advance(3s);
  EXPECT_FALSE(asked.is_finished());
  vt.advance(2s);
  ASSERT_TRUE(connecting.is_finished());
  ASSERT_TRUE(asked.is_finished());
  auto held = asked.blocking_join();
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->trainer);
  EXPECT_EQ(held->trainer->id, "F3");
}

TEST_F(DeviceCommands, UnpairTrainerReleasesAndForgets) {
  // Unpairing with nothing held succeeds and sends no event.
  auto nothing = vt.run(unpair_trainer(*session));
  ASSERT_TRUE(nothing);
  // The value inside a successful answer is the reason why the change could not be saved; an empty
  // one means that it was.
  EXPECT_EQ(*nothing, std::nullopt);
  EXPECT_THAT(sink.events(), IsEmpty());

  connect("F3");
  vt.advance(300ms);
  auto unpaired = vt.run(unpair_trainer(*session));
  ASSERT_TRUE(unpaired);
  EXPECT_EQ(*unpaired, std::nullopt);
  EXPECT_EQ(held_trainer_id(), std::nullopt);
  EXPECT_EQ(sink.of("held_trainer").back(), "null");
  EXPECT_THAT(devices_file(), HasSubstr(R"("trainer": null)"));

  // devices.json unwritable: success, with the reason.
  connect("F3");
  // A failing rename makes the save fail, yet the trainer is released all the same, so the command
  // succeeds and passes the reason on as a notice.
  file_ops.fail = wire::FaultyFileOps::Call::Rename;
  auto unwritten = vt.run(unpair_trainer(*session));
  ASSERT_TRUE(unwritten);
  ASSERT_TRUE(*unwritten);
  EXPECT_THAT(**unwritten, HasSubstr("Not remembered after a restart: could not write "));
  file_ops.fail.reset();
}

// ---------------------------------------------------------------- the heart-rate monitor

TEST_F(DeviceCommands, TheSimulatedMonitorTouchesNoDeviceAndBeatsASecondLater) {
  // Both subscriptions are made before the pairing so that its first state and readings are not
  // missed.
  auto monitor_state = relays.heart_rate_relay.monitor.subscribe();
  auto readings = relays.heart_rate_relay.readings.subscribe();
  auto paired = vt.run(pair_heart_rate_monitor(*session, emitters, "simulated"));
  ASSERT_TRUE(paired);
  EXPECT_EQ(wire::to_json_text(*paired), R"({"id":"simulated","name":"Simulated Heart Rate Monitor"})");
  EXPECT_THAT(straps->ids, IsEmpty());
  EXPECT_EQ(*monitor_state.borrow(), 1);
  EXPECT_EQ(session->remembered->current().heart_rate_monitor,
            (RememberedDevice{"simulated", "Simulated Heart Rate Monitor"}));

  const auto paired_at = vt.clock.now();
  std::optional<runtime::Instant> beat_at;
  std::optional<std::uint8_t> bpm;
  // At most 150 steps of 10 ms, 1.5 seconds in all, so a missing beat ends the loop and fails the
  // check below instead of hanging.
  for (int i = 0; i < 150 && !bpm; ++i) {
    vt.advance(10ms);
    // Empties the queue at each step and keeps the first reading that has a rate; readings without
    // one are passed over.
    while (auto reading = readings.try_recv()) {
      if (reading->bpm && !bpm) {
        bpm = reading->bpm;
        beat_at = vt.clock.now();
      }
    }
  }
  ASSERT_TRUE(bpm);
  EXPECT_EQ(*bpm, 64);
  // The tolerance of 0.05 s covers the 10 ms steps in which time moves.
  EXPECT_NEAR(std::chrono::duration<double>(*beat_at - paired_at).count(), 1.0, 0.05);

  // An id that only differs in case goes to the connector.
  ASSERT_TRUE(vt.run(pair_heart_rate_monitor(*session, emitters, "Simulated")));
  EXPECT_THAT(straps->ids, ElementsAre("Simulated"));
}

TEST_F(DeviceCommands, AFailedStrapPairingReleasesTheHeldOneAndLeavesTheFile) {
  ASSERT_TRUE(vt.run(pair_heart_rate_monitor(*session, emitters, "D5")));
  // Lets the events of the first pairing go out, so that clearing the sink leaves only those of
  // the failed one.
  vt.advance(600ms);
  const auto file = devices_file();
  sink.clear();
  // Large enough that no attempt in this test can succeed.
  straps->fail_first = 1 << 30;
  auto failed = vt.run(pair_heart_rate_monitor(*session, emitters, "E7"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), R"(could not connect "E7")");
  // The held strap is let go although its replacement never connected.
  EXPECT_EQ(strap_made[0]->disconnects, 1);
  // The order is fixed: the reading first goes back to looking without a rate, then the monitor is
  // announced as no longer held.
  EXPECT_THAT(sink.events(),
              ElementsAre(device_fakes::RecordingSink::Event{"heart_rate",
                                                             R"({"heart_rate_bpm":null,"connection":"looking"})"},
                          device_fakes::RecordingSink::Event{"held_heart_rate_monitor", "null"}));
  // The file still names D5, because only a successful pairing replaces the remembered monitor.
  EXPECT_EQ(devices_file(), file);
  EXPECT_THAT(file, HasSubstr(R"("id": "D5")"));
}

// Trainer and strap can be one device with one id. Disconnecting the strap would then cut the
// trainer's link too, so a strap whose id is that of the held trainer is dropped without a
// disconnect.
TEST_F(DeviceCommands, AStrapThatIsAlsoTheTrainerKeepsItsLink) {
  connect("F3");
  ASSERT_TRUE(vt.run(pair_heart_rate_monitor(*session, emitters, "F3")));
  ASSERT_TRUE(vt.run(pair_heart_rate_monitor(*session, emitters, "simulated")));
  EXPECT_EQ(strap_made[0]->disconnects, 0);
  // The simulated monitor made no fake strap, so D5 is the second one made, at index 1.
  ASSERT_TRUE(vt.run(pair_heart_rate_monitor(*session, emitters, "D5")));
  EXPECT_EQ(vt.run(unpair_heart_rate_monitor(*session)), std::nullopt);
  EXPECT_EQ(strap_made[1]->disconnects, 1);
  EXPECT_THAT(devices_file(), HasSubstr(R"("heart_rate_monitor": null)"));
}

// ---------------------------------------------------------------- the shifter and haptics

TEST_F(DeviceCommands, OverlappingShifterPairingsRunOneAfterTheOther) {
  // Both pairings are started before time moves, so they overlap. They use the same id, yet each
  // makes its own connection and the second releases the first.
  auto first = runtime::spawn(vt.io.get_executor(), pair_shifter(*session, emitters, "E6"));
  auto second = runtime::spawn(vt.io.get_executor(), pair_shifter(*session, emitters, "E6"));
  vt.advance(1s);
  ASSERT_TRUE(first.is_finished() && second.is_finished());
  ASSERT_EQ(shifter_made.size(), 2u);
  // The first shifter is disconnected once when the second pairing takes over, and the second
  // stays connected.
  EXPECT_EQ(shifter_made[0]->disconnects, 1);
  EXPECT_EQ(shifter_made[1]->disconnects, 0);
  auto answer = second.blocking_join();
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(wire::to_json_text(**answer), R"x({"id":"E6","name":"Zwift Click (right)"})x");
  auto held = vt.run(held_devices(*session));
  ASSERT_TRUE(held.shifter);
  EXPECT_EQ(held.shifter->state, DeviceState::connected);

  // A failed pairing releases the held one and leaves the file.
  const auto file = devices_file();
  // From here on each attempt fails; the old shifter is released and announced as gone, while the
  // file keeps its entry.
  shifters->fail_first = 1 << 30;
  auto failed = vt.run(pair_shifter(*session, emitters, "E7"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(shifter_made[1]->disconnects, 1);
  EXPECT_EQ(devices_file(), file);
  EXPECT_EQ(sink.of("held_shifter").back(), "null");
  // Nothing is held any more, but the file still names E6, so unpairing also has to forget a
  // device that is only remembered.
  EXPECT_EQ(vt.run(unpair_shifter(*session)), std::nullopt);
  // The shifter's key is left out altogether when there is none, whereas the trainer and the
  // heart-rate monitor are written as null.
  EXPECT_THAT(devices_file(), ::testing::Not(HasSubstr("shifter")));
}

TEST(Haptic, EveryNameGivesItsKindInOrder) {
  // The position of each name must equal the numeric value of its kind, so moving an entry in
  // either place breaks this test.
  const std::vector<std::string_view> names = {"selection",    "impact-light", "impact-medium",
                                               "impact-heavy", "impact-soft",  "impact-rigid",
                                               "success",      "warning",      "error"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto kind = parse_haptic_kind(names[i]);
    ASSERT_TRUE(kind) << names[i];
    EXPECT_EQ(static_cast<std::size_t>(*kind), i) << names[i];
    EXPECT_TRUE(haptic(names[i])) << names[i];
  }
}

TEST(Haptic, AnyOtherTextFailsNamingItAsGiven) {
  // Names are matched exactly: a capital, a space at either end or an underscore for the hyphen is
  // enough to fail, and so is an empty name.
  for (std::string_view unknown : {"Impact-medium", "impact-medium ", " impact-medium", "impact_medium",
                                   "IMPACT-MEDIUM", "Success", ""}) {
    auto kind = parse_haptic_kind(unknown);
    ASSERT_FALSE(kind) << unknown;
    EXPECT_EQ(kind.error(), "no haptic is called " + std::string(unknown));
    auto checked = haptic(unknown);
    ASSERT_FALSE(checked);
    // Both functions have to give the same text, so the page sees one wording whichever of them
    // refuses.
    EXPECT_EQ(checked.error(), kind.error());
  }
  EXPECT_EQ(parse_haptic_kind("Impact-medium").error(), "no haptic is called Impact-medium");
  EXPECT_EQ(parse_haptic_kind("").error(), "no haptic is called ");
}

// ---------------------------------------------------------------- the device search

TEST_F(DeviceCommands, UnknownSearchKindsStartNothing) {
  // Includes near misses: the right word is "heart_rate", not "heart_rate_monitor", and "Trainer"
  // fails on its capital.
  for (std::string_view kind : {"heart_rate_monitor", "Trainer", ""}) {
    auto got = vt.run(start_device_search(*session, sink.sink(), kind));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "unknown device search kind \"" + std::string(kind) + "\"");
  }
  EXPECT_THAT(search->made, IsEmpty());
  // With no search running the answer is no_search, which is distinct from not_listed, the answer
  // of a running search that has not heard the id.
  EXPECT_EQ(session->search.list->contains("x"), Listed::no_search);
}

TEST_F(DeviceCommands, AHeartRateSearchThatCannotStartListsTheSimulatedMonitorOnce) {
  // The adapter error makes each search in this test fail to start, yet the command still succeeds
  // and the reason travels in the note.
  search->start = unexpected(std::string(hardware::no_adapter_text));
  ASSERT_TRUE(vt.run(start_device_search(*session, sink.sink(), "heart_rate")));
  // Three seconds would bring further events from a running search; just one event shows that none
  // was left running.
  vt.advance(3s);
  EXPECT_THAT(sink.of("device_search"),
              ElementsAre(R"({"kind":"heart_rate","devices":[{"id":"simulated","name":"Simulated Heart Rate Monitor",)"
                          R"("note":"no real heart rate monitor appeared: no Bluetooth adapter found — showing the )"
                          R"(simulated monitor only"}],"searched_s":0})"));
  EXPECT_EQ(session->search.list->contains("x"), Listed::no_search);

  // A held simulated monitor is not listed a second time; a held trainer is.
  ASSERT_TRUE(vt.run(pair_heart_rate_monitor(*session, emitters, "simulated")));
  connect("F3");
  sink.clear();
  ASSERT_TRUE(vt.run(start_device_search(*session, sink.sink(), "heart_rate")));
  ASSERT_TRUE(vt.run(start_device_search(*session, sink.sink(), "trainer")));
  vt.advance(1s);
  auto events = sink.of("device_search");
  ASSERT_EQ(events.size(), 2u);
  // The first and the last occurrence are at the same position, which rules out a second entry for
  // the simulated monitor.
  EXPECT_EQ(events[0].find(R"("id":"simulated")"), events[0].rfind(R"("id":"simulated")"));
  // This search could not start either, so the list holds only the trainer already held, without
  // bars or a note.
  EXPECT_EQ(events[1], R"({"kind":"trainer","devices":[{"id":"F3","name":"KICKR"}],"searched_s":0})");
}

TEST_F(DeviceCommands, ARunningSearchSendsOnceASecondAndOnEveryChange) {
  ASSERT_TRUE(vt.run(start_device_search(*session, sink.sink(), "trainer")));
  // Events are due at 0, 1 and 2 seconds, so 2.1 seconds give three, even though the list stays
  // empty.
  vt.advance(2100ms);
  EXPECT_THAT(sink.of("device_search"), ElementsAre(R"({"kind":"trainer","devices":[],"searched_s":0})",
                                                    R"({"kind":"trainer","devices":[],"searched_s":1})",
                                                    R"({"kind":"trainer","devices":[],"searched_s":2})"));
  EXPECT_EQ(session->search.list->contains("F3"), Listed::not_listed);

  sink.clear();
  // The note and the lock given here must not reach the page: the expected event for a trainer has
  // neither.
  search->heard = {FoundDevice{"F3", "KICKR", 3, std::string("stray"), true}};
  // The change is sent before the next full second, so searched_s still reads 2.
  vt.advance(300ms);
  EXPECT_THAT(sink.of("device_search"),
              ElementsAre(R"({"kind":"trainer","devices":[{"id":"F3","name":"KICKR","signal_bars":3}],"searched_s":2})"));
  EXPECT_EQ(session->search.list->contains("F3"), Listed::listed);

  // Another kind replaces it; its list starts empty and only its events follow.
  sink.clear();
  search->heard = {FoundDevice{"E6", "Zwift Click", std::nullopt, std::nullopt, true}};
  ASSERT_TRUE(vt.run(start_device_search(*session, sink.sink(), "shifter")));
  // The count of seconds starts again with the new search, so 1.5 seconds give the events for 0
  // and 1 and none of the trainer search.
  vt.advance(1500ms);
  auto events = sink.of("device_search");
  ASSERT_EQ(events.size(), 2u);
  // For a shifter the lock does count, and it brings its own note even though the finding carried
  // none.
  EXPECT_EQ(events[0], R"({"kind":"shifter","devices":[{"id":"E6","name":"Zwift Click","note":"Locked by Zwift — )"
                       R"(use the right-hand Click","locked":true}],"searched_s":0})");
  EXPECT_THAT(events[1], HasSubstr(R"("searched_s":1)"));

  sink.clear();
  vt.run(stop_device_search(*session));
  // Two silent seconds show that the timed events have stopped too, not only those for changes.
  vt.advance(2s);
  EXPECT_THAT(sink.events(), IsEmpty());
  EXPECT_EQ(session->search.list->contains("E6"), Listed::no_search);
  // The second search was made anew for its kind, and stopping made no further one.
  EXPECT_THAT(search->made, ElementsAre(DeviceKind::Trainer, DeviceKind::Shifter));
}

// ---------------------------------------------------------------- as the page calls them

TEST_F(DeviceCommands, CommandsAnswerValuesOrThePagesErrors) {
  // The commands reach the device host through the ride session.
  auto db = open_ride_store(dir / "rides.sqlite");
  ASSERT_TRUE(db.has_value()) << db.error().text();
  // The maker hands over the fixture's own session, so these commands run against the same fakes
  // as the tests above.
  RideSessionState ride(make_ride_store(std::move(*db)), dir / "server", dir / "workouts",
                        [this](RideSessionState&) { return session; });
  // Turns an answer into one text, its JSON on success or "error " and the message, so that a
  // failure shows its reason in the comparison.
  auto text = [](const auto& answer) { return answer ? wire::to_json_text(*answer) : "error " + answer.error(); };
  EXPECT_TRUE(haptic("success"));
  EXPECT_EQ(haptic("Success").error(), "no haptic is called Success");
  EXPECT_EQ(text(vt.run(pair_shifter_command(ride, sink.sink(), "E6"))),
            R"x({"id":"E6","name":"Zwift Click (right)"})x");
  EXPECT_EQ(text(vt.run(unpair_shifter_command(ride))), "null");
  EXPECT_EQ(text(vt.run(unpair_trainer_command(ride))), "null");
  // Stopping without a search having been started is not an error.
  EXPECT_TRUE(vt.run(stop_device_search_command(ride)));
  EXPECT_TRUE(vt.run(start_device_search_command(ride, sink.sink(), "heart_rate")));

  auto other = open_ride_store(dir / "other.sqlite");
  ASSERT_TRUE(other.has_value());
  // A ride session without a device host counts as none.
  RideSessionState hostless(make_ride_store(std::move(*other)), dir / "server", dir / "workouts", DeviceSessionMaker{});
  // The error names the command that was called, so the two checks expect different texts.
  EXPECT_EQ(vt.run(unpair_shifter_command(hostless)).error(), state_not_managed_error("state", "unpair_shifter"));
  EXPECT_EQ(vt.run(unpair_heart_rate_monitor_command(hostless)).error(),
            state_not_managed_error("state", "unpair_heart_rate_monitor"));
}

// ---------------------------------------------------------------- the device report

// HOME, USERPROFILE and TMPDIR as a test sets them, put back after.
class Environment {
 public:
  // Copies each value into a string, because the pointer from getenv may no longer be valid once
  // the variable is changed. A variable that was not set is kept as empty, which is different from
  // one set to an empty text.
  Environment() {
    for (const char* name : {"HOME", "USERPROFILE", "TMPDIR"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  ~Environment() {
    // A variable that was unset before is removed again, not set to an empty text. This runs even
    // when a test stops early at a failed assertion.
    for (const auto& [name, value] : saved_) set(name.c_str(), value);
  }
  // Static, so a test can change a variable while the fixture's instance holds the values to
  // restore. Without a value the variable is removed.
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Builds a report as if the two characteristics had been read from a device, 2A29 for the
// manufacturer and 2A24 for the model. A missing argument records no read at all, not an empty
// one.
hardware::SharedDeviceReport report_of(std::optional<std::string> manufacturer, std::optional<std::string> model) {
  auto report = std::make_shared<hardware::DeviceReport>();
  auto bytes = [](const std::string& text) { return hardware::Bytes(text.begin(), text.end()); };
  if (manufacturer) report->record_read(hardware::Uuid::from_u16(0x2A29), bytes(*manufacturer));
  if (model) report->record_read(hardware::Uuid::from_u16(0x2A24), bytes(*model));
  return report;
}

// Gives each test its own ride store and directory and restores the environment afterwards.
// Reports are put straight into the shared table, so no device session is needed.
class DeviceReportExport : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = open_ride_store(dir / "rides.sqlite");
    ASSERT_TRUE(db.has_value()) << db.error().text();
    state = std::make_shared<RideSessionState>(make_ride_store(std::move(*db)), dir / "server", dir / "workouts");
    // The state has to be managed before a test can fetch it from the registry by its type.
    registry.manage(state);
  }
  // The table is locked only for this one statement, so the export can take the lock afterwards.
  void add(std::string id, hardware::SharedDeviceReport report) {
    (**state->device_reports.lock())[std::move(id)] = std::move(report);
  }

  // Declared first and so removed last, after the state with its open database and after the
  // environment that points into it has been put back.
  testing::TempDir dir{"device-report"};
  Environment environment;
  std::shared_ptr<RideSessionState> state;
  webshell::StateRegistry registry;
};

TEST(DeviceReportFileName, IsTheSlugOfManufacturerAndModel) {
  struct Case {
    std::optional<std::string> manufacturer, model;
    std::string name;
  };
  // Each character that does not fit becomes one hyphen and runs are not merged: in "Zü/2" the ü
  // and the slash give two, hence "Z--2". The ü counts once although it is two bytes in UTF-8. A
  // missing part is left out together with its joining hyphen, and with both missing only the
  // plain name remains.
  const std::vector<Case> cases = {
      {"Acme Cycling", "T 1/2", "dovozudi-device-report-Acme-Cycling-T-1-2.json"},
      {"Acme", "Trainer 2", "dovozudi-device-report-Acme-Trainer-2.json"},
      {std::nullopt, std::nullopt, "dovozudi-device-report.json"},
      {std::nullopt, "Zü/2", "dovozudi-device-report-Z--2.json"},
      {"Wahoo", std::nullopt, "dovozudi-device-report-Wahoo.json"},
  };
  for (const auto& c : cases) {
    hardware::TrainerIdentity identity;
    identity.manufacturer = c.manufacturer;
    identity.model = c.model;
    EXPECT_EQ(device_report_file_name(identity), c.name);
  }
}

TEST_F(DeviceReportExport, SavesIntoHomeDownloadsOrAnswersNothingToExport) {
  // The Downloads directory is made beforehand, since it is the place below HOME where the report
  // is expected.
  std::filesystem::create_directories(dir / "home" / "Downloads");
  Environment::set("HOME", (dir / "home").string());
  add("F3", report_of("Acme Cycling", "T 1/2"));
  const auto path = dir / "home" / "Downloads" / "dovozudi-device-report-Acme-Cycling-T-1-2.json";
  auto& ride = registry.get<RideSessionState>();
  auto text = [](const auto& answer) { return answer ? wire::to_json_text(*answer) : "error " + answer.error(); };
  // The path is passed through the JSON writer as well, so characters that need escaping do not
  // upset the comparison.
  EXPECT_EQ(text(export_device_report_command(ride, "F3")),
            R"({"outcome":"saved","path":)" + wire::to_json_text(path.string()) + "}");
  EXPECT_THAT(read_file(path), HasSubstr(R"("manufacturer": "Acme Cycling")"));
  // Again: the same file, replaced.
  EXPECT_TRUE(export_device_report_command(ride, "F3"));
  // One entry in the directory shows that the second export replaced the first and that no
  // temporary file was left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "home" / "Downloads"),
                          std::filesystem::directory_iterator()),
            1);

  // The id is matched exactly here too. An unknown id is a normal outcome for the page, not an
  // error.
  EXPECT_EQ(text(export_device_report_command(ride, "f3")), R"({"outcome":"nothing_to_export"})");
}

TEST_F(DeviceReportExport, APoisonedTableAndAFailedWriteAreErrors) {
  add("F3", report_of(std::nullopt, std::nullopt));
  // The directory does not exist and the export does not create it, so the write fails; the error
  // gives the full path and the system's reason.
  auto failed = export_device_report(*state, "F3", dir / "missing");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), HasSubstr("could not save " + (dir / "missing" / "dovozudi-device-report.json").string() +
                                        ": No such file or directory"));
  try {
    // The guard is destroyed while the exception unwinds, which marks the lock as poisoned for
    // whoever takes it next.
    auto guard = state->device_reports.lock();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  // This directory exists, so the poisoned lock is what makes the export fail and not the write.
  auto poisoned = export_device_report(*state, "F3", dir.path());
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error(), "the ride session lock was poisoned");
}

TEST_F(DeviceReportExport, ALinkPlantedInTheTemporaryFallbackIsNotFollowed) {
  Environment::set("HOME", std::nullopt);
  Environment::set("USERPROFILE", std::nullopt);
  std::filesystem::create_directories(dir / "tmp");
  Environment::set("TMPDIR", (dir / "tmp").string());
  // Makes sure of the premise: without HOME and USERPROFILE the downloads directory falls back to
  // TMPDIR. Otherwise the link would lie in a directory that the export never uses.
  ASSERT_EQ(downloads_dir(), dir / "tmp");
  const auto victim = dir.write("victim", "keep me");
  // The link has the very name that a report without manufacturer and model gets, so the export
  // meets it at its target path.
  std::filesystem::create_symlink(victim, dir / "tmp" / "dovozudi-device-report.json");
  add("F3", report_of(std::nullopt, std::nullopt));
  auto saved = export_device_report(*state, "F3", downloads_dir());
  ASSERT_TRUE(saved) << saved.error();
  // The file behind the link keeps its text, and the link itself gives way to a regular file that
  // holds the report. Writing through the link would have overwritten the other file.
  EXPECT_EQ(read_file(victim), "keep me");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "tmp" / "dovozudi-device-report.json"));
  EXPECT_THAT(read_file(dir / "tmp" / "dovozudi-device-report.json"), HasSubstr("format_version"));
}

}  // namespace
}  // namespace kestrun::client
