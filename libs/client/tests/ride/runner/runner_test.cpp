// Ride starts end to end against the server stand-in: the local server on
// a free port under the start lock, the join, the road check and Leave,
// the ride's row through the real store, publishing in the session, remote
// servers over TLS, and what a start that is dropped part-way leaves behind.
#include "kestrun/client/ride/runner.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "kestrun/testing/child_process.hpp"
#include "kestrun/testing/test_ca.hpp"
#include "kestrun/transport/tls.hpp"
#include "ride/ride_fixtures.hpp"

namespace kestrun::client {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ------------------------------------------------------------ small peers

// Another start holding the start lock.
class LockHolder : public PortHolder {
 public:
  // Occupies the start lock's port as another starting process would. A local start then has to
  // wait until release() frees it.
  LockHolder() : PortHolder(START_LOCK_PORT) {}
};

// The "port" of every "listening" line of a record.
std::vector<std::uint16_t> listening_ports(const std::vector<wire::Value>& lines) {
  // Order is kept as recorded, so the first port belongs to the server that listened first. A
  // listening line must carry a port, as the lookup relies on it.
  std::vector<std::uint16_t> out;
  for (const auto& line : lines) {
    const auto* event = line.find("event");
    if (event != nullptr && event->as_string() == "listening") {
      out.push_back(static_cast<std::uint16_t>(line.find("port")->as_u64()));
    }
  }
  return out;
}

// The messages the server received, as their JSON text.
std::vector<std::string> received(const std::vector<wire::Value>& lines) {
  // Keeps the order of arrival: the tests rely on Join being the first entry and Leave, where one
  // was sent, the last. Lines of other events or without a message are passed over.
  std::vector<std::string> out;
  for (const auto& line : lines) {
    const auto* event = line.find("event");
    const auto* message = line.find("message");
    if (event != nullptr && event->as_string() == "recv" && message != nullptr) {
      out.push_back(wire::to_json_text(*message));
    }
  }
  return out;
}

class FakeTrainer final : public TrainerControl {
 public:
  runtime::BroadcastReceiver<hardware::TrainerReading> subscribe() override { return readings_.subscribe(); }
  asio::awaitable<expected<void, hardware::DemandError>> apply(hardware::TrainerDemand) override {
    co_return expected<void, hardware::DemandError>{};
  }
  std::uint8_t state() override { return 0; }
  TrainerStatus status() override { return {}; }

 private:
  // The sender is a member so that the channel behind the receivers from subscribe() exists as
  // long as the trainer; the receiver made along with it is dropped at once.
  runtime::BroadcastSender<hardware::TrainerReading> readings_ =
      runtime::Broadcast<hardware::TrainerReading>::channel(RELAY_CAPACITY).first;
};

class FakeWorkouts final : public RideWorkouts {
 public:
  bool has_builtin_workouts(const std::optional<std::string>& id) override { return id == "builtin:ramp"; }
  RideWorkout workout_for_ride(const std::string& id, const WorkoutChoice&, std::uint16_t ftp_w, bool ramp) override {
    // Leaves a trace of the arguments, such as "builtin:ramp 230 true", so a test can tell which
    // FTP the runner passed on.
    asked.push_back(fmt::format("{} {} {}", id, ftp_w, ramp));
    RideWorkout workout;
    workout.name = ramp ? "FTP ramp test" : "Sweet spot";
    workout.plan_json = plan;
    return workout;
  }

  // An expected value, so that a test can replace the plan with an error and see the ride start
  // without one.
  expected<std::string, std::string> plan = std::string(R"([{"steady_s":600,"power_pct":90}])");
  std::vector<std::string> asked;
};

// Counts the views fed to it across all its feeders. Feeders keep a plain pointer back, so the
// source has to outlive them.
class CountingSource final : public SimulatedHeartRateSource {
 public:
  struct Counter final : SimulatedHeartRateFeeder {
    explicit Counter(CountingSource& source) : source(&source) {}
    void feed(const RideView& view) override {
      ++source->fed;
      source->last_tick = view.tick;
    }
    CountingSource* source;
  };
  std::unique_ptr<SimulatedHeartRateFeeder> new_feeder() override { return std::make_unique<Counter>(*this); }
  int fed = 0;
  std::uint64_t last_tick = 0;
};

class TableResolver final : public transport::Resolver {
 public:
  asio::awaitable<expected<std::vector<asio::ip::tcp::endpoint>, std::error_code>> resolve(std::string host,
                                                                                           std::uint16_t port) override {
    std::vector<asio::ip::tcp::endpoint> out;
    // An unknown host gives an empty list and no error. The one known name maps to loopback and is
    // the name the test certificate is issued for.
    if (host == "ride.test") out.emplace_back(asio::ip::address_v4::loopback(), port);
    co_return out;
  }
};

// ------------------------------------------------------------ the test CA

// A root of the test's own and a server certificate for "ride.test", as files.
struct Authority {
  // The CA object lives only in this constructor. What the tests use afterwards is the three PEM
  // files in dir, which therefore has to outlive them.
  explicit Authority(const kestrun::testing::TempDir& dir) {
    const kestrun::testing::TestCa ca("runner test authority");
    const kestrun::testing::Issued ride = ca.issue("DNS:ride.test");
    ca_file = dir.write("ca.pem", ca.pem());
    cert_file = dir.write("cert.pem", ride.certificate);
    key_file = dir.write("key.pem", ride.key);
  }
  std::filesystem::path ca_file;
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
};

// ------------------------------------------------------------ the fixture

class RunnerTest : public ::testing::Test {
 protected:
  // Builds the state over a real SQLite file. The start-lock port has to be free first: if
  // something else held it, local starts would wait up to their timeout and fail with a misleading
  // message.
  void SetUp() override {
    ASSERT_EQ(bind_within(START_LOCK_PORT), 0) << "127.0.0.1:47878 is taken before the test";
    auto db = open_ride_store(data / "rides.sqlite");
    ASSERT_TRUE(db.has_value()) << db.error().text();
    store = make_ride_store(std::move(*db));
    state = std::make_unique<RideSessionState>(store, server_program(), data / "workouts");
  }

  // The ride is ended before the state goes, and the io runs after each step so that tasks can let
  // go of what they hold. Only then does an empty list of children show that no server was left
  // behind.
  void TearDown() override {
    // A set-up that failed before the state was made has nothing to end.
    if (!state) return;
    end_ride();
    settle();
    state.reset();
    settle();
    EXPECT_THAT(server_children(), ::testing::IsEmpty()) << "a server outlived the test";
  }

  // Runs the io a little longer, so that tasks aborted meanwhile unwind.
  void settle() {
    const auto until = std::chrono::steady_clock::now() + 20ms;
    while (std::chrono::steady_clock::now() < until) {
      // An io_context that has run out of work stays stopped, and run_one_for would return at once
      // without this restart.
      driver.io.restart();
      driver.io.run_one_for(2ms);
    }
    runtime::run_until_idle(driver.io);
  }

  RunnerServices services() {
    // The lambda looks at catalogue_error when it is called, so a test can make the catalogue fail
    // from some point on by setting that field.
    return RunnerServices{driver.io.get_executor(), driver.clock, [this]() -> expected<SharedCatalogue, CatalogueError> {
                            if (catalogue_error) return unexpected(CatalogueError{*catalogue_error});
                            return SharedCatalogue(catalogue);
                          },
                          workouts, resolver};
  }

  RideRequest local(RouteSource route, bool check_road = false) {
    RideRequest request{LocalServer(std::move(route), check_road)};
    request.rider = protocol::RiderProfileWire{"Tess", 70.0, 8.0, 0.3, 0.004, 0.97, std::uint16_t{240}, {}};
    // The ride's own number is 240 while the workout tests use 230 and 250, so a recorded number
    // shows its source.
    request.ftp_w = 240;
    request.trainer = trainer;
    request.observer = [this](const RideView&) { ++views; };
    return request;
  }

  RideRequest remote(std::uint16_t port, std::string ticket, std::optional<std::uint64_t> tow_to = std::nullopt) {
    RideRequest request = local(RouteSource::DefaultLoop{});
    request.server = RemoteServer(transport::ServerAddress::Host("ride.test", port), "alps", std::move(ticket), tow_to);
    return request;
  }

  runtime::JoinHandle<expected<StartedRide, std::string>> start(RideRequest request) {
    // Each start sets this again, so with two starts the elapsed time counts from the second.
    began = driver.clock.now();
    return driver.start(run_ride(*state, std::move(request), services()));
  }

  expected<StartedRide, std::string> run(RideRequest request, Pace pace = Pace::Real) {
    auto task = start(std::move(request));
    return finish(task, pace);
  }

  // Folds three layers of failure into one string: the driver gave up waiting, the task itself
  // failed, or the start returned its own error. Tests can then compare error() directly.
  expected<StartedRide, std::string> finish(runtime::JoinHandle<expected<StartedRide, std::string>>& task,
                                            Pace pace = Pace::Real) {
    auto out = driver.finish(task, pace);
    if (!out) return unexpected(std::string("the start did not end"));
    if (!out->has_value()) return unexpected("the start task failed: " + out->error().text());
    return std::move(**out);
  }

  // Ends the running ride as the end of a ride does: out of the slot, stop
  // the core and wait for it, then drop the handle (and with it the server).
  void end_ride() {
    // Declared outside the block so that the handle survives it: the slot's lock is given back
    // before the io is driven, since the tasks run there may want that lock themselves.
    std::optional<RideHandle> handle;
    {
      auto slot = ride_slot_lock(*state);
      ASSERT_TRUE(slot.has_value());
      // Moving from an optional leaves it engaged, so the slot has to be reset explicitly to count
      // as empty.
      handle = std::move((*slot)->handle);
      (*slot)->handle.reset();
      (*slot)->running = false;
    }
    // With no ride there is nothing to stop. That lets TearDown call this after a test that has
    // already ended its ride.
    if (!handle) return;
    handle->stop->send(true);
    EXPECT_TRUE(driver.until([&] { return handle->task->is_finished(); }));
    handle.reset();
    settle();
  }

  // True if any one of the four traces of a ride is present, so a false result means that the
  // handle, both flags and the id are all clear.
  bool published() {
    auto slot = ride_slot_lock(*state);
    return (*slot)->handle.has_value() || (*slot)->running || *state->ride_running.borrow() ||
           locked_value(state->ride_id).has_value();
  }

  std::vector<RideRecord> rides() {
    auto db = store->lock();
    auto all = select_rides(**db);
    return all ? *all : std::vector<RideRecord>{};
  }

  // Uses a connection of its own to the same database file, so a trigger made here acts on the
  // writes of the store's connection.
  void sql(const std::string& statement) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data / "rides.sqlite").c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  }

  // Members are destroyed in reverse order, so the driver and its io, being first, outlive the
  // state, the store and the trainer that tasks refer to.
  Driver driver;
  kestrun::testing::TempDir data{"kestrun-runner"};
  std::shared_ptr<FolderCatalogue> catalogue = std::make_shared<FolderCatalogue>();
  std::optional<std::string> catalogue_error;
  FakeWorkouts workouts;
  TableResolver resolver;
  std::shared_ptr<FakeTrainer> trainer = std::make_shared<FakeTrainer>();
  RideStore store;
  std::unique_ptr<RideSessionState> state;
  runtime::Instant began{};
  int views = 0;
};

// ------------------------------------------------------------ local rides

TEST_F(RunnerTest, ALocalRideStartsOnAFreePortJoinsRecordsAndPublishes) {
  // The delay of 150 ms keeps the server from listening at once and leaves a window in which the
  // held lock can be seen.
  StandinSettings settings(R"({"listen_after_ms": 150})");
  auto ride_running = state->ride_running.subscribe();
  RideRequest request = local(RouteSource::DefaultLoop{});
  request.pacers = {"yarvo", "falsto"};
  auto task = start(std::move(request));

  // While the server starts, the start lock is held.
  ASSERT_TRUE(driver.until([&] { return !settings.events().empty(); }));
  // A second bind fails while the start holds the port; after the start has returned the same call
  // gives 0, so the lock covers the start and not the ride.
  EXPECT_EQ(try_bind(START_LOCK_PORT), EADDRINUSE);
  auto started = finish(task);
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(try_bind(START_LOCK_PORT), 0);

  EXPECT_EQ(started->route.name, "default-loop");
  EXPECT_TRUE(started->route.loops);
  ASSERT_EQ(started->pacers.size(), 2U);
  EXPECT_EQ(started->pacers[0].catalogue_id, "yarvo");
  EXPECT_FALSE(started->admin);
  EXPECT_FALSE(started->workout.has_value());
  EXPECT_FALSE(*started->done.borrow());

  // The server ran on the port its command line gave it, not on the lock's.
  const auto lines = settings.record_lines();
  const auto ports = listening_ports(lines);
  ASSERT_EQ(ports.size(), 1U);
  EXPECT_NE(ports[0], START_LOCK_PORT);
  const auto& argv = lines.front().find("argv")->as_array();
  // The port in the command line equals the one the server reported, so it was picked by the
  // client before the launch.
  EXPECT_EQ(argv[2].as_string(), std::to_string(ports[0]));
  EXPECT_EQ(argv[4].as_string(), "1");
  EXPECT_EQ(argv[6].as_string(), "yarvo,falsto");
  ASSERT_FALSE(received(lines).empty());
  EXPECT_THAT(received(lines)[0], StartsWith(R"({"Join":{)"));
  EXPECT_THAT(received(lines)[0], HasSubstr(R"("name":"Tess")"));
  EXPECT_THAT(received(lines)[0], HasSubstr(R"("route":"default-loop")"));

  // The row: the route's own name (the catalogue has no such road), the numbers, no digest.
  const auto rows = rides();
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0].name, "default-loop");
  // Virtual time runs with real time while the server starts, so a slow
  // start moves the row's second on.
  EXPECT_GE(rows[0].started_at_unix_s, 1'700'000'000);
  EXPECT_LE(rows[0].started_at_unix_s,
            std::chrono::duration_cast<std::chrono::seconds>(driver.clock.wall_now().time_since_epoch()).count());
  EXPECT_FALSE(rows[0].finished);
  EXPECT_EQ(rows[0].ftp_w, 240);
  EXPECT_EQ(rows[0].rider_kg, 70.0);
  EXPECT_EQ(rows[0].ride_sha256, std::nullopt);
  EXPECT_EQ(rows[0].workout_name, std::nullopt);

  // Published: the id, the handle and both flags.
  EXPECT_EQ(locked_value(state->ride_id), rows[0].id);
  EXPECT_TRUE(*ride_running.borrow());
  pid_t server = -1;
  {
    auto slot = ride_slot_lock(*state);
    ASSERT_TRUE((*slot)->handle.has_value());
    EXPECT_TRUE((*slot)->running);
    EXPECT_FALSE((*slot)->handle->has_workout);
    server = (*slot)->handle->server->id();
  }
  EXPECT_THAT(server_children(), ElementsAre(server));
  // Reads 1 while the ride runs and must be back at 0 after end_ride().
  EXPECT_EQ(state->simulated_beat_pause->load(), 1);

  // The core rides: views reach the request's observer, and a simulated
  // heart-rate source held meanwhile is stepped by each of them first.
  ASSERT_TRUE(driver.until([&] { return views >= 3; }));
  auto source = std::make_shared<CountingSource>();
  **state->simulated_source->lock() = source;
  // Counted from here because the views already seen passed before the source was in place. Three
  // more views must then bring at least two feeds.
  const int before = views;
  ASSERT_TRUE(driver.until([&] { return views >= before + 3; }));
  EXPECT_GE(source->fed, 2);
  EXPECT_GT(source->last_tick, 0U);
  end_ride();
  EXPECT_THAT(server_children(), ::testing::IsEmpty());
  EXPECT_FALSE(accepts_connections(ports[0]));
  EXPECT_EQ(state->simulated_beat_pause->load(), 0);
}

TEST_F(RunnerTest, TheSessionsTimeScaleReachesTheServer) {
  StandinSettings settings;
  **state->time_scale.lock() = 0.5;
  auto started = run(local(RouteSource::DefaultLoop{}));
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_THAT(settings.record_text(), HasSubstr(R"("--time-scale","0.5"])")) << settings.record_text();
  end_ride();
}

TEST_F(RunnerTest, APoisonedSessionLockEndsTheStartAndTheServerWithIt) {
  StandinSettings settings;
  try {
    // Throwing while the guard is alive poisons this lock and leaves the others usable, which is
    // why ride_id and the slot can still be read below.
    auto held = state->ride_workout.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  auto started = run(local(RouteSource::DefaultLoop{}));
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "the ride session lock was poisoned");
  EXPECT_THAT(server_children(), ::testing::IsEmpty());
  EXPECT_EQ(locked_value(state->ride_id), std::nullopt);
  auto slot = ride_slot_lock(*state);
  EXPECT_FALSE((*slot)->handle.has_value());
  EXPECT_FALSE(*state->ride_running.borrow());
}

TEST_F(RunnerTest, ARideFileIsCheckedAgainstTheCatalogueAndRecordedWithItsWorkout) {
  catalogue->add_world_road("alps", loop_profile_json());
  const auto ride_file = catalogue->folder() / "alps.ride.json";
  // A world's own ride file, "segments.json", rides under the catalogue's id.
  const auto segments = data.write("alps/segments.json", read_file(ride_file));
  struct Case {
    std::string what;
    RouteSource route;
  };
  // The segments.json copy has the same bytes as alps.ride.json, so its digest matches, but its
  // stem would be "segments". The id given along with the path in the second case supplies the
  // name alps.
  const std::vector<Case> cases = {
      {"a ride file", RouteSource::RideFile{ride_file}},
      {"a world's segments.json", RouteSource::RideFile{segments, std::string("alps")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StandinSettings settings;
    RideRequest request = local(c.route, true);
    request.workout.id = "builtin:ramp";
    // The two numbers are told apart below: the workout is built with ftp_w, 230, as the entry in
    // asked shows, while the row records the 250 from the choice.
    request.workout.choice = WorkoutChoice{std::uint16_t{250}, nullptr};
    request.workout.ftp_w = 230;
    auto started = run(std::move(request));
    ASSERT_TRUE(started.has_value()) << started.error();
    EXPECT_EQ(started->route.name, "alps");
    ASSERT_TRUE(started->workout.has_value());
    EXPECT_EQ(started->workout->name, "FTP ramp test");
    EXPECT_EQ(workouts.asked.back(), "builtin:ramp 230 true");

    const auto row = rides().back();
    EXPECT_EQ(row.name, "Road alps");
    EXPECT_EQ(row.ride_sha256, catalogue->find("alps")->ride_sha256);
    EXPECT_EQ(row.workout_name, "FTP ramp test");
    EXPECT_EQ(row.workout_ftp_w, 250);
    EXPECT_EQ(row.workout_plan, R"([{"steady_s":600,"power_pct":90}])");
    EXPECT_TRUE(locked_value(state->ride_workout).has_value());
    end_ride();
  }
}

TEST_F(RunnerTest, AWorkoutPlanThatCannotBeWrittenStartsTheRideWithoutIt) {
  StandinSettings settings;
  workouts.plan = unexpected(std::string("a block's power is not a number"));
  RideRequest request = local(RouteSource::DefaultLoop{});
  request.ride_name = "Evening spin";
  request.workout.id = "builtin:sweet-spot";
  request.workout.choice = WorkoutChoice{std::nullopt, nullptr};
  request.workout.ftp_w = 230;
  auto started = run(std::move(request));
  ASSERT_TRUE(started.has_value()) << started.error();
  const auto row = rides().back();
  EXPECT_EQ(row.name, "Evening spin");
  EXPECT_EQ(row.workout_name, "Sweet spot");
  // The choice names no FTP of its own, so the row falls back to the workout's 230.
  EXPECT_EQ(row.workout_ftp_w, 230);
  EXPECT_EQ(row.workout_plan, std::nullopt);
  EXPECT_TRUE(published());
  end_ride();
}

// One trigger at a time makes a single write fail. UPDATE OF fires only for statements that set
// the named column, so other writes go through and the error text tells which step broke.
TEST_F(RunnerTest, EachFailedWriteOfTheRowGivesItsTextPublishesNothingAndKillsTheServer) {
  catalogue->add_world_road("alps", loop_profile_json());
  struct Case {
    std::string trigger;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"BEFORE INSERT ON rides", "could not start recording the ride: "},
      {"BEFORE UPDATE OF ftp_w ON rides", "could not record the ride's numbers: "},
      {"BEFORE UPDATE OF ride_sha256 ON rides", "could not record the ride's road: "},
      {"BEFORE UPDATE OF workout_plan ON rides", "could not record the ride's workout plan: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trigger);
    StandinSettings settings;
    sql("CREATE TRIGGER fault " + c.trigger + " BEGIN SELECT RAISE(ABORT, 'injected'); END");
    // A catalogue road and a workout choice are both given here, so that there is a digest and a
    // plan to write and the later triggers have something to refuse.
    RideRequest request = local(RouteSource::RideFile{catalogue->folder() / "alps.ride.json"});
    request.workout.choice = WorkoutChoice{std::nullopt, nullptr};
    auto started = run(std::move(request));
    // Dropped before the checks, because the next case creates a trigger under the same name.
    sql("DROP TRIGGER fault");
    ASSERT_FALSE(started.has_value());
    EXPECT_THAT(started.error(), StartsWith(c.text));
    EXPECT_THAT(started.error(), HasSubstr("injected"));
    EXPECT_FALSE(published());
    EXPECT_THAT(server_children(), ::testing::IsEmpty());
    // The server had got as far as listening, so the refused connection afterwards shows that it
    // was ended and not that it was absent.
    const auto ports = listening_ports(settings.record_lines());
    ASSERT_EQ(ports.size(), 1U);
    EXPECT_FALSE(accepts_connections(ports[0]));
  }
}

TEST_F(RunnerTest, ARouteFileIsCheckedBeforeAnyServerStarts) {
  StandinSettings settings;
  const auto one_point = data.write("one.gpx", gpx_text({{46.5, 8.0, 600.0}}));
  auto started = run(local(RouteSource::RouteFile{one_point}));
  ASSERT_FALSE(started.has_value());
  // The runner puts its own prefix in front of the loader's full text, which is why the path
  // appears twice.
  EXPECT_EQ(started.error(), "invalid route file " + one_point.string() + ": route file " + one_point.string() +
                                 " is not a valid route: TooFewPoints");
  auto missing = run(local(RouteSource::RouteFile{data / "gone.gpx"}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "invalid route file " + (data / "gone.gpx").string() + ": could not read route file " +
                                 (data / "gone.gpx").string() + ": No such file or directory");
  EXPECT_TRUE(settings.events().empty());

  // A good one rides under its stem.
  const auto hill = data.write("hill.gpx", gpx_text(climb_track()));
  auto ridden = run(local(RouteSource::RouteFile{hill}));
  ASSERT_TRUE(ridden.has_value()) << ridden.error();
  EXPECT_EQ(ridden->route.name, "hill");
  end_ride();
}

TEST_F(RunnerTest, AJoinRefusedForTheProtocolLeavesTheMessageForTheUpdateNotice) {
  StandinSettings settings(
      R"({"join": "error", "join_error": {"message": "update to 23 or later", "reason": "protocol_mismatch"}})");
  { **state->update_required_text.lock() = "an earlier note"; }
  auto started = run(local(RouteSource::DefaultLoop{}));
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "ride client error: this build cannot talk to the server: update to 23 or later");
  EXPECT_EQ(locked_value(state->update_required_text), "update to 23 or later");
  EXPECT_FALSE(published());
  EXPECT_THAT(server_children(), ::testing::IsEmpty());

  StandinSettings refused(R"({"join": "error", "join_error": {"message": "the ride is full"}})");
  auto full = run(local(RouteSource::DefaultLoop{}));
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), "ride client error: the server rejected the join: the ride is full");
  // A refusal without the protocol_mismatch reason leaves the note as it was.
  EXPECT_EQ(locked_value(state->update_required_text), "update to 23 or later");
}

TEST_F(RunnerTest, AFailedRoadCheckSendsLeaveThenKillsTheServer) {
  struct Case {
    std::string script;
    std::string text;
  };
  catalogue->add_world_road("moor", loop_profile_json(), false);
  // Both names come from the server's reply, not from the request, which asks for the default loop
  // with check_road set.
  const std::vector<Case> cases = {
      {R"({"route_name": "nowhere"})", "this server is riding \"nowhere\", which is not a road you have"},
      {R"({"route_name": "moor"})", "this server is riding \"moor\", but its world has not been downloaded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    StandinSettings settings(c.script);
    auto started = run(local(RouteSource::DefaultLoop{}, true));
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), c.text);
    const auto lines = settings.record_lines();
    const auto messages = received(lines);
    // Exactly two messages: the check happens after the join, and a ride that fails it says Leave
    // before the server is ended.
    ASSERT_EQ(messages.size(), 2U);
    EXPECT_THAT(messages[0], StartsWith(R"({"Join":)"));
    EXPECT_EQ(messages[1], R"("Leave")");
    EXPECT_THAT(settings.events(), ::testing::Contains("remove"));
    EXPECT_THAT(server_children(), ::testing::IsEmpty());
    EXPECT_FALSE(published());
    EXPECT_TRUE(rides().empty());
  }

  // A catalogue that does not load fails the check the same way.
  catalogue_error = "no world catalogue found; looked in /nowhere";
  StandinSettings settings;
  auto started = run(local(RouteSource::DefaultLoop{}, true));
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "could not read the world catalogue: no world catalogue found; looked in /nowhere");
  // Leave is still the last message, so the failure of the catalogue came to light only after the
  // join had succeeded.
  EXPECT_EQ(received(settings.record_lines()).back(), R"("Leave")");
}

// ------------------------------------------------------------ the start lock

TEST_F(RunnerTest, TwoStartsAtOnceWaitTheirTurnAndGetDifferentPorts) {
  StandinSettings settings;
  LockHolder other;
  auto first = start(local(RouteSource::DefaultLoop{}));
  auto second = start(local(RouteSource::DefaultLoop{}));
  // Both starts are pending while the port is held, and the empty record shows that the waiting
  // happens before a server is launched.
  ASSERT_TRUE(driver.until([&] { return driver.clock.now() - began >= 200ms; }));
  EXPECT_FALSE(first.is_finished());
  EXPECT_FALSE(second.is_finished());
  EXPECT_TRUE(settings.events().empty());
  other.release();

  auto one = finish(first);
  auto two = finish(second);
  ASSERT_TRUE(one.has_value()) << one.error();
  ASSERT_TRUE(two.has_value()) << two.error();
  const auto lines = settings.record_lines();
  const auto ports = listening_ports(lines);
  ASSERT_EQ(ports.size(), 2U);
  EXPECT_NE(ports[0], ports[1]);
  // One server was started and listening before the other was started.
  std::vector<std::string> order;
  // Other events are filtered out, since only the interleaving matters: without the lock the two
  // launches could give start, start, listening, listening.
  for (const auto& e : settings.events()) {
    if (e == "start" || e == "listening") order.push_back(e);
  }
  EXPECT_THAT(order, ElementsAre("start", "listening", "start", "listening"));
  EXPECT_EQ(rides().size(), 2U);
  end_ride();
}

TEST_F(RunnerTest, AStartLockHeldForOverAMinuteFailsTheStart) {
  StandinSettings settings;
  LockHolder other;
  // Fast pace moves the virtual clock ahead, so the 60 s limit is reached without waiting a real
  // minute.
  auto started = run(local(RouteSource::DefaultLoop{}), Pace::Fast);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "the ride start lock 127.0.0.1:47878 stayed busy for 60s");
  EXPECT_GE(driver.clock.now() - began, 60s);
  EXPECT_TRUE(settings.events().empty());
}

// ------------------------------------------------------------ dropped starts

TEST_F(RunnerTest, ADroppedStartFreesTheLockAndReapsItsServer) {
  struct Case {
    std::string phase;
    std::optional<std::string> script;
    std::string reached;  // the record event that shows the phase
  };
  // Each script parks the start in one phase: a server that will not listen for 60 s holds it
  // before the join, and one that does not answer holds it inside the join.
  const std::vector<Case> cases = {
      {"Starting", R"({"listen_after_ms": 60000})", "start"},
      {"Joining", R"({"join": "silent"})", "recv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    StandinSettings settings(c.script);
    auto task = start(local(RouteSource::DefaultLoop{}));
    // Waiting for the recorded event makes sure the abort lands in the intended phase; one child
    // must exist then, or there would be nothing to reap.
    ASSERT_TRUE(driver.until([&] { return ::testing::Value(settings.events(), ::testing::Contains(c.reached)); }));
    ASSERT_THAT(server_children(), ::testing::SizeIs(1));
    task.abort();
    // The io is driven by this thread, so the task has to be finished before blocking_join() is
    // called on it.
    ASSERT_TRUE(driver.until([&] { return task.is_finished(); }));
    auto outcome = task.blocking_join();
    // An aborted task has no outcome value at all, which differs from a start that returned an
    // error.
    EXPECT_FALSE(outcome.has_value()) << (outcome.has_value() ? (outcome->has_value() ? "started" : outcome->error()) : "");
    EXPECT_EQ(try_bind(START_LOCK_PORT), 0);
    EXPECT_THAT(server_children(), ::testing::IsEmpty());
    EXPECT_FALSE(published());
  }

  // Locking: nothing was started, and the lock is not taken later.
  StandinSettings settings;
  LockHolder other;
  auto task = start(local(RouteSource::DefaultLoop{}));
  ASSERT_TRUE(driver.until([&] { return driver.clock.now() - began >= 50ms; }));
  // Aborted while still waiting for the port. After the holder lets go, a successful bind shows
  // that the dropped start has not claimed it.
  task.abort();
  ASSERT_TRUE(driver.until([&] { return task.is_finished(); }));
  other.release();
  EXPECT_EQ(try_bind(START_LOCK_PORT), 0);
  EXPECT_TRUE(settings.events().empty());
}

// ------------------------------------------------------------ remote rides

class RemoteRunnerTest : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    catalogue->add_world_road("alps", loop_profile_json());
  }
  // The test's own server goes first: it is a child of this process too.
  void TearDown() override {
    if (server) server->stop(1s);
    server.reset();
    RunnerTest::TearDown();
  }

  // The stand-in as a remote server over TLS, riding the catalogue's road.
  std::uint16_t start_remote(const std::string& script) {
    const auto script_file = dir.write("remote-script.json", script);
    // Script and record are passed on the command line, so inherited variables for them are
    // removed. NO_COLOR keeps colour codes out of the line that the pattern below reads.
    auto env = kestrun::testing::Environment::inherit()
                   .set("NO_COLOR", "1")
                   .unset("KESTRUN_LOG")
                   .unset("KESTRUN_STANDIN_SCRIPT")
                   .unset("KESTRUN_STANDIN_RECORD");
    // Port 0 lets the system choose a free port, which is then read back from the listening line.
    // Failure to find it returns 0, so callers check for that before they connect.
    server = kestrun::testing::ChildProcess::start(
        {server_program().string(), "--port", "0", "--tls-cert", authority.cert_file.string(), "--tls-key",
         authority.key_file.string(), "--route", (catalogue->folder() / "alps.ride.json").string(), "--pacers",
         "kelpin", "--script", script_file.string(), "--record", record_file.string()},
        env);
    auto line = server->wait_for_line("listening", 20s);
    if (!line) return 0;
    std::smatch match;
    static const std::regex port(R"(port=(\d+))");
    if (!std::regex_search(*line, match, port)) return 0;
    return static_cast<std::uint16_t>(std::stoul(match[1]));
  }

  std::vector<wire::Value> record() const {
    std::vector<wire::Value> out;
    std::istringstream in(read_file(record_file));
    for (std::string line; std::getline(in, line);) {
      // The file is read while the server may still be writing, so a line that does not parse yet
      // is skipped and can be picked up by a later call.
      if (auto value = wire::parse_value(line)) out.push_back(std::move(*value));
    }
    return out;
  }

  // Order matters: authority writes its files into dir, and trust then points the TLS test
  // variable at the resulting CA file.
  kestrun::testing::TempDir dir{"kestrun-remote"};
  Authority authority{dir};
  std::filesystem::path record_file = dir / "record.jsonl";
  ScopedEnv trust{std::string(transport::TEST_CA_FILE_VARIABLE), authority.ca_file.string()};
  std::unique_ptr<kestrun::testing::ChildProcess> server;
};

TEST_F(RemoteRunnerTest, ARemoteRideBindsNoPortPassesItsTicketAndIsRecorded) {
  const auto port = start_remote(R"({"require_ticket": "T-123"})");
  ASSERT_NE(port, 0);
  // Held throughout: a remote ride must never wait for it.
  LockHolder other;
  auto started = run(remote(port, "T-123", 1));
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(started->route.name, "alps");
  ASSERT_EQ(started->pacers.size(), 1U);
  EXPECT_EQ(started->pacers[0].catalogue_id, "kelpin");

  const auto messages = received(record());
  ASSERT_FALSE(messages.empty());
  EXPECT_THAT(messages[0], HasSubstr(R"("route":"alps")"));
  EXPECT_THAT(messages[0], HasSubstr(R"("ticket":"<masked>")"));
  EXPECT_THAT(messages[0], HasSubstr(R"("tow_to":1)"));
  EXPECT_EQ(read_file(record_file).find("T-123"), std::string::npos);

  const auto rows = rides();
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0].name, "Road alps");
  EXPECT_EQ(rows[0].ride_sha256, catalogue->find("alps")->ride_sha256);
  {
    auto slot = ride_slot_lock(*state);
    ASSERT_TRUE((*slot)->handle.has_value());
    // A remote ride has no child process to own, so the handle holds no server for end_ride() to
    // drop.
    EXPECT_FALSE((*slot)->handle->server.has_value());
  }
  end_ride();
}

TEST_F(RemoteRunnerTest, ASilentRemoteServerIsGivenThirtySecondsToAnswerJoin) {
  const auto port = start_remote(R"({"join": "silent"})");
  ASSERT_NE(port, 0);
  LockHolder other;
  auto task = start(remote(port, "T-1"));
  // Real pace until Join has gone out (the TLS handshake takes real time),
  // then virtual time runs on.
  ASSERT_TRUE(driver.until([&] { return !received(record()).empty(); }));
  auto started = finish(task, Pace::Fast);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(),
            "ride client error: transport error: I/O error: the server sent no Joined in reply to the Join");
  EXPECT_GE(driver.clock.now() - began, 30s);
  // The bound leaves 2 s over for connecting and the handshake, which count from began as well.
  EXPECT_LT(driver.clock.now() - began, 32s);
  EXPECT_FALSE(published());
}

TEST_F(RemoteRunnerTest, ARemoteRoadIsAlwaysChecked) {
  const auto port = start_remote(R"({"ride_sha256": "0000"})");
  ASSERT_NE(port, 0);
  // The remote request carries no switch for the check, unlike a local one, and the server's
  // digest 0000 differs from the one of alps.
  auto started = run(remote(port, "T-1"));
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "this server is riding a different version of \"alps\" than you have");
  // The record belongs to another process that outlives the start, so Leave may turn up in it a
  // moment after the error is returned.
  ASSERT_TRUE(driver.until([&] { return received(record()).size() >= 2; }));
  EXPECT_EQ(received(record()).back(), R"("Leave")");
  EXPECT_TRUE(rides().empty());
}

}  // namespace
}  // namespace kestrun::client
