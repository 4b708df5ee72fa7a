// The route editor's views of a project: its status in the list, the
// preview's ride profile and shared handles, the check with its bake-time
// estimate, and the footage times of a stretch of road.
#include "kestrun/footage_bake/route_status.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "footage_files.hpp"
#include "kestrun/footage/camera_track.hpp"
#include "kestrun/footage_bake/footage_reading.hpp"
#include "kestrun/footage_bake/run_record.hpp"
#include "kestrun/sim/ride_file.hpp"
#include "kestrun/wire/text.hpp"
#include "route_folder.hpp"

namespace kestrun::footage_bake {
namespace {

using testing::dead_pid;
using testing::fixture;
using testing::own_pid;
using testing::RouteFolder;
namespace fs = std::filesystem;
namespace bs = footage::bake_status;

// Records a failure for bad JSON but still returns a value, because an ASSERT can't be used in a
// function that returns one. The test runs on with an empty value.
wire::Value value_of(std::string_view text) {
  auto value = wire::parse_value(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : wire::Value();
}

// Goes through JSON text, so the readers get a recipe in the form they would see after parsing a
// file.
wire::Value recipe_value(const footage::Recipe& recipe) { return value_of(footage::Recipe::to_json(recipe)); }

// A route folder inside its routes folder, which is also the library.
struct Project : RouteFolder {
  fs::path library() const { return route.folder.parent_path(); }
  // Just the path where the first part would lie; no file is there until a test writes one.
  fs::path footage() const { return dir / "videos" / recipe_value.footage.parts[0].file_name; }
  // Passes the recipe held in memory, not the file on disk, so a test can add parts to
  // `recipe_value` without saving it again.
  footage::BakeStatus status(std::optional<fs::path> chosen) const {
    return read_route_library(recipe_value, route, library(), chosen);
  }
};

TEST(ReadRouteLibrary, ListedOnlyUnderTheRoutesExactName) {
  Project project;
  // The footage has to be there first, or the status would be VideoMissing and the manifest would
  // not show.
  project.write(project.footage(), "video");
  EXPECT_EQ(project.status(project.footage()), footage::BakeStatus(bs::Draft{})) << "no manifest";
  // The first manifest shows that other worlds and extra keys do no harm. The rest fail in turn on
  // an id that is a number, an id in capitals, a bare string as entry, an object in place of the
  // list, a missing closing brace, and a byte that is not UTF-8; each counts as not listed and not
  // as an error.
  const std::vector<std::pair<std::string, bool>> manifests = {
      {R"({"download_url": "", "worlds": [{"route_id": "other"}, {"route_id": "col", "x": 1}]})", true},
      {R"({"worlds": [{"route_id": 5}]})", false},
      {R"({"worlds": [{"route_id": "COL"}]})", false},
      {R"({"worlds": ["col"]})", false},
      {R"({"worlds": {"route_id": "col"}})", false},
      {R"({"worlds": [{"route_id": "col"}])", false},
      {"\xFF", false},
  };
  for (const auto& [manifest, listed] : manifests) {
    project.write(project.library() / "manifest.json", manifest);
    const footage::BakeStatus status = listed ? footage::BakeStatus(bs::Submitted{}) : bs::Draft{};
    EXPECT_EQ(project.status(project.footage()), status) << manifest;
  }
}

TEST(ReadRouteLibrary, FootageIsPresentOnlyWhenEveryPartIs) {
  Project project;
  // Built from the first part's name, so it stays the same when further parts are added below.
  const fs::path chosen = project.footage();
  EXPECT_EQ(project.status(std::nullopt), footage::BakeStatus(bs::VideoMissing{}));
  EXPECT_EQ(project.status(chosen), footage::BakeStatus(bs::VideoMissing{}));
  project.write(chosen, "video");
  // The file now lies on disk, but without a chosen path the reader has nowhere to look.
  EXPECT_EQ(project.status(std::nullopt), footage::BakeStatus(bs::VideoMissing{})) << "no footage known";
  EXPECT_EQ(project.status(chosen), footage::BakeStatus(bs::Draft{}));
  // One part: the chosen file, whatever its name.
  const fs::path renamed = project.write(project.dir / "elsewhere" / "ride.mp4", "video");
  EXPECT_EQ(project.status(renamed), footage::BakeStatus(bs::Draft{}));

  // Several parts: each by its name beside the chosen file, never by a
  // name that leaves the folder.
  project.recipe_value.footage.parts.push_back({"GX020042.MP4", std::string(64, 'd')});
  EXPECT_EQ(project.status(chosen), footage::BakeStatus(bs::VideoMissing{}));
  project.write(chosen.parent_path() / "GX020042.MP4", "video");
  EXPECT_EQ(project.status(chosen), footage::BakeStatus(bs::Draft{}));
  // This file was accepted while the route had one part. With two, the names are looked for in its
  // folder, and neither is there.
  EXPECT_EQ(project.status(renamed), footage::BakeStatus(bs::VideoMissing{}));
  // Seen from the chosen file's folder, ../GX030042.MP4 leads to exactly this file. The part still
  // counts as missing, so the name is what rules it out.
  project.write(project.dir / "GX030042.MP4", "video");
  project.recipe_value.footage.parts.push_back({"../GX030042.MP4", std::string(64, 'e')});
  EXPECT_EQ(project.status(chosen), footage::BakeStatus(bs::VideoMissing{}));
}

// Moves one project along by changing a single thing at a time: an unreadable state, a finished
// bake, a package of another bake, its own package, a live runner, and a dead one.
TEST(ReadRouteLibrary, FromTheBakeStateAndThePackage) {
  Project project;
  project.write(project.footage(), "video");
  project.write(bake_state_path(project.route), "{");
  EXPECT_EQ(project.status(project.footage()), footage::BakeStatus(bs::Draft{})) << "an unreadable bake state";

  // Every stage is done and the runner has ended, so from here on the status turns on the package
  // alone.
  const auto done = project.bake_state(dead_pid());
  project.save(done);
  EXPECT_EQ(project.status(project.footage()), footage::BakeStatus(bs::ProcessAgain{})) << "no package yet";
  project.light_stage();
  EXPECT_EQ(project.status(project.footage()), footage::BakeStatus(bs::ProcessAgain{})) << "another bake's package";
  // Heavy keys tie a package to its bake: once the light report carries the key from the bake
  // state, the same fixture files count as this bake's own.
  project.write(project.side(".light.json"), testing::replaced(fixture("route.light.json"), "\"heavy_key\": \"\"",
                                                               "\"heavy_key\": \"" + done.heavy_key + "\""));
  EXPECT_EQ(project.status(project.footage()), footage::BakeStatus(bs::ReadyToFinish{}));

  // The test's own process is sure to be alive, which makes it a dependable running bake.
  auto running = project.bake_state(own_pid());
  const double now = now_unix_s();
  // The helper's states carry times of 100 and 101 seconds, so both stamps are moved to the
  // present for a bake that is under way.
  running.updated_at_s = running.runner->at_s = now;
  running.stages.back() = {footage::BakeStage::light, 600, footage::progress::Running{now, 0.5}};
  project.save(running);
  EXPECT_TRUE(std::holds_alternative<bs::Processing>(project.status(project.footage()))) << "our own process";
  // Nothing but the process id changes, so the dead runner alone turns Processing into Stalled.
  // The status names the stage that was left running.
  running.runner->pid = dead_pid();
  project.save(running);
  EXPECT_EQ(project.status(project.footage()), footage::BakeStatus(bs::Stalled{footage::BakeStage::light}));
}

TEST(ReadPreviewRide, TheProfilesPoints) {
  RouteFolder folder;
  const auto side = route_side_files(folder.route);
  // Entry 2 of the side files is the ride profile. Its absence gets a hint about the light stage
  // on top of the system's error.
  EXPECT_EQ(
      read_preview_ride(side).error(),
      side[2].string() + ": No such file or directory (os error 2); the light stage has not made the package yet");
  folder.light_stage();
  auto points = read_preview_ride(side);
  ASSERT_TRUE(points.has_value()) << points.error();
  EXPECT_EQ(*points, (std::vector<PreviewPoint>{{0, 100}, {250, 104}, {500, 110}, {750, 112}}));

  // A profile without points is valid and gives an empty list, not an error.
  folder.write(side[2], R"({"points": [], "loops": false, "shape": null, "widths": null})");
  EXPECT_EQ(read_preview_ride(side).value(), std::vector<PreviewPoint>{});
  // Broken JSON, a wrong type inside, and a wrong type at the top. Each time the profile parser's
  // own message must follow the path.
  for (const std::string broken : {"{", R"({"points": 1})", "[]"}) {
    folder.write(side[2], broken);
    auto failed = read_preview_ride(side);
    ASSERT_FALSE(failed.has_value()) << broken;
    EXPECT_EQ(failed.error(), side[2].string() + ": " + sim::RideProfile::from_json(broken).error().text());
  }
}

TEST(RoutePreview, HandlesSharedWithThePlayback) {
  const PreviewHandles handles = RoutePreview::start(25);
  EXPECT_EQ(handles.speed_kmh->load(), 25);
  EXPECT_FALSE(handles.stop->load());
  EXPECT_FALSE(handles.check->load());
  EXPECT_EQ(handles.seek_m->load(), std::nullopt);

  // The copy shares the values behind the handles, so what is set through one is seen through the
  // other.
  const PreviewHandles playback = handles;  // what the playback thread holds
  std::thread editor([&] {
    RoutePreview::seek(handles, 120);
    RoutePreview::seek(handles, 480);
    RoutePreview::set_speed(handles, 40);
    RoutePreview::set_check(handles, true);
  });
  // The join comes before the checks, so all four calls have finished by the time the values are
  // read.
  editor.join();
  // There is room for one pending seek: 480 replaced 120 before the playback took it.
  EXPECT_EQ(playback.seek_m->load(), 480.0) << "only the second seek is pending";
  EXPECT_EQ(playback.speed_kmh->load(), 40);
  EXPECT_TRUE(playback.check->load());
  RoutePreview::set_check(handles, false);
  EXPECT_FALSE(playback.check->load());
  // Compares the pointers, not the positions behind them. `handles` is still alive, so its address
  // can't have been given out again.
  EXPECT_NE(RoutePreview::start(25).seek_m, handles.seek_m) << "a new playback shares nothing with the last";
}

TEST(KeptSeconds, TheKeptRangesLengths) {
  footage::Recipe recipe = testing::checked_recipe();
  recipe.keep = {{10, 20}, {30, 45}};
  // 10 to 20 gives 10 and 30 to 45 gives 15, together 25.
  EXPECT_EQ(kept_seconds(recipe), 25);
  recipe.keep.clear();
  // Minus zero equals zero in a comparison, so the sign bit has to be looked at directly.
  EXPECT_FALSE(std::signbit(kept_seconds(recipe))) << "nothing kept is +0";
}

TEST(ReadRecipeForNewRoute, TheCheckWithTheBakesEstimate) {
  kestrun::testing::TempDir dir{"new-route"};
  const fs::path video = dir / "GX010042.MP4";
  testing::write_ride(video, {.seconds = 20});
  const wire::Value reading = value_of(footage::VideoReading::to_json_value(read_footage_video(video, 1440)));
  footage::Recipe recipe = testing::checked_recipe();
  // Keeps 600 seconds, far more than the 20 given to the clip. The call still returns a check with
  // an estimate and does not fail.
  recipe.keep = {{0, 600}};

  auto estimate = read_recipe_for_new_route(recipe_value(recipe), reading, 1440, StageTimes::default_times());
  ASSERT_TRUE(estimate.has_value()) << estimate.error();
  EXPECT_DOUBLE_EQ(estimate->estimate_s, 11916);
  // The plain check is made from the same input and given the new estimate, so comparing the two
  // whole proves that no other field differs.
  auto check = footage::new_route_video_check(recipe_value(recipe), reading, 1440).value();
  check.estimate_s = estimate->estimate_s;
  EXPECT_EQ(*estimate, check) << "the check's rows, stops and verdict pass through";

  StageTimes times = StageTimes::default_times();
  // For this recipe the default light stage accounts for 480 of the 11916 seconds. With 1000 in
  // its place the sum is 12436, the other stages being untouched.
  times.light = {1000, 0};
  EXPECT_DOUBLE_EQ(read_recipe_for_new_route(recipe_value(recipe), reading, 1440, times)->estimate_s,
                   11916 - 480 + 1000);

  // First a broken recipe with a good reading, then the reverse; either way the check's own error
  // text must come through unchanged.
  const wire::Value broken = value_of(R"({"version": 10})");
  EXPECT_EQ(read_recipe_for_new_route(broken, reading, 1440, times).error(),
            footage::new_route_video_check(broken, reading, 1440).error().text());
  EXPECT_EQ(read_recipe_for_new_route(recipe_value(recipe), value_of("[]"), 1440, times).error(),
            footage::new_route_video_check(recipe_value(recipe), value_of("[]"), 1440).error().text());
}

TEST(ReadRecipeWithCamera, TheFootageTimesOfAStretch) {
  RouteFolder folder;
  const auto side = route_side_files(folder.route);
  const wire::Value recipe = recipe_value(folder.recipe_value);
  // Entry 0 of the side files is the camera track. When it is absent the message has the same form
  // as the ride profile's.
  EXPECT_EQ(
      read_recipe_with_camera(side, recipe, 100, 300).error(),
      side[0].string() + ": No such file or directory (os error 2); the light stage has not made the package yet");
  folder.light_stage();

  const auto ascending = read_recipe_with_camera(side, recipe, 100, 300);
  ASSERT_TRUE(ascending.has_value()) << ascending.error();
  // With this recipe and the fixture's track, 100 maps to 32 seconds and 300 to 56.
  EXPECT_EQ(*ascending, (std::pair{32.0, 56.0}));
  // The ends may come in either order; the earlier time is still returned first.
  EXPECT_EQ(read_recipe_with_camera(side, recipe, 300, 100).value(), *ascending);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // An end that is not a number takes the other end's time, so the stretch shrinks to a single
  // moment: 56 for 300, and 32 for 100 in the next check.
  EXPECT_EQ(read_recipe_with_camera(side, recipe, nan, 300).value(), (std::pair{56.0, 56.0}));
  EXPECT_EQ(read_recipe_with_camera(side, recipe, 100, nan).value(), (std::pair{32.0, 32.0}));

  // Recipe errors are marked with "the recipe:" to tell them from errors in the camera track.
  EXPECT_EQ(read_recipe_with_camera(side, value_of(R"({"version": 10})"), 0, 1).error(),
            "the recipe: missing field `footage`");
  // Valid JSON but no camera track. The loader's message is passed on without the path, unlike
  // that of a broken ride profile.
  folder.write(side[0], "{}");
  EXPECT_EQ(read_recipe_with_camera(side, recipe, 0, 1).error(), footage::CameraTrack::load("{}").error().text());
}

}  // namespace
}  // namespace kestrun::footage_bake
