// The rider numbers queue and its two commands against the directory
// stand-in: what is queued, what is sent and in which order, one sender at
// a time, reconciliation's merge, and the queue's file.
#include "kestrun/client/sync/rider_numbers.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "kestrun/identity/store.hpp"
#include "kestrun/runtime/log.hpp"
#include "kestrun/testing/temp_dir.hpp"
#include "online/directory_testing.hpp"
#include "sync/training_doubles.hpp"

namespace kestrun::client {
namespace {

using protocol::NumberSource;
namespace fs = std::filesystem;

std::string file_of(const fs::path& path) { return testing::contents(path).value_or("(none)"); }

class RiderNumbersTest : public testing::DirectoryFixture {
 protected:
  void SetUp() override {
    DirectoryFixture::SetUp();
    // The link can only be made once the base SetUp has run, hence the optional. The commands
    // dereference it without a check, so this step must come before them.
    link_.emplace(link());
  }
  void sign_in() {
    // A failing ASSERT returns from this helper only; the test body then goes on, already marked
    // as failed.
    ASSERT_TRUE(sessions.save(identity::Wire{"u1", "refresh-1", runtime::WallTime{}}).has_value());
  }
  fs::path file() const { return dir.path() / NUMBERS_PENDING_FILE_NAME; }

  // The source is plain text, not the enum, so that a test can pass a word the command must
  // refuse. Success becomes "null"; a failure becomes its error code.
  std::string set(std::optional<std::uint16_t> ftp_w, std::optional<double> kg, std::string source,
                  std::int64_t set_at) {
    auto done = run(set_rider_numbers(sessions, *link_, pending, ftp_w, kg, std::move(source), set_at));
    return done ? "null" : done.error();
  }
  // Success gives the merged numbers as JSON, so "{}" means that there is none for the page to
  // take over. A failure gives the bare error code instead.
  std::string reconcile(protocol::MachineNumbers machine = {}) {
    auto done = run(reconcile_rider_numbers(sessions, *link_, pending, machine));
    return done ? wire::to_json_text(*done) : done.error();
  }
  // The own fields of each "numbers/set", in order.
  std::vector<std::string> sets() {
    std::vector<std::string> out;
    const auto all = requests();
    for (const auto& item : all) {
      if (item.find("path")->as_string() != "/v1/numbers/set") continue;
      // The recorded body is text inside a JSON record and needs a parse of its own. The two keys
      // erased next are not what the tests compare; the expected strings do depend on the order of
      // the remaining keys.
      auto body = wire::parse_value(item.find("body")->as_string());
      body->erase("id_token");
      body->erase("client_version");
      out.push_back(wire::to_json_text(*body));
    }
    return out;
  }
  // A 200 answer to `operation` that comes after `delay_ms`, once.
  void answer_later(std::string_view operation, std::string_view body_text, int delay_ms) {
    wire::Value rule = wire::Value::object();
    rule.insert("service", wire::Value("directory"));
    rule.insert("path", wire::Value("/v1/" + std::string(operation)));
    // The answer's JSON goes in as a string value, not as a nested object.
    rule.insert("body_text", wire::Value(body_text));
    rule.insert("delay_ms", wire::Value(delay_ms));
    rule.insert("times", wire::Value(1));
    standin().script(wire::to_json_text(rule));
  }
  std::string queued(std::string_view account = "u1") { return wire::to_json_text(pending.snapshot(account)); }

  // Declared before the store and the queue because their initializers read dir.path(). Members
  // are destroyed in reverse order, so the directory also outlives both.
  kestrun::testing::TempDir dir{"numbers"};
  identity::FileSessionStore sessions{dir.path() / "session.json"};
  std::optional<DirectoryLink> link_;
  PendingNumbers pending{dir.path() / NUMBERS_PENDING_FILE_NAME};
};

TEST_F(RiderNumbersTest, ABadSourceOrNobodySignedInQueuesNothing) {
  sign_in();
  // Source names are case-sensitive: "Rider" is refused although "rider" is valid.
  EXPECT_EQ(set(250, std::nullopt, "Rider", 100), "bad_source");
  ASSERT_TRUE(sessions.clear().has_value());
  // Setting a number while signed out counts as success but leaves no trace, whereas reconcile
  // reports the missing sign-in as an error.
  EXPECT_EQ(set(250, std::nullopt, "rider", 100), "null");
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(reconcile(), "not_signed_in");
}

TEST_F(RiderNumbersTest, TheLaterChangeOfANumberIsKept) {
  pending.update("u1", NumbersSet{250, std::nullopt, NumberSource::Rider, 100});
  // Each number is judged by its own time. The FTP of 240 set at 90 loses to the 250 set at 100,
  // while the weight from the same call is taken because none was queued.
  pending.update("u1", NumbersSet{240, 70.0, NumberSource::Test, 90});
  EXPECT_EQ(queued(), R"({"ftp":{"value":250,"source":"rider","set_at":100},)"
                      R"("rider_kg":{"value":70.0,"source":"test","set_at":90}})");
  // On equal times the newcomer wins: 260 at 100 replaces 250 at 100.
  pending.update("u1", NumbersSet{260, std::nullopt, NumberSource::Estimate, 100});
  EXPECT_EQ(pending.snapshot("u1").ftp->value, 260);
  // Only numbers still equal to the snapshot leave the queue.
  rider_numbers::Pending sent = pending.snapshot("u1");
  // Plays a change that arrives while the snapshot is being sent. Updating with the snapshot then
  // removes the FTP, still 260 at 100, but keeps the weight, which is now 71.5 at 95 and no longer
  // the 70.0 at 90 that was sent. Without the comparison the newer weight would be lost.
  pending.update("u1", NumbersSet{std::nullopt, 71.5, NumberSource::Rider, 95});
  pending.update("u1", sent);
  EXPECT_EQ(queued(), R"({"rider_kg":{"value":71.5,"source":"rider","set_at":95}})");
  EXPECT_EQ(queued("u2"), "{}");
}

TEST_F(RiderNumbersTest, BothNumbersGoAsTwoRequestsTheFtpFirst) {
  sign_in();
  EXPECT_EQ(set(250, 72.0, "onboarding", 1000), "null");
  EXPECT_EQ(sets(), (std::vector<std::string>{R"({"ftp_w":250,"set_at":1000,"source":"onboarding"})",
                                              R"({"rider_kg":72.0,"set_at":1000,"source":"onboarding"})"}));
  EXPECT_EQ(queued(), "{}");
  // Once its last number is sent, the account's entry goes too, but the file stays, with an empty
  // map.
  EXPECT_EQ(file_of(file()), "{\n  \"format_version\": 1,\n  \"accounts\": {}\n}");
}

TEST_F(RiderNumbersTest, ACallWhileAnotherSendsOnlyQueues) {
  sign_in();
  // The delay holds the first request open long enough for the second call to start and finish.
  answer_later("numbers/set", R"({"current":{}})", 300);
  auto first = runtime::spawn(io.get_executor(),
                              set_rider_numbers(sessions, *link_, pending, 250, std::nullopt, "rider", 10));
  // Waiting for the flag makes sure that the second call meets a sender already at work; spawning
  // alone does not promise that.
  ASSERT_TRUE(drive_until([&] { return pending.sending().load(); }));
  auto second = runtime::spawn(io.get_executor(),
                               set_rider_numbers(sessions, *link_, pending, std::nullopt, 68.5, "rider", 11));
  ASSERT_TRUE(drive_until([&] { return second.is_finished(); }));
  // The second call is done while the first still waits for its answer, so it did not wait for its
  // own number to be sent.
  EXPECT_FALSE(first.is_finished());
  EXPECT_TRUE(second.blocking_join()->has_value());
  ASSERT_TRUE(drive_until([&] { return first.is_finished(); }));
  EXPECT_TRUE(first.blocking_join()->has_value());
  // The weight queued in the middle of the first send still goes out, after the FTP, and before
  // the first call ends. Otherwise it would sit in the queue until some later call.
  EXPECT_EQ(sets(), (std::vector<std::string>{R"({"ftp_w":250,"set_at":10,"source":"rider"})",
                                              R"({"rider_kg":68.5,"set_at":11,"source":"rider"})"}));
  EXPECT_EQ(queued(), "{}");
  EXPECT_FALSE(pending.sending().load());
}

TEST_F(RiderNumbersTest, AnUnreachableDirectoryLeavesTheChangeInTheFile) {
  sign_in();
  answer("numbers/set", 503, R"({"error":{"reason":"unavailable","message":"down"}})");
  EXPECT_EQ(set(250, std::nullopt, "rider", 100), "unreachable");
  // A second queue on the same path has only the file to read from, so this shows that the change
  // was written and not just held in memory.
  PendingNumbers again(dir.path() / NUMBERS_PENDING_FILE_NAME);
  EXPECT_EQ(wire::to_json_text(again.snapshot("u1")), R"({"ftp":{"value":250,"source":"rider","set_at":100}})");
  // The flag must come down after a failure too; left up, later calls would only queue and nothing
  // would be sent.
  EXPECT_FALSE(pending.sending().load());
}

TEST_F(RiderNumbersTest, ARefusedNumberIsDroppedAndTheRestSent) {
  sign_in();
  log::Capture capture(log::Level::Warn);
  // Unlike the 503, which keeps the number for later, a 400 is final for that number. The FTP goes
  // first and takes this answer; the weight then goes out as usual. The caller still gets "null",
  // so the refusal shows only in the log.
  answer("numbers/set", 400, R"({"error":{"reason":"out_of_range","message":"no"}})");
  EXPECT_EQ(set(9, 70.0, "rider", 100), "null");
  EXPECT_EQ(sets().size(), 2u);
  EXPECT_EQ(queued(), "{}");
  EXPECT_EQ(testing::events_of(capture, RIDER_NUMBERS_TARGET),
            (std::vector<std::string>{"WARN the directory refused a rider number; dropping it denied=out_of_range: no"}));
}

TEST_F(RiderNumbersTest, ANewerDirectoryNumberWinsOverTheQueue) {
  sign_in();
  answer("numbers", 200, R"({"current":{"ftp_w":280,"ftp_set_at":200,"ftp_source":"test"}})");
  // The last 150 is the time. It is older than the directory's 200, so the queued FTP is dropped
  // without a request.
  pending.update("u1", NumbersSet{150, std::nullopt, NumberSource::Rider, 150});
  EXPECT_EQ(reconcile(), R"({"ftp_w":280,"ftp_set_at":200,"ftp_source":"test"})");
  EXPECT_TRUE(sets().empty());
  EXPECT_EQ(queued(), "{}");
}

TEST_F(RiderNumbersTest, TheMachinesWeightGoesWithTheClocksTime) {
  sign_in();
  protocol::MachineNumbers machine;
  // The machine gives a weight but no time of its own, so the request carries the clock's time and
  // the source "machine".
  machine.rider_kg = 72.5;
  // The directory keeps it as sent: the page's own value stands.
  EXPECT_EQ(reconcile(machine), "{}");
  EXPECT_EQ(sets(), (std::vector<std::string>{R"({"rider_kg":72.5,"set_at":1700000000,"source":"machine"})"}));

  // A queued FTP older than what the directory then answers: the page
  // takes the directory's.
  answer("numbers", 200, R"({"current":{"rider_kg":72.5,"rider_kg_set_at":1700000000}})");
  // This answer names only the FTP, yet the expected result keeps the weight from the read before
  // it: the answer is merged into the current numbers rather than replacing them.
  answer("numbers/set", 200, R"({"current":{"ftp_w":300,"ftp_set_at":500,"ftp_source":"test"}})");
  pending.update("u1", NumbersSet{250, std::nullopt, NumberSource::Rider, 400});
  EXPECT_EQ(reconcile(machine), R"({"ftp_w":300,"ftp_set_at":500,"ftp_source":"test","rider_kg":72.5,)"
                                R"("rider_kg_set_at":1700000000})");
  EXPECT_EQ(queued(), "{}");
}

TEST_F(RiderNumbersTest, AReplyWithoutCurrentIsUnreachable) {
  sign_in();
  // Scripted for two uses, one for each of the calls below. The first shows the short code the
  // page gets, the second the detailed error behind it.
  answer("numbers", 200, R"({"numbers":{}})", 2);
  EXPECT_EQ(reconcile(), "unreachable");
  auto read = run(fetch_current_numbers(*link_, "numbers", wire::Value::object()));
  EXPECT_EQ(testing::error_text(read.error()), "Unreachable the directory's numbers were unreadable: missing field `current`");
}

TEST(PendingNumbersFile, ABadFileIsLoggedLeftInPlaceAndReplacedByTheNextWrite) {
  struct Case {
    const char* text;
    const char* event;
  };
  // The texts fail for different reasons: another version, a repeated key, an FTP of 70000 that is
  // beyond the 65535 of a 16-bit number, a source in the wrong case, and JSON that is cut off.
  // Only the version has its own message.
  const Case cases[] = {
      {R"({"format_version":2,"accounts":{}})",
       "WARN unsent rider numbers in a format this build does not read; none are pending path=* version=2"},
      {R"({"format_version":1,"accounts":{"u1":{"ftp":null,"ftp":null}}})",
       "WARN unsent rider numbers corrupt; none are pending path=* error=*"},
      {R"({"format_version":1,"accounts":{"u1":{"ftp":{"value":70000,"source":"rider","set_at":1}}}})",
       "WARN unsent rider numbers corrupt; none are pending path=* error=*"},
      {R"({"format_version":1,"accounts":{"u1":{"ftp":{"value":250,"source":"Rider","set_at":1}}}})",
       "WARN unsent rider numbers corrupt; none are pending path=* error=*"},
      {R"({"format_version":1})", "WARN unsent rider numbers corrupt; none are pending path=* error=*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    kestrun::testing::TempDir dir{"numbers-file"};
    const fs::path path = dir.path() / NUMBERS_PENDING_FILE_NAME;
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // load.
    std::ofstream(path) << c.text;
    log::Capture capture(log::Level::Warn);
    PendingNumbers pending = load_pending_numbers(dir.path());
    auto events = testing::events_of(capture, RIDER_NUMBERS_TARGET);
    ASSERT_EQ(events.size(), 1u);
    // Paths and decoder texts vary; the words and fields do not. The
    // error is the last field.
    std::string shown = events[0];
    // Skips the five characters of "path="; the path is taken to run up to the next space.
    const auto path_at = shown.find("path=") + 5;
    shown.replace(path_at, shown.find(' ', path_at) - path_at, "*");
    // An error text can contain spaces, so everything after "error=" is replaced. The version
    // message has no such field, hence the check.
    if (const auto error_at = shown.find("error="); error_at != std::string::npos) shown.replace(error_at + 6, std::string::npos, "*");
    EXPECT_EQ(shown, c.event);
    EXPECT_EQ(pending.snapshot("u1"), rider_numbers::Pending{});
    EXPECT_EQ(file_of(path), c.text);
    // Loading left the bad file alone; this first change writes a whole new one, which a fresh
    // load can read.
    pending.update("u1", NumbersSet{std::nullopt, 72.0, NumberSource::Rider, 5});
    EXPECT_EQ(wire::to_json_text(load_pending_numbers(dir.path()).snapshot("u1")),
              R"({"rider_kg":{"value":72.0,"source":"rider","set_at":5}})");
  }
}

}  // namespace
}  // namespace kestrun::client
