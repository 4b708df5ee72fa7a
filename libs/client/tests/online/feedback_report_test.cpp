// Feedback reports: what the report carries, how much of the frame log a
// bug report takes, the system's name, and the send_feedback command
// against the feedback service's stand-in on the virtual clock.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <cctype>
#include <cstdio>
#include <map>

#include "kestrun/client/online/feedback.hpp"
#include "kestrun/client/online/identity.hpp"
#include "kestrun/runtime/runtime.hpp"
#include "kestrun/testing/scoped_env.hpp"
#include "kestrun/testing/services_fixture.hpp"
#include "kestrun/testing/temp_dir.hpp"
#include "kestrun/transport/tls.hpp"
#include "kestrun/wire/text.hpp"

namespace kestrun::client {
namespace {

using namespace std::chrono_literals;

// U+FFFD in UTF-8, three bytes long. The size checks on repaired text count in units of this
// length.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
// The start of a report body that is compared as exact text. The system name in it is the one the
// fixture writes to its own os-release file, so the result does not depend on the machine.
constexpr std::string_view kContextStart =
    R"x({"context":{"app_version":"0.17.1","local_build":false,"os_version":"Debian GNU/Linux 12 (bookworm)",)x";

// Gives the settings a fixed environment in place of the process's own. A name that is not in the
// map yields no value, which keeps "not set" apart from "set to nothing". The map is moved into
// the returned function, which therefore owns it and can outlive the argument.
EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto found = values.find(std::string(name));
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

// What a FILE received, as text.
std::string file_text(std::FILE* file) {
  // Reading starts from the beginning each time and runs on to the end of the file. The position
  // is then at the end, so text written afterwards is added after what is already there.
  std::rewind(file);
  std::string out;
  char buffer[256];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) out.append(buffer, n);
  return out;
}

TEST(FeedbackSettingsTest, BuiltInUnlessTheTestSettingNamesAnotherService) {
  // Only HOME is known here, so the log path has to fall back to .cache under it. Further down
  // XDG_CACHE_HOME is given and is used directly, without the .cache part.
  const FeedbackSettings built_in = FeedbackSettings::built_in(env_of({{"HOME", "/home/r"}}));
  EXPECT_EQ(built_in.ingest_url, "https://tellbox.dovozudi.com/api/v1/ingest");
  EXPECT_EQ(built_in.frames_log, "/home/r/.cache/kestrun/frames.log");
  EXPECT_EQ(built_in.os_release, "/etc/os-release");
  // The build's publishable key has the service's form.
  const std::string& key = built_in.project_key;
  // The length is asserted first because the checks below index into the key.
  ASSERT_EQ(key.size(), 57u) << key;
  EXPECT_EQ(key[24], '_');
  // The check leaves out the first eight characters and the underscore at 24; the rest must be
  // digits or lower-case letters.
  for (std::size_t i = 8; i < key.size(); ++i) {
    if (i == 24) continue;
    // std::isdigit and std::islower are undefined for negative values, which a plain char can
    // hold.
    const auto c = static_cast<unsigned char>(key[i]);
    EXPECT_TRUE(std::isdigit(c) != 0 || std::islower(c) != 0) << key;
  }

  const auto elsewhere =
      FeedbackSettings::built_in(env_of({{"KESTRUN_FEEDBACK_URL", "https://127.0.0.1:8443/"}, {"XDG_CACHE_HOME", "/c"}}));
  // Only the origin comes from the setting. The ingest path is added to it, without a second
  // slash.
  EXPECT_EQ(elsewhere.ingest_url, "https://127.0.0.1:8443/api/v1/ingest");
  EXPECT_EQ(elsewhere.frames_log, "/c/kestrun/frames.log");
  EXPECT_EQ(FeedbackSettings::built_in(env_of({{"KESTRUN_FEEDBACK_URL", ""}})).ingest_url, built_in.ingest_url);
}

TEST(OsVersion, ThePrettyNameWithoutItsQuotationMarks) {
  kestrun::testing::TempDir dir;
  struct Case {
    std::string contents;
    std::string version;
  };
  // The key must begin its line and be followed by the equals sign, so the indented line and
  // PRETTY_NAME_X do not count. The first match wins, a carriage return is dropped, and repeated
  // quotation marks at the ends are all taken off. A line without the key and a value that is not
  // UTF-8 both give "unknown".
  const std::vector<Case> cases = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME=Plain\r\nPRETTY_NAME=Second\n", "Plain"},
      {"PRETTY_NAME=\"\"\n", ""},
      {"PRETTY_NAME=\"\"Doubled\"\"", "Doubled"},
      {" PRETTY_NAME=\"indented\"\nPRETTY_NAME_X=no\n", "unknown"},
      {"NAME=Debian\nID=debian\n", "unknown"},
      {"", "unknown"},
      {"PRETTY_NAME=\"bad \xFF bytes\"\n", "unknown"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto path = dir.write("os-release-" + std::to_string(i), cases[i].contents);
    EXPECT_EQ(os_version(path), cases[i].version) << cases[i].contents;
  }
  // A missing file and a folder in its place are not errors for the caller; both read as
  // "unknown", so a report can still be built.
  EXPECT_EQ(os_version(dir / "missing"), "unknown");
  EXPECT_EQ(os_version(dir.path()), "unknown");
}

TEST(ReadLogTail, TheLastBytesFromTheFirstWholeCharacter) {
  kestrun::testing::TempDir dir;
  // A missing log, or a folder where the log should be, reads as an empty tail and not as a
  // failure.
  EXPECT_EQ(read_log_tail(dir / "missing.log"), "");
  EXPECT_EQ(read_log_tail(dir.path()), "");
  EXPECT_EQ(read_log_tail(dir.write("small.log", "frame 1\nframe 2\n")), "frame 1\nframe 2\n");

  // 100 KB of numbered lines: the last 16384 bytes.
  std::string big;
  // The lines are plain ASCII, so every byte is a whole character and the tail must match the last
  // bytes exactly, even if it starts in the middle of a line.
  for (int i = 0; big.size() < 100 * 1024; ++i) big += "frame " + std::to_string(i) + " took 16.6 ms\n";
  const std::string tail = read_log_tail(dir.write("big.log", big));
  EXPECT_EQ(tail, big.substr(big.size() - LOG_TAIL_LIMIT));

  // The cut falls on the second byte of a two-byte character, and on the
  // third of a four-byte one: the tail starts at the next whole character.
  const std::string filler(LOG_TAIL_LIMIT - 1, 'a');
  // The file is two bytes over the limit, so the last LOG_TAIL_LIMIT bytes begin at \xA9. That
  // stray byte is dropped, not replaced, and the filler is what remains.
  EXPECT_EQ(read_log_tail(dir.write("cut2.log", "x\xC3\xA9" + filler)), filler);
  // Again two bytes over: the cut leaves \x9A\xB4 at the front, and both bytes must go.
  EXPECT_EQ(read_log_tail(dir.write("cut4.log", "\xF0\x9F\x9A\xB4" + std::string(LOG_TAIL_LIMIT - 2, 'b'))),
            std::string(LOG_TAIL_LIMIT - 2, 'b'));
  // Two bytes and LOG_TAIL_LIMIT - 2 more make exactly the limit, so nothing is cut and the first
  // character survives.
  EXPECT_EQ(read_log_tail(dir.write("whole.log", "\xC3\xA9" + std::string(LOG_TAIL_LIMIT - 2, 'c'))),
            "\xC3\xA9" + std::string(LOG_TAIL_LIMIT - 2, 'c'));

  // Bytes that are not UTF-8 are shown as replacement characters, and the
  // text they make is cut back to the limit at a character boundary.
  EXPECT_EQ(read_log_tail(dir.write("bad.log", "ok \xFF\xFE end \xE2\x82\n")),
            "ok " + std::string(kReplacement) + std::string(kReplacement) + " end " + std::string(kReplacement) + "\n");
  // Each bad byte grows to three: 16384 of them would make 49152 bytes, far over the limit. The
  // repaired text therefore has to be cut a second time.
  const std::string invalid = read_log_tail(dir.write("invalid.log", std::string(20000, '\xFF')));
  EXPECT_LE(invalid.size(), LOG_TAIL_LIMIT);
  // 16384 does not divide by 3, so a plain cut at the limit would split a character. A remainder
  // of 0 shows that only whole ones were kept.
  EXPECT_EQ(invalid.size() % kReplacement.size(), 0u);
  EXPECT_TRUE(invalid.starts_with(kReplacement));
}

TEST(FitLogTail, CountsEachCharacterAsItStandsInsideAJsonString) {
  struct Case {
    std::string tail;
    std::size_t budget;
    std::string kept;
  };
  // The budget counts the bytes the text takes in JSON, and characters are kept from the end
  // backwards. With "a\"b" and 3, b takes 1 and the quotation mark 2, so a no longer fits. The
  // five short escapes in the sixth row take 2 each, which uses up the 10. With two-byte
  // characters and a budget of 3 one is kept, and the spare byte stays unused.
  const std::vector<Case> cases = {
      {"abc", 3, "abc"},
      {"abc", 2, "bc"},
      {"abc", 0, ""},
      {"a\"b", 3, "\"b"},           // a quotation mark takes 2
      {"a\\b", 2, "b"},             // so does the backslash
      {"x\n\t\r\b\f", 10, "\n\t\r\b\f"},
      {"x\x01y", 7, "\x01y"},       // other control characters take 6
      {"x\x01y", 6, "y"},
      {"\xC3\xA9\xC3\xA9", 3, "\xC3\xA9"},  // never half a character
      {"\xF0\x9F\x9A\xB4z", 4, "z"},
      {"\xF0\x9F\x9A\xB4z", 5, "\xF0\x9F\x9A\xB4z"},
  };
  for (const auto& c : cases) EXPECT_EQ(fit_log_tail(c.tail, c.budget), c.kept) << c.tail << " / " << c.budget;
}

// A report's settings on a temporary folder, with a known system name.
struct ReportFiles {
  kestrun::testing::TempDir dir;
  FeedbackSettings settings;

  // Pointing the cache folder at the temporary one makes the log path resolve to
  // kestrun/frames.log inside it, which is where write_log() puts the file. The os-release path
  // has no such setting and is replaced directly.
  ReportFiles() {
    settings = FeedbackSettings::built_in(env_of({{"XDG_CACHE_HOME", dir.path().string()}}));
    settings.os_release = dir.write("os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  }
  void write_log(std::string_view contents) const { dir.write("kestrun/frames.log", contents); }
};

TEST(FeedbackReportTest, ABugReportKeepsItsContextWithinTheLimitAndTheNewestLines) {
  ReportFiles files;
  std::string log;
  for (int i = 0; log.size() < 100 * 1024; ++i) {
    // Each line mixes characters that cost 1, 2, 3 and 6 bytes in JSON, so a limit applied to the
    // raw length would be missed by a wide margin.
    log += "frame " + std::to_string(i) + " \"quoted\" \\ \x01\x1f\t" + "\xE2\x80\x94 done\n";
  }
  files.write_log(log);
  // A longer road name leaves less room for the log. Zero stands for no road at all, and 20000
  // fills the context before the log gets any room.
  for (const std::size_t road_length : {0u, 40u, 9000u, 20000u}) {
    const FeedbackRequest request{FeedbackKind::bug, "it froze", "ride",
                                  road_length == 0 ? std::nullopt : std::optional(std::string(road_length, 'r')),
                                  "KICKR"};
    const FeedbackReport report = feedback_report(request, std::nullopt, files.settings);
    // A bug report has the log field even when nothing fits into it: it is then empty, not absent.
    ASSERT_TRUE(report.context.recent_log);
    const std::string& kept = *report.context.recent_log;
    // Measured on the finished JSON text, since that is the form the limit applies to.
    const std::size_t context_size = wire::to_json_text(report.context).size();
    if (road_length < 20000) {
      EXPECT_LE(context_size, FEEDBACK_CONTEXT_LIMIT) << road_length;
      // A single character takes at most 6 bytes in JSON, so with a gap of 6 or more the next
      // older character would still have fitted.
      EXPECT_GT(context_size, FEEDBACK_CONTEXT_LIMIT - 6) << road_length;  // nothing left that would fit
      EXPECT_FALSE(kept.empty());
      // What is kept is an unbroken piece from the end of the log, so older lines are the ones
      // lost.
      EXPECT_TRUE(log.ends_with(kept));
    } else {
      EXPECT_EQ(kept, "");  // a context too long by itself carries no log
    }
  }
}

TEST(FeedbackReplyText, AFailureIsOneLineOnStandardError) {
  // A temporary file takes the place of standard error, so the test can read back exactly what was
  // written.
  std::FILE* err = std::tmpfile();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(wire::to_json_text(feedback_reply_text(FeedbackOutcome::sent(), err)),
            wire::to_json_text(FeedbackState::sent()));
  EXPECT_EQ(wire::to_json_text(feedback_reply_text(FeedbackOutcome::too_many(), err)),
            wire::to_json_text(FeedbackState::too_many()));
  // Being told that there were too many reports is a normal answer, so like a success it prints
  // nothing.
  EXPECT_EQ(file_text(err), "");
  EXPECT_EQ(wire::to_json_text(feedback_reply_text(FeedbackOutcome::failed("tellbox answered 500: a\nb\x1b"), err)),
            wire::to_json_text(FeedbackState::unavailable()));
  EXPECT_EQ(file_text(err), "kestrun: feedback could not be sent: tellbox answered 500: a\\nb\\u001b\n");
  std::fclose(err);
}

TEST(SendFeedbackArguments, UnreadableArgumentsAreRefusedInThePagesWords) {
  asio::io_context io;
  runtime::VirtualClock clock{io};
  webshell::StateRegistry registry;
  // Nothing here has to wait for the network or the clock, so running the io until it is idle is
  // enough to finish the command.
  const auto call = [&](std::string_view json) {
    auto task = runtime::spawn(io.get_executor(), send_feedback_command(registry, *wire::parse_value(json)));
    runtime::run_until_idle(io);
    return task.blocking_join().value();
  };
  const std::string good = R"({"kind":"bug","text":"t","screen":"hub","road":null,"trainer":null})";
  // The arguments are good, so this refusal comes from the identity state alone, which has not
  // been registered yet.
  EXPECT_EQ(call(good).error(),
            "state not managed for field `identity` on command `send_feedback`. You must call `.manage()` before "
            "using this command");

  // With the state in place, the refusals below are about the arguments. The session store and the
  // sign-in address are unusable ones, as no case should get far enough to need them.
  registry.manage(std::make_shared<IdentityState>(std::make_shared<identity::UnavailableSessionStore>(),
                                                  OAuthSettings::for_origin("https://127.0.0.1:1"),
                                                  transport::HttpRuntime{&clock, io.get_executor()}));
  const std::string prefix = "invalid args `";
  struct Case {
    std::string args;
    std::string error;
  };
  // The error names the first argument that is wrong. Road and trainer may be left out, as the
  // early rows do, but must be strings if given. An array has no keys, so it fails at kind, just
  // like an object without it.
  const std::vector<Case> cases = {
      {R"({"kind":"praise","text":"t","screen":"hub"})",
       "invalid args `kind` for command `send_feedback`: unknown variant `praise`, expected `feedback` or `bug`"},
      {R"({"text":"t","screen":"hub"})",
       "invalid args `kind` for command `send_feedback`: command send_feedback missing required key kind"},
      {R"({"kind":"bug","screen":"hub"})",
       "invalid args `text` for command `send_feedback`: command send_feedback missing required key text"},
      {R"({"kind":"bug","text":5,"screen":"hub"})",
       "invalid args `text` for command `send_feedback`: invalid type: integer `5`, expected a string"},
      {R"({"kind":"bug","text":"t"})",
       "invalid args `screen` for command `send_feedback`: command send_feedback missing required key screen"},
      {R"({"kind":"bug","text":"t","screen":"hub","road":["a"]})",
       "invalid args `road` for command `send_feedback`: invalid type: sequence, expected a string"},
      {R"({"kind":"bug","text":"t","screen":"hub","trainer":false})",
       "invalid args `trainer` for command `send_feedback`: invalid type: boolean `false`, expected a string"},
      {R"(["bug","t","hub"])",
       "invalid args `kind` for command `send_feedback`: command send_feedback missing required key kind"},
  };
  for (const auto& c : cases) {
    auto answer = call(c.args);
    ASSERT_FALSE(answer) << c.args;
    EXPECT_EQ(answer.error(), c.error);
  }
}

// The command against the stand-in's feedback service.
class SendFeedback : public kestrun::testing::ServicesFixture {
 protected:
  void SetUp() override {
    ServicesFixture::SetUp();
    trust_ = std::make_unique<kestrun::testing::ScopedEnv>(std::string(transport::TEST_CA_FILE_VARIABLE),
                                                          standin().ca_file());
    settings = FeedbackSettings::built_in(
        env_of({{"KESTRUN_FEEDBACK_URL", standin().tellbox_url()}, {"XDG_CACHE_HOME", dir.path().string()}}));
    settings.os_release = dir.write("os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    store = std::make_shared<identity::FileSessionStore>(dir / "session.json");
    registry.manage(std::make_shared<IdentityState>(store, OAuthSettings::for_origin(standin().signin_url()),
                                                    transport::HttpRuntime{&clock, pool.get_executor()}));
  }
  void TearDown() override {
    trust_.reset();
    ServicesFixture::TearDown();
  }

  // Saves through the same store that the registered IdentityState holds, so the command finds the
  // sign-in without further steps.
  void sign_in(std::string sub) { ASSERT_TRUE(store->save(identity::Wire{std::move(sub), "rt-secret", {}})); }

  expected<std::string, std::string> call(std::string_view args) {
    auto task = runtime::spawn(io.get_executor(), send_feedback_command(registry, *wire::parse_value(args), settings));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!task.is_finished() && std::chrono::steady_clock::now() < deadline) {
      // An io_context that has run out of work stays stopped, and later runs would return at once
      // without this restart.
      io.restart();
      io.run_one_for(5ms);
    }
    return task.blocking_join().value();
  }

  // The feedback service's requests in the stand-in's log.
  std::vector<wire::Value> reports() {
    auto log = wire::parse_value(standin().control("GET", "/log").body);
    std::vector<wire::Value> out;
    for (const auto& item : log->find("requests")->as_array()) {
      if (item.find("service")->as_string() == "tellbox") out.push_back(item);
    }
    return out;
  }
  // Header names are compared in lower case, so the name must be passed that way. A header that
  // was not sent gives an empty string.
  static std::string header(const wire::Value& request, std::string_view name) {
    for (const auto& pair : request.find("headers")->as_array()) {
      const auto& items = pair.as_array();
      std::string key = items[0].as_string();
      for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (key == name) return items[1].as_string();
    }
    return {};
  }
  std::string only_body() {
    auto sent = reports();
    // A fatal assertion cannot be used in a function that returns a value, so the count is only
    // expected and an empty list is handled below. A test that sends twice has to clear the log in
    // between.
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? std::string() : sent.front().find("body")->as_string();
  }

  kestrun::testing::TempDir dir;
  FeedbackSettings settings;
  // The clock is built on the io, and the registry's identity state uses the clock and the pool.
  // Destruction runs from the bottom up, so the registry goes first and its users are gone before
  // what they use.
  asio::io_context io;
  runtime::VirtualClock clock{io};
  asio::thread_pool pool{2};
  std::unique_ptr<kestrun::testing::ScopedEnv> trust_;
  std::shared_ptr<identity::FileSessionStore> store;
  webshell::StateRegistry registry;
};

TEST_F(SendFeedback, AFeedbackReportGoesOutInByteOrderWithoutALog) {
  // The log exists, so its absence from the body below shows that a feedback report leaves it out
  // by choice and not for want of a file.
  dir.write("kestrun/frames.log", "frame 1\n");
  // The arguments come in a different order from the body, and the text has spaces and a newline
  // around it. The body must be sorted by key while the text stays untouched.
  EXPECT_EQ(call(R"({"trainer":null,"text":"  Love the climbs \n","screen":"hub","kind":"feedback"})"),
            R"({"state":"sent","message":"Thanks, it's on its way"})");
  auto sent = reports();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].find("method")->as_string(), "POST");
  EXPECT_EQ(sent[0].find("path")->as_string(), "/api/v1/ingest");
  EXPECT_EQ(header(sent[0], "user-agent"), "Dovozudi/0.17.1");
  EXPECT_EQ(header(sent[0], "content-type"), "application/json");
  // Nobody is signed in, and the body has no name member. Road and trainer, in contrast, are
  // written as null when there is no value.
  EXPECT_EQ(sent[0].find("body")->as_string(),
            std::string(kContextStart) +
                R"("platform":"linux","road":null,"screen":"hub","trainer":null},"project_key":")" +
                settings.project_key + R"(","tags":["feedback"],"text":"  Love the climbs \n"})");
}

TEST_F(SendFeedback, ABugReportCarriesTheLogAndTheSignedInName) {
  sign_in("u7");
  EXPECT_EQ(call(R"({"kind":"bug","text":"stuck","screen":"ride","road":"Hill Loop","trainer":"KICKR"})"),
            R"({"state":"sent","message":"Thanks, it's on its way"})");
  // No log file has been written yet, so a bug report carries an empty recent_log. The name
  // belongs to the signed-in u7 and sits between context and project_key by key order.
  EXPECT_EQ(only_body(),
            std::string(kContextStart) +
                R"("platform":"linux","recent_log":"","road":"Hill Loop","screen":"ride","trainer":"KICKR"},)"
            R"("name":"rider-u7","project_key":")" +
                settings.project_key + R"(","tags":["bug"],"text":"stuck"})");

  // only_body() expects exactly one report, so the first has to leave the log before the second is
  // sent.
  standin().control("DELETE", "/log");
  // The bad last byte has to be repaired before sending, since a JSON string must be valid text.
  dir.write("kestrun/frames.log", "frame 1 \"slow\"\n\xFF");
  ASSERT_TRUE(call(R"({"kind":"bug","text":"again","screen":"settings"})"));
  auto body = wire::parse_value(only_body());
  ASSERT_TRUE(body);
  EXPECT_EQ(body->find("context")->find("recent_log")->as_string(), "frame 1 \"slow\"\n" + std::string(kReplacement));
}

TEST_F(SendFeedback, AnUnreadableSignInOrSystemFileStillSendsTheReport) {
  // The store's own file is overwritten, so reading the sign-in fails. That costs the report its
  // name but must not stop it.
  dir.write("session.json", "{not json");
  settings.os_release = dir / "no-os-release";
  ASSERT_EQ(call(R"({"kind":"feedback","text":"hi","screen":"settings"})"),
            R"({"state":"sent","message":"Thanks, it's on its way"})");
  auto body = wire::parse_value(only_body());
  ASSERT_TRUE(body);
  // find() gives null for a key that is not there, so the name is left out altogether and not sent
  // as a null value.
  EXPECT_EQ(body->find("name"), nullptr);
  EXPECT_EQ(body->find("context")->find("os_version")->as_string(), "unknown");
}

TEST_F(SendFeedback, RefusalsBecomeTooManyOrUnavailable) {
  struct Case {
    std::string rule;
    std::string reply;
    std::string stderr_line;
  };
  const std::string unavailable =
      R"({"state":"refused","reason":"unavailable","message":"Feedback can't be sent right now. Try again in a while."})";
  const std::vector<Case> cases = {
      {R"({"service":"tellbox","path":"/api/v1/ingest","status":429,"body":{"error":"slow down"},"times":1})",
       R"({"state":"refused","reason":"too_many","message":"That's a lot of feedback today. Try again tomorrow."})",
       ""},
      {R"({"service":"tellbox","path":"/api/v1/ingest","status":404,"body_text":"no such project","times":1})",
       unavailable, "kestrun: feedback could not be sent: tellbox answered 404: no such project\n"},
      {R"({"service":"tellbox","path":"/api/v1/ingest","status":500,"body_text":"broken\nbadly","times":1})",
       unavailable, "kestrun: feedback could not be sent: tellbox answered 500: broken\\nbadly\n"},
      {R"({"service":"tellbox","path":"/api/v1/ingest","status":503,"body_text":"\u00ff","times":1})", unavailable,
       "kestrun: feedback could not be sent: tellbox answered 503: \xC3\xBF\n"},
      {R"({"service":"tellbox","path":"/api/v1/ingest","status":302,"headers":{"Location":"/x"},"times":1})",
       R"({"state":"sent","message":"Thanks, it's on its way"})", ""},
  };
  for (const auto& c : cases) {
    standin().script(c.rule);
    ::testing::internal::CaptureStderr();
    auto reply = call(R"({"kind":"feedback","text":"hi","screen":"hub"})");
    // The capture is closed before any check and before the next round opens another, as only one
    // can be active at a time.
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(reply, c.reply) << c.rule;
    EXPECT_EQ(err, c.stderr_line) << c.rule;
  }
  // One request per case: a failed report is not sent again, and the redirect is not followed.
  EXPECT_EQ(reports().size(), cases.size());
}

TEST_F(SendFeedback, NoAnswerWithinTenSecondsIsUnavailable) {
  standin().script(R"({"service":"tellbox","path":"/api/v1/ingest","delay_ms":60000})");
  ::testing::internal::CaptureStderr();
  // Spawned directly because call() leaves the virtual clock alone, and this test has to move it
  // while the command waits.
  auto task = runtime::spawn(io.get_executor(),
                             send_feedback_command(registry, *wire::parse_value(R"({"kind":"bug","text":"x","screen":"hub"})"),
                                                   settings));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The request must be in the log before the clock moves, so the time that passes is time spent
  // waiting for the answer.
  while (reports().empty() && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_one_for(5ms);
  }
  // 9999 ms and then 1 ms more pin the deadline to exactly ten seconds: still waiting just before
  // it, finished once it is reached.
  clock.advance(9999ms);
  runtime::run_until_idle(io);
  EXPECT_FALSE(task.is_finished());
  clock.advance(1ms);
  runtime::run_until_idle(io);
  // Asserted before joining, as a join on an unfinished task would have nothing left to drive it.
  ASSERT_TRUE(task.is_finished());
  const auto reply = task.blocking_join().value();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply, R"({"state":"refused","reason":"unavailable","message":"Feedback can't be sent right now. Try again in a while."})");
  EXPECT_EQ(err,
            "kestrun: feedback could not be sent: tellbox could not be reached: no whole answer within the 10000 ms "
            "deadline\n");
}

TEST_F(SendFeedback, AServiceThatCannotBeReachedIsUnavailable) {
  settings.ingest_url = "http://127.0.0.1:1/api/v1/ingest";
  ::testing::internal::CaptureStderr();
  auto reply = call(R"({"kind":"feedback","text":"x","screen":"hub"})");
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The command itself succeeds: a report that could not be sent is a reply for the page, not a
  // command error.
  EXPECT_TRUE(reply && reply->find("\"unavailable\"") != std::string::npos);
  // What follows this prefix depends on the system, so only the fixed part is compared. A closing
  // newline and a count of one together prove that the output is a single line.
  EXPECT_TRUE(err.starts_with("kestrun: feedback could not be sent: tellbox could not be reached: ")) << err;
  EXPECT_TRUE(err.ends_with("\n"));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_TRUE(reports().empty());
}

}  // namespace
}  // namespace kestrun::client
