// The simulated rider driven by hand-made ride views: its effort over time
// and gradient, ERG demands, crank revolutions, and the trainer half.
#include "kestrun/client/ride/simulated_rider.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace kestrun::client {
namespace {

using hardware::TrainerDemand;
using hardware::TrainerReading;

constexpr std::uint64_t kSelf = 7;
constexpr std::uint64_t kFirstTick = 5000;

// Everything a view borrows, for views of one rider on a given gradient.
class Views {
 public:
  RideView at(std::uint64_t tick, float gradient, bool list_self = true) {
    riders_.clear();
    protocol::RiderStateWire other;
    other.id = kSelf + 1;
    other.gradient = 12.0F;
    riders_.push_back(other);
    if (list_self) {
      protocol::RiderStateWire me;
      me.id = kSelf;
      me.gradient = gradient;
      riders_.push_back(me);
    }
    return RideView{tick,      kSelf,     0.0,   std::nullopt, 0,     0,      riders_,      caches_, zones_,
                    std::nullopt, false,   workout_, std::nullopt, std::nullopt, progress_, {}, std::nullopt,
                    trainer_};
  }

 private:
  std::vector<protocol::RiderStateWire> riders_;
  RiderCaches caches_;
  std::map<std::uint64_t, std::uint8_t> zones_;
  std::optional<WorkoutView> workout_;
  protocol::RideProgressWire progress_;
  TrainerStatus trainer_;
};

struct Rig {
  explicit Rig(std::uint16_t base_w = 100) : halves(spawn_simulated_rider(base_w)), readings(halves.control->subscribe()) {
    EXPECT_TRUE(readings.try_recv().has_value()) << "the reading sent on subscribing";
    observer = halves.observer.wrap([this](const RideView& view) { seen_ticks.push_back(view.tick); });
  }

  // One view at `seconds` of ride time; the reading it made, if any.
  std::optional<TrainerReading> view_at(double seconds, float gradient, bool list_self = true) {
    const auto tick = kFirstTick + static_cast<std::uint64_t>(std::llround(seconds * 20.0));
    observer(views.at(tick, gradient, list_self));
    auto got = readings.try_recv();
    if (!got) return std::nullopt;
    return *got;
  }

  void demand(TrainerDemand demand) {
    asio::io_context io;
    bool taken = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          taken = (co_await halves.control->apply(demand)).has_value();
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(taken);
  }

  SimulatedRiderHalves halves;
  runtime::BroadcastReceiver<TrainerReading> readings;
  ViewCallback observer;
  Views views;
  std::vector<std::uint64_t> seen_ticks;
};

SimulatedEffort effort_of(const std::optional<TrainerReading>& reading) {
  if (!reading) return {9999, 255};
  return {reading->power_w, reading->cadence_rpm};
}

std::string shown(const SimulatedEffort& e) { return std::to_string(e.power_w) + " W " + std::to_string(e.cadence_rpm) + " rpm"; }

// ------------------------------------------------------------ the trainer half

TEST(SimulatedRider, ASubscriberGetsTheSteadyEffortAtOnceAndTheHalfActsAsAConnectedTrainer) {
  auto halves = spawn_simulated_rider(100);
  auto receiver = halves.control->subscribe();
  auto first = receiver.try_recv();
  ASSERT_TRUE(first.has_value());
  TrainerReading expected;
  expected.power_w = 160;
  expected.cadence_rpm = 85;
  EXPECT_EQ(*first, expected) << "no speed, wheel or crank data";
  EXPECT_FALSE(receiver.try_recv().has_value());

  // A later subscriber gets its own; the earlier one sees it too.
  auto second = halves.control->subscribe();
  EXPECT_TRUE(second.try_recv().has_value());
  EXPECT_TRUE(receiver.try_recv().has_value());

  EXPECT_EQ(halves.control->state(), 2);
  EXPECT_EQ(halves.control->status(), TrainerStatus{});
}

TEST(SimulatedRider, ViewsWithoutTheOwnRiderOrWithANaNGradientChangeNothing) {
  Rig rig;
  EXPECT_EQ(rig.view_at(0, 0.0F, /*list_self=*/false), std::nullopt);
  EXPECT_EQ(rig.view_at(1, std::numeric_limits<float>::quiet_NaN()), std::nullopt);
  EXPECT_EQ(rig.view_at(2, std::numeric_limits<float>::infinity()), std::nullopt);
  // The wrapped observer saw every view all the same.
  EXPECT_EQ(rig.seen_ticks.size(), 3U);
  // None of them started the ride's clock: the first counted view is t = 0,
  // and an attack comes 180 s after it, not after the ignored ones.
  EXPECT_EQ(effort_of(rig.view_at(10, 0.0F)), (SimulatedEffort{160, 85}));
  EXPECT_EQ(effort_of(rig.view_at(189, 0.0F)), (SimulatedEffort{160, 85}));
  EXPECT_EQ(effort_of(rig.view_at(190, 0.0F)), (SimulatedEffort{260, 105}));
}

// ------------------------------------------------------------ the effort model

// A ride second by second: the gradient from each leg until its end, and
// the effort expected at chosen seconds.
struct Leg {
  double until_s;
  float grade;
};
struct Expect {
  double t_s;
  SimulatedEffort effort;
};
struct Ride {
  std::string what;
  std::vector<Leg> legs;
  std::vector<Expect> expects;
};

TEST(SimulatedRider, EffortFollowsTimeAndGradient) {
  const SimulatedEffort steady{160, 85}, attack{260, 105}, recovery{100, 85}, climb{160, 88}, surge{240, 65},
      stopped{0, 0};
  const std::vector<Ride> rides = {
      {"flat: attacks every 180 s, each followed by 20 s of recovery",
       {{400, 0.0F}},
       {{0, steady}, {179, steady}, {180, attack}, {189, attack}, {190, recovery}, {209, recovery}, {210, steady},
        {359, steady}, {360, attack}}},
      {"climbing: entered at 4 %, kept at 3 %, left below 2 %; surges after 120 s, every 140 s",
       {{10, 3.9F}, {11, 4.0F}, {300, 3.0F}, {310, 2.0F}, {400, 1.9F}},
       {{5, steady},
        {10, climb},
        {129, climb},
        {130, surge},
        {149, surge},
        {150, climb},
        {180, climb},  // no attack starts on a climb
        {269, climb},
        {270, surge},
        {289, surge},
        {290, climb},
        {305, climb},  // 2 % still climbs
        {310, attack}}},  // off the climb, the overdue attack starts
      {"descending: entered at -4 %, kept at -3 %, left above -2 %",
       {{10, -3.9F}, {11, -4.0F}, {50, -3.0F}, {60, -2.0F}, {100, -1.9F}},
       {{5, steady}, {10, stopped}, {49, stopped}, {59, stopped}, {60, steady}}},
      {"an attack started before a climb finishes, and its recovery is ridden at climbing cadence",
       {{184, 0.0F}, {300, 5.0F}},
       {{180, attack}, {185, attack}, {189, attack}, {190, {100, 88}}, {209, {100, 88}}, {210, climb}}},
      {"a descent ends an attack, and no recovery follows",
       {{183, 0.0F}, {190, -6.0F}, {400, 0.0F}},
       {{182, attack}, {183, stopped}, {189, stopped}, {190, steady}, {359, steady}, {360, attack}}},
  };
  for (const auto& ride : rides) {
    SCOPED_TRACE(ride.what);
    Rig rig;
    std::vector<SimulatedEffort> by_second;
    std::size_t leg = 0;
    for (int s = 0; s <= static_cast<int>(ride.legs.back().until_s); ++s) {
      while (leg + 1 < ride.legs.size() && s >= ride.legs[leg].until_s) ++leg;
      by_second.push_back(effort_of(rig.view_at(s, ride.legs[leg].grade)));
    }
    for (const auto& e : ride.expects) {
      EXPECT_EQ(shown(by_second.at(static_cast<std::size_t>(e.t_s))), shown(e.effort)) << "at " << e.t_s << " s";
    }
  }
}

TEST(SimulatedRider, EffortScalesWithTheBasePowerInWholeWatts) {
  struct Case {
    std::uint16_t base_w;
    std::uint16_t steady_w, attack_w, surge_w;
  };
  for (const Case c : {Case{100, 160, 260, 240}, Case{187, 299, 486, 448}, Case{0, 0, 0, 0},
                       Case{60000, 65535, 65535, 65535}}) {
    SCOPED_TRACE(c.base_w);
    EffortState flat;
    EXPECT_EQ(next_effort(flat, c.base_w, 0, 0).power_w, c.steady_w);
    EXPECT_EQ(next_effort(flat, c.base_w, 180, 0).power_w, c.attack_w);
    EXPECT_EQ(next_effort(flat, c.base_w, 195, 0).power_w, c.base_w);
    EffortState hill;
    next_effort(hill, c.base_w, 0, 8);
    EXPECT_EQ(next_effort(hill, c.base_w, 120, 8).power_w, c.surge_w);
  }
}

// ------------------------------------------------------------ ERG and cranks

TEST(SimulatedRider, AnErgTargetHoldsWhileTheModelPedalsAndAGradeDemandClearsIt) {
  Rig rig;
  rig.demand(TrainerDemand::of_power(200));
  EXPECT_EQ(effort_of(rig.view_at(0, 0.0F)), (SimulatedEffort{200, 85}));
  EXPECT_EQ(effort_of(rig.view_at(180, 0.0F)), (SimulatedEffort{200, 105}));
  EXPECT_EQ(effort_of(rig.view_at(200, -5.0F)), (SimulatedEffort{0, 0}));
  EXPECT_EQ(effort_of(rig.view_at(220, 0.0F)), (SimulatedEffort{200, 85}));
  rig.demand(TrainerDemand::of_grade(1.5F));
  EXPECT_EQ(effort_of(rig.view_at(221, 0.0F)), (SimulatedEffort{160, 85}));
  rig.demand(TrainerDemand::of_power(150));
  rig.demand(TrainerDemand::none());
  EXPECT_EQ(effort_of(rig.view_at(222, 0.0F)), (SimulatedEffort{160, 85}));
}

TEST(SimulatedRider, CrankRevolutionsCountFromTheTicksBetweenViews) {
  Rig rig;
  auto first = rig.view_at(0, 0.0F);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->crank_revolutions, 0) << "the first view adds none";
  EXPECT_EQ(first->crank_event_time, std::nullopt);
  EXPECT_EQ(first->speed_mps, std::nullopt);
  EXPECT_EQ(first->wheel_revolutions, std::nullopt);

  // 60 s at 85 rpm, a view every tick.
  std::optional<TrainerReading> last;
  for (int tick = 1; tick <= 1200; ++tick) last = rig.view_at(tick / 20.0, 0.0F);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->crank_revolutions, 85);

  // A tick older than the previous one adds nothing.
  EXPECT_EQ(rig.view_at(30, 0.0F)->crank_revolutions, 85);

  // A long gap counts at the cadence of the view that ends it (an attack):
  // 40,000 s at 105 rpm is 70,000 revolutions, reported modulo 65536.
  Rig long_gap;
  long_gap.view_at(0, 0.0F);
  const auto after = long_gap.view_at(40000, 0.0F);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->cadence_rpm, 105);
  EXPECT_EQ(after->crank_revolutions, 70000 % 65536);
}

// The observer half runs on the ride's task while the trainer half serves
// other tasks: both go through the one lock (run under tsan to see it).
TEST(SimulatedRider, BothHalvesMayBeUsedFromTwoThreadsAtOnce) {
  Rig rig;
  std::thread trainer_side([&] {
    for (int i = 0; i < 2000; ++i) {
      rig.demand(i % 2 == 0 ? TrainerDemand::of_power(static_cast<std::uint16_t>(150 + i % 100))
                            : TrainerDemand::of_grade(1.0F));
      // Its own first reading, unless the stepping thread has meanwhile
      // sent more than the broadcast keeps.
      auto late = rig.halves.control->subscribe();
      auto first = late.try_recv();
      EXPECT_TRUE(first.has_value() || first.error().kind == runtime::RecvError::Kind::Lagged);
    }
  });
  Views views;
  for (std::uint64_t tick = 0; tick < 2000; ++tick) rig.observer(views.at(kFirstTick + tick, 0.5F));
  trainer_side.join();
  // Every view made a reading; the receiver kept the newest 64 of them.
  std::size_t kept = 0;
  for (;;) {
    auto got = rig.readings.try_recv();
    if (!got && got.error().kind == runtime::RecvError::Kind::Empty) break;
    if (got) ++kept;
  }
  EXPECT_EQ(kept, SIMULATED_READINGS_CAPACITY);
  EXPECT_EQ(rig.seen_ticks.size(), 2000U);
}

}  // namespace
}  // namespace kestrun::client
