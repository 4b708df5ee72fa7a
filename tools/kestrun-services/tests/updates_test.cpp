// The update server: the release check, a published release's manifest
// with a signature from the test key, its package in every delivery form,
// and the misbehaviour a test scripts.
#include <fstream>

#include "kestrun/testing/minisign.hpp"
#include "kestrun/testing/temp_dir.hpp"
#include "services_testing.hpp"

namespace kestrun::services::testing {
namespace {

constexpr const char* kCheck = "/updates/latest.json?from=0.17.1&target=linux&arch=x86_64";

class Updates : public kestrun::testing::ServicesFixture {
 protected:
  // This override hides the base fixture's SetUp, so it has to call it.
  void SetUp() override {
    ServicesFixture::SetUp();
    package_ = std::string(5000, '\0');
    // A pattern that repeats only every 256 bytes; byte 9 is 279 % 256 = 23. Chunks of 1000 bytes
    // start at different points of it, so lost or swapped chunks change the body.
    for (std::size_t i = 0; i < package_.size(); ++i) package_[i] = static_cast<char>(i * 31 % 256);
    // The unnamed stream is closed at the end of this statement, so the whole file is on disk
    // before a test signs or serves it.
    std::ofstream(dir_ / "Dovozudi.AppImage", std::ios::binary) << package_;
  }

  Answer check() {
    return https_get(standin().updates_url(), standin().ca_file(), kCheck, {{"Accept", "application/json"}});
  }

  // Publishes the package as 0.18.0, signed with the test key.
  std::string publish(const std::string& file_options = "", const std::string& release_options = "") {
    const std::string path = (dir_ / "Dovozudi.AppImage").string();
    // The options are pasted in before the closing brace, so they must be empty or begin with a
    // comma, as in ,"chunked":true.
    control_ok(standin(), "/update-file",
               R"({"name":"Dovozudi-0.18.0.AppImage","path":")" + path + "\"" + file_options + "}");
    // Signs the file on disk, the same one whose path was just registered, so signature and served
    // bytes belong together.
    const std::string signature =
        kestrun::testing::minisign_sign(path, kestrun::testing::test_key("updates"), "Dovozudi 0.18.0");
    control_ok(standin(), "/release",
               R"({"version":"0.18.0","notes":"Faster loading","pub_date":"2026-12-01T10:00:00Z",)"
               R"("file":"Dovozudi-0.18.0.AppImage","signature":")" + signature + "\"" + release_options + "}");
    return signature;
  }

  kestrun::testing::TempDir dir_{"updates"};
  std::string package_;
};

TEST_F(Updates, NoReleaseIs204AndThePublishedOneHasItsManifestAndSignature) {
  const Answer none = check();
  EXPECT_EQ(none.status, 204);
  EXPECT_EQ(none.body, "");

  const std::string signature = publish();
  const Answer offered = check();
  EXPECT_EQ(offered.status, 200);
  const std::string url = standin().updates_url() + "/updates/files/Dovozudi-0.18.0.AppImage";
  // Compared as text, which also fixes the order of the members and the absence of spaces.
  EXPECT_EQ(offered.body, R"({"notes":"Faster loading","platforms":{"linux-x86_64":{"signature":")" + signature +
                              R"(","url":")" + url + R"("}},"pub_date":"2026-12-01T10:00:00Z","version":"0.18.0"})");

  // The query words and the Accept header are in the log.
  const Value log = json(standin().control("GET", "/log").body);
  // Both checks so far sent the same query and Accept header, so the first entry serves for
  // either.
  const Value& first = log.find("requests")->as_array()[0];
  EXPECT_EQ(text_of(first, "service"), "updates");
  EXPECT_EQ(text_of(first, "query"), "from=0.17.1&target=linux&arch=x86_64");
  bool accept = false;
  for (const Value& header : first.find("headers")->as_array()) {
    // A logged header is an array of name and value, and the name is compared in the case the
    // client sent.
    accept = accept || (header.as_array()[0].as_string() == "Accept" &&
                        header.as_array()[1].as_string() == "application/json");
  }
  EXPECT_TRUE(accept) << wire::to_json_text(first);

  // Withdrawing the release brings back the 204 of the start.
  EXPECT_EQ(standin().control("DELETE", "/release").status, 200);
  EXPECT_EQ(check().status, 204);
}

TEST_F(Updates, TheManifestCanCarryTheDownloadAtTheTopLevel) {
  const std::string signature = publish("", R"(,"top_level":true)");
  const Value manifest = json(check().body);
  EXPECT_EQ(manifest.find("platforms"), nullptr);
  EXPECT_EQ(text_of(manifest, "signature"), signature);
  EXPECT_TRUE(text_of(manifest, "url").ends_with("/updates/files/Dovozudi-0.18.0.AppImage"));
}

TEST_F(Updates, ThePackageComesWithItsLengthThenChunkedAndInPausedChunks) {
  publish();
  const std::string target = "/updates/files/Dovozudi-0.18.0.AppImage";
  const Answer sized = https_get(standin().updates_url(), standin().ca_file(), target,
                                 {{"Accept", "application/octet-stream"}});
  EXPECT_EQ(sized.status, 200);
  EXPECT_EQ(sized.header("Content-Length"), "5000");
  EXPECT_FALSE(sized.has_header("Transfer-Encoding"));
  EXPECT_EQ(sized.body, package_);

  // Registering the same name again replaces its delivery settings, so target stays valid.
  publish(R"(,"chunked":true,"chunk_bytes":1000,"pause_ms":60)");
  std::vector<std::size_t> chunks;
  auto client = client_for(standin().updates_url(), standin().ca_file());
  std::string body;
  const auto start = std::chrono::steady_clock::now();
  // The receiver gets the body piece by piece, which shows the chunks that a finished body would
  // hide. Returning true keeps the transfer going.
  const auto result = client->Get(target, [&](const char* data, std::size_t size) {
    body.append(data, size);
    chunks.push_back(size);
    return true;
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(result->get_header_value("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(result->has_header("Content-Length"));
  EXPECT_EQ(body, package_);
  EXPECT_EQ(chunks.size(), 5u);
  // Five chunks of 1000 bytes have four pauses of 60 ms between them, 240 ms in all. Only the
  // lower bound is checked, since a slow machine can add time but not take it away.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(240));

  EXPECT_EQ(https_get(standin().updates_url(), standin().ca_file(), "/updates/files/other").status, 404);
}

TEST_F(Updates, PaddingGoesOutAsSpacesBeforeTheBodyWithOrWithoutALength) {
  // The request below repeats this number as text inside its JSON, so the two must change
  // together.
  constexpr std::size_t padding = 300'000;
  const std::string target = "/updates/files/padded";
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked);
    const std::string options = chunked ? R"(,"chunked":true)" : "";
    const Value set = control_ok(standin(), "/update-file",
                                 R"({"name":"padded","body_text":"{}","padding_bytes":300000)" + options + "}");
    // The reported size counts the padding and the two bytes of "{}", 300002 in all.
    EXPECT_EQ(set.find("bytes")->as_u64(), padding + 2);
    const Answer got = https_get(standin().updates_url(), standin().ca_file(), target);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, std::string(padding, ' ') + "{}");
    EXPECT_EQ(got.has_header("Content-Length"), !chunked);
  }
  // A scripted answer pads the same way.
  standin().script(R"({"service":"updates","path":"/updates/latest.json","body_text":"[]","padding_bytes":70000,)"
                   R"("chunked":true,"times":1})");
  // No release is published in this test, so without the rule this check would get an empty 204.
  const Answer padded = check();
  EXPECT_EQ(padded.body, std::string(70000, ' ') + "[]");
  EXPECT_FALSE(padded.has_header("Content-Length"));
}

TEST_F(Updates, RulesRefuseTheCheckOrStallItWithoutAByte) {
  // Both rules fit the same path and each serves once, in order: the first check gets the 404 and
  // the second meets the delay.
  standin().script(R"([{"service":"updates","path":"/updates/latest.json","status":404,"times":1},
                       {"service":"updates","path":"/updates/latest.json","delay_ms":600,"times":1}])");
  EXPECT_EQ(check().status, 404);
  // The client gives up after 300 ms, half of the scripted 600 ms delay.
  auto impatient = client_for(standin().updates_url(), standin().ca_file(), std::chrono::milliseconds(300));
  bool headers_came = false;
  // This form of Get calls its first handler once the headers are in, so the flag tells a silent
  // server from one that stalls after its headers.
  const auto stalled = impatient->Get(
      kCheck,
      [&](const httplib::Response&) {
        headers_came = true;
        return true;
      },
      [](const char*, std::size_t) { return true; });
  EXPECT_FALSE(stalled);
  EXPECT_FALSE(headers_came) << "not a byte while it stalls";
}

TEST_F(Updates, TheControlPortRefusesBrokenReleasesAndFiles) {
  struct Case {
    std::string path, body, error;
  };
  // The choice of file or url is refused both when neither is given and when both are. The last
  // row is one byte above the padding limit.
  const Case cases[] = {
      {"/release", R"({"version":"","file":"a"})", "version must not be empty"},
      {"/release", R"({"version":"1.0.0"})", "give one of file and url"},
      {"/release", R"({"version":"1.0.0","file":"a","url":"https://x/a"})", "give one of file and url"},
      {"/update-file", R"({"name":"../a","body_text":"x"})", "name \"../a\" is not a plain file name"},
      {"/update-file", R"({"name":"a"})", "give one of path and body_text"},
      {"/update-file", R"({"name":"a","path":"/nonexistent/file"})", "/nonexistent/file cannot be read"},
      {"/update-file", R"({"name":"a","body_text":"x","pause_ms":5})", "pause_ms needs chunk_bytes"},
      {"/update-file", R"({"name":"a","body_text":"x","padding_bytes":1073741825})",
       "padding_bytes is at most 1073741824"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    const auto answer = standin().control("POST", c.path, c.body);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(text_of(json(answer.body), "error"), c.error);
  }
}

}  // namespace
}  // namespace kestrun::services::testing
