// The shipped library against its table, the texts it carries, the two
// fatal faults of a broken table, and workout ids.
#include "kestrun/workout/library.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <string>

#include "../src/builtin_workout_files.hpp"
#include "kestrun/workout/ftp_test.hpp"
#include "kestrun/workout/summary.hpp"

namespace kestrun::workout {
namespace {

// Holds the expected shape of the shipped workout library and compares what builtin_workouts()
// returns with it, entry by entry and in order. The embedded texts are also parsed directly, so
// that their warnings show and the set of files can be matched with the table. Further tests feed
// read_library() small tables of their own to reach its fatal paths, and the last ones pin down
// how workout ids are formed and taken apart.
struct Row {
  std::string_view slug;
  std::string_view name;
  std::uint8_t category;
  std::uint32_t duration_s;
};

// These are the numbers the parsed workouts carry in their category field, so a changed value here
// fails the comparison.
constexpr std::uint8_t RECOVERY = 0, ENDURANCE = 1, TEMPO = 2, SWEET_SPOT = 3, THRESHOLD = 4, VO2MAX = 5,
                       ANAEROBIC = 6, SPRINT = 7, TEST = 8;

// The order is part of the expectation, since row i is compared with library entry i. Durations
// are the sum of all blocks in seconds: the ramp test is 300 + 40 * 60 + 300 = 3000, and
// vo2max-30-30 is 600 + 12 * 60 + 300 = 1620.
constexpr std::array<Row, 40> TABLE{{
    {"easy-spin", "Easy Spin", RECOVERY, 1200},
    {"endurance-foundation", "Endurance Foundation", ENDURANCE, 3600},
    {"tempo-tune-up", "Tempo Tune-Up", TEMPO, 2400},
    {"sweet-spot-intervals", "Sweet Spot Intervals", SWEET_SPOT, 3300},
    {"threshold-2x15", "Threshold 2x15", THRESHOLD, 2700},
    {"vo2max-30-30", "VO2max 30/30", VO2MAX, 1620},
    {"anaerobic-attacks", "Anaerobic Attacks", ANAEROBIC, 1560},
    {"sprint-openers", "Sprint Openers", SPRINT, 1680},
    {"century-endurance", "Century Endurance", ENDURANCE, 4500},
    {"recovery-spin-short", "Recovery Spin (Short)", RECOVERY, 900},
    {"ftp-ramp-test", "Ramp test", TEST, 3000},
    {"endurance-social", "Endurance Social", ENDURANCE, 3300},
    {"endurance-two-hours", "Endurance Two Hours", ENDURANCE, 8100},
    {"endurance-long", "Long Endurance", ENDURANCE, 11700},
    {"endurance-epic", "Endurance Epic", ENDURANCE, 17400},
    {"tempo-taster", "Tempo Taster", TEMPO, 2100},
    {"tempo-2x20", "Tempo 2x20", TEMPO, 3600},
    {"tempo-3x30", "Tempo 3x30", TEMPO, 6900},
    {"tempo-3x35", "Tempo 3x35", TEMPO, 8100},
    {"sweet-spot-starter", "Sweet Spot Starter", SWEET_SPOT, 2160},
    {"sweet-spot-2x20", "Sweet Spot 2x20", SWEET_SPOT, 3600},
    {"sweet-spot-2x30", "Sweet Spot 2x30", SWEET_SPOT, 4800},
    {"sweet-spot-2x45", "Sweet Spot 2x45", SWEET_SPOT, 6900},
    {"threshold-introduction", "Threshold Introduction", THRESHOLD, 1920},
    {"threshold-3x8", "Threshold 3x8", THRESHOLD, 2940},
    {"threshold-2x20", "Threshold 2x20", THRESHOLD, 3600},
    {"threshold-over-unders", "Threshold Over-Unders", THRESHOLD, 4080},
    {"threshold-2x30", "Threshold 2x30", THRESHOLD, 5100},
    {"vo2max-starter", "VO2max Starter", VO2MAX, 1380},
    {"vo2max-6x30-30", "VO2max 6x30/30", VO2MAX, 1260},
    {"vo2max-8x1", "VO2max 8x1", VO2MAX, 1860},
    {"vo2max-4x4", "VO2max 4x4", VO2MAX, 2820},
    {"anaerobic-introduction", "Anaerobic Introduction", ANAEROBIC, 1440},
    {"anaerobic-8x30", "Anaerobic 8x30", ANAEROBIC, 2340},
    {"anaerobic-5x1", "Anaerobic 5x1 min", ANAEROBIC, 2100},
    {"anaerobic-6x90", "Anaerobic 6x90s", ANAEROBIC, 3060},
    {"sprint-starts", "Sprint Starts", SPRINT, 1620},
    {"sprint-6x10", "Sprint 6x10", SPRINT, 1980},
    {"sprint-8x15", "Sprint 8x15", SPRINT, 2340},
    {"sprint-power-repeats", "Sprint Power Repeats", SPRINT, 3060},
}};

std::uint32_t total_seconds(const Workout& workout) {
  std::uint32_t total = 0;
  for (const WorkoutBlock& block : workout.blocks) {
    // A distance block's length is in metres and would make the sum meaningless. The expectation
    // only records a failure, so the loop still adds up every block.
    EXPECT_EQ(block.kind, BlockKind::time);
    total += block.length;
  }
  return total;
}

// Returns a reference into the caller's vector, so the vector must outlive it; the tests keep the
// library in a local variable for this reason. An unknown slug records a failure and falls back to
// the first entry, so the library must not be empty.
const LibraryEntry& entry(const std::vector<LibraryEntry>& library, std::string_view slug) {
  for (const LibraryEntry& e : library) {
    if (e.slug == slug) return e;
  }
  ADD_FAILURE() << "no entry " << slug;
  return library.front();
}

WorkoutBlock power(std::uint32_t length, std::uint16_t from, std::uint16_t to,
                   std::optional<CadenceCue> cadence = std::nullopt,
                   std::optional<SetPosition> set = std::nullopt) {
  return WorkoutBlock{.kind = BlockKind::time,
                      .length = length,
                      .target = PowerRange{from, to},
                      .set = set,
                      .cadence = cadence,
                      .cues = {}};
}

// A single cadence is a range whose two ends are equal.
CadenceCue rpm(std::uint8_t value) { return CadenceCue{value, value}; }

TEST(BuiltinWorkouts, FollowTheTableInOrder) {
  const auto library = builtin_workouts();
  // The sizes must match before the loop indexes both lists, so this check has to stop the test.
  ASSERT_EQ(library.size(), TABLE.size());
  for (std::size_t i = 0; i < TABLE.size(); ++i) {
    const Row& row = TABLE[i];
    const LibraryEntry& e = library[i];
    // Adds the slug to any failure message from this round of the loop, since the expectations
    // alone would not say which workout failed.
    SCOPED_TRACE(row.slug);
    EXPECT_EQ(e.slug, row.slug);
    EXPECT_EQ(e.id.text(), "builtin:" + std::string(row.slug));
    EXPECT_EQ(e.workout.name, row.name);
    EXPECT_EQ(e.workout.category, row.category);
    EXPECT_EQ(total_seconds(e.workout), row.duration_s);
    EXPECT_EQ(e.workout.author, "Dovozudi");
    EXPECT_FALSE(e.workout.description.empty());
    EXPECT_FALSE(e.workout.ftp_override_w.has_value());
  }
}

TEST(BuiltinWorkouts, FourAreFeaturedAndOneIsTheRampTest) {
  std::vector<std::string> featured;
  std::vector<std::string> ftp_tests;
  for (const LibraryEntry& e : builtin_workouts()) {
    if (e.featured) featured.push_back(e.slug);
    if (e.ftp_test) ftp_tests.push_back(e.slug);
  }
  // The slugs are collected in library order, so moving an entry can fail this comparison as well
  // as changing a flag.
  EXPECT_EQ(featured, (std::vector<std::string>{"endurance-foundation", "sweet-spot-intervals", "vo2max-30-30",
                                                "sprint-openers"}));
  EXPECT_EQ(ftp_tests, std::vector<std::string>{"ftp-ramp-test"});
}

// Warnings are dropped by the library, so the carried texts are read here
// directly: a shipped text must be tidy, and none may lie unused.
TEST(BuiltinWorkouts, EveryCarriedTextParsesWithoutWarningsAndIsInTheTable) {
  std::set<std::string> expected;
  // A carried file is named after its slug with .zwo added. Comparing the two sets finds both a
  // row without a file and a file without a row.
  for (const Row& row : TABLE) expected.insert(std::string(row.slug) + ".zwo");
  std::set<std::string> carried;
  for (const EmbeddedFile& file : detail::builtin_workout_files()) {
    SCOPED_TRACE(file.name);
    carried.insert(std::string(file.name));
    auto parsed = parse_zwo(file.text);
    // This has to stop the test, because the warnings are then read through parsed, which holds no
    // value after an error.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
    for (const ZwoWarning& warning : parsed->second) ADD_FAILURE() << warning.text();
  }
  EXPECT_EQ(carried, expected);
}

TEST(BuiltinWorkouts, TheRampTestIsTheProtocolRamp) {
  const auto library = builtin_workouts();
  const Workout& ramp = entry(library, "ftp-ramp-test").workout;
  // The shape check alone would also accept a ramp with fewer steps or other end blocks, so the
  // blocks are compared exactly as well.
  EXPECT_TRUE(check_ramp_test(ramp).has_value());

  std::vector<WorkoutBlock> expected{power(300, 400, 500)};
  for (std::uint16_t step = 0; step < 40; ++step) {
    // The sum is computed as int and has to be cast back to 16 bits; the largest value, 560 + 60 *
    // 39 = 2900, fits.
    const auto permille = static_cast<std::uint16_t>(560 + 60 * step);
    expected.push_back(power(60, permille, permille));
  }
  expected.push_back(power(300, 500, 350));
  EXPECT_EQ(ramp.blocks, expected);
}

TEST(BuiltinWorkouts, SweetSpotIntervalsAndVo2max3030AreAsDescribed) {
  const auto library = builtin_workouts();
  const Workout& sweet_spot = entry(library, "sweet-spot-intervals").workout;
  EXPECT_EQ(sweet_spot.blocks, (std::vector<WorkoutBlock>{
                                   power(600, 500, 750, rpm(85)),
                                   power(900, 900, 900, rpm(92)),
                                   power(300, 550, 550, rpm(85)),
                                   power(900, 900, 900, rpm(92)),
                                   power(600, 900, 500),
                               }));

  const Workout& thirty_thirty = entry(library, "vo2max-30-30").workout;
  // One warm-up, 12 pairs and one cool-down make 26 blocks. The loop indexes up to block 24, so a
  // wrong size must end the test here.
  ASSERT_EQ(thirty_thirty.blocks.size(), 26u);
  EXPECT_EQ(thirty_thirty.blocks.front().length, 600u);
  for (std::uint16_t i = 0; i < 12; ++i) {
    const auto repetition = static_cast<std::uint16_t>(i + 1);
    // Pair i sits at 1 + 2 * i and 2 + 2 * i, after the warm-up at 0: the first pair is blocks 1
    // and 2, the last is 23 and 24. Repetitions count from 1, and both halves of a pair carry the
    // same number.
    EXPECT_EQ(thirty_thirty.blocks[1 + 2 * i], power(30, 1150, 1150, rpm(95), SetPosition{repetition, 12, SetPart::on}));
    EXPECT_EQ(thirty_thirty.blocks[2 + 2 * i], power(30, 500, 500, rpm(85), SetPosition{repetition, 12, SetPart::off}));
  }
  EXPECT_EQ(thirty_thirty.blocks.back().length, 300u);
}

TEST(BuiltinWorkouts, SweetSpotIntervalsSummary) {
  const auto library = builtin_workouts();
  // The figures agree with each other: 0.817 squared times 3300 / 3600 hours times 100 is about
  // 61.
  EXPECT_EQ(workout_summary(entry(library, "sweet-spot-intervals").workout),
            (WorkoutSummary{.duration_s = 3300, .intensity_factor_permille = 817, .training_stress = 61,
                            .partial = false}));
}

TEST(BuiltinWorkouts, EachCallParsesAfresh) {
  const auto first = builtin_workouts();
  const auto second = builtin_workouts();
  ASSERT_EQ(first.size(), second.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    // Both results are alive at once and compared in full, so a call that altered what a later one
    // returns would show here.
    EXPECT_EQ(first[i].id, second[i].id);
    EXPECT_EQ(first[i].workout, second[i].workout);
  }
}

// The library ends the program rather than ship a broken workout.
TEST(ReadLibraryDeathTest, ABrokenTextOrRampEndsTheProgram) {
  // In this style the death test runs in a freshly started copy of the test program instead of
  // continuing from a bare fork, which matters if other threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::array<LibraryText, 1> unparsable{{{"no-blocks", "<workout_file><workout/></workout_file>"}}};
  EXPECT_DEATH(read_library(unparsable),
               "shipped library file no-blocks failed to parse: the workout has no blocks left to ride");

  // The second step rises by the right 60 permille, from 560 to 620, and only its 61 s length is
  // wrong. With the warm-up as block 0 it is block 2, the index the message must name. The last
  // flag marks the entry as an FTP test, which turns the check on.
  const std::array<LibraryText, 1> not_a_ramp{{
      {"uneven-ramp",
       "<workout_file><workout>"
       "<Warmup Duration=\"300\" PowerLow=\"0.4\" PowerHigh=\"0.5\"/>"
       "<SteadyState Duration=\"60\" Power=\"0.56\"/>"
       "<SteadyState Duration=\"61\" Power=\"0.62\"/>"
       "<Cooldown Duration=\"300\" PowerLow=\"0.5\" PowerHigh=\"0.35\"/>"
       "</workout></workout_file>",
       false, true},
  }};
  // The expected text is a regular expression, and the braces around block_index are special
  // characters there, so a dot stands in for each.
  EXPECT_DEATH(read_library(not_a_ramp), "shipped library file uneven-ramp fails its FTP test check: WrongDuration . block_index: 2 .");
}

TEST(ReadLibrary, TheRampCheckRunsOnlyOnTheFlaggedEntry) {
  // The 90 s middle block would fail the ramp check with a wrong duration, so the table loads only
  // if that check is left out for an entry not marked as a test.
  const char* uneven =
      "<workout_file><workout>"
      "<SteadyState Duration=\"60\" Power=\"0.5\"/>"
      "<SteadyState Duration=\"90\" Power=\"0.9\"/>"
      "<SteadyState Duration=\"60\" Power=\"0.5\"/>"
      "</workout></workout_file>";
  const std::array<LibraryText, 1> table{{{"not-a-test", uneven, true, false}}};
  const auto library = read_library(table);
  ASSERT_EQ(library.size(), 1u);
  EXPECT_EQ(library[0].id.text(), "builtin:not-a-test");
  EXPECT_TRUE(library[0].featured);
  EXPECT_FALSE(library[0].ftp_test);
}

TEST(WorkoutId, ImportedIsTheSha256OfTheBytesAsGiven) {
  EXPECT_EQ(WorkoutId::imported("").text(),
            "imported:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(WorkoutId::imported("abc").text(),
            "imported:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Nothing is trimmed or normalised, and a NUL byte does not end the text.
  const std::set<WorkoutId> distinct{
      WorkoutId::imported("<workout_file/>"),
      WorkoutId::imported("<workout_file/>\n"),
      WorkoutId::imported("<workout_file/>\r\n"),
      WorkoutId::imported(std::string_view("<workout_file/>\0", 16)),
  };
  // A set drops equal ids, so a size of 4 proves that all of them differ.
  EXPECT_EQ(distinct.size(), 4u);
}

TEST(WorkoutId, ContentHexIsTheRestAfterImported) {
  // The prefix must match exactly, including its case, and what follows is not checked for being
  // hex, so xyz comes back as it is. A bare prefix yields an empty text, which differs from the
  // nullopt of an id that was not imported.
  const std::array<std::pair<std::string_view, std::optional<std::string_view>>, 7> cases{{
      {"imported:", ""},
      {"imported:abc", "abc"},
      {"imported:xyz", "xyz"},
      {"imported:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"builtin:easy-spin", std::nullopt},
      {"Imported:abc", std::nullopt},
      {"", std::nullopt},
  }};
  for (const auto& [text, hex] : cases) {
    // The braces matter: with round brackets this line would declare a function named id instead
    // of a variable.
    const WorkoutId id{std::string(text)};
    EXPECT_EQ(id.content_hex(), hex) << text;
  }
}

TEST(WorkoutId, BuiltinIsThePrefixAndTheSlug) {
  EXPECT_EQ(WorkoutId::builtin("easy-spin"), WorkoutId("builtin:easy-spin"));
  const WorkoutId id = WorkoutId::builtin("easy-spin");
  EXPECT_FALSE(id.content_hex().has_value());
}

}  // namespace
}  // namespace kestrun::workout
