// The local ride server's start: its command line as the stand-in receives
// it, start failures, the listening wait and its limit, the start lock's
// retries and limit, and the checks of the ride files it is started on.
#include "kestrun/client/ride/server_process.hpp"


#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "ride_fixtures.hpp"

namespace kestrun::client {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

asio::ip::tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::address_v4::loopback(), port}; }

// Checks server_arguments on its own, with no process started. The order is part of the check:
// port, time scale, route, start distance, then pacers.
TEST(ServerArgumentsTest, TheCommandLineInTheServersOrder) {
  const std::vector<std::string> none;
  const std::vector<std::string> two = {"yarvo", "falsto"};
  struct Case {
    std::string what;
    double time_scale;
    // The kind of route decides which flags appear. DefaultLoop adds none, RouteFile and RideFile
    // add --route, and DraftRideFile adds --route and --start-distance-m.
    RouteSource route;
    std::vector<std::string> pacers;
    std::vector<std::string> expected;
  };
  // Numbers are expected in plain decimal form without padding: 1.0 gives "1", 20.0 gives "20",
  // 1e-7 gives "0.0000001" and 0.25 gives "0.25". An empty pacer list leaves --pacers out, while
  // two names are joined by a comma into one argument. The catalogue name "alps" of the ride file
  // appears nowhere in the expected arguments.
  const std::vector<Case> cases = {
      {"the default loop, whole time scale", 1.0, RouteSource::DefaultLoop{}, none,
       {"--port", "4100", "--time-scale", "1"}},
      {"a fraction of a time scale", 0.5, RouteSource::DefaultLoop{}, none, {"--port", "4100", "--time-scale", "0.5"}},
      {"a long fraction, never an exponent", 1e-7, RouteSource::DefaultLoop{}, none,
       {"--port", "4100", "--time-scale", "0.0000001"}},
      {"a large scale", 20.0, RouteSource::RouteFile{"/r/hill.gpx"}, two,
       {"--port", "4100", "--time-scale", "20", "--route", "/r/hill.gpx", "--pacers", "yarvo,falsto"}},
      {"a draft and its start", 1.0, RouteSource::DraftRideFile{"/r/v.draft.ride.json", 1200.0}, none,
       {"--port", "4100", "--time-scale", "1", "--route", "/r/v.draft.ride.json", "--start-distance-m", "1200"}},
      {"a draft starting part-way through a metre", 1.0, RouteSource::DraftRideFile{"/r/v.draft.ride.json", 0.25}, none,
       {"--port", "4100", "--time-scale", "1", "--route", "/r/v.draft.ride.json", "--start-distance-m", "0.25"}},
      {"a ride file under its catalogue name", 1.0, RouteSource::RideFile{"/w/segments.json", std::string("alps")},
       {"kelpin"}, {"--port", "4100", "--time-scale", "1", "--route", "/w/segments.json", "--pacers", "kelpin"}},
      {"path bytes that are not UTF-8", 1.0, RouteSource::RideFile{std::string("/r/caf\xe9 \"x\".ride.json")}, none,
       {"--port", "4100", "--time-scale", "1", "--route", std::string("/r/caf\xe9 \"x\".ride.json")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // ElementsAreArray compares count, order and content, so an extra flag or a swapped pair fails
    // as surely as a wrong value.
    EXPECT_THAT(server_arguments(4100, c.time_scale, c.route, c.pacers), ElementsAreArray(c.expected));
  }
}

// Starts the stand-in through the code under test and waits until it listens.
class ServerStartTest : public ::testing::Test {
 protected:
  // The server reads its script and record from the environment that a
  // StandinSettings of the test has set.
  expected<void, RideStartError> start_and_wait(const RouteSource& route, std::vector<std::string> pacers = {},
                                                double time_scale = 1.0, Pace pace = Pace::Real) {
    auto port = allocate_local_port();
    // Failures before the wait come back through the same RideStartError as the wait's own, so a
    // test sees one result whichever step failed.
    if (!port) return unexpected(port.error());
    // Counted from before the start: the server's own delay begins when it does.
    const runtime::Instant began = driver.clock.now();
    const auto began_real = std::chrono::steady_clock::now();
    auto started = server_command_line(server_program(), *port, time_scale, route, pacers);
    if (!started) return unexpected(started.error());
    // The fixture keeps the process guard, so the server outlives this call and the test decides
    // when to drop it. A second call in the same test replaces whatever guard is still held.
    server.emplace(std::move(*started));
    // The pid is copied because the guard cannot be asked later: its id becomes -1 once the
    // process is reaped, and a reset guard has no id at all. Tests use the copy to see whether the
    // process is really gone.
    pid = server->id();
    auto task = driver.start(co([this, p = *port, began,
                                 began_real]() -> asio::awaitable<expected<void, RideStartError>> {
      auto out = co_await wait_until_listening(loopback(p), *server, driver.clock);
      // Both spans are taken inside the task, right after the wait returns, so the driver's work
      // in finish() is not counted in them.
      waited = driver.clock.now() - began;
      waited_real = std::chrono::steady_clock::now() - began_real;
      co_return out;
    }));
    auto out = driver.finish(task, pace);
    // The result is nested: the outer layer is empty when the driver got no result, the next when
    // the task gave no value, and the innermost is the wait's own outcome. A failure of the first
    // two is turned into an error here, so that the double dereference below is valid.
    if (!out || !out->has_value()) return unexpected(RideStartError::task_ended("the wait did not end"));
    return **out;
  }

  // Declared before the server guard, so it is destroyed after it: a server still running at the
  // end of a test is dropped while the driver and its clock exist.
  Driver driver;
  std::optional<ServerProcess> server;
  pid_t pid = -1;
  runtime::Duration waited{};
  // The server sleeps in real time, which the paced clock can lag on a busy machine.
  std::chrono::steady_clock::duration waited_real{};
};

TEST_F(ServerStartTest, TheServerReceivesTheCommandLineByteForByte) {
  kestrun::testing::TempDir dir;
  const auto gpx = dir.write("hill.gpx", gpx_text(climb_track()));
  const auto draft = dir.write("loop.draft.ride.json", loop_profile_json());
  // The name mixes a byte that is not UTF-8 with a space, single quotes and $HOME. A shell would
  // split, unquote or expand it, so an unchanged name shows that the path was passed as one plain
  // argument.
  const std::string odd_name = std::string("caf\xe9 'x' $HOME.ride.json");
  const auto odd = dir.write(odd_name, straight_profile_json());
  struct Case {
    std::string what;
    RouteSource route;
    std::vector<std::string> pacers;
    double time_scale;
    // The port is picked anew for each start, so its value cannot be written in the table and the
    // comparison begins after it.
    std::vector<std::string> after_port;  // what follows "--port" and its value
  };
  const std::vector<Case> cases = {
      {"default loop", RouteSource::DefaultLoop{}, {}, 1.0, {"--time-scale", "1"}},
      {"half speed, two pacers", RouteSource::DefaultLoop{}, {"yarvo", "falsto"}, 0.5,
       {"--time-scale", "0.5", "--pacers", "yarvo,falsto"}},
      {"a GPX route", RouteSource::RouteFile{gpx}, {}, 1.0, {"--time-scale", "1", "--route", gpx.string()}},
      {"a draft at 1200 m", RouteSource::DraftRideFile{draft, 1200.0}, {}, 1.0,
       {"--time-scale", "1", "--route", draft.string(), "--start-distance-m", "1200"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Must exist before start_and_wait, because the child takes its settings from the environment
    // as it starts. Each case makes its own, so the record read below belongs to this case.
    StandinSettings settings;
    auto listening = start_and_wait(c.route, c.pacers, c.time_scale);
    ASSERT_TRUE(listening.has_value()) << listening.error().text();
    // Ends the server before its record is read, so nothing more is written to it meanwhile.
    server.reset();
    auto lines = settings.record_lines();
    ASSERT_FALSE(lines.empty());
    const auto* argv = lines.front().find("argv");
    ASSERT_NE(argv, nullptr);
    std::vector<std::string> got;
    for (const auto& arg : argv->as_array()) got.push_back(arg.as_string());
    // Guards the begin() + 3 below, which skips the program path, "--port" and the port value.
    ASSERT_GE(got.size(), 3U);
    EXPECT_EQ(got[0], server_program().string());
    EXPECT_EQ(got[1], "--port");
    EXPECT_THAT(std::vector<std::string>(got.begin() + 3, got.end()), ElementsAreArray(c.after_port));
  }

  // A path that is not UTF-8 reaches the server (and its record) unchanged.
  StandinSettings settings;
  auto listening = start_and_wait(RouteSource::RideFile{odd});
  ASSERT_TRUE(listening.has_value()) << listening.error().text();
  server.reset();
  // Searches the raw record text, since the byte 0xE9 on its own is not valid UTF-8 for a JSON
  // reader. The closing quote and bracket in the pattern also pin the path as the last argument.
  EXPECT_NE(settings.record_text().find("\"--route\",\"" + odd.string() + "\"]"), std::string::npos)
      << settings.record_text();
}

TEST_F(ServerStartTest, AMissingExecutableFailsAtOnce) {
  kestrun::testing::TempDir dir;
  const auto missing = dir / "kestrun-server";
  // The folder exists and only the file in it is absent, which gives the "No such file" reason.
  // The error comes from server_command_line itself, before there is a process guard or any wait.
  auto started = server_command_line(missing, 4100, 1.0, RouteSource::DefaultLoop{}, {});
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().kind(), RideStartError::Kind::ServerSpawn);
  EXPECT_EQ(started.error().text(),
            "could not start the server binary " + missing.string() + ": No such file or directory");
}

TEST_F(ServerStartTest, AServerThatNeverListensIsKilledAndReapedAtThirtySeconds) {
  StandinSettings settings(R"({"never_listen": true})");
  // Fast pace lets the thirty seconds pass on the driver's clock, so the limit is checked through
  // waited and not through waited_real.
  auto listening = start_and_wait(RouteSource::DefaultLoop{}, {}, 1.0, Pace::Fast);
  ASSERT_FALSE(listening.has_value());
  EXPECT_EQ(listening.error().text(), "the server did not start listening within 30s");
  EXPECT_GE(waited, 30s);
  EXPECT_LT(waited, 31s);
  // Gone without a zombie, while the guard is still held.
  EXPECT_FALSE(process_exists(pid));
  // The guard reports -1 after the reaping, so a pid that the system may hand out again is no
  // longer held by it.
  EXPECT_EQ(server->id(), -1);
}

TEST_F(ServerStartTest, AServerThatExitsFirstGivesItsExitStatus) {
  StandinSettings settings(R"({"exit_before_listen": 3})");
  auto listening = start_and_wait(RouteSource::DefaultLoop{});
  ASSERT_FALSE(listening.has_value());
  EXPECT_EQ(listening.error().text(), "the server exited before it started listening: exit status: 3");
  // The exit ends the wait early; without that check the same start would run into the thirty
  // second limit and report a different text.
  EXPECT_LT(waited, 30s);
}

TEST_F(ServerStartTest, AServerThatListensLateIsWaitedFor) {
  StandinSettings settings(R"({"listen_after_ms": 300})");
  auto listening = start_and_wait(RouteSource::DefaultLoop{});
  ASSERT_TRUE(listening.has_value()) << listening.error().text();
  // Real time is compared because the delay is slept by another process. The measurement began
  // before the start, so it covers at least the whole 300 ms.
  EXPECT_GE(waited_real, 300ms);
  EXPECT_TRUE(process_exists(pid));
  // Dropping the guard kills and reaps it.
  server.reset();
  EXPECT_FALSE(process_exists(pid));
  const auto events = settings.events();
  EXPECT_THAT(events, ::testing::Contains("listening"));
}

// The lock is tried on a port of its own here, so these tests need not
// wait for each other.
class StartLockTest : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running with port 0.
  void SetUp() override {
    auto free = allocate_local_port();
    ASSERT_TRUE(free.has_value());
    port = *free;
  }

  // Starts the attempt and returns at once; the attempt advances while the driver runs. waited is
  // written when an attempt ends, so with two attempts in one test the later one overwrites it.
  runtime::JoinHandle<expected<StartLock, RideStartError>> take() {
    return driver.start(co([this]() -> asio::awaitable<expected<StartLock, RideStartError>> {
      const runtime::Instant began = driver.clock.now();
      auto lock = co_await take_start_lock(driver.clock, port);
      waited = driver.clock.now() - began;
      co_return lock;
    }));
  }

  Driver driver;
  std::uint16_t port = 0;
  runtime::Duration waited{};
};

TEST_F(StartLockTest, ABusyLockIsRetriedUntilItsHolderLetsGo) {
  PortHolder holder(port);
  auto task = take();
  // The condition is measured from the clock's zero instant, not from take(). The lower bound on
  // waited below therefore holds as long as the clock read no more than one hour when the task
  // began.
  ASSERT_TRUE(driver.until([&] { return driver.clock.now() - runtime::Instant{} > 1h + 200ms; }, Pace::Real));
  EXPECT_FALSE(task.is_finished());
  holder.release();
  auto lock = driver.finish(task);
  // Three layers are checked in turn: the driver got a result, the task gave a value, and the lock
  // itself was taken. Each must hold before the next is dereferenced.
  ASSERT_TRUE(lock.has_value());
  ASSERT_TRUE(lock->has_value());
  ASSERT_TRUE((*lock)->has_value()) << (*lock)->error().text();
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 60s);
  // While held, nobody else can take it; once dropped, the port is free.
  auto second = take();
  driver.until([&] { return driver.clock.now() - runtime::Instant{} > 1h + 400ms; });
  // The second attempt must still be retrying while the first lock is held. It finishes after the
  // release, which shows that the port was given back.
  EXPECT_FALSE(second.is_finished());
  (*lock)->value().release();
  auto again = driver.finish(second);
  ASSERT_TRUE(again && again->has_value() && (*again)->has_value());
}

TEST_F(StartLockTest, ALockHeldForOverAMinuteFailsTheStart) {
  PortHolder holder(port);
  auto task = take();
  auto lock = driver.finish(task, Pace::Fast);
  ASSERT_TRUE(lock.has_value());
  ASSERT_TRUE(lock->has_value());
  ASSERT_FALSE((*lock)->has_value());
  EXPECT_EQ((*lock)->error().text(), "the ride start lock 127.0.0.1:47878 stayed busy for 60s");
  EXPECT_GE(waited, 60s);
  // The narrow window means the limit may be overshot by less than 20 ms, so a longer pause
  // between retries could break this test.
  EXPECT_LT(waited, 60s + 20ms);
}

TEST(AllocateLocalPortTest, GivesAPortThatIsFreeToBind) {
  auto port = allocate_local_port();
  ASSERT_TRUE(port.has_value()) << port.error().text();
  EXPECT_GT(*port, 0);
  // Binding here works only if allocate_local_port has already let go of the port; it returns a
  // number, not a reservation.
  PortHolder holder(*port);  // fails the test when the port is taken
}

TEST(RideFileTest, NamesComeFromTheFileNameAfterTheProfileReads) {
  kestrun::testing::TempDir dir;
  const std::string good = straight_profile_json();
  struct Case {
    std::string file;
    std::string contents;
    bool draft;
    // Optional because an empty name is a valid result: ".ride.json" loads with the name "", which
    // must differ from a failure.
    std::optional<std::string> name;  // none: the error below
    std::string error;                // after "<path> could not be read: "
  };
  // Each loader strips its own ending and no more. "a.draft.ride.json" read as a plain ride gives
  // "a.draft", while "valley.draft.ride.json" read as a draft gives "valley". Invalid UTF-8 in the
  // contents fails the load even inside the extra field "x".
  const std::vector<Case> cases = {
      {"route.ride.json", good, false, "route", ""},
      {".ride.json", good, false, "", ""},
      {"a.draft.ride.json", good, false, "a.draft", ""},
      {"route.json", good, false, std::nullopt, "its name does not end in .ride.json"},
      {std::string("caf\xe9.ride.json"), good, false, std::nullopt, "its name does not end in .ride.json"},
      {"latin1.ride.json", "{\"points\": [], \"loops\": false, \"x\": \"\xe9\"}", false, std::nullopt,
       "stream did not contain valid UTF-8"},
      {"valley.draft.ride.json", good, true, "valley", ""},
      {".draft.ride.json", good, true, "", ""},
      {"valley.ride.json", good, true, std::nullopt, "its name does not end in .draft.ride.json"},
      {"x.draft.ride.json", "{\xff}", true, std::nullopt, "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto path = dir.write(c.file, c.contents);
    auto name = c.draft ? load_draft_ride_file(path) : load_ride_file(path);
    if (c.name) {
      ASSERT_TRUE(name.has_value()) << name.error().text();
      EXPECT_EQ(*name, *c.name);
      continue;
    }
    ASSERT_FALSE(name.has_value());
    // The message shows the path as valid text, so the lone byte 0xE9 is expected as the three
    // bytes EF BF BD, the replacement character. The other paths are shown as they are.
    const std::string shown = c.file == "caf\xe9.ride.json" ? (dir / "caf\xEF\xBF\xBD.ride.json").string() : path.string();
    const std::string lead = c.draft ? "the draft's ride profile at " : "the ride profile at ";
    EXPECT_EQ(name.error().text(), lead + shown + " could not be read: " + c.error);
  }
}

TEST(RideFileTest, UnreadableAndUnparsableFilesNameTheReason) {
  kestrun::testing::TempDir dir;
  auto missing = load_ride_file(dir / "gone.ride.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), RideStartError::Kind::RideProfile);
  EXPECT_EQ(missing.error().text(),
            "the ride profile at " + (dir / "gone.ride.json").string() + " could not be read: No such file or directory");

  // A profile that does not parse fails before the name is looked at.
  for (const std::string file : {"broken.ride.json", "broken.json"}) {
    SCOPED_TRACE(file);
    // The JSON is well formed, but its point has just a distance, so the failure lies in reading
    // the profile. "broken.json" has a wrong ending as well, and the checks below expect the
    // profile error for it, not the name error.
    const auto path = dir.write(file, "{\"points\": [{\"distance_m\": 0}], \"loops\": false}");
    auto broken = load_ride_file(path);
    ASSERT_FALSE(broken.has_value());
    const std::string text = broken.error().text();
    EXPECT_TRUE(text.starts_with("the ride profile at " + path.string() + " could not be read: ")) << text;
    EXPECT_EQ(text.find("its name"), std::string::npos) << text;
    EXPECT_NE(text.find("line 1"), std::string::npos) << text;
  }
  // The draft loader reports the same reason under its own error kind and its own opening words,
  // so callers can tell the two apart.
  auto draft = load_draft_ride_file(dir / "gone.draft.ride.json");
  ASSERT_FALSE(draft.has_value());
  EXPECT_EQ(draft.error().kind(), RideStartError::Kind::DraftProfile);
  EXPECT_EQ(draft.error().text(), "the draft's ride profile at " + (dir / "gone.draft.ride.json").string() +
                                      " could not be read: No such file or directory");
}

}  // namespace
}  // namespace kestrun::client
