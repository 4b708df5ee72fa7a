// The workouts folder on real files: imports stored once under their
// content's digest, listings that skip what they cannot use, the three
// refusals of a removal, loads, and writes that fail part way.
#include "kestrun/client/workouts/workouts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kestrun/runtime/log.hpp"
#include "kestrun/testing/temp_dir.hpp"

namespace kestrun::client {
namespace {

namespace fs = std::filesystem;
using kestrun::testing::TempDir;
using workout::WorkoutId;

constexpr std::string_view kWorkoutsSteady =
    "<workout_file><name>Steady</name><workout>"
    "<SteadyState Duration=\"300\" Power=\"0.75\"/>"
    "</workout></workout_file>";
constexpr std::string_view kRamp =
    "<workout_file><name>Ramp</name><workout>"
    "<Warmup Duration=\"600\" PowerLow=\"0.5\" PowerHigh=\"0.75\"/>"
    "</workout></workout_file>";

// A set, because the order of a directory iterator is unspecified.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// The optional is dereferenced without a check, so this is only for ids that carry a content hex,
// as imported ones do.
std::string file_name(const WorkoutId& id) { return std::string(*id.content_hex()) + ".zwo"; }

std::vector<std::string> names_of(const std::vector<ImportedWorkout>& listed) {
  std::vector<std::string> names;
  for (const auto& item : listed) names.push_back(item.workout.name);
  return names;
}

// Other code may log while a capture is active. Keeping only this target lets the tests count
// events exactly.
std::vector<log::Record> workouts_events(const log::Capture& capture) {
  std::vector<log::Record> records = capture.records();
  std::erase_if(records, [](const log::Record& r) { return r.target != "kestrun_client::workouts"; });
  return records;
}

class WorkoutsFolder : public ::testing::Test {
 protected:
  TempDir dir{"workouts"};
  // Below a parent that does not exist yet: an import makes both.
  fs::path folder = dir / "data/workouts";
};

TEST_F(WorkoutsFolder, TheSameTextTwiceIsOneFileWithOneId) {
  auto first = import_workout_file(folder, kWorkoutsSteady);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  auto second = import_workout_file(folder, kWorkoutsSteady);
  ASSERT_TRUE(second.has_value()) << second.error().text();

  EXPECT_EQ(first->id, WorkoutId::imported(kWorkoutsSteady));
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->workout, first->workout);
  EXPECT_EQ(first->workout.name, "Steady");
  EXPECT_TRUE(first->warnings.empty());
  // The whole folder is compared, so a second copy or a leftover temporary file would fail here
  // too.
  EXPECT_EQ(names_in(folder), std::set<std::string>{file_name(first->id)});
}

TEST_F(WorkoutsFolder, AStoredFileIsTheTextAsReceivedAndIsNeverRewritten) {
  auto imported = import_workout_file(folder, kWorkoutsSteady);
  ASSERT_TRUE(imported.has_value());
  const fs::path file = folder / file_name(imported->id);
  // Cutting the file to 3 bytes makes a rewrite visible: the size would jump back to the full
  // text.
  fs::resize_file(file, 3);  // as if someone had touched it
  ASSERT_TRUE(import_workout_file(folder, kWorkoutsSteady).has_value());
  // The second import succeeded all the same, so its result came from the text passed in and not
  // from the damaged file.
  EXPECT_EQ(fs::file_size(file), 3u);

  fs::remove(file);
  ASSERT_TRUE(import_workout_file(folder, kWorkoutsSteady).has_value());
  // Binary mode keeps the bytes as they are on disk, with no translation of line ends.
  std::ifstream in(file, std::ios::binary);
  const std::string stored{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(stored, kWorkoutsSteady);
}

TEST_F(WorkoutsFolder, ATrailingNewlineIsASecondWorkout) {
  // The id depends on the raw bytes, so one extra newline gives another id and another file, even
  // though the XML says the same.
  const std::string with_newline = std::string(kWorkoutsSteady) + "\n";
  auto plain = import_workout_file(folder, kWorkoutsSteady);
  auto newline = import_workout_file(folder, with_newline);
  ASSERT_TRUE(plain.has_value());
  ASSERT_TRUE(newline.has_value());
  EXPECT_NE(plain->id, newline->id);
  EXPECT_EQ(names_in(folder), (std::set<std::string>{file_name(plain->id), file_name(newline->id)}));

  const auto listed = list_imported_workouts(folder);
  ASSERT_EQ(listed.size(), 2u);
  // The listing order follows the digests in the file names, which the test does not know, so the
  // ids are compared as a set.
  std::set<WorkoutId> ids{listed[0].id, listed[1].id};
  EXPECT_EQ(ids, (std::set<WorkoutId>{plain->id, newline->id}));
}

TEST_F(WorkoutsFolder, AnImportGivesTheReadersWarningsAsText) {
  const std::string untidy =
      "<workout_file><workout><SteadyState Duration=\"299.6\" Power=\"0.75\"/></workout></workout_file>";
  auto imported = import_workout_file(folder, untidy);
  ASSERT_TRUE(imported.has_value());
  ASSERT_EQ(imported->warnings.size(), 1u);
  // The first check ties the text to the reader's own warning, and the one after it pins the
  // wording a rider sees: 299.6 s becomes 300 s.
  EXPECT_EQ(imported->warnings[0], workout::parse_zwo(untidy)->second[0].text());
  EXPECT_TRUE(imported->warnings[0].ends_with("duration 299.6 s rounded to 300 s")) << imported->warnings[0];
}

TEST_F(WorkoutsFolder, ATextThatDoesNotParseIsRefusedAndNothingIsWritten) {
  // A workout without blocks, a power of 250 where the accepted texts use fractions such as 0.75,
  // a document cut short, and no text at all.
  const std::string_view cases[] = {
      "<workout_file><workout></workout></workout_file>",
      "<workout_file><workout><SteadyState Duration=\"300\" Power=\"250\"/></workout></workout_file>",
      "<workout_file><workout>",
      "",
  };
  for (std::string_view text : cases) {
    auto imported = import_workout_file(folder, text);
    ASSERT_FALSE(imported.has_value()) << text;
    EXPECT_EQ(imported.error().text(), workout::parse_zwo(text).error().text());
  }
  // Parsing comes before any work on disk, so a refused text does not even create the folder.
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(WorkoutsFolder, ListingSortsByFileNameAndNamesByContent) {
  ASSERT_TRUE(import_workout_file(folder, kWorkoutsSteady).has_value());
  ASSERT_TRUE(import_workout_file(folder, kRamp).has_value());
  // A copy under a name of someone's choosing still lists under its content.
  fs::copy_file(folder / file_name(WorkoutId::imported(kRamp)), folder / "0-my-ramp.zwo");

  // The map sorts by its key, which gives the file-name order without knowing how the two digests
  // compare.
  std::map<std::string, WorkoutId> by_file{
      {file_name(WorkoutId::imported(kWorkoutsSteady)), WorkoutId::imported(kWorkoutsSteady)},
      {file_name(WorkoutId::imported(kRamp)), WorkoutId::imported(kRamp)},
      {"0-my-ramp.zwo", WorkoutId::imported(kRamp)},
  };
  std::vector<WorkoutId> expected;
  for (const auto& [file, id] : by_file) expected.push_back(id);  // in file-name order

  std::vector<WorkoutId> ids;
  for (const auto& item : list_imported_workouts(folder)) ids.push_back(item.id);
  // The ramp's id appears twice, once for each file: the listing does not merge files with equal
  // content.
  EXPECT_EQ(ids, expected);
}

TEST_F(WorkoutsFolder, ListingSkipsWhatIsNotAWorkoutFile) {
  ASSERT_TRUE(import_workout_file(folder, kWorkoutsSteady).has_value());
  dir.write("data/workouts/notes.txt", kRamp);
  // The extension is matched by case, so .ZWO does not count.
  dir.write("data/workouts/SHOUTED.ZWO", kRamp);
  dir.write("data/workouts/" + file_name(WorkoutId::imported(kRamp)) + ".tmp", kRamp);  // an interrupted write
  dir.write("data/workouts/.zwo", kRamp);                                                 // a hidden file, no extension
  dir.write("data/workouts/noextension", kRamp);
  // The capture starts after the import, so only events from the listing are counted, and at Trace
  // even the least of them would show.
  log::Capture capture(log::Level::Trace);

  EXPECT_EQ(names_of(list_imported_workouts(folder)), std::vector<std::string>{"Steady"});
  // Files that are plainly not workouts are passed over without an event, unlike the broken ones
  // in the next test.
  EXPECT_TRUE(workouts_events(capture).empty());
}

TEST_F(WorkoutsFolder, ListingSkipsFilesThatCannotBeReadOrParsedWithAnEvent) {
  ASSERT_TRUE(import_workout_file(folder, kWorkoutsSteady).has_value());
  // The letters at the front of these names fix the order of the events, so they line up with the
  // expected table below. The good workout may sort anywhere among them, since it logs nothing.
  dir.write("data/workouts/a-broken.zwo", "<workout_file><workout>");
  dir.write("data/workouts/b-no-blocks.zwo", "<workout_file/>");
  // \xe9 is an e with an acute accent in Latin-1, but on its own it is not valid UTF-8, so this
  // file fails while being read and never reaches the parser.
  dir.write("data/workouts/c-latin1.zwo", "<workout_file><name>Caf\xe9</name></workout_file>");
  // A folder with the right extension passes the name filter and fails only when it is read.
  fs::create_directories(folder / "d-folder.zwo");
  log::Capture capture(log::Level::Trace);

  EXPECT_EQ(names_of(list_imported_workouts(folder)), std::vector<std::string>{"Steady"});

  const auto events = workouts_events(capture);
  // The loop below indexes the table by the number of events, so this must stop the test if there
  // are more than four.
  ASSERT_EQ(events.size(), 4u);
  const struct {
    std::string_view file;
    std::string_view message;
    std::string err;
  } expected[] = {
      {"a-broken.zwo", "an imported workout file failed to parse; skipping it",
       workout::parse_zwo("<workout_file><workout>").error().text()},
      {"b-no-blocks.zwo", "an imported workout file failed to parse; skipping it",
       "the workout has no blocks left to ride"},
      {"c-latin1.zwo", "an imported workout file could not be read; skipping it",
       "stream did not contain valid UTF-8"},
      {"d-folder.zwo", "an imported workout file could not be read; skipping it", "Is a directory"},
  };
  for (std::size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(expected[i].file);
    EXPECT_EQ(events[i].level, log::Level::Warn);
    EXPECT_EQ(events[i].message, expected[i].message);
    EXPECT_EQ(events[i].field_text("path"), (folder / expected[i].file).string());
    EXPECT_EQ(events[i].field_text("err"), expected[i].err);
  }
}

TEST_F(WorkoutsFolder, AFolderThatCannotBeListedIsEmpty) {
  EXPECT_TRUE(list_imported_workouts(folder).empty());  // missing
  const fs::path file = dir.write("plain-file", "x");
  // A path that names a plain file is treated like a missing folder: an empty list and no failure.
  EXPECT_TRUE(list_imported_workouts(file).empty());
}

TEST_F(WorkoutsFolder, RemovalRefusesWithItsThreeMessages) {
  // 64 hex digits form a valid content id, so this case gets past the first two checks and fails
  // only because no such file exists.
  const std::string gone(64, 'a');
  const struct {
    std::string id;
    std::string message;
  } cases[] = {
      {"builtin:easy-spin", "cannot remove workout id \"builtin:easy-spin\": it is not an imported workout"},
      {"road:loisach:valley-sweet-spot",
       "cannot remove workout id \"road:loisach:valley-sweet-spot\": it is not an imported workout"},
      {"imported:", "cannot remove workout id \"imported:\": not a valid content id"},
      {"imported:abcg", "cannot remove workout id \"imported:abcg\": not a valid content id"},
      {"imported:../data", "cannot remove workout id \"imported:../data\": not a valid content id"},
      {"imported:" + gone, "unknown workout id \"imported:" + gone + "\""},
  };
  // The folder exists here, so the unknown id is refused for its missing file and not for a
  // missing folder.
  fs::create_directories(folder);
  for (const auto& c : cases) {
    auto removed = remove_imported_workout(folder, c.id);
    ASSERT_FALSE(removed.has_value()) << c.id;
    EXPECT_EQ(removed.error().text(), c.message);
  }
}

TEST_F(WorkoutsFolder, RemovalDeletesTheFileItsIdNames) {
  auto imported = import_workout_file(folder, kWorkoutsSteady);
  ASSERT_TRUE(imported.has_value());
  EXPECT_TRUE(remove_imported_workout(folder, imported->id.text()).has_value());
  // Nothing else stays behind: the import left one file and the removal took it.
  EXPECT_TRUE(names_in(folder).empty());
  auto again = remove_imported_workout(folder, imported->id.text());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "unknown workout id \"" + imported->id.text() + "\"");
}

TEST_F(WorkoutsFolder, ARenamedFileIsRemovedOnlyThroughTheHexOfItsName) {
  ASSERT_TRUE(import_workout_file(folder, kWorkoutsSteady).has_value());
  const WorkoutId id = WorkoutId::imported(kWorkoutsSteady);
  // "abc123" is hex, so the new name can still be written as an imported id.
  fs::rename(folder / file_name(id), folder / "abc123.zwo");

  const auto listed = list_imported_workouts(folder);
  ASSERT_EQ(listed.size(), 1u);
  // The listing takes the id from the content, whereas removal looks for a file named after the
  // id. After a rename the two part ways: the listed id is refused, and only "imported:abc123"
  // reaches the file.
  EXPECT_EQ(listed[0].id, id);
  EXPECT_FALSE(remove_imported_workout(folder, id.text()).has_value());
  EXPECT_TRUE(remove_imported_workout(folder, "imported:abc123").has_value());
  EXPECT_TRUE(names_in(folder).empty());
}

TEST_F(WorkoutsFolder, RemovalLeavesAFolderOfThatNameAlone) {
  const std::string hex(64, 'b');
  // The folder is empty on purpose, because std::filesystem::remove deletes an empty directory as
  // readily as a file. Removal therefore has to tell the two apart before it deletes.
  fs::create_directories(folder / (hex + ".zwo"));
  auto removed = remove_imported_workout(folder, "imported:" + hex);
  ASSERT_FALSE(removed.has_value());
  // A folder under that name counts as no workout, so the answer is the same as for a missing
  // file.
  EXPECT_EQ(removed.error().kind, WorkoutRemoveError::Kind::unknown_id);
  EXPECT_TRUE(fs::is_directory(folder / (hex + ".zwo")));
}

TEST_F(WorkoutsFolder, LoadReadsTheFileOfAnImportedId) {
  auto imported = import_workout_file(folder, kWorkoutsSteady);
  ASSERT_TRUE(imported.has_value());
  auto loaded = load_imported_workout(folder, imported->id.text());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, imported->workout);

  std::string upper = imported->id.text();
  // Skips the 9 characters of "imported:", so the id keeps a valid prefix and differs only in the
  // case of its hex.
  std::transform(upper.begin() + 9, upper.end(), upper.begin() + 9, [](char c) { return std::toupper(c); });
  // The name is valid hex and the file is there, so "imported:0000" can fail only at parsing.
  dir.write("data/workouts/0000.zwo", "<workout_file><workout>");
  const std::string nothing[] = {
      upper,  // an import never writes upper-case names
      "imported:",
      "imported:xyz",
      "imported:" + std::string(64, 'c'),  // no such file
      "imported:0000",                     // not a workout
      "builtin:easy-spin",
      "road:loisach:valley-sweet-spot",
  };
  // A load gives no workout in each of these cases, whether the id is of another kind, is
  // malformed, names no file or names a broken one.
  for (const auto& id : nothing) EXPECT_FALSE(load_imported_workout(folder, id).has_value()) << id;
}

TEST_F(WorkoutsFolder, LoadDropsTheWarnings) {
  const std::string untidy =
      "<workout_file><workout><SteadyState Duration=\"299.6\" Power=\"0.75\"/></workout></workout_file>";
  ASSERT_TRUE(import_workout_file(folder, untidy).has_value());
  auto loaded = load_imported_workout(folder, WorkoutId::imported(untidy).text());
  ASSERT_TRUE(loaded.has_value());
  // The stored text still says 299.6. It is read again on each load and rounded again to 300, but
  // the result is the workout alone, without the warning the import gave.
  EXPECT_EQ(loaded->blocks.at(0).length, 300u);
}

TEST_F(WorkoutsFolder, AFolderPathThatIsAFileCannotBeCreated) {
  // A plain file named "data" sits where the parent folder would go, so data/workouts cannot be
  // made.
  const fs::path file = dir.write("data", "not a folder");
  auto imported = import_workout_file(folder, kWorkoutsSteady);
  ASSERT_FALSE(imported.has_value());
  EXPECT_EQ(imported.error().kind, WorkoutImportError::Kind::create_folder);
  // Only the start is compared, because the rest is the system's own reason for the failure.
  EXPECT_TRUE(imported.error().text().starts_with("could not create the workouts directory " + folder.string() + ": "))
      << imported.error().text();
  EXPECT_TRUE(fs::is_regular_file(file));
}

// The temporary file's name is taken by a folder: no open can write it,
// whoever runs the test.
TEST_F(WorkoutsFolder, AFailedSaveLeavesNoWorkoutFile) {
  const WorkoutId id = WorkoutId::imported(kWorkoutsSteady);
  // An import writes to "{hex}.zwo.tmp" first, so blocking that name stops the save before the
  // final name is touched.
  fs::create_directories(folder / (file_name(id) + ".tmp"));
  auto imported = import_workout_file(folder, kWorkoutsSteady);
  ASSERT_FALSE(imported.has_value());
  EXPECT_EQ(imported.error().text(), "could not save the imported workout: Is a directory");
  EXPECT_FALSE(fs::exists(folder / file_name(id)));
  // The blocking folder ends in .tmp, so the listing does not pick it up.
  EXPECT_TRUE(list_imported_workouts(folder).empty());
}

TEST_F(WorkoutsFolder, AWriteThatFailsAtAnyStepLeavesNoWorkoutFile) {
  using Call = wire::FaultyFileOps::Call;
  const WorkoutId id = WorkoutId::imported(kWorkoutsSteady);
  const fs::path file = folder / file_name(id);
  // These are the steps of a save in order. The rename comes last, so the final name can appear
  // only once the whole text is written and synced; a failure at any step must leave that name
  // unused.
  for (Call call : {Call::Open, Call::Write, Call::Fsync, Call::Rename}) {
    SCOPED_TRACE(static_cast<int>(call));
    wire::FaultyFileOps ops;
    ops.fail = call;
    // One error for every step, so the message must be the same wherever the save breaks off.
    ops.error = std::make_error_code(std::errc::no_space_on_device);
    auto imported = import_workout_file(folder, kWorkoutsSteady, ops);
    ASSERT_FALSE(imported.has_value());
    EXPECT_EQ(imported.error().text(), "could not save the imported workout: No space left on device");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(list_imported_workouts(folder).empty());
    // When only the rename failed, the temporary file was already complete and must be cleaned up.
    // For the earlier steps the test makes no demand about it.
    if (call == Call::Rename) {
      EXPECT_FALSE(fs::exists(wire::temporary_path(file)));
    }
  }
  // What a failed write left behind does not stand in the way of the next.
  ASSERT_TRUE(import_workout_file(folder, kWorkoutsSteady).has_value());
  EXPECT_EQ(names_of(list_imported_workouts(folder)), std::vector<std::string>{"Steady"});
  // The whole folder again: the successful import has also used up any temporary file that was
  // still lying there.
  EXPECT_EQ(names_in(folder), std::set<std::string>{file_name(id)});
}

// Both share "{hex}.zwo.tmp"; neither may fail or leave a short file.
TEST_F(WorkoutsFolder, ImportsOfOneTextAtOnceAllSucceed) {
  const WorkoutId id = WorkoutId::imported(kWorkoutsSteady);
  // Whether the two threads really overlap is up to the scheduler, so the race is run 20 times.
  for (int round = 0; round < 20; ++round) {
    // The vector has its full size before the threads start and each thread writes only its own
    // slot, so no lock is needed.
    std::vector<std::string> errors(2);
    {
      // A jthread joins when it is destroyed, so the end of this block waits for both imports.
      // Without the inner scope the errors and the file would be checked while the threads still
      // run.
      std::vector<std::jthread> threads;
      for (std::size_t t = 0; t < 2; ++t) {
        // t is captured by value because the loop changes it; what is captured by reference
        // outlives the threads.
        threads.emplace_back([&, t] {
          auto imported = import_workout_file(folder, kWorkoutsSteady);
          if (!imported.has_value()) errors[t] = imported.error().text();
        });
      }
    }
    // An empty string means that thread's import succeeded, so two empty strings are expected.
    EXPECT_EQ(errors, std::vector<std::string>(2));
    // A full-length file shows that neither writer cut short what the other had put in place.
    EXPECT_EQ(fs::file_size(folder / file_name(id)), kWorkoutsSteady.size());
    // A stored file is never rewritten, so without this removal the later rounds would find it
    // there and no longer race to write it.
    fs::remove(folder / file_name(id));
  }
}

}  // namespace
}  // namespace kestrun::client
