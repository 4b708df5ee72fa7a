// Route projects on real folders: new routes made from fixture footage
// (names, the three files, refusals, two makers at once), recipes read with
// and without the hashing record, the record's reader, and the editor's
// save held to the saved footage under the route lock.
#include "kestrun/footage_bake/route_projects.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "footage_files.hpp"
#include "kestrun/testing/temp_dir.hpp"
#include "kestrun/wire/record.hpp"

namespace kestrun::footage_bake {
namespace {

namespace fs = std::filesystem;
using kestrun::testing::TempDir;
using namespace testing;

// Folder names end in this date, so the expected names below spell it out; change it and names
// like gx011234-2026-05-01 must change too.
constexpr std::string_view kToday = "2026-05-01";

// Reads in binary for byte-exact comparisons. A file that can't be opened gives an empty string,
// so a missing file shows up as a failed comparison and not as an exception.
std::string route_projects_contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Takes the bare names one level deep. As a set they compare without regard to directory order,
// and equality catches a leftover working file as well as a missing one. A missing folder throws.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.insert(entry.path().filename().string());
  return out;
}

std::set<std::string> project_files(const std::string& name) {
  return {name + ".recipe.json", name + ".hashing.json", "manifest.json"};
}

// Gives each test a temporary folder of its own. `footage` and `routes` are built from `dir`, so
// they must stay declared after it. SetUp makes the footage folder but not the routes folder: the
// maker has to create that one, and the refusal test relies on its absence.
class RouteProjects : public ::testing::Test {
 protected:
  TempDir dir{"route-projects"};
  fs::path footage = dir / "footage";
  fs::path routes = dir / "routes";

  void SetUp() override { fs::create_directories(footage); }

  // Throws on a refusal because gtest's ASSERT macros can't be used in a function that returns a
  // value; gtest reports the exception as the test's failure.
  NewRoute create(const fs::path& chosen) {
    auto made = create_route_from_footage(routes, chosen, kToday, 1440);
    if (!made) throw std::runtime_error(made.error());
    return std::move(*made);
  }

  // What the hashing pass leaves: every part's digest, no record.
  footage::Recipe hash(const NewRoute& route) {
    footage::Recipe recipe = route.recipe;
    // Part 0 gets 64 times 'a', part 1 64 times 'b', and so on, so digests that were swapped
    // between parts would be noticed.
    for (std::size_t i = 0; i < recipe.footage.parts.size(); ++i)
      recipe.footage.parts[i].sha256 = std::string(64, static_cast<char>('a' + i));
    // The stream is a temporary, closed at the end of this statement, so the digests are on disk
    // before the record goes. A recipe without digests is refused once its record is gone, which
    // is why the record is removed last.
    std::ofstream(route.recipe_path, std::ios::binary | std::ios::trunc) << footage::Recipe::to_json(recipe);
    fs::remove(routes / route.name / (route.name + ".hashing.json"));
    return recipe;
  }
};

// Follows one clip through naming, the three files and the numbering of later routes. The name is
// the file's stem in lower case plus the date.
TEST_F(RouteProjects, MakesAFolderOfThreeFilesUnderAFreeName) {
  write_ride(footage / "GX011234.MP4");
  const NewRoute first = create(footage / "GX011234.MP4");
  EXPECT_EQ(first.name, "gx011234-2026-05-01");
  const fs::path folder = routes / first.name;
  EXPECT_EQ(first.recipe_path, (folder / "gx011234-2026-05-01.recipe.json").string());
  EXPECT_EQ(names_in(folder), project_files(first.name));
  EXPECT_EQ(route_projects_contents(folder / "manifest.json"), "{\n  \"download_url\": \"\",\n  \"worlds\": []\n}\n");
  // Pins the byte count beside the text: 2 for the opening line, 22 for the download_url line, 15
  // for the worlds line and 2 for the closing line make 41, final newline included.
  EXPECT_EQ(route_projects_contents(folder / "manifest.json").size(), 41u);

  const std::string record = route_projects_contents(folder / (first.name + ".hashing.json"));
  // The record holds full paths, where the recipe holds bare file names, and unlike the manifest
  // it ends without a newline.
  EXPECT_EQ(record, "{\n  \"parts\": [\n    \"" + (footage / "GX011234.MP4").string() + "\"\n  ]\n}");
  EXPECT_EQ(route_projects_contents(first.recipe_path), footage::Recipe::to_json(first.recipe));
  ASSERT_EQ(first.recipe.footage.parts.size(), 1u);
  EXPECT_EQ(first.recipe.footage.parts[0].file_name, "GX011234.MP4");
  // An empty digest marks a part that has not been hashed yet; the hashing record beside the
  // recipe is what makes that acceptable to readers.
  EXPECT_EQ(first.recipe.footage.parts[0].sha256, "");

  // The unnumbered name counts as the first, so the first clash gets -2.
  EXPECT_EQ(create(footage / "GX011234.MP4").name, "gx011234-2026-05-01-2");
  EXPECT_EQ(create(footage / "GX011234.MP4").name, "gx011234-2026-05-01-3");
  // Anything at a name takes it, a dangling link too.
  fs::create_symlink(dir / "nowhere", routes / "gx011234-2026-05-01-4");
  // A check that follows links would find nothing behind -4 and take it for free; the maker has to
  // pass over the link itself and land on -5.
  EXPECT_EQ(create(footage / "GX011234.MP4").name, "gx011234-2026-05-01-5");

  // The two escaped bytes are one accented letter in UTF-8. That letter and the spaces around it
  // collapse into a single hyphen, giving ride-lyon and not ride---lyon.
  write_ride(footage / "Ride \xC3\x80 Lyon.mp4");
  EXPECT_EQ(create(footage / "Ride \xC3\x80 Lyon.mp4").name, "ride-lyon-2026-05-01");
}

TEST_F(RouteProjects, TwoMakersAtOnceGetAFolderEach) {
  write_ride(footage / "GX011234.MP4");
  // Both slots start as errors, so a maker that never ran fails the test. The vector has its full
  // size before the threads start, because they hold references to its elements.
  std::vector<expected<NewRoute, std::string>> made(2, unexpected(std::string("not run")));
  {
    // The makers join when this block ends, so both results are complete before they are read
    // below.
    std::vector<std::jthread> makers;
    for (auto& slot : made)
      makers.emplace_back([&] { slot = create_route_from_footage(routes, footage / "GX011234.MP4", kToday, 1440); });
  }
  std::set<std::string> names;
  for (const auto& route : made) {
    ASSERT_TRUE(route) << route.error();
    names.insert(route->name);
    EXPECT_EQ(names_in(routes / route->name), project_files(route->name));
  }
  // Either thread may win the plain name, so the names are compared as a set and not slot by slot.
  EXPECT_EQ(names, (std::set<std::string>{"gx011234-2026-05-01", "gx011234-2026-05-01-2"}));
}

// Goes through three kinds of refusal and checks at the end that none of them left anything
// behind.
TEST_F(RouteProjects, RefusedFootageMakesNoFolder) {
  // 1080 lines is below the minimum of 1440 passed to the maker, and the message quotes both
  // numbers.
  write_ride(footage / "GX011234.MP4", {.video_lines = {1080}});
  auto low = create_route_from_footage(routes, footage / "GX011234.MP4", kToday, 1440);
  ASSERT_FALSE(low);
  EXPECT_EQ(low.error(), "This video is 1080 lines high. Routes need 1440 or more: film in 2.7K or 4K.");

  // Several refusals are joined by one space.
  write_ride(footage / "GX015555.MP4", {.video_lines = {1080}, .gpsf = 0});
  auto two = create_route_from_footage(routes, footage / "GX015555.MP4", kToday, 1440);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error(),
            "This video has no GPS, so it can't become a route: turn GPS on in the GoPro's settings and film again. "
            "This video is 1080 lines high. Routes need 1440 or more: film in 2.7K or 4K.");

  // This is the third part of its recording and stands alone in the folder, so parts 1 and 2 are
  // both absent. The message names the first gap and takes its total of 3 from the chosen part.
  write_ride(footage / "GX037777.MP4");
  auto missing = create_route_from_footage(routes, footage / "GX037777.MP4", kToday, 1440);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Part 1 of 3 is missing (GX017777.MP4). Copy all the parts into one folder.");
  // Nothing else in this test creates the routes folder, so its absence shows that footage is
  // checked before the first folder is made.
  EXPECT_FALSE(fs::exists(routes));
}

TEST_F(RouteProjects, TellsWhereTheFolderCouldNotBeMade) {
  write_ride(footage / "GX011234.MP4");
  // A plain file sits where the routes folder belongs, so making a folder beneath it fails with
  // "Not a directory", error 20 on Linux. The message names the route folder being made, not the
  // file in the way.
  std::ofstream(routes.string()) << "a file";
  auto made = create_route_from_footage(routes, footage / "GX011234.MP4", kToday, 1440);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "creating " + (routes / "gx011234-2026-05-01").string() + ": Not a directory (os error 20)");
}

TEST_F(RouteProjects, RefusesFootageWhosePathIsNotUtf8) {
  // The byte 0xFF never occurs in UTF-8, yet Linux accepts it in a file name. The footage can
  // therefore exist and be read, while its path can't be written as JSON text.
  const fs::path folder = dir / "f\xff";
  fs::create_directories(folder);
  write_ride(folder / "GX011234.MP4");
  auto made = create_route_from_footage(routes, folder / "GX011234.MP4", kToday, 1440);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "path contains invalid UTF-8 characters");
  // The folder made before stays, and the next maker passes it by.
  EXPECT_EQ(names_in(routes), std::set<std::string>{"gx011234-2026-05-01"});
  write_ride(footage / "GX011234.MP4");
  EXPECT_EQ(create(footage / "GX011234.MP4").name, "gx011234-2026-05-01-2");
}

// Takes one route through three states: no digest but a record, neither digest nor record, and
// digest without record. The middle one is refused.
TEST_F(RouteProjects, ReadsTheRecipeWithItsHashingRecord) {
  write_ride(footage / "GX011234.MP4");
  const NewRoute route = create(footage / "GX011234.MP4");
  auto read = read_route_recipe(route.recipe_path);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->recipe, route.recipe);
  ASSERT_TRUE(read->hashing);
  EXPECT_EQ(read->hashing->parts, std::vector<fs::path>{footage / "GX011234.MP4"});

  // Without the record nothing excuses the empty digest, so the same recipe that was read above is
  // now an error.
  fs::remove(routes / route.name / (route.name + ".hashing.json"));
  auto unhashed = read_route_recipe(route.recipe_path);
  ASSERT_FALSE(unhashed);
  EXPECT_EQ(
      unhashed.error(),
      "footage part GX011234.MP4 has no sha256 yet: the video is still being read, and is saved once it has been");

  const footage::Recipe hashed = hash(route);
  auto done = read_route_recipe(route.recipe_path);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->recipe, hashed);
  EXPECT_FALSE(done->hashing);
}

TEST_F(RouteProjects, RefusesRecipesItCannotRead) {
  const fs::path folder = dir / "r";
  fs::create_directories(folder);
  // The expected text comes from `recipe_stem` itself, so the reader must pass that error on
  // unchanged. The path fails on its ending, before any file is opened.
  EXPECT_EQ(read_route_recipe(folder / "r.json").error(), recipe_stem(folder / "r.json").error());
  EXPECT_EQ(read_route_recipe(folder / "r.recipe.json").error(),
            "reading " + (folder / "r.recipe.json").string() + ": No such file or directory (os error 2)");
  // This text is broken as JSON too, but the expected error is about UTF-8: the encoding is
  // checked before parsing.
  std::ofstream(folder / "r.recipe.json") << "{\"version\": 10, \xff}";
  EXPECT_EQ(read_route_recipe(folder / "r.recipe.json").error(),
            "reading " + (folder / "r.recipe.json").string() + ": stream did not contain valid UTF-8");
  // Valid JSON with a version the parser refuses. The parser's message comes through bare, without
  // the "reading" and path that go before file errors.
  std::ofstream(folder / "r.recipe.json", std::ios::trunc) << "{\"version\": 9}";
  auto old = read_route_recipe(folder / "r.recipe.json");
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error(), footage::Recipe::from_json("{\"version\": 9}").error().text());
}

TEST(ReadHashingRecord, TakesOnlyAWellFormedRecord) {
  const TempDir dir("hashing");
  // No recipe is ever written at this path; the name alone is enough to work out where the record
  // lies.
  const RouteFiles route = *recipe_stem(dir / "r.recipe.json");
  const std::vector<fs::path> parts = {"/f/GX011234.MP4", "/f/GX021234.MP4"};
  struct Case {
    const char* text;
    bool reads;
  };
  // Unknown keys are skipped whatever they hold, and an array of one element is read as the
  // record's fields by position. A second "parts" key is refused even if its list is good, as are
  // a surplus array element and any trailing text other than whitespace.
  for (const Case c : {
           Case{R"({"parts": ["/f/GX011234.MP4", "/f/GX021234.MP4"]})", true},
           Case{R"({"done": 3, "parts": ["/f/GX011234.MP4", "/f/GX021234.MP4"], "by": {"x": []}})", true},
           Case{R"([["/f/GX011234.MP4", "/f/GX021234.MP4"]])", true},
           Case{"{\"parts\": [\"/f/GX011234.MP4\", \"/f/GX021234.MP4\"]}\n\t ", true},
           Case{R"({"other": []})", false},
           Case{R"({"parts": [], "parts": ["/f/GX011234.MP4", "/f/GX021234.MP4"]})", false},
           Case{R"([])", false},
           Case{R"([["/f/GX011234.MP4", "/f/GX021234.MP4"], []])", false},
           Case{R"({"parts": ["/f/GX011234.MP4", "/f/GX021234.MP4"]} x)", false},
           Case{R"({"parts": ["/f/GX011234.MP4", 7]})", false},
           Case{"{\"parts\": [\"/f/\xff.MP4\"]}", false},
           Case{"", false},
       }) {
    SCOPED_TRACE(c.text);
    std::ofstream(hashing_record_path(route), std::ios::trunc) << c.text;
    const auto record = read_hashing_record(route);
    if (c.reads) {
      ASSERT_TRUE(record);
      EXPECT_EQ(record->parts, parts);
    } else {
      EXPECT_FALSE(record);
    }
  }
  fs::remove(hashing_record_path(route));
  EXPECT_FALSE(read_hashing_record(route));
  // On Linux a directory can be opened for reading and fails only when read, so this differs from
  // the absent file above. Both count as having no record.
  fs::create_directory(hashing_record_path(route));
  EXPECT_FALSE(read_hashing_record(route));
}

// Starts from a hashed route of two parts, with digests of 'a' and 'b' on disk and no hashing
// record.
class RouteEdits : public RouteProjects {
 protected:
  NewRoute route;
  footage::Recipe saved;

  void SetUp() override {
    RouteProjects::SetUp();
    // Both parts must exist before the route is created, since choosing the first one also takes
    // in the second from the same folder.
    for (const char* name : {"GX011234.MP4", "GX021234.MP4"}) write_ride(footage / name);
    route = create(footage / "GX011234.MP4");
    saved = hash(route);
  }

  // The saved recipe as the editor sends it back: digests left out.
  footage::Recipe from_editor() const {
    footage::Recipe edited = saved;
    for (auto& part : edited.footage.parts) part.sha256.clear();
    return edited;
  }
};

// The editor sends no digests, so those in the result can only have come from the recipe on disk.
TEST_F(RouteEdits, SavesTheEditTakingTheSavedDigests) {
  footage::Recipe edited = from_editor();
  edited.name = "Along the Rhône";
  auto applied = apply_route_edit(route.recipe_path, wire::to_value(edited));
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(applied->name, "Along the Rhône");
  EXPECT_EQ(applied->footage.parts, saved.footage.parts);
  // The recipe handed back is the one that was written, byte for byte, digests included.
  EXPECT_EQ(route_projects_contents(route.recipe_path), footage::Recipe::to_json(*applied));
}

TEST_F(RouteEdits, RefusesOtherFootageAndLeavesTheFileAsItWas) {
  const std::string before = route_projects_contents(route.recipe_path);
  // Keeps the rest of the recipe valid and changes just the part names, so the footage is the
  // reason for each refusal.
  auto with_parts = [&](std::vector<std::string> names) {
    footage::Recipe edited = from_editor();
    edited.footage.parts.clear();
    for (auto& name : names) edited.footage.parts.push_back({std::move(name), ""});
    return wire::to_value(edited);
  };
  // The last entry leads to the very same file as the saved part, but parts are matched by name,
  // not by where a path ends up.
  for (const auto& names : std::vector<std::vector<std::string>>{
           {"GX011234.MP4"},                             // another count
           {"GX011234.MP4", "GX025555.MP4"},             // another name
           {"GX021234.MP4", "GX011234.MP4"},             // another order
           {"GX011234.MP4", "../footage/GX021234.MP4"},  // not a bare name
       }) {
    SCOPED_TRACE(names.back());
    auto applied = apply_route_edit(route.recipe_path, with_parts(names));
    ASSERT_FALSE(applied);
    EXPECT_EQ(route_projects_contents(route.recipe_path), before);
  }
  EXPECT_EQ(apply_route_edit(route.recipe_path, with_parts({"GX021234.MP4", "GX011234.MP4"})).error(),
            "the recipe names the footage GX021234.MP4, GX011234.MP4, not this route's (GX011234.MP4, GX021234.MP4)");
  // A bare number can't be read as a recipe at all; that refusal must leave the file alone too.
  auto broken = apply_route_edit(route.recipe_path, wire::Value(7));
  ASSERT_FALSE(broken);
  EXPECT_EQ(route_projects_contents(route.recipe_path), before);
}

TEST_F(RouteEdits, WantsEveryDigestOnceTheHashingRecordIsGone) {
  // No saved recipe to take digests from.
  fs::remove(route.recipe_path);
  auto unhashed = apply_route_edit(route.recipe_path, wire::to_value(from_editor()));
  ASSERT_FALSE(unhashed);
  EXPECT_EQ(
      unhashed.error(),
      "footage part GX011234.MP4 has no sha256 yet: the video is still being read, and is saved once it has been");
  // The refusal comes before writing, so a recipe that was missing is not created without digests.
  EXPECT_FALSE(fs::exists(route.recipe_path));

  // While the record is there, digests may be missing.
  ASSERT_TRUE(write_hashing_record(*recipe_stem(route.recipe_path), HashingRecord{{footage / "GX011234.MP4"}}));
  // The record lists one part while the recipe has two without digests, and the edit still passes:
  // the record's presence counts, not which parts it lists.
  auto being_hashed = apply_route_edit(route.recipe_path, wire::to_value(from_editor()));
  ASSERT_TRUE(being_hashed) << being_hashed.error();
  EXPECT_EQ(route_projects_contents(route.recipe_path), footage::Recipe::to_json(from_editor()));
}

TEST_F(RouteEdits, RefusesPathsThatAreNoRecipeAndTellsAFailedWrite) {
  EXPECT_EQ(apply_route_edit(dir / "x.json", wire::to_value(saved)).error(), recipe_stem(dir / "x.json").error());
  // `saved` carries its digests, so the edit gets past that check and fails at the write. The
  // error names the .writing file, the one opened first for a save, and the missing folder is not
  // created.
  const fs::path gone = dir / "gone" / "r.recipe.json";
  EXPECT_EQ(
      apply_route_edit(gone, wire::to_value(saved)).error(),
      "writing " + (dir / "gone" / "r.recipe.json.writing").string() + ": No such file or directory (os error 2)");
}

TEST_F(RouteEdits, ReadsTheSavedRecipeOnlyOnceItHoldsTheRouteLock) {
  // Empty until the editor thread has stored a result, which tells "not run" apart from a refusal.
  std::optional<expected<footage::Recipe, std::string>> applied;
  {
    // Taken before the editor thread starts, so the edit can't get in ahead of the rewrite below.
    auto held = route_tasks_lock();
    std::jthread editor([&] { applied = apply_route_edit(route.recipe_path, wire::to_value(from_editor())); });
    // The hashing pass rewrites the digests while it holds the lock.
    saved.footage.parts[1].sha256 = std::string(64, 'f');
    std::ofstream(route.recipe_path, std::ios::binary | std::ios::trunc) << footage::Recipe::to_json(saved);
    // Needs to be explicit: `editor` is destroyed before `held`, and its destructor joins. Without
    // this the join would wait for a thread that is itself waiting for the lock.
    held.unlock();
  }
  ASSERT_TRUE(applied && *applied) << (applied ? applied->error() : "not run");
  // The fixture had saved 'b' for this part. A recipe read before the lock was obtained would
  // bring that old digest back.
  EXPECT_EQ((*applied)->footage.parts[1].sha256, std::string(64, 'f'));
}

}  // namespace
}  // namespace kestrun::footage_bake
