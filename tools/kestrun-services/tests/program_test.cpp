// The real program on loopback: its ready line, its TLS, its stop, and the
// control API's log and scripted rules as a client meets them.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "services/codec.hpp"
#include "services_testing.hpp"

namespace kestrun::services::testing {
namespace {

using Program = kestrun::testing::ServicesFixture;

// Seven https addresses and the plain http control address feed one set of ports. Two services
// sharing a port would leave fewer than eight entries, and a 0 would mean the line named the port
// asked for instead of the one bound.
TEST_F(Program, TheReadyLineNamesEightDistinctLoopbackPortsAndTheCaFile) {
  std::set<int> ports;
  for (const std::string* url : {&standin().directory_url(), &standin().signin_url(), &standin().tellbox_url(),
                                 &standin().footfall_url(), &standin().pieces_url(), &standin().video_url(),
                                 &standin().updates_url()}) {
    EXPECT_TRUE(url->starts_with("https://127.0.0.1:")) << *url;
    ports.insert(port_of(*url));
  }
  EXPECT_TRUE(standin().control_url().starts_with("http://127.0.0.1:"));
  ports.insert(port_of(standin().control_url()));
  EXPECT_EQ(ports.size(), 8u) << standin().ready_line();
  EXPECT_FALSE(ports.contains(0));
  std::ifstream ca(standin().ca_file());
  // Reads the whole file. The extra parentheses around the first iterator are needed, or the line
  // would declare a function instead of a string. A file that cannot be opened gives an empty
  // string, which fails the check below.
  const std::string pem((std::istreambuf_iterator<char>(ca)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----")) << standin().ca_file();
  // The server key is the owner's alone.
  const auto key = std::filesystem::path(standin().ca_file()).parent_path() / "server.key";
  // Masking with perms::all keeps the set-id and sticky bits in the comparison too, so the mode
  // must be exactly 0600; one more bit for group or others fails.
  EXPECT_EQ(std::filesystem::status(key).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(Program, SigtermEndsItWithStatusZeroAndLeavesNoProcess) {
  // Taken before the wait, because the number is still needed once the process has ended.
  const pid_t pid = standin().process().pid();
  ::kill(pid, SIGTERM);
  EXPECT_EQ(standin().process().wait(std::chrono::seconds(10)), 0) << standin().process().output();
  // Signal 0 delivers nothing and only asks whether the target exists. The negative number
  // addresses the process group, so a child left behind in that group would be found as well.
  // ESRCH says that nobody is there, where EPERM would mean a process that may not be signalled.
  EXPECT_EQ(::kill(-pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(Program, TlsHoldsWithTheMintedCaAndFailsWithoutIt) {
  const Answer trusted = https_post(standin().tellbox_url(), standin().ca_file(), "/api/v1/ingest", "{}");
  EXPECT_EQ(trusted.status, 200) << trusted.error;
  const Answer untrusted = https_post(standin().tellbox_url(), "", "/api/v1/ingest", "{}");
  // Status 0 stands for no HTTP answer at all. The error text is compared as well, so that a
  // refused connection or a timeout cannot pass for a failed certificate check.
  EXPECT_EQ(untrusted.status, 0);
  EXPECT_EQ(untrusted.error, httplib::to_string(httplib::Error::SSLServerVerification));
}

TEST_F(Program, TheSinksAnswerTheirReportsAndRefuseWhatIsNotJson) {
  EXPECT_EQ(https_post(standin().tellbox_url(), standin().ca_file(), "/api/v1/ingest", R"({"text":"hi"})").body,
            "{}");
  // The analytics answer numbers its caches from c1, one higher for each report. The expected
  // values hold only if nothing has posted to this service before in the same running program.
  for (const char* cache : {"c1", "c2"}) {
    const Answer sent = https_post(standin().footfall_url(), standin().ca_file(), "/api/send",
                                   R"({"payload":{},"type":"event"})");
    EXPECT_EQ(sent.status, 200);
    EXPECT_EQ(text_of(json(sent.body), "cache"), cache);
  }
  // The error is only the beginning of the expected sentence, since the words after "not JSON: "
  // come from the JSON reader.
  struct Case {
    std::string url, path, body, type;
    int status;
    std::string error;
  };
  // "[]" is valid JSON and still refused, because the body must be an object. The text/plain row
  // carries a good body, so only its type can cause the 415.
  const Case cases[] = {
      {standin().tellbox_url(), "/api/v1/ingest", "{", "application/json", 400, "the body is not JSON: "},
      {standin().tellbox_url(), "/api/v1/ingest", "[]", "application/json", 400, "the body is not a JSON object"},
      {standin().tellbox_url(), "/api/v1/ingest", "{}", "text/plain", 415, "the body must be of Content-Type"},
      {standin().footfall_url(), "/api/send", "nope", "application/json", 400, "the body is not JSON: "},
      {standin().footfall_url(), "/api/other", "{}", "application/json", 404, "the analytics endpoint has no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    const Answer answer = https_post(c.url, standin().ca_file(), c.path, c.body, c.type);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_TRUE(text_of(json(answer.body), "error").starts_with(c.error)) << answer.body;
  }
}

TEST_F(Program, TheLogHoldsEachRequestsRawBodyAndHeadersAndDeleteEmptiesIt) {
  std::string binary;
  // All 256 byte values, including NUL and sequences that are not UTF-8, so the body cannot be
  // written as a JSON string. The log must then give null for body and carry the bytes in
  // body_base64.
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  // The header value holds a tab, quotes and a two-byte UTF-8 letter, each of which must come
  // through the log's JSON unchanged. The request itself is refused with 415 and is logged all the
  // same.
  https_post(standin().tellbox_url(), standin().ca_file(), "/api/v1/ingest", binary, "application/octet-stream",
             {{"X-Odd", "a\tb \"c\" \xc3\xa9"}});
  const std::string spaced = " {\n \"client_version\" : \"0.17.1\" } ";
  https_post(standin().directory_url(), standin().ca_file(), "/v1/items", spaced);
  https_get(standin().signin_url(), standin().ca_file(), "/oauth/authorize?client_id=x&a=%2F%20b");

  const Value log = json(standin().control("GET", "/log").body);
  const Value::Array& requests = log.find("requests")->as_array();
  // Exactly the three service requests: calls to the control port, such as this GET, are not
  // logged. The assertion also guards the indexing below.
  ASSERT_EQ(requests.size(), 3u) << wire::to_json_text(log);

  const Value& binary_entry = requests[0];
  EXPECT_EQ(text_of(binary_entry, "service"), "tellbox");
  EXPECT_EQ(text_of(binary_entry, "method"), "POST");
  EXPECT_EQ(text_of(binary_entry, "path"), "/api/v1/ingest");
  EXPECT_TRUE(binary_entry.find("body")->is_null());
  EXPECT_EQ(text_of(binary_entry, "body_base64"), base64(binary));
  EXPECT_EQ(binary_entry.find("status")->as_u64(), 415u);
  // The client sends headers of its own, so the odd one is searched for among the name and value
  // pairs. Without this flag the loop would pass when the header is missing altogether.
  bool odd_seen = false;
  for (const Value& header : binary_entry.find("headers")->as_array()) {
    if (header.as_array()[0].as_string() == "X-Odd") {
      odd_seen = true;
      EXPECT_EQ(header.as_array()[1].as_string(), "a\tb \"c\" \xc3\xa9");
    }
  }
  EXPECT_TRUE(odd_seen) << wire::to_json_text(binary_entry);

  // The spacing and line break come back as sent, so the log keeps the received text and not a
  // rewritten form of the parsed JSON. The 401 follows from sending no token.
  EXPECT_EQ(text_of(requests[1], "body"), spaced);
  EXPECT_EQ(requests[1].find("status")->as_u64(), 401u);
  EXPECT_EQ(text_of(requests[2], "service"), "signin");
  EXPECT_EQ(text_of(requests[2], "path"), "/oauth/authorize");
  // The query is cut off at the '?' and its percent escapes stay undecoded: %2F remains %2F.
  EXPECT_EQ(text_of(requests[2], "query"), "client_id=x&a=%2F%20b");

  EXPECT_EQ(standin().control("DELETE", "/log").status, 200);
  // The whole body is compared, which also shows that the DELETE and this GET left no entry.
  EXPECT_EQ(standin().control("GET", "/log").body, R"({"most_puts_in_flight":0,"requests":[]})");
}

TEST_F(Program, ARuleWithTimesOneAppliesOnceAndThenTheDefaultAnswers) {
  // body_text is sent as it stands, not as JSON. With times 1 the first matching request uses the
  // rule up, so the second one reaches the service's own answer.
  standin().script(R"({"service":"tellbox","path":"/api/v1/ingest","status":429,"body_text":"slow down",
                       "headers":{"Retry-After":"60"},"times":1})");
  const Answer first = https_post(standin().tellbox_url(), standin().ca_file(), "/api/v1/ingest", "{}");
  EXPECT_EQ(first.status, 429);
  EXPECT_EQ(first.body, "slow down");
  EXPECT_EQ(first.header("Retry-After"), "60");
  const Answer second = https_post(standin().tellbox_url(), standin().ca_file(), "/api/v1/ingest", "{}");
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, "{}");
}

TEST_F(Program, ARuleBeatsTheDirectorysOwnChecks) {
  standin().script(R"({"service":"directory","path":"/v1/session","status":400,
                       "body":{"error":{"reason":"build_too_old","message":"M"},"client_download_url":"https://x"}})");
  const Answer answer = directory_post(standin(), "session", "a token it never issued");
  EXPECT_EQ(answer.status, 400);
  // Members come back in alphabetical order, not in the order of the script: message before
  // reason, though the rule gave reason first. Expected texts compared whole must be written that
  // way.
  EXPECT_EQ(answer.body, R"({"client_download_url":"https://x","error":{"message":"M","reason":"build_too_old"}})");
  EXPECT_EQ(answer.header("Content-Type"), "application/json");
  // Deleting the rules gives the own answer back.
  EXPECT_EQ(standin().control("DELETE", "/script").status, 200);
  // The same call now gets 401, the answer the rule had been covering.
  EXPECT_EQ(directory_post(standin(), "session", "a token it never issued").status, 401);
}

TEST_F(Program, EveryRequestOfEveryServiceIsLoggedInOrderAndTimed) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  // The answers are ignored on purpose: what counts is that each request reaches the log. Each
  // call returns before the next begins, so the expected order is fixed.
  https_post(standin().tellbox_url(), standin().ca_file(), "/api/v1/ingest", "{}");
  https_get(standin().video_url(), standin().ca_file(), "/nothing.mp4");
  https_get(standin().updates_url(), standin().ca_file(), "/updates/latest.json");
  https_put(standin().pieces_url() + "/pieces/r-9/1/1", standin().ca_file(), "abc");
  https_post(standin().footfall_url(), standin().ca_file(), "/api/send", "{}");
  const Value log = json(standin().control("GET", "/log").body);
  std::vector<std::string> services;
  // Starting from the time before the first request bounds the first entry too; after that each
  // entry is measured against the one before it. Equal times are allowed, as two requests may fall
  // in the same millisecond.
  std::int64_t last_ms = before;
  for (const Value& entry : log.find("requests")->as_array()) {
    services.push_back(text_of(entry, "service"));
    const std::int64_t at = entry.find("time_ms")->as_i64();
    EXPECT_GE(at, last_ms);
    last_ms = at;
    // The division rounds down as whole seconds do: a start at 5,999 ms gives 5, so an entry in
    // that same second still passes.
    EXPECT_GE(entry.find("time_s")->as_i64(), before / 1000);
  }
  EXPECT_EQ(services, (std::vector<std::string>{"tellbox", "video", "updates", "pieces", "footfall"}));
  // A piece is logged by its size and digest, never its bytes.
  const Value& piece = log.find("requests")->as_array()[3];
  EXPECT_TRUE(piece.find("body")->is_null());
  EXPECT_EQ(piece.find("body_bytes")->as_u64(), 3u);
  EXPECT_EQ(text_of(piece, "body_md5"), base64(md5("abc")));
}

TEST_F(Program, UnderDropReplyTheOwnAnswerRunsAndTheConnectionClosesUnanswered) {
  standin().script(R"({"service":"footfall","path":"/api/send","drop_reply":true,"times":1})");
  const Answer dropped = https_post(standin().footfall_url(), standin().ca_file(), "/api/send", "{}");
  // The client sees no answer, though the service did its work.
  EXPECT_EQ(dropped.status, 0) << dropped.body;
  // The dropped request was counted all the same: the next cache is c2.
  const Answer next = https_post(standin().footfall_url(), standin().ca_file(), "/api/send", "{}");
  EXPECT_EQ(text_of(json(next.body), "cache"), "c2");
}

TEST_F(Program, AnOwnAnswerRuleSendsTheServicesAnswerInPausedChunks) {
  standin().script(R"({"service":"footfall","path":"/api/send","own_answer":true,"chunk_bytes":4,"pause_ms":100})");
  // A steady clock, because the wall clock may be set while the test runs. Only a lower bound is
  // checked, since a busy machine may take longer.
  const auto start = std::chrono::steady_clock::now();
  const Answer slow = https_post(standin().footfall_url(), standin().ca_file(), "/api/send", "{}");
  // {"cache":"c1"} is 14 bytes: four chunks, three pauses between them.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(slow.body, R"({"cache":"c1"})");
}

TEST_F(Program, ADelayedRuleAnswersLate) {
  // The rule has no times, so the impatient request does not use it up and the patient one still
  // meets it.
  standin().script(R"({"service":"tellbox","path":"/api/v1/ingest","delay_ms":400,"body":{"late":true}})");
  auto impatient = client_for(standin().tellbox_url(), standin().ca_file(), std::chrono::milliseconds(100));
  // A limit of 100 ms against a delay of 400 ms: httplib returns a result without a response,
  // which converts to false.
  EXPECT_FALSE(impatient->Post("/api/v1/ingest", "{}", "application/json"));
  const auto start = std::chrono::steady_clock::now();
  const Answer patient = https_post(standin().tellbox_url(), standin().ca_file(), "/api/v1/ingest", "{}");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
  EXPECT_EQ(patient.body, R"({"late":true})");
}

TEST_F(Program, AStalledRuleSendsItsHeadersAndHoldsTheBody) {
  standin().script(R"({"service":"directory","path":"/v1/held","method":"GET","stall_ms":500,"status":200,
                       "body":{"rides":[]}})");
  auto client = client_for(standin().directory_url(), standin().ca_file(), std::chrono::milliseconds(150));
  int status = 0;
  std::string body;
  // This form of Get calls the first function when the headers are in and the second for each part
  // of the body. That makes the status visible even though the request as a whole then fails;
  // returning false from either would cancel it.
  const auto result = client->Get(
      "/v1/held",
      [&](const httplib::Response& response) {
        status = response.status;
        return true;
      },
      [&](const char* data, std::size_t size) {
        body.append(data, size);
        return true;
      });
  EXPECT_FALSE(result);  // the read timed out waiting for the body
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "");
  // A client that waits long enough gets it whole.
  auto patient = client_for(standin().directory_url(), standin().ca_file());
  // The rule is still in force, so this request is stalled for the same 500 ms and succeeds only
  // through its longer limit.
  const auto whole = patient->Get("/v1/held");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body, R"({"rides":[]})");
}

TEST_F(Program, TheControlApiRefusesBrokenRequestsInItsOwnWords) {
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  };
  // Rules in a script are counted from 1 in the messages. A known path with the wrong method gives
  // 405, an unknown path 404.
  const Case cases[] = {
      {"POST", "/script", "{", 400, "the script is not JSON: "},
      {"POST", "/script", R"({"service":"x","path":"/"})", 400, "rule 1: service \"x\" is none of"},
      {"POST", "/tokens", "{}", 400, "the body is not readable: missing field `account`"},
      {"POST", "/tokens", R"({"account":""})", 400, "account must not be empty"},
      {"POST", "/tokens", R"({"account":"u1","nick":"x"})", 400, "the body is not readable: unknown field `nick`"},
      {"POST", "/signin-as", "[", 400, "the body is not readable: "},
      {"GET", "/tokens", "", 405, "/tokens does not take GET"},
      {"GET", "/nothing", "", 404, "the control API has no /nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    const auto answer = standin().control(c.method, c.path, c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_TRUE(text_of(json(answer.body), "error").starts_with(c.error)) << answer.body;
  }
  // Sent with a bare httplib client so that the content type can be chosen; the calls above leave
  // it to control().
  httplib::Client plain("127.0.0.1", port_of(standin().control_url()));
  const auto typed = plain.Post("/script", "{}", "text/plain");
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->status, 415);
}

}  // namespace
}  // namespace kestrun::services::testing
