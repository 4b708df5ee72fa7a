// The video host: a route's package behind the tokens the directory
// issues, byte ranges, whole-body mode and the cross-origin answers a page
// needs; and the token's expiry on the stand-in's own clock.
#include <fstream>

#include "kestrun/testing/temp_dir.hpp"
#include "services/services.hpp"
#include "services_testing.hpp"

namespace kestrun::services::testing {
namespace {

// Missing folders are made first, because an ofstream does not create them. The stream is a
// temporary, so it is flushed and closed by the end of the statement and the file is complete on
// return.
void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Byte i is 'a' + i % 26, so a slice shows where it was cut: offset 990 starts with 'c' (990 % 26
// = 2). A range that is off by one byte therefore fails the comparison.
std::string thousand_bytes() {
  std::string bytes(1000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  return bytes;
}

class Video : public kestrun::testing::ServicesFixture {
 protected:
  void SetUp() override {
    ServicesFixture::SetUp();
    // These folders reappear in the request paths: package/r-1/1 on disk is asked for as
    // /package/r-1/1.
    const auto package = standin().video_root() / "package" / "r-1" / "1";
    write_file(package / "hls" / "master.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1,RESOLUTION=1920x1080\nv.m3u8\n");
    write_file(package / "camera.json", R"({"frames":[]})");
    write_file(package / "layers.mp4", thousand_bytes());
    write_file(standin().video_root() / "stills" / "hill.jpg", "JPEG");

    // A route of this rider's, processed.
    const std::string token = id_token_for(standin(), "u1");
    Value part = Value::object();
    part.insert("file_name", Value("GX01.MP4"));
    part.insert("bytes", Value(0));
    part.insert("sha256", Value(std::string(64, 'e')));
    Value create = Value::object();
    create.insert("name", Value("Hill"));
    create.insert("recipe", Value::object());
    create.insert("parts", Value(Value::Array{part}));
    // A fatal failure here ends SetUp and gtest skips the test body, so no test goes on without
    // its route.
    ASSERT_EQ(directory_post(standin(), "filmed/create", token, create).status, 200);
    // The id is not read from the answer to create. The fixture counts on the route being r-1, the
    // same name the package folder got above, so a change to one needs the other.
    control_ok(standin(), "/route", R"({"route_id":"r-1","status":{"is":"ready_to_finish"}})");
    Value ask = Value::object();
    ask.insert("route_id", Value("r-1"));
    video_ = json(directory_post(standin(), "filmed/video", token, ask).body);
  }

  Answer get(const std::string& target, const httplib::Headers& headers = {}) {
    return https_get(standin().video_url(), standin().ca_file(), target, headers);
  }

  // The parsed answer of filmed/video; the tests read its url and expires_at_s.
  Value video_;
};

TEST_F(Video, TheSignedPlaylistAndItsSiblingsAreServed) {
  const std::string url = text_of(video_, "url");
  // The '?' stays in the query, so it can be appended as it is to the path of another file in the
  // package.
  const std::string query = url.substr(url.find('?'));
  EXPECT_EQ(url.substr(0, url.find('?')), standin().video_url() + "/package/r-1/1/hls/master.m3u8");
  EXPECT_NE(query.find("token="), std::string::npos);
  // The expiry in the address has to be the one the same answer reports in expires_at_s.
  EXPECT_NE(query.find("&expires=" + std::to_string(video_.find("expires_at_s")->as_i64())), std::string::npos);

  const Answer master = get(target_of(url));
  EXPECT_EQ(master.status, 200);
  EXPECT_TRUE(master.body.starts_with("#EXTM3U"));
  EXPECT_EQ(master.header("Content-Type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(master.header("Access-Control-Allow-Origin"), "*");
  // The playlist's query opens camera.json and layers.mp4 too: the token is good for the package's
  // other files, not just for the file named in the signed address.
  EXPECT_EQ(get("/package/r-1/1/camera.json" + query).body, R"({"frames":[]})");
  const Answer layers = get("/package/r-1/1/layers.mp4" + query);
  EXPECT_EQ(layers.status, 200);
  EXPECT_EQ(layers.body, thousand_bytes());
  EXPECT_EQ(layers.header("Content-Type"), "video/mp4");

  // The token as the first segment of the path.
  const std::string token = query.substr(7, query.find('&') - 7);
  // The query reads "?token=T&expires=N". "?token=" is 7 characters, so T runs from index 7 up to
  // the '&'. No query is sent here; the path segment alone has to do.
  EXPECT_EQ(get("/" + token + "/package/r-1/1/camera.json").status, 200);
  // Files outside the packages need no token.
  EXPECT_EQ(get("/stills/hill.jpg").body, "JPEG");
}

TEST_F(Video, AnUnknownOrExpiredTokenIsRefused) {
  // With 0 seconds to live the token expires at the moment it is issued, and a token is already
  // refused at its expiry second, so no waiting is needed.
  const Value expired = control_ok(standin(), "/video-token", R"({"expires_in_s":0})");
  const std::string token = text_of(expired, "token");
  struct Case {
    std::string name, target;
    int status;
  };
  // The package cases end in 403 and the stills cases in 404, since stills ask for no token. In
  // the path with two "..", the first returns to the video root and the second climbs above it.
  const Case cases[] = {
      {"no token", "/package/r-1/1/layers.mp4", 403},
      {"an unknown token", "/package/r-1/1/layers.mp4?token=made-up", 403},
      {"an expired token", "/package/r-1/1/layers.mp4?token=" + token, 403},
      {"an expired token in the path", "/" + token + "/package/r-1/1/layers.mp4", 403},
      {"a way out of the root", "/stills/../../ca.pem", 404},
      {"a missing file", "/stills/none.jpg", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = get(c.target);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    // Refusals need the header as well: without it a browser hides the status of a cross-origin
    // answer from the page's script.
    EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), "*");
  }
}

TEST_F(Video, RangesAreAnsweredPartiallyAndWholeBodyModeIgnoresThem) {
  const std::string url = text_of(video_, "url");
  const std::string layers = "/package/r-1/1/layers.mp4" + url.substr(url.find('?'));
  struct Case {
    std::string range;
    int status;
    std::string content_range;
    // The slice of thousand_bytes() expected as the body; size 0 stands for an empty one.
    std::size_t first, size;
  };
  // Both ends of a range count, so 0-99 is 100 bytes. An end past the file is cut to the last
  // byte: 990-2000 becomes 990-999, 10 bytes. A start at 1000 is one past the last byte, so
  // nothing can be sent and the answer is 416 with the bare size.
  const Case cases[] = {
      {"bytes=0-99", 206, "bytes 0-99/1000", 0, 100},
      {"bytes=900-", 206, "bytes 900-999/1000", 900, 100},
      {"bytes=990-2000", 206, "bytes 990-999/1000", 990, 10},
      {"bytes=1000-", 416, "bytes */1000", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    const Answer answer = get(layers, {{"Range", c.range}});
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.header("Content-Range"), c.content_range);
    EXPECT_EQ(answer.body, thousand_bytes().substr(c.first, c.size));
  }
  // Switched on after the range cases, which need the setting off to get their 206 and 416.
  control_ok(standin(), "/settings", R"({"video_whole_body":true})");
  const Answer whole = get(layers, {{"Range", "bytes=0-99"}});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), 1000u);
  EXPECT_FALSE(whole.has_header("Content-Range"));
}

TEST_F(Video, APreflightAllowsRangeAndRulesRefuseOrSlowFiles) {
  // The fixture's get() sends GET requests, so the preflight needs a client of its own. Its target
  // has no token, and a GET of the same path would be a 403, yet the preflight is answered.
  auto client = client_for(standin().video_url(), standin().ca_file());
  const auto preflight = client->Options("/package/r-1/1/layers.mp4",
                                         {{"Origin", "dovozudi://app"}, {"Access-Control-Request-Method", "GET"},
                                          {"Access-Control-Request-Headers", "range"}});
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 204);
  EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Origin"), "*");
  EXPECT_NE(preflight->get_header_value("Access-Control-Allow-Headers").find("Range"), std::string::npos);

  // Rules for the same path are used up in order: the first request takes the 404, the second the
  // 403, and later ones reach the last rule, which has no "times" and sends the real file slowly.
  standin().script(R"([{"service":"video","path":"/stills/hill.jpg","status":404,"times":1},
                       {"service":"video","path":"/stills/hill.jpg","status":403,"times":1},
                       {"service":"video","path":"/stills/hill.jpg","own_answer":true,"chunk_bytes":1,"pause_ms":100}])");
  EXPECT_EQ(get("/stills/hill.jpg").status, 404);
  const Answer refused = get("/stills/hill.jpg");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.header("Access-Control-Allow-Origin"), "*") << "scripted answers cross origins too";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(get("/stills/hill.jpg").body, "JPEG");
  // "JPEG" is 4 bytes, sent one per chunk, so there are at least 3 pauses of 100 ms between them.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

// The token's expiry is the stand-in's clock, not the wall's.
TEST(VideoClock, ATokenWorksUntilItsExpiryOnTheSetClock) {
  kestrun::testing::TempDir root{"video-root"};
  write_file(root.path() / "package" / "a" / "1" / "camera.json", "{}");
  std::int64_t now = 1'000;
  Config config;
  config.video_root = root.path();
  // The clock reads now by reference, so assigning to now moves the time for this object. Both now
  // and root are declared before services and so outlive it.
  Services services(std::move(config), [&now] { return now; });
  const Reply issued = services.control(Incoming{"POST", "/video-token", "", {{"Content-Type", "application/json"}},
                                                 R"({"expires_in_s":60})"});
  const Value token = json(issued.body);
  // Issued at 1000 with 60 seconds to live: 1000 + 60 = 1060.
  EXPECT_EQ(token.find("expires_at_s")->as_i64(), 1'060);
  // The request goes straight to serve() without a socket, and its query has no leading '?'. It
  // carries the token without an expires value, so the expiry must come from what was kept at
  // issue.
  const Incoming ask{"GET", "/package/a/1/camera.json", "token=" + text_of(token, "token"), {}, ""};
  // 1059 is the last second that works; at 1060 itself the token is refused.
  now = 1'059;
  EXPECT_EQ(services.serve(Service::video, ask).status, 200);
  now = 1'060;
  EXPECT_EQ(services.serve(Service::video, ask).status, 403);
}

}  // namespace
}  // namespace kestrun::services::testing
