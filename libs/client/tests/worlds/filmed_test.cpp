// Filmed routes: the addresses beside a playlist and under the video host,
// the catalogue's filmed routes and stills over a folder written for the
// test with the asset scope recorded, and the renewal time.
#include "kestrun/client/worlds/filmed.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ride/catalogue_folder.hpp"
#include "worlds/camera_track_text.hpp"
#include "kestrun/client/ride/start_failure.hpp"
#include "kestrun/client/worlds/video_host.hpp"
#include "kestrun/runtime/log.hpp"
#include "kestrun/testing/scoped_env.hpp"
#include "kestrun/webshell/asset.hpp"

namespace kestrun::client {
namespace {

using testing::camera_track_text;

using testing::CatalogueFolder;

// The sentence expected both for a broken camera track and for a manifest that cannot be read.
constexpr std::string_view kMapBroken =
    "This road's map is missing or damaged on this computer. Reinstalling Dovozudi should fix it.";


TEST(FilmedUrls, SiblingsOfThePlaylistAndPathsUnderTheHost) {
  // For a sibling, the playlist's name goes, and an "hls" folder above it with any doubled
  // slashes; the query is cut at the first '?' and put back whole. So
  // "B/r/hls/master.m3u8?a=1?b=2" gives "B/r/layers.mp4?a=1?b=2". A media path with one leading
  // slash is a local file and becomes an asset address, while "//a/b.mp4" still goes under the
  // host, with one slash between the two.
  const struct {
    std::string got;
    std::string want;
  } cases[] = {
      {filmed_sibling_url("B/r/abc/hls/master.m3u8?token=x&expires=9", "camera.json"),
       "B/r/abc/camera.json?token=x&expires=9"},
      {filmed_sibling_url("B/r/abc/video.m3u8", "layers.mp4"), "B/r/abc/layers.mp4"},
      {filmed_sibling_url("B/r/abc//hls/master.m3u8", "camera.json"), "B/r/abc/camera.json"},
      {filmed_sibling_url("B/r/hls/master.m3u8?a=1?b=2", "layers.mp4"), "B/r/layers.mp4?a=1?b=2"},
      {media_url("B/", "/data/v.m3u8"), webshell::asset_url("/data/v.m3u8")},
      {media_url("B//", "//a/b.mp4"), "B/a/b.mp4"},
      // Beyond the six: a relative path, and a base with no '/' at all.
      {media_url("https://h", "routes/v.m3u8"), "https://h/routes/v.m3u8"},
      {filmed_sibling_url("name?q", "camera.json"), "name/camera.json?q"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FilmedUrls, RenewalComesFiveMinutesEarlyOrHalfWayAndNeverUnderFiveSeconds) {
  // With 1000 s left, five minutes early is 700. At 600 s, five minutes early and half way are
  // both 300. With 9 s left, half way would be about 4, so the floor of 5 holds. An expiry already
  // past, or 0, must give 5 too and not wrap round in the unsigned subtraction.
  const std::uint64_t now = 1'700'000'000;
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {now + 1000, 700}, {now + 600, 300}, {now + 601, 301}, {now + 9, 5}, {now - 50, 5}, {now, 5}, {0, 5},
  };
  for (const auto& [expires, renew] : cases) EXPECT_EQ(renew_in_s(expires, now), renew) << expires;
}

TEST(FilmedUrls, VideoFailuresByCode) {
  // Both codes say that the route is not there for this rider, so asking again would not help and
  // they share one sentence.
  for (const char* gone : {"malformed", "unknown_route"}) {
    EXPECT_EQ(video_failure_sentence(gone),
              error_sentence(ROUTE_GONE_SENTENCE, "the directory gave no video: it knows no such route of this rider's"));
  }
  // Everything that may pass with time, and also an empty code, is told as busy and not as gone.
  for (const char* busy : {"sign_in", "unreachable", "not_now", ""}) {
    EXPECT_EQ(video_failure_sentence(busy),
              error_sentence(ROUTE_BUSY_SENTENCE, "the directory could not give the route's video"));
  }
}

// The asset scope as the command sees it: every folder asked for, and a
// refusal when told.
struct RecordingScope {
  // The folders in the order they were asked for; a refused one is not added.
  std::vector<std::filesystem::path> allowed;
  std::optional<std::string> refusal;

  AllowAssetFolder allow() {
    // The function holds a pointer to this scope, so the scope must outlive it. The refusal is
    // looked up at each call, so setting it later still takes effect.
    return [this](const std::filesystem::path& folder) -> expected<void, std::string> {
      if (refusal) return unexpected(*refusal);
      allowed.push_back(folder);
      return {};
    };
  }
};

// One catalogue folder holds an entry for each way a filmed route can turn out, named after its
// case. The asset scope records which folders a load opened.
class FilmedCatalogue : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string track = camera_track_text();
    worlds.write("h.camera.json", track);
    worlds.write("h.jpg", "\xff\xd8 a still");
    worlds.write("local/v/master.m3u8", "#EXTM3U\n");
    worlds.write("local/layers.mp4", "mp4");
    // Bytes that are not UTF-8, and below them valid JSON that is no camera track: two ways to
    // fail after the checksum has matched.
    worlds.write("bin.camera.json", "\xff\xfe");
    worlds.write("junk.camera.json", "{}");
    // Relative addresses, which belong under the video host. The next entry has absolute paths to
    // files inside the catalogue folder.
    footage("filmed/hosted", "h.camera.json", track, "routes/h/hls/master.m3u8", "routes/h/layers.mp4");
    footage("filmed/local", "h.camera.json", track, (worlds / "local/v/master.m3u8").string(),
            (worlds / "local/layers.mp4").string());
    footage("filmed/outside", "h.camera.json", track, (elsewhere.path() / "v.m3u8").string(), "l.mp4");
    // As text this path begins with the catalogue's folder, yet it leads out of it, so comparing
    // the beginnings of paths would not be enough.
    footage("filmed/above", "h.camera.json", track, (worlds / "../v.m3u8").string(), "l.mp4");
    // The file is the good track, but the digest recorded is that of another text, so the checksum
    // fails and not the parser.
    footage("filmed/damaged", "h.camera.json", "not the track", "v.m3u8", "l.mp4");
    // Neither gone.camera.json nor gone.jpg is written, so the track and the still can each be
    // found missing.
    footage("filmed/missing", "gone.camera.json", track, "v.m3u8", "l.mp4", "gone.jpg");
    // The digests of this entry and the next are those of their files, so the checksum passes and
    // the parser has to refuse them.
    footage("filmed/bin", "bin.camera.json", "\xff\xfe", "v.m3u8", "l.mp4");
    footage("filmed/junk", "junk.camera.json", "{}", "v.m3u8", "l.mp4");
    // A road with a world and no film, to tell "not filmed" from "broken".
    worlds.add_world("alps", testing::loop_profile_json());
    worlds.publish();
  }

  // A footage entry whose recorded digest is that of `digest_of`.
  void footage(std::string_view id, std::string_view track, std::string_view digest_of, std::string_view video,
               std::string_view layers, std::string_view still = "h.jpg") {
    // The digest is taken from the text passed in, not from the file, which lets an entry record a
    // wrong one. Doubled braces are how fmt writes a single brace.
    worlds.add_entry(fmt::format(
        R"({{"route_id":"{}","name":"Film","ride":"r.json","distance_m":1,"elevation_gain_m":0,"scenery":"footage",)"
        R"("camera_track":"{}","camera_track_sha256":"{}","still":"{}","video":"{}","layers":"{}","levels":[1080,720]}})",
        id, track, testing::sha256_hex(digest_of), still, video, layers));
  }

  expected<std::optional<RouteVideo>, ErrorSentence> load(std::string_view id) {
    // The host ends in a slash here; joining must not double it.
    return load_filmed_route(worlds.loader(), id, scope.allow(), "https://video.test/");
  }

  static CatalogueLoader failing(CatalogueError error) {
    // The error is copied into the loader, which can therefore outlive the call and fail the same
    // way each time it is asked.
    return [error]() -> expected<SharedCatalogue, CatalogueError> { return unexpected(error); };
  }

  CatalogueFolder worlds;
  kestrun::testing::TempDir elsewhere{"kestrun-elsewhere"};
  RecordingScope scope;
};

TEST_F(FilmedCatalogue, TheCameraTrackIsReadCheckedAndParsed) {
  auto catalogue = worlds.loader()();
  ASSERT_TRUE(catalogue.has_value()) << catalogue.error().message;
  // A reference into the loaded catalogue, valid as long as the result above is kept.
  const Catalogue& c = **catalogue;
  auto good = c.camera_track("filmed/hosted");
  ASSERT_TRUE(good.has_value()) << good.error().message;
  ASSERT_TRUE(good->has_value());
  // Writing the parsed track out again must give the text that went in, so nothing was lost in
  // parsing.
  EXPECT_EQ(wire::to_json_text(**good), camera_track_text());
  // A road without a film and an unknown id are no failure: the answer is a success that holds no
  // track.
  for (const char* none : {"alps", "nothing"}) {
    auto track = c.camera_track(none);
    ASSERT_TRUE(track.has_value()) << none;
    EXPECT_FALSE(track->has_value()) << none;
  }

  // A file that is not there, one that does not match its digest, and one that matches but is not
  // text. The byte 0xff cannot begin a UTF-8 character, hence index 0.
  const std::pair<std::string_view, std::string> failures[] = {
      {"filmed/missing", "the catalogue names a world for filmed/missing, but gone.camera.json is not there"},
      {"filmed/damaged",
       fmt::format("h.camera.json does not match the checksum the catalogue records for it (expected {}, found {}); "
                   "the download is damaged or the package is stale",
                   testing::sha256_hex("not the track"), testing::sha256_hex(camera_track_text()))},
      {"filmed/bin",
       "the camera track for filmed/bin is not usable: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& [id, message] : failures) {
    auto track = c.camera_track(id);
    ASSERT_FALSE(track.has_value()) << id;
    EXPECT_EQ(track.error().message, message);
  }
  auto junk = c.camera_track("filmed/junk");
  ASSERT_FALSE(junk.has_value());
  // Just the beginning is compared, as the rest is the parser's own wording.
  EXPECT_TRUE(junk.error().message.starts_with("the camera track for filmed/junk is not usable: ")) << junk.error().message;
}

TEST_F(FilmedCatalogue, AHostedRouteGoesUnderTheVideoHostAndOpensNoFolder) {
  // The value has spaces around it and a slash at the end; the addresses below show that neither
  // gets through. It must be set before video_host() is called.
  kestrun::testing::ScopedEnv host{"KESTRUN_VIDEO_HOST", " https://video.test/ "};
  auto video = load_filmed_route(worlds.loader(), "filmed/hosted", scope.allow(), video_host());
  ASSERT_TRUE(video.has_value()) << video.error().detail;
  ASSERT_TRUE(video->has_value());
  EXPECT_EQ((*video)->route_id, "filmed/hosted");
  EXPECT_EQ((*video)->video_url, "https://video.test/routes/h/hls/master.m3u8");
  EXPECT_EQ((*video)->layers_url, "https://video.test/routes/h/layers.mp4");
  EXPECT_EQ((*video)->levels, (std::vector<std::uint32_t>{1080, 720}));
  // The page loads a hosted video from the network, so no folder on this computer has to be
  // opened.
  EXPECT_TRUE(scope.allowed.empty());
  // The beginning and the end are compared and the long camera track between them is left out.
  EXPECT_TRUE(wire::to_json_text(**video).starts_with(R"({"route_id":"filmed/hosted","camera_track":{"version":4,)"));
  EXPECT_TRUE(wire::to_json_text(**video).ends_with(R"(,"levels":[1080,720]})"));
}

TEST_F(FilmedCatalogue, LocalFilesInsideTheCatalogueAreOpenedAndGivenAsAssets) {
  auto video = load("filmed/local");
  ASSERT_TRUE(video.has_value()) << video.error().detail;
  ASSERT_TRUE(video->has_value());
  EXPECT_EQ((*video)->video_url, webshell::asset_url(worlds / "local/v/master.m3u8"));
  EXPECT_EQ((*video)->layers_url, webshell::asset_url(worlds / "local/layers.mp4"));
  // The playlist's folder is asked for first, then that of the layers. They are the folders that
  // hold the files, not the whole catalogue.
  EXPECT_EQ(scope.allowed, (std::vector<std::filesystem::path>{worlds / "local/v", worlds / "local"}));

  scope.allowed.clear();
  // The same route again with the scope refusing: the load must fail with the refusal's text and
  // not hand out addresses the page cannot read.
  scope.refusal = "the page may not read /x: it is not inside the catalogue, the data folder or the bake output folder";
  auto refused = load("filmed/local");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), join_failure_user_text(*scope.refusal));
}

TEST_F(FilmedCatalogue, AFileOutsideTheCatalogueGivesNothingAndOpensNothing) {
  for (const char* id : {"filmed/outside", "filmed/above"}) {
    // A new capture for each id, so the count of one warning below is for that route alone.
    log::Capture logs(log::Level::Warn);
    auto video = load(id);
    ASSERT_TRUE(video.has_value()) << video.error().detail;
    // A path outside the catalogue is not an error for the caller: it gets no video, and the log
    // says for which route.
    EXPECT_EQ(*video, std::nullopt) << id;
    EXPECT_TRUE(scope.allowed.empty()) << id;
    ASSERT_EQ(logs.records().size(), 1u) << id;
    EXPECT_EQ(logs.records()[0].field_text("route_id"), id);
  }
}

TEST_F(FilmedCatalogue, NothingToPlayAndBrokenTracksAnswerAsTheRideStartWould) {
  for (const char* none : {"alps", "nothing"}) {
    auto video = load(none);
    ASSERT_TRUE(video.has_value()) << none;
    EXPECT_EQ(*video, std::nullopt) << none;
  }
  // The flag set to true marks a catalogue that is not installed, which counts as nothing to play.
  // The same loader without the flag, further down, is a failure.
  auto uninstalled = load_filmed_route(failing(CatalogueError{"no world catalogue found; looked in /a", true}),
                                       "filmed/hosted", scope.allow(), "https://video.test");
  ASSERT_TRUE(uninstalled.has_value());
  EXPECT_EQ(*uninstalled, std::nullopt);

  // Four different faults in the track, one sentence for the rider.
  for (const char* broken : {"filmed/damaged", "filmed/missing", "filmed/bin", "filmed/junk"}) {
    auto video = load(broken);
    ASSERT_FALSE(video.has_value()) << broken;
    EXPECT_EQ(video.error().sentence, kMapBroken) << broken;
  }
  const std::string unreadable = "the catalogue manifest at /w/manifest.json could not be read: EOF";
  auto bad = load_filmed_route(failing(CatalogueError{unreadable}), "filmed/hosted", scope.allow(), "https://v");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), join_failure_user_text(unreadable));
  EXPECT_EQ(bad.error().sentence, kMapBroken);
}

TEST_F(FilmedCatalogue, TheStillIsItsBytesOrNothingOrTheWorldMissing) {
  auto still = load_filmed_still(worlds.loader(), "filmed/hosted");
  ASSERT_TRUE(still.has_value()) << still.error();
  EXPECT_EQ(*still, "\xff\xd8 a still");
  // Nothing to show is an empty string, not a failure, and so is a catalogue that is not
  // installed.
  for (const char* none : {"alps", "nothing"}) EXPECT_EQ(load_filmed_still(worlds.loader(), none), std::string());
  EXPECT_EQ(load_filmed_still(failing(CatalogueError{"no world catalogue found; looked in /a", true}), "filmed/hosted"),
            std::string());
  EXPECT_EQ(load_filmed_still(worlds.loader(), "filmed/missing").error(),
            "the catalogue names a world for filmed/missing, but gone.jpg is not there");
  // The still was read a moment ago. Removing it shows that each call goes to the folder again and
  // keeps no earlier bytes.
  std::filesystem::remove(worlds / "h.jpg");
  EXPECT_EQ(load_filmed_still(worlds.loader(), "filmed/hosted").error(),
            "the catalogue names a world for filmed/hosted, but h.jpg is not there");
  EXPECT_EQ(load_filmed_still(failing(CatalogueError{"the catalogue manifest at /m could not be read: x"}), "a").error(),
            "the catalogue manifest at /m could not be read: x");
}

}  // namespace
}  // namespace kestrun::client
