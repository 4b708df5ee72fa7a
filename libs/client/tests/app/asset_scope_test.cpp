// The application's rules for the page's asset scope, over private folders:
// what may be opened, the refusals in the application's words, and what the
// asset scheme then serves.
#include "kestrun/client/app/asset_scope.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "kestrun/client/ride/world_catalogue.hpp"
#include "kestrun/client/route_editor/project.hpp"
#include "kestrun/testing/scoped_env.hpp"
#include "kestrun/testing/temp_dir.hpp"
#include "kestrun/webshell/asset.hpp"

namespace kestrun::client {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;

// Lays out a private folder tree for each test, points HOME and XDG_DATA_HOME into it, and checks
// what the page may have opened or served. The constructor writes the files and registers the
// roots on the app; a test then allows a file or folder and asks the asset scheme through fetch,
// as a page would. A root serves nothing by itself: it bounds which folders may be allowed. The
// derived fixture adds chosen files and project records, and tests the separate checks for paths
// that the page names to a command.
class AssetScope : public ::testing::Test {
 protected:
  AssetScope() {
    top.write("home/rider/clip.mp4", "clip");
    top.write("data/routes/a/a.still.jpg", "still");
    top.write("data/routes/a/video/hls/seg1.m4s", "seg1");
    top.write("data/routes/a/video/master.m3u8", "#EXTM3U");
    top.write("data/routes/a/video/leak.txt", "");
    top.write("catalogue/r/v.mp4", "video");
    top.write("elsewhere/x.mp4", "elsewhere");
    // The plain file has to go first, because create_symlink throws when the name is already
    // taken. The link then sits inside the video folder but leads to elsewhere/x.mp4.
    fs::remove(top / "data/routes/a/video/leak.txt");
    fs::create_symlink(top / "elsewhere" / "x.mp4", top / "data/routes/a/video/leak.txt");
    // By its spelling data/etc is inside the data root, but it resolves to /etc. The refusal test
    // uses it to show that the resolved place decides, not the written one.
    fs::create_directory_symlink("/etc", top / "data" / "etc");
    // This needs the environment already pointing into the tree, which holds here because members
    // are initialised before the constructor's body runs.
    add_asset_roots(app);
    // The catalogue of this tree is added by hand, so the catalogue/r case does not depend on what
    // worlds_dir() finds on the machine.
    app.asset_scope().add_root(top / "catalogue");
  }

  // The status and body the asset scheme answers for the path's address.
  std::pair<int, std::string> fetch(const fs::path& path) { return fetch_uri(webshell::asset_url(path)); }
  // Takes the address as text, so a test can also send one that asset_url did not build, such as
  // one with percent-encoded dots.
  std::pair<int, std::string> fetch_uri(const std::string& uri) {
    auto answer = webshell::answer_asset_request(app.asset_scope(), {uri, "GET", std::nullopt}, "dovozudi://localhost");
    std::string body(answer.length, '\0');
    if (answer.file) {
      // Reads from the offset the answer names, not from the descriptor's position. A short read
      // shrinks the body to what arrived and a failed read gives an empty one, so either shows up
      // as a mismatch in the comparison.
      auto got = ::pread(answer.file.get(), body.data(), body.size(), static_cast<off_t>(answer.offset));
      body.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    } else {
      // An answer without a file gives an empty body, whatever length it states, so that zero
      // bytes are not taken for content.
      body.clear();
    }
    return {answer.status, body};
  }

  // The order of these members matters: home and data_home build their values from top, so top
  // must be declared first. Destruction runs in reverse, so the folder outlives the app and both
  // variables.
  testing::TempDir top{"kestrun-asset-scope"};
  testing::ScopedEnv home{"HOME", (top / "home").string()};
  testing::ScopedEnv data_home{"XDG_DATA_HOME", (top / "data").string()};
  webshell::AppHandle app;
};

TEST_F(AssetScope, TheRootsAreTheDataDirectoryAndTheCatalogue) {
  const auto roots = app.asset_scope().roots();
  // The roots are compared in canonical form, since the temporary folder may itself be reached
  // through a symlink.
  EXPECT_THAT(roots, Contains(fs::canonical(top / "data")));
  // Without a worlds folder there is nothing more to check. weakly_canonical is used because,
  // unlike canonical, it accepts a path that does not exist.
  if (auto worlds = worlds_dir()) {
    EXPECT_THAT(roots, Contains(fs::weakly_canonical(*worlds)));
  }
}

TEST_F(AssetScope, AnAllowedFileIsServedWhereItLies) {
  // The 403 before the allowance shows that the 200 below comes from allow_asset_file. The clip
  // lies outside the roots, so a single file may be allowed where a folder would be refused.
  EXPECT_EQ(fetch(top / "home/rider/clip.mp4").first, 403);
  ASSERT_TRUE(allow_asset_file(app, top / "home/rider/clip.mp4").has_value());
  EXPECT_EQ(fetch(top / "home/rider/clip.mp4"), std::pair(200, std::string("clip")));
  // Allowing one file opens nothing beside it.
  EXPECT_EQ(fetch(top / "elsewhere/x.mp4").first, 403);
}

TEST_F(AssetScope, AFolderInTheDataDirectoryServesTwoLevelsDownOnlyWhenRecursive) {
  // Without recursion the files directly in routes/a are served, while video/master.m3u8, one
  // folder further down, stays refused.
  ASSERT_TRUE(allow_asset_directory(app, top / "data/routes/a", false).has_value());
  EXPECT_EQ(fetch(top / "data/routes/a/a.still.jpg"), std::pair(200, std::string("still")));
  EXPECT_EQ(fetch(top / "data/routes/a/video/master.m3u8").first, 403);

  // The recursive allowance starts at video, so it covers both master.m3u8 in it and hls/seg1.m4s
  // below it.
  ASSERT_TRUE(allow_asset_directory(app, top / "data/routes/a/video", true).has_value());
  EXPECT_EQ(fetch(top / "data/routes/a/video/master.m3u8"), std::pair(200, std::string("#EXTM3U")));
  EXPECT_EQ(fetch(top / "data/routes/a/video/hls/seg1.m4s"), std::pair(200, std::string("seg1")));
  // What lies in the folder but leads out, or climbs out, or is not there.
  EXPECT_EQ(fetch(top / "data/routes/a/video/leak.txt").first, 403);
  // From data/routes/a/video the three encoded steps lead to a, routes and data, and the plain
  // fourth one to the top folder. The address therefore ends at elsewhere/x.mp4, which exists, so
  // the 403 is a refusal and not a missing file.
  EXPECT_EQ(fetch_uri(webshell::asset_url(top / "data/routes/a/video") + "/%2e%2e/%2e%2e/%2e%2e/../elsewhere/x.mp4")
                .first,
            403);
  // A missing file inside an allowed folder answers 404; 403 is kept for what the scope does not
  // cover.
  EXPECT_EQ(fetch(top / "data/routes/a/video/hls/seg2.m4s").first, 404);

  ASSERT_TRUE(allow_asset_directory(app, top / "catalogue/r", true).has_value());
  EXPECT_EQ(fetch(top / "catalogue/r/v.mp4"), std::pair(200, std::string("video")));
}

TEST_F(AssetScope, RefusalsAnswerTheirTextAndOpenNothing) {
  const std::string outside_roots = ": it is not inside the catalogue, the data folder or the bake output folder";
  const std::string root_or_home = ": it is the root or the home folder";
  // The flag file picks the call under test: allow_asset_file when true, allow_asset_directory
  // when false.
  struct Case {
    fs::path path;
    bool file;
    std::string text;
  };
  // The text repeats the path as it was given: home/. is recognised as the home folder but is
  // still printed with its dot. Missing paths and wrong kinds end in the system's own error text,
  // so data/routes asked for as a file gives "Is a directory".
  const std::vector<Case> cases = {
      {"/", false, "the page may not read /" + root_or_home},
      {top / "home", false, "the page may not read " + (top / "home").string() + root_or_home},
      {top / "home" / ".", true, "the page may not read " + (top / "home" / ".").string() + root_or_home},
      {top / "elsewhere", false, "the page may not read " + (top / "elsewhere").string() + outside_roots},
      {top / "home/rider", false, "the page may not read " + (top / "home/rider").string() + outside_roots},
      {top / "data/etc", false, "the page may not read " + (top / "data/etc").string() + outside_roots},
      {top / "data/missing", false,
       "the page may not read " + (top / "data/missing").string() + ": No such file or directory"},
      {top / "data/missing.mp4", true,
       "the page may not read " + (top / "data/missing.mp4").string() + ": No such file or directory"},
      {top / "data/routes/a/a.still.jpg", false,
       "the page may not read " + (top / "data/routes/a/a.still.jpg").string() + ": Not a directory"},
      {top / "data/routes", true, "the page may not read " + (top / "data/routes").string() + ": Is a directory"},
  };
  for (const auto& c : cases) {
    auto allowed = c.file ? allow_asset_file(app, c.path) : allow_asset_directory(app, c.path, true);
    // Has to be an ASSERT, because the next line reads error(), which an allowed result does not
    // have.
    ASSERT_FALSE(allowed.has_value()) << c.path;
    EXPECT_EQ(allowed.error(), c.text);
  }
  // Runs after the refusals on the same app, so an allowance that one of them left behind would
  // show here as something other than 403.
  for (const fs::path& served : {fs::path("/etc/hostname"), top / "home/rider/clip.mp4", top / "elsewhere/x.mp4",
                                top / "data/etc/hostname", top / "data/routes/a/a.still.jpg"}) {
    EXPECT_EQ(fetch(served).first, 403) << served;
  }
}

TEST_F(AssetScope, TheBakeOutputFolderOfTheConfigurationIsARoot) {
  const fs::path out = top / "bake-out";
  // Writing this file also creates bake-out, which must exist because fs::canonical below throws
  // on a missing path.
  top.write("bake-out/r/video/master.m3u8", "#EXTM3U");
  auto written = write_bake_runner_config(top / "data");
  ASSERT_TRUE(written.has_value()) << written.error();
  {
    std::ifstream in(*written);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The quotes belong to the search text, so the whole JSON string is replaced and not the start
    // of a longer path. If the default folder were no longer written this way, find would return
    // npos and replace would throw.
    const std::string default_out = "\"" + (top / "data" / "footage-bake").string() + "\"";
    text.replace(text.find(default_out), default_out.size(), "\"" + out.string() + "\"");
    top.write("data/bake-runner.json", text);
  }
  // A fresh handle is needed because the fixture's app collected its roots in the constructor,
  // before this configuration existed.
  webshell::AppHandle later;
  add_asset_roots(later);
  EXPECT_THAT(later.asset_scope().roots(), Contains(fs::canonical(out)));
  EXPECT_TRUE(allow_asset_directory(later, out / "r" / "video", true).has_value());

  // A configuration that does not read adds nothing.
  top.write("data/bake-runner.json", "{");
  // The lone brace is not complete JSON. The bake-out folder is still there, so its absence from
  // the roots comes from the unreadable configuration.
  webshell::AppHandle broken;
  add_asset_roots(broken);
  EXPECT_THAT(broken.asset_scope().roots(), ::testing::Not(Contains(fs::canonical(out))));
}

// Which paths the page names a command may open: what the dialog or a drop
// gave, what a project of the data folder records, and nothing else, however
// it is spelt.
class PageNamedPaths : public AssetScope {
 protected:
  // The base constructor has already run, so the app and its roots are ready and the tree above
  // can be extended.
  PageNamedPaths() {
    top.write("home/rider/.ssh/id_ed25519", "PRIVATE KEY");
    top.write("videos/GX010001.MP4", "chosen");
    top.write("videos/other.MP4", "never given");
    top.write("real/clip.mp4", "behind a chosen link");
    fs::create_directories(top / "picked");
    // The link itself is what gets chosen below, and the cases expect both the link and its target
    // to open.
    fs::create_symlink(top / "real/clip.mp4", top / "picked/clip.mp4");
    fs::create_directories(top / "links");
    fs::create_symlink(top / "videos/GX010001.MP4", top / "links/to-chosen.MP4");
    fs::create_symlink(top / "home/rider/.ssh/id_ed25519", top / "links/to-key.MP4");
    fs::create_symlink("/etc/passwd", top / "links/to-passwd.MP4");
    // Stands in for the dialog or a drop: the path is handed to the scope directly.
    app.asset_scope().add_chosen(top / "videos/GX010001.MP4");
    app.asset_scope().add_chosen(top / "picked/clip.mp4");

    // Footage the projects record: the remembered place, and a part of a
    // project still being hashed.
    top.write("footage/remembered.MP4", "remembered");
    top.write("footage/hashing.MP4", "hashing");
    top.write("footage/stray.MP4", "a record outside the routes");
    // The footage map leads from a 64-character key to a path; the remembered case depends on that
    // path being found here.
    top.write("data/route-editor.json",
              R"({"footage": {")" + std::string(64, 'a') + R"(": ")" + (top / "footage/remembered.MP4").string() + R"("}})");
    top.write("data/routes/p/p.recipe.json", "{}");
    top.write("data/routes/p/p.hashing.json", R"({"parts": [")" + (top / "footage/hashing.MP4").string() + R"("]})");
    // Has the same shape as the record of project p but lies outside data/routes, so the footage
    // it names must stay closed.
    top.write("elsewhere/q/q.hashing.json", R"({"parts": [")" + (top / "footage/stray.MP4").string() + R"("]})");
  }

  struct Case {
    const char* what;
    fs::path path;
    bool opens;
  };
  // Each path opens or is refused with the one sentence.
  template <class Check>
  static void expect_opens(const std::vector<Case>& cases, Check check) {
    // The label is printed on failure, so a broken case can be found without counting rows.
    for (const auto& c : cases) {
      const auto checked = check(c.path);
      EXPECT_EQ(checked.has_value(), c.opens) << c.what;
      // The sentence is the same whatever the reason, so a missing file and one that was not
      // chosen cannot be told apart by the answer.
      if (!checked) {
        EXPECT_EQ(checked.error(), NOT_CHOSEN_HERE) << c.what;
      }
    }
  }
};

TEST_F(PageNamedPaths, OnlyAFileTheCoreGotItselfMayBeOpened) {
  // Paths are judged by where they lead: links/to-chosen.MP4 opens because it ends at the chosen
  // file, while links/to-key.MP4 does not. Going through GX010001.MP4/.. would reach other.MP4 if
  // the dots were merely cut from the text, and that file was not chosen either.
  const std::vector<Case> cases = {
      {"the dialog's answer", top / "videos/GX010001.MP4", true},
      {"the same spelt with . and ..", top / "videos/./../videos/GX010001.MP4", true},
      {"a symlink elsewhere to the chosen file", top / "links/to-chosen.MP4", true},
      {"a chosen symlink", top / "picked/clip.mp4", true},
      {"the chosen symlink's target", top / "real/clip.mp4", true},
      {"footage remembered in route-editor.json", top / "footage/remembered.MP4", true},
      {"a part of a hashing record of the routes", top / "footage/hashing.MP4", true},
      {"a file never given", top / "videos/other.MP4", false},
      {"a hashing record outside the routes", top / "footage/stray.MP4", false},
      {"/etc/passwd", "/etc/passwd", false},
      {"a private key", top / "home/rider/.ssh/id_ed25519", false},
      {"a symlink to the key", top / "links/to-key.MP4", false},
      {"a symlink to /etc/passwd", top / "links/to-passwd.MP4", false},
      {".. from the chosen folder to the key", top / "videos/../home/rider/.ssh/id_ed25519", false},
      {".. through the chosen file", top / "videos/GX010001.MP4/../other.MP4", false},
      {"a file that is not there", top / "videos/GX020001.MP4", false},
      {"the chosen file's folder", top / "videos", false},
      {"the data folder's settings", top / "data/route-editor.json", false},
      {"an empty path", "", false},
  };
  expect_opens(cases, [this](const fs::path& path) { return check_chosen_file(app, path); });
  // Choosing lets nothing be served by itself.
  EXPECT_EQ(fetch(top / "videos/GX010001.MP4").first, 403);
}

TEST_F(PageNamedPaths, OnlyARecipeOfAProjectOfTheDataFolderMayBeOpened) {
  // This recipe lies in a real project, but its name differs from the folder's. For project p the
  // file has to be p.recipe.json.
  top.write("data/routes/p/q.recipe.json", "{}");
  top.write("data/p.recipe.json", "{}");
  top.write("elsewhere/s/s.recipe.json", "{}");
  // Two ways of leading out are set up here: for s the project folder is the link, for t the
  // folder is real and the recipe in it is the link.
  fs::create_directory_symlink(top / "elsewhere/s", top / "data/routes/s");
  top.write("elsewhere/t.recipe.json", "{}");
  fs::create_directories(top / "data/routes/t");
  fs::create_symlink(top / "elsewhere/t.recipe.json", top / "data/routes/t/t.recipe.json");
  // Creates a folder with a fitting recipe name, so the name alone cannot satisfy the check.
  fs::create_directories(top / "data/routes/u/u.recipe.json");
  // The dots after p climb to routes, data and the top folder, so that path ends at the existing
  // key file. The chosen video is refused too: being chosen does not make a file a recipe.
  const std::vector<Case> cases = {
      {"a project's recipe", top / "data/routes/p/p.recipe.json", true},
      {"the same through ..", top / "data/routes/p/../p/p.recipe.json", true},
      {"another name in the project", top / "data/routes/p/q.recipe.json", false},
      {"its hashing record", top / "data/routes/p/p.hashing.json", false},
      {"a recipe beside the routes", top / "data/p.recipe.json", false},
      {"a project folder that leads out", top / "data/routes/s/s.recipe.json", false},
      {"a recipe that leads out", top / "data/routes/t/t.recipe.json", false},
      {"a folder named as a recipe", top / "data/routes/u/u.recipe.json", false},
      {"a project not made", top / "data/routes/v/v.recipe.json", false},
      {".. out of a project", top / "data/routes/p/../../../home/rider/.ssh/id_ed25519", false},
      {"a recipe elsewhere", top / "elsewhere/s/s.recipe.json", false},
      {"/etc/passwd", "/etc/passwd", false},
      {"a chosen video", top / "videos/GX010001.MP4", false},
  };
  expect_opens(cases, [this](const fs::path& path) { return check_project_recipe(app, path); });
}

}  // namespace
}  // namespace kestrun::client
