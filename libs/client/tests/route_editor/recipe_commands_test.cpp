// Opening a route project against a recording double of the asset scope:
// the footage file asked for, nothing when it is gone, and a refusal that
// answers nothing else.
#include "kestrun/client/route_editor/recipe_commands.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "route_editor/project_testing.hpp"

namespace kestrun::client {
namespace {

namespace fs = std::filesystem;
using client::testing::ProjectFolders;

// Records every file asked for; refuses with `refusal` when it is set.
struct RecordingScope {
  std::vector<fs::path> asked;
  std::optional<std::string> refusal;
  AllowAssetFile allow() {
    return [this](const fs::path& path) -> expected<void, std::string> {
      asked.push_back(path);
      if (refusal) return unexpected(*refusal);
      return {};
    };
  }
};

TEST(LoadRecipe, AllowsOnlyTheFootageThatIsThere) {
  ProjectFolders folders;
  const auto route = folders.new_route();
  RecordingScope scope;
  auto loaded = load_recipe(folders.data, route.recipe_path, scope.allow());
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(scope.asked, std::vector<fs::path>{folders.footage});
  EXPECT_EQ(loaded->footage, asset_path_url(folders.footage));

  fs::rename(folders.footage, folders.top / "moved.mp4");
  scope.asked.clear();
  auto moved = load_recipe(folders.data, route.recipe_path, scope.allow());
  ASSERT_TRUE(moved.has_value());
  EXPECT_TRUE(scope.asked.empty());
  EXPECT_EQ(moved->footage, std::nullopt);
}

TEST(LoadRecipe, ARefusedFootageFileAnswersTheScopesText) {
  ProjectFolders folders;
  const auto route = folders.new_route();
  RecordingScope scope;
  scope.refusal = "the page may not read x: it is the root or the home folder";
  EXPECT_EQ(load_recipe(folders.data, route.recipe_path, scope.allow()).error(), *scope.refusal);
  EXPECT_EQ(load_recipe(folders.data, "/a/b.json", scope.allow()).error(),
            "\"/a/b.json\" is not a recipe: a recipe file's name ends in .recipe.json");
  EXPECT_EQ(scope.asked.size(), 1u);
}

}  // namespace
}  // namespace kestrun::client
