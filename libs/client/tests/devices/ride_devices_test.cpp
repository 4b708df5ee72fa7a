// The ride's side of the held devices on a virtual clock: the trainer
// control under the ride's claim, its status record, the claim reads, and
// the simulated monitor stepped by ride ticks through the ride's observer.
#include "kestrun/client/devices/ride_devices.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "device_fakes.hpp"
#include "kestrun/client/ride/runner.hpp"
#include "kestrun/client/store/store.hpp"
#include "kestrun/client/devices/device_host.hpp"
#include "kestrun/testing/temp_dir.hpp"

namespace kestrun::client {
namespace {

using namespace std::chrono_literals;
using device_fakes::fake_trainer;
using device_fakes::VirtualRuntime;
using hardware::DemandError;
using hardware::LinkState;
using hardware::TrainerDemand;

// The cell is shared, so a test that keeps the returned mark can later set it to false and
// withdraw control from a HeldTrainerControl that was built with it.
RideMark claim(bool riding) { return std::make_shared<Cell<bool>>(riding); }

// ---------------------------------------------------------------- apply

TEST(HeldTrainerControl, ADemandGoesOnTheWatchOnlyWhileTheClaimStands) {
  VirtualRuntime vt;
  auto trainer = fake_trainer(LinkState::Connected);
  auto riding = claim(true);
  HeldTrainerControl control(trainer, riding);
  // Taken before the first apply, so has_changed() reports only what the control itself puts on
  // the watch.
  auto demands = trainer->demand_receiver();

  auto sent = vt.run(control.apply(TrainerDemand::of_grade(4.0F)));
  EXPECT_TRUE(sent.has_value());
  EXPECT_EQ(demands.has_changed(), true);
  // borrow_and_update() marks the value as seen. Without that, the has_changed() checks further
  // down would still report this first demand.
  EXPECT_EQ(*demands.borrow_and_update(), TrainerDemand::of_grade(4.0F));

  riding->set(false);  // the ride's release
  auto refused = vt.run(control.apply(TrainerDemand::of_power(250)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, DemandError::Kind::Unsupported);
  EXPECT_EQ(demands.has_changed(), false);
  // A refused demand leaves the stored one as it was: the 250 W request does not displace the 4.0
  // grade.
  EXPECT_EQ(trainer->current_demand(), TrainerDemand::of_grade(4.0F));

  // No claim at all is no control either.
  HeldTrainerControl unclaimed(trainer, nullptr);
  EXPECT_EQ(vt.run(unclaimed.apply(TrainerDemand::of_grade(1.0F))).error().kind, DemandError::Kind::Unsupported);
  EXPECT_EQ(demands.has_changed(), false);
}

TEST(HeldTrainerControl, WhileTheLinkIsDownAClaimedDemandIsKeptForTheNextConnection) {
  VirtualRuntime vt;
  auto trainer = fake_trainer(LinkState::Disconnected);
  HeldTrainerControl control(trainer, claim(true));
  // Success here means the demand was accepted and stored, not that the trainer has received it,
  // because the link is still down.
  EXPECT_TRUE(vt.run(control.apply(TrainerDemand::of_grade(3.0F))).has_value());
  EXPECT_EQ(trainer->current_demand(), TrainerDemand::of_grade(3.0F));
  // state() is 0 while disconnected and 2 once connected. It follows the session's link state at
  // the time of the call, since only that value changes between the two checks.
  EXPECT_EQ(control.state(), 0);
  trainer->link_state()->store(LinkState::Connected);
  EXPECT_EQ(control.state(), 2);
}

TEST(HeldTrainerControl, ReadingsComeFromTheSession) {
  auto trainer = fake_trainer(LinkState::Connected);
  HeldTrainerControl control(trainer, claim(true));
  // Subscribing comes before sending, so the reading is already waiting when try_recv() looks for
  // it without blocking.
  auto readings = control.subscribe();
  hardware::TrainerReading reading;
  reading.power_w = 180;
  trainer->readings().send(reading);
  auto got = readings.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->power_w, 180);
}

// ---------------------------------------------------------------- status

TEST(TrainerStatusOfFacts, ModeAndControlFollowControllabilityAndPowerTarget) {
  using K = hardware::Controllability::Kind;
  hardware::TrainerFacts known;
  known.facts.inclination_range = hardware::InclinationRange{-10.0, 20.0, 0.5};
  known.facts.served_weight_kg = 70.0;
  known.facts.identity = {"Acme Cycling", "T 1/2", "4.2"};
  known.controllability = {K::Controllable, 0};
  known.power_target_support = 1;
  const TrainerStatus full = trainer_status(known);
  // Only the two ends of the range reach the status. The third value, 0.5, is left out of the
  // pair.
  EXPECT_EQ(full.inclination_range, (std::pair{-10.0, 20.0}));
  EXPECT_EQ(full.mass_kg, 70.0);
  EXPECT_EQ(full.identity, known.facts.identity);

  struct Case {
    hardware::Controllability controllability;
    std::uint8_t power_target_support;
    std::uint8_t mode;
    std::uint8_t control;
  };
  // Mode and control are separate answers. The last row shows it: a controllable trainer with
  // support 2 keeps mode 0 but gets the no-power control. Support 0 and 1 both leave control at 0,
  // and a controllability that is not yet known does not count as a refusal.
  const std::vector<Case> cases = {
      {{K::Controllable, 0}, 1, 0, 0},
      {{K::Controllable, 0}, 0, 0, 0},
      {{K::NotYetKnown, 2}, 0, 0, 0},
      {{K::NotControllable, 2}, 2, TRAINER_MODE_NO_DEMAND, TRAINER_CONTROL_NO_POWER},  // a power meter
      {{K::NotControllable, 4}, 2, TRAINER_MODE_NO_DEMAND, TRAINER_CONTROL_NO_POWER},  // refused SetSimulation
      {{K::Controllable, 0}, 2, 0, TRAINER_CONTROL_NO_POWER},
  };
  for (const auto& c : cases) {
    // Fresh facts for each row leave range and mass unset, so the checks below prove that unknown
    // values stay absent and are not reported as zeros.
    hardware::TrainerFacts facts;
    facts.controllability = c.controllability;
    facts.power_target_support = c.power_target_support;
    const TrainerStatus status = trainer_status(facts);
    // The cast to int makes the failure message print a number, as a std::uint8_t would be
    // streamed as a character.
    EXPECT_EQ(status.mode, c.mode) << c.controllability.state_word() << " " << int(c.power_target_support);
    EXPECT_EQ(status.control, c.control) << c.controllability.state_word() << " " << int(c.power_target_support);
    EXPECT_EQ(status.inclination_range, std::nullopt);
    EXPECT_EQ(status.mass_kg, std::nullopt);
  }
}

TEST(TrainerStatusOfFacts, ASessionWithoutAControlPointIsNeverDriven) {
  auto trainer = fake_trainer(LinkState::Connected);
  HeldTrainerControl control(trainer, claim(true));
  const TrainerStatus status = control.status();
  // A connected link and a standing claim are not enough to offer power control: the session's own
  // facts decide the status.
  EXPECT_EQ(status.control, TRAINER_CONTROL_NO_POWER);
  EXPECT_EQ(control.capabilities(), TrainerCapabilities::of(trainer->lock_shared()));
}

// ---------------------------------------------------------------- claim reads

TEST(TrainerClaimReads, RiddenOnlyWhileAClaimWithRidingSetIsInTheSlot) {
  // A new slot has neither a claim nor a connection, and both reads must answer that plainly with
  // false and null.
  const TrainerSlot slot = new_trainer_slot("F3", "KICKR", std::make_shared<RememberedDevices>());
  EXPECT_FALSE(trainer_being_ridden(slot));
  EXPECT_EQ(current_trainer_session(slot), nullptr);

  // The copy is made before anything is set. Whatever it shows later must therefore come through
  // shared cells and not from values copied at this moment.
  const TrainerSlot copy = copy_trainer_slot(slot);
  auto riding = claim(true);
  // Being ridden has two levels: a mark must be in the slot, and the flag inside that mark must be
  // true.
  slot.ride_mark->set(riding);
  auto trainer = fake_trainer(LinkState::Connected);
  slot.connection->set(trainer);
  slot.name->set("KICKR 2");
  // The copy shares the claim slot, the connection and the name.
  EXPECT_TRUE(trainer_being_ridden(copy));
  EXPECT_EQ(current_trainer_session(copy), trainer);
  EXPECT_EQ(copy.name->get(), "KICKR 2");
  EXPECT_EQ(copy.id, "F3");

  // The ride ends in two steps. First the flag drops while the mark stays in the slot, then the
  // slot is emptied. The second read covers the null mark.
  riding->set(false);
  EXPECT_FALSE(trainer_being_ridden(slot));
  slot.ride_mark->set(nullptr);
  EXPECT_FALSE(trainer_being_ridden(copy));
}

// ---------------------------------------------------------------- the ride-view hook

// Everything a view borrows, for views that carry only a tick.
class Views {
 public:
  // RideView is filled by position, so these values must keep the order of its fields. The caches,
  // zones, workout, progress and trainer status are members because the view refers to them after
  // this function returns. A view must not outlive its Views object.
  RideView at(std::uint64_t tick) {
    return RideView{tick,     1,        0.0,          std::nullopt, 0,        0,  {},           caches_, zones_,
                    std::nullopt, false, workout_,   std::nullopt, std::nullopt, progress_, {}, std::nullopt,
                    trainer_};
  }

 private:
  RiderCaches caches_;
  std::map<std::uint64_t, std::uint8_t> zones_;
  std::optional<WorkoutView> workout_;
  protocol::RideProgressWire progress_;
  TrainerStatus trainer_;
};

class RideViewHook : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = open_ride_store(dir.path() / "rides.sqlite");
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with a null
    // state.
    ASSERT_TRUE(db.has_value()) << db.error().text();
    state = std::make_unique<RideSessionState>(make_ride_store(std::move(*db)), dir.path() / "server",
                                               dir.path() / "workouts");
  }

  // The swap happens under the lock. Passing null stands for releasing the monitor.
  void hold(std::shared_ptr<SimulatedMonitor> source) { **state->simulated_source->lock() = std::move(source); }

  // The ride's observer, recording the ticks that reach the wrapped callback.
  ViewCallback observer() {
    return ride_view_observer(*state, [this](const RideView& view) { passed.push_back(view.tick); });
  }

  // Counting also drains the receiver, so a second call would count only the readings sent since
  // the first.
  static int played(runtime::BroadcastReceiver<hardware::HeartRateReading>& readings) {
    int n = 0;
    while (readings.try_recv()) ++n;
    return n;
  }

  // Members are destroyed in reverse order, so the state and its store go before the folder that
  // holds their files.
  testing::TempDir dir{"ride-view-hook"};
  std::unique_ptr<RideSessionState> state;
  Views views;
  std::vector<std::uint64_t> passed;
};

TEST_F(RideViewHook, RideTicksStepTheMonitorOnceARideSecond) {
  auto source = new_simulated_heart_rate_source();
  auto readings = source->subscribe();
  hold(source);
  auto hook = observer();
  std::vector<std::uint64_t> steps;
  // Twenty ticks make one ride second, counted from the first tick seen: 100 gives 0, 119 gives
  // 19/20 = 0, 120 gives 1 and 140 gives 2.
  for (std::uint64_t tick : {100, 119, 120, 140}) {
    hook(views.at(tick));
    steps.push_back(*source->last_step());
  }
  EXPECT_THAT(steps, ::testing::ElementsAre(0, 0, 1, 2));
  // Four views give three readings, because tick 119 is still in second 0 and must not play it
  // again.
  EXPECT_EQ(played(readings), 3);
  hook(views.at(60));  // below the first
  // Unsigned 60 - 100 would wrap to a huge number. A tick below the first one has to give second 0
  // instead.
  EXPECT_EQ(source->last_step(), 0u);
  EXPECT_THAT(passed, ::testing::ElementsAre(100, 119, 120, 140, 60));
}

TEST_F(RideViewHook, WithoutAMonitorViewsPassAndAMonitorPairedAgainStartsAtSecondZero) {
  auto hook = observer();
  hook(views.at(500));
  EXPECT_THAT(passed, ::testing::ElementsAre(500));

  auto first = new_simulated_heart_rate_source();
  hold(first);
  hook(views.at(600));
  hook(views.at(700));
  // Seconds count from 600, the first view that found a monitor: (700 - 600) / 20 = 5. Counting
  // from the observer's first view at 500 would give 10.
  EXPECT_EQ(first->last_step(), 5u);

  // Released mid-ride: nothing is fed.
  hold(nullptr);
  hook(views.at(800));
  EXPECT_EQ(first->last_step(), 5u);

  // Paired again: a fresh source, fed from this view as second 0.
  auto again = new_simulated_heart_rate_source();
  auto readings = again->subscribe();
  hold(again);
  hook(views.at(900));
  EXPECT_EQ(again->last_step(), 0u);
  hook(views.at(940));
  EXPECT_EQ(again->last_step(), 2u);
  // The jump from second 0 to second 2 plays two readings. The skipped second 1 is not made up
  // afterwards.
  EXPECT_EQ(played(readings), 2);
  EXPECT_EQ(first->last_step(), 5u);
  EXPECT_THAT(passed, ::testing::ElementsAre(500, 600, 700, 800, 900, 940));
}

TEST_F(RideViewHook, EachRideStartsAtSecondZeroFromItsOwnFirstTick) {
  auto source = new_simulated_heart_rate_source();
  hold(source);
  {
    auto ride = observer();
    ride(views.at(100));
    ride(views.at(300));
    // (300 - 100) / 20 = 10. Leaving this block destroys the observer, which is how a ride ends
    // here.
    EXPECT_EQ(source->last_step(), 10u);
  }
  auto next = observer();
  next(views.at(2000));
  // The source is the same one and stood at 10, but the new observer counts from its own first
  // tick, 2000. Tick 2041 then gives 41 / 20 = 2, rounded down.
  EXPECT_EQ(source->last_step(), 0u);
  next(views.at(2041));
  EXPECT_EQ(source->last_step(), 2u);
}

TEST_F(RideViewHook, TheOneSecondStepsPauseWhileARideLivesAndResumeAfterIt) {
  VirtualRuntime vt;
  auto source = new_simulated_heart_rate_source();
  hold(source);
  auto beats = runtime::spawn(vt.io.get_executor(),
                              simulated_heart_rate_task(source, state->simulated_beat_pause, vt.clock));
  // Settling lets the task reach its first wait before the clock moves; otherwise the two seconds
  // could pass before it is listening.
  vt.settle();
  vt.advance(2s);
  EXPECT_EQ(source->last_step(), 2u);

  // The optional lets the test end the ride at a chosen point with reset(). Creating the observer
  // raises the pause at once, before any view arrives.
  auto ride = std::make_optional(observer());
  EXPECT_EQ(state->simulated_beat_pause->load(), 1);
  (*ride)(views.at(100));
  vt.advance(3s);
  EXPECT_EQ(source->last_step(), 0u);  // the ride's second 0, not the task's
  (*ride)(views.at(120));
  EXPECT_EQ(source->last_step(), 1u);

  ride.reset();
  EXPECT_EQ(state->simulated_beat_pause->load(), 0);
  vt.advance(1s);
  // The task goes on from its own count of 2 to 3. It neither follows the ride's second 1 nor
  // makes up the three paused seconds.
  EXPECT_EQ(source->last_step(), 3u);
  // The aborted task needs one more turn of the executor to unwind, while the runtime it runs on
  // still exists.
  beats.abort();
  vt.settle();
}

}  // namespace
}  // namespace kestrun::client
