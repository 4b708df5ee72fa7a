// The unit scheduler on scripted executors and a stepping clock: where units
// go, retries, refusals and start errors, units that can never start, stage
// progress and its fractions, the writes of the bake state; and the record
// files and progress files it reads.
#include "kestrun/footage_bake/scheduler.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <set>

#include <unistd.h>

#include "kestrun/runtime/stderr_lines.hpp"
#include "kestrun/testing/paths.hpp"
#include "kestrun/testing/temp_dir.hpp"
#include "kestrun/wire/text_file.hpp"

namespace kestrun::footage_bake {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using footage::BakeStage;
using footage::WorkUnit;

// Must equal the start of the clock in Bake, since elapsed() and the expected stamps are counted
// from it. Whole and half seconds at this size are exact in a double, so the tests compare times
// with EXPECT_EQ.
constexpr double kStart = 1'700'000'000;

// What one attempt of a unit does on a scripted executor.
struct Attempt {
  // Counted from 1. The scheduler polls every 0.5 s of the stepping clock, so an attempt with 3
  // polls ends 1.5 s after its start.
  int polls = 1;  // the poll that gives the outcome
  UnitOutcome outcome = UnitOutcome::done();
  // When set, start() returns this text and no running unit is made, so the other fields are not
  // used.
  std::optional<std::string> start_error;
  std::optional<std::string> record;  // the record file written as it ends
};

Attempt ends(UnitOutcome outcome, int polls = 1) {
  Attempt attempt;
  attempt.polls = polls;
  attempt.outcome = std::move(outcome);
  return attempt;
}
Attempt runs(int polls) { return ends(UnitOutcome::done(), polls); }
Attempt runs_writing(int polls, std::string record) {
  Attempt attempt = runs(polls);
  attempt.record = std::move(record);
  return attempt;
}
Attempt fails_to_start(std::string text) {
  Attempt attempt;
  attempt.start_error = std::move(text);
  return attempt;
}

// The attempts of every unit by key (none left: Done at the first poll) and
// what the executors saw.
struct Script {
  std::map<std::string, std::deque<Attempt>> attempts;
  std::vector<std::string> log;  // "fuse a on A", "stop a"
  // Needed only by attempts that carry a record; it must be set before such an attempt ends,
  // because poll() writes through it.
  const UnitStore* store = nullptr;

  // Takes the attempts in order, one for each start, so a retry gets the next entry. An unknown or
  // used-up key gives a default Attempt, which ends as Done at its first poll.
  Attempt next(const std::string& key) {
    auto& queue = attempts[key];
    if (queue.empty()) return {};
    Attempt attempt = std::move(queue.front());
    queue.pop_front();
    return attempt;
  }
};

class ScriptedUnit final : public RunningUnit {
 public:
  // Keeps references to the script and to its executor's busy flag, so both must outlive the unit.
  // Ending or stopping the unit is what frees the executor.
  ScriptedUnit(Script& script, bool& busy, std::string key, Attempt attempt)
      : script_(script), busy_(busy), key_(std::move(key)), attempt_(std::move(attempt)) {}

  std::optional<UnitOutcome> poll() override {
    EXPECT_FALSE(finished_) << key_ << " polled after its outcome";
    // With polls = 3 the first two calls answer nullopt and the third goes on to the outcome.
    if (++polls_ < attempt_.polls) return std::nullopt;
    if (attempt_.record) {
      // The record has to be on disk before the outcome is returned, because the scheduler looks
      // for it once it learns that the unit is done.
      EXPECT_TRUE(script_.store->write(footage::unit_record_path(key_), *attempt_.record));
    }
    finished_ = true;
    busy_ = false;
    return attempt_.outcome;
  }
  // A stop counts as an end: it frees the executor, and a later poll or second stop fails the
  // test. The log line lets tests check which units were cut short and when.
  void stop() override {
    EXPECT_FALSE(finished_) << key_ << " stopped after its outcome";
    script_.log.push_back("stop " + key_);
    finished_ = true;
    busy_ = false;
  }

 private:
  Script& script_;
  bool& busy_;
  std::string key_;
  Attempt attempt_;
  int polls_ = 0;
  bool finished_ = false;
};

class ScriptedExecutor final : public Executor {
 public:
  ScriptedExecutor(Script& script, std::string name, std::vector<BakeStage> takes)
      : script_(script), name_(std::move(name)), takes_(std::move(takes)) {}

  const std::string& name() const override { return name_; }
  bool takes(BakeStage stage) const override { return std::ranges::find(takes_, stage) != takes_.end(); }
  // Fails the test if the scheduler hands over a unit while another is still running here. Each
  // call uses up one scripted attempt, even one that fails to start.
  expected<std::unique_ptr<RunningUnit>, std::string> start(const WorkUnit& unit) override {
    EXPECT_FALSE(busy_) << name_ << " was given a second unit";
    Attempt attempt = script_.next(unit.key);
    // Returns before the log line and the busy flag, so a failed start leaves no trace in the log
    // and the executor stays free.
    if (attempt.start_error) return unexpected(*attempt.start_error);
    script_.log.push_back(fmt::format("{} {} on {}", stage_word(unit.kind), unit.key, name_));
    busy_ = true;
    return std::make_unique<ScriptedUnit>(script_, busy_, unit.key, std::move(attempt));
  }

 private:
  Script& script_;
  std::string name_;
  std::vector<BakeStage> takes_;
  bool busy_ = false;
};

// The system's file operations, keeping every bake state saved (and
// failing the saves when told).
class SavedStates final : public wire::FileOps {
 public:
  std::vector<footage::BakeState> states;
  // Fails the save at its first step, the open, so nothing reaches the disk and no state is added
  // to the list.
  bool fail = false;

  kestrun::expected<int, std::error_code> open(const fs::path& path, int flags, mode_t mode) override {
    if (fail) return unexpected(std::make_error_code(std::errc::no_space_on_device));
    return real().open(path, flags, mode);
  }
  kestrun::expected<mode_t, std::error_code> mode_of(int fd) override { return real().mode_of(fd); }
  std::error_code fchmod(int fd, mode_t mode) override { return real().fchmod(fd, mode); }
  kestrun::expected<std::size_t, std::error_code> write(int fd, std::string_view bytes) override {
    return real().write(fd, bytes);
  }
  std::error_code fsync(int fd) override { return real().fsync(fd); }
  std::error_code close(int fd) override { return real().close(fd); }
  // A save is complete when its temporary file is renamed, so this is where the state is captured.
  // The text must be read before the real rename, as the old name is gone afterwards. Parsing it
  // back also checks that every save is a readable bake state.
  std::error_code rename(const fs::path& from, const fs::path& to) override {
    auto text = wire::read_text_file(from);
    EXPECT_TRUE(text.has_value());
    auto state = footage::BakeState::from_json(text.value_or(""));
    EXPECT_TRUE(state.has_value());
    if (state) states.push_back(std::move(*state));
    return real().rename(from, to);
  }
  std::error_code unlink(const fs::path& path) override { return real().unlink(path); }

 private:
  static wire::FileOps& real() { return wire::system_file_ops(); }
};

// The text in what differs from the key ("w-a" for "a"), so a test can tell which of the two a
// message uses: the printed lines show what, the script's log shows the key.
WorkUnit unit(BakeStage kind, std::string key, std::vector<std::string> outputs = {},
              std::vector<std::string> needs = {}) {
  WorkUnit u;
  u.kind = kind;
  u.key = key;
  u.what = "w-" + key;
  u.manifest = "units/" + key + ".json";
  // An empty list means the default output, not none. A test that wants a unit without outputs has
  // to clear the field afterwards.
  u.outputs = outputs.empty() ? std::vector<std::string>{"heavy/" + key + ".out"} : std::move(outputs);
  u.needs = std::move(needs);
  return u;
}

// A bake of one route with scripted executors.
struct Bake {
  kestrun::testing::TempDir dir{"scheduler"};
  // The same instant as kStart. Time moves only when the clock is stepped, so a call that never
  // waits ends with elapsed() at 0.
  runtime::SteppingClock clock{runtime::SyncClock::WallTime{} + std::chrono::seconds(1'700'000'000)};
  SavedStates saves;
  // The run points at this object's clock and saves, as the script points at its store, so a Bake
  // must not be copied or moved. The 77 comes back in the heartbeats that the tests compare.
  BakeRun run{footage::BakeState::create({"ab"}, "k", footage::BakeSettings::default_settings(), kStart,
                                         {20, 100, 50, 50, 400, 10, 5}, nullptr, 77),
              dir / "r.bake.json", &clock, &saves};
  UnitStore store{dir / "out"};
  Script script{{}, {}, &store};
  // Declared after the script, so the executors are destroyed before the script they refer to.
  std::vector<std::unique_ptr<Executor>> executors;
  runtime::CapturedLines lines;

  void executor(std::string name, std::vector<BakeStage> takes = {BakeStage::fuse}) {
    executors.push_back(std::make_unique<ScriptedExecutor>(script, std::move(name), std::move(takes)));
  }
  void attempts(const std::string& key, std::vector<Attempt> list) {
    script.attempts[key].assign(list.begin(), list.end());
  }
  // The count is of retries, not runs: the default of 1 allows a unit two runs in all.
  expected<void, ScheduleFailure> schedule(const std::vector<WorkUnit>& units, std::uint32_t retries = 1,
                                           std::vector<BakeStage> stages = {BakeStage::fuse}) {
    return schedule_units(run, stages, units, executors, store, retries);
  }
  double elapsed() const { return footage_bake::now_unix_s(clock) - kStart; }
  const footage::StageProgress& progress(BakeStage stage) const { return run.state.stage(stage).state; }
};

expected<void, ScheduleFailure> failure(BakeStage stage, std::string text) {
  return unexpected(ScheduleFailure{stage, std::move(text)});
}

using Lines = std::vector<std::string>;

TEST(SchedulerTest, AFailedUnitGoesToTheOtherExecutorWaitingForItAndASecondFailureEndsTheCall) {
  Bake bake;
  bake.executor("A");
  bake.executor("B");
  bake.attempts("a", {ends(UnitOutcome::failed("a broke on A")),
                      ends(UnitOutcome::failed("a broke on B"))});
  // Three polls keep B busy until 1.5 s. In between, a has failed on A and A is idle, which is the
  // moment that shows whether a is given back to the executor it failed on.
  bake.attempts("b", {runs(3)});
  // Long enough to be still running at the second failure of a, at 2 s, so the call has to stop it
  // before it returns.
  bake.attempts("c", {runs(50)});
  const auto got = bake.schedule({unit(BakeStage::fuse, "a"), unit(BakeStage::fuse, "b"), unit(BakeStage::fuse, "c")});

  EXPECT_EQ(got, failure(BakeStage::fuse, "a broke on B"));
  // A, idle once a failed there, takes c rather than a; a waits for B.
  EXPECT_EQ(bake.script.log, (Lines{"fuse a on A", "fuse b on B", "fuse c on A", "fuse a on B", "stop c"}));
  // The second failure prints no line of its own; its text reaches the caller in the returned
  // failure.
  EXPECT_EQ(bake.lines.lines(), (Lines{"bake runner: fuse w-a on A", "bake runner: fuse w-b on B",
                                       "bake runner: a broke on A; running it again", "bake runner: fuse w-c on A",
                                       "bake runner: fuse w-a on B"}));
  // The scheduler never fails a stage itself.
  EXPECT_TRUE(std::holds_alternative<footage::progress::Running>(bake.progress(BakeStage::fuse)));
  // The one record is that of b: neither the two failed runs of a nor the stopped run of c leaves
  // one.
  EXPECT_EQ(bake.run.state.unit_records.size(), 1u);
}

TEST(SchedulerTest, RetriesCountTheRunsOfAUnitOnItsOnlyExecutorAndARefusalEndsAtOnce) {
  {
    Bake bake;
    bake.executor("A");
    bake.attempts("a", {ends(UnitOutcome::failed("one")),
                        ends(UnitOutcome::failed("two")),
                        ends(UnitOutcome::failed("three"))});
    // Two retries make three runs, all on A: with no other executor to go to, the unit returns to
    // the one it failed on.
    EXPECT_EQ(bake.schedule({unit(BakeStage::fuse, "a")}, 2), failure(BakeStage::fuse, "three"));
    EXPECT_EQ(bake.script.log, (Lines{"fuse a on A", "fuse a on A", "fuse a on A"}));
    EXPECT_EQ(bake.lines.lines(), (Lines{"bake runner: fuse w-a on A", "bake runner: one; running it again",
                                         "bake runner: fuse w-a on A", "bake runner: two; running it again",
                                         "bake runner: fuse w-a on A"}));
  }
  {
    Bake bake;
    bake.executor("A");
    bake.executor("B");
    // A refusal is final, so none of the five retries is used. It comes at the second poll, which
    // is the 1.0 s checked below, and b is stopped with eight polls still to go.
    bake.attempts("a", {ends(UnitOutcome::refused("framekiln fuse w-a refused: no road"), 2)});
    bake.attempts("b", {runs(10)});
    EXPECT_EQ(bake.schedule({unit(BakeStage::fuse, "a"), unit(BakeStage::fuse, "b")}, 5),
              failure(BakeStage::fuse, "framekiln fuse w-a refused: no road"));
    EXPECT_EQ(bake.script.log, (Lines{"fuse a on A", "fuse b on B", "stop b"}));
    EXPECT_EQ(bake.elapsed(), 1.0);
  }
}

TEST(SchedulerTest, AStartErrorStopsTheRunningUnitsAndEndsTheCallWithItsText) {
  Bake bake;
  bake.executor("A");
  // B is the one executor that takes layers, so l has to go there, while a starts first on A.
  bake.executor("B", {BakeStage::fuse, BakeStage::layers});
  bake.attempts("l", {fails_to_start("could not start framekiln layers w-l: No such file or directory (os error 2)")});
  bake.attempts("a", {runs(10)});
  const auto got = bake.schedule({unit(BakeStage::fuse, "a"), unit(BakeStage::layers, "l")}, 1,
                                 {BakeStage::fuse, BakeStage::layers});
  EXPECT_EQ(got,
            failure(BakeStage::layers, "could not start framekiln layers w-l: No such file or directory (os error 2)"));
  EXPECT_EQ(bake.script.log, (Lines{"fuse a on A", "stop a"}));
  // The error comes from the first round of starts, before any wait, and the retry that is allowed
  // is not used for it.
  EXPECT_EQ(bake.elapsed(), 0.0);
  // The stage was started before its unit failed to.
  EXPECT_TRUE(std::holds_alternative<footage::progress::Running>(bake.progress(BakeStage::layers)));
}

TEST(SchedulerTest, UnitsThatCanNeverStartEndTheCallOnceNothingRuns) {
  {
    Bake bake;
    bake.executor("A");
    // No unit has the key ghost, so a can never start. The call still lets b run to its end and
    // only then reports the one unit left.
    const auto got = bake.schedule({unit(BakeStage::fuse, "a", {}, {"ghost"}), unit(BakeStage::fuse, "b")});
    EXPECT_EQ(got, failure(BakeStage::fuse, "1 units wait on units that never finished"));
    EXPECT_EQ(bake.script.log, (Lines{"fuse b on A"}));
  }
  {
    // Two that wait for each other's outputs, and one waiting for them.
    Bake bake;
    bake.executor("A", {BakeStage::fuse, BakeStage::layers});
    WorkUnit x = unit(BakeStage::layers, "x");
    WorkUnit y = unit(BakeStage::fuse, "y");
    // Each reads the file the other one makes, which is a cycle through inputs alone; z joins it
    // through needs. All three stay blocked, hence the count of 3.
    x.inputs = {"heavy/y.out"};
    y.inputs = {"heavy/x.out"};
    const auto got =
        bake.schedule({x, y, unit(BakeStage::fuse, "z", {}, {"y"})}, 1, {BakeStage::fuse, BakeStage::layers});
    // The failure carries the stage of x, the first unit in the list, although fuse comes first
    // among the stages.
    EXPECT_EQ(got, failure(BakeStage::layers, "3 units wait on units that never finished"));
    EXPECT_TRUE(bake.script.log.empty());
  }
}

TEST(SchedulerTest, InputsOrderTheUnitsByTheirProducersAndUnproducedInputsArePresent) {
  Bake bake;
  bake.executor("A", {BakeStage::fuse, BakeStage::layers});
  bake.executor("B", {BakeStage::fuse, BakeStage::layers});
  WorkUnit late = unit(BakeStage::layers, "late");
  // Three kinds of input: one made by another unit, which late must wait for; one that no unit
  // makes, which is taken as present although nothing wrote it to the store; and its own output,
  // which must not make it wait for itself.
  late.inputs = {"heavy/early.out", "footage/part.mp4", "heavy/late.out"};
  // B is idle from 0.5 s, when other ends, yet late starts only after early ends at 1.5 s. The
  // order therefore comes from the input, not from a lack of executors.
  bake.attempts("early", {runs(3)});
  EXPECT_TRUE(bake.schedule({late, unit(BakeStage::fuse, "early"), unit(BakeStage::fuse, "other")}, 1,
                            {BakeStage::fuse, BakeStage::layers}));
  EXPECT_EQ(bake.script.log, (Lines{"fuse early on A", "fuse other on B", "layers late on A"}));
}

TEST(SchedulerTest, AStageNoExecutorTakesIsRefusedBeforeAnythingRunsOrIsWritten) {
  Bake bake;
  bake.executor("A");
  const auto got = bake.schedule({unit(BakeStage::fuse, "a"), unit(BakeStage::privacy, "W")}, 1,
                                 {BakeStage::fuse, BakeStage::privacy});
  // The check covers all the units before the first one starts: a could run on A, but it is not
  // started, and no state file appears.
  EXPECT_EQ(got, failure(BakeStage::privacy,
                         "no executor takes privacy units (w-W): name one in the bake runner's configuration"));
  EXPECT_TRUE(bake.script.log.empty());
  EXPECT_TRUE(bake.saves.states.empty());
  EXPECT_FALSE(fs::exists(bake.run.path));
}

TEST(SchedulerTest, StagesWithNothingLeftToDoAreFinishedAtSetUp) {
  {
    Bake bake;
    bake.executor("A");
    // No executor takes privacy, but that is no error here, because there is no privacy unit to
    // place.
    EXPECT_TRUE(bake.schedule({}, 1, {BakeStage::fuse, BakeStage::privacy}));
    EXPECT_EQ(bake.elapsed(), 0.0);
    for (BakeStage stage : {BakeStage::fuse, BakeStage::privacy}) {
      EXPECT_EQ(bake.progress(stage), footage::StageProgress(footage::progress::Done{kStart, 0, {}}));
    }
    // One write for each stage finished at set-up and none for a cycle, since nothing ran.
    EXPECT_EQ(bake.saves.states.size(), 2u);
  }
  {
    // Outputs all present: nothing runs; a unit without outputs runs anyway.
    Bake bake;
    bake.executor("A", {BakeStage::fuse, BakeStage::encode});
    ASSERT_TRUE(bake.store.write("heavy/a.out", "x"));
    ASSERT_TRUE(bake.store.write("heavy/b1.out", "x"));
    ASSERT_TRUE(bake.store.write("heavy/b2.out", "x"));
    const std::vector<WorkUnit> units{unit(BakeStage::fuse, "a"),
                                      unit(BakeStage::fuse, "b", {"heavy/b1.out", "heavy/b2.out"})};
    EXPECT_TRUE(bake.schedule(units));
    EXPECT_TRUE(bake.script.log.empty());
    EXPECT_TRUE(bake.run.state.unit_records.empty());
    EXPECT_EQ(bake.progress(BakeStage::fuse), footage::StageProgress(footage::progress::Done{kStart, 0, {}}));

    WorkUnit always = unit(BakeStage::encode, "e");
    // Without outputs there is no file that could show the unit as done, so it has to run on every
    // call. Clearing is needed because unit() fills in a default output.
    always.outputs.clear();
    EXPECT_TRUE(bake.schedule({units[0], always}, 1, {BakeStage::fuse, BakeStage::encode}));
    EXPECT_EQ(bake.script.log, (Lines{"encode e on A"}));
  }
}

TEST(SchedulerTest, StagesStartRecordTheirUnitsAndFinishOnTheirExecutorsWithOneWriteEachCycle) {
  Bake bake;
  bake.executor("A");
  bake.executor("B");
  // The file's times give a wall time of 14.5 - 10 = 4.5 s, while the start and end in the record
  // stay the scheduler's own.
  bake.attempts("a", {runs_writing(2, R"({"start_s": 10, "end_s": 14.5, "cpu_s": 30, "steps": [["work", 4]]})")});
  // Text that does not parse counts as no record: b still ends well and gets the 0.5 s that the
  // scheduler measured.
  bake.attempts("b", {runs_writing(1, "not a record")});
  // A record an earlier attempt left is not read as this one's.
  ASSERT_TRUE(bake.store.write("records/c.json", R"({"start_s": 1, "end_s": 2, "cpu_s": 9})"));
  bake.attempts("c", {runs(1)});
  EXPECT_TRUE(bake.schedule({unit(BakeStage::fuse, "a"), unit(BakeStage::fuse, "b"), unit(BakeStage::fuse, "c")}, 1,
                            {BakeStage::fuse, BakeStage::privacy}));
  EXPECT_EQ(bake.script.log, (Lines{"fuse a on A", "fuse b on B", "fuse c on B"}));
  EXPECT_EQ(bake.elapsed(), 1.0);

  const double t0 = kStart;
  // Records stand in the order the units ended: b at the first poll, then a and c at the second,
  // in the order they were started.
  EXPECT_EQ(bake.run.state.unit_records,
            (std::vector<footage::UnitRecord>{
                {BakeStage::fuse, "w-b", "B", t0, t0 + 0.5, 0.5, std::nullopt, {}},
                {BakeStage::fuse, "w-a", "A", t0, t0 + 1, 4.5, 30, {{"work", 4}}},
                {BakeStage::fuse, "w-c", "B", t0 + 0.5, t0 + 1, 0.5, std::nullopt, {}},
            }));
  EXPECT_EQ(bake.progress(BakeStage::fuse), footage::StageProgress(footage::progress::Done{t0 + 1, 1, {"A", "B"}}));
  EXPECT_EQ(bake.progress(BakeStage::privacy), footage::StageProgress(footage::progress::Done{t0, 0, {}}));

  // privacy at set-up, the fuse start, three records, the fuse finish and
  // two cycles.
  ASSERT_EQ(bake.saves.states.size(), 8u);
  const footage::BakeState& cycle_one = bake.saves.states[3];
  EXPECT_EQ(cycle_one.unit_records.size(), 1u);
  EXPECT_EQ(cycle_one.updated_at_s, t0 + 0.5);
  EXPECT_EQ(cycle_one.runner, (footage::Heartbeat{77, t0 + 0.5}));
  EXPECT_EQ(bake.saves.states.back(), bake.run.state);
  EXPECT_EQ(bake.run.state.runner, (footage::Heartbeat{77, t0 + 1}));
  EXPECT_EQ(wire::read_text_file(bake.run.path).value_or(""), bake.run.state.to_json());
}

TEST(SchedulerTest, FailedWritesOfTheStateArePrintedAndTheUnitsRunOn) {
  Bake bake;
  bake.executor("A");
  // The text of the printed line follows from the error that the failing open returns, which is
  // error 28.
  bake.saves.fail = true;
  EXPECT_TRUE(bake.schedule({unit(BakeStage::fuse, "a")}));
  EXPECT_EQ(bake.script.log, (Lines{"fuse a on A"}));
  const std::string line = "bake runner: writing " + (bake.dir / "r.bake.json.writing").string() +
                           ": No space left on device (os error 28)";
  // The stage start, the record, the stage finish and one cycle.
  EXPECT_EQ(bake.lines.lines(), (Lines{"bake runner: fuse w-a on A", line, line, line, line}));
  // The record is kept in memory even though none of the writes reached the disk.
  EXPECT_EQ(bake.run.state.unit_records.size(), 1u);
}

// The fractions the stage went through while it ran, as the saved states
// show them.
std::vector<double> fractions(const Bake& bake, BakeStage stage) {
  // Keeps a value only when it differs from the one before, because several saves in a cycle can
  // carry the same fraction. States without a fraction, or where the stage is not running, are
  // passed over.
  std::vector<double> out;
  for (const auto& state : bake.saves.states) {
    const auto* running = std::get_if<footage::progress::Running>(&state.stage(stage).state);
    if (running && running->fraction && (out.empty() || out.back() != *running->fraction)) {
      out.push_back(*running->fraction);
    }
  }
  return out;
}

TEST(SchedulerTest, FractionsCountFinishedUnitsAndTheFramesOfRunningOnes) {
  {
    Bake bake;
    bake.executor("A");
    bake.attempts("a", {runs(2)});
    bake.attempts("b", {runs(2)});
    EXPECT_TRUE(bake.schedule({unit(BakeStage::fuse, "a"), unit(BakeStage::fuse, "b")}));
    // The fraction is 0 until a ends, then 1 of 2. A value of 1 does not appear, because the stage
    // is Done by then and no longer Running.
    EXPECT_EQ(fractions(bake, BakeStage::fuse), (std::vector<double>{0, 0.5}));
  }
  {
    // One unit without progress: no fraction at all.
    Bake bake;
    bake.executor("A");
    bake.attempts("a", {runs(3)});
    EXPECT_TRUE(bake.schedule({unit(BakeStage::fuse, "a")}));
    EXPECT_TRUE(fractions(bake, BakeStage::fuse).empty());
  }
  {
    // The last frame line that reads counts; a missing file counts 0; a
    // unit finished before the call counts whole.
    Bake bake;
    bake.executor("A");
    bake.executor("B");
    WorkUnit framed = unit(BakeStage::fuse, "a");
    // The file's last readable line is frame=20, so a counts as 20 / 40 = 0.5 of a unit.
    framed.progress = footage::UnitProgress{"progress/a.txt", 40};
    WorkUnit unread = unit(BakeStage::fuse, "b");
    // The total is 0 frames and the file is never written; b has to count as 0 and not upset the
    // sum.
    unread.progress = footage::UnitProgress{"progress/b.txt", 0};
    ASSERT_TRUE(bake.store.write("progress/a.txt", "frame=10\nframe=20\r\nframe=x\n"));
    // The output is already there, so c does not run but still counts as 1 of the 3 units.
    ASSERT_TRUE(bake.store.write("heavy/c.out", "x"));
    bake.attempts("a", {runs(2)});
    bake.attempts("b", {runs(3)});
    EXPECT_TRUE(bake.schedule({framed, unread, unit(BakeStage::fuse, "c")}));
    // (1 + 0.5 + 0) / 3, then (2 + 0) / 3 with b alone.
    EXPECT_EQ(fractions(bake, BakeStage::fuse), (std::vector<double>{1.5 / 3, 2.0 / 3}));
  }
}

TEST(ProgressFileTest, TheLastFrameLineThatReadsGivesTheCount) {
  // A line that does not read is skipped and the one before it counts. 18446744073709551615 is the
  // largest 64-bit value; one more overflows, so that case falls back to 3. Blanks around the
  // number, one plus sign, a carriage return and a missing final newline are accepted. A second
  // sign, a minus, an empty value, two numbers, a leading blank or capitals are not.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases{
      {"frame=10\nframe=20\nframe=x\n", 20},
      {"frame=7", 7},
      {"frame=7\n\n", 7},
      {"frame=  +8 \t\r\n", 8},
      {"frame=1\r\nframe=18446744073709551615\r\n", 18446744073709551615u},
      {"frame=3\nframe=18446744073709551616\n", 3},
      {"frame=3\nframe=++4\nframe=-5\nframe=\nframe=5 6\n", 3},
      {"frame=9\nother=10\n frame=11\nFRAME=12\n", 9},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"fps=30\nframe=\xff\n", std::nullopt},
  };
  for (const auto& [bytes, count] : cases) EXPECT_EQ(last_frame_count(bytes), count) << bytes;
}

TEST(RecordFileTest, ReadsBothFormsAndCountsAsAbsentOnAnyFault) {
  using Steps = std::vector<footage::UnitStep>;
  // The object form takes keys in any order and ignores unknown ones; the list form is start, end,
  // CPU time and steps, where the last two may be left out. A null CPU time means none, but null
  // steps are a fault. Steps are stricter than the top level: an extra key or a third list item
  // spoils the whole record. So do repeated keys, numbers too large for a double such as 1e400,
  // and text after the closing brace.
  const std::vector<std::pair<std::string, std::optional<RecordFile>>> cases{
      {R"({"start_s": 1, "end_s": 2.5, "cpu_s": 3, "steps": [{"step": "work", "s": 1}, ["write", 0.5]]})",
       RecordFile{1, 2.5, 3, Steps{{"work", 1}, {"write", 0.5}}}},
      {R"({"end_s": 2, "start_s": 1, "cpu_s": null, "other": {"x": [1]}})", RecordFile{1, 2, std::nullopt, {}}},
      {R"({"start_s": 1, "end_s": 2})", RecordFile{1, 2, std::nullopt, {}}},
      {"[1, 2]", RecordFile{1, 2, std::nullopt, {}}},
      {R"([1, 2, null, [["work", 1]]])", RecordFile{1, 2, std::nullopt, Steps{{"work", 1}}}},
      {" {\"start_s\": 1, \"end_s\": 2}\n\n", RecordFile{1, 2, std::nullopt, {}}},
      {R"({"start_s": 1, "end_s": 2, "steps": null})", std::nullopt},
      {R"({"start_s": 1, "end_s": 2, "steps": [{"step": "work", "s": 1, "more": 2}]})", std::nullopt},
      {R"({"start_s": 1, "end_s": 2, "steps": [{"step": "work", "s": 1, "s": 2}]})", std::nullopt},
      {R"({"start_s": 1, "end_s": 2, "steps": [["work", 1, 2]]})", std::nullopt},
      {R"({"start_s": 1, "start_s": 1, "end_s": 2})", std::nullopt},
      {R"({"start_s": 1e400, "end_s": 2})", std::nullopt},
      {R"({"start_s": 1, "end_s": 2, "cpu_s": -1e400})", std::nullopt},
      {R"({"start_s": 1, "end_s": 2, "steps": [["work", 1e999]]})", std::nullopt},
      {R"({"start_s": 1})", std::nullopt},
      {R"({"start_s": "1", "end_s": 2})", std::nullopt},
      {"[1]", std::nullopt},
      {R"({"start_s": 1, "end_s": 2} x)", std::nullopt},
      {R"({"start_s": 1, "end_s": 2)", std::nullopt},
      {"null", std::nullopt},
      {"", std::nullopt},
  };
  // The text is added to the message so that a failing row of the table can be told from the
  // others.
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_record_file(text), want) << text;

  kestrun::testing::TempDir dir;
  EXPECT_EQ(read_record_file(dir / "missing.json"), std::nullopt);
  // A folder in place of the file also counts as absent rather than raising an error.
  EXPECT_EQ(read_record_file(dir.path()), std::nullopt);
  EXPECT_EQ(read_record_file(dir.write("r.json", "[5, 6, 7]")), (RecordFile{5, 6, 7, {}}));
}

TEST(RecordFileTest, TheUnitRecordTakesTheFileOrTheSchedulersOwnTimes) {
  const WorkUnit u = unit(BakeStage::encode, "e");
  // The file supplies the wall time, 12.5 - 10 = 2.5 s, the CPU time and the steps. Its start and
  // end are not copied; the record keeps 100 and 104, so all records share the scheduler's clock.
  EXPECT_EQ(make_unit_record(u, "A", 100, 104, RecordFile{10, 12.5, 3, {{"work", 2}}}),
            (footage::UnitRecord{BakeStage::encode, "w-e", "A", 100, 104, 2.5, 3, {{"work", 2}}}));
  // An end before the start would give -2 s; the wall time is held at 0. The same holds below for
  // the scheduler's own times when the clock goes back.
  EXPECT_EQ(make_unit_record(u, "A", 100, 104, RecordFile{12, 10, std::nullopt, {}}).wall_s, 0);
  EXPECT_EQ(make_unit_record(u, "A", 100, 104, std::nullopt),
            (footage::UnitRecord{BakeStage::encode, "w-e", "A", 100, 104, 4, std::nullopt, {}}));
  EXPECT_EQ(make_unit_record(u, "A", 104, 100, std::nullopt).wall_s, 0);
}


// A real bake of units on local executors running the video tool's
// stand-in, with real 0.5 s polls.
struct StandInBake {
  kestrun::testing::TempDir dir{"scheduler-standin"};
  fs::path footage = dir.write("part1.mp4", "not really video");
  // No clock or file operations are passed, so this run uses the defaults and its stamps are real
  // times. The tests below therefore do not compare exact times.
  BakeRun run{footage::BakeState::create({"ab"}, "k", footage::BakeSettings::default_settings(), now_unix_s(),
                                         {20, 100, 50, 50, 400, 10, 5}, nullptr,
                                         static_cast<std::uint32_t>(::getpid())),
              dir / "r.bake.json"};
  UnitStore store{dir / "out"};
  runtime::CapturedLines lines;

  // A unit whose manifest carries the stand-in's knobs.
  WorkUnit unit(BakeStage kind, const std::string& key, std::string_view knobs, std::vector<std::string> needs = {}) {
    // Qualified because this member hides the free function of the same name; without it the call
    // would look for the member again.
    WorkUnit u = footage_bake::unit(kind, key, {}, std::move(needs));
    // Has to be set before the manifest is written, since the manifest holds the unit as JSON. It
    // makes the messages say "fuse W" rather than "fuse w-W".
    u.what = key;
    EXPECT_TRUE(store.write(u.manifest, fmt::format(R"({{"unit": {}, "knobs": {}}})", wire::to_json_text(u), knobs)));
    return u;
  }
  std::vector<std::unique_ptr<Executor>> executors(const std::vector<std::string>& names) {
    BakeConfig config;
    config.framekiln = {(kestrun::testing::bin_dir() / "framekiln").string()};
    config.out = store.folder();
    std::vector<ExecutorConfig> records;
    for (const auto& name : names) {
      // Every executor takes both stages, so which one runs a unit depends only on who is idle and
      // where the unit failed before.
      records.emplace_back(LocalConfig{name, {BakeStage::fuse, BakeStage::layers}, ResourceClass::cpu, std::nullopt});
    }
    return build_executors(records, config, store.folder(), std::span(&footage, 1), {});
  }
  expected<void, ScheduleFailure> schedule(const std::vector<WorkUnit>& units,
                                           const std::vector<std::unique_ptr<Executor>>& executors) {
    return schedule_units(run, std::vector{BakeStage::fuse, BakeStage::layers}, units, executors, store, 1);
  }
  // Our own lines; the tool's output is passed on among them.
  Lines runner_lines() const {
    Lines out;
    // Filtering by the prefix keeps the comparisons independent of what the tool itself prints and
    // of where its lines fall among ours.
    for (auto& line : lines.lines()) {
      if (line.starts_with("bake runner: ")) out.push_back(line);
    }
    return out;
  }
  std::string attempts(const std::string& key) const {
    // The tool keeps its count of starts in this file. The word "none" sets a unit that was never
    // started apart from one that ran, such as "1\n".
    return wire::read_text_file(store.path("standin/attempts/" + key + ".txt")).value_or("none");
  }
};

// The steps the stand-in reports, with its CPU time.
void expect_record_of_the_tool(const footage::UnitRecord& record, const std::string& what, const std::string& on) {
  EXPECT_EQ(record.what, what);
  EXPECT_EQ(record.executor, on);
  // The amount of CPU time differs from run to run, so only its presence is checked.
  EXPECT_TRUE(record.cpu_s.has_value());
  // An ASSERT, because the lines below index the steps. It leaves this function only; the calling
  // test goes on.
  ASSERT_EQ(record.steps.size(), 2u);
  EXPECT_EQ(record.steps[0].step, "work");
  EXPECT_EQ(record.steps[1].step, "write");
}

TEST(SchedulerStandInTest, ARefusedUnitEndsTheCallAndNeverStartsAgain) {
  StandInBake bake;
  const auto executors = bake.executors({"this machine"});
  EXPECT_EQ(bake.schedule({bake.unit(BakeStage::fuse, "W", R"({"refuse": "no road"})")}, executors),
            failure(BakeStage::fuse, "framekiln fuse W refused: no road"));
  EXPECT_EQ(bake.runner_lines(), (Lines{"bake runner: fuse W on this machine"}));
  // One start, although schedule() allows one retry: a refusal from the tool is final, just as a
  // scripted one is.
  EXPECT_EQ(bake.attempts("W"), "1\n");
  EXPECT_TRUE(bake.run.state.unit_records.empty());
}

TEST(SchedulerStandInTest, AUnitThatFailsOnceRunsAgainAndEndsWell) {
  StandInBake bake;
  const auto executors = bake.executors({"this machine"});
  // The first start fails and prints boom, which the runner puts into its message; the second
  // succeeds within the one retry allowed.
  EXPECT_TRUE(bake.schedule({bake.unit(BakeStage::fuse, "W", R"({"fail_attempts": 1, "fail_line": "boom"})")},
                            executors));
  EXPECT_EQ(bake.runner_lines(),
            (Lines{"bake runner: fuse W on this machine",
                   "bake runner: framekiln fuse W failed (exit status: 1): boom; running it again",
                   "bake runner: fuse W on this machine"}));
  EXPECT_EQ(bake.attempts("W"), "2\n");
  // Two starts but one record: the failed run is not recorded.
  ASSERT_EQ(bake.run.state.unit_records.size(), 1u);
  expect_record_of_the_tool(bake.run.state.unit_records[0], "W", "this machine");
  EXPECT_TRUE(bake.store.exists("heavy/W.out"));
}

TEST(SchedulerStandInTest, TheRetryRunsOnTheSecondExecutorAndTheStagesListWhereTheyRan) {
  StandInBake bake;
  const auto executors = bake.executors({"this machine", "other"});
  const std::vector<WorkUnit> units{bake.unit(BakeStage::fuse, "W", R"({"fail_attempts": 1, "fail_line": "boom"})"),
                                    bake.unit(BakeStage::layers, "L", "{}", {"W"})};
  EXPECT_TRUE(bake.schedule(units, executors));
  EXPECT_EQ(bake.runner_lines(),
            (Lines{"bake runner: fuse W on this machine",
                   "bake runner: framekiln fuse W failed (exit status: 1): boom; running it again",
                   "bake runner: fuse W on other", "bake runner: layers L on this machine"}));

  const footage::BakeState& state = bake.run.state;
  ASSERT_EQ(state.unit_records.size(), 2u);
  expect_record_of_the_tool(state.unit_records[0], "W", "other");
  expect_record_of_the_tool(state.unit_records[1], "L", "this machine");
  const auto on = [&](BakeStage stage) {
    const auto* done = std::get_if<footage::progress::Done>(&state.stage(stage).state);
    // A stage that is not done gives a list that matches no expectation, so the test fails with
    // readable text instead of following a null pointer.
    return done != nullptr ? done->on : Lines{"not done"};
  };
  // The list counts failed runs too: the only fuse record is from "other", but W was first tried
  // on "this machine".
  EXPECT_EQ(on(BakeStage::fuse), (Lines{"this machine", "other"}));
  EXPECT_EQ(on(BakeStage::layers), (Lines{"this machine"}));
  // The file matches the state in memory, so the last save came after the last change.
  EXPECT_EQ(wire::read_text_file(bake.run.path).value_or(""), state.to_json());
}

}  // namespace
}  // namespace kestrun::footage_bake
