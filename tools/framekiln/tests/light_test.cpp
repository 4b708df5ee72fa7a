/*
 * Runs light, review and proxy units through the real binary and reads what they leave behind. The
 * light and review tests write a manifest by hand, run the unit on a fresh Route and load the
 * files beside the recipe with the footage library's own readers, so a file counts as good when
 * those accept it. Extra command-line arguments steer the light-stage units into leaving bad,
 * missing or altered files. The proxy test steers through knobs in the manifest instead.
 */
#include <gtest/gtest.h>

#include "framekiln_support.hpp"
#include "kestrun/footage/camera_track.hpp"
#include "kestrun/footage/heavy_key.hpp"
#include "kestrun/footage/light_report.hpp"
#include "kestrun/footage/review.hpp"
#include "kestrun/footage/route_step.hpp"
#include "kestrun/footage/track_report.hpp"
#include "kestrun/sim/ride_file.hpp"

namespace framekiln_test {
namespace {

using namespace kestrun::footage;
namespace wire = kestrun::wire;

// Enters the manifest only as the last part of the "heavy" path, yet the tests expect it back as
// heavy_key in the light report and the review sheet.
constexpr const char* heavy_key_text = "0123456789abcdef01234567";

// A light-stage manifest as the bake tool writes it.
std::string light_manifest(const Route& route, const std::string& kind, const std::string& key) {
  // The light kind carries two more members than the review kind, the catalogue and
  // footage_verified. The file goes under out/ because a manifest has to lie inside the store.
  std::string text = "{\n";
  if (kind == "light") {
    text += "  \"catalogue\": \"" + (route.recipe.parent_path() / "manifest.json").string() + "\",\n";
    text += "  \"footage_verified\": true,\n";
  }
  text += "  \"heavy\": \"" + (route.out / "heavy" / heavy_key_text).string() + "\",\n";
  text += "  \"key\": \"" + key + "\",\n  \"kind\": \"" + kind + "\",\n";
  text += "  \"package\": \"" + route.recipe.parent_path().string() + "\",\n";
  text += "  \"recipe\": \"" + route.recipe.string() + "\",\n  \"route\": \"Col\",\n  \"version\": 1,\n";
  text += "  \"what\": \"" + std::string(kind == "light" ? "the package" : "the review sheet") + "\"\n}";
  return route.dir.write("out/units/" + key + ".json", text).string();
}

// The extra arguments follow the footage path, so the first must start with "--" or it would be
// taken for another footage part. The key differs by kind, which gives each its own manifest.
Ran light_unit(const Route& route, const std::string& kind, std::vector<std::string> extra = {}) {
  const std::string key = kind == "light" ? "lightkey" : "reviewkey";
  std::vector<std::string> args = {"unit", light_manifest(route, kind, key), "--store", route.out.string(),
                                   "--footage", route.footage.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  return framekiln(args);
}

// The package files sit beside the recipe and share its stem: ".light.json" gives Col.light.json.
fs::path side(const Route& route, const std::string& suffix) { return route.recipe.parent_path() / ("Col" + suffix); }

TEST(FramekilnLight, TheLightUnitLeavesAPackageThatReads) {
  Route route;
  const Ran run = light_unit(route, "light", {"--some-light-arg"});
  ASSERT_EQ(run.status, 0) << run.last;
  EXPECT_TRUE(run.out.empty());

  const std::string light_text = read_text(side(route, ".light.json"));
  auto light = LightReport::from_json(light_text);
  // An ASSERT, since the lines below read through light; going on without a value would be
  // undefined.
  ASSERT_TRUE(light.has_value()) << light.error().text();
  // The digest is over the recipe's exact text as Route wrote it, so a recipe parsed and written
  // again with other spacing would not match.
  EXPECT_EQ(light->inputs.recipe_sha256, sha256_hex(route.recipe_text));
  EXPECT_EQ(light->inputs.heavy_key, heavy_key_text);
  EXPECT_EQ(light->inputs.footage_sha256s, Recipe::footage_digests(route.value.footage));
  EXPECT_TRUE(light->gaps.empty());
  // The track report is JSON text held inside the light report, so it needs a parse of its own.
  auto track = TrackReport::from_json(light->track_report);
  EXPECT_TRUE(track.has_value()) << track.error().text();

  const std::string camera_text = read_text(side(route, ".camera.json"));
  auto camera = CameraTrack::load(camera_text);
  EXPECT_TRUE(camera.has_value()) << camera.error().text();
  auto ride = kestrun::sim::RideProfile::from_json(read_text(side(route, ".ride.json")));
  ASSERT_TRUE(ride.has_value()) << ride.error().text();
  // Route's recipe has two segments, Start and Climb, and the ride must carry both.
  EXPECT_EQ(ride->segments.size(), 2u);
  for (const char* suffix : {".blurs.json", ".line.json"}) {
    EXPECT_TRUE(parsed(read_text(side(route, suffix))).is_object()) << suffix;
  }
  // A JPEG file begins with the bytes FF D8 FF; nothing past them is checked.
  EXPECT_TRUE(read_text(side(route, ".still.jpg")).starts_with("\xFF\xD8\xFF")) << "a JPEG";

  // Reads recipe, camera and light together, where the checks above took the camera and light
  // files one at a time.
  auto axis = read_light_and_camera(parsed(route.recipe_text), camera_text, light_text);
  EXPECT_TRUE(axis.has_value()) << axis.error().text();
  // The record is named after the unit key, here lightkey, and its steps must be a list, not null.
  EXPECT_TRUE(parsed(read_text(route.out / "records/lightkey.json")).find("steps")->is_array());
  EXPECT_FALSE(fs::exists(route.recipe.parent_path() / "Col.review"));
}

TEST(FramekilnLight, TheReviewUnitLeavesTheSheet) {
  Route route;
  Ran run = light_unit(route, "review");
  ASSERT_EQ(run.status, 0) << run.last;
  const auto sheet_file = route.recipe.parent_path() / "Col.review/review.json";
  auto sheet = ReviewSheet::from_json(read_text(sheet_file));
  ASSERT_TRUE(sheet.has_value()) << sheet.error().text();
  EXPECT_EQ(sheet->road_check.off_frames, 0u);
  EXPECT_EQ(sheet->inputs.find("heavy_key")->as_string(), heavy_key_text);
  EXPECT_FALSE(fs::exists(side(route, ".light.json"))) << "the review writes only its sheet";

  // Runs again on the same route, so the new sheet has to replace the first: off_frames goes from
  // 0, the count without the argument, to 3.
  run = light_unit(route, "review", {"--standin-off-frames", "3"});
  ASSERT_EQ(run.status, 0) << run.last;
  sheet = ReviewSheet::from_json(read_text(sheet_file));
  ASSERT_TRUE(sheet.has_value());
  EXPECT_EQ(sheet->road_check.off_frames, 3u);
}

// Each block makes its own Route, so files left by one case cannot satisfy or spoil the checks of
// the next.
TEST(FramekilnLight, LightArgumentsChangeWhatIsLeft) {
  {
    Route route;
    ASSERT_EQ(light_unit(route, "light", {"--standin-bad-light"}).status, 0);
    EXPECT_FALSE(LightReport::from_json(read_text(side(route, ".light.json"))).has_value());
  }
  {
    Route route;
    // The option may be repeated, one suffix at a time. The camera file shows that the rest of the
    // package is still written.
    ASSERT_EQ(light_unit(route, "light", {"--standin-skip", ".still.jpg", "--standin-skip", ".light.json"}).status, 0);
    EXPECT_FALSE(fs::exists(side(route, ".still.jpg")));
    EXPECT_FALSE(fs::exists(side(route, ".light.json")));
    EXPECT_TRUE(fs::exists(side(route, ".camera.json")));
  }
  {
    Route route;
    // One argument has to show in two places: the light report's own gaps and those of the track
    // report inside it.
    ASSERT_EQ(light_unit(route, "light", {"--standin-track-gaps"}).status, 0);
    auto light = LightReport::from_json(read_text(side(route, ".light.json")));
    ASSERT_TRUE(light.has_value()) << light.error().text();
    EXPECT_EQ(light->gaps.size(), 1u);
    auto track = TrackReport::from_json(light->track_report);
    ASSERT_TRUE(track.has_value()) << track.error().text();
    EXPECT_EQ(track->gaps.size(), 1u);
  }
  {
    Route route;
    // A count that is not a number ends the run with status 1 and names the bad word in the last
    // line.
    const Ran run = light_unit(route, "review", {"--standin-off-frames", "many"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.last, "framekiln stand-in: --standin-off-frames needs a count, not many");
  }
}

// Covers three manifests in turn: no knobs, a given name and a given exit status. Each is written
// over the same file, so the arguments stay as they are.
TEST(FramekilnProxy, PrintsTheProxyItWrote) {
  Route route;
  const auto manifest = route.dir.write("out/plan-units/k.json",
                                        R"({"unit":{"kind":"reconstruct","key":"k","what":"the camera path",
                                            "manifest":"plan-units/k.json","outputs":[]}})");
  std::vector<std::string> args = {"proxy", manifest.string(), "--store", route.out.string(), "--footage",
                                   route.footage.string(), "--x"};
  Ran run = framekiln(args);
  ASSERT_EQ(run.status, 0) << run.last;
  ASSERT_FALSE(run.out.empty());
  // The proxy's name is the last line on stdout and is relative to the store, so it is joined to
  // route.out before the file is looked for.
  const std::string name = run.out.back();
  EXPECT_TRUE(name.starts_with("proxy/") && name.ends_with(".bin")) << name;
  EXPECT_TRUE(fs::is_regular_file(route.out / name));
  EXPECT_EQ(framekiln(args).out.back(), name) << "the same footage, the same proxy";

  // With proxy_name the given name is printed but no such file is made, which lets a caller meet a
  // proxy that is not there. An empty unit is enough for this subcommand.
  route.dir.write("out/plan-units/k.json", R"({"unit":{},"knobs":{"proxy_name":"proxy/x"}})");
  run = framekiln(args);
  ASSERT_EQ(run.status, 0) << run.last;
  EXPECT_EQ(run.out.back(), "proxy/x");
  EXPECT_FALSE(fs::exists(route.out / "proxy/x"));

  // proxy_exit sets the status and leaves stdout empty, so there is no name to read.
  route.dir.write("out/plan-units/k.json", R"({"unit":{},"knobs":{"proxy_exit":4}})");
  run = framekiln(args);
  EXPECT_EQ(run.status, 4);
  EXPECT_TRUE(run.out.empty());
}

}  // namespace
}  // namespace framekiln_test
