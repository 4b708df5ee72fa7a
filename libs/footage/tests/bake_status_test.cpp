// Where a bake stands: failed, done, stalled and why, or running with its
// progress and the time left along the stage graph.
#include <gtest/gtest.h>

#include <cmath>

#include "kestrun/footage/bake_state.hpp"

namespace kestrun::footage {
namespace {

using enum BakeStage;
using namespace runner_status;

BakeState state_at(double now) {
  return BakeState::create({"ab"}, "k", BakeSettings::default_settings(), now, {20, 100, 50, 50, 400, 10, 5}, nullptr,
                           9);
}

TEST(BakeStatus, FailedAndDoneComeFirst) {
  BakeState s = state_at(0);
  s.fail_stage(layers, "out of memory", 10);
  s.fail_stage(fuse, "no fix", 11);
  s.runner.reset();
  EXPECT_EQ(s.status(false, 1e6), RunnerStatus(Failed{fuse, "no fix"}));

  BakeState done = state_at(0);
  for (BakeStage stage : bake_stages()) done.finish_stage(stage, 5);
  done.runner.reset();
  EXPECT_EQ(done.status(false, 1e6), RunnerStatus(Done{}));
}

TEST(BakeStatus, RunnerAndHeartbeat) {
  BakeState s = state_at(100);
  s.finish_stage(plan, 100);
  EXPECT_EQ(s.status(false, 100), RunnerStatus(Stalled{reconstruct, StallWhy::RunnerGone}));
  BakeState no_runner = s;
  no_runner.runner.reset();
  EXPECT_EQ(no_runner.status(true, 100), RunnerStatus(Stalled{reconstruct, StallWhy::RunnerGone}));
  EXPECT_TRUE(std::holds_alternative<Running>(s.status(true, 130.0)));
  EXPECT_EQ(s.status(true, 130.001), RunnerStatus(Stalled{reconstruct, StallWhy::NoHeartbeat}));
  EXPECT_TRUE(std::holds_alternative<Running>(s.status(true, std::nan(""))));
}

TEST(BakeStatus, LateStages) {
  BakeState s = state_at(0);
  s.finish_stage(plan, 0);
  s.start_stage(privacy, 0);
  s.start_stage(reconstruct, 1000);
  // Privacy (expected 400) late while reconstruct runs in time: the bake's
  // own stage is named.
  s.set_fraction(reconstruct, 0.1, 1201);
  EXPECT_EQ(s.status(true, 1201), RunnerStatus(Stalled{reconstruct, StallWhy::PastExpectedTime}));
  EXPECT_TRUE(std::holds_alternative<Running>(s.status(true, 1200)));

  // Encode waits for privacy, so it is not tested while privacy runs.
  BakeState e = state_at(0);
  for (BakeStage stage : {plan, reconstruct, fuse, layers}) e.finish_stage(stage, 0);
  e.start_stage(privacy, 0);
  e.start_stage(encode, 0);
  e.set_fraction(privacy, 0.5, 1000);
  EXPECT_TRUE(std::holds_alternative<Running>(e.status(true, 1000)));

  // Lateness counts from the predecessor's finish when that is later.
  BakeState f = state_at(0);
  f.finish_stage(plan, 0);
  f.start_stage(fuse, 100);
  f.start_stage(reconstruct, 0);
  f.finish_stage(reconstruct, 160);
  f.set_fraction(fuse, 0.5, 310);
  EXPECT_TRUE(std::holds_alternative<Running>(f.status(true, 310)));
  EXPECT_EQ(f.status(true, 310.5), RunnerStatus(Stalled{fuse, StallWhy::PastExpectedTime}));

  // An expected time of 0 is late once any time has passed.
  BakeState z = BakeState::create({}, "k", BakeSettings::default_settings(), 0, {0, 0, 0, 0, 0, 0, 0}, nullptr, 1);
  z.start_stage(plan, 50);
  EXPECT_TRUE(std::holds_alternative<Running>(z.status(true, 50)));
  EXPECT_EQ(z.status(true, 50.25), RunnerStatus(Stalled{plan, StallWhy::PastExpectedTime}));
  EXPECT_EQ(z.estimate(50).first, 0);
}

TEST(BakeStatus, ProgressAndTimeLeftAlongTheStageGraph) {
  BakeState s = state_at(0);
  s.finish_stage(plan, 0);
  s.start_stage(reconstruct, 0);
  s.set_fraction(reconstruct, 0.5, 10);
  EXPECT_EQ(s.status(true, 10), RunnerStatus(Running{reconstruct, 70.0 / 635.0, 415}));

  // Privacy's branch is shorter once it has run on; a running stage
  // without fraction counts down its expected time, never below 0.
  s.start_stage(privacy, 10);
  EXPECT_EQ(s.estimate(110), (std::pair{70.0 / 635.0, 300 + 10 + 5.0}));
  EXPECT_EQ(s.estimate(110 + 400), (std::pair{70.0 / 635.0, 150 + 15.0}));
  s.fail_stage(fuse, "x", 20);  // stopped and failed stages count whole
  EXPECT_EQ(s.estimate(20), (std::pair{20.0 / 635.0, 400 + 10 + 5.0}));
}

}  // namespace
}  // namespace kestrun::footage
