// The update step's memory against oversized answers: each case runs one
// step in a process of its own (update-step-probe) against the services
// stand-in on loopback, whose answers are padded as they go out, and reads
// the peak that process's memory reached.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kestrun/fixtures/update.hpp"
#include "kestrun/testing/child_process.hpp"
#include "kestrun/testing/minisign.hpp"
#include "kestrun/testing/paths.hpp"
#include "kestrun/testing/services_fixture.hpp"
#include "kestrun/testing/temp_dir.hpp"
#include "kestrun/transport/tls.hpp"

namespace kestrun::client {
namespace {

namespace fx = kestrun::fixtures::update;
using namespace std::chrono_literals;

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
// 131072 KiB, or 128 MiB. This is half of the 256 MiB the padded answers carry, so a step that
// held one of them whole in memory would go past it.
constexpr std::uint64_t PEAK_BOUND_KIB = 128 * 1024;
// A sanitizer's own memory (shadow, quarantine) says nothing of the step's:
// there the sentences are checked, not the peak.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool PEAK_HELD = false;
#else
constexpr bool PEAK_HELD = true;
#endif

std::string memory_read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class UpdateMemory : public kestrun::testing::ServicesFixture {
 protected:
  void SetUp() override {
    ServicesFixture::SetUp();
    appimage_ = folder_ / "Dovozudi.AppImage";
    const fx::Bytes running = fx::fake_appimage("the running version 0.17.1");
    std::ofstream(appimage_, std::ios::binary) << std::string(running.begin(), running.end());
  }

  // The defaults stand for a probe that printed nothing: an empty state and a peak of 0.
  struct Outcome {
    std::string state;
    std::uint64_t peak_kib = 0;
    std::string output;
  };

  // One step in the probe; `package_max` none: the build's maximum.
  Outcome step(std::optional<std::uint64_t> package_max = std::nullopt) {
    // The order is the one the probe reads its arguments in; the maximum comes last because it may
    // be absent.
    std::vector<std::string> argv{(kestrun::testing::bin_dir() / "update-step-probe").string(),
                                  standin().update_endpoint(), appimage_.string(),
                                  kestrun::testing::test_pubkey_text("updates")};
    if (package_max) argv.push_back(std::to_string(*package_max));
    auto probe = kestrun::testing::ChildProcess::start(
        argv, kestrun::testing::Environment::inherit().set(std::string(transport::TEST_CA_FILE_VARIABLE),
                                                          standin().ca_file()));
    const auto status = probe->wait(60s);
    Outcome out;
    out.output = probe->output();
    // No status means the probe still ran after 60 seconds. It is stopped and the failure added
    // without a fatal assertion, which a function returning a value cannot use.
    if (!status) {
      probe->stop();
      ADD_FAILURE() << "the probe did not end\n" << out.output;
      return out;
    }
    EXPECT_EQ(*status, 0) << out.output;
    for (const auto& line : probe->lines()) {
      if (line.text.starts_with("state ")) out.state = line.text.substr(6);
      // The 9 is the length of the prefix: "peak_kib 51200" gives 51200. The probe prints
      // "unknown" when it finds no peak, and stoull throws on that.
      if (line.text.starts_with("peak_kib ")) out.peak_kib = std::stoull(line.text.substr(9));
    }
    return out;
  }

  // Offers 0.18.0 from the update file `name`, signed as `signature`.
  void release(const std::string& name, const std::string& signature) {
    // The text is joined without escaping, so a name or signature must not hold quotes or
    // backslashes; base64 has neither. A failed assertion here leaves only this helper, not the
    // test that called it.
    const auto answer = standin().control(
        "POST", "/release", R"({"version":"0.18.0","file":")" + name + R"(","signature":")" + signature + "\"}");
    ASSERT_EQ(answer.status, 200) << answer.body;
  }
  void update_file(const std::string& json) {
    const auto answer = standin().control("POST", "/update-file", json);
    ASSERT_EQ(answer.status, 200) << answer.body;
  }
  // A signature of the test key over other bytes.
  std::string signature_of_other_bytes() {
    // The key is the right one and the form is good, so a package that is read to its end can be
    // refused only because its bytes do not match.
    const auto other = signing_.write("other", "other bytes");
    return kestrun::testing::minisign_sign(other, kestrun::testing::test_key("updates"), "Dovozudi 0.18.0");
  }
  // What is left in the AppImage's folder besides the AppImage.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder_.path())) {
      // Entries carry the folder's path in front, as appimage_ does, so whole paths can be
      // compared.
      if (entry.path() != appimage_) names.push_back(entry.path().filename().string());
    }
    return names;
  }

  kestrun::testing::TempDir folder_{"update-memory"};
  kestrun::testing::TempDir signing_{"update-memory-signing"};
  std::filesystem::path appimage_;
};

TEST_F(UpdateMemory, OversizedAnswersAreRefusedWithTheirSentenceWithinTheBound) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::optional<std::uint64_t> package_max;
    std::string state;
  };
  // 256 MiB is 268435456 bytes, twice the bound on the peak.
  const std::string big = std::to_string(256 * MiB);
  const std::string manifest_too_large =
      R"({"state":"failed","reason":"the update endpoint's answer is larger than 1 MiB"})";
  // Chunked answers carry no length, so the limit can be noticed only by counting what arrives;
  // with a length it can be known from the header.
  const auto padded_manifest = [&](bool chunked) {
    standin().script(R"({"service":"updates","path":"/updates/latest.json","body_text":"{}","padding_bytes":)" + big +
                     R"(,"chunked":)" + (chunked ? "true" : "false") + "}");
  };
  const auto padded_package = [&](bool chunked) {
    update_file(R"({"name":"big","body_text":"","padding_bytes":)" + big + R"(,"chunked":)" +
                (chunked ? "true" : "false") + "}");
    release("big", signature_of_other_bytes());
  };
  const Case cases[] = {
      {"manifest with its length", [&] { padded_manifest(false); }, std::nullopt, manifest_too_large},
      {"manifest without a length", [&] { padded_manifest(true); }, std::nullopt, manifest_too_large},
      {"package with its length past the maximum", [&] { padded_package(false); }, 64 * MiB,
       R"({"state":"failed","reason":"the update package is larger than 64 MiB"})"},
      {"package without a length past the maximum", [&] { padded_package(true); }, 64 * MiB,
       R"({"state":"failed","reason":"the update package is larger than 64 MiB"})"},
      // Within the build's maximum the whole of it is read, into the file.
      {"package with its length within the maximum", [&] { padded_package(false); }, std::nullopt,
       R"({"state":"failed","reason":"the update's signature does not match it"})"},
      {"package without a length within the maximum", [&] { padded_package(true); }, std::nullopt,
       R"({"state":"failed","reason":"the update's signature does not match it"})"},
  };
  const std::string running = memory_read_text(appimage_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin().control("DELETE", "/script");
    standin().control("DELETE", "/release");
    c.arrange();
    const Outcome out = step(c.package_max);
    EXPECT_EQ(out.state, c.state) << out.output;
    // A peak of 0 means none was read, and it would pass the bound below.
    EXPECT_GT(out.peak_kib, 0u) << out.output;
    EXPECT_TRUE(!PEAK_HELD || out.peak_kib < PEAK_BOUND_KIB) << "peak " << out.peak_kib << " KiB";
    EXPECT_EQ(memory_read_text(appimage_), running);
    // The message is evaluated only when the expectation fails, so front is not called on an empty
    // list.
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
  }
}

TEST_F(UpdateMemory, AFortyMebibytePackageInstallsWithinTheBound) {
  // These 40 MiB are held by the test's process and do not count towards the probe's peak.
  const fx::Bytes package = fx::fake_appimage("the new version 0.18.0", 40 * MiB);
  const auto path = signing_ / "Dovozudi-0.18.0.AppImage";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(package.data()), static_cast<std::streamsize>(package.size()));
  update_file(R"({"name":"Dovozudi-0.18.0.AppImage","path":")" + path.string() + R"(","chunked":true})");
  release("Dovozudi-0.18.0.AppImage",
          kestrun::testing::minisign_sign(path, kestrun::testing::test_key("updates"), "Dovozudi 0.18.0"));
  const Outcome out = step();
  EXPECT_EQ(out.state, R"({"state":"ready","version":"0.18.0"})") << out.output;
  EXPECT_TRUE(!PEAK_HELD || out.peak_kib < PEAK_BOUND_KIB) << "peak " << out.peak_kib << " KiB";
  // Compared as a plain truth value, so that a failure does not print two texts of 40 MiB.
  EXPECT_TRUE(memory_read_text(appimage_) == memory_read_text(path)) << "the new AppImage in place";
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace kestrun::client
