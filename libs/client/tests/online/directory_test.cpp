// The directory request against the services stand-in: addresses, the
// request's form as the directory receives it, trust, every way an answer
// fails, the deadline on the virtual clock and the token's fate.
#include "kestrun/client/online/directory.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "directory_testing.hpp"
#include "kestrun/client/online/online.hpp"
#include "kestrun/testing/scoped_env.hpp"

namespace kestrun::client {
namespace {

using namespace std::chrono_literals;
using kestrun::testing::ScopedEnv;
using testing::DirectoryFixture;
using testing::error_text;

TEST(DirectoryAddress, SessionUrlIsTheBuiltInOriginUnlessTheTestSettingGivesOne) {
  {
    // Removing the variable keeps a value from the surrounding environment out of the result. Each
    // setting has its own block, so one ends before the next begins.
    ScopedEnv unset(std::string(DIRECTORY_URL_VARIABLE), std::nullopt);
    EXPECT_EQ(session_url(), "https://directory.dovozudi.com/v1/session");
  }
  {
    ScopedEnv set(std::string(DIRECTORY_URL_VARIABLE), "https://127.0.0.1:47910/");
    // The trailing slash of the setting is not doubled when the path is joined on.
    EXPECT_EQ(session_url(), "https://127.0.0.1:47910/v1/session");
  }
  {
    ScopedEnv empty(std::string(DIRECTORY_URL_VARIABLE), "");
    EXPECT_EQ(session_url(), "https://directory.dovozudi.com/v1/session");
  }
}

TEST(DirectoryAddress, OperationUrlReplacesWhatFollowsTheLastSlash) {
  struct Case {
    std::string session, operation, url;
  };
  // The operation may hold a slash of its own and is kept whole. An address that ends in a slash
  // has nothing to replace, so the operation is appended, and one without a slash is replaced
  // entirely.
  for (const auto& c : std::vector<Case>{
           {"https://d.example/v1/session", "rides/list", "https://d.example/v1/rides/list"},
           {"https://d.example/v1/session", "filmed/get", "https://d.example/v1/filmed/get"},
           {"https://d.example/v1/", "items", "https://d.example/v1/items"},
           {"session", "rides/list", "rides/list"},
           {"", "items", "items"},
       }) {
    EXPECT_EQ(directory_url(c.session, c.operation), c.url) << c.session;
  }
}

TEST(DirectoryAddress, TimeoutsFollowTheTable) {
  struct Case {
    std::string operation;
    runtime::Duration timeout;
  };
  // The whole operation name decides, not its first part: rides/delete gets 10 seconds while
  // rides/get gets 60, and goal/set gets twice the time of goal.
  for (const auto& c : std::vector<Case>{{"session", 10s},
                                         {"items", 10s},
                                         {"rides/list", 10s},
                                         {"rides/delete", 10s},
                                         {"goal", 10s},
                                         {"goal/set", 20s},
                                         {"rides/import", 60s},
                                         {"rides/get", 60s},
                                         {"rides/upload", 60s},
                                         {"filmed/list", 60s},
                                         {"filmed/video", 60s},
                                         {"friends", 10s}}) {
    EXPECT_EQ(directory_timeout(c.operation), c.timeout) << c.operation;
  }
}

TEST(DirectoryRequest, MembersAreTheTwoCommonKeysAndAnObjectBodysOwnInKeyOrder) {
  const auto text = [](const wire::Value& body) { return wire::to_json_text(directory_request("T", "0.17.1", body)); };
  // The keys are given out of order on purpose. The output is sorted over the body's and the
  // common keys together, so id_token lands between felt and uid.
  auto object = wire::parse_value(R"({"uid":"u","felt":"f"})");
  EXPECT_EQ(text(*object), R"({"client_version":"0.17.1","felt":"f","id_token":"T","uid":"u"})");
  // A body that is not an object is dropped without an error, and the request still carries the
  // two common keys.
  for (const char* other : {"null", "[1,2]", "7", "\"x\""}) {
    EXPECT_EQ(text(*wire::parse_value(other)), R"({"client_version":"0.17.1","id_token":"T"})") << other;
  }
  // A body member under a common key replaces it (no operation sends one).
  EXPECT_EQ(text(*wire::parse_value(R"({"id_token":"other"})")), R"({"client_version":"0.17.1","id_token":"other"})");
}

class Directory : public DirectoryFixture {
 protected:
  // Drives one call to its end, so most tests read like plain function calls. The virtual clock
  // stands still meanwhile, so a test about the deadline must spawn the coroutine itself and
  // advance the clock.
  expected<wire::Value, DirectoryError> call(std::string_view operation, wire::Value body = wire::Value::object(),
                                             runtime::Duration timeout = 10s) {
    const DirectoryLink l = link();
    return run(call_directory(l, operation, std::move(body), timeout));
  }
};

TEST_F(Directory, TheRequestCarriesTokenVersionAndFieldsAsJsonWithNoHeaderOfItsOwn) {
  // One rule answers all three calls below, which send an object, a null and an array in turn.
  answer("rides/felt", 200, "{}", 3);
  ASSERT_TRUE(call("rides/felt", *wire::parse_value(R"({"uid":"u","felt":"f"})")).has_value());
  ASSERT_TRUE(call("rides/felt", wire::Value()).has_value());
  ASSERT_TRUE(call("rides/felt", *wire::parse_value("[1]")).has_value());
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].find("method")->as_string(), "POST");
  EXPECT_EQ(sent[0].find("path")->as_string(), "/v1/rides/felt");
  // The whole text is compared, so the key order counts too. The token travels in the body, which
  // is why the header loop below insists that there is no Authorization header.
  EXPECT_EQ(sent[0].find("body")->as_string(),
            R"({"client_version":"0.17.1","felt":"f","id_token":")" + identity.token + R"(","uid":"u"})");
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(sent[i].find("body")->as_string(),
              R"({"client_version":"0.17.1","id_token":")" + identity.token + "\"}");
  }
  // The loop alone would pass if no Content-Type had been sent at all; the flag proves that one
  // was seen.
  bool typed = false;
  for (const auto& header : sent[0].find("headers")->as_array()) {
    const std::string& name = header.as_array()[0].as_string();
    EXPECT_NE(name, "Authorization");
    if (name == "Content-Type") {
      typed = true;
      EXPECT_EQ(header.as_array()[1].as_string(), "application/json");
    }
  }
  EXPECT_TRUE(typed);
}

TEST_F(Directory, WithoutTheTestRootTheDirectoryCannotBeReachedAndWithItTheRiderIsAdmitted) {
  // Both calls use this one link, so the difference between them comes from the environment at the
  // time of each call and not from how the link was built.
  const DirectoryLink l = link();
  {
    // Hides the fixture's own setting for this block only. The second call depends on it being
    // back once the block ends.
    ScopedEnv untrusted(std::string(transport::TEST_CA_FILE_VARIABLE), std::nullopt);
    // The typed call takes a complete address, where call_directory takes an operation name and
    // works out the address from the link.
    auto refused = run(call_directory_typed<Granted>(l, l.session_url, wire::Value::object()));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, DirectoryError::Kind::Unreachable);
    EXPECT_TRUE(refused.error().text.starts_with("the directory could not be reached: ")) << refused.error().text;
    // Naming the certificate tells a failure of trust from other reasons for not reaching the
    // directory.
    EXPECT_NE(refused.error().text.find("certificate"), std::string::npos) << refused.error().text;
  }
  auto granted = run(call_directory_typed<Granted>(l, l.session_url, wire::Value::object()));
  ASSERT_TRUE(granted.has_value()) << error_text(granted.error());
  EXPECT_FALSE(granted->ticket.empty());
  EXPECT_EQ(identity.forgotten, 0);
}

TEST_F(Directory, EachFailingAnswerGivesItsError) {
  struct Case {
    std::string what;
    int status;
    std::string body;
    std::string error;  // whole, or a prefix when it ends in ": "
  };
  // A failing status counts as a refusal only if its body has an error with a reason; otherwise
  // the caller sees Unreachable. The reason "unavailable" is also turned into Unreachable and
  // keeps its message. In a real refusal the message and the download address may be missing and
  // are then empty.
  const std::vector<Case> cases = {
      {"empty success", 200, "", "Unreachable the directory's answer was unreadable: "},
      {"HTML failure", 500, "<html>oops</html>", "Unreachable the directory's refusal was unreadable: "},
      {"refusal without a reason", 400, R"({"error":{"message":"M"}})",
       "Unreachable the directory's refusal was unreadable: "},
      {"refusal without error", 403, R"({"client_download_url":"D"})",
       "Unreachable the directory's refusal was unreadable: "},
      {"unavailable", 400, R"({"error":{"reason":"unavailable","message":"M"}})", "Unreachable M"},
      {"a bare refusal", 409, R"({"error":{"reason":"road_closed"}})", "Refused road_closed |  | "},
      {"a whole refusal", 426, R"({"error":{"reason":"too_old","message":"Update."},"client_download_url":"https://d/x"})",
       "Refused too_old | Update. | https://d/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    answer("plan", c.status, c.body);
    auto reply = call("plan");
    ASSERT_FALSE(reply.has_value());
    const std::string got = error_text(reply.error());
    if (c.error.ends_with(": ")) {
      // A prefix alone is not enough: some detail about what went wrong must follow it.
      EXPECT_TRUE(got.starts_with(c.error) && got.size() > c.error.size()) << got;
    } else {
      EXPECT_EQ(got, c.error);
    }
  }
  // Failures of these kinds, a 403 among them, say nothing against the token, so it is kept.
  EXPECT_EQ(identity.forgotten, 0);
}

TEST_F(Directory, NotSignedInDropsTheTokenAndTheNextCallAsksAgain) {
  answer("plan", 401, R"({"error":{"reason":"not_signed_in","message":"who?"}})");
  auto reply = call("plan");
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, DirectoryError::Kind::SignIn);
  EXPECT_EQ(identity.forgotten, 1);
  // The token source is asked once per call, and the refused call is not repeated by itself. The
  // caller has to call again, which brings the count to 2.
  EXPECT_EQ(identity.asked, 1);
  EXPECT_TRUE(call("plan").has_value());
  EXPECT_EQ(identity.asked, 2);
  EXPECT_EQ(identity.forgotten, 1);
}

TEST_F(Directory, NoTokenMeansNothingIsSentAndNothingForgotten) {
  for (const auto& failure : {DirectoryError::sign_in(), DirectoryError::unreachable("the sign-in service could not be reached: x")}) {
    identity.failure = failure;
    auto reply = call("plan");
    ASSERT_FALSE(reply.has_value());
    // The token source's error is passed on unchanged, whichever kind it is.
    EXPECT_EQ(reply.error(), failure);
  }
  // Even the sign-in failure forgets nothing here, unlike a not_signed_in answer from the
  // directory.
  EXPECT_EQ(identity.forgotten, 0);
  EXPECT_TRUE(requests().empty());
}

TEST_F(Directory, ARedirectIsReadAsTheReplyAndNotFollowed) {
  standin().script(R"({"service":"directory","path":"/v1/plan","status":302,
    "headers":{"Location":"/v1/elsewhere"},"body_text":"{\"moved\":true}","times":1})");
  auto reply = call("plan");
  // A 302 does not count as a failure: its body is parsed like that of a success. The single
  // logged request shows that the Location was not followed.
  ASSERT_TRUE(reply.has_value()) << error_text(reply.error());
  EXPECT_EQ(wire::to_json_text(*reply), R"({"moved":true})");
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(Directory, ABodyStalledPastTheDeadlineIsAnUnreadableAnswer) {
  struct Case {
    int status;
    std::string prefix;
  };
  for (const auto& c : {Case{200, "the directory's answer was unreadable: "},
                        Case{503, "the directory's refusal was unreadable: "}}) {
    SCOPED_TRACE(c.status);
    // The doubled braces are how fmt writes literal ones; only the status is filled in.
    standin().script(fmt::format(
        R"({{"service":"directory","path":"/v1/plan","status":{},"stall_ms":20000,"body_text":"{{}}","times":1}})",
        c.status));
    // Both rounds share one log, so the wait below looks for growth over this count and not for a
    // log that is merely not empty.
    const std::size_t before = requests().size();
    const DirectoryLink l = link();
    // Spawned by hand because run() would wait for the end while the virtual clock stands still,
    // and the deadline would not come.
    auto task = runtime::spawn(io.get_executor(), call_directory(l, "plan", wire::Value::object(), 2s));
    ASSERT_TRUE(drive_until([&] { return requests().size() > before; }));
    // The headers come ahead of the stalled body; let them arrive.
    std::this_thread::sleep_for(200ms);
    runtime::run_until_idle(io);
    // Headers alone do not end the call; it is still waiting for the body.
    EXPECT_FALSE(task.is_finished());
    clock.advance(2s);
    // These 5 seconds are real time and shorter than the 20 second stall, so an end within them
    // comes from the deadline and not from the body arriving after all.
    ASSERT_TRUE(drive_until([&] { return task.is_finished(); }, 5s));
    auto out = task.blocking_join();
    ASSERT_TRUE(out.has_value());
    ASSERT_FALSE(out->has_value());
    EXPECT_EQ(out->error().kind, DirectoryError::Kind::Unreachable);
    // Because a status had arrived, the error speaks of an unreadable answer or refusal and not of
    // a directory that could not be reached. The status picks which of the two.
    EXPECT_TRUE(out->error().text.starts_with(c.prefix)) << out->error().text;
  }
}

TEST_F(Directory, AnAnswerThatNeverComesIsUnreachable) {
  // Here the whole answer is held back, status included, so the same deadline leads to the "could
  // not be reached" wording.
  standin().script(R"({"service":"directory","path":"/v1/plan","delay_ms":20000,"times":1})");
  const DirectoryLink l = link();
  auto task = runtime::spawn(io.get_executor(), call_directory(l, "plan", wire::Value::object(), 2s));
  // The clock may move only after the request has gone out; otherwise the deadline could strike
  // during the connection and test something else.
  ASSERT_TRUE(drive_until([&] { return !requests().empty(); }));
  runtime::run_until_idle(io);
  clock.advance(2s);
  ASSERT_TRUE(drive_until([&] { return task.is_finished(); }, 5s));
  auto out = task.blocking_join();
  ASSERT_TRUE(out.has_value() && !out->has_value());
  EXPECT_TRUE(out->error().text.starts_with("the directory could not be reached: ")) << out->error().text;
}

TEST_F(Directory, APlainHttpBaseIsRefusedBeforeAnythingIsSent) {
  DirectoryLink l = link();
  // Only the scheme differs from the working address, so the refusal cannot be blamed on a wrong
  // host, port or path.
  l.session_url = "http://" + standin().directory_url().substr(std::string("https://").size()) + "/v1/session";
  auto reply = run(call_directory(l, "plan", wire::Value::object(), 10s));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(error_text(reply.error()),
            "Unreachable the directory could not be reached: the address is not https, so nothing was sent");
  EXPECT_TRUE(requests().empty());
}

TEST_F(Directory, ATypedReplyThatDoesNotMatchItsRecordIsUnreadable) {
  const DirectoryLink l = link();
  // Valid JSON with a good status still fails when the ticket is missing, and the error names the
  // missing field.
  answer("session", 200, R"({"roads":[]})");
  auto granted = run(call_directory_typed<Granted>(l, l.session_url, wire::Value::object()));
  ASSERT_FALSE(granted.has_value());
  EXPECT_TRUE(granted.error().text.starts_with("the directory's answer was unreadable: missing field `ticket`"))
      << granted.error().text;
  // The typed call treats this answer like the untyped one: it becomes a sign-in error and the
  // token is forgotten. A message is not needed for that.
  answer("session", 401, R"({"error":{"reason":"not_signed_in"}})");
  granted = run(call_directory_typed<Granted>(l, l.session_url, wire::Value::object()));
  ASSERT_FALSE(granted.has_value());
  EXPECT_EQ(granted.error().kind, DirectoryError::Kind::SignIn);
  EXPECT_EQ(identity.forgotten, 1);
}

TEST(DirectoryErrorText, TheCommandsWordForEachVariant) {
  EXPECT_EQ(directory_error_text(DirectoryError::sign_in()), "not_signed_in");
  EXPECT_EQ(directory_error_text(DirectoryError::unreachable("x")), "unreachable");
  // A refusal is told by its reason, not by its message. The other two kinds have fixed words, so
  // the detail "x" does not show.
  EXPECT_EQ(directory_error_text(DirectoryError::refused("road_closed", "M", "")), "road_closed");
}

}  // namespace
}  // namespace kestrun::client
