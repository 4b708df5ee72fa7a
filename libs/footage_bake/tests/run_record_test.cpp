// The bake run record: saves that fail print and go on, failing a stage,
// and the time stamps.
#include "kestrun/footage_bake/run_record.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kestrun/runtime/stderr_lines.hpp"
#include "kestrun/testing/temp_dir.hpp"

namespace kestrun::footage_bake {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using footage::BakeStage;

// Reads in binary so the comparison with to_json() is byte for byte. A file that cannot be opened
// gives an empty string, so the comparison fails instead of the test throwing.
std::string run_record_contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The run holds a pointer to the clock, so the clock must outlive it; stepping the clock later
// moves the stamps of this same run.
BakeRun run_in(const kestrun::testing::TempDir& dir, runtime::SyncClock& clock) {
  return BakeRun{footage::BakeState::create({"ab"}, "k", footage::BakeSettings::default_settings(), 3600,
                                            {20, 100, 50, 50, 400, 10, 5}, nullptr, 7),
                 dir / "r.bake.json", &clock};
}

TEST(RunRecordTest, AFailedSavePrintsOneLineAndTheBakeGoesOn) {
  kestrun::testing::TempDir dir;
  runtime::SteppingClock clock;
  BakeRun run = run_in(dir, clock);
  runtime::CapturedLines lines;
  save_bake_state(run);
  EXPECT_EQ(run_record_contents(run.path), run.state.to_json());

  // A directory under the name of the temporary file makes opening it for writing fail with error
  // 21.
  fs::create_directory(dir / "r.bake.json.writing");
  const footage::BakeState before = run.state;
  // Saving twice shows that a repeated failure is printed each time, and that a failed save leaves
  // the state in memory as it was.
  save_bake_state(run);
  save_bake_state(run);
  const std::string line =
      "bake runner: writing " + (dir / "r.bake.json.writing").string() + ": Is a directory (os error 21)";
  EXPECT_EQ(lines.lines(), (std::vector<std::string>{line, line}));
  EXPECT_EQ(run.state, before);
}

TEST(RunRecordTest, FailingAStageStopsTheRunningOneSavesAndAnswersFailed) {
  kestrun::testing::TempDir dir;
  runtime::SteppingClock clock(runtime::SyncClock::WallTime{} + 5000s);
  BakeRun run = run_in(dir, clock);
  run.state.start_stage(BakeStage::layers, now_unix_s(clock));
  // 5000 s plus 1.5 s gives 5001.5, which a double holds exactly, so the stamps below can be
  // compared with EXPECT_EQ.
  clock.step(1500ms);

  // The stage that fails is not the one running: layers has to end as Stopped while encode takes
  // the error text.
  const footage::RunnerStatus status = fail_bake(run, BakeStage::encode, "encoder ran out of disk");
  EXPECT_EQ(status, footage::RunnerStatus(footage::runner_status::Failed{BakeStage::encode, "encoder ran out of disk"}));
  EXPECT_EQ(run.state.stage(BakeStage::layers).state, footage::StageProgress(footage::progress::Stopped{}));
  EXPECT_EQ(run.state.stage(BakeStage::encode).state,
            footage::StageProgress(footage::progress::Failed{"encoder ran out of disk"}));
  EXPECT_EQ(run.state.updated_at_s, 5001.5);
  EXPECT_EQ(run.state.runner->at_s, 5001.5);
  EXPECT_EQ(run_record_contents(run.path), run.state.to_json());

  // A save that fails changes nothing of the answer.
  fs::remove(run.path);
  fs::create_directory(dir / "r.bake.json.writing");
  runtime::CapturedLines lines;
  EXPECT_EQ(fail_bake(run, BakeStage::plan, "again"),
            footage::RunnerStatus(footage::runner_status::Failed{BakeStage::plan, "again"}));
  EXPECT_EQ(lines.lines().size(), 1u);
}

TEST(RunRecordTest, StampsAreUnixSecondsAndNeverBeforeTheEpoch) {
  // A quarter second is exact in binary, so the sum compares equal without a tolerance.
  runtime::SteppingClock clock(runtime::SyncClock::WallTime{} + 1'700'000'000s + 250ms);
  EXPECT_EQ(now_unix_s(clock), 1'700'000'000.25);
  // Ten seconds before the epoch would be -10; the stamp is held at 0 instead.
  clock.set_wall(runtime::SyncClock::WallTime{} - 10s);
  EXPECT_EQ(now_unix_s(clock), 0);
  clock.set_wall(runtime::SyncClock::WallTime{});
  EXPECT_EQ(now_unix_s(clock), 0);
  EXPECT_GT(now_unix_s(), 1'700'000'000);
}

}  // namespace
}  // namespace kestrun::footage_bake
