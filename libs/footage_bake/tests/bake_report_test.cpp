// The route editor's reading of a bake: the package and the baked video's
// facts, the report with its checklist and review flag, and the runner's
// liveness, on route folders made by hand.
#include "kestrun/footage_bake/bake_report.hpp"

#include <gtest/gtest.h>

#include "footage_files.hpp"
#include "route_folder.hpp"

namespace kestrun::footage_bake {
namespace {

using testing::dead_pid;
using testing::fixture;
using testing::own_pid;
using testing::replaced;
using testing::RouteFolder;
namespace fs = std::filesystem;

// The heavy outputs a bake leaves: the master playlist and the layers video.
fs::path heavy_outputs(const RouteFolder& folder, std::string_view playlist) {
  // The folder name is arbitrary. Files alone are not enough for route_bake_status, which goes by
  // the state's heavy_root, so a test also has to save a state that names the returned root.
  const fs::path root = folder.dir / "out" / "heavy" / "abc";
  folder.write(root / "video" / "master.m3u8", playlist);
  folder.write(root / "layers.mp4", "layers");
  return root;
}

// Three renditions but two heights: 1080 comes twice, and the second time a comma and a frame rate
// follow it, so the reader has to drop the repeat and end the number at the comma.
constexpr std::string_view kPlaylist =
    "#EXTM3U\n"
    "#EXT-X-STREAM-INF:BANDWIDTH=8000000,RESOLUTION=1920x1080\n1080/index.m3u8\n"
    "#EXT-X-STREAM-INF:BANDWIDTH=4000000,RESOLUTION=1280x720\n720/index.m3u8\n"
    "#EXT-X-STREAM-INF:BANDWIDTH=9000000,RESOLUTION=1920x1080,FRAME-RATE=60\n1080b/index.m3u8\n";

TEST(RouteBakeStatus, BakedFolderGivesThePackageAndTheVideoFacts) {
  RouteFolder folder;
  folder.light_stage();
  const fs::path root = heavy_outputs(folder, kPlaylist);
  folder.save(folder.bake_state(own_pid(), root.string()));

  auto status = route_bake_status(folder.recipe());
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(status->package.route_step.length_m, 750);
  EXPECT_EQ(status->package.camera_track.frames.size(), 4u);
  EXPECT_EQ(status->heights, (std::vector<std::uint32_t>{1080, 720}));
  EXPECT_EQ(status->master, root / "video" / "master.m3u8");
  EXPECT_EQ(status->layers, root / "layers.mp4");
}

TEST(RouteBakeStatus, NoHeavyOutputsIsNoError) {
  RouteFolder folder;
  folder.light_stage();
  // Reads the status afresh on each call. value() throws on an error, so the test also fails if
  // absent heavy outputs were reported as a failure.
  auto facts = [&] {
    auto status = route_bake_status(folder.recipe()).value();
    return std::tuple{status.heights, status.master, status.layers};
  };

  const auto nothing = std::tuple{std::vector<std::uint32_t>{}, std::optional<fs::path>{}, std::optional<fs::path>{}};
  EXPECT_EQ(facts(), nothing) << "no bake state";
  // A broken state counts as no state here, whereas read_bake_state_and_runner reports it as an
  // error.
  folder.write(bake_state_path(folder.route), "{ not a state");
  EXPECT_EQ(facts(), nothing) << "a broken bake state";
  // The outputs now exist on disk, yet nothing is found, because the saved state does not say
  // where they are.
  heavy_outputs(folder, kPlaylist);
  folder.save(folder.bake_state(own_pid()));
  EXPECT_EQ(facts(), nothing) << "a state without heavy root";

  // A playlist without renditions is still the master; a folder in the
  // layers video's place is none.
  const fs::path root = folder.dir / "bare";
  folder.write(root / "video" / "master.m3u8", "#EXTM3U\n");
  fs::create_directories(root / "layers.mp4");
  folder.save(folder.bake_state(own_pid(), root.string()));
  EXPECT_EQ(facts(), (std::tuple{std::vector<std::uint32_t>{}, std::optional(root / "video" / "master.m3u8"),
                                 std::optional<fs::path>{}}));
}

TEST(RouteBakeStatus, FailuresNameTheFileAndTheCause) {
  RouteFolder folder;
  const std::string camera = folder.side(".camera.json").string();
  // None of the package's files exist yet, and the camera file is the one the error names.
  auto status = route_bake_status(folder.recipe());
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(),
            camera + ": No such file or directory (os error 2); the light stage has not made the package yet");

  // A file name that is no recipe name is refused with recipe_stem's own error, passed on
  // unchanged.
  EXPECT_EQ(route_bake_status(folder.dir / "col.json").error(), recipe_stem(folder.dir / "col.json").error());

  // Each light_stage call puts the package's files back, so that only the damage done next can
  // cause the error.
  folder.light_stage();
  // This file reads well but has the wrong version, so the text has no hint about the light stage;
  // that hint goes with files that could not be read.
  folder.write(folder.side(".camera.json"), replaced(fixture("route.camera.json"), "\"version\": 4", "\"version\": 3"));
  EXPECT_EQ(route_bake_status(folder.recipe()).error(), "format version 3 is not the one this build reads (4)");

  folder.light_stage();
  // The byte FF can occur nowhere in UTF-8, so the read fails before any JSON is parsed.
  folder.write(folder.side(".light.json"), "\xFF");
  EXPECT_EQ(route_bake_status(folder.recipe()).error(),
            folder.side(".light.json").string() +
                ": stream did not contain valid UTF-8; the light stage has not made the package yet");

  folder.light_stage();
  // The text is 15 characters long and stops after the comma, which is why the error points at
  // column 15.
  folder.write_recipe("{\"version\": 10,");
  EXPECT_EQ(route_bake_status(folder.recipe()).error(),
            folder.recipe().string() + ": EOF while parsing a value at line 1 column 15");

  // A folder in the recipe's place exists but cannot be read as a file, so the system's error 21
  // appears together with the light stage hint.
  fs::remove(folder.recipe());
  fs::create_directories(folder.recipe());
  EXPECT_EQ(route_bake_status(folder.recipe()).error(),
            folder.recipe().string() + ": Is a directory (os error 21); the light stage has not made the package yet");
}

TEST(ReadHlsResolution, HeightsLargestFirstWithoutRepeats) {
  // The height is the run of digits after the x, and the width is not checked, so "x480" gives
  // 480. A missing x or missing digits skip that entry without ending the search: after "axb" the
  // 360 is still found. 4294967295 is the largest 32-bit value and is kept, while 4294967296 is
  // dropped and neither wrapped nor clamped. In the entry with 480 and 2160 the order of the text
  // is turned round, since the largest comes first.
  const std::vector<std::pair<std::string, std::vector<std::uint32_t>>> cases = {
      {std::string(kPlaylist), {1080, 720}},
      {"#EXTM3U\n", {}},
      {"RESOLUTION=1920x", {}},
      {"RESOLUTION=1920", {}},
      {"RESOLUTION=1920x4294967296", {}},
      {"RESOLUTION=1920x4294967295", {4294967295u}},
      {"RESOLUTION=x480,RESOLUTION=1x2160p", {2160, 480}},  // digits up to the first other character
      {"RESOLUTION=1280x720 RESOLUTION=axb RESOLUTION=640x360", {720, 360}},
  };
  for (const auto& [playlist, heights] : cases) EXPECT_EQ(read_hls_resolution(playlist), heights) << playlist;
}

TEST(ReadBakeStateAndRunner, TheHeartbeatsProcessDecides) {
  RouteFolder folder;
  // The result has two layers: the outer one fails for a state that does not parse, and the inner
  // optional is empty when there is no file. No file is therefore a success without a state.
  auto none = read_bake_state_and_runner(folder.route);
  ASSERT_TRUE(none.state.has_value());
  EXPECT_FALSE(none.state->has_value());
  EXPECT_FALSE(none.runner_alive);

  const auto ours = folder.bake_state(own_pid());
  folder.save(ours);
  auto alive = read_bake_state_and_runner(folder.route);
  EXPECT_TRUE(alive.runner_alive);
  EXPECT_EQ(alive.state.value(), std::optional(ours));

  // The state is built the same way as before with another process id, so the changed answer comes
  // from the process alone, and the state itself is still returned.
  const auto gone = folder.bake_state(dead_pid());
  folder.save(gone);
  auto dead = read_bake_state_and_runner(folder.route);
  EXPECT_FALSE(dead.runner_alive);
  EXPECT_EQ(dead.state.value(), std::optional(gone));

  auto silent = ours;
  // Without a heartbeat there is no process to ask about, so the runner counts as not alive.
  silent.runner.reset();
  folder.save(silent);
  EXPECT_FALSE(read_bake_state_and_runner(folder.route).runner_alive);

  // Valid JSON that is not a state, so the failure comes from reading it as a state and not from
  // its syntax.
  folder.write(bake_state_path(folder.route), "[]");
  auto broken = read_bake_state_and_runner(folder.route);
  EXPECT_FALSE(broken.runner_alive);
  ASSERT_FALSE(broken.state.has_value());
  EXPECT_TRUE(broken.state.error().starts_with("The bake state beside the recipe: ")) << broken.state.error();
}

TEST(ReadBakeReport, WithoutTheLightStageTheReportIsStillMade) {
  RouteFolder folder;
  auto report = read_bake_report(folder.recipe(), std::nullopt);
  ASSERT_TRUE(report.has_value()) << report.error();
  const RouteChecklist& list = report->checklist;
  EXPECT_EQ(list.name, "col");
  EXPECT_EQ(list.distance_m, std::nullopt);
  EXPECT_EQ(list.ascent_m, std::nullopt);
  // This count comes from the ride file, which does not exist yet, while the count of 2 in the
  // steps below comes from the recipe.
  EXPECT_EQ(list.segments, 0u);
  EXPECT_EQ(list.still, std::nullopt);
  EXPECT_EQ(list.items.size(), 7u);
  // Compared with the rule applied to the same items, so the test does not fix which items are
  // done.
  EXPECT_EQ(list.all_done, footage::all_done(list.items));
  EXPECT_EQ(report->steps.size(), 9u);
  EXPECT_EQ(report->steps[1].count, 2u) << "the recipe's segments";
  EXPECT_TRUE(std::holds_alternative<footage::package_status_kind::Stale>(report->status));

  auto documents = read_route_documents(folder.recipe());
  ASSERT_TRUE(documents.has_value());
  EXPECT_EQ(route_review_flag(*documents), std::nullopt);
  EXPECT_EQ(documents->recipe, folder.recipe_value);
  // The digest is taken over the file's bytes as stored, not over the parsed recipe written out
  // again.
  EXPECT_EQ(documents->recipe_sha256, testing::sha256_of(testing::file_text(folder.recipe())));
  EXPECT_EQ(documents->route, folder.route);

  // Side files that do not read count as absent.
  for (const std::string broken : {"{", "\xFF", "{\"version\": 3}"}) {
    folder.write(folder.side(".light.json"), broken);
    folder.write(bake_state_path(folder.route), broken);
    auto read = read_route_documents(folder.recipe());
    ASSERT_TRUE(read.has_value()) << broken;
    EXPECT_EQ(read->light, std::nullopt);
    EXPECT_EQ(read->bake, std::nullopt);
    EXPECT_EQ(read_bake_report(folder.recipe(), std::nullopt).value().checklist.distance_m, std::nullopt);
  }
}

TEST(ReadBakeReport, ThePackagesFiles) {
  RouteFolder folder;
  folder.light_stage();
  auto report = read_bake_report(folder.recipe(), std::nullopt);
  ASSERT_TRUE(report.has_value()) << report.error();
  EXPECT_EQ(report->checklist.distance_m, 750.0);
  EXPECT_EQ(report->checklist.ascent_m, 12.0);
  EXPECT_EQ(report->checklist.segments, 2u);
  EXPECT_EQ(report->checklist.still, folder.side(".still.jpg"));

  // An empty file, cut-off JSON, an array, segments that are a number and segments that are
  // missing all count as 0. The report is still made each time, since a bad ride file is no error.
  for (const std::string ride : {"", "{", "[1, 2]", "{\"segments\": 3}", "{\"points\": []}"}) {
    folder.write(folder.side(".ride.json"), ride);
    EXPECT_EQ(read_bake_report(folder.recipe(), std::nullopt)->checklist.segments, 0u) << ride;
  }
}

TEST(RouteReviewChecklist, TheFootagesHeightAndStopsWhenItReads) {
  RouteFolder folder;
  // All three files carry the name of the recipe's part and lie in separate folders, so only their
  // content can change the checklist.
  const fs::path tall = folder.dir / "GX010042.MP4";
  const fs::path low = folder.dir / "low" / "GX010042.MP4";
  const fs::path not_video = folder.write(folder.dir / "x" / "GX010042.MP4", "1234567");
  testing::write_ride(tall);
  fs::create_directories(low.parent_path());
  // Overrides the picture height; the ride written without it is 2160 lines high, as the reason
  // checked below shows.
  testing::write_ride(low, {.video_lines = {1080}});
  auto documents = read_route_documents(folder.recipe()).value();
  auto footage_line = [&](std::optional<fs::path> footage) {
    return route_review_checklist(documents, footage).items.at(0);
  };
  // The line for no footage at all is the baseline that a file without a picture has to match
  // exactly.
  const auto unknown = footage_line(std::nullopt);
  EXPECT_EQ(footage_line(not_video), unknown) << "a reading without a picture gives no video facts";
  EXPECT_EQ(footage_line(tall).verdict, footage::CheckVerdict::ok);
  EXPECT_EQ(footage_line(tall).reason, "2160 lines high");
  EXPECT_EQ(footage_line(low).reason, "1080 lines high: at least 1440 are needed") << "read with no least height";
  // Shows only that the footage changes the second item, without fixing its text.
  EXPECT_NE(route_review_checklist(documents, tall).items.at(1),
            route_review_checklist(documents, std::nullopt).items.at(1))
      << "the stops reach the trims check";
}

TEST(ReadBakeReport, TheReviewFlag) {
  const std::string clean_sheet = fixture("review.json");
  const std::string off_sheet = replaced(clean_sheet, "\"off_frames\": 0", "\"off_frames\": 2");
  const std::string light = fixture("route.light.json");
  // The newline and the four spaces are part of the search text, so only an entry at that depth
  // matches. The fixture's layout therefore matters to this test.
  const std::string gap_light =
      replaced(light, "\n    \"gaps\": [],",
               "\n    \"gaps\": [{\"from_s\": 40.0, \"to_s\": 46.0, \"why\": \"fog\", \"draw_range_m\": 20.0}],");
  // The search text starts at the track_report key, so that the version changed is the one inside
  // the report and not another in the same file.
  const std::string unread_track =
      replaced(light, "\"track_report\": {\n    \"version\": 1,", "\"track_report\": {\n    \"version\": 2,");
  struct Case {
    const char* what;
    std::string light;
    std::optional<std::string> sheet;
    std::optional<bool> flag;
  };
  // The flag is false only when the track has no gap and a sheet shows no rider off the road. A
  // missing or unreadable sheet leaves it true, as a gap does. A track report that does not read
  // gives no flag at all, even beside a clean sheet.
  const std::vector<Case> cases = {
      {"clean track, no sheet yet", light, std::nullopt, true},
      {"clean track, riders on the road", light, clean_sheet, false},
      {"riders off the road", light, off_sheet, true},
      {"a track gap", gap_light, clean_sheet, true},
      {"a track report that does not read", unread_track, clean_sheet, std::nullopt},
      {"a sheet that does not read", light, "{}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RouteFolder folder;
    folder.light_stage();
    // Has to follow light_stage, which writes its own light file to this path.
    folder.write(folder.side(".light.json"), c.light);
    if (c.sheet) folder.review_sheet(*c.sheet);
    auto documents = read_route_documents(folder.recipe());
    ASSERT_TRUE(documents.has_value()) << documents.error();
    EXPECT_EQ(route_review_flag(*documents), c.flag);
    auto report = read_bake_report(folder.recipe(), std::nullopt);
    ASSERT_TRUE(report.has_value());
    const auto& track = report->steps[static_cast<std::size_t>(footage::EditorSection::track_report)];
    // Comparing the optional with false holds only for a flag that is present and false. An empty
    // flag compares unequal and so expects a warning, whereas writing !c.flag would test for
    // emptiness instead.
    EXPECT_EQ(track.state, c.flag == false ? footage::SectionStateKind::ok : footage::SectionStateKind::warning);
  }
}

TEST(ReadBakeReport, TheBakeLogAndTheRunner) {
  RouteFolder folder;
  // The heartbeat names a dead process, so the failure is what the status shows and not a bake in
  // progress.
  auto failed = folder.bake_state(dead_pid());
  failed.fail_stage(footage::BakeStage::light, "the light unit ended with exit status: 1", 102);
  folder.save(failed);
  folder.write(folder.side(".bake.log"), "first\nlast\n");

  auto status = [&] { return read_bake_report(folder.recipe(), std::nullopt).value().status; };
  // Kept in a variable because the pointer taken from it below points into it.
  auto first = status();
  auto* shown = std::get_if<footage::package_status_kind::Failed>(&first);
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->reason, "the light unit ended with exit status: 1");
  EXPECT_EQ(shown->log_tail, (std::vector<std::string>{"first", "last"}));

  // First no log at all, then a folder where the log should be. In both cases the status stays
  // Failed and only the tail is empty.
  for (bool folder_in_its_place : {false, true}) {
    fs::remove_all(folder.side(".bake.log"));
    if (folder_in_its_place) fs::create_directories(folder.side(".bake.log"));
    auto again = status();
    auto* unread = std::get_if<footage::package_status_kind::Failed>(&again);
    ASSERT_NE(unread, nullptr);
    EXPECT_TRUE(unread->log_tail.empty());
  }

  // The saved state is still the failed one with a dead process, so a lock that names a living
  // process outweighs it.
  folder.write(bake_lock_path(folder.route), std::to_string(own_pid()));
  EXPECT_TRUE(std::holds_alternative<footage::package_status_kind::Updating>(status()));
}

TEST(ReadRouteDocuments, Failures) {
  RouteFolder folder;
  const std::string path = folder.recipe().string();
  auto unhashed = folder.recipe_value;
  // Clearing the digest of one part is enough for the whole recipe to be refused.
  unhashed.footage.parts[0].sha256.clear();
  struct Case {
    std::string bytes;
    std::string error;
  };
  // In the first case 13 bytes come before E9, which gives index 13. That byte would open a longer
  // sequence, but a quote follows it, so a single byte is invalid. The last case takes its wording
  // from the parser, so it follows any change there.
  const std::vector<Case> cases = {
      {"{\"name\": \"Caf\xE9\"}", "invalid utf-8 sequence of 1 bytes from index 13"},
      {footage::Recipe::to_json(unhashed),
       "the recipe: footage part GX010042.MP4 has no sha256 yet: the video is still being read, and is saved once "
       "it has been"},
      {"[]", "the recipe: " + footage::Recipe::from_json_hashed("[]").error().text()},
  };
  for (const Case& c : cases) {
    folder.write_recipe(c.bytes);
    EXPECT_EQ(read_route_documents(folder.recipe()).error(), c.error);
    // The report gives the same text as the documents, so the error passes through unchanged.
    EXPECT_EQ(read_bake_report(folder.recipe(), std::nullopt).error(), c.error);
  }
  fs::remove(folder.recipe());
  EXPECT_EQ(read_route_documents(folder.recipe()).error(),
            "reading " + path + ": No such file or directory (os error 2)");
  // This file does not exist either, yet the error is about its name, so the name is checked
  // before anything is read.
  EXPECT_EQ(read_route_documents(folder.dir / "x.recipe.txt").error(),
            recipe_stem(folder.dir / "x.recipe.txt").error());
}

}  // namespace
}  // namespace kestrun::footage_bake
