// Road workouts: the carried files, the lookup by id, and reading a file
// with its fillers, refusals and unreadable forms.
#include "kestrun/workout/road.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace kestrun::workout {
namespace {

// A file of one road holding the given workouts (JSON objects, comma-joined).
std::string file_of(std::string_view workouts, std::string_view road = "r") {
  // The arguments go into the JSON as they are, without escaping or checking, so a test can pass
  // broken or odd text and see what parse_road_workout_file makes of it. Several tests compare
  // error columns, which count characters from the start of this one-line text; changing the keys,
  // their order or the spacing here moves those columns.
  return R"({"road_id":")" + std::string(road) + R"(","workouts":[)" + std::string(workouts) + "]}";
}

// Name and description are fixed and short, as the tests vary the id, category and blocks. Nothing
// is escaped here either: a caller who wants a quote inside the id has to write it as JSON, with
// its backslash.
std::string road_workout_of(std::string_view id, std::string_view blocks, std::string_view category = "tempo") {
  return R"({"id":")" + std::string(id) + R"(","name":"N","description":"D","category":")" +
         std::string(category) + R"(","blocks":[)" + std::string(blocks) + "]}";
}

// `target` is raw JSON, so a string needs its own quotes, as in the default. That lets tests pass
// an object, a number or null in the same place.
std::string block_of(std::uint32_t from_m, std::uint32_t to_m, std::string_view target = "\"free\"") {
  return R"({"from_m":)" + std::to_string(from_m) + R"(,"to_m":)" + std::to_string(to_m) + R"(,"target":)" +
         std::string(target) + "}";
}

// "ok", or the error text.
std::string outcome(const std::string& text) {
  auto r = parse_road_workout_file(text);
  return r ? std::string("ok") : r.error().text();
}

// Adding lengths gives metres only if all the blocks are distance blocks, which the caller checks
// block by block. The 0u start keeps the sum unsigned.
std::uint32_t total_m(const Workout& w) {
  return std::accumulate(w.blocks.begin(), w.blocks.end(), 0u,
                         [](std::uint32_t sum, const WorkoutBlock& b) { return sum + b.length; });
}

TEST(RoadWorkouts, EveryCarriedWorkoutInRoadOrder) {
  struct Row {
    const char* id;
    const char* name;
    std::uint8_t category;
    std::size_t blocks;
    std::uint32_t total_m;
  };
  // The order of the rows is part of the test: all_road_workouts() is compared with them by
  // position, so a new workout needs its row in the matching place. The total is the sum of the
  // block lengths including fillers, and a workout may cover less than another on the same road,
  // such as 28000 m against 56000 m.
  const Row rows[] = {
      {"road:stallwies:threshold-climbs", "Stallwies Threshold Climbs", 4, 5, 8974},
      {"road:stallwies:sweet-spot-climbs", "Stallwies Sweet Spot Climbs", 3, 5, 8974},
      {"road:stallwies:valley-endurance", "Stallwies Endurance Road", 1, 1, 8974},
      {"road:berlin-landmarks:lap-endurance", "Berlin Landmarks Endurance Lap", 1, 1, 18800},
      {"road:berlin-landmarks:flat-tempo", "Berlin Landmarks Tempo", 2, 7, 18800},
      {"road:havel-loop:havel-endurance", "Havel Loop Endurance Ride", 1, 1, 56000},
      {"road:havel-loop:havel-sweet-spot", "Havel Loop Sweet Spot", 3, 5, 28000},
      {"road:loisach:valley-endurance", "Loisach Valley Endurance", 1, 1, 48400},
      {"road:loisach:valley-sweet-spot", "Loisach Valley Sweet Spot Rises", 3, 6, 33000},
      {"road:london-landmarks:lap-endurance", "London Landmarks Endurance Lap", 1, 1, 11700},
      {"road:london-landmarks:riverside-tempo", "London Landmarks Tempo", 2, 6, 11700},
      {"road:munich-landmarks:lap-endurance", "Munich Landmarks Endurance Lap", 1, 1, 11700},
      {"road:munich-landmarks:city-sweet-spot", "Munich Landmarks Sweet Spot", 3, 5, 11700},
      {"road:nyc-central-park:park-endurance", "Central Park Endurance Loop", 1, 1, 14000},
      {"road:nyc-central-park:park-hills-threshold", "Central Park Threshold Hills", 4, 5, 8500},
      {"road:paris-seine:seine-endurance", "Paris Seine Endurance Lap", 1, 1, 12100},
      {"road:paris-seine:quay-and-rise-vo2max", "Paris Seine VO2max Efforts", 5, 7, 9500},
  };
  const auto all = all_road_workouts();
  // The loop uses the index of `all` to read `rows`, so a difference in size has to stop the test
  // before it starts.
  ASSERT_EQ(all.size(), std::size(rows));
  for (std::size_t i = 0; i < all.size(); ++i) {
    const RoadWorkout& w = all[i];
    const Row& row = rows[i];
    EXPECT_EQ(w.id, row.id);
    // An id is "road:", the road's id, a colon and the workout's own id. The substring starts at
    // the last colon and includes it, so "road:loisach:valley-endurance" contributes
    // ":valley-endurance".
    EXPECT_EQ(w.id, "road:" + w.road_id + w.id.substr(w.id.rfind(':'))) << w.id;
    EXPECT_EQ(w.workout.name, row.name) << w.id;
    EXPECT_EQ(w.workout.category, row.category) << w.id;
    EXPECT_EQ(w.workout.blocks.size(), row.blocks) << w.id;
    EXPECT_EQ(total_m(w.workout), row.total_m) << w.id;
    // The author does not come from the files: a workout with an "author" key is unreadable, as a
    // later test shows. The FTP override in the next check has no key in the file format either.
    EXPECT_EQ(w.workout.author, "Dovozudi");
    EXPECT_FALSE(w.workout.ftp_override_w.has_value());
    EXPECT_FALSE(w.workout.description.empty()) << w.id;
    EXPECT_FALSE(w.filmed) << w.id;
    // No carried file leaves a gap, and each block has a power target and its cue.
    for (const WorkoutBlock& b : w.workout.blocks) {
      EXPECT_EQ(b.kind, BlockKind::distance) << w.id;
      EXPECT_TRUE(std::holds_alternative<PowerRange>(b.target)) << w.id;
      // This has to stop the test when it fails, because the next check reads the first cue.
      ASSERT_EQ(b.cues.size(), 1u) << w.id;
      EXPECT_EQ(b.cues[0].offset, 0u) << w.id;
      EXPECT_FALSE(b.set.has_value());
    }
    // The lookup reads the same workout from the road's file alone.
    EXPECT_EQ(road_workout_by_id(w.id), w) << w.id;
  }
}

TEST(RoadWorkouts, LoisachValleySweetSpot) {
  const auto w = road_workout_by_id("road:loisach:valley-sweet-spot");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->road_id, "loisach");
  EXPECT_EQ(w->workout.name, "Loisach Valley Sweet Spot Rises");
  EXPECT_EQ(w->workout.category, 3);
  EXPECT_EQ(w->workout.author, "Dovozudi");
  EXPECT_FALSE(w->workout.ftp_override_w.has_value());
  ASSERT_EQ(w->workout.blocks.size(), 6u);
  // Members not named here keep their defaults, and the comparison covers the whole block, so an
  // unexpected value in one of them would fail as well.
  const WorkoutBlock first{
      .kind = BlockKind::distance,
      .length = 3000,
      .target = PowerRange{500, 700},
      .cadence = CadenceCue{85, 95},
      .cues = {TextCue{"Warm up", 0}},
  };
  EXPECT_EQ(w->workout.blocks[0], first);
  // The recovery between the rises has no cadence range.
  EXPECT_FALSE(w->workout.blocks[3].cadence.has_value());
  // The PowerRange is wrapped in BlockTarget because a variant compares only with another variant.
  // Equal ends mean a steady 550 permille.
  EXPECT_EQ(w->workout.blocks[3].target, BlockTarget(PowerRange{550, 550}));
}

// A workout of a single block that begins at 0 m gets no filler, so one block covers all 8974 m.
TEST(RoadWorkouts, StallwiesValleyEnduranceIsOneBlock) {
  const auto w = road_workout_by_id("road:stallwies:valley-endurance");
  ASSERT_TRUE(w.has_value());
  ASSERT_EQ(w->workout.blocks.size(), 1u);
  EXPECT_EQ(w->workout.blocks[0].length, 8974u);
  EXPECT_EQ(w->workout.blocks[0].target, BlockTarget(PowerRange{650, 650}));
}

TEST(RoadWorkouts, LookupsThatFindNothing) {
  // Most of these ids are a small change away from the existing "road:loisach:valley-endurance": a
  // missing part, a part too many, another prefix or one capital letter. The lookup has to match
  // the whole id, case included, and answer with an empty optional.
  const char* ids[] = {
      "road:loisach",
      "road:loisach:",
      "road:Loisach:valley-endurance",
      "road:unknown:x",
      "loisach:valley-endurance",
      "builtin:valley-endurance",
      "Road:loisach:valley-endurance",
      "road:loisach:valley-endurance:x",
      "road:loisach:Valley-endurance",
      "road::valley-endurance",
      "road:",
      "",
  };
  for (const char* id : ids) EXPECT_FALSE(road_workout_by_id(id).has_value()) << id;
}

TEST(RoadWorkoutFile, BlocksBecomeDistanceBlocksWithFillers) {
  // The file is written out here because file_of has no "filmed" key. With "filmed" ahead of
  // "road_id" and "to_permille" ahead of "from_permille", it also shows that the order of keys
  // does not matter.
  const std::string text =
      R"({"filmed":true,"road_id":"r","workouts":[)" +
      road_workout_of("w",
                 block_of(200, 1000, R"({"to_permille":700,"from_permille":500})") + "," +
                     R"({"from_m":1100,"to_m":1500,"target":"max_effort","cadence":{"low_rpm":90,"high_rpm":80},"cue":"Go"},)" +
                     R"({"from_m":1500,"to_m":1600,"target":"free","cadence":null,"cue":null})",
                 "sweet_spot") +
      "]}";
  auto r = parse_road_workout_file(text);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_EQ(r->size(), 1u);
  const RoadWorkout& w = (*r)[0];
  EXPECT_EQ(w.id, "road:r:w");
  EXPECT_EQ(w.road_id, "r");
  EXPECT_TRUE(w.filmed);
  EXPECT_EQ(w.workout.name, "N");
  EXPECT_EQ(w.workout.description, "D");
  EXPECT_EQ(w.workout.category, 3);
  // The file gives positions and the workout holds lengths, so 200 to 1000 m becomes 800 m. Three
  // blocks turn into five: the gaps from 0 to 200 m and from 1000 to 1100 m are filled with a
  // steady 550 permille. The blocks that meet at 1500 m get nothing between them, and a null
  // cadence or cue counts as absent.
  const std::vector<WorkoutBlock> blocks = {
      // A first block after 0 m gets a filler from the start of the road.
      {.kind = BlockKind::distance, .length = 200, .target = PowerRange{550, 550}},
      {.kind = BlockKind::distance, .length = 800, .target = PowerRange{500, 700}},
      {.kind = BlockKind::distance, .length = 100, .target = PowerRange{550, 550}},
      // The cadence range is kept as written, low above high included.
      {.kind = BlockKind::distance,
       .length = 400,
       .target = MaxEffort{},
       .cadence = CadenceCue{90, 80},
       .cues = {TextCue{"Go", 0}}},
      {.kind = BlockKind::distance, .length = 100, .target = FreeRide{false}},
  };
  // Nothing is added after the last block.
  EXPECT_EQ(w.workout.blocks, blocks);
}

TEST(RoadWorkoutFile, WorkoutsKeepTheirOrderAndCategories) {
  // The category is matched loosely: "sweet_spot" and "sweet spot" both give 3, a capital letter
  // does no harm, and "vo2_max" gives 5. The ids in a file, by contrast, are kept as written, and
  // so is the order of its workouts.
  const std::string text = file_of(road_workout_of("a", block_of(0, 1), "sweet_spot") + "," +
                                   road_workout_of("b", block_of(0, 1), "sweet spot") + "," +
                                   road_workout_of("c", block_of(0, 1), "Threshold") + "," +
                                   road_workout_of("d", block_of(0, 1), "vo2_max"),
                                   "road-x");
  auto r = parse_road_workout_file(text);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_EQ(r->size(), 4u);
  const std::pair<const char*, std::uint8_t> expected[] = {
      {"road:road-x:a", 3}, {"road:road-x:b", 3}, {"road:road-x:c", 4}, {"road:road-x:d", 5}};
  for (std::size_t i = 0; i < r->size(); ++i) {
    EXPECT_EQ((*r)[i].id, expected[i].first);
    EXPECT_EQ((*r)[i].workout.category, expected[i].second) << expected[i].first;
    // Without a "filmed" key the workouts count as not filmed.
    EXPECT_FALSE((*r)[i].filmed);
  }
  // An empty list of workouts is a readable file, unlike a workout with an empty list of blocks,
  // which is refused.
  EXPECT_EQ(outcome(file_of("")), "ok");
}

TEST(RoadWorkoutFile, RefusedWorkouts) {
  // This workout has no fault of its own. Placed ahead of a bad one, it shows that a single
  // refusal fails the whole file: the result is an error, and the good workout is not handed out.
  const std::string ok = road_workout_of("fine", block_of(0, 1000));
  // The cases with two faults fix the order of the checks: repeated id, category, missing blocks,
  // then the blocks one by one. Within a block its own length comes before its position, so a
  // block from 900 to 800 m after one ending at 1000 m is reported as no distance, not as an
  // overlap.
  const std::pair<std::string, std::string> cases[] = {
      {file_of(road_workout_of("w", block_of(0, 1000) + "," + block_of(900, 2000))),
       R"(road workout "w" is refused: a block begins at 900 m, before the one before it ends at 1000 m)"},
      {file_of(road_workout_of("w", block_of(500, 500))),
       R"(road workout "w" is refused: a block runs from 500 m to 500 m, which is no distance)"},
      {file_of(road_workout_of("w", block_of(0, 600) + "," + block_of(600, 600))),
       R"(road workout "w" is refused: a block runs from 600 m to 600 m, which is no distance)"},
      {file_of(road_workout_of("w", block_of(500, 400))),
       R"(road workout "w" is refused: a block runs from 500 m to 400 m, which is no distance)"},
      {file_of(road_workout_of("w", "")), R"(road workout "w" is refused: it has no blocks)"},
      {file_of(ok + "," + road_workout_of("fine", block_of(0, 1))),
       R"(road workout "fine" is refused: its id is used twice in the file)"},
      {file_of(road_workout_of("w", block_of(0, 1), "zone_two")),
       R"(road workout "w" is refused: "zone_two" is not a category)"},
      {file_of(road_workout_of("w", block_of(0, 1), "")), R"(road workout "w" is refused: "" is not a category)"},
      // The id and category are quoted with their escapes.
      {file_of(road_workout_of(R"(a\"b\\c\n)", "")), R"(road workout "a\"b\\c\n" is refused: it has no blocks)"},
      {file_of(road_workout_of("w", block_of(0, 1), R"(hill\"y)")),
       R"(road workout "w" is refused: "hill\"y" is not a category)"},
      // The first workout to fail in file order stops the reading, and its
      // first failing check names the reason.
      {file_of(ok + "," + road_workout_of("second", "", "zone_two") + "," + road_workout_of("third", "")),
       R"(road workout "second" is refused: "zone_two" is not a category)"},
      {file_of(ok + "," + road_workout_of("fine", "", "zone_two")),
       R"(road workout "fine" is refused: its id is used twice in the file)"},
      {file_of(road_workout_of("w", block_of(300, 200) + "," + block_of(0, 100))),
       R"(road workout "w" is refused: a block runs from 300 m to 200 m, which is no distance)"},
      {file_of(road_workout_of("w", block_of(0, 1000) + "," + block_of(900, 800))),
       R"(road workout "w" is refused: a block runs from 900 m to 800 m, which is no distance)"},
  };
  for (const auto& [text, expected] : cases) {
    auto r = parse_road_workout_file(text);
    ASSERT_FALSE(r.has_value()) << text;
    // Refused means that the JSON had the right shape but its content broke a rule; the message
    // then names the workout instead of a line and column.
    EXPECT_EQ(r.error().kind, RoadWorkoutError::Kind::refused) << text;
    EXPECT_EQ(r.error().text(), expected) << text;
  }
}

TEST(RoadWorkoutFile, UnreadableFiles) {
  // The columns are exact and count from 1. The 15 characters of {"road_id":"r"} put a missing
  // "workouts" at column 15, the closing brace, while a repeated "road_id" is reported at column
  // 24, where the second key ends. A change to the helpers' text means counting these again.
  const std::pair<std::string, std::string> cases[] = {
      // Broken JSON.
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"road_id":"r","workouts":[)", "EOF while parsing a list at line 1 column 27"},
      {R"({"road_id":"r","workouts":[]})" "x", "trailing characters at line 1 column 30"},
      {R"({"road_id":"r",,"workouts":[]})", "key must be a string at line 1 column 16"},
      {R"({"road_id":"r","workouts":[],})", "trailing comma at line 1 column 30"},
      {"[\"r\",false,[]", "EOF while parsing a list at line 1 column 13"},
      {"\"r\"", "invalid type: string \"r\", expected struct FileJson at line 1 column 3"},
      // Keys missing, unknown or repeated, at every level.
      {R"({"workouts":[]})", "missing field `road_id` at line 1 column 15"},
      {R"({"road_id":"r"})", "missing field `workouts` at line 1 column 15"},
      {R"({"road_id":"r","workouts":[],"name":"x"})",
       "unknown field `name`, expected one of `road_id`, `filmed`, `workouts` at line 1 column 35"},
      {R"({"road_id":"r","road_id":"r","workouts":[]})", "duplicate field `road_id` at line 1 column 24"},
      {file_of(R"({"id":"w","name":"N","description":"D","category":"tempo","blocks":[],"author":"A"})"),
       "unknown field `author`, expected one of `id`, `name`, `description`, `category`, `blocks` at line 1 "
       "column 105"},
      {file_of(R"({"id":"w","name":"N","description":"D","blocks":[]})"),
       "missing field `category` at line 1 column 78"},
      {file_of(road_workout_of("w", R"({"from_m":0,"to_m":1,"target":"free","note":"x"})")),
       "unknown field `note`, expected one of `from_m`, `to_m`, `target`, `cadence`, `cue` at line 1 column 138"},
      {file_of(road_workout_of("w", R"({"from_m":0,"to_m":1,"target":"free","cadence":{"low_rpm":1,"high_rpm":2,"rpm":3}})")),
       "unknown field `rpm`, expected `low_rpm` or `high_rpm` at line 1 column 173"},
      {file_of(road_workout_of("w", R"({"from_m":0,"from_m":0,"to_m":1,"target":"free"})")),
       "duplicate field `from_m` at line 1 column 115"},
      {file_of(road_workout_of("w", R"({"from_m":0,"target":"free"})")), "missing field `to_m` at line 1 column 123"},
      // Values of the wrong kind or out of range.
      {R"({"road_id":"r","filmed":null,"workouts":[]})",
       "invalid type: null, expected a boolean at line 1 column 28"},
      {R"({"road_id":7,"workouts":[]})", "invalid type: integer `7`, expected a string at line 1 column 12"},
      {file_of(road_workout_of("w", block_of(0, 1) + "," + R"({"from_m":-1,"to_m":1,"target":"free"})")),
       "invalid value: integer `-1`, expected u32 at line 1 column 145"},
      {file_of(road_workout_of("w", R"({"from_m":0,"to_m":4294967296,"target":"free"})")),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 124"},
      {file_of(road_workout_of("w", R"({"from_m":0,"to_m":1.0,"target":"free"})")),
       "invalid type: floating point `1.0`, expected u32 at line 1 column 117"},
      {file_of(road_workout_of("w", R"({"from_m":0,"to_m":1,"target":"free","cadence":{"low_rpm":256,"high_rpm":2}})")),
       "invalid value: integer `256`, expected u8 at line 1 column 156"},
      {file_of(road_workout_of("w", R"({"from_m":0,"to_m":1,"target":"free","cue":5})")),
       "invalid type: integer `5`, expected a string at line 1 column 139"},
      {file_of(R"({"id":"w","name":"N","description":"D","category":7,"blocks":[]})"),
       "invalid type: integer `7`, expected a string at line 1 column 78"},
  };
  for (const auto& [text, expected] : cases) {
    auto r = parse_road_workout_file(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().kind, RoadWorkoutError::Kind::unreadable) << text;
    // The text is a fixed opening followed by the parser's own message, so the table lists only
    // the second part.
    EXPECT_EQ(r.error().text(), "a road workout file could not be read: " + expected) << text;
  }
}

// A target is an object with exactly the two permille keys, "free" or "max_effort". Anything else
// gets one common message that does not say what was wrong, even where the same fault elsewhere in
// the file, such as a repeated key, is named.
TEST(RoadWorkoutFile, TargetsOfNoneOfTheThreeFormsAreUnreadable) {
  // Each entry misses a valid form by a little: a key too many, too few or repeated, 65536 as one
  // more than 16 bits can hold, a capital letter, or the right word inside an object or array.
  // Null is no target, though it is accepted for cadence and cue.
  const char* targets[] = {
      R"({"from_permille":500,"to_permille":700,"extra":1})",
      R"({"from_permille":500})",
      R"({"from_permille":500,"to_permille":65536})",
      R"({"from_permille":500,"from_permille":500,"to_permille":700})",
      R"("hard")",
      R"("Free")",
      R"({"free":null})",
      R"(["free"])",
      R"(700)",
      R"(null)",
  };
  for (const char* target : targets) {
    const std::string text = file_of(road_workout_of("w", block_of(0, 1, target)));
    auto r = parse_road_workout_file(text);
    ASSERT_FALSE(r.has_value()) << target;
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix. The column after it changes with the length of the target and is left out of the
    // comparison.
    EXPECT_EQ(r.error().text().rfind("a road workout file could not be read: data did not match any variant of "
                                     "untagged enum TargetJson at line 1 column ",
                                     0),
              0u)
        << target << ": " << r.error().text();
  }
}

}  // namespace
}  // namespace kestrun::workout
