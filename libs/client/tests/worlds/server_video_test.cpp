// A route maker's route on the video host of the services stand-in: its
// camera track, addresses and levels, the byte limit of camera.json, the
// host's refusals, the directory's unusable answers and the renewal time on
// a clock the test sets.
#include "kestrun/client/worlds/filmed.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "online/directory_testing.hpp"
#include "worlds/camera_track_text.hpp"
#include "kestrun/client/online/filmed_route_service.hpp"
#include "kestrun/client/ride/start_failure.hpp"

namespace kestrun::client {
namespace {

using testing::camera_track_text;

using namespace std::chrono_literals;


// Two variants, 1080 before 720; the levels are expected in the same order.
constexpr std::string_view kMaster =
    "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=8000000,RESOLUTION=1920x1080\n1080/index.m3u8\n"
    "#EXT-X-STREAM-INF:BANDWIDTH=4000000,RESOLUTION=1280x720\n720/index.m3u8\n";

// Each test gets a finished route with a master playlist and a camera track in the package folder
// the video host serves from. Tests then change or remove those files, or script an answer in
// place of one.
class ServerVideo : public testing::DirectoryFixture {
 protected:
  void SetUp() override {
    DirectoryFixture::SetUp();
    // A route of u1's, finished, so that the directory names its package.
    slug = create_filmed_route("Harbour", "GX01.MP4");
    ASSERT_FALSE(slug.empty());
    // The route has to be finished before its video is asked for. The doubled braces are format
    // escapes for the JSON's own.
    ASSERT_EQ(standin().control("POST", "/route", fmt::format(R"({{"route_id":"{}","status":{{"is":"ready_to_finish"}}}})", slug)).status, 200);
    package = standin().video_root() / "package" / slug / "1";
    write("hls/master.m3u8", kMaster);
    write("camera.json", camera_track_text());
  }

  void write(const std::string& name, std::string_view bytes) {
    std::filesystem::create_directories((package / name).parent_path());
    // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
    // before the next request.
    std::ofstream(package / name, std::ios::binary) << bytes;
  }

  // The task with the directory of the stand-in, and a clock 1,000 s before
  // the expiry the directory named.
  expected<ServerRouteVideo, ErrorSentence> load() {
    ServerVideoSources sources;
    // Wraps the real directory call to note the expiry it returned, which the clock below is set
    // by. A refusal leaves the earlier value in place.
    sources.fetch_route_video = [this](std::string route_id) -> asio::awaitable<expected<FilmedVideoAnswer, std::string>> {
      auto answer = co_await fetch_route_video(link(), std::move(route_id));
      if (answer) expires_at_s = answer->expires_at_s;
      co_return answer;
    };
    sources.http = http();
    // Read through the fixture when called, not when set up, so it follows the expiry of the
    // answer just fetched.
    sources.now = [this] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(expires_at_s - 1000));
    };
    return run(server_route_video_task(sources, slug));
  }

  static ErrorSentence busy(std::string_view cause) { return error_sentence(ROUTE_BUSY_SENTENCE, cause); }

  std::string slug;
  std::filesystem::path package;
  std::uint64_t expires_at_s = 0;
};

TEST_F(ServerVideo, TheRoutesTrackAndAddressesOnTheVideoHostWithTheTokenKept) {
  auto video = load();
  ASSERT_TRUE(video.has_value()) << video.error().detail;
  EXPECT_EQ(video->route_id, "filmed/" + slug);
  const std::string base = fmt::format("{}/package/{}/1/", standin().video_url(), slug);
  // The query is taken from the address returned, since the token is not known beforehand, and is
  // then required on the layers address as well.
  const std::string query = video->video_url.substr(video->video_url.find('?'));
  EXPECT_TRUE(query.starts_with("?token=")) << query;
  EXPECT_EQ(video->video_url, base + "hls/master.m3u8" + query);
  EXPECT_EQ(video->layers_url, base + "layers.mp4" + query);
  EXPECT_EQ(video->levels, (std::vector<std::uint32_t>{1080, 720}));
  EXPECT_EQ(wire::to_json_text(video->camera_track), camera_track_text());
  // The clock stands 1,000 s before the expiry and the renewal is due in 700 s, which leaves 300 s
  // to spare.
  EXPECT_EQ(video->renew_in_s, 700u);
  const std::string json = wire::to_json_text(*video);
  EXPECT_TRUE(json.starts_with(R"({"route_id":"filmed/)")) << json;
  EXPECT_TRUE(json.ends_with(R"(,"levels":[1080,720],"renew_in_s":700})")) << json;

  // Without its master playlist the route still plays, with no levels.
  std::filesystem::remove(package / "hls/master.m3u8");
  auto unlisted = load();
  ASSERT_TRUE(unlisted.has_value()) << unlisted.error().detail;
  EXPECT_TRUE(unlisted->levels.empty());
  EXPECT_TRUE(wire::to_json_text(*unlisted).ends_with(R"(,"levels":[],"renew_in_s":700})"));
}

TEST_F(ServerVideo, ACameraTrackOfTheLimitIsReadAndOneByteMoreIsNot) {
  std::string track = camera_track_text();
  // 67,108,864 bytes, or 64 MiB. JSON allows white space after the document, so the padding
  // changes the size but not the track that is read.
  track.resize(CAMERA_TRACK_BYTE_LIMIT, ' ');  // white space after the document
  write("camera.json", track);
  auto whole = load();
  ASSERT_TRUE(whole.has_value()) << whole.error().detail;
  EXPECT_EQ(wire::to_json_text(whole->camera_track), camera_track_text());

  // One byte past the limit. The document is still valid, so only its size can be the cause of the
  // refusal.
  track.push_back(' ');
  write("camera.json", track);
  EXPECT_EQ(load().error(), busy("the video host's answer ran past 67108864 bytes"));
}

// The rider sees one sentence for all of these, and the detail tells them apart. The order counts:
// the scripted 403 applies once, so the later loads get the files as written, and the file is
// removed last for the 404.
TEST_F(ServerVideo, TheVideoHostsFailuresAreTheRidersRouteBusy) {
  standin().script(fmt::format(R"({{"service":"video","path":"/package/{}/1/camera.json","status":403,)"
                               R"("body_text":"no","times":1}})",
                               slug));
  EXPECT_EQ(load().error(), busy("the video host answered 403"));

  // Valid JSON that is not a camera track, unlike the next case, whose bytes are not UTF-8 and
  // fail before any parsing.
  write("camera.json", R"({"version":4})");
  EXPECT_EQ(load().error(), busy("the route's camera track is not one"));
  write("camera.json", "\xff\xfe");
  EXPECT_EQ(load().error(), busy("the video host's answer is not text"));
  std::filesystem::remove(package / "camera.json");
  EXPECT_EQ(load().error(), busy("the video host answered 404"));
}

TEST_F(ServerVideo, TheDirectorysUnusableAnswersAndRefusals) {
  // A fractional expiry, a negative one and an address without https each make the answer
  // unusable, even though the status is 200.
  for (const char* reply :
       {R"({"url":"https://h/hls/master.m3u8","expires_at_s":12.5})", R"({"url":"https://h/hls/master.m3u8","expires_at_s":-1})",
        R"({"url":"http://h/hls/master.m3u8","expires_at_s":9})"}) {
    answer("filmed/video", 200, reply);
    EXPECT_EQ(load().error(), busy("the directory could not give the route's video")) << reply;
  }
  // A refusal with a reason is worded by that reason, unlike the unusable answers above, which
  // share one cause.
  answer("filmed/video", 404, R"({"error":{"reason":"unknown_route","message":"no"}})");
  EXPECT_EQ(load().error(), video_failure_sentence("unknown_route"));
}

}  // namespace
}  // namespace kestrun::client
