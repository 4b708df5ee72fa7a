// The route projects' rows, the check before processing and the finish
// state, over route folders written here or with the light stage's
// documents of the framekiln stand-in, and an asset scope double that
// records what it is asked and refuses on demand.
#include "kestrun/client/route_editor/project_status.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

#include "kestrun/footage_bake/route_files.hpp"
#include "kestrun/footage_bake/route_status.hpp"
#include "kestrun/footage_bake/run_record.hpp"
#include "kestrun/runtime/log.hpp"
#include "kestrun/wire/text.hpp"
#include "footage_files.hpp"
#include "kestrun/footage_bake/footage_reading.hpp"
#include "route_folder.hpp"

namespace kestrun::client {
namespace {

namespace fs = std::filesystem;
namespace bs = footage::bake_status;
using footage_bake::testing::checked_recipe;
using footage_bake::testing::dead_pid;
using footage_bake::testing::fixture;
using footage_bake::testing::own_pid;
using footage_bake::testing::replaced;
using footage_bake::testing::RouteFolder;
using footage_bake::testing::sha256_of;

// The page's asset scope as the tests see it: every path asked, and a
// refusal for the paths named.
struct ScopeDouble {
  // A path is recorded before the refusal is looked up, so refused paths appear here too, in call
  // order and with repeats kept.
  std::vector<fs::path> asked;
  std::set<fs::path> refused;
  // The returned callable holds `this`, so the double must outlive every call made through it. A
  // temporary double is enough where the callable is used up within the same full expression.
  AllowAsset allow() {
    return [this](const fs::path& path) -> expected<void, std::string> {
      asked.push_back(path);
      if (refused.contains(path)) return unexpected("the page may not read " + path.string() + ": no");
      return {};
    };
  }
};

// A data folder whose `routes` holds projects written here.
struct DataFolder {
  // Declared first because `data` and `routes` are built from it in member order. They are only
  // paths at this point; the folders appear when something is written into them.
  kestrun::testing::TempDir top{"route-rows"};
  fs::path data = top / "data";
  fs::path routes = data / "routes";

  // Creates the parent folders, so callers need no setup. The stream is a temporary that closes at
  // the end of its statement, which puts the bytes in the file before the next call reads it.
  static void write(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  // The folder name appears twice: "a9" gives routes/a9/a9.recipe.json. Rows are found by this
  // match between folder and file name.
  fs::path recipe_of(std::string_view folder) const {
    return routes / folder / (std::string(folder) + ".recipe.json");
  }
  footage_bake::RouteFiles route(std::string_view folder) const {
    return {recipe_of(folder), routes / folder, std::string(folder)};
  }
  fs::path project(std::string_view folder, const footage::Recipe& recipe = checked_recipe()) const {
    write(recipe_of(folder), footage::Recipe::to_json(recipe));
    return recipe_of(folder);
  }
  // Remembers `video` as the footage of recipes whose first digest is `key`.
  fs::path footage(std::string_view key, std::string_view name = "GX010042.MP4") const {
    // The settings file is replaced whole, so a second call forgets the first key. The video path
    // goes into the JSON unescaped, which holds as long as it has no quotes or backslashes.
    const fs::path video = top / "videos" / name;
    write(video, "video");
    write(data / "route-editor.json", fmt::format(R"({{"footage": {{"{}": "{}"}}}})", key, video.string()));
    return video;
  }
};

// Not even the data folder exists here, as nothing has been written. The listing answers with no
// rows instead of an error, and no rows serialize to an empty JSON array.
TEST(RouteRows, NoRoutesFolderListsNothing) {
  DataFolder folder;
  EXPECT_TRUE(route_rows(folder.data).empty());
  EXPECT_EQ(wire::to_json_text(route_picture_urls({}, ScopeDouble{}.allow())), "[]");
}

TEST(RouteRows, FoldersInByteOrderWithTheirStatusesAndOnlyProjectFolders) {
  DataFolder folder;
  // This key has to equal the digest of the first footage part in the checked recipe; that match
  // is how all three projects below find the same video.
  const fs::path video = folder.footage(std::string(64, 'c'));
  for (const char* name : {"b", "a10", "a9"}) folder.project(name);
  // Two things that must not be listed: a recipe lying directly in `routes`, and next a folder
  // whose recipe does not carry the folder's name.
  DataFolder::write(folder.routes / "plain.recipe.json", "{}");
  fs::create_directories(folder.routes / "foreign");
  DataFolder::write(folder.routes / "foreign" / "other.recipe.json", footage::Recipe::to_json(checked_recipe()));
  DataFolder::write(folder.routes / "b" / "b.still.jpg", "jpeg");
  // a9 is in the catalogue of submitted routes, and its footage is gone.
  DataFolder::write(folder.routes / "manifest.json", R"({"worlds": [{"route_id": "a9"}]})");

  auto rows = route_rows(folder.data);
  std::vector<std::string> names;
  for (const auto& row : rows) names.push_back(row.route);
  // Byte order, not number order: "a10" comes before "a9" because '1' sorts before '9'. The row
  // indexes used below depend on this.
  EXPECT_EQ(names, (std::vector<std::string>{"a10", "a9", "b"}));

  const RouteBakeStatus& b = rows[2];
  EXPECT_EQ(b.path, folder.recipe_of("b").string());
  EXPECT_EQ(b.name, "Col");
  EXPECT_EQ(b.duration_s, 90.0);
  EXPECT_EQ(b.video, "GX010042.MP4");
  // With its footage present, no bake and no catalogue entry, a project is a draft, and a draft
  // has no progress at all rather than a progress of zero.
  EXPECT_EQ(b.status, footage::BakeStatus(bs::Draft{}));
  EXPECT_EQ(b.progress, std::nullopt);
  EXPECT_EQ(b.still, (folder.routes / "b" / "b.still.jpg").string());
  EXPECT_EQ(b.footage, video.string());
  EXPECT_EQ(b.refused, std::nullopt);

  // All three projects share this one video, so removing it separates the statuses: a9 stays
  // submitted through its catalogue entry and keeps the remembered path, while b turns to missing
  // video and loses its path.
  fs::remove(video);
  rows = route_rows(folder.data);
  EXPECT_EQ(rows[1].status, footage::BakeStatus(bs::Submitted{}));
  EXPECT_EQ(rows[1].footage, video.string()) << "a submitted route keeps its footage path";
  EXPECT_EQ(rows[2].status, footage::BakeStatus(bs::VideoMissing{}));
  EXPECT_EQ(rows[2].footage, std::nullopt);
}

TEST(RouteRows, ARecipeThatDoesNotReadIsListedRefused) {
  DataFolder folder;
  footage::Recipe blank_name = checked_recipe();
  // The name is blank but not empty, so a plain emptiness check would let it through as the row's
  // name.
  blank_name.name = " \t";
  folder.project("plain", blank_name);
  // Three ways to fail: JSON cut short, JSON of the wrong top-level type, and a byte that is not
  // valid UTF-8. Each round overwrites the same recipe file.
  for (const char* broken : {"{", "[]", "\xFF"}) {
    DataFolder::write(folder.recipe_of("broken"), broken);
    auto rows = route_rows(folder.data);
    ASSERT_EQ(rows.size(), 2u) << broken;
    // "broken" sorts before "plain", so the refused row comes first. The readable project must
    // still be listed after it, since one bad recipe may not end the listing.
    const RouteBakeStatus& row = rows[0];
    EXPECT_EQ(row.route, "broken");
    EXPECT_EQ(row.name, "broken");
    ASSERT_TRUE(row.refused.has_value()) << broken;
    EXPECT_FALSE(row.refused->empty());
    // Nothing can be worked out without a recipe, so the status stays unset instead of falling
    // back to draft, and the remaining fields keep their empty values.
    EXPECT_EQ(row.status, std::nullopt);
    EXPECT_EQ(row.progress, std::nullopt);
    EXPECT_EQ(row.footage, std::nullopt);
    EXPECT_EQ(row.video, "");
    EXPECT_EQ(row.duration_s, 0.0);
    EXPECT_EQ(rows[1].name, "plain") << "a blank recipe name gives the folder's";
  }
}

TEST(RouteRows, ANeverHashedProjectWhoseFilesAreGoneHasNoFootage) {
  DataFolder folder;
  footage::Recipe unhashed = checked_recipe();
  // Without a digest there is no key to look up in the remembered footage, so the hashing record
  // written below is the source of the video's path.
  unhashed.footage.parts[0].sha256.clear();
  folder.project("new", unhashed);
  // This path is never created, so the record names a file that does not exist.
  const fs::path gone = folder.top / "gone" / "GX010042.MP4";
  ASSERT_TRUE(footage_bake::write_hashing_record(folder.route("new"), {{gone}}).has_value());
  auto rows = route_rows(folder.data);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, footage::BakeStatus(bs::VideoMissing{}));
  EXPECT_EQ(rows[0].footage, std::nullopt);
  // Missing footage is a status, not a refusal: the recipe itself was read without trouble.
  EXPECT_EQ(rows[0].refused, std::nullopt);
}

TEST(RouteRows, ABakingProjectIsProcessingWithItsFraction) {
  RouteFolder project("baking");
  DataFolder folder;
  // Points the data folder at the project's own directory, so the next call writes its settings
  // there. `routes` was computed at construction and still names the old place, so helpers built
  // on it must not be used in this test.
  folder.data = project.dir.path();
  folder.footage(std::string(64, 'c'));
  // The test's own process id stands for a runner that is alive, which the processing status
  // needs.
  auto running = project.bake_state(own_pid());
  // One reading of the clock is used for the state, the runner and the stage, so the record is
  // fresh and its times agree with each other.
  const double now = footage_bake::now_unix_s();
  running.updated_at_s = running.runner->at_s = now;
  // Replaces the last stage with a light stage a quarter done, which gives the row a fraction
  // above zero and a time left to report.
  running.stages.back() = {footage::BakeStage::light, 600, footage::progress::Running{now, 0.25}};
  project.save(running);
  auto rows = route_rows(folder.data);
  ASSERT_EQ(rows.size(), 1u);
  // The optional is tested before it is dereferenced, so a row without a status ends in the
  // assertion below with its JSON shown, not in undefined behaviour.
  const auto* processing = rows[0].status ? std::get_if<bs::Processing>(&*rows[0].status) : nullptr;
  ASSERT_NE(processing, nullptr) << wire::to_json_text(rows[0].status);
  EXPECT_GT(processing->fraction, 0.0);
  EXPECT_EQ(rows[0].progress, processing->fraction);
  ASSERT_TRUE(processing->time_left_s.has_value());
  EXPECT_FALSE(processing->taking_longer);
}

TEST(RoutePictureUrls, ARefusedStillLeavesItsUrlNullAndTheOtherRowsGoOn) {
  DataFolder folder;
  const fs::path video = folder.footage(std::string(64, 'c'));
  for (const char* name : {"a", "b"}) {
    folder.project(name);
    DataFolder::write(folder.routes / name / (std::string(name) + ".still.jpg"), "jpeg");
  }
  const fs::path refused_still = folder.routes / "a" / "a.still.jpg";
  ScopeDouble scope;
  // Only a's still is refused; the video shared by both rows stays allowed, so a missing footage
  // URL could not be blamed on the scope.
  scope.refused.insert(refused_still);
  // The capture has to exist before the call, as the refusal is logged while the URLs are being
  // filled in.
  log::Capture capture(log::Level::Warn);
  auto rows = route_picture_urls(route_rows(folder.data), scope.allow());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].still_url, std::nullopt);
  EXPECT_EQ(rows[0].footage_url, asset_url(video));
  EXPECT_EQ(rows[1].still_url, asset_url(folder.routes / "b" / "b.still.jpg"));
  EXPECT_EQ(rows[1].footage_url, asset_url(video));
  // Each row asks for its still and then its footage. The refusal of a's still does not skip a's
  // footage, and the shared video is asked for once per row: four questions for three different
  // files.
  EXPECT_EQ(scope.asked, (std::vector<fs::path>{refused_still, video, folder.routes / "b" / "b.still.jpg", video}));
  const auto records = capture.records();
  // One refusal gives one record, carrying the refused path as a field. The rows that went through
  // log nothing at this level.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].field_text("path"), refused_still.string());

  const auto text = wire::to_json_text(rows[1]);
  EXPECT_TRUE(text.starts_with(R"({"route":"b","path":)")) << text;
  // The URL keys follow directly after the row's own last key, so this one search checks both
  // their place in the object and that the URL is set.
  EXPECT_NE(text.find(R"("refused":null,"still_url":"asset://localhost/)"), std::string::npos) << text;
}

wire::Value value_of(std::string_view text) {
  // The checks here are EXPECT because ASSERT needs a function returning void. A text that does
  // not parse fails the test and yields a default value, so the caller carries on.
  auto value = wire::parse_value(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : wire::Value();
}

// The reading of a short ride of tall footage, with one stop of `stop_s`
// seconds from 20 s when asked.
wire::Value reading_of(const fs::path& dir, std::optional<double> stop_s = std::nullopt) {
  const fs::path video = dir / "GX010042.MP4";
  footage_bake::testing::write_ride(video, {.seconds = 20});
  footage::VideoReading reading = footage_bake::read_footage_video(video, 1440);
  // The stop is put into the reading and not into the video: 300 gives a stop from 20 to 320 s,
  // although the ride written above lasts only 20 s.
  if (stop_s) reading.stops = {{20, 20 + *stop_s}};
  return value_of(footage::VideoReading::to_json_value(std::move(reading)));
}

TEST(ProcessCheck, TheDefaultConfigurationIsWrittenFirstAndGivesTheEstimate) {
  DataFolder folder;
  fs::create_directories(folder.data);
  footage::Recipe recipe = checked_recipe();
  // Two kept ranges of 400 and 200 seconds, 600 in all; the gap from 400 to 500 must not count
  // towards the estimate.
  recipe.keep = {{0, 400}, {500, 700}};
  const wire::Value recipe_value = value_of(footage::Recipe::to_json(recipe));
  auto estimate = process_check(folder.data, recipe_value, reading_of(folder.top.path()));
  ASSERT_TRUE(estimate.has_value()) << estimate.error();
  EXPECT_TRUE(fs::exists(folder.data / "bake-runner.json"));
  // Follows from the default configuration's expected times: the fixed parts of the seven stages
  // add up to 690 s and the rates to 18.71 per kept second, so 690 + 600 * 18.71 = 11916.
  EXPECT_EQ(estimate->estimate_s, 11916.0);
  EXPECT_EQ(estimate->blocked, std::nullopt);
  EXPECT_FALSE(estimate->rows.empty());

  // A stop that is too long is still an answer and not an error: the estimate comes back with the
  // stop listed and `blocked` set.
  auto long_stop = process_check(folder.data, recipe_value, reading_of(folder.top.path(), 300));
  ASSERT_TRUE(long_stop.has_value()) << long_stop.error();
  EXPECT_FALSE(long_stop->long_stops.empty());
  EXPECT_TRUE(long_stop->blocked.has_value());
}

TEST(ProcessCheck, Failures) {
  DataFolder folder;
  const fs::path config = folder.data / "bake-runner.json";
  const wire::Value recipe = value_of(footage::Recipe::to_json(checked_recipe()));
  DataFolder::write(config, "{");
  auto broken = process_check(folder.data, recipe, reading_of(folder.top.path()));
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().starts_with("the bake runner's configuration " + config.string() + ": "))
      << broken.error();
  EXPECT_EQ(footage_bake::testing::file_text(config), "{") << "an existing file is never rewritten";

  // With the broken file gone the check can write its default again, so the two failures below
  // come from the arguments: first a reading that is not an object, then a recipe whose name is a
  // number.
  fs::remove(config);
  EXPECT_FALSE(process_check(folder.data, recipe, value_of("7")).has_value());
  EXPECT_FALSE(process_check(folder.data, value_of(R"({"name": 1})"), reading_of(folder.top.path())).has_value());
}

// A route folder with the light stage's package made from this recipe and
// a bake of every stage done.
struct FinishedFolder : RouteFolder {
  // The order matters: the package takes its heavy key from the bake saved here and its digest
  // from the recipe file on disk. The runner's process is dead, so the folder counts as finished
  // and not as updating.
  FinishedFolder() {
    const auto bake = bake_state(dead_pid());
    save(bake);
    light_stage();
    fresh_light(bake.heavy_key);
  }
  // Makes the fixture's package match this folder by filling in the digest of the recipe file's
  // present bytes and the given heavy key. Any later change to the recipe file, even in
  // whitespace, makes the package stale again.
  void fresh_light(const std::string& heavy_key) const {
    std::string light = fixture("route.light.json");
    light = replaced(light, "\"recipe_sha256\": \"\"",
                     "\"recipe_sha256\": \"" + sha256_of(footage_bake::testing::file_text(recipe())) + "\"");
    light = replaced(light, "\"heavy_key\": \"\"", "\"heavy_key\": \"" + heavy_key + "\"");
    write(side(".light.json"), light);
  }
  std::string freshness() const {
    // Reads the folder anew on each call, so a test can change files between two calls and compare
    // the JSON texts.
    auto view = read_finish_state(dir.path(), recipe());
    EXPECT_TRUE(view.has_value()) << view.error();
    return view ? wire::to_json_text(view->freshness) : "";
  }
};

TEST(FinishState, FreshnessFromTheRunnerTheFailedStageAndThePackage) {
  FinishedFolder folder;
  EXPECT_EQ(folder.freshness(), R"({"state":"up_to_date"})");

  std::string log;
  for (int i = 1; i <= 45; ++i) log += fmt::format("line {}\n", i);
  folder.write(folder.side(".bake.log"), log);
  auto failed = folder.bake_state(dead_pid());
  failed.fail_stage(footage::BakeStage::light, "the light unit ended with exit status: 1", 102);
  folder.save(failed);
  // The added newline changes the file's bytes and so its digest, but not the recipe's content.
  // With a stale package and a failed stage together, the failure is what must be shown.
  folder.write(folder.recipe(), footage::Recipe::to_json(folder.recipe_value) + "\n");  // the package is stale
  auto view = read_finish_state(folder.dir.path(), folder.recipe());
  ASSERT_TRUE(view.has_value()) << view.error();
  const auto* shown = std::get_if<footage::package_status_kind::Failed>(&view->freshness);
  ASSERT_NE(shown, nullptr) << wire::to_json_text(view->freshness);
  EXPECT_EQ(shown->reason, "the light unit ended with exit status: 1");
  ASSERT_EQ(shown->log_tail.size(), 40u);
  EXPECT_EQ(shown->log_tail.front(), "line 6");
  EXPECT_EQ(shown->log_tail.back(), "line 45");

  // A live runner is updating whatever the package, its fraction null
  // when the light stage tells none.
  folder.write(footage_bake::bake_lock_path(folder.route), std::to_string(own_pid()));
  // The failed stage is still in the saved state, so this also shows that a live runner's lock
  // outranks a failure.
  EXPECT_EQ(folder.freshness(), R"({"state":"updating","fraction":null})");
  fs::remove(footage_bake::bake_lock_path(folder.route));
  // The lock file is there again, but its process is gone. A lock counts only while the process it
  // names is alive.
  folder.write(footage_bake::bake_lock_path(folder.route), std::to_string(dead_pid()));
  EXPECT_NE(folder.freshness(), R"({"state":"updating","fraction":null})") << "a dead runner";
}

TEST(FinishState, TheNineSectionsTheSummaryAndTheStill) {
  FinishedFolder folder;
  folder.review_sheet(fixture("review.json"));
  auto view = read_finish_state(folder.dir.path(), folder.recipe());
  ASSERT_TRUE(view.has_value()) << view.error();
  std::vector<std::string> sections;
  // Sections are compared by their JSON names, which pins both their order and the spelling the
  // page receives.
  for (const auto& section : view->sections) sections.push_back(wire::to_json_text(section.section));
  EXPECT_EQ(sections, (std::vector<std::string>{R"("start_finish")", R"("segments")", R"("lane")", R"("lighting")",
                                                R"("rider_visibility")", R"("height_profile")", R"("track_report")",
                                                R"("props")", R"("summary")"}));
  EXPECT_EQ(view->summary.summary.route_id, "col");
  EXPECT_EQ(view->summary.summary.still, folder.side(".still.jpg"));

  ScopeDouble scope;
  // Asks the scope for the summary's still and, when allowed, writes its URL into the view. It
  // therefore has to run before the view is serialized below.
  ASSERT_TRUE(allow_finish_still(*view, scope.allow()).has_value());
  EXPECT_EQ(scope.asked, std::vector<fs::path>{folder.side(".still.jpg")});
  EXPECT_EQ(view->summary.still_url, asset_url(folder.side(".still.jpg")));
  auto text = FinishStateView::serialize(*view);
  ASSERT_TRUE(text.has_value());
  for (const auto& section : view->sections) {
    const std::string written = wire::to_json_text(section);
    // A section either has a count above zero or leaves the key out; it is never written as zero
    // or null.
    if (section.count) {
      EXPECT_NE(*section.count, 0u) << written;
    } else {
      EXPECT_EQ(written.find("\"count\""), std::string::npos) << written;
    }
  }
  EXPECT_NE(text->find(R"("still_url":"asset://localhost/)"), std::string::npos) << *text;

  // The same still is now refused on a second call. Unlike the rows' URLs, where a refusal is only
  // logged, here the scope's text comes back as the error.
  scope.refused.insert(folder.side(".still.jpg"));
  EXPECT_EQ(allow_finish_still(*view, scope.allow()).error(),
            "the page may not read " + folder.side(".still.jpg").string() + ": no");
}

TEST(FinishState, PathAndRecipeFailures) {
  FinishedFolder folder;
  // No such file exists in the folder, yet the error speaks of the name: the ending is checked
  // before anything is read.
  EXPECT_EQ(read_finish_state(folder.dir.path(), folder.dir / "x.json").error(),
            "\"" + (folder.dir / "x.json").string() + "\" is not a recipe: a recipe file's name ends in .recipe.json");
  folder.write_recipe("{");
  EXPECT_FALSE(read_finish_state(folder.dir.path(), folder.recipe()).has_value());
}

}  // namespace
}  // namespace kestrun::client
