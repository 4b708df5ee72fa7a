// The page's workout-list fixture is the core's own list_workouts answer for
// the built-in library, so the room's tests run over the real library.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "kestrun/client/workouts/workout_commands.hpp"
#include "kestrun/testing/paths.hpp"
#include "kestrun/testing/temp_dir.hpp"
#include "kestrun/wire/record.hpp"

namespace kestrun::client {
namespace {

TEST(WorkoutPageFixture, EqualsTheBuiltInLibraryAsListed) {
  kestrun::testing::TempDir dir{"workout-fixture"};
  const auto produced = wire::to_json_text(workout_list(dir / "workouts"), wire::Layout::file) + "\n";

  const auto path = testing::source_dir() / "web" / "tests" / "fixtures" / "workouts" / "list-workouts.json";
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (text.str() != produced) {
    // Left beside the test so that a deliberate library change can be copied over.
    std::ofstream("list-workouts.actual.json", std::ios::binary) << produced;
  }
  EXPECT_EQ(text.str(), produced) << path << " differs; the core's answer is in list-workouts.actual.json";
}

}  // namespace
}  // namespace kestrun::client
