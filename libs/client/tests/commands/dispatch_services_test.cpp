// The usage-analytics and feedback commands through the dispatcher, against
// the services stand-in on loopback.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "dispatch_testing.hpp"
#include "kestrun/client/online/feedback.hpp"
#include "kestrun/client/online/footfall.hpp"
#include "kestrun/client/online/identity.hpp"
#include "kestrun/testing/drive.hpp"
#include "kestrun/testing/temp_dir.hpp"
#include "online/directory_testing.hpp"
#include "online/training_testing.hpp"

namespace kestrun::client {
namespace {

using namespace std::chrono_literals;
using client::testing::call;
using client::testing::error;
using client::testing::file_text;
using client::testing::object;
using webshell::Answer;
using wire::Value;

// Polls in real time, bounded, for what the sender thread does.
bool soon(const std::function<bool()>& done) {
  // The wait is on the real clock, at most 10 s with a look every 2 ms. It is apart from the
  // fixture's virtual clock, which moves only when a test advances it.
  return kestrun::testing::poll_until(done, 10s, 2ms);
}

class DispatchedServices : public client::testing::DirectoryFixture {
 protected:
  void TearDown() override {
    if (footfall_) {
      footfall_->shutdown();
      // A send held by the stand-in ends at its 10 s on the virtual clock.
      EXPECT_TRUE(soon([&] {
        // Nothing else moves the virtual clock here, so each look pushes it on by a second. A send
        // that gives up at 10 s therefore ends after about ten looks, not ten real seconds.
        clock.advance(1s);
        return !footfall_->sender_running();
      }));
    }
    // The seams are shared by the whole process, and a test may have set a lookup that captures
    // this fixture. Clearing them here keeps a later test from calling into a destroyed object.
    set_command_seams({});
    DirectoryFixture::TearDown();
  }

  Footfall& start_footfall_sender() {
    // A failed start is thrown, because a function that returns a reference cannot use the ASSERT
    // macros. The object is then shared between the app's state, where the commands find it, and
    // the fixture, which needs it in TearDown.
    auto started = start_footfall({standin().footfall_url() + "/api/send", "W", "H"}, consent(), http());
    if (!started) throw std::runtime_error(started.error());
    footfall_ = std::make_shared<Footfall>(std::move(*started));
    app.state().manage(footfall_);
    return *footfall_;
  }
  std::filesystem::path consent() const { return data / "footfall-sharing.json"; }
  std::vector<Value> requests_to(std::string_view service) {
    auto log = wire::parse_value(standin().control("GET", "/log").body);
    std::vector<Value> out;
    for (const auto& item : log->find("requests")->as_array()) {
      if (item.find("service")->as_string() == service) out.push_back(item);
    }
    return out;
  }
  // The stand-in holds the next analytics request for ten minutes.
  void hold_next_send() {
    standin().script(
        R"({"service":"footfall","path":"/api/send","status":200,"body_text":"{}","times":1,"delay_ms":600000})");
  }
  Answer run(std::string name, Value args = Value::object()) { return call(app, std::move(name), std::move(args)).wait(); }
  static Value client_value() { return object({{"userAgent", Value("U")}, {"screen", Value("S")}, {"language", Value("L")}}); }
  static Value report(std::string url) { return object({{"url", Value(std::move(url))}, {"title", Value("T")}}); }

  webshell::AppHandle app;
  kestrun::testing::TempDir data{"dispatch-services"};

 private:
  std::shared_ptr<Footfall> footfall_;
};

TEST_F(DispatchedServices, BeginFootfallSendsAppOpenedAndEarlierReportsAreDropped) {
  Footfall& footfall = start_footfall_sender();
  // Before begin_footfall a report is still answered with null, as if taken, but it never enters
  // the queue.
  EXPECT_EQ(run("report_footfall", object({{"report", report("/before")}})), Answer::of_value(nullptr));
  EXPECT_TRUE(footfall.queued().empty());
  EXPECT_EQ(run("footfall_sharing"), Answer::of_value(Value(true)));

  EXPECT_EQ(run("begin_footfall", object({{"client", client_value()}})), Answer::of_value(nullptr));
  ASSERT_TRUE(soon([&] { return requests_to("footfall").size() == 1 && footfall.idle(); }));
  const auto body = wire::parse_value(requests_to("footfall")[0].find("body")->as_string());
  ASSERT_TRUE(body.has_value());
  const Value* payload = body->find("payload");
  EXPECT_EQ(payload->find("name")->as_string(), "app-opened");
  EXPECT_EQ(*payload->find("data"), object({{"platform", Value("linux")}, {"version", Value("0.17.1")}}));
  EXPECT_EQ(payload->find("url")->as_string(), "/");
  EXPECT_EQ(payload->find("title")->as_string(), "Dovozudi");
}

TEST_F(DispatchedServices, SharingOffDropsAndEmptiesTheBoundedQueue) {
  hold_next_send();
  Footfall& footfall = start_footfall_sender();
  ASSERT_EQ(run("begin_footfall", object({{"client", client_value()}})), Answer::of_value(nullptr));
  // app-opened hangs in flight, so the queue fills.
  ASSERT_TRUE(soon([&] { return footfall.queued().empty() && !footfall.idle(); }));
  // The queue holds 64 reports. Sending /r0 to /r64 makes 65, so the oldest, /r0, is pushed out
  // and the queue runs from /r1 to /r64.
  for (int i = 0; i < 65; ++i) run("report_footfall", object({{"report", report("/r" + std::to_string(i))}}));
  auto queued = footfall.queued();
  ASSERT_EQ(queued.size(), 64u);
  EXPECT_EQ(queued.front().url, "/r1");
  EXPECT_EQ(queued.back().url, "/r64");

  EXPECT_EQ(run("set_footfall_sharing", object({{"on", Value(false)}})), Answer::of_value(nullptr));
  EXPECT_TRUE(footfall.queued().empty());
  EXPECT_EQ(file_text(consent()), R"({"share":false})");
  EXPECT_EQ(run("footfall_sharing"), Answer::of_value(Value(false)));
  // With sharing off both commands still answer, but neither puts anything in the queue.
  run("report_footfall", object({{"report", report("/off")}}));
  run("begin_footfall", object({{"client", client_value()}}));
  EXPECT_TRUE(footfall.queued().empty());

  EXPECT_EQ(run("set_footfall_sharing", object({{"on", Value(true)}})), Answer::of_value(nullptr));
  // Turning sharing back on does not bring back the reports dropped when it went off.
  EXPECT_TRUE(footfall.queued().empty());
  EXPECT_EQ(file_text(consent()), R"({"share":true})");
}

TEST_F(DispatchedServices, AChoiceThatCannotBeKeptStillHoldsAndABadOneChangesNothing) {
  start_footfall_sender();
  // A folder sitting at the temporary file's name makes the write fail. The command reports that,
  // yet the choice is already in force in memory, so footfall_sharing answers false.
  std::filesystem::create_directory(data / "footfall-sharing.json.tmp");
  const Answer refused = run("set_footfall_sharing", object({{"on", Value(false)}}));
  ASSERT_EQ(refused.kind, Answer::Kind::Error);
  EXPECT_TRUE(refused.value.as_string().starts_with("could not keep the choice: ")) << refused.value.as_string();
  EXPECT_EQ(run("footfall_sharing"), Answer::of_value(Value(false)));
  std::filesystem::remove(data / "footfall-sharing.json.tmp");

  // A value of the wrong type and a missing key are both refused while the arguments are decoded,
  // so the earlier choice of false stands. The consent file was never written in this test, and
  // the last check confirms it.
  EXPECT_EQ(run("set_footfall_sharing", object({{"on", Value("yes")}})),
            error("invalid args `on` for command `set_footfall_sharing`: invalid type: string \"yes\", expected a "
                  "boolean"));
  EXPECT_EQ(run("set_footfall_sharing"),
            error("invalid args `on` for command `set_footfall_sharing`: command set_footfall_sharing missing "
                  "required key on"));
  EXPECT_EQ(run("footfall_sharing"), Answer::of_value(Value(false)));
  EXPECT_FALSE(std::filesystem::exists(consent()));
}

TEST_F(DispatchedServices, SendFeedbackWithoutOrWithNullRoadAndTrainer) {
  app.state().manage(std::make_shared<IdentityState>(std::make_shared<identity::FileSessionStore>(data / "session.json"),
                                                     OAuthSettings::for_origin(standin().signin_url()), http()));
  set_command_seams({[this](std::string_view name) -> std::optional<std::string> {
                       // Only these two variables are given, and any other name reads as unset, so
                       // the report cannot pick up settings from the machine running the test.
                       if (name == "KESTRUN_FEEDBACK_URL") return standin().tellbox_url();
                       if (name == "XDG_CACHE_HOME") return data.path().string();
                       return std::nullopt;
                     },
                     "/proc/meminfo"});
  const Answer sent = Answer::of_value(wire::to_value(FeedbackState::sent()));
  EXPECT_EQ(run("send_feedback", object({{"kind", Value("feedback")}, {"text", Value("t")}, {"screen", Value("hub")}})),
            sent);
  EXPECT_EQ(run("send_feedback", object({{"kind", Value("feedback")},
                                         {"text", Value("t")},
                                         {"screen", Value("hub")},
                                         {"road", Value(nullptr)},
                                         {"trainer", Value(nullptr)}})),
            sent);
  const auto reports = requests_to("tellbox");
  ASSERT_EQ(reports.size(), 2u);
  // Leaving road and trainer out and sending them as null must give the same report: the body
  // carries both keys as null either way.
  for (const auto& one : reports) {
    const std::string body = one.find("body")->as_string();
    EXPECT_NE(body.find(R"("road":null,"screen":"hub","trainer":null)"), std::string::npos) << body;
  }
  EXPECT_EQ(run("send_feedback", object({{"kind", Value("praise")}, {"text", Value("t")}, {"screen", Value("hub")}})),
            error("invalid args `kind` for command `send_feedback`: unknown variant `praise`, expected "
                  "`feedback` or `bug`"));
  // The count is still 2, so the call with an unknown kind was refused before anything was sent.
  EXPECT_EQ(requests_to("tellbox").size(), 2u);
}

}  // namespace
}  // namespace kestrun::client
