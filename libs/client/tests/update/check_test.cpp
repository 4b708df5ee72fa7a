// The update step and task against the update server of the services
// stand-in: a virtual clock for the task's waits, a ride flag the test sets,
// and the states recorded as the page would get them.
#include "kestrun/client/update/check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "kestrun/fixtures/update.hpp"
#include "kestrun/runtime/clock.hpp"
#include "kestrun/runtime/log.hpp"
#include "kestrun/runtime/runtime.hpp"
#include "kestrun/testing/drive.hpp"
#include "kestrun/testing/file_access.hpp"
#include "kestrun/testing/minisign.hpp"
#include "kestrun/testing/scoped_env.hpp"
#include "kestrun/testing/services_fixture.hpp"
#include "kestrun/testing/temp_dir.hpp"
#include "kestrun/transport/tls.hpp"
#include "kestrun/wire/text.hpp"
#include "kestrun/wire/write.hpp"

namespace kestrun::client {
namespace {

using namespace std::chrono_literals;
namespace fx = kestrun::fixtures::update;

// Divides evenly into the 1000-byte chunks the download tests ask for, which gives five of them.
constexpr std::size_t kPackageSize = 5000;
// Above the fixture's packages, below what a test pads past it.
constexpr std::uint64_t kPackageMax = 8000;

// Reads in binary, so that the result compares byte for byte with what was published. A file that
// cannot be opened gives an empty string.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string text_of(const fx::Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

class UpdateStep : public kestrun::testing::ServicesFixture {
 protected:
  void SetUp() override {
    ServicesFixture::SetUp();
    trust_ = std::make_unique<kestrun::testing::ScopedEnv>(std::string(transport::TEST_CA_FILE_VARIABLE),
                                                          standin().ca_file());
    appimage_ = dir_.path() / "Dovozudi.AppImage";
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the handle is made.
    std::ofstream(appimage_, std::ios::binary) << text_of(fx::fake_appimage("the running version 0.17.1"));
    UpdaterSettings settings;
    // The double braces are placeholders filled in for each check; with the version below the
    // request becomes kCheck.
    settings.endpoint = standin().updates_url() +
                        "/updates/latest.json?from={{current_version}}&target={{target}}&arch={{arch}}";
    // The public half of the key publish() signs with by default. Signing with another key name
    // gives a package this handle must refuse.
    settings.pubkey = kestrun::testing::test_pubkey_text("updates");
    settings.appimage = appimage_;
    settings.package_max = kPackageMax;
    settings.http = {&clock, pool.get_executor()};
    settings.low_speed = {1, 1s};
    // The running version is 0.17.1, so 0.18.0 counts as newer. Each reported state is kept as
    // JSON text, which lets tests compare whole events as strings.
    handle = std::make_shared<UpdaterHandle>(
        true, UPDATE_INTERVAL, std::nullopt, UpdateVersion{0, 17, 1, "", ""}, ride_receiver_,
        [this](const UpdateState& state) { states.push_back(wire::to_json_text(state)); },
        [] { return std::string("not here"); }, std::move(settings));
  }
  // The task is dropped first, while the handle, clock and io it works with are still there.
  void TearDown() override {
    task_.reset();
    trust_.reset();
    ServicesFixture::TearDown();
  }

  // Publishes `version`: a fake AppImage of kPackageSize bytes, delivered
  // with `file_options`, signed with `key`.
  std::string publish(const std::string& version, const std::string& file_options = "",
                      const std::string& key = "updates", const std::string& release_options = "") {
    package = text_of(fx::fake_appimage("version " + version, kPackageSize));
    // The file has to be written and closed before it is signed and served from this path.
    // `package` keeps the same bytes for comparison with the installed file, and holds only the
    // latest version published.
    const auto path = dir_.path() / ("package-" + version);
    std::ofstream(path, std::ios::binary) << package;
    const std::string name = "Dovozudi-" + version + ".AppImage";
    // The options are pasted into the JSON after the path, so they must be empty or begin with a
    // comma, as in ,"chunk_bytes":1000. The release options below follow the same rule.
    control(standin(), "/update-file", R"({"name":")" + name + R"(","path":")" + path.string() + "\"" + file_options + "}");
    const std::string signature =
        kestrun::testing::minisign_sign(path, kestrun::testing::test_key(key), "Dovozudi " + version);
    control(standin(), "/release",
            R"({"version":")" + version + R"(","notes":"n","pub_date":"2026-12-01T10:00:00Z","file":")" + name +
                R"(","signature":")" + signature + "\"" + release_options + "}");
    // The address the download is expected to ask for; a test strips the server part to compare it
    // with the request log.
    return standin().updates_url() + "/updates/files/" + name;
  }
  // 0.18.0 offered for download at `url`.
  void release_at(const std::string& url) {
    control(standin(), "/release", R"({"version":"0.18.0","url":")" + url + R"(","signature":"s"})");
  }
  // A failed ASSERT leaves only this function, so the calling test carries on after the failure is
  // recorded.
  static void control(kestrun::testing::ServicesStandIn& s, const std::string& path, const std::string& body) {
    const auto answer = s.control("POST", path, body);
    ASSERT_EQ(answer.status, 200) << path << " " << answer.body;
  }

  // The update server's requests, in order, as "PATH?QUERY".
  std::vector<std::string> requests() {
    auto log = wire::parse_value(standin().control("GET", "/log").body);
    EXPECT_TRUE(log.has_value());
    std::vector<std::string> out;
    for (const auto& item : log->find("requests")->as_array()) {
      if (item.find("service")->as_string() != "updates") continue;
      std::string line = item.find("path")->as_string();
      // The question mark is added only for a query with content, so a package request reads as
      // its bare path.
      if (const auto* query = item.find("query"); query != nullptr && !query->as_string().empty()) {
        line += "?" + query->as_string();
      }
      out.push_back(line);
    }
    return out;
  }

  // Drives the io in real time, bounded, until `done`.
  bool drive_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    return kestrun::testing::drive_io_until(io, done, limit);
  }
  // The condition is never met, so the io runs for the whole span. It gives an unwanted request or
  // event real time to show up before a test states that there was none.
  void drive_for(std::chrono::milliseconds span) {
    drive_until([] { return false; }, span);
  }

  // One step, to its end.
  void step() { drive(run_update_step(*handle)); }
  // What check_for_update starts, to its end.
  void check_for_update() { drive(check_for_update_task(handle)); }
  // Throws when the work does not finish, because a fatal assertion would leave only this helper
  // and the test would go on with the work half done.
  void drive(asio::awaitable<void> work) {
    auto task = runtime::spawn(io.get_executor(), std::move(work));
    if (!drive_until([&] { return task.is_finished(); })) throw std::runtime_error("the step did not end");
  }
  // Kept in a member so that the task outlives this call; resetting task_ drops it.
  void start_task() {
    task_.emplace(runtime::spawn(io.get_executor(), run_update_task(handle)));
  }

  std::string state() { return wire::to_json_text(handle->state()); }

  // Package files the downloads left beside the AppImage.
  std::vector<std::string> package_files() const {
    // The prefix leaves out the AppImage itself and the package-<version> files that publish()
    // writes to the same folder.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".Dovozudi.AppImage.update-")) names.push_back(name);
    }
    return names;
  }
  // 0.18.0 offered as an update file of `padding` spaces and then "x".
  void padded_release(std::uint64_t padding, bool chunked) {
    // The file is one byte longer than `padding`: 8000 gives 8001 bytes, just past kPackageMax.
    // `chunked` decides whether the size is announced up front or found out only while reading.
    // The release's signature is a dummy, so this serves cases that fail before the signature
    // matters.
    control(standin(), "/update-file",
            R"({"name":"padded","body_text":"x","padding_bytes":)" + std::to_string(padding) + R"(,"chunked":)" +
                (chunked ? "true" : "false") + "}");
    release_at(standin().updates_url() + "/updates/files/padded");
  }
  // The endpoint's answer: `padding` spaces, then `body`.
  void padded_manifest(std::uint64_t padding, bool chunked, const std::string& body = "{}") {
    // The body travels as a JSON string inside the rule, so it is written through wire::Value to
    // have its quotes escaped. The answer's size is `padding` plus the body's length, two bytes
    // for the default.
    standin().script(R"({"service":"updates","path":"/updates/latest.json","body_text":)" +
                     wire::to_json_text(wire::Value(body)) + R"(,"padding_bytes":)" + std::to_string(padding) +
                     R"(,"chunked":)" + (chunked ? "true" : "false") + R"(,"times":1})");
  }

  // Comes before the clock, which is constructed from it.
  asio::io_context io;
  runtime::VirtualClock clock{io};
  asio::thread_pool pool{2};
  kestrun::testing::TempDir dir_{"update-step"};
  std::filesystem::path appimage_;
  std::unique_ptr<kestrun::testing::ScopedEnv> trust_;
  // Starts with no ride running.
  std::pair<runtime::WatchSender<bool>, runtime::WatchReceiver<bool>> ride_watch_ =
      runtime::Watch<bool>::channel(false);
  // Names for the two halves of the pair above, which must be declared before them: tests send
  // through `ride`, and the handle is given ride_receiver_.
  runtime::WatchSender<bool>& ride = ride_watch_.first;
  runtime::WatchReceiver<bool>& ride_receiver_ = ride_watch_.second;
  std::shared_ptr<UpdaterHandle> handle;
  std::vector<std::string> states;
  std::string package;
  // Declared last and so destroyed first, before the handle and the io the task uses.
  std::optional<runtime::AbortOnDrop<void>> task_;
};

// The settings' endpoint once its placeholders are filled for the running version.
constexpr const char* kCheck = "/updates/latest.json?from=0.17.1&target=linux&arch=x86_64";

TEST_F(UpdateStep, TheTaskChecksAtOnceThenAnHourAfterTheRoundEndedOnceNoRideRuns) {
  start_task();
  // The clock has not been moved yet, so this first check cannot have come from a wait.
  ASSERT_TRUE(drive_until([&] { return states.size() == 1; }));
  EXPECT_THAT(requests(), ::testing::ElementsAre(kCheck));
  EXPECT_EQ(states[0], R"({"state":"idle"})");

  // The Accept header went with the check.
  auto log = wire::parse_value(standin().control("GET", "/log").body);
  bool accept = false;
  // Each header in the log is a pair of name and value.
  for (const auto& header : log->find("requests")->as_array()[0].find("headers")->as_array()) {
    accept = accept || (header.as_array()[0].as_string() == "Accept" &&
                        header.as_array()[1].as_string() == "application/json");
  }
  EXPECT_TRUE(accept);

  // One second short of the hour. The real time that follows would let an early request arrive.
  clock.advance(3599s);
  drive_for(200ms);
  EXPECT_EQ(requests().size(), 1u);
  // A ride running when the round is due holds it until the ride ends.
  ride.send(true);
  clock.advance(1s);
  drive_for(200ms);
  EXPECT_EQ(requests().size(), 1u);
  ride.send(false);
  // The clock stays where it is: the end of the ride alone sets off the held round.
  ASSERT_TRUE(drive_until([&] { return states.size() == 2; }));
  EXPECT_EQ(requests().size(), 2u);
}

TEST_F(UpdateStep, ANewerReleaseIsDownloadedChunkByChunkAndInstalled) {
  // `total` is what the progress events should carry: the announced size, or null where a chunked
  // answer gives none.
  struct Case {
    std::string delivery;
    std::string total;
  };
  const Case cases[] = {
      {R"(,"chunk_bytes":1000,"pause_ms":20)", "5000"},
      {R"(,"chunked":true,"chunk_bytes":1000,"pause_ms":20)", "null"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delivery);
    // Each case needs a higher version than the last, because a release that is already ready is
    // not downloaded again.
    const std::string version = "0.18." + std::to_string(++n);
    const std::string url = publish(version, c.delivery);
    states.clear();
    step();
    ASSERT_GE(states.size(), 3u);
    // This event goes out before the package's answer is in, so the total is null in both cases.
    EXPECT_EQ(states.front(), R"({"state":"downloading","version":")" + version + R"(","received":0,"total":null})");
    EXPECT_EQ(states.back(), R"({"state":"ready","version":")" + version + "\"}");
    // One event a chunk, each with the size as the answer announced it.
    std::uint64_t last = 0;
    // Skips the first event, checked above, and the last, which is the ready state. The received
    // count has to grow strictly, so a repeated event fails.
    for (std::size_t i = 1; i + 1 < states.size(); ++i) {
      auto value = wire::parse_value(states[i]);
      const auto received = value->find("received")->as_u64();
      EXPECT_GT(received, last);
      last = received;
      EXPECT_EQ(wire::to_json_text(*value->find("total")), c.total);
    }
    EXPECT_EQ(last, kPackageSize);
    // One opening event, five for the chunks and the final ready: seven in all.
    EXPECT_EQ(states.size(), 2u + 5u) << "five chunks of 1000 bytes";
    EXPECT_EQ(read_text(appimage_), package);
    EXPECT_TRUE(package_files().empty());
    // The package request is the last one made, so nothing is asked of the server after the
    // download.
    EXPECT_EQ(requests().back(), url.substr(standin().updates_url().size()));
  }

  // The ready release offered again: no download, no event.
  const auto before = requests().size();
  states.clear();
  step();
  EXPECT_EQ(requests().size(), before + 1);
  EXPECT_TRUE(states.empty());
  EXPECT_EQ(state(), R"({"state":"ready","version":"0.18.2"})");
}

TEST_F(UpdateStep, TheRunningVersionAnOlderOneOrNoVersionIsNoRelease) {
  struct Case {
    std::string offered;
    std::optional<UpdateState> before;
    std::vector<std::string> events;
  };
  // A release candidate ranks below its own release, and 0.18 lacks the third number a version
  // needs. A former failure is cleared to idle, while a package that is already installed and
  // ready stays ready and sends no event.
  const Case cases[] = {
      {"0.17.1", std::nullopt, {R"({"state":"idle"})"}},
      {"0.17.0", UpdateFailed{"x"}, {R"({"state":"idle"})"}},
      {"0.17.1-rc.1", std::nullopt, {R"({"state":"idle"})"}},
      {"0.18", std::nullopt, {R"({"state":"idle"})"}},
      {"0.16.0", UpdateReady{"0.18.0"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offered);
    // A real, correctly signed package stands behind each offer, so a missing download is down to
    // the version alone.
    publish(c.offered);
    // The list is emptied after this, so that an event from setting the state is not counted as
    // one from the step.
    if (c.before) handle->set_state(*c.before);
    states.clear();
    const auto before = requests().size();
    step();
    EXPECT_EQ(states, c.events);
    EXPECT_EQ(requests().size(), before + 1) << "no package asked for";
  }
}

TEST_F(UpdateStep, ARideAbandonsTheDownloadAndInstallsNothing) {
  // The 300 ms pauses leave time to start a ride between two chunks.
  publish("0.18.0", R"(,"chunk_bytes":1000,"pause_ms":300)");
  log::Capture capture(log::Level::Info);
  auto task = runtime::spawn(io.get_executor(), run_update_step(*handle));
  // The second event means that bytes have arrived, so the ride interrupts a download that is
  // under way.
  ASSERT_TRUE(drive_until([&] { return states.size() >= 2; }));
  ride.send(true);
  ASSERT_TRUE(drive_until([&] { return task.is_finished(); }));
  EXPECT_EQ(states.back(), R"({"state":"idle"})");
  // A full download of five chunks makes seven events, so fewer shows that it was cut short.
  EXPECT_LT(states.size(), 7u);
  EXPECT_EQ(read_text(appimage_), text_of(fx::fake_appimage("the running version 0.17.1")));
  // Polled, since the file may disappear shortly after the step has ended.
  EXPECT_TRUE(drive_until([&] { return package_files().empty(); }, 5s)) << "the part downloaded is removed";
  bool logged = false;
  for (const auto& record : capture.records()) {
    if (record.message == "a ride started: the update download is abandoned") {
      logged = record.level == log::Level::Info && record.target == UPDATER_TARGET &&
               record.field_text("version") == "0.18.0";
    }
  }
  EXPECT_TRUE(logged);

  // A check asked for during a ride drops its download at once.
  states.clear();
  // The ride flag is still true from above. The opening event is sent, but no progress event
  // follows it.
  step();
  EXPECT_THAT(states, ::testing::ElementsAre(R"({"state":"downloading","version":"0.18.0","received":0,"total":null})",
                                             R"({"state":"idle"})"));
}

TEST_F(UpdateStep, EachFailureIsReportedWithItsStepAndGivesThePermitBack) {
  // `arrange` is stored as a function so that it runs when its case's turn comes, after the
  // release of the case before has been withdrawn.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string step;
    std::string reason;  // a prefix of it
  };
  const std::string files = "/updates/files/";
  const Case cases[] = {
      {"package 404",
       [&] { release_at(standin().updates_url() + files + "missing"); },
       "downloading the update", "Download request failed with status: 404"},
      {"endpoint 500",
       [&] { standin().script(R"({"service":"updates","path":"/updates/latest.json","status":500,"times":1})"); },
       "checking for an update", "update endpoint did not respond with a successful status code"},
      {"another key", [&] { publish("0.18.0", "", "other"); }, "installing the update", ""},
      {"not https",
       [&] { release_at("http://127.0.0.1:1/p"); },
       "downloading the update", "the update's download address is not https"},
      {"not a manifest",
       [&] {
         // Valid JSON, but an array where a manifest is an object.
         standin().script(
             R"({"service":"updates","path":"/updates/latest.json","status":200,"body_text":"[1]","times":1})");
       },
       "checking for an update", "the update endpoint's answer is not a release manifest"},
      {"no package for this machine",
       [&] {
         // The manifest is well formed and lists only another platform, which is a different error
         // from a broken manifest.
         standin().script(R"({"service":"updates","path":"/updates/latest.json","status":200,)"
                          R"("body":{"version":"0.18.0","platforms":{"windows-x86_64":{"url":"https://a/b","signature":"s"}}},"times":1})");
       },
       "checking for an update", "the update manifest offers no package for linux-x86_64"},
      {"stalled endpoint",
       [&] {
         // The delay is far beyond the 12 s bound checked below, so waiting for the answer would
         // fail the case.
         standin().script(R"({"service":"updates","path":"/updates/latest.json","delay_ms":20000,"times":1})");
       },
       "checking for an update", ""},
      {"package stops sending", [&] { publish("0.18.0", R"(,"chunk_bytes":1000,"pause_ms":20000)"); },
       "downloading the update", ""},
      {"manifest past 1 MiB by its length", [&] { padded_manifest(UPDATE_MANIFEST_MAX_BYTES - 1, false); },
       "checking for an update", "the update endpoint's answer is larger than 1 MiB"},
      {"manifest past 1 MiB without a length", [&] { padded_manifest(UPDATE_MANIFEST_MAX_BYTES - 1, true); },
       "checking for an update", "the update endpoint's answer is larger than 1 MiB"},
      {"package past the maximum by its length", [&] { padded_release(kPackageMax, false); },
       "downloading the update", "the update package is larger than 8000 bytes"},
      {"package past the maximum without a length", [&] { padded_release(kPackageMax, true); },
       "downloading the update", "the update package is larger than 8000 bytes"},
      {"package folder not writable",
       [&] {
         // Published first, because publish() writes into the very folder that is made read-only
         // next.
         publish("0.18.0");
         ::chmod(dir_.path().c_str(), 0555);
       },
       "downloading the update", "the update cannot be saved in " + dir_.path().string() + ": Permission denied"},
  };
  // Compared after each case: a failed update must leave the installed file byte for byte as it
  // was.
  const std::string running = read_text(appimage_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the release of the case before would still be on offer.
    standin().control("DELETE", "/release");
    c.arrange();
    // Info records are left out, so the single record expected below is the failure itself.
    log::Capture capture(log::Level::Warn);
    const auto started = std::chrono::steady_clock::now();
    {
      // Covers the step only. The folder's mode bits have to count even where the tests run with
      // rights that override them, or the read-only case would not fail.
      kestrun::testing::WithoutFileOverride as_anyone;
      step();
    }
    ::chmod(dir_.path().c_str(), 0755);
    // The library averages the speed over its last few seconds: a 1 s
    // window ends a transfer after a burst within some 6 s, long before the
    // stand-in would send again.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 12s) << "ended by the low-speed abort";
    auto value = wire::parse_value(state());
    ASSERT_EQ(value->find("state")->as_string(), "failed") << state();
    EXPECT_TRUE(value->find("reason")->as_string().starts_with(c.reason)) << state();
    const auto records = capture.records();
    // One failure is logged once, with the name of the step it happened in.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, c.step + " failed");
    EXPECT_EQ(read_text(appimage_), running);
    EXPECT_TRUE(drive_until([&] { return package_files().empty(); }, 5s)) << "the package file is removed";
    // The permit came back: the next check asks again.
    standin().control("DELETE", "/release");
    // With the permit still taken the check would send no request, as
    // AStepWhileAnotherHoldsThePermitDoesNothing shows. The release is withdrawn and the scripted
    // answers were for one use, so this check finds nothing and ends idle.
    const auto before = requests().size();
    check_for_update();
    EXPECT_EQ(requests().size(), before + 1);
    EXPECT_EQ(state(), R"({"state":"idle"})");
  }
}

TEST_F(UpdateStep, AManifestOfExactlyTheLimitIsRead) {
  const std::string manifest = R"({"version":"0.17.1","url":"https://a/b","signature":"s"})";
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked);
    // Padding and manifest add up to the limit exactly. The failure cases go one byte over: limit
    // - 1 spaces plus the two bytes of the default body.
    padded_manifest(UPDATE_MANIFEST_MAX_BYTES - manifest.size(), chunked, manifest);
    // A refused answer would end in failed, so the idle event can only come from a manifest that
    // was read through to its version.
    handle->set_state(UpdateFailed{"x"});
    states.clear();
    step();
    EXPECT_THAT(states, ::testing::ElementsAre(R"({"state":"idle"})")) << "the running version: no release";
  }
}

TEST_F(UpdateStep, AStepWhileAnotherHoldsThePermitDoesNothing) {
  // Gives the step something it would download if it went ahead.
  publish("0.18.0");
  // Has to stay in scope across the step, since the permit is held through this value.
  auto held = handle->try_take_permit();
  ASSERT_TRUE(held.has_value());
  step();
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(states.empty());
}

// The second address writes its braces percent-encoded, once as %7B and once as %7b, with a plain
// placeholder beside them: all three forms are filled in one pass over the same address.
TEST(UpdateEndpoint, TheVariablesAreFilledPlainOrPercentEncoded) {
  EXPECT_EQ(fill_update_endpoint("https://h/u?from={{current_version}}&target={{target}}&arch={{arch}}&b={{bundle_type}}",
                                 "0.17.1"),
            "https://h/u?from=0.17.1&target=linux&arch=x86_64&b=appimage");
  EXPECT_EQ(fill_update_endpoint("https://h/%7B%7Btarget%7D%7D/%7b%7barch%7d%7d?v={{current_version}}", "1.2.3-rc.1"),
            "https://h/linux/x86_64?v=1.2.3-rc.1");
}

TEST(UpdateVersions, CompareByNumbersThenPreReleaseThenBuild) {
  // The pairs pin the order: numbers compare as numbers (9 below 10, alpha.2 below alpha.10), a
  // pre-release comes before its release, a shorter pre-release before a longer one that extends
  // it, and a numeric part before a word. Build text ranks above none, although semantic
  // versioning ignores it for precedence.
  const std::pair<const char*, const char*> ascending[] = {
      {"0.17.0", "0.17.1"},           {"0.17.1-rc.1", "0.17.1"},      {"0.17.1-alpha", "0.17.1-alpha.1"},
      {"0.17.1-alpha.2", "0.17.1-alpha.10"}, {"0.17.1-2", "0.17.1-alpha"}, {"0.9.9", "0.10.0"},
      {"1.0.0", "1.0.0+build.1"},
  };
  for (const auto& [low, high] : ascending) {
    SCOPED_TRACE(std::string(low) + " < " + high);
    const auto a = parse_update_version(low);
    const auto b = parse_update_version(high);
    ASSERT_TRUE(a && b);
    // Checked in both directions and against itself, so a comparison that favours one side is
    // caught.
    EXPECT_EQ(compare_update_versions(*a, *b), -1);
    EXPECT_EQ(compare_update_versions(*b, *a), 1);
    EXPECT_EQ(compare_update_versions(*a, *a), 0);
  }
}

TEST(UpdateManifest, ReadsEitherFormAndRefusesBrokenOnes) {
  auto both = parse_update_manifest(
      R"({"version":"0.18.0","notes":"n","pub_date":"d","platforms":{"linux-x86_64":{"url":"https://a/x","signature":"s1"},)"
      R"("linux-x86_64-appimage":{"url":"https://a/y","signature":"s2"}}})");
  ASSERT_TRUE(both.has_value()) << both.error();
  // With both keys present the more specific linux-x86_64-appimage entry wins, even though it is
  // listed second.
  EXPECT_EQ(both->url, "https://a/y");
  EXPECT_EQ(both->signature, "s2");
  EXPECT_EQ(both->notes, "n");
  // The other form has the address and signature at the top level, with no platforms object.
  auto top = parse_update_manifest(R"({"version":"0.18.0","url":"https://a/z","signature":"s3"})");
  ASSERT_TRUE(top.has_value()) << top.error();
  EXPECT_EQ(top->url, "https://a/z");

  const std::string not_manifest = "the update endpoint's answer is not a release manifest";
  const std::string no_package = "the update manifest offers no package for linux-x86_64";
  // A wrong type or a missing required field makes the answer no manifest, and that includes this
  // machine's own entry without a signature. The no-package error is kept for sound manifests with
  // nothing for this machine.
  const std::pair<const char*, std::string> broken[] = {
      {"", not_manifest},
      {"{\"version\":", not_manifest},
      {"[]", not_manifest},
      {R"({"url":"https://a","signature":"s"})", not_manifest},
      {R"({"version":18,"url":"https://a","signature":"s"})", not_manifest},
      {R"({"version":"1.0.0","notes":5,"url":"https://a","signature":"s"})", not_manifest},
      {R"({"version":"1.0.0","platforms":[]})", not_manifest},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://a"}}})", not_manifest},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":"https://a"}})", not_manifest},
      {R"({"version":"1.0.0","platforms":{"darwin-aarch64":{"url":"https://a","signature":"s"}}})", no_package},
      {R"({"version":"1.0.0"})", no_package},
  };
  for (const auto& [body, error] : broken) {
    SCOPED_TRACE(body);
    auto release = parse_update_manifest(body);
    ASSERT_FALSE(release.has_value());
    EXPECT_EQ(release.error(), error);
  }
}

}  // namespace
}  // namespace kestrun::client
