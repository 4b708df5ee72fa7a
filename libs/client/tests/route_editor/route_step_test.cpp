// The route step and the package store: a route folder's own package and
// video, an uploaded route's package fetched from the video host of the
// services stand-in into the store (its failures, its versions, two
// fetches at once), the renewal times and the addresses' own forms.
#include "kestrun/client/route_editor/route_step.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

#include "kestrun/client/online/filmed_route_service.hpp"
#include "kestrun/client/route_editor/package_store.hpp"
#include "kestrun/client/route_editor/project.hpp"
#include "kestrun/testing/scoped_env.hpp"
#include "kestrun/wire/text.hpp"
#include "kestrun/wire/write.hpp"
#include "online/directory_testing.hpp"
#include "route_folder.hpp"

namespace kestrun::client {
namespace {

namespace fs = std::filesystem;
using footage_bake::testing::fixture;
using footage_bake::testing::RouteFolder;
using namespace std::chrono_literals;

// Two variants, listed with the taller first. The levels expected in the tests, 1080 and 720, are
// the heights in the RESOLUTION entries, in the order of this list.
constexpr std::string_view kMaster =
    "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=8000000,RESOLUTION=1920x1080\n1080/index.m3u8\n"
    "#EXT-X-STREAM-INF:BANDWIDTH=4000000,RESOLUTION=1280x720\n720/index.m3u8\n";

std::set<std::string> entries(const fs::path& folder) {
  // A set makes the comparison independent of the order in which the file system lists the
  // entries.
  std::set<std::string> out;
  // With the error code a folder that cannot be opened gives an empty set and no exception.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) out.insert(entry.path().filename().string());
  return out;
}

TEST(RoutePackagePaths, TheRouteAndVersionOfAPackagesPlaylist) {
  using Named = expected<std::pair<std::string, std::string>, std::string>;
  // One of the refused addresses carries this id of 65 characters, which is well formed apart from
  // its length.
  const std::string long_id(65, 'a');
  struct Case {
    std::string url;
    Named named;
  };
  // A query after the playlist and a doubled slash before hls are accepted. An address under
  // /routes/ answers that the route is published; the other refusals answer that the preview is
  // unavailable. In the ninth row the expected ending stands in the query alone while the path
  // ends in "m3u8x", so a check on the end of the whole address would wrongly accept it.
  const Case cases[] = {
      {"https://v.example/package/hill-climb/3/hls/master.m3u8?x", std::pair{"hill-climb", "3"}},
      {"https://v.example/package/hill_climb/3//hls/master.m3u8", std::pair{"hill_climb", "3"}},
      {"https://v.example/routes/hill-climb/3/hls/master.m3u8?x", unexpected(std::string(PREVIEW_PUBLISHED))},
      {"https://v.example/package/" + long_id + "/3/hls/master.m3u8", unexpected(std::string(PREVIEW_UNAVAILABLE))},
      {"https://v.example/package/hill.climb/3/hls/master.m3u8", unexpected(std::string(PREVIEW_UNAVAILABLE))},
      {"https://v.example/package/hill-climb/../hls/master.m3u8", unexpected(std::string(PREVIEW_UNAVAILABLE))},
      {"https://v.example/other/hill-climb/3/hls/master.m3u8", unexpected(std::string(PREVIEW_UNAVAILABLE))},
      {"https://v.example/package/hill-climb/3/video.m3u8", unexpected(std::string(PREVIEW_UNAVAILABLE))},
      {"https://v.example/package/hill-climb/3/hls/master.m3u8x?hls/master.m3u8", unexpected(std::string(PREVIEW_UNAVAILABLE))},
      {"3/hls/master.m3u8", unexpected(std::string(PREVIEW_UNAVAILABLE))},
  };
  for (const Case& c : cases) EXPECT_EQ(route_package_paths(c.url), c.named) << c.url;
}

// A baked route folder: the light stage's package and the heavy outputs.
fs::path baked(const RouteFolder& folder, bool with_layers) {
  // The light stage comes first and gives the folder its package; the heavy outputs are then
  // written by hand under a root of their own.
  folder.light_stage();
  const fs::path root = folder.dir / "out" / "heavy" / "abc";
  folder.write(root / "video" / "master.m3u8", kMaster);
  if (with_layers) folder.write(root / "layers.mp4", "layers");
  // The saved bake state is what ties the recipe to the heavy root. It names this test's own
  // process and the root as text, and is saved after the outputs it points to have been written.
  folder.save(folder.bake_state(footage_bake::testing::own_pid(), root.string()));
  return root;
}

TEST(RouteStepFromFolder, TheFoldersVideoUnderAssetAddressesWithNoRenewal) {
  RouteFolder folder;
  const fs::path root = baked(folder, true);
  // The callback notes each folder it is asked to open to the page, so the test can check both
  // which folders were asked for and how often.
  std::vector<fs::path> allowed;
  auto reply = route_step_from_folder(folder.recipe(), [&](const fs::path& at) -> expected<void, std::string> {
    allowed.push_back(at);
    return {};
  });
  ASSERT_TRUE(reply.has_value()) << reply.error();
  // One request is made, for the video folder itself and not for the heavy root above it.
  EXPECT_EQ(allowed, std::vector<fs::path>{root / "video"});
  ASSERT_TRUE(reply->filmed.has_value());
  EXPECT_EQ(reply->filmed->route_id, "col");
  EXPECT_EQ(reply->filmed->video_url, asset_url(root / "video" / "master.m3u8"));
  EXPECT_EQ(reply->filmed->layers_url, asset_url(root / "layers.mp4"));
  // The levels are read from the master playlist that baked() wrote into the folder.
  EXPECT_EQ(reply->filmed->levels, (std::vector<std::uint32_t>{1080, 720}));
  EXPECT_EQ(reply->axis.length_m, 750);
  const std::string json = wire::to_json_text(*reply);
  EXPECT_TRUE(json.starts_with(R"({"axis":{"length_m":750.0,)")) << json;
  // Files of the local folder do not expire, so the key is left out altogether and not written as
  // null.
  EXPECT_EQ(json.find("renew_in_s"), std::string::npos);

  // The page may not read the folder: the refusal is the answer.
  EXPECT_EQ(route_step_from_folder(folder.recipe(), [](const fs::path&) -> expected<void, std::string> {
              return unexpected(std::string("the page may not read it"));
            }).error(),
            "the page may not read it");
}

TEST(RouteStepFromFolder, WithoutTheLayersVideoThereIsNoFilmedVideo) {
  RouteFolder folder;
  baked(folder, false);
  // Set by the callback, to show that no folder is opened to the page when there is no filmed
  // video to play from it.
  bool asked = false;
  auto reply = route_step_from_folder(folder.recipe(), [&](const fs::path&) -> expected<void, std::string> {
    asked = true;
    return {};
  });
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_FALSE(asked);
  const std::string json = wire::to_json_text(*reply);
  // The step still succeeds without the layers. The missing video is written as "filmed":null,
  // unlike the renewal time, whose key is absent.
  EXPECT_TRUE(json.ends_with(R"(,"filmed":null})")) << json;

  // Without the light file there is no package to answer from. The callback grants everything
  // here, so the error cannot come from a refused folder.
  fs::remove(folder.side(".light.json"));
  EXPECT_TRUE(route_step_from_folder(folder.recipe(), [](const fs::path&) -> expected<void, std::string> { return {}; })
                  .error()
                  .ends_with("; the light stage has not made the package yet"));
}

// An uploaded route of u1's whose package lies on the stand-in's video
// host; its local folder has no camera track.
class RouteStepOnTheVideoHost : public testing::DirectoryFixture {
 protected:
  void SetUp() override {
    DirectoryFixture::SetUp();
    slug = create_filmed_route("Col", "GX010042.MP4");
    ASSERT_FALSE(slug.empty());
    // The status matters: the same route marked as submitted is refused a preview in a later test.
    set_status("ready_to_finish");
    package = standin().video_root() / "package" / slug / "1";
    // The host gets the three files of the package but no layers.mp4. The step builds the address
    // of the layers without needing the file.
    for (const char* name : {"camera", "light", "ride"}) {
      host_write(fmt::format("{}.json", name), fixture(fmt::format("route.{}.json", name)));
    }
    host_write("hls/master.m3u8", kMaster);
    // The upload state beside the recipe is what links the local folder to the uploaded route; the
    // step reads the route's id from there.
    UploadState upload{slug, 4, {}};
    folder.write(upload_state_path(folder.recipe()), wire::to_json_text(upload));
  }

  // The doubled braces are literal braces to fmt, and the single pairs take the route and the
  // status. A failed ASSERT leaves this helper alone, not the test that called it.
  void set_status(std::string_view is) {
    ASSERT_EQ(standin().control("POST", "/route", fmt::format(R"({{"route_id":"{}","status":{{"is":"{}"}}}})", slug, is))
                  .status,
              200);
  }
  void host_write(const std::string& name, std::string_view bytes) { folder.write(package / name, bytes); }

  fs::path data() const { return folder.dir / "data"; }
  fs::path store() const { return data() / "server-packages" / slug; }
  PreviewRouteInputs inputs() const { return {data(), folder.recipe(), slug}; }

  // The step at `ahead` seconds before the directory's expiry.
  expected<RouteStepReply, std::string> step(std::int64_t ahead = 1000) {
    // The directory is asked once just to learn the expiry. The time handed to the fetch is then
    // worked out from it, so the renewal times can be tested without waiting.
    auto answer = run(fetch_route_video(link(), slug));
    if (!answer) return unexpected(answer.error());
    // The subtraction is done in signed numbers because `ahead` may be negative: -30 puts the
    // present 30 seconds after the expiry.
    const auto now = static_cast<std::uint64_t>(static_cast<std::int64_t>(answer->expires_at_s) - ahead);
    return run(fetch_route_package_for_preview(inputs(), link(), now));
  }

  std::size_t video_requests_for(std::string_view name) {
    auto log = wire::parse_value(standin().control("GET", "/log").body);
    std::size_t n = 0;
    for (const auto& item : log->find("requests")->as_array()) {
      if (item.find("service")->as_string() == "video" && item.find("path")->as_string().ends_with(name)) ++n;
    }
    return n;
  }

  RouteFolder folder;
  std::string slug;
  fs::path package;
};

TEST_F(RouteStepOnTheVideoHost, TheDirectorysAddressesWithTheTokenAndTheRenewal) {
  EXPECT_EQ(server_package_route_id(folder.recipe()), slug);
  auto reply = step();
  ASSERT_TRUE(reply.has_value()) << reply.error();
  ASSERT_TRUE(reply->filmed.has_value());
  const auto& filmed = *reply->filmed;
  EXPECT_EQ(filmed.route_id, slug);
  const std::string base = fmt::format("{}/package/{}/1/", standin().video_url(), slug);
  // The token is not known beforehand, so the query is cut from the video's address and then used
  // to check that the layers' address carries the same one.
  const std::string query = filmed.video_url.substr(filmed.video_url.find('?'));
  EXPECT_TRUE(query.starts_with("?token=")) << query;
  EXPECT_EQ(filmed.video_url, base + "hls/master.m3u8" + query);
  EXPECT_EQ(filmed.layers_url, base + "layers.mp4" + query);
  EXPECT_EQ(filmed.levels, (std::vector<std::uint32_t>{1080, 720}));
  EXPECT_EQ(filmed.camera_track.frames.size(), 4u);
  EXPECT_EQ(reply->axis.length_m, 750);
  // The step asks the directory again, so its expiry may be a second later.
  EXPECT_THAT(reply->renew_in_s, ::testing::Optional(::testing::AnyOf(700u, 701u)));
  EXPECT_TRUE(wire::to_json_text(*reply).ends_with(
      fmt::format(R"(,"levels":[1080,720]}},"renew_in_s":{}}})", reply->renew_in_s.value_or(0))));
  // Nothing but the finished version may remain in the store, so a leftover partial folder would
  // fail here.
  EXPECT_EQ(entries(store()), std::set<std::string>{"1"});
  EXPECT_EQ(cached_server_package(data(), slug), (PackageFiles{store() / "1/camera.json", store() / "1/light.json",
                                                               store() / "1/ride.json"}));
  // The files come in the order camera, light, ride, so index 2 is the ride file. With no camera
  // track in the local folder, the stored package is the one found.
  EXPECT_EQ(locate_preview_package(data(), folder.recipe())->at(2), store() / "1/ride.json");

  // The renewal comes before the expiry but never at once: 1000 seconds ahead gave 700 above, 500
  // gives 250, and both 8 seconds ahead and 30 seconds past the expiry give 5.
  for (auto [ahead, renew] : {std::pair{500, 250}, std::pair{8, 5}, std::pair{-30, 5}}) {
    auto again = step(ahead);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(again->renew_in_s, static_cast<std::uint64_t>(renew)) << ahead;
  }
  // The package was kept: its files were fetched once.
  EXPECT_EQ(video_requests_for("/camera.json"), 1u);
}

TEST_F(RouteStepOnTheVideoHost, AnUnreachableMasterGivesNoLevels) {
  // The levels come from this playlist and the rest of the reply does not, so losing it costs the
  // levels alone. The addresses and the renewal time are still given.
  fs::remove(package / "hls/master.m3u8");
  auto reply = step();
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_THAT(reply->renew_in_s, ::testing::Optional(::testing::AnyOf(700u, 701u)));
  EXPECT_TRUE(wire::to_json_text(*reply).ends_with(fmt::format(R"(,"levels":[]}},"renew_in_s":{}}})", reply->renew_in_s.value_or(0))));
}

TEST_F(RouteStepOnTheVideoHost, APublishedRouteHasNoPreview) {
  set_status("submitted");
  EXPECT_EQ(step().error(), PREVIEW_PUBLISHED);
  // The refusal comes before anything is stored, so not even the route's folder is made.
  EXPECT_FALSE(fs::exists(store()));
}

TEST_F(RouteStepOnTheVideoHost, AFailedDownloadLeavesTheStoreAsItWas) {
  // A complete older version lies in the store, with contents that can be told from the new files.
  const fs::path older = store() / "0";
  for (const char* name : {"camera.json", "light.json", "ride.json"}) folder.write(older / name, "older");
  // One missing file out of three is enough to fail the whole package.
  fs::remove(package / "light.json");

  ::testing::internal::CaptureStderr();
  auto reply = step();
  // The capture ends before the checks, so that their own failure messages reach the terminal.
  const std::string said = ::testing::internal::GetCapturedStderr();
  // The caller gets the general sentence; the file and the host's answer of 404 go to the error
  // output.
  EXPECT_EQ(reply.error(), PREVIEW_UNAVAILABLE);
  EXPECT_NE(said.find("kestrun: the route's package could not be fetched: light.json: the video host answered 404\n"),
            std::string::npos)
      << said;
  // Neither version 1 nor a partial folder may stay behind, and version 0 must still be there.
  EXPECT_EQ(entries(store()), std::set<std::string>{"0"});
  EXPECT_EQ(footage_bake::testing::file_text(older / "camera.json"), "older");
  // The older package stands in meanwhile.
  EXPECT_EQ(locate_preview_package(data(), folder.recipe())->at(0), older / "camera.json");
}

TEST_F(RouteStepOnTheVideoHost, AGoodDownloadLeavesOnlyTheNewVersion) {
  for (const char* name : {"camera.json", "light.json", "ride.json"}) folder.write(store() / "0" / name, "older");
  // A half-finished download of the same version, such as an interrupted run could leave. It must
  // neither be taken for the package nor stop the new download.
  folder.write(store() / "1.partial" / "camera.json", "half");
  folder.write(store() / "stray.txt", "x");
  ASSERT_TRUE(step().has_value());
  // The old version, the partial folder and the stray file are all gone once the new version is in
  // place.
  EXPECT_EQ(entries(store()), std::set<std::string>{"1"});
}

TEST_F(RouteStepOnTheVideoHost, TwoStepsAtOnceFetchEachFileOnce) {
  auto answer = run(fetch_route_video(link(), slug));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // Both tasks are spawned before the loop is driven again, so the second starts while the first
  // has not finished its download.
  auto first = runtime::spawn(io.get_executor(), fetch_route_package_for_preview(inputs(), link(), answer->expires_at_s));
  auto second = runtime::spawn(io.get_executor(), fetch_route_package_for_preview(inputs(), link(), answer->expires_at_s));
  ASSERT_TRUE(drive_until([&] { return first.is_finished() && second.is_finished(); }));
  // Both tasks are finished by now, so joining them does not hold up the thread that drives the
  // loop.
  auto a = first.blocking_join();
  auto b = second.blocking_join();
  // Two results lie inside each other: the outer one tells whether the task ran to its end, the
  // inner one is the step's own answer.
  ASSERT_TRUE(a.has_value() && a->has_value());
  ASSERT_TRUE(b.has_value() && b->has_value());
  EXPECT_EQ((*a)->axis, (*b)->axis);  // each with its own token
  // One request for each file shows that the second step used the first one's download. Two
  // separate downloads would count 2.
  for (const char* name : {"/camera.json", "/light.json", "/ride.json"}) EXPECT_EQ(video_requests_for(name), 1u) << name;
  EXPECT_EQ(entries(store()), std::set<std::string>{"1"});
}

TEST_F(RouteStepOnTheVideoHost, TheLocalCameraTrackDecidesWhereTheStepComesFrom) {
  // route_step is given no data folder, so the variable keeps its lookup inside the test's folder
  // for as long as this object lives.
  kestrun::testing::ScopedEnv data_home{"XDG_DATA_HOME", data().string()};
  const AllowAssetFolder allow = [](const fs::path&) -> expected<void, std::string> { return {}; };
  // Uploaded, no local track: the video host, through an identity this
  // application does not have.
  folder.write(folder.side(".light.json"), fixture("route.light.json"));
  // A local light file alone does not make the step local. The error "unreachable" shows that it
  // went on to the online services.
  EXPECT_EQ(run(route_step(webshell::AppHandle(), folder.recipe(), allow)).error(), "unreachable");

  // The light stage adds the camera track, and from here the local folder answers although the
  // route is still an uploaded one.
  folder.light_stage();
  auto local = run(route_step(webshell::AppHandle(), folder.recipe(), allow));
  ASSERT_TRUE(local.has_value()) << local.error();
  EXPECT_FALSE(local->filmed.has_value());
  EXPECT_FALSE(local->renew_in_s.has_value());
  // The ending ".json" covers all three package files, so neither call fetched any part of the
  // package.
  EXPECT_EQ(video_requests_for(".json"), 0u);

  // The same folder with a path other than its recipe's gives an error, not the local package.
  EXPECT_FALSE(run(route_step(webshell::AppHandle(), folder.dir / "col.json", allow)).has_value());
}

TEST_F(RouteStepOnTheVideoHost, TheDirectorysFailureIsTheAnswer) {
  // The directory's refusal replaces its answer for the video, so the fetch has no address to go
  // on with.
  answer("filmed/video", 403, R"({"error":"unknown_route"})");
  const auto failed = run(fetch_route_package_for_preview(inputs(), link(), 0));
  EXPECT_FALSE(failed.has_value());
  EXPECT_FALSE(fs::exists(store()));
}

}  // namespace
}  // namespace kestrun::client
