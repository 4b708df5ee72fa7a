// Route-maker access, the recipe commands, new routes from footage, the
// world editor and the refused bake commands through the dispatcher: the account answered by
// the directory stand-in, route projects in a data folder of the test's
// own, and what the asset scope let through read back from it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <memory>

#include "dispatch_testing.hpp"
#include "kestrun/client/app/asset_scope.hpp"
#include "kestrun/client/app/initial_state.hpp"
#include "kestrun/client/online/identity.hpp"
#include "kestrun/client/ride/world_catalogue.hpp"
#include "kestrun/client/route_editor/footage_upload.hpp"
#include "kestrun/client/route_editor/new_route.hpp"
#include "kestrun/client/route_editor/project.hpp"
#include "kestrun/footage/edit.hpp"
#include "kestrun/footage_bake/footage_reading.hpp"
#include "kestrun/testing/scoped_env.hpp"
#include "online/directory_testing.hpp"
#include "online/training_testing.hpp"
#include "route_editor/project_testing.hpp"

namespace kestrun::client {
namespace {

namespace fs = std::filesystem;
using client::testing::call;
using client::testing::contents;
using client::testing::error;
using client::testing::KeptSignIn;
using client::testing::object;
using webshell::Answer;
using wire::Value;

// Whole answers are compared with this text through error(...), so it must match what the commands
// send character for character.
constexpr const char* EDITOR_REFUSAL = "The editor is a development tool, and this build does not have it.";

// Every file below the folder with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  // The map is keyed by full path, so two snapshots are equal when the same entries exist with the
  // same bytes. A file created, removed, renamed or rewritten in between makes them differ.
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // Folders are kept with an empty string, so a folder made by a refused command shows up as
    // well. is_regular_file follows links, which means a link to a file is stored with the bytes
    // of its target.
    out[entry.path().string()] = entry.is_regular_file() ? contents(entry.path()) : "";
  }
  return out;
}

class RouteEditorCommands : public client::testing::SignedInCommands {
 protected:
  // The base class is set up first. The data folder is then asked of the app and handed to the
  // folder helper, so the projects a test writes lie where the commands look for them.
  void SetUp() override {
    SignedInCommands::SetUp();
    sign_in(app, kept);
    app.state().manage(editor);
    app.state().manage(preview);
    auto data = app.paths().app_data_dir();
    // An ASSERT in SetUp ends the setup here, before the empty result would be dereferenced on the
    // next line.
    ASSERT_TRUE(data.has_value());
    folders.data = *data;
    fs::create_directories(folders.data);
  }
  // Waits for the answer before returning, so the calls of a test run strictly one after another
  // and files, flag and asset scope can be checked right away. The default empty arguments serve
  // the checks for a key that was not given.
  Answer run(std::string name, Value args = Value::object()) { return call(app, std::move(name), std::move(args)).wait(); }
  Answer available() { return run("route_editor_available"); }
  // Raises the flag the way the program does, by a directory reply that route_editor_available
  // reads, instead of setting it by hand. A failed assertion here leaves this helper but not the
  // test that called it.
  void make_route_maker() {
    answer("account", 200, R"({"account": {"route_maker": true}})");
    ASSERT_EQ(available(), Answer::of_value(Value(true)));
  }

  // Members are built in the order they are declared and destroyed in reverse. The folders come
  // first because the two environment values below are made from their path, and the app comes
  // after both so that it is created with the changed environment in place.
  client::testing::ProjectFolders folders;
  kestrun::testing::ScopedEnv home{"HOME", (folders.top / "home").string()};
  kestrun::testing::ScopedEnv data_home{"XDG_DATA_HOME", (folders.top / "xdg").string()};
  webshell::AppHandle app;
  // The test keeps its own pointer to the stored sign-in, so resetting what it holds signs the
  // account out while the app is running.
  std::shared_ptr<KeptSignIn> kept = std::make_shared<KeptSignIn>();
  // Shared with the app's state, so route_maker can be read here after a command changed it. One
  // test also registers it with a second app handle to carry the flag over.
  std::shared_ptr<EditorState> editor = std::make_shared<EditorState>();
  std::shared_ptr<RoutePreview> preview = std::make_shared<RoutePreview>();
};

Value value_of(const auto& record) { return wire::to_value(record); }

// The refusal must come before the arguments are looked at. Malformed and well-formed calls
// therefore have to give the same answer, and the error for bad arguments must not appear.
TEST_F(RouteEditorCommands, BeforeTheAccountIsAskedEveryRecipeCommandRefusesFirst) {
  const auto route = folders.new_route();
  const auto before = snapshot(folders.top.path());
  // Each command is listed with arguments that do not decode or name no project, and with a call
  // that would work for a route maker. Were decoding done first, the first kind would answer with
  // an argument error.
  const std::pair<const char*, Value> calls[] = {
      {"draft_recipe", object({{"reading", Value(5)}})},
      {"draft_recipe", Value::object()},
      {"edit_recipe", Value::object()},
      {"edit_recipe", object({{"recipe", Value(1)}, {"edit", Value("x")}})},
      {"save_recipe", object({{"path", Value("x.txt")}, {"recipe", Value::object()}})},
      {"save_recipe", object({{"path", Value(route.recipe_path)}, {"recipe", value_of(route.recipe)}})},
      {"load_recipe", object({{"path", Value(7)}})},
      {"load_recipe", object({{"path", Value(route.recipe_path)}})},
  };
  for (const auto& [name, args] : calls) EXPECT_EQ(run(name, args), error("not_a_route_maker")) << name;
  // The valid save_recipe call names a real recipe, so a write that got past the refusal could
  // show here.
  EXPECT_EQ(snapshot(folders.top.path()), before);
  // The valid load_recipe call would have let this video through for a route maker, as the load
  // test further down shows.
  EXPECT_FALSE(app.asset_scope().allows(folders.footage));
  // This command is not behind the route-maker flag: it answers false as a plain value instead of
  // refusing.
  EXPECT_EQ(run("editor_available"), Answer::of_value(Value(false)));
}

// The flag is not sticky. A later answer that says no, a failed request and a sign-out each take
// it away again, and the recipe commands follow at once.
TEST_F(RouteEditorCommands, TheFlagFollowsTheLastAccountAnswer) {
  make_route_maker();
  EXPECT_TRUE(editor->route_maker.load());
  // A reading of 5 still fails, but now for what it is. The check is for inequality because all
  // that matters here is that the access refusal is gone.
  EXPECT_NE(run("draft_recipe", object({{"reading", Value(5)}})), error("not_a_route_maker"));

  answer("account", 200, R"({"account": {"route_maker": false}})");
  EXPECT_EQ(available(), Answer::of_value(Value(false)));
  // The flag is raised again before the server error, otherwise the false that follows could be
  // left over from the step before.
  make_route_maker();
  // The error status gives false as a value, not an error answer, so whoever asks needs no
  // separate path for a failing directory.
  answer("account", 500, "{}");
  EXPECT_EQ(available(), Answer::of_value(Value(false)));
  EXPECT_EQ(run("draft_recipe", object({{"reading", Value(5)}})), error("not_a_route_maker"));

  // Raised once more for the same reason, so that signing out is what turns it off.
  make_route_maker();
  kept->kept.reset();  // signed out
  EXPECT_EQ(available(), Answer::of_value(Value(false)));
  EXPECT_EQ(run("load_recipe", object({{"path", Value("a.recipe.json")}})), error("not_a_route_maker"));
  EXPECT_EQ(run("editor_available"), Answer::of_value(Value(false)));
}

// A directory that cannot be reached counts as no access, even right after it said yes. An answer
// from before is not kept for use offline.
TEST_F(RouteEditorCommands, AStoppedDirectoryIsFalseToo) {
  make_route_maker();
  ASSERT_EQ(standin().stop(), 0);
  EXPECT_EQ(available(), Answer::of_value(Value(false)));
  EXPECT_FALSE(editor->route_maker.load());
}

// The expected answers come from calling the footage library with the same JSON. What is tested is
// that the dispatcher passes results and error texts on unchanged, not what a good draft looks
// like.
TEST_F(RouteEditorCommands, DraftAndEditAnswerTheRecipeAndWriteNothing) {
  make_route_maker();
  const auto route = folders.new_route();
  // Converted to a JSON value because that is how the reading arrives as a command argument.
  const Value reading = value_of(footage_bake::read_footage_video(folders.footage, 1440));
  auto drafted = footage::draft_recipe_from_json(reading);
  ASSERT_TRUE(drafted.has_value());
  EXPECT_EQ(run("draft_recipe", object({{"reading", reading}})), Answer::of_value(value_of(*drafted)));
  // The library's own error text is expected word for word, with nothing put in front by the
  // command.
  EXPECT_EQ(run("draft_recipe", object({{"reading", Value(5)}})),
            error(footage::draft_recipe_from_json(Value(5)).error().text()));

  const auto before = snapshot(folders.top.path());
  const Value recipe = value_of(route.recipe);
  const Value edit = object({{"edit", Value("finish")}, {"at_s", Value(10.0)}});
  auto edited = footage::apply_recipe_edit_json(recipe, edit);
  ASSERT_TRUE(edited.has_value()) << edited.error().text();
  EXPECT_EQ(run("edit_recipe", object({{"recipe", recipe}, {"edit", edit}})), Answer::of_value(value_of(*edited)));
  // The edit is a known one, but its time is a word where a number belongs, so the failure comes
  // from the library's reading of the edit and its text is expected unchanged.
  const Value bad = object({{"edit", Value("finish")}, {"at_s", Value("late")}});
  EXPECT_EQ(run("edit_recipe", object({{"recipe", recipe}, {"edit", bad}})),
            error(footage::apply_recipe_edit_json(recipe, bad).error().text()));
  // A key that is absent is reported differently from a bad value: the text comes from decoding
  // the arguments and names both the key and the command.
  EXPECT_EQ(run("edit_recipe", object({{"recipe", recipe}})),
            error("invalid args `edit` for command `edit_recipe`: command edit_recipe missing required key edit"));
  EXPECT_EQ(snapshot(folders.top.path()), before);
}

// Saving is tied to a recipe of a project in the data folder. The test saves once properly, then
// tries a wrong name, a wrong place and a wrong recipe, none of which may change a file.
TEST_F(RouteEditorCommands, SaveAnswersWhatItWroteAndRefusesOtherNames) {
  make_route_maker();
  const auto route = folders.new_route();
  // The recipe is edited first so that it differs from the one already on disk. Saving an
  // unchanged recipe would not show that anything was written.
  auto edited = footage::apply_recipe_edit_json(value_of(route.recipe),
                                                object({{"edit", Value("finish")}, {"at_s", Value(10.0)}}));
  ASSERT_TRUE(edited.has_value());
  const Answer saved =
      run("save_recipe", object({{"path", Value(route.recipe_path)}, {"recipe", value_of(*edited)}}));
  EXPECT_EQ(saved, Answer::of_value(value_of(*edited)));
  // The file must hold exactly the library's JSON text, so layout counts here as well as content.
  EXPECT_EQ(contents(route.recipe_path), footage::Recipe::to_json(*edited));

  // Taken after the good save, so the comparison at the end covers just the refused ones.
  const auto before = snapshot(folders.top.path());
  // The right folder with the wrong name: being inside a project is not enough, the path has to be
  // the project's recipe.
  const fs::path other = fs::path(route.recipe_path).parent_path() / "x.json";
  EXPECT_EQ(run("save_recipe", object({{"path", Value(other.string())}, {"recipe", value_of(*edited)}})),
            error(std::string(NOT_CHOSEN_HERE)));
  // A recipe name outside the data folder's projects is not written either.
  const fs::path elsewhere = folders.top / "elsewhere" / route.name / (route.name + ".recipe.json");
  fs::create_directories(elsewhere.parent_path());
  // The unedited recipe is written here while the refused save carries the edited one, so an
  // overwrite would be visible in the comparison below. The temporary stream closes at the end of
  // the statement, and the bytes are on disk before the command runs.
  std::ofstream(elsewhere) << footage::Recipe::to_json(route.recipe);
  EXPECT_EQ(run("save_recipe", object({{"path", Value(elsewhere.string())}, {"recipe", value_of(*edited)}})),
            error(std::string(NOT_CHOSEN_HERE)));
  EXPECT_EQ(contents(elsewhere), footage::Recipe::to_json(route.recipe));
  // Two steps up from the recipe is the folder named elsewhere. It did not exist when the snapshot
  // was taken, so it has to go before the comparison.
  fs::remove_all(elsewhere.parent_path().parent_path());
  // Here the path is fine and the recipe is not. Just the kind of answer is checked, which leaves
  // the wording free.
  EXPECT_EQ(run("save_recipe", object({{"path", Value(route.recipe_path)}, {"recipe", Value(3)}})).kind,
            Answer::Kind::Error);
  EXPECT_EQ(snapshot(folders.top.path()), before);
}

// Loading describes the project and, as a side effect, lets its footage through the asset scope if
// the file is there. The later steps take away the video and then damage the upload record, and
// the load must still answer with a value.
TEST_F(RouteEditorCommands, LoadAllowsTheFootageThatIsThere) {
  make_route_maker();
  const auto route = folders.new_route();
  const Answer loaded = run("load_recipe", object({{"path", Value(route.recipe_path)}}));
  auto project = describe_route_project(folders.data, route.recipe_path);
  ASSERT_TRUE(project.has_value());
  EXPECT_EQ(loaded, Answer::of_value(value_of(*project)));
  // A new route has no hashes yet, so it is reported as still hashing, and without an upload it
  // has no route id.
  EXPECT_EQ(*loaded.value.find("hashing"), Value(true));
  EXPECT_EQ(*loaded.value.find("route_id"), Value(nullptr));
  EXPECT_TRUE(app.asset_scope().allows(folders.footage));

  const auto hashed = folders.hashed_route();
  // Records where the footage lies under a 64-character hash. The rename that follows makes that
  // record point at a file that is no longer there.
  ASSERT_TRUE(remember_footage(folders.data, std::string(64, 'a'), folders.footage).has_value());
  const fs::path moved = folders.top / "moved.mp4";
  fs::rename(folders.footage, moved);
  // The first app has already let the footage through, so a second one with an empty scope is
  // used. It shares the editor state and with it the flag, otherwise the load would be refused.
  webshell::AppHandle fresh;
  fresh.state().manage(editor);
  const Answer gone = call(fresh, "load_recipe", object({{"path", Value(hashed.recipe_path)}})).wait();
  ASSERT_EQ(gone.kind, Answer::Kind::Value);
  // A video that is gone is not an error: its fields are null and the project still opens.
  EXPECT_EQ(*gone.value.find("footage"), Value(nullptr));
  EXPECT_EQ(*gone.value.find("video"), Value(nullptr));
  EXPECT_EQ(*gone.value.find("hashing"), Value(false));
  // The load does not go looking for the file under its new name, and so does not let it through
  // either.
  EXPECT_FALSE(fresh.asset_scope().allows(moved));

  fs::rename(moved, folders.footage);
  // A damaged upload record is treated as no upload, so the route id is null and the project opens
  // all the same.
  std::ofstream(upload_state_path(hashed.recipe_path)) << "{not json";
  const Answer unreadable = run("load_recipe", object({{"path", Value(hashed.recipe_path)}}));
  EXPECT_EQ(*unreadable.value.find("route_id"), Value(nullptr));
  // With a readable record the id comes back, even though its list of parts is empty.
  std::ofstream(upload_state_path(hashed.recipe_path)) << R"({"route_id": "r-9", "piece_bytes": 4, "parts": []})";
  EXPECT_EQ(*run("load_recipe", object({{"path", Value(hashed.recipe_path)}})).value.find("route_id"), Value("r-9"));

  EXPECT_EQ(run("load_recipe", object({{"path", Value("/x/a.json")}})), error(std::string(NOT_CHOSEN_HERE)));
}

// A path in a command's arguments is just a claim by the page. It is accepted when the core got it
// itself, by a file choice or from a project it keeps, and every other path must give the same
// refusal without a write or a change to the asset scope.
TEST_F(RouteEditorCommands, APathThePageNamesOpensOnlyWhatTheCoreGotItself) {
  make_route_maker();
  const auto route = folders.new_route();
  // The folder stands below the HOME the fixture sets, so the test works on its own key file and
  // not on that of the person running it.
  const fs::path key = folders.top / "home" / ".ssh" / "id_ed25519";
  fs::create_directories(key.parent_path());
  std::ofstream(key) << "PRIVATE KEY";
  const fs::path links = folders.top / "links";
  fs::create_directories(links);
  // The links carry names that look like a video or a recipe, so a check of the file ending alone
  // would accept them.
  fs::create_symlink(key, links / "key.MP4");
  fs::create_symlink("/etc/passwd", links / "passwd.MP4");
  fs::create_symlink("/etc/passwd", links / "passwd.recipe.json");
  // A real, readable video with a proper name. It must be refused all the same, because nobody
  // chose it.
  const fs::path never = folders.top / "never" / "GX010042.MP4";
  fs::create_directories(never.parent_path());
  fs::copy_file(folders.footage, never);
  // A faithful copy of a good recipe, named like its folder as a project's is, but outside the
  // data folder.
  const fs::path copied = folders.top / "elsewhere" / route.name / (route.name + ".recipe.json");
  fs::create_directories(copied.parent_path());
  fs::copy_file(route.recipe_path, copied);
  // Taken after the keys, links and copies are in place, so whatever differs later was done by a
  // command.
  const auto before = snapshot(folders.top.path());

  // The last path starts in the project's own folder and climbs out again with parent steps, so
  // comparing the beginning of the path would not be enough to stop it.
  const std::vector<fs::path> files = {"/etc/passwd", key, links / "key.MP4", links / "passwd.MP4", never,
                                       fs::path(route.recipe_path).parent_path() / ".." / ".." / ".." / "home" /
                                           ".ssh" / "id_ed25519"};
  // Commands that take a recipe must refuse the video paths too, and in addition the link with a
  // recipe name and the copied project.
  std::vector<fs::path> recipes = files;
  recipes.insert(recipes.end(), {links / "passwd.recipe.json", copied});
  const Value recipe = value_of(route.recipe);
  const Value footage = Value(folders.footage.string());
  for (const fs::path& file : files) {
    const Value named = Value(file.string());
    // The other arguments are valid, so the refused path is the one thing wrong with each call.
    // For find_video that means a real recipe with a bad choice here, and a bad recipe with real
    // footage in the next table.
    for (const auto& [name, args] : std::vector<std::pair<const char*, Value>>{
             {"read_video", object({{"path", named}})},
             {"video_parts", object({{"path", named}})},
             {"new_route", object({{"path", named}})},
             {"find_video", object({{"path", Value(route.recipe_path)}, {"chosen", named}})},
         }) {
      EXPECT_EQ(run(name, args), error(std::string(NOT_CHOSEN_HERE))) << name << " " << file;
    }
    // A refused command must not leave the path open for later, when the page could ask for the
    // file directly.
    EXPECT_FALSE(app.asset_scope().allows(file)) << file;
  }
  for (const fs::path& file : recipes) {
    const Value named = Value(file.string());
    for (const auto& [name, args] : std::vector<std::pair<const char*, Value>>{
             {"load_recipe", object({{"path", named}})},
             {"save_recipe", object({{"path", named}, {"recipe", recipe}})},
             {"hash_route", object({{"path", named}})},
             {"find_video", object({{"path", named}, {"chosen", footage}})},
             {"upload_route_footage", object({{"path", named}})},
             {"footage_upload_progress", object({{"path", named}})},
             {"finish_state", object({{"path", named}})},
             {"update_server_route", object({{"path", named}})},
             {"route_step", object({{"path", named}})},
             {"start_preview", object({{"path", named}, {"speed_kmh", Value(36.0)}})},
             {"profile_range", object({{"path", named}, {"recipe", recipe}, {"from_m", Value(0.0)}, {"to_m", Value(1.0)}})},
         }) {
      EXPECT_EQ(run(name, args), error(std::string(NOT_CHOSEN_HERE))) << name << " " << file;
    }
  }
  EXPECT_EQ(snapshot(folders.top.path()), before);
  // The real footage was handed to find_video many times above, each time with a bad recipe, and
  // must not have been let through by that.
  EXPECT_FALSE(app.asset_scope().allows(folders.footage));

  // The project's own footage, recorded by its hashing record, and the
  // project itself still open.
  const Answer parts = run("video_parts", object({{"path", footage}}));
  // Shows that the refusals above are not blanket ones: the same command answers for a video that
  // a project has on record.
  EXPECT_EQ(parts, Answer::of_value(value_of(std::vector<FileLink>{asset_path_url(folders.footage)})));
  EXPECT_EQ(run("load_recipe", object({{"path", Value(route.recipe_path)}})).kind, Answer::Kind::Value);
  EXPECT_TRUE(app.asset_scope().allows(folders.footage));
}

// Same rule as for the recipe commands: a path of the wrong type and a proper path must both meet
// the access refusal, which shows that the flag is checked before the arguments.
TEST_F(RouteEditorCommands, BeforeTheAccountIsAskedTheNewRouteCommandsRefuseFirst) {
  const auto route = folders.new_route();
  const auto before = snapshot(folders.top.path());
  const Value video = Value(folders.footage.string());
  const std::pair<const char*, Value> calls[] = {
      {"read_video", object({{"path", Value(7)}})},
      {"read_video", object({{"path", video}})},
      {"video_parts", object({{"path", Value(7)}})},
      {"video_parts", object({{"path", video}})},
      {"new_route", object({{"path", Value(7)}})},
      {"new_route", object({{"path", video}})},
      {"hash_route", object({{"path", Value(7)}})},
      {"hash_route", object({{"path", Value(route.recipe_path)}})},
      {"find_video", object({{"path", Value(7)}})},
      {"find_video", object({{"path", Value(route.recipe_path)}, {"chosen", video}})},
      {"upload_route_footage", object({{"path", Value(7)}})},
      {"upload_route_footage", object({{"path", Value(route.recipe_path)}})},
      {"footage_upload_progress", object({{"path", Value(7)}})},
      {"footage_upload_progress", object({{"path", Value(route.recipe_path)}})},
  };
  for (const auto& [name, args] : calls) EXPECT_EQ(run(name, args), error("not_a_route_maker")) << name;
  EXPECT_EQ(snapshot(folders.top.path()), before);
  // video_parts, called above with this very path, lets a video through once access is given, so
  // the scope has to be looked at as well as the files.
  EXPECT_FALSE(app.asset_scope().allows(folders.footage));
}

// Follows one route through its early life: made from a chosen video, hashed, and found again
// after the video was copied elsewhere. The steps depend on each other, since find_video compares
// the hashes that hash_route stores.
TEST_F(RouteEditorCommands, ANewRouteIsMadeHashedAndFoundAgain) {
  make_route_maker();
  using namespace std::chrono;
  // The route's name contains the day it was made, so the clock is fixed to get a name the test
  // can spell out.
  set_new_route_clock([] { return sys_days{2026y / December / 14} + 22h; });
  const fs::path gopro = folders.top / "gopro";
  // Two chapters of one recording: the names share the last four digits, 0123, and differ in the
  // chapter number, 01 and 02.
  for (const char* name : {"GX010123.MP4", "GX020123.MP4"}) client::testing::write_gopro(gopro, name);
  const fs::path first = gopro / "GX010123.MP4";
  // Stands for the user picking the file. The second chapter is left out on purpose, because the
  // commands must reach it through the first.
  app.asset_scope().add_chosen(first);

  const Answer made = run("new_route", object({{"path", Value(first.string())}}));
  // The fixed clock is shared by the whole process. It is put back before the assertion below,
  // which could otherwise leave the test with the clock still fixed.
  set_new_route_clock({});
  ASSERT_EQ(made.kind, Answer::Kind::Value) << made.value.as_string();
  // The name is the video's name in lower case followed by the clock's day, and it is used for
  // both the folder and the recipe inside it.
  const fs::path recipe = folders.data / "routes" / "gx010123-2026-12-14" / "gx010123-2026-12-14.recipe.json";
  auto written = footage::Recipe::from_json(contents(recipe));
  ASSERT_TRUE(written.has_value());
  // The recipe in the answer is compared with the one read back from disk, so the two cannot drift
  // apart.
  EXPECT_EQ(made, Answer::of_value(value_of(NewRouteReply{recipe.string(), "gx010123-2026-12-14", *written})));

  // Asked by the second chapter, the answer still lists both, beginning with the first.
  const Answer parts = run("video_parts", object({{"path", Value((gopro / "GX020123.MP4").string())}}));
  EXPECT_EQ(parts, Answer::of_value(value_of(std::vector<FileLink>{asset_path_url(first),
                                                                   asset_path_url(gopro / "GX020123.MP4")})));
  EXPECT_TRUE(app.asset_scope().allows(first));
  // This chapter was not chosen itself. It is let through as part of a recording whose first file
  // was.
  EXPECT_TRUE(app.asset_scope().allows(gopro / "GX020123.MP4"));
  EXPECT_EQ(run("video_parts", object({{"path", Value((folders.top / "none" / "GX030123.MP4").string())}})).kind,
            Answer::Kind::Error);

  const Value path = object({{"path", Value(recipe.string())}});
  const Answer hashed = run("hash_route", path);
  ASSERT_EQ(hashed.kind, Answer::Kind::Value) << hashed.value.as_string();
  // This reader is used because the recipe should now carry its hashes; an unhashed one is read
  // with from_json, as above.
  auto stored = footage::Recipe::from_json_hashed(contents(recipe));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(hashed, Answer::of_value(value_of(*stored)));
  // Hashing a route that is already hashed gives the same answer again, so the page may repeat the
  // call.
  EXPECT_EQ(run("hash_route", path), hashed);

  const fs::path moved = folders.top / "moved";
  fs::create_directories(moved);
  for (const char* name : {"GX010123.MP4", "GX020123.MP4"}) fs::copy_file(gopro / name, moved / name);
  // The second chapter is chosen to show that the user may point at either file of the recording.
  app.asset_scope().add_chosen(moved / "GX020123.MP4");
  app.asset_scope().add_chosen(folders.footage);
  // The link is to the first chapter in the new folder, although the second was chosen.
  EXPECT_EQ(run("find_video", object({{"path", Value(recipe.string())}, {"chosen", Value((moved / "GX020123.MP4").string())}})),
            Answer::of_value(value_of(asset_path_url(moved / "GX010123.MP4"))));
  // The new place is stored under the hash of the first part, which is how the footage of a hashed
  // route is looked up later.
  EXPECT_EQ(load_route_editor_settings(folders.data).footage.at(stored->footage.parts[0].sha256),
            (moved / "GX010123.MP4").string());
  // This file was properly chosen, so it passes the path check and fails on its content.
  EXPECT_EQ(run("find_video", object({{"path", Value(recipe.string())}, {"chosen", Value(folders.footage.string())}})),
            error("That's a different video."));
  // Searching backwards from position 0 can match just at the start, so this tests the beginning
  // of the text and leaves the decoder's own wording open.
  EXPECT_EQ(run("hash_route", object({{"path", Value(7)}})).value.as_string().rfind("invalid args `path` for command `hash_route`: ", 0),
            0u);
  EXPECT_EQ(run("find_video", path),
            error("invalid args `chosen` for command `find_video`: command find_video missing required key chosen"));
  // Finding the video changes the settings but not the recipe, which still holds what hashing
  // wrote.
  EXPECT_EQ(contents(recipe), footage::Recipe::to_json(*stored));

  // A video with 1080 lines, under the 1440 that routes need.
  const fs::path low = client::testing::write_gopro(folders.top / "low", "GX010200.MP4",
                                                    kestrun::fixtures::footage::Ride{.video_lines = {1080}});
  app.asset_scope().add_chosen(low);
  const Answer reading = run("read_video", object({{"path", Value(low.string())}}));
  // Reading a video that is too small succeeds and lists the problem among its refusals. Making a
  // route from it is where the same problem becomes an error.
  EXPECT_EQ(reading, Answer::of_value(value_of(footage_bake::read_footage_video(low, 1440))));
  EXPECT_EQ(reading.value.find("refusals")->as_array().size(), 1u);
  EXPECT_EQ(run("new_route", object({{"path", Value(low.string())}})),
            error("This video is 1080 lines high. Routes need 1440 or more: film in 2.7K or 4K."));
}

// Uploading needs the hashes first, and the progress is read from what the upload left behind.
// Before, between and after these steps the commands must each answer differently.
TEST_F(RouteEditorCommands, AHashedRouteIsUploadedAndItsProgressReadBack) {
  make_route_maker();
  const fs::path gopro = folders.top / "gopro";
  const fs::path first = client::testing::write_gopro(gopro, "GX010300.MP4");
  app.asset_scope().add_chosen(first);
  const Answer made = run("new_route", object({{"path", Value(first.string())}}));
  ASSERT_EQ(made.kind, Answer::Kind::Value) << made.value.as_string();
  const Value path = object({{"path", *made.value.find("path")}});
  const std::string recipe = made.value.find("path")->as_string();

  EXPECT_EQ(run("upload_route_footage", path), error(std::string(STILL_HASHING)));
  ASSERT_EQ(run("hash_route", path).kind, Answer::Kind::Value);
  // A route that is hashed but was never uploaded has no progress, which is a null value and not
  // an error.
  EXPECT_EQ(run("footage_upload_progress", path), Answer::of_value(Value(nullptr)));
  const std::uint64_t size = fs::file_size(first);
  ASSERT_EQ(standin().control("POST", "/settings", R"({"piece_bytes": 4096})").status, 200);

  const Answer uploaded = run("upload_route_footage", path);
  ASSERT_EQ(uploaded.kind, Answer::Kind::Value) << uploaded.value.as_string();
  const Value expected = object({{"done_bytes", Value(size)},
                                 {"total_bytes", Value(size)},
                                 {"uploaded", Value(true)},
                                 {"route_id", Value("r-1")}});
  EXPECT_EQ(uploaded, Answer::of_value(expected));
  // The upload's answer and the progress asked for afterwards must agree in every field.
  EXPECT_EQ(run("footage_upload_progress", path), Answer::of_value(expected));
  const fs::path other = fs::path(recipe).parent_path() / "x.json";
  for (const char* name : {"upload_route_footage", "footage_upload_progress"}) {
    EXPECT_EQ(run(name, object({{"path", Value(other.string())}})), error(std::string(NOT_CHOSEN_HERE))) << name;
  }
}

// The catalogue folder this process registers, emptied by each test.
const fs::path& worlds_folder() {
  // One folder for the whole process, because the registration below is made once and goes on
  // pointing at it after a test has ended.
  static kestrun::testing::TempDir folder{"editor-worlds"};
  // The comma expression makes the call and then yields true, so that initialising a static runs
  // the registration exactly once, however often this function is called.
  static const bool registered = (set_worlds_dir(folder.path()), true);
  (void)registered;
  return folder.path();
}

// Three stages are told apart by their errors: arguments that do not decode, a catalogue that is
// absent or broken, and last the refusal of the build. The route-maker flag is left down
// throughout to show that it plays no part.
TEST_F(RouteEditorCommands, TheWorldEditorDecodesThenAnswersForTheCatalogue) {
  const fs::path& worlds = worlds_folder();
  // If other code registered a folder earlier, the manifests written below would not be the ones
  // the commands read, and the test would prove nothing.
  if (worlds_dir() != worlds) GTEST_SKIP() << "another catalogue folder is registered in this process";
  const Value layer = object({{"version", Value(1)}, {"route_id", Value("r")}});
  const Value publish = object({{"route_id", Value("r")}, {"layer", layer}, {"manifest_sha256", Value("s")}});

  // Clears what an earlier run in this process may have left; removing a file that is not there is
  // no error.
  fs::remove(worlds / "manifest.json");
  EXPECT_EQ(run("publish_route", publish), error("no world catalogue is installed, so there is nothing to edit"));
  // An empty catalogue is still a catalogue. It is enough to get past the check for one and reach
  // the refusal of the build.
  std::ofstream(worlds / "manifest.json") << R"({"download_url": "", "worlds": []})";
  EXPECT_EQ(run("publish_route", publish), error(EDITOR_REFUSAL));
  const Value point = object({{"lat", Value(1.0)}, {"lon", Value(2.0)}});
  // A point may be given as an object with lat and lon or as an array of two numbers. The call
  // below mixes both forms, and reaching the build's refusal shows that both decode.
  const Value pair = Value(Value::Array{Value(1.0), Value(2.0)});
  EXPECT_EQ(run("reroute_path", object({{"route_id", Value("r")}, {"from", point}, {"via", pair}, {"to", point}})),
            error(EDITOR_REFUSAL));
  std::ofstream(worlds / "manifest.json") << "{";
  // Loaded directly to get the message to expect, so the test does not repeat the parser's
  // wording.
  auto broken = load_catalogue();
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(run("publish_route", publish), error(broken.error().message));
  // With no catalogue installed the calls below could fail for that reason. That they name the
  // argument instead shows that decoding comes first.
  fs::remove(worlds / "manifest.json");

  const Answer from = run("reroute_path", object({{"route_id", Value("r")}, {"from", Value("x")}, {"via", point}, {"to", point}}));
  ASSERT_EQ(from.kind, Answer::Kind::Error);
  EXPECT_TRUE(from.value.as_string().starts_with("invalid args `from` for command `reroute_path`: "))
      << from.value.as_string();
  // An empty layer lacks what the layer above has, such as its version, and so fails to decode.
  const Answer empty = run("open_layer", object({{"route_id", Value("r")}, {"layer", Value::object()}}));
  ASSERT_EQ(empty.kind, Answer::Kind::Error);
  EXPECT_TRUE(empty.value.as_string().starts_with("invalid args `layer` for command `open_layer`: "))
      << empty.value.as_string();
  EXPECT_FALSE(editor->route_maker.load());
}

// These commands exist in the dispatcher but always end in the build's refusal here, even for a
// route maker. Arguments are still decoded first, so a call without its key gets the argument
// error.
TEST_F(RouteEditorCommands, TheBakeCommandsRefuseAfterDecodingAndTouchNothing) {
  make_route_maker();
  const auto route = folders.new_route();
  const auto before = snapshot(folders.top.path());
  const Value path = object({{"path", Value(route.recipe_path)}});
  for (const char* name :
       {"start_bake", "restart_bake", "stop_bake", "bake_state", "bake_log", "update_route", "track_report"}) {
    EXPECT_EQ(run(name, path), error(EDITOR_REFUSAL)) << name;
  }
  // The name is not that of a recipe, yet the answer is the build's refusal and not the one about
  // a path that was not chosen: the path is not judged at all.
  EXPECT_EQ(run("start_bake", object({{"path", Value("x.txt")}})), error(EDITOR_REFUSAL));
  EXPECT_EQ(run("route_preview", object({{"path", Value(route.recipe_path)}, {"recipe", value_of(route.recipe)}})),
            error(EDITOR_REFUSAL));
  EXPECT_EQ(run("bake_state"),
            error("invalid args `path` for command `bake_state`: command bake_state missing required key path"));
  EXPECT_EQ(run("route_preview", path),
            error("invalid args `recipe` for command `route_preview`: command route_preview missing required key "
                  "recipe"));
  EXPECT_EQ(snapshot(folders.top.path()), before);
  // A refused route_preview must not have started a preview. The lock is checked first, since the
  // value behind it can be read only while it is held.
  auto playing = preview->playing.lock();
  ASSERT_TRUE(playing.has_value());
  EXPECT_FALSE((*playing)->has_value());
}

// ---------------------------------------------------------------- routes at the directory and project status

std::string route_json(std::string_view id, std::string_view status) {
  // The status goes in without quotes because callers pass it as JSON text, usually an object.
  // Doubled braces are how fmt writes a literal one.
  return fmt::format(R"({{"route_id":"{}","name":"N {}","status":{},"created_at":5,"stages":[]}})", id, id, status);
}

// Writes an upload side file naming `route_id` for the project `folder`;
// its recipe path.
fs::path uploaded_project(const fs::path& data, std::string_view folder, std::string_view route_id) {
  // No recipe file is written, just the folder and the record beside it. That is enough for the
  // route list, which matches projects by the id in this record.
  const fs::path recipe = data / "routes" / folder / (std::string(folder) + ".recipe.json");
  fs::create_directories(recipe.parent_path());
  // EXPECT is used because an ASSERT can stand only in a function that returns nothing, and this
  // one returns the path.
  EXPECT_TRUE(save_upload_state(upload_state_path(recipe), UploadState{std::string(route_id), 4096, {}}).has_value());
  return recipe;
}

// Two orders are fixed here. The route commands check the flag before their arguments, while
// submit_route decodes first and then refuses for the build, with or without the flag.
TEST_F(RouteEditorCommands, WithoutTheFlagEveryRouteCommandRefusesBeforeItsArgumentsAndSubmitAlways) {
  const auto route = folders.new_route();
  const auto before = snapshot(folders.top.path());
  // Counted before the calls, so the test can tell that refused commands did not reach the
  // directory.
  const std::size_t asked = requests().size();
  const std::pair<const char*, Value> calls[] = {
      {"server_routes", Value::object()},
      {"server_route", Value::object()},
      {"server_route", object({{"route_id", Value("r-1")}})},
      {"server_route_action", object({{"route_id", Value("r-1")}, {"action", Value("process")}})},
      {"server_route_action", object({{"action", Value(3)}})},
      {"update_server_route", object({{"path", Value(route.recipe_path)}})},
      {"update_server_route", object({{"path", Value(7)}})},
      {"your_routes", Value::object()},
      {"process_check", Value::object()},
      {"process_check", object({{"recipe", Value::object()}, {"reading", Value::object()}})},
      {"finish_state", object({{"path", Value(route.recipe_path)}})},
      {"finish_state", Value::object()},
  };
  for (const auto& [name, args] : calls) EXPECT_EQ(run(name, args), error("not_a_route_maker")) << name;
  // A real recipe and a name that is none give the same answer, so the path is not looked at.
  for (const char* path : {route.recipe_path.c_str(), "x.txt"}) {
    EXPECT_EQ(run("submit_route", object({{"path", Value(path)}})), error(EDITOR_REFUSAL)) << path;
  }
  EXPECT_EQ(run("submit_route"),
            error("invalid args `path` for command `submit_route`: command submit_route missing required key path"));
  EXPECT_EQ(snapshot(folders.top.path()), before);
  EXPECT_EQ(requests().size(), asked);
  make_route_maker();
  // Raising the flag changes nothing for submit_route, which shows that its refusal does not
  // depend on the account.
  EXPECT_EQ(run("submit_route", object({{"path", Value(route.recipe_path)}})), error(EDITOR_REFUSAL));
}

// The list comes from the directory and each route is joined to a local project by the id in its
// upload record. Odd entries in the reply are left out one by one, without failing the whole list.
TEST_F(RouteEditorCommands, TheRouteListJoinsTheProjectsByTheirUploads) {
  make_route_maker();
  uploaded_project(folders.data, "a", "r-1");
  const fs::path b = uploaded_project(folders.data, "b", "r-2");
  // Both c and d name route r-3, to settle which of two projects wins.
  const fs::path c = uploaded_project(folders.data, "c", "r-3");
  const fs::path d = uploaded_project(folders.data, "d", "r-3");
  // Five entries are sent: r-2, r-9, the bare number 7, r-3, and r-1 whose status is a number. The
  // third and the last cannot be read as routes.
  answer("filmed/list", 200,
         fmt::format(R"({{"routes":[{},{},7,{},{}],"quota":{{"used_bytes":999999999,"limit_bytes":50000000000}},)"
                     R"("queue":{{"wait_s":42}}}})",
                     route_json("r-2", R"({"is":"waiting","position":1})"), route_json("r-9", R"({"is":"expired"})"),
                     route_json("r-3", R"({"is":"updating"})"), R"({"route_id":"r-1","status":5})"));
  const Answer listed = run("server_routes");
  ASSERT_EQ(listed.kind, Answer::Kind::Value) << wire::to_json_text(listed.value);
  const Value::Array& routes = listed.value.find("routes")->as_array();
  // The two unreadable entries are dropped and the others keep their order, which gives r-2, r-9
  // and r-3. Project a stays out because its route r-1 was one of those dropped.
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes[0].find("path")->as_string(), b.string());
  // No project has uploaded r-9, so the route is listed without a path.
  EXPECT_TRUE(routes[1].find("path")->is_null());
  EXPECT_EQ(routes[2].find("path")->as_string(), d.string()) << "the later of two projects naming one route";
  EXPECT_NE(routes[2].find("path")->as_string(), c.string());
  EXPECT_EQ(*routes[2].find("freshness"), *wire::parse_value(R"({"state":"updating","fraction":null})"));
  // 999999999 bytes are shown as 0.9 and not 1.0: the figure is cut to one decimal, not rounded.
  EXPECT_EQ(*listed.value.find("quota"), *wire::parse_value(R"({"used_gb":0.9,"limit_gb":50.0})"));
  EXPECT_EQ(listed.value.find("queue_wait_s")->as_f64(), 42.0);
  EXPECT_EQ(wire::to_json_text(last_fields()), "{}");

  // The used bytes are written as a floating number here. The quota is then null as a whole,
  // including the limit that could be read, and the list itself still succeeds.
  answer("filmed/list", 200, R"({"routes":[],"quota":{"used_bytes":1.5e9,"limit_bytes":50000000000}})");
  const Answer floating = run("server_routes");
  ASSERT_EQ(floating.kind, Answer::Kind::Value);
  EXPECT_TRUE(floating.value.find("quota")->is_null());
  EXPECT_TRUE(floating.value.find("queue_wait_s")->is_null());

  // A refusal in the directory's own form is passed on by its reason, and the message beside it is
  // not used.
  answer("filmed/list", 403, R"({"error":{"reason":"no_route_maker","message":"M"}})");
  EXPECT_EQ(run("server_routes"), error("no_route_maker"));
  // A failure whose body is not in that form has no reason to pass on, so it is reported as
  // unreachable.
  answer("filmed/list", 500, "<html/>");
  EXPECT_EQ(run("server_routes"), error("unreachable"));
}

TEST_F(RouteEditorCommands, AnUploadedRouteIsReadUpdatedAndActedOn) {
  make_route_maker();
  const fs::path gopro = folders.top / "gopro";
  const fs::path first = client::testing::write_gopro(gopro, "GX010400.MP4");
  app.asset_scope().add_chosen(first);
  const Answer made = run("new_route", object({{"path", Value(first.string())}}));
  ASSERT_EQ(made.kind, Answer::Kind::Value) << made.value.as_string();
  const std::string recipe = made.value.find("path")->as_string();
  const Value path = object({{"path", Value(recipe)}});
  EXPECT_EQ(run("update_server_route", path), error("unknown_route")) << "never uploaded";
  ASSERT_EQ(run("hash_route", path).kind, Answer::Kind::Value);
  // A step is set to 600000 ms, long enough that the route does not move on by itself while the
  // test runs.
  ASSERT_EQ(standin().control("POST", "/settings", R"({"piece_bytes": 65536, "route_step_ms": 600000})").status, 200);
  ASSERT_EQ(run("upload_route_footage", path).kind, Answer::Kind::Value);
  const std::size_t after_upload = requests().size();

  // The directory checks the video a step after the upload and has it ready a step later.
  ASSERT_EQ(standin().control("POST", "/clock", R"({"forward_ms": 600000})").status, 200);
  // The path is sent along by the caller and comes back in the answer. The second read below
  // leaves it out and gets null, although a project for the route exists.
  const Value route_id = object({{"route_id", Value("r-1")}, {"path", Value(recipe)}});
  Answer read = run("server_route", route_id);
  ASSERT_EQ(read.kind, Answer::Kind::Value) << read.value.as_string();
  EXPECT_EQ(wire::to_json_text(*read.value.find("status")), R"({"is":"checking_the_video"})");
  EXPECT_EQ(read.value.find("path")->as_string(), recipe);
  // The video is still being checked, so the directory refuses to process it.
  EXPECT_EQ(run("server_route_action", object({{"route_id", Value("r-1")}, {"action", Value("process")}})),
            error("not_ready"));
  ASSERT_EQ(standin().control("POST", "/clock", R"({"forward_ms": 600000})").status, 200);
  read = run("server_route", object({{"route_id", Value("r-1")}}));
  EXPECT_EQ(wire::to_json_text(*read.value.find("status")), R"({"is":"ready_to_process"})");
  EXPECT_TRUE(read.value.find("path")->is_null());
  EXPECT_EQ(run("server_route", object({{"route_id", Value("r-404")}})), error("unknown_route"));

  const Answer updated = run("update_server_route", path);
  ASSERT_EQ(updated.kind, Answer::Kind::Value) << updated.value.as_string();
  EXPECT_EQ(updated.value.find("path")->as_string(), recipe);
  const Value sent = last_fields();
  EXPECT_EQ(sent.find("route_id")->as_string(), "r-1");
  // The recipe sent is the one on disk. Both sides go through the same writer, so spacing in the
  // file does not count.
  EXPECT_EQ(wire::to_json_text(*sent.find("recipe")), wire::to_json_text(*wire::parse_value(contents(recipe))));

  // Action names are matched exactly, so the capital letter makes this one malformed. The request
  // count shows that it is turned down without asking the directory.
  const std::size_t before_malformed = requests().size();
  EXPECT_EQ(run("server_route_action", object({{"route_id", Value("r-1")}, {"action", Value("Process")}})),
            error("malformed"));
  EXPECT_EQ(requests().size(), before_malformed);
  const Answer processed =
      run("server_route_action", object({{"route_id", Value("r-1")}, {"action", Value("process")}, {"path", Value(recipe)}}));
  ASSERT_EQ(processed.kind, Answer::Kind::Value) << processed.value.as_string();
  EXPECT_EQ(wire::to_json_text(*processed.value.find("status")), R"({"is":"waiting","position":1})");
  // Tells the page which view to open next, beside the route's new status.
  EXPECT_EQ(processed.value.find("opens")->as_string(), "processing");
  EXPECT_EQ(processed.value.find("path")->as_string(), recipe);
  EXPECT_EQ(requests().back().find("path")->as_string(), "/v1/filmed/process");

  // A reply without its route: the route is read again.
  answer("filmed/stop", 200, "{}");
  const Answer stopped = run("server_route_action", object({{"route_id", Value("r-1")}, {"action", Value("stop")}}));
  ASSERT_EQ(stopped.kind, Answer::Kind::Value) << stopped.value.as_string();
  const auto asked = requests();
  // The last two requests are the action and then the read that fills in the route, in that order.
  EXPECT_EQ(asked[asked.size() - 2].find("path")->as_string(), "/v1/filmed/stop");
  EXPECT_EQ(asked.back().find("path")->as_string(), "/v1/filmed/get");
  EXPECT_EQ(run("server_route_action", object({{"route_id", Value("r-1")}, {"action", Value("submit")}})),
            error("not_processed"));
  EXPECT_GT(after_upload, 0u);

  // The list names the project by its upload.
  const Answer listed = run("server_routes");
  ASSERT_EQ(listed.kind, Answer::Kind::Value) << listed.value.as_string();
  EXPECT_EQ(listed.value.find("routes")->as_array().at(0).find("path")->as_string(), recipe);

  // A recipe that does not read is "unreadable", and nothing is asked.
  const std::string kept = contents(recipe);
  // Leaves a lone brace in the recipe, which does not parse. The path is still that of a real
  // project, so the failure is about the content.
  std::ofstream(recipe, std::ios::binary | std::ios::trunc) << "{";
  const std::size_t before_corrupt = requests().size();
  EXPECT_EQ(run("update_server_route", path), error("unreadable"));
  EXPECT_EQ(requests().size(), before_corrupt);
  const std::string other = (fs::path(recipe).parent_path() / "x.json").string();
  EXPECT_EQ(run("update_server_route", object({{"path", Value(other)}})), error(std::string(NOT_CHOSEN_HERE)));
}

// Covers the commands that report on local projects: the list of rows, the check before processing
// and the finish state. Rows and finish state share the still picture and must give the same link
// for it.
TEST_F(RouteEditorCommands, TheProjectRowsTheCheckAndTheFinishStateThroughTheDispatcher) {
  make_route_maker();
  // Without a project the answer is an empty list, not null or an error.
  EXPECT_EQ(run("your_routes"), Answer::of_value(Value(Value::Array{})));
  const auto route = folders.hashed_route();
  // A hashed route finds its video through this record, so without it the row would have no
  // footage link to check.
  remember_footage(folders.data, route.recipe.footage.parts[0].sha256, folders.footage);
  // The still is recognised by its name, the project's name with .still.jpg, beside the recipe.
  // Its bytes need not be a real picture for the link.
  const fs::path still = fs::path(route.recipe_path).parent_path() / (route.name + ".still.jpg");
  std::ofstream(still, std::ios::binary) << "jpeg";
  const Answer rows = run("your_routes");
  ASSERT_EQ(rows.kind, Answer::Kind::Value) << rows.value.as_string();
  const Value& row = rows.value.as_array().at(0);
  EXPECT_EQ(row.find("path")->as_string(), route.recipe_path);
  EXPECT_EQ(row.find("still_url")->as_string(), asset_url(still));
  EXPECT_EQ(row.find("footage_url")->as_string(), asset_url(folders.footage));
  // Listing the projects is enough to let their stills and footage through, since the page shows
  // both from the links it just received.
  EXPECT_TRUE(app.asset_scope().allows(still));
  EXPECT_TRUE(app.asset_scope().allows(folders.footage));

  const Value reading = wire::to_value(footage_bake::read_footage_video(folders.footage, 1440));
  const Answer check = run("process_check", object({{"recipe", value_of(route.recipe)}, {"reading", reading}}));
  ASSERT_EQ(check.kind, Answer::Kind::Value) << check.value.as_string();
  // The check needs the runner's configuration, and the file is in the data folder once it has
  // run.
  EXPECT_TRUE(fs::exists(folders.data / "bake-runner.json"));
  EXPECT_TRUE(check.value.find("estimate_s")->as_f64() > 0);
  // Valid JSON, but a list is not a configuration. The error must name the file so that the user
  // can find it, while the reason after the colon is left open.
  std::ofstream(folders.data / "bake-runner.json", std::ios::trunc) << "[]";
  const Answer broken = run("process_check", object({{"recipe", value_of(route.recipe)}, {"reading", reading}}));
  ASSERT_EQ(broken.kind, Answer::Kind::Error);
  EXPECT_TRUE(broken.value.as_string().starts_with(
      "the bake runner's configuration " + (folders.data / "bake-runner.json").string() + ": "))
      << broken.value.as_string();

  const Answer finish = run("finish_state", object({{"path", Value(route.recipe_path)}}));
  ASSERT_EQ(finish.kind, Answer::Kind::Value) << finish.value.as_string();
  // Compares just the beginning, because the state may be followed by further fields that are not
  // the concern here.
  EXPECT_EQ(wire::to_json_text(*finish.value.find("freshness")).rfind(R"({"state":"out_of_date")", 0), 0u);
  EXPECT_EQ(finish.value.find("sections")->as_array().size(), 9u);
  EXPECT_EQ(finish.value.find("summary")->find("still_url")->as_string(), asset_url(still));
  EXPECT_EQ(run("finish_state", object({{"path", Value("x.txt")}})), error(std::string(NOT_CHOSEN_HERE)));
}

}  // namespace
}  // namespace kestrun::client
