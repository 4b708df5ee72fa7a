/*
 * Drives a World by hand, one step at a time, and compares the rider states it reports with the
 * simulation library run alongside. A step is 50 ms of ride time, so 20 ticks make a second and no
 * test waits on a real clock. The usual order is add_rider, set_input, go, then step; before go a
 * rider stands still unless it is towed or rides beside a pacer. Pacers are made before the World
 * and handed to it, while the Audience tests take snapshots of a World and check what is sent
 * again and what is left out.
 */
#include "standin/world.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kestrun/sim/gpx.hpp"
#include "kestrun/sim/pacer.hpp"

namespace kestrun::standin {
namespace {

using namespace std::chrono_literals;

// The fields are filled by position, so their order must follow RiderProfileWire. The Audience
// tests count on the 70 kg, the 240 and the kit 1, 2, 3 given here.
protocol::RiderProfileWire profile(std::string name = "Tess") {
  return {std::move(name), 70.0, 8.0, 0.3, 0.004, 0.97, std::uint16_t{240}, protocol::KitChoiceWire{1, 2, 3}};
}

// Dereferences what create returns without looking, so pass only a profile that create accepts.
// The test with broken values builds its expected body another way for that reason.
sim::RiderPhysics physics_of(const protocol::RiderProfileWire& p) {
  return *sim::RiderPhysics::create(p.name, p.rider_kg, p.bike_kg, p.cda, p.crr, p.drivetrain_eff, std::nullopt);
}

// A straight open road of `length` m climbing at about `grade` percent.
sim::SimRoute open_road(double length, double grade = 0.0) {
  // Two points are enough for a constant slope: 5000 m at 2 percent runs from 100 m up to 200 m.
  std::vector<sim::ProfilePoint> points = {{0.0, 100.0, 45.0, 7.0},
                                           {length, 100.0 + length * grade / 100.0, 45.0 + length / 111195.0, 7.0}};
  return *sim::route_from_profile("road", points, false);
}

// Returns a copy, so it can be called on the temporary list that riders() gives. An unknown id
// throws, which fails the test at once instead of comparing against some other rider.
protocol::RiderStateWire rider(const std::vector<protocol::RiderStateWire>& riders, std::uint64_t id) {
  for (const auto& r : riders) {
    if (r.id == id) return r;
  }
  throw std::runtime_error("no such rider");
}

// The fourth World argument, 1200 m, is where the rider starts. The force model is then run in
// step with the World, each from its own previous state, so a difference in a single tick shows up
// at that tick.
TEST(World, ARiderWaitsAtItsStartUntilGoThenMovesAsTheForceModelSays) {
  const sim::SimRoute route = open_road(5000.0, 2.0);
  World world(route, {}, {}, 1200.0, 10);
  const auto added = world.add_rider(profile(), std::nullopt);
  EXPECT_EQ(added.id, FIRST_RIDER_ID);
  world.set_input(added.id, 250, 90);
  // The 250 W are already set here, so standing still shows that it is go, not power, that starts
  // the ride.
  for (int i = 0; i < 5; ++i) world.step();
  EXPECT_EQ(rider(world.riders(), added.id).distance_m, 1200.0);
  EXPECT_EQ(rider(world.riders(), added.id).speed_ms, 0.0);

  world.go(added.id);
  const sim::RiderPhysics body = physics_of(profile());
  sim::RiderState expected{1200.0, 0.0};
  for (int i = 0; i < 200; ++i) {
    world.step();
    // The grade is read at the position before the step, since the arguments are evaluated before
    // expected is assigned. Distances are compared exactly below, so the World has to use the same
    // grade at the same moment.
    expected = sim::advance_rider(body, 250, 50ms, expected.distance_m, expected.speed_ms,
                                  sim::grade_at(route, expected.distance_m), 1.0);
    const auto state = rider(world.riders(), added.id);
    ASSERT_EQ(state.distance_m, expected.distance_m) << "tick " << world.tick();
    // The expected speed is narrowed to float and widened again because the reported speed has
    // only float precision; without this the exact comparison would fail on the lost digits.
    ASSERT_EQ(state.speed_ms, static_cast<double>(static_cast<float>(expected.speed_ms)));
    ASSERT_EQ(state.power_w, 250);
    ASSERT_EQ(state.cadence_rpm, 90);
    // The reported gradient belongs to the position after the step, unlike the grade used to
    // compute that step.
    ASSERT_FLOAT_EQ(state.gradient, static_cast<float>(sim::grade_at(route, expected.distance_m)));
    ASSERT_FLOAT_EQ(static_cast<float>(state.elevation_m),
                    static_cast<float>(sim::elevation_at(route.points, expected.distance_m)));
  }
  // 5 steps before go and 200 after it: ticks count whether or not a rider moves.
  EXPECT_EQ(world.tick(), 205u);
}

// NaN, a negative, a zero and an infinity each stand for one way a value can be unusable. The
// bike's 8 kg is sound, so it must survive while the other four fall back.
TEST(World, ValuesOfTheProfileThatAreNotUsableTakeThoseOfTheDefaultPacer) {
  const sim::SimRoute route = open_road(5000.0);
  World world(route, {}, {}, 0.0, 10);
  protocol::RiderProfileWire broken = profile();
  broken.rider_kg = std::numeric_limits<double>::quiet_NaN();
  broken.cda = -1.0;
  broken.crr = 0.0;
  broken.drivetrain_eff = std::numeric_limits<double>::infinity();
  const auto id = world.add_rider(broken, std::nullopt).id;
  world.set_input(id, 200, 80);
  world.go(id);
  sim::RiderPhysics expected_body = sim::default_pacer_profile();
  // Only the bike weight is carried over; the rest of the body stays the default pacer's. Taking
  // the default for the bike too would give another total weight and so another distance.
  expected_body.bike_kg = broken.bike_kg;
  sim::RiderState expected{0.0, 0.0};
  for (int i = 0; i < 40; ++i) {
    world.step();
    expected = sim::advance_rider(expected_body, 200, 50ms, expected.distance_m, expected.speed_ms,
                                  sim::grade_at(route, expected.distance_m), 1.0);
  }
  EXPECT_EQ(rider(world.riders(), id).distance_m, expected.distance_m);
}

// 400 ticks are 20 seconds, long enough to cover 30 m at 400 W and then go on stepping past the
// end. The extra steps show that Finished is not sent again.
TEST(World, TheEndOfAnOpenRoadStopsTheRiderWithOneFinished) {
  World world(open_road(30.0), {}, {}, 0.0, 10);
  const auto id = world.add_rider(profile(), std::nullopt).id;
  world.set_input(id, 400, 90);
  world.go(id);
  int finished = 0;
  for (int i = 0; i < 400; ++i) {
    for (const Notice& notice : world.step()) {
      // get_if gives null for any other kind of message, so the assertion also proves that nothing
      // but Finished is sent on this ride.
      const auto* f = std::get_if<protocol::Finished>(&notice.message);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(notice.rider_id, id);
      EXPECT_EQ(f->rider_id, id);
      ++finished;
    }
  }
  EXPECT_EQ(finished, 1);
  // Exactly 30.0, not the point a full last step would have reached.
  EXPECT_EQ(rider(world.riders(), id).distance_m, 30.0);
  EXPECT_EQ(rider(world.riders(), id).speed_ms, 0.0);
}

TEST(World, OnALoopTheDistanceSentWrapsAtTheLength) {
  const sim::SimRoute loop = built_in_loop();
  const double length = route_length_m(loop);
  // Starting one metre before the line brings the wrap well within the 100 ticks, or 5 seconds, of
  // the loop below.
  World world(loop, {}, {}, length - 1.0, 10);
  const auto id = world.add_rider(profile(), std::nullopt).id;
  world.set_input(id, 300, 90);
  world.go(id);
  double last = rider(world.riders(), id).distance_m;
  bool wrapped = false;
  for (int i = 0; i < 100; ++i) {
    world.step();
    const double now = rider(world.riders(), id).distance_m;
    EXPECT_LT(now, length);
    // The rider only rides forward, so a smaller distance than the last one can only come from
    // passing the line.
    if (now < last) wrapped = true;
    last = now;
  }
  EXPECT_TRUE(wrapped);
  EXPECT_TRUE(world.step().empty());  // a loop never finishes
}

// Compares the World's pacers with laps the client library works out for itself. Both sides must
// agree on the lap and on the time that a tick stands for.
TEST(Pacers, OnALoopRideTheirSteadyLapByTheTick) {
  const sim::SimRoute loop = built_in_loop();
  const std::vector<std::string> ids = {"yarvo", "falsto"};
  // Pacers take the ids 1, 2 and so on in the order of the list, which the lookups by number below
  // depend on.
  World world(loop, {}, make_pacers(loop, ids), 0.0, 10);
  const auto roster = world.roster();
  ASSERT_EQ(roster.size(), 2u);
  EXPECT_EQ(roster[0].id, 1u);
  EXPECT_EQ(roster[0].catalogue_id, "yarvo");
  EXPECT_EQ(roster[0].name, "Yarvo");
  EXPECT_EQ(roster[1].id, 2u);
  EXPECT_EQ(roster[1].catalogue_id, "falsto");
  EXPECT_EQ(roster[1].w_per_kg, 4.0);

  // The same laps as the client's own roster of the road.
  const auto client_roster = sim::pacer_roster(loop);
  // The indexes 0 and 5 pick these two pacers by their place in the client's roster; a change of
  // order there must be followed here.
  const sim::LapTimeline& yarvo = client_roster[0].lap;
  const sim::LapTimeline& falsto = client_roster[5].lap;
  EXPECT_EQ(roster[0].lap_duration_s, client_roster[0].lap_duration_s);
  // 7000 ticks are 350 seconds. Looking at every 250th, tick 0 included, gives 29 checks 12.5
  // seconds apart, and the first is made before any step.
  for (int i = 0; i <= 7000; ++i) {
    if (i > 0) world.step();
    if (i % 250 != 0) continue;
    // Time comes from the tick count and not from a running sum, so no rounding error builds up
    // over the ride and 1e-9 m can be asked for.
    const double t = static_cast<double>(world.tick()) / 20.0;
    const auto riders = world.riders();
    EXPECT_NEAR(rider(riders, 1).distance_m, yarvo.position_at(t), 1e-9) << "tick " << world.tick();
    EXPECT_NEAR(rider(riders, 2).distance_m, falsto.position_at(t), 1e-9) << "tick " << world.tick();
    EXPECT_EQ(rider(riders, 1).power_w, 113);
    EXPECT_EQ(rider(riders, 2).power_w, 300);
    EXPECT_EQ(rider(riders, 2).cadence_rpm, 85);
  }
}

// Simulates the same lap apart from the World and follows it tick by tick, then for 2 seconds more
// to see that the pacer stays at the end.
TEST(Pacers, OnAnOpenRoadRideOneLapFromStandstillAndStopAtTheEnd) {
  const sim::SimRoute road = open_road(600.0, 1.0);
  const std::vector<std::string> ids = {"dashu"};
  World world(road, {}, make_pacers(road, ids), 0.0, 10);
  const auto lap = sim::simulate_lap(road, 188, sim::default_pacer_profile(), 0.0);
  ASSERT_TRUE(lap.has_value());
  const auto timeline = *sim::LapTimeline::create(lap->points, false);
  ASSERT_EQ(world.roster().size(), 1u);
  EXPECT_DOUBLE_EQ(world.roster()[0].lap_duration_s, lap->lap_time_s);
  // The first tick at or after the finish: a lap of 60.02 s would be 1200.4 ticks, so 1201.
  // Rounding down would name a tick at which the pacer is still riding.
  const auto end_tick = static_cast<std::uint64_t>(std::ceil(lap->lap_time_s * 20.0));
  while (world.tick() < end_tick + 40) {
    world.step();
    const auto pacer = rider(world.riders(), 1);
    ASSERT_NEAR(pacer.distance_m, timeline.position_at(static_cast<double>(world.tick()) / 20.0), 1e-9);
  }
  const auto stopped = rider(world.riders(), 1);
  EXPECT_EQ(stopped.distance_m, 600.0);
  EXPECT_EQ(stopped.speed_ms, 0.0);
  // The lap is ridden at 188 W, so this shows that the reported power falls to zero once the road
  // is over.
  EXPECT_EQ(stopped.power_w, 0);
}

// The last World argument is the length of a tow in seconds: 3 here, which makes the 60 ticks of
// the loop. No go is given during or after the tow.
TEST(Tow, ARiderTowedToAPacerRidesWithItForTheTowThenWaitsForGo) {
  const sim::SimRoute loop = built_in_loop();
  const std::vector<std::string> ids = {"tremlo"};
  World world(loop, {}, make_pacers(loop, ids), 0.0, 3);
  for (int i = 0; i < 100; ++i) world.step();  // the pacer is under way
  const auto added = world.add_rider(profile(), std::uint64_t{1});
  EXPECT_FALSE(added.tow_refused);
  EXPECT_EQ(world.tow_remaining_s(added.id), 3);
  EXPECT_EQ(rider(world.riders(), added.id).distance_m, rider(world.riders(), 1).distance_m);
  for (int i = 1; i <= 60; ++i) {
    world.step();
    const auto riders = world.riders();
    ASSERT_NEAR(rider(riders, added.id).distance_m, rider(riders, 1).distance_m, 1e-6);
    // Ticks left are rounded up to whole seconds. After step 1, (59 + 19) / 20 is 3; after step
    // 20, 59 / 20 is 2; after step 40, 39 / 20 is 1; after step 60, 19 / 20 is 0. Zero therefore
    // appears only when the tow is really over.
    ASSERT_EQ(world.tow_remaining_s(added.id), static_cast<std::uint8_t>((60 - i + 19) / 20)) << i;
  }
  EXPECT_EQ(world.tow_remaining_s(added.id), 0);
  const double left_at = rider(world.riders(), added.id).distance_m;
  // A second without a go: the rider must hold the place where the tow left it and lose the
  // pacer's speed.
  for (int i = 0; i < 20; ++i) world.step();
  EXPECT_EQ(rider(world.riders(), added.id).distance_m, left_at);
  EXPECT_EQ(rider(world.riders(), added.id).speed_ms, 0.0);
}

// Unlike a tow, riding beside a pacer has no time limit and lasts until go. The pacer is named by
// its catalogue id, and tremlo, second in the list, is rider 2 in the lookups.
TEST(Group, ARiderWhoNamesAPacerWaitsBesideItWhileItsViewLoadsThenRidesOnFromThere) {
  const sim::SimRoute loop = built_in_loop();
  const std::vector<std::string> ids = {"kelpin", "tremlo"};
  World world(loop, {}, make_pacers(loop, ids), 0.0, 10);
  for (int i = 0; i < 100; ++i) world.step();  // the group is under way
  const auto with_tremlo = world.add_rider(profile(), std::nullopt);
  world.ride_with(with_tremlo.id, "tremlo");
  const auto with_nobody = world.add_rider(profile(), std::nullopt);
  // The id is a known one, but no pacer in this World has it, so the rider stays at the start, as
  // the checks on with_nobody show.
  world.ride_with(with_nobody.id, "falsto");  // rides no lap here
  EXPECT_EQ(rider(world.riders(), with_tremlo.id).distance_m, rider(world.riders(), 2).distance_m);
  for (int i = 0; i < 400; ++i) {  // the view loads; the group rides on, the rider with it
    world.step();
    const auto riders = world.riders();
    ASSERT_NEAR(rider(riders, with_tremlo.id).distance_m, rider(riders, 2).distance_m, 1e-6) << i;
    ASSERT_EQ(rider(riders, with_tremlo.id).speed_ms, rider(riders, 2).speed_ms) << i;
  }
  EXPECT_GT(rider(world.riders(), 2).distance_m, 100.0);
  EXPECT_EQ(rider(world.riders(), with_nobody.id).distance_m, 0.0);
  EXPECT_EQ(rider(world.riders(), with_nobody.id).speed_ms, 0.0);
  EXPECT_EQ(world.tow_remaining_s(with_tremlo.id), 0) << "no tow: nothing to wait out after go";
  // From its go the rider rides by its own power, from where the group was.
  world.set_input(with_tremlo.id, 0, 0);
  world.go(with_tremlo.id);
  const double from = rider(world.riders(), with_tremlo.id).distance_m;
  for (int i = 0; i < 200; ++i) world.step();
  EXPECT_GT(rider(world.riders(), with_tremlo.id).distance_m, from);
  EXPECT_LT(rider(world.riders(), with_tremlo.id).speed_ms, rider(world.riders(), 2).speed_ms)
      << "coasting at 0 W, the group rides away";
}

// A client's id is answered with NotARider and an id that nobody holds with Gone, so a caller can
// tell the two apart. The last line checks that a real pacer's id still works after the refusals.
TEST(Tow, IsRefusedForAnIdThatIsNoPacer) {
  const sim::SimRoute loop = built_in_loop();
  const std::vector<std::string> ids = {"yarvo"};
  World world(loop, {}, make_pacers(loop, ids), 0.0, 10);
  const auto first = world.add_rider(profile(), std::nullopt);
  EXPECT_EQ(world.add_rider(profile(), first.id).tow_refused, protocol::TowRefusal::NotARider);
  EXPECT_EQ(world.add_rider(profile(), std::uint64_t{2}).tow_refused, protocol::TowRefusal::Gone);
  EXPECT_EQ(world.add_rider(profile(), std::uint64_t{555}).tow_refused, protocol::TowRefusal::Gone);
  EXPECT_EQ(world.add_rider(profile(), std::uint64_t{1}).tow_refused, std::nullopt);
}

// The rider starts at 10 m, before the first segment but inside the second, which runs from 0 to
// 20 m. Only a segment whose start is crossed may be timed.
TEST(Segments, ARiderIsTimedFromItsFromToItsToInRideTime) {
  const sim::SimRoute road = open_road(400.0);
  std::vector<TimedSegment> segments = {{"sprint-0", "Line", 50.0, 150.0}, {"climb-1", "Behind", 0.0, 20.0}};
  World world(road, segments, {}, 10.0, 10);
  const auto id = world.add_rider(profile(), std::nullopt).id;
  world.set_input(id, 300, 90);
  world.go(id);
  std::uint64_t entered = 0;
  std::vector<protocol::SegmentTimed> timed;
  // Ends at the first step that times a segment, so world.tick() below is the tick that crossed
  // 150 m. The 2000 ticks only keep a failing test from running without end.
  for (int i = 0; i < 2000 && timed.empty(); ++i) {
    const double before = rider(world.riders(), id).distance_m;
    for (const Notice& n : world.step()) {
      if (const auto* s = std::get_if<protocol::SegmentTimed>(&n.message)) timed.push_back(*s);
    }
    // The distance read before the step and the one after it find the tick that passes 50 m.
    if (before <= 50.0 && rider(world.riders(), id).distance_m > 50.0) entered = world.tick();
  }
  // The rider started inside the second segment, so it is not timed on it.
  ASSERT_EQ(timed.size(), 1u);
  EXPECT_EQ(timed[0].segment, "sprint-0");
  EXPECT_EQ(timed[0].name, "Line");
  // Elapsed time is in whole ticks: entering at tick 180 and leaving at tick 320, say, would give
  // 140 * 50 = 7000 ms.
  EXPECT_EQ(timed[0].elapsed_ms, (world.tick() - entered) * 50);
}

TEST(Segments, OnALoopEveryLapIsTimed) {
  const sim::SimRoute loop = built_in_loop();
  World world(loop, {{"climb-0", "Rise", 100.0, 300.0}}, {}, 0.0, 10);
  const auto id = world.add_rider(profile(), std::nullopt).id;
  world.set_input(id, 400, 90);
  world.go(id);
  int laps_timed = 0;
  // 20 ticks * 60 * 12 is 12 minutes of ride time, room for three laps of four minutes.
  for (int i = 0; i < 20 * 60 * 12; ++i) {
    for (const Notice& n : world.step()) laps_timed += std::holds_alternative<protocol::SegmentTimed>(n.message);
  }
  // At 400 W a lap takes well under four minutes of ride time.
  EXPECT_GE(laps_timed, 3);
}

// The road falls by 1 percent, which helps a rider without power to keep rolling. Expiry goes by
// the instants passed in, not by ticks, so the test can name times to the millisecond.
TEST(Drops, ADroppedRiderCoastsAtZeroWattsUntilItRejoinsOrLingersOut) {
  World world(open_road(5000.0, -1.0), {}, {}, 0.0, 10);
  const auto id = world.add_rider(profile(), std::nullopt).id;
  const auto other = world.add_rider(profile("Ola"), std::nullopt).id;
  world.set_input(id, 250, 90);
  world.go(id);
  for (int i = 0; i < 100; ++i) world.step();
  const runtime::Instant t0{};
  world.drop(id, t0);
  const auto dropped = rider(world.riders(), id);
  EXPECT_TRUE(dropped.dropped);
  EXPECT_EQ(dropped.power_w, 0);
  EXPECT_EQ(dropped.cadence_rpm, 0);
  const double before = dropped.distance_m;
  world.step();
  EXPECT_GT(rider(world.riders(), id).distance_m, before);  // still rolling

  // One millisecond short of the 5000 ms allowed, so nobody is removed yet.
  EXPECT_TRUE(world.expire(t0 + 4999ms, 5000ms).empty());
  world.rejoin(id);
  EXPECT_FALSE(rider(world.riders(), id).dropped);
  // A second drop counts from its own time: had the first one at t0 still counted, the check at t0
  // + 10999 ms would already remove the rider.
  world.drop(id, t0 + 6000ms);
  EXPECT_TRUE(world.expire(t0 + 10999ms, 5000ms).empty());
  // The limit is inclusive: 11000 - 6000 is exactly 5000 ms. The ids removed are returned, and the
  // rider that never dropped is not among them.
  EXPECT_EQ(world.expire(t0 + 11000ms, 5000ms), std::vector<std::uint64_t>{id});
  EXPECT_FALSE(world.has_client(id));
  EXPECT_TRUE(world.has_client(other));
  EXPECT_EQ(world.rider_count(), 1u);
}

// Names, kit and the like are optional fields, sent only when a rider is described. The same
// Audience must be used throughout, since it remembers whom it has described.
TEST(Audience, DescribesEachRiderOnItsFirstSnapshotThereAndEveryHundredTicks) {
  const sim::SimRoute loop = built_in_loop();
  const std::vector<std::string> ids = {"kelpin"};
  World world(loop, {}, make_pacers(loop, ids), 0.0, 10);
  const auto id = world.add_rider(profile("A very long name that is over thirty-two bytes"), std::nullopt).id;
  world.set_input(id, 140, 88);
  Audience audience;
  auto first = audience.snapshot(world, id, false, 0);
  ASSERT_EQ(first.riders.size(), 2u);
  EXPECT_EQ(first.riders[0].name, "Kelpin");
  EXPECT_EQ(first.riders[0].ftp_w, 250);
  EXPECT_EQ(first.riders[0].w_per_kg_tenths, 20);  // 150 W on 75 kg
  const auto& self = first.riders[1];
  // Cut to the first 32 bytes.
  EXPECT_EQ(self.name, "A very long name that is over th");
  EXPECT_EQ(self.ftp_w, 240);
  EXPECT_EQ(self.kit, (protocol::KitChoiceWire{1, 2, 3}));
  EXPECT_EQ(self.w_per_kg_tenths, 20);  // 140 W on 70 kg
  EXPECT_EQ(self.distance_ridden_m, 0u);

  world.step();
  auto second = audience.snapshot(world, id, false, 0);
  EXPECT_FALSE(second.riders[0].name || second.riders[1].name || second.riders[1].kit);
  // A rider new to this audience is described at once.
  const auto late = world.add_rider(profile("Late"), std::nullopt).id;
  world.step();
  auto third = audience.snapshot(world, id, false, 0);
  ASSERT_EQ(third.riders.size(), 3u);
  EXPECT_EQ(third.riders[2].id, late);
  EXPECT_EQ(third.riders[2].name, "Late");
  EXPECT_FALSE(third.riders[1].name);

  while (world.tick() < 100) world.step();
  auto hundredth = audience.snapshot(world, id, false, 0);
  for (const auto& r : hundredth.riders) EXPECT_TRUE(r.name.has_value()) << r.id;
  world.step();
  auto after = audience.snapshot(world, id, false, 0);
  for (const auto& r : after.riders) EXPECT_FALSE(r.name.has_value()) << r.id;
}

// With the flag true the list holds the pacer alone. The number passed last comes back as
// draft_cut.
TEST(Audience, LeavesItsRiderOutWhenAskedAndCarriesOnlyTheTowInProgress) {
  const sim::SimRoute loop = built_in_loop();
  const std::vector<std::string> ids = {"kelpin"};
  World world(loop, {}, make_pacers(loop, ids), 0.0, 10);
  const auto id = world.add_rider(profile(), std::uint64_t{1}).id;
  Audience audience;
  auto snapshot = audience.snapshot(world, id, true, 77);
  EXPECT_EQ(snapshot.riders.size(), 1u);
  EXPECT_EQ(snapshot.draft_cut, 77);
  EXPECT_EQ(snapshot.draft_saved_w, 0);
  protocol::RideProgressWire progress;
  progress.tow_remaining_s = 10;
  // Compares the whole record, so any progress field filled besides the tow's 10 seconds fails the
  // test.
  EXPECT_EQ(snapshot.progress, progress);
  // Before a join the connection has no rider of its own.
  EXPECT_EQ(audience.snapshot(world, std::nullopt, false, 0).progress, protocol::RideProgressWire{});
}

}  // namespace
}  // namespace kestrun::standin
