// The workouts room's commands over a folder of their own: the lists, an
// import's reply and the removal's answers.
#include "kestrun/client/workouts/workout_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "kestrun/testing/temp_dir.hpp"
#include "kestrun/workout/library.hpp"

namespace kestrun::client {
namespace {

// The id of an import is made from this text, so changing one character here changes the id the
// tests see.
constexpr std::string_view kSteady =
    "<workout_file><name>Steady</name><workout>"
    "<SteadyState Duration=\"300\" Power=\"0.75\"/>"
    "</workout></workout_file>";

// Keeps the order of the list, so comparing the result checks the order as well as the content.
std::vector<std::string> ids_of(const std::vector<workout::WorkoutListItem>& items) {
  std::vector<std::string> ids;
  for (const auto& item : items) ids.push_back(item.id);
  return ids;
}

class WorkoutCommands : public ::testing::Test {
 protected:
  kestrun::testing::TempDir dir{"workout-commands"};
  std::filesystem::path folder = dir / "data" / "workouts";  // made by the first import
};

TEST_F(WorkoutCommands, TheLibraryThenTheImportsAllWithoutARiderFtp) {
  // The folder does not exist yet, and a missing folder simply adds nothing to the library.
  const auto builtin = workout_list(folder);
  std::vector<std::string> library;
  for (const auto& entry : workout::builtin_workouts()) library.push_back(entry.id.text());
  EXPECT_EQ(ids_of(builtin), library);
  EXPECT_EQ(std::count_if(builtin.begin(), builtin.end(), [](const auto& i) { return i.ftp_test.has_value(); }), 1);

  auto imported = import_workout(folder, kSteady);
  ASSERT_TRUE(imported.has_value()) << imported.error();
  const auto listed = workout_list(folder);
  ASSERT_EQ(listed.size(), builtin.size() + 1);
  // The import is listed after the library, and the summary in its reply is the very item the list
  // shows, so a caller can add it without listing again.
  EXPECT_EQ(listed.back(), imported->summary);
  EXPECT_EQ(listed.back().id, workout::WorkoutId::imported(kSteady).text());
  EXPECT_FALSE(listed.back().featured);
  EXPECT_FALSE(listed.back().ftp_test.has_value());
  for (const auto& item : listed) EXPECT_EQ(item.rider_ftp_w, 0) << item.id;

  const auto roads = road_workout_list();
  ASSERT_FALSE(roads.empty());
  for (const auto& item : roads) {
    EXPECT_TRUE(item.id.starts_with("road:")) << item.id;
    EXPECT_EQ(item.rider_ftp_w, 0) << item.id;
    EXPECT_FALSE(item.featured || item.ftp_test.has_value()) << item.id;
  }
}

TEST_F(WorkoutCommands, ImportingTwiceGivesOneIdAndOneFileAndTheWarnings) {
  auto first = import_workout(folder, kSteady);
  auto second = import_workout(folder, kSteady);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->summary.id, second->summary.id);
  // Counting directory entries catches a second copy and also a temporary file left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
  EXPECT_TRUE(first->warnings.empty());

  auto untidy = import_workout(
      folder, "<workout_file><workout><SteadyState Duration=\"299.6\" Power=\"0.75\"/></workout></workout_file>");
  ASSERT_TRUE(untidy.has_value());
  ASSERT_EQ(untidy->warnings.size(), 1u);
  // Only the end of the text is compared: 299.6 s is rounded to 300 s and the rider is told.
  EXPECT_TRUE(untidy->warnings[0].ends_with("duration 299.6 s rounded to 300 s")) << untidy->warnings[0];

  auto refused = import_workout(folder, "<workout_file>");
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(refused.error().empty());
}

TEST_F(WorkoutCommands, RemovalRefusesWhatIsNotAnImportedFile) {
  auto imported = import_workout(folder, kSteady);
  ASSERT_TRUE(imported.has_value());
  const std::string id = imported->summary.id;
  std::string upper = id;
  // 9 is the length of "imported:", so the prefix stays as it is and only the hex part changes
  // case.
  std::transform(upper.begin() + 9, upper.end(), upper.begin() + 9, [](char c) { return static_cast<char>(std::toupper(c)); });

  // The checks run in order: first the prefix, then whether the rest is hex, then whether the file
  // exists. "../x" fails the second check, so it never becomes part of a path.
  const std::vector<std::pair<std::string, std::string>> refusals{
      {"builtin:sweet-spot", R"(cannot remove workout id "builtin:sweet-spot": it is not an imported workout)"},
      {"road:alps:1", R"(cannot remove workout id "road:alps:1": it is not an imported workout)"},
      {"imported:", R"(cannot remove workout id "imported:": not a valid content id)"},
      {"imported:../x", R"(cannot remove workout id "imported:../x": not a valid content id)"},
      // Upper-case hex names another file, which is not there.
      {upper, "unknown workout id \"" + upper + "\""},
  };
  // The imported workout is in the folder throughout. The removal after this loop succeeds only if
  // none of these refusals deleted it.
  for (const auto& [bad, text] : refusals) EXPECT_EQ(remove_workout(folder, bad), unexpected(text)) << bad;

  EXPECT_TRUE(remove_workout(folder, id).has_value());
  EXPECT_EQ(workout_list(folder).size(), workout::builtin_workouts().size());
  // A second removal is an error rather than a quiet success, because the file is already gone.
  EXPECT_EQ(remove_workout(folder, id), unexpected("unknown workout id \"" + id + "\""));
}

}  // namespace
}  // namespace kestrun::client
