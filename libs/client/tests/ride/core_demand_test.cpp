// The trainer demand: road grade and difficulty, workout targets, the
// geared grade and its ±40 limit, the trainer's range and coefficients,
// and what is never sent.
#include "kestrun/client/ride/core/core_demand.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core_doubles.hpp"

namespace kestrun::client {
namespace {

using testing::rider_at;
using Limit = GearsView::Limit;

// Feeds a rider, a workout target, an optional gear and a trainer status into compute_demand and
// checks what comes out. A row of the table sets only what differs from a plain road without
// workout or gearing, and its expected half defaults to a grade of 0 that is sent with no limit
// shown. demand_for turns a row into the inputs, and the tests on gearing use the same path with
// rows of their own. The trainer's coefficients are checked directly, without a demand.
struct Case {
  const char* name;
  float gradient = 0.0F;
  double speed_ms = 0.0;
  float difficulty = 1.0F;
  std::uint32_t target = NO_WORKOUT_TARGET;
  std::optional<std::uint8_t> gear{};  // gearing chosen, in this gear
  TrainerStatus status{};
  // Expected:
  hardware::DemandKind kind = hardware::DemandKind::Grade;
  float grade = 0.0F;
  std::uint16_t watts = 0;
  bool send = true;
  std::optional<float> trainer_limit_pct{};
  std::optional<Limit> at_limit{};
};

// Takes the bounds as given, without sorting them, because one row needs a low bound above the
// high one to show that such a range cuts nothing.
TrainerStatus range(double low, double high) {
  TrainerStatus status;
  status.inclination_range = std::pair{low, high};
  return status;
}

// Both arguments have the same type, so swapping them compiles; the mode comes first.
TrainerStatus with(std::uint8_t mode, std::uint8_t control) {
  TrainerStatus status;
  status.mode = mode;
  status.control = control;
  return status;
}

DemandOutcome demand_for(const Case& c) {
  const auto me = rider_at(testing::OWN_ID, 100.0, c.gradient, c.speed_ms);
  const auto ridden = sim::RiderPhysics::from_masses(75.0, 10.0);
  // Lives here because the inputs carry a pointer to it, which must stay valid until
  // compute_demand returns. Without a gear it stays empty and the pointer is null, which means
  // gearing is off.
  std::optional<GearingState> gearing;
  if (c.gear) {
    gearing = GearingState::start(false);
    gearing->gear = *c.gear;
  }
  const DemandInputs inputs{me,     0,    c.difficulty, c.target, gearing ? &*gearing : nullptr,
                            ridden, 75.0, 10.0,         c.status};
  return compute_demand(inputs);
}

TEST(TrainerDemand, GradesTargetsLimitsAndWhatIsSent) {
  // A minimum grade is packed in hundredths of a percent, so 300 is 3 %. The value is a signed
  // 16-bit number: 0xFF38 in the negative row is 65336 - 65536 = -200, or -2 %. Power is packed in
  // whole watts.
  const std::uint32_t min_3pct = workout_target(WORKOUT_TARGET_MIN_GRADE, 300);
  const std::uint32_t power_200 = workout_target(WORKOUT_TARGET_POWER, 200);
  // Without gearing the road is scaled first, 6 % at difficulty 0.5 giving 3 %, and a minimum then
  // raises it if it lies lower. Where the trainer's range changes a grade, the limit is shown in
  // `trainer_limit_pct` without gearing and in `at_limit` with it, so no row expects both. A road
  // of 24 % at difficulty 0.5 shows whether gearing is in force: the geared row ends at the 40 %
  // clamp, the mode 1 row at 24 x 0.5 = 12 %.
  const Case cases[] = {
      {.name = "difficulty scales the road", .gradient = 6.0F, .difficulty = 0.5F, .grade = 3.0F},
      {.name = "no workout: the road alone", .gradient = -2.0F, .grade = -2.0F},
      {.name = "workout nothing: the road", .gradient = -2.0F, .target = workout_target(WORKOUT_TARGET_NONE, 0),
       .grade = -2.0F},
      {.name = "minimum grade raises a descent", .gradient = -2.0F, .target = min_3pct, .grade = 3.0F},
      {.name = "minimum grade below the road", .gradient = 5.0F, .target = min_3pct, .grade = 5.0F},
      {.name = "negative minimum", .gradient = -8.0F, .target = workout_target(WORKOUT_TARGET_MIN_GRADE, 0xFF38),
       .grade = -2.0F},
      {.name = "a NaN road gives the minimum", .gradient = std::numeric_limits<float>::quiet_NaN(),
       .target = min_3pct, .grade = 3.0F},
      {.name = "no ±40 clamp without gearing", .gradient = 45.0F, .grade = 45.0F},
      {.name = "power target", .gradient = 6.0F, .target = power_200, .kind = hardware::DemandKind::Power,
       .watts = 200},
      {.name = "range cuts and shows the limit", .gradient = 25.0F, .status = range(-10.0, 20.0), .grade = 20.0F,
       .trainer_limit_pct = 20.0F},
      {.name = "range raises", .gradient = -15.0F, .status = range(-10.0, 20.0), .grade = -10.0F,
       .trainer_limit_pct = -10.0F},
      {.name = "inside the range: no limit", .gradient = 5.0F, .status = range(-10.0, 20.0), .grade = 5.0F},
      {.name = "an inverted range cuts nothing", .gradient = 25.0F, .status = range(20.0, -10.0), .grade = 25.0F},
      {.name = "power is not cut", .target = power_200, .status = range(-10.0, 20.0),
       .kind = hardware::DemandKind::Power, .watts = 200},
      {.name = "control 2: no power demand", .target = power_200, .status = with(0, TRAINER_CONTROL_NO_POWER),
       .kind = hardware::DemandKind::Power, .watts = 200, .send = false},
      {.name = "control 2 still takes grades", .gradient = 4.0F, .status = with(0, TRAINER_CONTROL_NO_POWER),
       .grade = 4.0F},
      {.name = "mode 1 takes nothing", .gradient = 25.0F, .status = [] {
         // Needs both a range and a mode, which neither helper sets together. The demand is still
         // worked out and cut to 20 %, but it is not sent and no limit is shown.
         auto s = range(-10.0, 20.0);
         s.mode = TRAINER_MODE_NO_DEMAND;
         return s;
       }(),
       .grade = 20.0F, .send = false},
      {.name = "gearing ignores the difficulty", .gradient = 24.0F, .difficulty = 0.5F, .gear = 24,
       .grade = 40.0F, .at_limit = Limit::NoHarder},
      {.name = "gearing above 40 asks 40", .gradient = 24.0F, .gear = 24, .grade = 40.0F,
       .at_limit = Limit::NoHarder},
      {.name = "gearing below -40 asks -40", .gradient = -24.0F, .gear = 24, .grade = -40.0F,
       .at_limit = Limit::NoEasier},
      {.name = "a cut wins over the clamp", .gradient = 24.0F, .gear = 24, .status = range(-10.0, 20.0),
       .grade = 20.0F, .at_limit = Limit::NoHarder},
      {.name = "a raising cut is no_easier", .gradient = -5.0F, .gear = 12, .status = range(-2.0, 20.0),
       .grade = -2.0F, .at_limit = Limit::NoEasier},
      {.name = "gearing in ERG shows no limit", .target = power_200, .gear = 24, .status = range(-10.0, 20.0),
       .kind = hardware::DemandKind::Power, .watts = 200},
      {.name = "mode 1 switches gearing off", .gradient = 24.0F, .difficulty = 0.5F, .gear = 24,
       .status = with(TRAINER_MODE_NO_DEMAND, 0), .grade = 12.0F, .send = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DemandOutcome out = demand_for(c);
    EXPECT_EQ(out.demand.kind, c.kind);
    // Only the field that belongs to the kind is compared; the other one carries no meaning for
    // this demand.
    if (c.kind == hardware::DemandKind::Grade) {
      EXPECT_FLOAT_EQ(out.demand.grade, c.grade);
    } else {
      EXPECT_EQ(out.demand.watts, c.watts);
    }
    EXPECT_EQ(out.send, c.send);
    // An empty expectation is checked as well: a row that names no limit fails if one is reported.
    EXPECT_EQ(out.trainer_limit_pct, c.trainer_limit_pct);
    EXPECT_EQ(out.at_limit, c.at_limit);
  }
}

TEST(TrainerDemand, GearedGradeIsTheTrainerModelsGrade) {
  // On a flat road at rest only rolling resistance is left: the trainer's
  // grade is the ridden profile's rolling coefficient less the trainer's.
  Case flat{.name = "flat", .gear = 12};
  // The two rolling coefficients are 0.005 as a double and as a widened float, so the result is
  // not exactly zero; the tolerance absorbs the difference of about 1e-8.
  EXPECT_NEAR(demand_for(flat).demand.grade, 0.0F, 1e-6F);
  flat.status.identity.manufacturer = "Wahoo Fitness";
  // This trainer's rolling coefficient is 0.00575, so the grade is 100 x (0.005 - 0.00575) =
  // -0.075 %.
  EXPECT_NEAR(demand_for(flat).demand.grade, -0.075F, 1e-6F);
  flat.status.identity.manufacturer = "Wahoo Fitness ";
  EXPECT_NEAR(demand_for(flat).demand.grade, 0.0F, 1e-6F);

  // A served trainer mass replaces the riders' in the trainer's model.
  Case heavy{.name = "heavy", .gear = 12};
  // The ridden mass is 75 + 10 = 85 kg and the served one is twice that. The same rolling force
  // spread over 170 kg counts half, giving 100 x (0.0025 - 0.005) = -0.25 %.
  heavy.status.mass_kg = 170.0;
  EXPECT_NEAR(demand_for(heavy).demand.grade, 100.0 * (0.005 * 85.0 / 170.0 - 0.005), 1e-5);

  // A higher gear asks more of the same road.
  Case low{.name = "gear 12", .gradient = 3.0F, .speed_ms = 5.0, .gear = 12};
  // Only the gear differs between the two. The road is kept at 3 % so that the results stay clear
  // of the 40 % clamp, where both gears would ask the same and the comparison would fail.
  Case high = low;
  high.gear = 18;
  EXPECT_GT(demand_for(high).demand.grade, demand_for(low).demand.grade);
}

TEST(TrainerDemand, CoefficientsNeedTheExactManufacturer) {
  const auto coefficients = [](std::optional<std::string> manufacturer) {
    TrainerStatus status;
    status.identity.manufacturer = std::move(manufacturer);
    return trainer_coefficients(status);
  };
  // The comparison is exact, so the expected value has to be the float widened to double; the
  // double literal 0.2441 is a different number.
  EXPECT_EQ(coefficients("Wahoo Fitness").cw, static_cast<double>(0.2441F));
  EXPECT_EQ(coefficients("Wahoo Fitness").crr, 0.00575);
  // The near misses are a trailing space, a missing letter and a change of case. Each gets the
  // same defaults as an unrelated name, so the text is neither trimmed nor folded.
  for (const char* other : {"Wahoo Fitness ", "Wahoo Fitnes", "wahoo fitness", "Tacx"}) {
    EXPECT_EQ(coefficients(other).cw, 0.5099999904632568) << other;
    EXPECT_EQ(coefficients(other).crr, 0.004999999888241291) << other;
  }
  // A trainer that reports no manufacturer gets the defaults as well.
  EXPECT_EQ(coefficients(std::nullopt).cw, 0.5099999904632568);
}

}  // namespace
}  // namespace kestrun::client
