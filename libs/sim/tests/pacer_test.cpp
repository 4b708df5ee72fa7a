/*
 * Tests the pacer simulation from the bottom up: rider parameters, the resisting force, single
 * time steps, whole laps, the roster and the lookup of a position by time. Expected values are
 * mostly recomputed here from the layer beneath and compared exactly, so even a reordered sum in
 * the simulation can fail a test. Most routes come from flat_route, which sets grades by hand; one
 * steep loop is read from a fixture. The advance helper fixes the pacer and draft for the
 * time-step tests.
 */
#include "kestrun/sim/pacer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "kestrun/sim/gpx.hpp"
#include "fixtures.hpp"

namespace kestrun::sim {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using testing::fixture;

// A route given by its corner distances and a constant grade between them.
SimRoute flat_route(double length_m, bool loops, double grade = 0.0) {
  SimRoute route;
  route.name = "flat";
  // Heights stay at zero even when a grade is given: the simulation tests rely on `grades` alone
  // for the slope. A length of 0 gives two points at the same place.
  route.points = {{0, 0, 0, 0}, {length_m, 0, 0, 0}};
  route.grades = {grade, grade};
  route.loops = loops;
  return route;
}

// --- RiderPhysics --------------------------------------------------------------

TEST(RiderPhysicsCreate, KeepsAValidProfile) {
  auto profile = RiderPhysics::create("ridden", 70, 9, 0.3, 0.004, 0.97, std::uint16_t{250});
  ASSERT_TRUE(profile.has_value());
  EXPECT_EQ(*profile, (RiderPhysics{"ridden", 70, 9, 0.3, 0.004, 0.97, std::uint16_t{250}}));
  // Both ends of the FTP range, 50 and 1000, are accepted, as is a drivetrain efficiency of
  // exactly 1. The FTP may also be absent.
  EXPECT_TRUE(RiderPhysics::create("x", 70, 9, 0.3, 0.004, 1, std::uint16_t{50}).has_value());
  EXPECT_TRUE(RiderPhysics::create("x", 70, 9, 0.3, 0.004, 1, std::uint16_t{1000}).has_value());
  EXPECT_TRUE(RiderPhysics::create("x", 70, 9, 0.3, 0.004, 1, std::nullopt).has_value());
}

// One table row: the arguments for create() and the error they must give. Each row spoils a single
// field, so the expected error is unambiguous.
struct Refusal {
  const char* name;
  double rider_kg;
  double bike_kg;
  double cda;
  double crr;
  double eff;
  std::optional<std::uint16_t> ftp;
  RiderPhysicsError error;
};

class RiderPhysicsRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(RiderPhysicsRefusal, NamesTheFirstBadField) {
  const Refusal& r = GetParam();
  auto profile = RiderPhysics::create("x", r.rider_kg, r.bike_kg, r.cda, r.crr, r.eff, r.ftp);
  ASSERT_FALSE(profile.has_value());
  EXPECT_EQ(profile.error(), r.error);
  EXPECT_FALSE(text(r.error).empty());
}

// Rider and bike mass share one error. The FTP rows, 49 and 1001, lie just outside the accepted
// range; an empty pair of braces means no FTP.
INSTANTIATE_TEST_SUITE_P(
    Table, RiderPhysicsRefusal,
    ::testing::Values(
        Refusal{"rider_nan", kNaN, 9, 0.3, 0.004, 1, {}, RiderPhysicsError::Mass},
        Refusal{"rider_zero", 0, 9, 0.3, 0.004, 1, {}, RiderPhysicsError::Mass},
        Refusal{"bike_negative", 70, -1, 0.3, 0.004, 1, {}, RiderPhysicsError::Mass},
        Refusal{"bike_infinite", 70, kInf, 0.3, 0.004, 1, {}, RiderPhysicsError::Mass},
        Refusal{"cda_zero", 70, 9, 0, 0.004, 1, {}, RiderPhysicsError::DragArea},
        Refusal{"cda_nan", 70, 9, kNaN, 0.004, 1, {}, RiderPhysicsError::DragArea},
        Refusal{"crr_negative", 70, 9, 0.3, -0.004, 1, {}, RiderPhysicsError::Rolling},
        Refusal{"eff_infinite", 70, 9, 0.3, 0.004, kInf, {}, RiderPhysicsError::Drivetrain},
        Refusal{"eff_zero", 70, 9, 0.3, 0.004, 0, {}, RiderPhysicsError::Drivetrain},
        Refusal{"ftp_low", 70, 9, 0.3, 0.004, 1, std::uint16_t{49}, RiderPhysicsError::FtpOutOfRange},
        Refusal{"ftp_high", 70, 9, 0.3, 0.004, 1, std::uint16_t{1001},
                RiderPhysicsError::FtpOutOfRange}),
    [](const auto& info) { return std::string(info.param.name); });

// Pins the numeric values, so reordering or inserting enumerators fails here.
TEST(RiderPhysicsCodes, MatchTheirNumbers) {
  EXPECT_EQ(static_cast<int>(RiderPhysicsError::Mass), 0);
  EXPECT_EQ(static_cast<int>(RiderPhysicsError::DragArea), 1);
  EXPECT_EQ(static_cast<int>(RiderPhysicsError::Rolling), 2);
  EXPECT_EQ(static_cast<int>(RiderPhysicsError::Drivetrain), 3);
  EXPECT_EQ(static_cast<int>(RiderPhysicsError::FtpOutOfRange), 4);
}

// The masses passed in, then the masses expected after defaults and limits.
struct MassCase {
  double rider_in;
  double bike_in;
  double rider_kg;
  double bike_kg;
};

class FromMasses : public ::testing::TestWithParam<MassCase> {};

TEST_P(FromMasses, DefaultsClampsAndScalesTheDragArea) {
  const MassCase c = GetParam();
  const RiderPhysics p = RiderPhysics::from_masses(c.rider_in, c.bike_in);
  EXPECT_EQ(p.name, "ridden");
  EXPECT_EQ(p.rider_kg, c.rider_kg);
  EXPECT_EQ(p.bike_kg, c.bike_kg);
  // The drag area follows the limited rider mass, not the one passed in: 20 kg is raised to 35 kg
  // and gives about 0.23. The comparison is exact, so the formula has to be evaluated in the same
  // form.
  EXPECT_EQ(p.cda, 0.32 * std::pow(c.rider_kg / 75.0, 0.425));
  EXPECT_EQ(p.crr, 0.005);
  EXPECT_EQ(p.drivetrain_eff, 1.0);
  EXPECT_EQ(p.ftp_w, std::nullopt);
}

// Values that are not finite take the defaults of 75 and 10 kg, so minus infinity becomes 10 and
// not the lower limit. Finite values are limited to 35..200 kg for the rider and 5..20 kg for the
// bike.
INSTANTIATE_TEST_SUITE_P(Table, FromMasses,
                         ::testing::Values(MassCase{kNaN, kNaN, 75, 10}, MassCase{kInf, -kInf, 75, 10},
                                           MassCase{20, 2, 35, 5}, MassCase{250, 30, 200, 20},
                                           MassCase{-5, 0, 35, 5}, MassCase{82.5, 8.2, 82.5, 8.2}));

TEST(FromMasses, SeventyFiveKilosHasTheBaseDragArea) {
  // The ratio is exactly 1 here, and 1 to any power is 1, so the base value comes back unrounded.
  EXPECT_EQ(RiderPhysics::from_masses(75, 9).cda, 0.32);
  EXPECT_NEAR(RiderPhysics::from_masses(150, 9).cda, 0.32 * 1.3425, 1e-4);
}

// --- clamp and force -----------------------------------------------------------

TEST(ClampGrade, LimitsFiniteGradesAndRefusesOthers) {
  EXPECT_EQ(clamp_grade(55), 40.0);
  EXPECT_EQ(clamp_grade(-41.5), -40.0);
  EXPECT_EQ(clamp_grade(3.2), 3.2);
  EXPECT_EQ(clamp_grade(40), 40.0);
  // Unlike the clamping of route grades, which turns such values into 0, this function returns
  // nothing and leaves the decision to the caller.
  EXPECT_EQ(clamp_grade(kNaN), std::nullopt);
  EXPECT_EQ(clamp_grade(kInf), std::nullopt);
  EXPECT_EQ(clamp_grade(-kInf), std::nullopt);
}

TEST(ResistiveForce, AtRestOnTheFlatIsRollingOnly) {
  const RiderPhysics pacer = default_pacer_profile();
  // 83 is the mass of rider and bike together, in kg. The arguments after the profile are the
  // grade in percent, the speed and the draft factor.
  EXPECT_EQ(resistive_force(pacer, 0, 0, 1), 83 * 9.80665 * 0.005);
  EXPECT_NEAR(resistive_force(pacer, 0, 0, 1), 4.07, 0.005);
}

TEST(ResistiveForce, ClimbAddsGravityAlongTheSlope) {
  const RiderPhysics pacer = default_pacer_profile();
  // A grade is rise over run, so 10 % is the angle whose tangent is 0.1; the rolling part shrinks
  // with the cosine of that angle.
  const double theta = std::atan(0.1);
  EXPECT_NEAR(resistive_force(pacer, 10, 0, 1),
              83 * 9.80665 * (std::sin(theta) + std::cos(theta) * 0.005), 1e-9);
  // Downhill, gravity outweighs rolling resistance and the force turns negative, which means it
  // pushes the rider on.
  EXPECT_LT(resistive_force(pacer, -10, 0, 1), 0.0);
}

TEST(ResistiveForce, DraftOutsideZeroToOneCountsAsNone) {
  const RiderPhysics pacer = default_pacer_profile();
  const double undrafted = resistive_force(pacer, 3, 10, 1);
  // Zero is in the list on purpose: it counts as no draft at all, not as riding without air
  // resistance.
  for (double draft : {0.0, -1.0, 1.5, kNaN, kInf}) {
    EXPECT_EQ(resistive_force(pacer, 3, 10, draft), undrafted) << draft;
  }
}

TEST(ResistiveForce, DraftScalesOnlyTheAirTerm) {
  const RiderPhysics pacer = default_pacer_profile();
  // At speed 0 the air term vanishes, which isolates the part that draft must not touch.
  const double ground = resistive_force(pacer, 3, 0, 0.7);  // no air at rest
  const double air = pacer.cda * 0.6125 * 0.7 * 10 * 10;
  EXPECT_EQ(resistive_force(pacer, 3, 10, 0.7), air + ground);
  EXPECT_NEAR(resistive_force(pacer, 3, 10, 0.7) - ground,
              0.7 * (resistive_force(pacer, 3, 10, 1) - ground), 1e-9);
}

// --- advance_rider ---------------------------------------------------------------

RiderState advance(nanoseconds d, RiderState s, std::uint16_t power = 250, double grade = 2) {
  // Shorthand for the tests below: the default pacer without draft, at 250 W on a 2 % climb unless
  // told otherwise.
  return advance_rider(default_pacer_profile(), power, d, s.distance_m, s.speed_ms, grade, 1.0);
}

TEST(AdvanceRider, ZeroDurationReturnsTheInputs) {
  EXPECT_EQ(advance(0ns, {12.5, 7.25}), (RiderState{12.5, 7.25}));
}

TEST(AdvanceRider, OneStepFollowsTheForceBalance) {
  const RiderPhysics pacer = default_pacer_profile();
  const double v = 6.0;
  // Power divided by speed is the driving force; what remains after the resistance accelerates the
  // 83 kg.
  const double a = (250.0 * 1.0 / 6.0 - resistive_force(pacer, 2, v, 1)) / 83.0;
  // The speed is updated first, and the new speed then moves the rider. Using the old speed for
  // the distance would give a different state.
  const double v1 = v + a * 0.05;
  EXPECT_EQ(advance(50ms, {100, v}), (RiderState{100 + v1 * 0.05, v1}));
}

TEST(AdvanceRider, StepsAreFiftyMillisecondsThenTheRemainder) {
  const RiderState start{3, 4};
  // Reads from the inside out: 120 ms is ridden as 50, 50 and then 20 ms.
  const RiderState chained = advance(20ms, advance(50ms, advance(50ms, start)));
  EXPECT_EQ(advance(120ms, start), chained);
  RiderState thirty = start;
  for (int i = 0; i < 30; ++i) thirty = advance(50ms, thirty);
  EXPECT_EQ(advance(1500ms, start), thirty);
  // A step of 30 ms differs from the 50 + 20 split, so the split is seen.
  EXPECT_NE(advance(120ms, start), advance(30ms, advance(30ms, advance(30ms, advance(30ms, start)))));
}

TEST(AdvanceRider, StandstillWithoutPowerOnAClimbStaysPut) {
  // With no power on a climb, gravity would pull the rider backwards, but both speed and position
  // must stay exactly as they were.
  EXPECT_EQ(advance(10s, {42, 0}, 0, 8), (RiderState{42, 0}));
  // Rolling back is not possible either: the speed stops at zero.
  EXPECT_EQ(advance(10s, {42, 1}, 0, 20).speed_ms, 0.0);
}

TEST(AdvanceRider, StartsFromStandstillAsIfAtHalfAMetreASecond) {
  const RiderPhysics pacer = default_pacer_profile();
  // Dividing the power by a speed of 0 is impossible, so the drive uses 0.5 m/s: 200 W gives 400
  // N. The resistance is still taken at the true speed of 0.
  const double v1 = 0.0 + (200.0 / 0.5 - resistive_force(pacer, 0, 0, 1)) / 83.0 * 0.05;
  EXPECT_EQ(advance(50ms, {0, 0}, 200, 0), (RiderState{v1 * 0.05, v1}));
}

// --- laps ---------------------------------------------------------------------

TEST(SimulateLap, ZeroLengthRouteLapsAtOnce) {
  // Two ways to have no length: two points at distance 0, and a route with no points at all. No
  // step is ridden, so the starting speed comes back as the end speed.
  for (const SimRoute& route : {flat_route(0, true), SimRoute{}}) {
    const auto lap = simulate_lap(route, 200, default_pacer_profile(), 3.0);
    ASSERT_TRUE(lap.has_value());
    EXPECT_THAT(lap->points, ::testing::ElementsAre(LapPoint{0, 0}));
    EXPECT_EQ(lap->lap_time_s, 0.0);
    EXPECT_EQ(lap->end_speed_ms, 3.0);
  }
}

TEST(SimulateLap, TimesAddUpAndTheLastStepIsInterpolated) {
  const RiderPhysics pacer = default_pacer_profile();
  const auto lap = simulate_lap(flat_route(100, false), 200, pacer, 0.0);
  ASSERT_TRUE(lap.has_value());
  const auto& points = lap->points;
  ASSERT_GT(points.size(), 3u);
  double t = 0.0;
  RiderState state{0, 0};
  // Every point except the last is a full 50 ms step. The clock is built by repeated addition,
  // because i * 0.05 could round differently and the comparison is exact.
  for (std::size_t i = 1; i + 1 < points.size(); ++i) {
    t = t + 0.05;
    state = advance_rider(pacer, 200, 50ms, state.distance_m, state.speed_ms, 0, 1);
    EXPECT_EQ(points[i], (LapPoint{t, state.distance_m})) << i;
  }
  const RiderState last = advance_rider(pacer, 200, 50ms, state.distance_m, state.speed_ms, 0, 1);
  // The last step overshoots the end and is shortened in proportion. Going from 99.8 to 100.3 m,
  // the line at 100 m is reached after 0.4 of the step, so 0.02 s are added.
  const double t_end = t + 0.05 * (100 - state.distance_m) / (last.distance_m - state.distance_m);
  EXPECT_EQ(points.back(), (LapPoint{t_end, 100}));
  EXPECT_EQ(lap->lap_time_s, t_end);
  // The end speed is that of the whole last step, not one interpolated at the line.
  EXPECT_EQ(lap->end_speed_ms, last.speed_ms);
}

TEST(SimulateLap, StallingOnAClimbGivesNoLap) {
  // At 35 % the slope holds back with about 273 N. From standstill 113 W gives 113 / 0.5 = 226 N,
  // too little to move, and a start at 12 m/s only delays the stall. With 300 W the drive is 600 N
  // and the lap succeeds.
  const SimRoute wall = flat_route(500, true, 35);
  EXPECT_FALSE(simulate_lap(wall, 113, default_pacer_profile(), 0).has_value());
  EXPECT_FALSE(simulate_lap(wall, 113, default_pacer_profile(), 12).has_value());
  EXPECT_TRUE(simulate_lap(wall, 300, default_pacer_profile(), 0).has_value());
}

TEST(SimulateLap, LapLongerThanADayGivesNoLap) {
  // About 8 m/s at 113 W on the flat: 690 km a day.
  const RiderPhysics pacer = default_pacer_profile();
  // At about 8 m/s, 800 km take around 100,000 s, more than the 86,400 s of a day; 600 km take
  // around 75,000 s.
  EXPECT_FALSE(simulate_lap(flat_route(800'000, true), 113, pacer, 8).has_value());
  const auto lap = simulate_lap(flat_route(600'000, true), 113, pacer, 8);
  ASSERT_TRUE(lap.has_value());
  EXPECT_LT(lap->lap_time_s, max_lap_time_s);
}

TEST(SimulateLap, PartStepLostToRoundingStillEndsRising) {
  // Find a step whose position lies one unit of precision below a route
  // end: the part-step to that end is too small to move the clock.
  const RiderPhysics pacer = default_pacer_profile();
  // Supplies many step positions to choose from. A shorter route with the same grade, power and
  // start repeats the same steps up to its own end.
  const auto long_lap = simulate_lap(flat_route(5000, false), 300, pacer, 0);
  ASSERT_TRUE(long_lap.has_value());
  bool found = false;
  // Stops early enough that point i + 1 is still a full step, since the last point of the lap
  // comes from a shortened one.
  for (std::size_t i = 1; i + 2 < long_lap->points.size() && !found; ++i) {
    const LapPoint p = long_lap->points[i];
    const double end = std::nextafter(p.distance_m, kInf);
    const double step = long_lap->points[i + 1].distance_m - p.distance_m;
    // Skips candidates whose part-step still moves the clock; they do not show the case under
    // test.
    if (p.t_s + 0.05 * (end - p.distance_m) / step > p.t_s) continue;
    found = true;
    const auto lap = simulate_lap(flat_route(end, true), 300, pacer, 0);
    ASSERT_TRUE(lap.has_value());
    // No extra point is added: the last full step has its distance moved to the route end and
    // keeps its time. A second point with the same time would be refused by LapTimeline::create,
    // as the check below confirms.
    EXPECT_EQ(lap->points.size(), i + 1);
    EXPECT_EQ(lap->points.back(), (LapPoint{p.t_s, end}));
    EXPECT_TRUE(LapTimeline::create(lap->points, true).has_value());
  }
  // Without this the test would pass unnoticed if the search found no suitable step.
  EXPECT_TRUE(found) << "no step ends within rounding of the clock";
}

TEST(SolveLap, NeedsALoop) {
  EXPECT_FALSE(solve_lap(flat_route(1000, false), 200, default_pacer_profile()).has_value());
}

TEST(SolveLap, RidesUntilTheLapIsSteady) {
  const SimRoute route = flat_route(2000, true);
  const RiderPhysics pacer = default_pacer_profile();
  const auto solved = solve_lap(route, 200, pacer);
  ASSERT_TRUE(solved.has_value());
  EXPECT_TRUE(solved->lap.loops());
  EXPECT_EQ(solved->lap_duration_s, solved->lap.points().back().t_s);
  // Replay: from standstill, then from each end speed until steady.
  double start = 0;
  auto lap = simulate_lap(route, 200, pacer, start);
  int laps = 1;
  // A lap is steady when its end speed is within 1e-4 m/s of its start speed. The limit counts the
  // first lap, so at most 21 are ridden.
  while (std::abs(lap->end_speed_ms - start) >= 1e-4 && laps < 21) {
    start = lap->end_speed_ms;
    lap = simulate_lap(route, 200, pacer, start);
    ++laps;
  }
  // Makes sure the replay went past the lap from standstill; otherwise the comparison below would
  // say nothing about repeating laps.
  EXPECT_GT(laps, 1);
  EXPECT_EQ(solved->lap.points(), lap->points);
}

// --- roster -------------------------------------------------------------------

TEST(PacerRoster, SixPacersInTableOrderOnALoop) {
  const SimRoute route = flat_route(1500, true);
  const auto roster = pacer_roster(route);
  ASSERT_EQ(roster.size(), 6u);
  const std::vector<std::uint16_t> powers{113, 150, 188, 225, 263, 300};
  for (std::size_t i = 0; i < roster.size(); ++i) {
    EXPECT_EQ(roster[i].id, built_in_pacers[i].id);
    EXPECT_EQ(roster[i].name, built_in_pacers[i].name);
    EXPECT_EQ(roster[i].w_per_kg, built_in_pacers[i].w_per_kg);
    EXPECT_EQ(pacer_power_w(built_in_pacers[i]), powers[i]);
    // Each roster entry must equal a lap solved on its own for the same power, so pacers do not
    // affect one another.
    const auto solved = solve_lap(route, powers[i], default_pacer_profile());
    ASSERT_TRUE(solved.has_value());
    EXPECT_EQ(roster[i].lap, solved->lap);
    EXPECT_EQ(roster[i].lap_duration_s, solved->lap_duration_s);
    EXPECT_TRUE(roster[i].lap.loops());
    if (i > 0) {
      // Powers rise along the table, so lap times must strictly fall.
      EXPECT_LT(roster[i].lap_duration_s, roster[i - 1].lap_duration_s);
    }
  }
  EXPECT_EQ(roster[0].id, "yarvo");
  EXPECT_EQ(roster[5].name, "Falsto");
}

TEST(PacerRoster, EmptyWhenTheRouteDoesNotLoop) {
  EXPECT_TRUE(pacer_roster(flat_route(1500, false)).empty());
}

TEST(PacerRoster, LeavesOutThePacersThatStallOnASteepClimb) {
  // A loop with 300 m at 35 %: 113 W cannot hold any speed there.
  const auto route = route_from_gpx("wall", fixture("wall_loop.gpx"));
  ASSERT_TRUE(route.has_value()) << route.error().text();
  ASSERT_TRUE(route->loops);
  // Confirms that 450 m lies on the steep part, so the missing pacer below is explained by the
  // climb.
  EXPECT_NEAR(grade_at(*route, 450), 35.0, 0.01);
  const auto roster = pacer_roster(*route);
  std::vector<std::string> ids;
  for (const auto& entry : roster) ids.push_back(entry.id);
  // Only the weakest pacer drops out; the others keep their table order.
  EXPECT_THAT(ids, ::testing::ElementsAre("kelpin", "dashu", "tremlo", "ombrik", "falsto"));
}

// --- LapTimeline ------------------------------------------------------------------

TEST(LapTimelineCreate, RefusesEmptyAndNonRisingTables) {
  const auto empty = LapTimeline::create({}, true);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), TimelineError::Empty);
  EXPECT_EQ(text(TimelineError::Empty), "Empty");
  // Times that repeat, fall or are NaN are all refused. The distances rise in every row, so it is
  // the time that decides.
  for (const std::vector<LapPoint>& points :
       {std::vector<LapPoint>{{0, 0}, {0, 5}}, std::vector<LapPoint>{{0, 0}, {2, 5}, {1, 6}},
        std::vector<LapPoint>{{0, 0}, {kNaN, 5}}}) {
    const auto timeline = LapTimeline::create(points, false);
    ASSERT_FALSE(timeline.has_value());
    EXPECT_EQ(timeline.error(), TimelineError::NotMonotonic);
  }
  EXPECT_EQ(text(TimelineError::NotMonotonic), "NotMonotonic");
  // A single point is enough, and the table need not start at time 0.
  EXPECT_TRUE(LapTimeline::create({{5, 1}}, true).has_value());
}

struct PositionCase {
  bool loops;
  double t;
  double distance;
};

class PositionAt : public ::testing::TestWithParam<PositionCase> {};

TEST_P(PositionAt, WrapsALoopAndHoldsTheEndsOtherwise) {
  const PositionCase c = GetParam();
  // 1000 m in 100 s, so within a lap the distance is ten times the time.
  const auto timeline = LapTimeline::create({{0, 0}, {100, 1000}}, c.loops);
  ASSERT_TRUE(timeline.has_value());
  EXPECT_DOUBLE_EQ(timeline->position_at(c.t), c.distance);
}

// On a loop, 1025 s is ten laps and 25 s, hence 250 m, and -50 s counts back from the end of a lap
// to 500 m. Exactly 100 s is already the start of the next lap, so it gives 0 and not 1000.
// Without a loop, times outside the table hold the nearest end.
INSTANTIATE_TEST_SUITE_P(Table, PositionAt,
                         ::testing::Values(PositionCase{true, 150, 500}, PositionCase{true, -50, 500},
                                           PositionCase{true, 100, 0}, PositionCase{true, 0, 0},
                                           PositionCase{true, 1025, 250}, PositionCase{false, -50, 0},
                                           PositionCase{false, 150, 1000},
                                           PositionCase{false, 25, 250}));

TEST(PositionAt, InterpolatesBetweenTheSurroundingPoints) {
  // The table starts at 10 s, so a lap lasts 20 s and wrapping has to be measured from the first
  // time, not from 0.
  const auto timeline = LapTimeline::create({{10, 0}, {20, 50}, {30, 150}}, true);
  ASSERT_TRUE(timeline.has_value());
  // Halfway between 20 and 30 s, so halfway between 50 and 150 m.
  EXPECT_EQ(timeline->position_at(25), 100.0);
  EXPECT_EQ(timeline->position_at(20), 50.0);
  EXPECT_EQ(timeline->position_at(45), 100.0);  // one lap of 20 s later
  const auto single = LapTimeline::create({{3, 7}}, true);
  // A single point spans no time, so there is no lap length to wrap by; its distance holds for any
  // finite time.
  EXPECT_EQ(single->position_at(100), 7.0);
  // A time that is not finite has no place in the table and gives 0.
  EXPECT_EQ(timeline->position_at(kNaN), 0.0);
  EXPECT_EQ(timeline->position_at(kInf), 0.0);
}

}  // namespace
}  // namespace kestrun::sim
