// Route projects on real folders: recipe paths, asset addresses, the
// default bake runner configuration, the remembered footage under
// concurrent writers, the upload side file's route id, and a project
// described with and without its footage.
#include "kestrun/client/route_editor/project.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "kestrun/wire/record.hpp"
#include "route_editor/project_testing.hpp"

namespace kestrun::client {
namespace {

namespace fs = std::filesystem;
using client::testing::contents;
using client::testing::ProjectFolders;

// Does not create the parent folder. If it is missing the stream fails without throwing and
// nothing is written, so tests must create folders first.
void write(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(RecipePath, OnlyTheExactEndingPasses) {
  // The ending alone is enough, with nothing before it, and the path comes back unchanged, spaces
  // and non-ASCII letters included.
  for (const char* good : {"x.recipe.json", ".recipe.json", "/a b/é.recipe.json"}) {
    EXPECT_EQ(check_recipe_path(good), fs::path(good)) << good;
  }
  // The comparison is exact: upper case fails, and "recipe.json" fails because the leading dot
  // belongs to the ending. The empty path gets the same message, with empty quotes.
  for (const char* bad : {"x.recipe.JSON", ".recipe.jso", "recipe.json", "", "/tmp/a.json"}) {
    EXPECT_EQ(check_recipe_path(bad).error(),
              "\"" + std::string(bad) + "\" is not a recipe: a recipe file's name ends in .recipe.json")
        << bad;
  }
}

TEST(AssetUrl, EncodesByteByByte) {
  // A slash or tilde is encoded only as the first character: "/home/rider" becomes
  // "%2Fhome/rider", and "a~b" stays as it is. Other bytes are encoded one at a time, so é gives
  // two escapes, and a byte that is not UTF-8 is first replaced by U+FFFD, written %EF%BF%BD.
  const std::pair<std::string, std::string> cases[] = {
      {"/home/rider/My Routes/x.jpg", "asset://localhost/%2Fhome/rider/My%20Routes/x.jpg"},
      {"~/a", "asset://localhost/%7E/a"},
      {"a~b", "asset://localhost/a~b"},
      {"\xC3\xA9", "asset://localhost/%C3%A9"},
      {"a\xFF", "asset://localhost/a%EF%BF%BD"},
      {"!'()*-._/x", "asset://localhost/!'()*-._/x"},
  };
  for (const auto& [path, url] : cases) EXPECT_EQ(asset_url(path), url) << path;
  // The replacement also reaches the link's display path, not just its URL, so both halves are
  // valid UTF-8.
  EXPECT_EQ(asset_path_url("/a\xFF b"), (FileLink{"/a\xEF\xBF\xBD b", "asset://localhost/%2Fa%EF%BF%BD%20b"}));
}

// The exact bytes expected: two-space indent, whole numbers of seconds with ".0", and no newline
// at the end. Only `out` depends on the data folder. The estimate expected in the process check
// rests on these times.
std::string default_config(const std::string& data) {
  return "{\n  \"framekiln\": [\n    \"framekiln\"\n  ],\n  \"out\": \"" + data +
         "/footage-bake\",\n  \"heavy_args\": [],\n  \"light_args\": [],\n  \"executors\": [\n    {\n"
         "      \"type\": \"local\",\n      \"name\": \"this machine\",\n      \"takes\": [\n"
         "        \"reconstruct\",\n        \"fuse\",\n        \"layers\",\n        \"privacy\",\n"
         "        \"encode\",\n        \"light\"\n      ]\n    }\n  ],\n  \"retries\": 1,\n"
         "  \"publish_video\": [\n    \"kestrun-publish-video\"\n  ],\n  \"expected\": {\n"
         "    \"plan\": {\n      \"fixed_s\": 30.0,\n      \"per_kept_s\": 0.01\n    },\n"
         "    \"reconstruct\": {\n      \"fixed_s\": 300.0,\n      \"per_kept_s\": 4.0\n    },\n"
         "    \"fuse\": {\n      \"fixed_s\": 30.0,\n      \"per_kept_s\": 0.2\n    },\n"
         "    \"layers\": {\n      \"fixed_s\": 60.0,\n      \"per_kept_s\": 3.0\n    },\n"
         "    \"privacy\": {\n      \"fixed_s\": 60.0,\n      \"per_kept_s\": 10.0\n    },\n"
         "    \"encode\": {\n      \"fixed_s\": 30.0,\n      \"per_kept_s\": 1.0\n    },\n"
         "    \"light\": {\n      \"fixed_s\": 180.0,\n      \"per_kept_s\": 0.5\n    }\n  },\n"
         "  \"review\": true\n}";
}

// The word `struct` is needed here because the function `stat` hides the type of the same name. On
// failure the expectation is recorded and a zeroed struct is returned.
struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st;
}

TEST(BakeRunnerConfig, WrittenOnlyWhenMissing) {
  kestrun::testing::TempDir top{"bake-runner"};
  // Two levels are missing, so the writer has to create the whole chain of folders.
  const fs::path data = top / "new" / "data";
  auto written = write_bake_runner_config(data);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(*written, data / "bake-runner.json");
  EXPECT_EQ(contents(*written), default_config(data.string()));
  // The text goes to a ".saving" file that is then renamed into place; once the call succeeds that
  // name must be gone.
  EXPECT_FALSE(fs::exists(data / "bake-runner.json.saving"));

  // Equal contents would not show that the file was left alone. A replacement by rename would
  // change the inode and a rewrite in place the modification time, so both are compared.
  const struct stat before = stat_of(*written);
  ASSERT_EQ(write_bake_runner_config(data), *written);
  const struct stat after = stat_of(*written);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);

  fs::remove(*written);
  ASSERT_EQ(write_bake_runner_config(data), *written);
  EXPECT_EQ(contents(*written), default_config(data.string()));

  // What counts is that the file exists, not that it parses: a user's broken configuration is kept
  // and its path still returned as success.
  write(*written, "{broken");
  ASSERT_EQ(write_bake_runner_config(data), *written);
  EXPECT_EQ(contents(*written), "{broken");
}

TEST(BakeRunnerConfig, FailuresAreTheSystemsOrTheWritersText) {
  kestrun::testing::TempDir top{"bake-runner"};
  // A plain file in the place of a parent folder makes creating the data folder fail with the
  // system's own text.
  write(top / "file", "");
  EXPECT_EQ(write_bake_runner_config(top / "file" / "data").error(), "Not a directory");
  // A folder name can hold this byte on Linux, but the configuration must carry the path as a JSON
  // string, which cannot. The failure comes before any file is put in place.
  fs::create_directories(top / "d\xFF");
  EXPECT_EQ(write_bake_runner_config(top / "d\xFF").error(), "path contains invalid UTF-8 characters");
  EXPECT_FALSE(fs::exists(top / "d\xFF" / "bake-runner.json"));
}

TEST(JsonFile, ASavingFileThatCannotBeRenamedStays) {
  kestrun::testing::TempDir top{"json-file"};
  // The target is a folder with a file in it, so the ".saving" file is written but cannot be
  // renamed over it. The new text stays there and is not lost.
  fs::create_directories(top / "x.json");
  write(top / "x.json" / "in", "");
  EXPECT_EQ(write_json_file(top / "x.json", "{}").error(),
            "replacing " + (top / "x.json").string() + ": Is a directory (os error 21)");
  EXPECT_EQ(contents(top / "x.json.saving"), "{}");
  // Here the first step fails already: the writer does not create the missing parent, so the error
  // names the ".saving" path and not the target.
  EXPECT_EQ(write_json_file(top / "none" / "y.json", "{}").error(),
            "writing " + (top / "none" / "y.json.saving").string() + ": No such file or directory (os error 2)");
}

TEST(RememberedFootage, EightWritersAtOnceKeepEveryKey) {
  kestrun::testing::TempDir top{"remembered"};
  write(top / "clip.mp4", "");
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    // `i` is captured by value because the loop changes it while threads are starting. The keys
    // run from 'h' down to 'a', the reverse of the order expected in the file.
    writers.emplace_back([&, i] {
      auto link = remember_footage(top.path(), std::string(1, static_cast<char>('h' - i)), top / "clip.mp4");
      EXPECT_TRUE(link.has_value());
    });
  }
  // The threads must be joined before the file is read. Each call reads, changes and writes the
  // same settings file, so two that overlapped without a lock could lose a key and leave fewer
  // than eight.
  for (auto& writer : writers) writer.join();
  const auto settings = load_route_editor_settings(top.path());
  ASSERT_EQ(settings.footage.size(), 8u);

  write(top / "other.mp4", "");
  // A key that is already there gets the new path, and the other seven stay untouched.
  const auto link = remember_footage(top.path(), "a", top / "other.mp4");
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(*link, asset_path_url(top / "other.mp4"));
  std::string expected = "{\n  \"footage\": {";
  // The keys are written sorted, so the expected text is the same whichever thread finished last.
  for (char key = 'a'; key <= 'h'; ++key) {
    expected += std::string(key == 'a' ? "" : ",") + "\n    \"" + key + "\": \"" +
                (top / (key == 'a' ? "other.mp4" : "clip.mp4")).string() + "\"";
  }
  expected += "\n  }\n}";
  EXPECT_EQ(contents(top / "route-editor.json"), expected);
}

TEST(RememberedFootage, AMissingFileIsRefusedAndACorruptFileReadsAsEmpty) {
  kestrun::testing::TempDir top{"remembered"};
  // The file is checked before the settings are touched, so a refusal does not even create the
  // settings file.
  EXPECT_EQ(remember_footage(top.path(), "k", "/x").error(), "\"/x\" is not a file");
  EXPECT_FALSE(fs::exists(top / "route-editor.json"));

  // Cut-short JSON, the wrong top-level type, a path that is not a string, and invalid UTF-8 each
  // give empty settings and no error.
  for (const char* corrupt : {"{", "[]", "{\"footage\": {\"k\": 1}}", "\xFF"}) {
    write(top / "route-editor.json", corrupt);
    EXPECT_EQ(load_route_editor_settings(top.path()), RouteEditorSettings{}) << corrupt;
  }
  // Unknown keys do not make the file corrupt, and a remembered path is loaded without checking
  // that its file still exists.
  write(top / "route-editor.json", "{\"footage\": {\"k\": \"/old\"}, \"other\": 1}");
  EXPECT_EQ(load_route_editor_settings(top.path()).footage.at("k"), "/old");

  // Only the last brace is missing, but the file still reads as empty. The next write therefore
  // starts from nothing, and the old key "k" is gone from the result.
  write(top / "route-editor.json", "{\"footage\": {\"k\": \"/old\"");
  write(top / "clip.mp4", "");
  ASSERT_TRUE(remember_footage(top.path(), "n", top / "clip.mp4").has_value());
  EXPECT_EQ(contents(top / "route-editor.json"),
            "{\n  \"footage\": {\n    \"n\": \"" + (top / "clip.mp4").string() + "\"\n  }\n}");
}

TEST(UploadSidecar, OnlyAReadableSidecarGivesItsRouteId) {
  kestrun::testing::TempDir top{"sidecar"};
  const fs::path recipe = top / "r.recipe.json";
  // The whole ".recipe.json" ending is exchanged, not just the last extension: r.recipe.json gives
  // r.upload.json.
  EXPECT_EQ(upload_state_path(recipe), top / "r.upload.json");
  EXPECT_EQ(read_upload_state_summary(recipe), std::nullopt);

  // The finished pieces are listed out of order on purpose; they are read into a set, so their
  // order in the file does not matter.
  write(top / "r.upload.json",
        R"({"route_id": "abc", "piece_bytes": 8, "parts": [{"part": 1, "path": "/v.mp4", "bytes": 20,)"
        R"( "pieces": 3, "done": [2, 1], "uploaded": false}]})");
  auto state = read_upload_state(top / "r.upload.json");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->piece_bytes, 8u);
  ASSERT_EQ(state->parts.size(), 1u);
  EXPECT_EQ(state->parts[0].done, (std::set<std::uint32_t>{1, 2}));
  EXPECT_EQ(read_upload_state_summary(recipe), "abc");

  // An empty file, missing fields, a number as route id and a negative size. In the second and
  // fourth the id itself is readable, but it is given only when the whole file reads.
  for (const char* broken : {"", "{\"route_id\": \"abc\"}", "{\"route_id\": 1, \"piece_bytes\": 8, \"parts\": []}",
                             "{\"route_id\": \"abc\", \"piece_bytes\": -1, \"parts\": []}"}) {
    write(top / "r.upload.json", broken);
    EXPECT_EQ(read_upload_state_summary(recipe), std::nullopt) << broken;
  }
}

TEST(RouteProjectDescription, ANewRouteReadsItsFootageFromTheHashingRecord) {
  ProjectFolders folders;
  // No digest and no remembered footage exist yet, so the path can only come from the hashing
  // record, which is also what sets `hashing`.
  const auto route = folders.new_route();
  auto project = describe_route_project(folders.data, route.recipe_path);
  ASSERT_TRUE(project.has_value()) << project.error();
  EXPECT_TRUE(project->hashing);
  EXPECT_EQ(project->recipe, route.recipe);
  EXPECT_EQ(project->footage, asset_path_url(folders.footage));
  ASSERT_TRUE(project->video.has_value());
  EXPECT_TRUE(project->video->refusals.empty());
  EXPECT_EQ(project->route_id, std::nullopt);
  EXPECT_EQ(route_footage_path(folders.data, route.recipe_path), folders.footage.string());

  // The answer's keys, in order.
  const std::string text = wire::to_json_text(*project);
  // Each search starts where the previous key was found, so a key written out of order is not
  // found and fails the test.
  std::size_t at = 0;
  for (const char* key : {"\"path\":", "\"recipe\":", "\"footage\":", "\"video\":", "\"hashing\":", "\"route_id\":"}) {
    const std::size_t found = text.find(key, at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
}

TEST(RouteProjectDescription, AHashedRouteFindsItsRememberedFootageUntilItMoves) {
  ProjectFolders folders;
  const auto route = folders.hashed_route();
  // The record is gone and nothing has been remembered for the digest yet. That is no error: the
  // project is described without footage.
  auto bare = describe_route_project(folders.data, route.recipe_path);
  ASSERT_TRUE(bare.has_value()) << bare.error();
  EXPECT_FALSE(bare->hashing);
  EXPECT_EQ(bare->footage, std::nullopt);

  // The key must be the digest that `hashed_route` gives the first part; the lookup goes by that
  // digest and not by the recipe's path.
  ASSERT_TRUE(remember_footage(folders.data, std::string(64, 'a'), folders.footage).has_value());
  write(upload_state_path(route.recipe_path), R"({"route_id": "r-1", "piece_bytes": 1, "parts": []})");
  auto found = describe_route_project(folders.data, route.recipe_path);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->footage, asset_path_url(folders.footage));
  EXPECT_TRUE(found->video.has_value());
  EXPECT_EQ(found->route_id, "r-1");

  // The settings still name the old path, but the file is no longer there, so footage and video
  // are both left out. The recipe and the route id come from other files and stay.
  fs::rename(folders.footage, folders.top / "moved.mp4");
  auto moved = describe_route_project(folders.data, route.recipe_path);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->footage, std::nullopt);
  EXPECT_EQ(moved->video, std::nullopt);
  EXPECT_EQ(moved->route_id, "r-1");
  EXPECT_EQ(moved->recipe, route.recipe);
  EXPECT_EQ(route_footage_path(folders.data, route.recipe_path), std::nullopt);
}

TEST(RouteProjectDescription, FailuresNameTheRecipe) {
  ProjectFolders folders;
  EXPECT_EQ(describe_route_project(folders.data, "/x/a.json").error(),
            "\"/x/a.json\" is not a recipe: a recipe file's name ends in .recipe.json");
  const auto route = folders.hashed_route();
  // Describing the project reports the parse error with the recipe's path in front, while the
  // footage lookup below has no error to give and answers with nothing.
  write(route.recipe_path, "{");
  const auto broken = describe_route_project(folders.data, route.recipe_path);
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().starts_with(route.recipe_path + ": ")) << broken.error();
  EXPECT_EQ(route_footage_path(folders.data, route.recipe_path), std::nullopt);
}

}  // namespace
}  // namespace kestrun::client
