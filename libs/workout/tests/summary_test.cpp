// The planned length and load of a workout, and its blocks as drawn.
#include "kestrun/workout/summary.hpp"

#include <gtest/gtest.h>

#include "block_fixtures.hpp"

namespace kestrun::workout {
namespace {

using namespace fixtures;

TEST(WorkoutSummary, LengthIntensityAndStressOfTimedWorkouts) {
  struct Case {
    const char* what;
    Workout workout;
    WorkoutSummary summary;
  };
  const Case cases[] = {
      {"one steady block", workout_of({steady(1200, 550)}), {1200, 550, 10, false}},
      {"sweet-spot intervals",
       workout_of({with_cadence(power_block(600, 500, 750), 85, 85), with_cadence(steady(900, 900), 92, 92),
                   with_cadence(steady(300, 550), 85, 85), with_cadence(steady(900, 900), 92, 92),
                   power_block(600, 900, 500)}),
       {3300, 817, 61, false}},
      // The first averages take the values there are: 1000, then 500.
      {"smoothing from the first second", workout_of({steady(1, 1000), steady(1, 0)}), {2, 854, 0, false}},
      // A ramp's seconds are 0 and 500, averaging 0 and 250.
      {"a ramp's seconds", workout_of({power_block(2, 0, 1000)}), {2, 210, 0, false}},
      {"a free ride counts 500", workout_of({free_ride(3600)}), {3600, 500, 25, true}},
      {"the free ride of an FTP test counts 1000", workout_of({free_ride(600, true)}), {600, 1000, 17, true}},
      {"max effort counts 1500", workout_of({max_effort(60)}), {60, 1500, 4, false}},
      {"nothing to ride", workout_of({}), {0, 0, 0, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(workout_summary(c.workout), c.summary) << c.what;
}

TEST(WorkoutSummary, PartialPastFiveMinutesWithoutATargetOrWithADistance) {
  struct Case {
    std::vector<WorkoutBlock> blocks;
    bool partial;
  };
  const Case cases[] = {
      {{steady(600, 600), free_ride(300)}, false},
      {{steady(600, 600), free_ride(301)}, true},
      {{free_ride(200), steady(600, 600), max_effort(100)}, false},
      {{free_ride(200), steady(600, 600), max_effort(101)}, true},
      {{steady(600, 600), distance_block(1000, 600, 600)}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(workout_summary(workout_of(c.blocks)).partial, c.partial);

  EXPECT_EQ(workout_summary(workout_of({distance_block(1000, 600, 600), distance_block(500, 900, 900)})),
            (WorkoutSummary{0, 0, 0, true}));
  // Distance blocks leave the load of the timed ones as it is.
  EXPECT_EQ(workout_summary(workout_of({distance_block(1000, 900, 900), steady(1200, 550)})),
            (WorkoutSummary{1200, 550, 10, true}));
}

TEST(WorkoutSummary, HugeDurationsSaturateAndAreSummedWithoutWalkingEverySecond) {
  constexpr std::uint32_t huge = 4'000'000'000U;
  EXPECT_EQ(workout_summary(workout_of({steady(huge, 1000), steady(huge, 1000)})),
            (WorkoutSummary{0xFFFFFFFFU, 1000, 65535, false}));
  // The mean of x^4 from 0.5 to 1.5 is 1.5125; its fourth root 1.109.
  EXPECT_EQ(workout_summary(workout_of({power_block(huge, 500, 1500)})).intensity_factor_permille, 1109);
}

TEST(BlockView, OneRecordPerBlockWithItsZoneWord) {
  const auto views = block_view(workout_of({steady(300, 700), steady(60, 1209), steady(60, 1210),
                                            in_set(with_cadence(power_block(600, 500, 950), 85, 95), 2, 4, false),
                                            free_ride(120), max_effort(15), distance_block(2000, 500, 700)})
                                    .blocks);
  ASSERT_EQ(views.size(), 7U);
  EXPECT_EQ(views[0].zone, ZoneName::endurance);
  EXPECT_EQ(views[1].zone, ZoneName::vo2_max);
  EXPECT_EQ(views[2].zone, ZoneName::anaerobic);

  WorkoutBlockView ramp;
  ramp.kind = BlockViewKind::power;
  ramp.duration_s = 600;
  ramp.from_permille = 500;
  ramp.to_permille = 950;
  ramp.zone = ZoneName::threshold;  // of where it ends
  ramp.set_position = SetPosition{2, 4, false};
  ramp.cadence_cue = CadenceCue{85, 95};
  EXPECT_EQ(views[3], ramp);

  WorkoutBlockView free;
  free.kind = BlockViewKind::free;
  free.duration_s = 120;
  EXPECT_EQ(views[4], free);
  EXPECT_EQ(views[5].kind, BlockViewKind::max_effort);
  EXPECT_EQ(views[5].zone, std::nullopt);
  EXPECT_EQ(views[6].distance_m, 2000U);
  EXPECT_EQ(views[6].duration_s, std::nullopt);
  EXPECT_EQ(views[6].zone, ZoneName::endurance);
}

TEST(BlockView, Words) {
  const std::pair<std::uint32_t, std::string_view> zones[] = {
      {0, "recovery"},     {559, "recovery"},  {560, "endurance"}, {759, "endurance"}, {760, "tempo"},
      {909, "tempo"},      {910, "threshold"}, {1059, "threshold"}, {1060, "vo2_max"}, {1209, "vo2_max"},
      {1210, "anaerobic"}, {65535, "anaerobic"},
  };
  for (const auto& [permille, word] : zones) EXPECT_EQ(zone_word(zone_name_of_permille(permille)), word) << permille;
  EXPECT_EQ(block_view_kind_word(BlockViewKind::power), "power");
  EXPECT_EQ(block_view_kind_word(BlockViewKind::free), "free");
  EXPECT_EQ(block_view_kind_word(BlockViewKind::max_effort), "max_effort");
}

}  // namespace
}  // namespace kestrun::workout
