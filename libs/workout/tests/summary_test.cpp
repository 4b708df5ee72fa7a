// The planned length and load of a workout, and its blocks as drawn.
#include "kestrun/workout/summary.hpp"

#include <gtest/gtest.h>

#include "block_fixtures.hpp"
#include "kestrun/wire/text.hpp"

namespace kestrun::workout {
namespace {

using namespace fixtures;

// Intensity is a fourth root of a mean fourth power over a smoothed load, so hard seconds weigh
// more than in a plain average. Stress is intensity squared times hours times 100, rounded: 1200 s
// at 0.55 gives 0.3025 / 3 * 100 = 10.08, so 10.
TEST(WorkoutSummary, LengthIntensityAndStressOfTimedWorkouts) {
  struct Case {
    const char* what;
    Workout workout;
    WorkoutSummary summary;
  };
  // The two-second rows can be worked by hand. For averages of 1000 and 500 the mean fourth power
  // is (1 + 0.0625) / 2 = 0.53125, and its fourth root is 0.854. For 0 and 250 it is 0.00195,
  // which gives 0.210. The max effort row shows the rounding of stress: 1.5 squared * 60 / 3600 *
  // 100 = 3.75, so 4.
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
  // Comparing whole summaries also checks `partial`, which is true for both free rides and false
  // for the 60 s of max effort.
  for (const auto& c : cases) EXPECT_EQ(workout_summary(c.workout), c.summary) << c.what;
}

TEST(WorkoutSummary, PartialPastFiveMinutesWithoutATargetOrWithADistance) {
  struct Case {
    std::vector<WorkoutBlock> blocks;
    bool partial;
  };
  // The limit is 300 s inclusive, and it applies to the sum of free and max-effort time. 200 + 100
  // stays within it although a steady block lies between, and 200 + 101 passes it. A distance
  // block sets the flag with no untargeted time at all.
  const Case cases[] = {
      {{steady(600, 600), free_ride(300)}, false},
      {{steady(600, 600), free_ride(301)}, true},
      {{free_ride(200), steady(600, 600), max_effort(100)}, false},
      {{free_ride(200), steady(600, 600), max_effort(101)}, true},
      {{steady(600, 600), distance_block(1000, 600, 600)}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(workout_summary(workout_of(c.blocks)).partial, c.partial);

  // With distance blocks alone there are no timed seconds to average, so length, intensity and
  // stress stay 0 instead of dividing by zero.
  EXPECT_EQ(workout_summary(workout_of({distance_block(1000, 600, 600), distance_block(500, 900, 900)})),
            (WorkoutSummary{0, 0, 0, true}));
  // Distance blocks leave the load of the timed ones as it is.
  EXPECT_EQ(workout_summary(workout_of({distance_block(1000, 900, 900), steady(1200, 550)})),
            (WorkoutSummary{1200, 550, 10, true}));
}

TEST(WorkoutSummary, HugeDurationsSaturateAndAreSummedWithoutWalkingEverySecond) {
  // Two of these make 8,000,000,000 s, more than 32 bits hold, so a wrapping sum would give a
  // plausible wrong length. Stress would be about 222 million and stops at the 16-bit maximum,
  // 65535. A loop over the seconds would make this test run for billions of steps.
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
  // The checks below index `views`, so a wrong count must end the test here.
  ASSERT_EQ(views.size(), 7U);
  EXPECT_EQ(views[0].zone, ZoneName::endurance);
  EXPECT_EQ(views[1].zone, ZoneName::vo2_max);
  EXPECT_EQ(views[2].zone, ZoneName::anaerobic);

  // The expected record sets just the fields that apply. The comparison covers the whole record,
  // so a distance that appeared on a timed block would fail it too.
  WorkoutBlockView ramp;
  ramp.kind = BlockViewKind::power;
  ramp.duration_s = 600;
  ramp.from_permille = 500;
  ramp.to_permille = 950;
  ramp.zone = ZoneName::threshold;  // of where it ends
  ramp.set_position = SetPosition{2, 4, SetPart::off};
  ramp.cadence_cue = CadenceCue{85, 95};
  EXPECT_EQ(views[3], ramp);

  // No powers and no zone are set: a free ride has no target to place in a zone, and the 500 it
  // counts for in the summary must not show up here.
  WorkoutBlockView free;
  free.kind = BlockViewKind::free;
  free.duration_s = 120;
  EXPECT_EQ(views[4], free);
  EXPECT_EQ(views[5].kind, BlockViewKind::max_effort);
  EXPECT_EQ(views[5].zone, std::nullopt);
  // A distance block fills `distance_m` and leaves the duration at 0. Its zone still comes from
  // the end power, here 700.
  EXPECT_EQ(views[6].distance_m, 2000U);
  EXPECT_EQ(views[6].duration_s, 0U);
  EXPECT_EQ(views[6].zone, ZoneName::endurance);
}

TEST(BlockView, Words) {
  // The pairs sit on both sides of each boundary. A zone's lower bound belongs to it, so 559 is
  // still recovery and 560 is endurance. The last zone has no upper bound and takes the largest
  // 16-bit value.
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

TEST(WorkoutBlockView, WritesEveryKeyInItsOrder) {
  const auto views = block_view(workout_of({in_set(with_cadence(power_block(600, 500, 950), 85, 95), 2, 4, false),
                                            free_ride(120), distance_block(2000, 500, 700)})
                                    .blocks);
  ASSERT_EQ(views.size(), 3U);
  // Values that don't apply are written as null and their keys stay. The timed blocks have a null
  // distance, while the distance block has a duration of 0 and not null.
  const char* want[] = {
      R"({"kind":"power","duration_s":600,"distance_m":null,"from_permille":500,"to_permille":950,)"
      R"("zone":"threshold","set_position":{"repeat":2,"of":4,"part":"off"},)"
      R"("cadence_cue":{"low_rpm":85,"high_rpm":95}})",
      R"({"kind":"free","duration_s":120,"distance_m":null,"from_permille":null,"to_permille":null,"zone":null,)"
      R"("set_position":null,"cadence_cue":null})",
      R"({"kind":"power","duration_s":0,"distance_m":2000,"from_permille":500,"to_permille":700,)"
      R"("zone":"endurance","set_position":null,"cadence_cue":null})",
  };
  // Direct writing keeps the record's own key order, starting with `kind`. The generic value below
  // has the same content in another order, so the two texts can't be compared with each other.
  for (std::size_t i = 0; i < views.size(); ++i) EXPECT_EQ(wire::to_json_text(views[i]), want[i]) << i;
  // A plan kept as a generic value lists every object's keys in byte order.
  EXPECT_EQ(wire::to_json_text(wire::to_value(views[0])),
            R"({"cadence_cue":{"high_rpm":95,"low_rpm":85},"distance_m":null,"duration_s":600,"from_permille":500,)"
            R"("kind":"power","set_position":{"of":4,"part":"off","repeat":2},"to_permille":950,"zone":"threshold"})");
  // A kept plan reads back as the blocks it was written from.
  auto back = wire::from_value<std::vector<WorkoutBlockView>>(wire::to_value(views));
  // Reading can fail, so the result is tested before it is dereferenced, and the reader's own
  // message is printed on failure.
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, views);
}

TEST(WorkoutListItem, TheLengthClassFollowsTheDuration) {
  // Upper limits are inclusive: 1800 s is still `up_to_30`, and one second more moves to the next
  // class. The largest 32-bit length, where the summary saturates, must land in `over_60`.
  const std::pair<std::uint32_t, WorkoutLength> cases[] = {
      {0, WorkoutLength::up_to_30},     {1800, WorkoutLength::up_to_30}, {1801, WorkoutLength::up_to_45},
      {2700, WorkoutLength::up_to_45},  {2701, WorkoutLength::up_to_60}, {3600, WorkoutLength::up_to_60},
      {3601, WorkoutLength::over_60},   {0xFFFFFFFFU, WorkoutLength::over_60},
  };
  for (const auto& [seconds, length] : cases) EXPECT_EQ(workout_length(seconds), length) << seconds;
}

TEST(WorkoutListItem, CategoryCodes) {
  // Codes run from 0 to 8. The first number past the end and the `NO_CATEGORY` marker both give no
  // category, so neither reaches the list as a word.
  EXPECT_EQ(workout_category(0), WorkoutCategory::recovery);
  EXPECT_EQ(workout_category(3), WorkoutCategory::sweet_spot);
  EXPECT_EQ(workout_category(8), WorkoutCategory::test);
  EXPECT_EQ(workout_category(9), std::nullopt);
  EXPECT_EQ(workout_category(NO_CATEGORY), std::nullopt);
}

TEST(WorkoutListItem, AnImportedWorkoutWritesNullCategoryAndTest) {
  // `category`, `featured`, `rider_ftp_w` and `ftp_test` are left unset on purpose, so the text
  // below also fixes how their defaults are written: null, false, 0 and null.
  WorkoutListItem item;
  item.id = "imported:ab";
  item.name = "Hill \"repeats\"";
  item.length = workout_length(1801);
  item.duration_s = 1801;
  item.intensity_factor_permille = 812;
  item.training_stress = 33;
  item.partial = true;
  item.blocks = block_view(workout_of({steady(1801, 760)}).blocks);
  // Kept in a variable because the import at the end must embed exactly this text as its
  // `summary`.
  const std::string listed =
      R"({"id":"imported:ab","name":"Hill \"repeats\"","category":null,"featured":false,"length":"up_to_45",)"
      R"("duration_s":1801,"intensity_factor_permille":812,"training_stress":33,"partial":true,"rider_ftp_w":0,)"
      R"("blocks":[{"kind":"power","duration_s":1801,"distance_m":null,"from_permille":760,"to_permille":760,)"
      R"("zone":"tempo","set_position":null,"cadence_cue":null}],"ftp_test":null})";
  EXPECT_EQ(wire::to_json_text(item), listed);

  // The same item with the optional fields filled. Clearing the blocks shows that an empty list is
  // written as [] and not as null.
  WorkoutListItem ramp = item;
  ramp.category = WorkoutCategory::test;
  ramp.featured = true;
  ramp.ftp_test = FtpTestProtocol::ramp;
  ramp.blocks.clear();
  const std::string text = wire::to_json_text(ramp);
  EXPECT_NE(text.find(R"("category":"test","featured":true,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("blocks":[],"ftp_test":"ramp"})"), std::string::npos) << text;

  // Quotes inside a warning are escaped just like those in the workout's name.
  EXPECT_EQ(wire::to_json_text(WorkoutImport{item, {"Unknown element \"foo\" skipped"}}),
            R"({"summary":)" + listed + R"(,"warnings":["Unknown element \"foo\" skipped"]})");
}

}  // namespace
}  // namespace kestrun::workout
