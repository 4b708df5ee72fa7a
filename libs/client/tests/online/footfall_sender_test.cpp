// The usage-analytics sender against the stand-in's "/api/send": the
// sharing choice and its file, the queue, the event body and its headers,
// the one warning of a run, the exit wait on the virtual clock, shutdown.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <future>
#include <thread>

#include "directory_testing.hpp"
#include "kestrun/client/online/footfall.hpp"
#include "kestrun/testing/drive.hpp"
#include "kestrun/testing/scoped_env.hpp"
#include "kestrun/testing/temp_dir.hpp"
#include "training_testing.hpp"

namespace kestrun::client {
namespace {

using namespace std::chrono_literals;
using testing::file_text;

// The exact text of an app-opened event, compared byte for byte, so its keys stand in sorted order
// at every depth. "W" and "H" come from start(), "S" and "L" from the client each test passes. The
// version appears twice here, in "data" and in "tag", and again in the bodies spelled out further
// down, so they change together.
constexpr std::string_view kFirstBody =
    R"({"payload":{"data":{"platform":"linux","version":"0.17.1"},"hostname":"H","language":"L",)"
    R"("name":"app-opened","screen":"S","tag":"0.17.1","title":"Dovozudi","url":"/","website":"W"},"type":"event"})";

class FootfallSender : public testing::DirectoryFixture {
 protected:
  // Senders are stopped before the base class is torn down, because stop() still advances the
  // fixture's clock and may have a request in flight. A test that shut its sender down itself gets
  // a second shutdown() here.
  void TearDown() override {
    for (auto& footfall : started_) stop(*footfall);
    started_.clear();
    DirectoryFixture::TearDown();
  }

  Footfall& start(std::optional<std::string> endpoint = std::nullopt) {
    auto started = start_footfall({endpoint.value_or(standin().footfall_url() + "/api/send"), "W", "H"}, consent(),
                                  http());
    if (!started.has_value()) throw std::runtime_error(started.error());
    // Held by pointer, so the reference returned stays good when a later start() makes the vector
    // grow.
    started_.push_back(std::make_unique<Footfall>(std::move(*started)));
    return *started_.back();
  }
  // Shuts the sender down, letting a hung send run out its 10 s first.
  void stop(Footfall& footfall) {
    footfall.shutdown();
    // The limit is real time, while each turn of the loop moves the virtual clock by 1 s. A hung
    // send therefore meets its 10 s deadline after about ten turns, a small part of the 20 s
    // allowed.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (footfall.sender_running() && std::chrono::steady_clock::now() < deadline) {
      // Small steps rather than one jump: the sender may set its deadline only after an advance
      // has been made, and a later step still reaches it.
      clock.advance(1s);
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_FALSE(footfall.sender_running());
  }
  std::filesystem::path consent() const { return data / "footfall-sharing.json"; }

  void script(int status, std::string_view body_text, int times, int delay_ms = 0) {
    wire::Value rule = wire::Value::object();
    rule.insert("service", wire::Value("footfall"));
    rule.insert("path", wire::Value("/api/send"));
    rule.insert("status", wire::Value(status));
    rule.insert("body_text", wire::Value(body_text));
    rule.insert("times", wire::Value(times));
    rule.insert("delay_ms", wire::Value(delay_ms));
    standin().script(wire::to_json_text(rule));
  }
  std::vector<wire::Value> sent() {
    auto log = wire::parse_value(standin().control("GET", "/log").body);
    std::vector<wire::Value> out;
    for (const auto& item : log->find("requests")->as_array()) {
      if (item.find("service")->as_string() == "footfall") out.push_back(item);
    }
    return out;
  }
  // Gives the first header of that name, or nothing when there is none, which lets a test tell a
  // missing header from one with a blank value.
  static std::optional<std::string> header(const wire::Value& request, std::string_view name) {
    for (const auto& pair : request.find("headers")->as_array()) {
      const std::string& got = pair.as_array()[0].as_string();
      // Header names match whatever their case. The four-iterator form compares lengths too, so a
      // name that is only the start of another does not match.
      if (std::equal(got.begin(), got.end(), name.begin(), name.end(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return pair.as_array()[1].as_string();
      }
    }
    return std::nullopt;
  }
  // Polls in real time, bounded, for what another thread does.
  static bool soon(const std::function<bool()>& done) {
    return kestrun::testing::poll_until(done, 10s, 2ms);
  }
  std::size_t sent_count() { return sent().size(); }
  // Picks records by their target and not by their level, so an unexpected Info line from the
  // sender would be counted as well.
  std::vector<log::Record> warnings() {
    std::vector<log::Record> out;
    for (auto& record : capture.records()) {
      if (record.target == "kestrun_client::footfall") out.push_back(record);
    }
    return out;
  }
  // With neither a name nor data the report is a plain page view.
  static FootfallReport page(std::string url) { return FootfallReport{std::move(url), "T", std::nullopt, std::nullopt}; }

  kestrun::testing::TempDir data{"footfall"};
  log::Capture capture{log::Level::Info};

 private:
  // Owns the senders of a test until TearDown() has stopped them all.
  std::vector<std::unique_ptr<Footfall>> started_;
};

TEST_F(FootfallSender, TheChoiceIsReadFromTheFileAndOnlyAChoiceWritesIt) {
  struct Case {
    std::optional<std::string> file;
    bool sharing;
  };
  // A missing file means sharing is on. Once a file exists, only {"share":true} keeps it on: a
  // text instead of a boolean, a cut-off file, an array or an object without the key all turn it
  // off.
  const std::vector<Case> cases = {
      {std::nullopt, true},          {R"({"share":true})", true}, {R"({"share":false})", false},
      {R"({"share":"yes"})", false}, {"", false},                 {"{\"share\":tru", false},
      {"[true]", false},             {"{}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.value_or("no file"));
    std::filesystem::remove(consent());
    if (c.file) data.write("footfall-sharing.json", *c.file);
    Footfall& footfall = start();
    EXPECT_EQ(footfall_sharing(footfall), c.sharing);
    // Starting and reading leave the file as it was: a broken one is not repaired, and a missing
    // one is not created.
    EXPECT_EQ(file_text(consent()), c.file);
  }
  // A folder in its place cannot be read: off.
  std::filesystem::remove(consent());
  std::filesystem::create_directory(consent());
  EXPECT_FALSE(footfall_sharing(start()));
  // A choice that cannot be read turns sharing off without a warning.
  EXPECT_TRUE(warnings().empty());

  std::filesystem::remove(consent());
  Footfall& footfall = start();
  ASSERT_TRUE(set_footfall_sharing(footfall, false).has_value());
  EXPECT_EQ(file_text(consent()), R"({"share":false})");
  ASSERT_TRUE(set_footfall_sharing(footfall, true).has_value());
  EXPECT_EQ(file_text(consent()), R"({"share":true})");
  // The temporary name must not stay behind once a choice has been kept.
  EXPECT_FALSE(std::filesystem::exists(data / "footfall-sharing.json.tmp"));

  // A choice that cannot be kept still holds for the run.
  std::filesystem::remove(consent());
  // A folder under the temporary file's name makes the next write fail.
  std::filesystem::create_directory(data / "footfall-sharing.json.tmp");
  auto refused = set_footfall_sharing(footfall, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("could not keep the choice: ")) << refused.error();
  EXPECT_FALSE(footfall_sharing(footfall));
}

TEST_F(FootfallSender, TheFirstReportIsAppOpenedAndTheNextCarriesTheToken) {
  // The variable replaces the address passed in, and its trailing slash must not double the one
  // before "api/send".
  kestrun::testing::ScopedEnv endpoint(std::string(FOOTFALL_URL_VARIABLE), standin().footfall_url() + "/");
  EXPECT_EQ(footfall_endpoint_url("https://footfall.example"), standin().footfall_url() + "/api/send");
  Footfall& footfall = start(footfall_endpoint_url("https://footfall.example"));

  // Before begin_footfall() there is no client to describe, so the report is dropped rather than
  // queued for later.
  report_footfall(footfall, page("/before"));
  EXPECT_TRUE(footfall.queued().empty());

  // The user agent holds a line break, which would end the header and begin another. Both break
  // characters are taken out and the rest is joined: "Mozilla/5.0" and "X-Injected: 1" become one
  // value.
  begin_footfall(footfall, FootfallClient{"Mozilla/5.0\r\nX-Injected: 1", "S", "L"});
  ASSERT_TRUE(soon([&] { return sent_count() == 1 && footfall.idle(); }));
  report_footfall(footfall, FootfallReport{"/rides", "Rides", std::string("opened"),
                                           std::map<std::string, wire::Value>{{"z", wire::Value(1)}}});
  ASSERT_TRUE(soon([&] { return sent_count() == 2 && footfall.idle(); }));
  // The page reloaded: a new client and another app-opened.
  begin_footfall(footfall, FootfallClient{"UA2", "S2", "L2"});
  ASSERT_TRUE(soon([&] { return sent_count() == 3 && footfall.idle(); }));

  const auto requests = sent();
  EXPECT_EQ(requests[0].find("path")->as_string(), "/api/send");
  EXPECT_EQ(requests[0].find("body")->as_string(), kFirstBody);
  EXPECT_EQ(header(requests[0], "x-umami-cache"), std::nullopt);
  EXPECT_EQ(header(requests[0], "User-Agent"), "Mozilla/5.0X-Injected: 1");
  EXPECT_EQ(header(requests[0], "X-Injected"), std::nullopt);
  EXPECT_EQ(requests[1].find("body")->as_string(),
            R"({"payload":{"data":{"z":1},"hostname":"H","language":"L","name":"opened","screen":"S",)"
            R"("tag":"0.17.1","title":"Rides","url":"/rides","website":"W"},"type":"event"})");
  EXPECT_EQ(header(requests[1], "x-umami-cache"), "c1");
  EXPECT_TRUE(requests[2].find("body")->as_string().find(R"("name":"app-opened","screen":"S2")") !=
              std::string::npos);
  // The token is the one from the latest answer, "c2" from the second, and it outlives the new
  // client given by the second begin_footfall().
  EXPECT_EQ(header(requests[2], "x-umami-cache"), "c2");
  EXPECT_EQ(header(requests[2], "User-Agent"), "UA2");
  // Sending on the default leaves no file: only a choice writes one.
  EXPECT_FALSE(std::filesystem::exists(consent()));
}

TEST_F(FootfallSender, APageViewLeavesOutNameAndData) {
  // An absent name and absent data leave their keys out altogether instead of sending null. The
  // endpoint "E" is no part of the body.
  EXPECT_EQ(footfall_event_body({"E", "W", "H"}, FootfallClient{"U", "S", "L"}, page("/x")),
            R"({"payload":{"hostname":"H","language":"L","screen":"S","tag":"0.17.1","title":"T","url":"/x",)"
            R"("website":"W"},"type":"event"})");
}

TEST_F(FootfallSender, TheQueueHoldsSixtyFourAndSharingOffEmptiesIt) {
  // One answer is held back for 600,000 ms, ten minutes. With the clock left alone, the first send
  // stays in flight and nothing drains the queue while it is counted.
  script(200, R"({"cache":"late"})", 1, 600'000);
  Footfall& footfall = start();
  begin_footfall(footfall, FootfallClient{"U", "S", "L"});
  // app-opened hangs in flight.
  ASSERT_TRUE(soon([&] { return footfall.queued().empty() && !footfall.idle(); }));
  // One more than the queue holds. With /r0 to /r64 reported, the oldest, /r0, is dropped and the
  // 64 from /r1 on remain.
  for (int i = 0; i < 65; ++i) report_footfall(footfall, page("/r" + std::to_string(i)));
  auto queued = footfall.queued();
  ASSERT_EQ(queued.size(), 64u);
  EXPECT_EQ(queued.front().url, "/r1");
  EXPECT_EQ(queued.back().url, "/r64");

  ASSERT_TRUE(set_footfall_sharing(footfall, false).has_value());
  EXPECT_TRUE(footfall.queued().empty());
  EXPECT_EQ(file_text(consent()), R"({"share":false})");
  // Reported while sharing is off, so it is dropped at once. Were it only held back, it would show
  // in the queue after sharing is turned on again below.
  report_footfall(footfall, page("/meanwhile"));
  ASSERT_TRUE(set_footfall_sharing(footfall, true).has_value());
  EXPECT_TRUE(footfall.queued().empty());
  // Turning sharing off empties the queue but does not end the send already in flight.
  EXPECT_FALSE(footfall.idle());
}

TEST_F(FootfallSender, TheExitWaitGivesUpAfterOneSecondOfTheClock) {
  script(200, R"({"cache":"late"})", 1, 600'000);
  Footfall& footfall = start();
  begin_footfall(footfall, FootfallClient{"U", "S", "L"});
  ASSERT_TRUE(soon([&] { return !footfall.idle(); }));

  // The wait blocks its caller, so it runs on another thread and leaves this one free to move the
  // clock.
  auto waited = std::async(std::launch::async, [&] { footfall.wait_idle_for(1s); });
  // Advancing before the wait has begun would not count towards its second, and the step of 1 ms
  // below would then fail to end it.
  ASSERT_TRUE(soon([&] { return clock.sleepers() >= 2; }));  // the request's deadline and the wait's
  clock.advance(999ms);
  // One millisecond short of the limit. The 20 ms of real time give a wait that ended too early
  // the chance to show itself.
  EXPECT_EQ(waited.wait_for(20ms), std::future_status::timeout);
  clock.advance(1ms);
  EXPECT_EQ(waited.wait_for(10s), std::future_status::ready);
  // Giving up leaves the send alone: only 1 s has passed, well short of the request's own 10 s.
  EXPECT_FALSE(footfall.idle());

  // The exit handler's form: a steady-clock deadline.
  auto until = std::async(std::launch::async,
                          [&] { footfall.wait_idle_until(std::chrono::steady_clock::now() + 1s); });
  ASSERT_TRUE(soon([&] { return clock.sleepers() >= 2; }));
  // The clock now stands 2 s on from the start, still before the request's deadline, so it is the
  // wait's own limit that ends it.
  clock.advance(1s);
  EXPECT_EQ(until.wait_for(10s), std::future_status::ready);
}

TEST_F(FootfallSender, AnIdleSenderEndsTheExitWaitAtOnceAndStopsWhenAsked) {
  Footfall& footfall = start();
  // Nothing has been queued yet, so this must return by itself: no other thread is here to advance
  // the clock.
  footfall.wait_idle_for(1s);
  begin_footfall(footfall, FootfallClient{"U", "S", "L"});
  footfall.wait_idle_for(1h);  // the send ends it, not the clock
  EXPECT_EQ(sent_count(), 1u);
  footfall.shutdown();
  // shutdown() only asks. The thread ends a little later, so its end is polled for.
  ASSERT_TRUE(soon([&] { return !footfall.sender_running(); }));
  // A report made after shutdown is dropped, which the unchanged count below shows.
  report_footfall(footfall, page("/after"));
  EXPECT_EQ(sent_count(), 1u);
}

TEST_F(FootfallSender, OnlyTheFirstFailedSendOfARunIsLogged) {
  struct Case {
    int status;
    std::string body;
    std::string warning;
  };
  // Three ways for a send to fail: an answer that is not JSON, JSON without a token, and an error
  // status. The last one carries a "cache" value, which must not be taken as a token because the
  // status already made the send a failure.
  const std::vector<Case> cases = {
      {200, "not json", "footfall was not sent: an answer that is not JSON: "},
      {200, "{}", "footfall was not sent: Umami answered {} with no cache token; later failures are not logged"},
      {500, R"({"cache":"x"})", "footfall was not sent: the endpoint answered HTTP 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The cases share one fixture, so records, requests and scripted answers of the one before are
    // cleared. A new sender counts as a new run and has its own single warning.
    capture.clear();
    standin().control("DELETE", "/log");
    standin().control("DELETE", "/script");
    // Three answers are scripted, enough for the two sends, app-opened and "/a", to fail in the
    // same way.
    script(c.status, c.body, 3);
    Footfall& footfall = start();
    begin_footfall(footfall, FootfallClient{"U", "S", "L"});
    report_footfall(footfall, page("/a"));
    // Waiting for the second send matters: only after it has failed too does a count of one
    // warning show that the later failure was kept quiet.
    ASSERT_TRUE(soon([&] { return sent_count() >= 2 && footfall.idle(); }));
    auto logged = warnings();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, log::Level::Warn);
    EXPECT_TRUE(logged[0].message.starts_with(c.warning)) << logged[0].message;
    EXPECT_TRUE(logged[0].message.ends_with("; later failures are not logged")) << logged[0].message;
    // A failure keeps no token.
    EXPECT_EQ(header(sent()[1], "x-umami-cache"), std::nullopt);
  }
}

TEST_F(FootfallSender, AnEndpointThatIsNotHttpsIsNeverSent) {
  Footfall& footfall = start("http://127.0.0.1:1/api/send");
  begin_footfall(footfall, FootfallClient{"U", "S", "L"});
  // The refusal must leave the sender idle, since nothing moves the clock to end this hour.
  footfall.wait_idle_for(1h);
  auto logged = warnings();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].message,
            "footfall was not sent: the address is not https, so nothing was sent; later failures are not logged");
}

}  // namespace
}  // namespace kestrun::client
