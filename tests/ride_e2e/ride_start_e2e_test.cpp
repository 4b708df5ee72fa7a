// start_ride end to end: the application core set up on a private XDG
// folder, commands called by name with JSON arguments as the bridge calls
// them, the services stand-in (directory and sign-in over HTTPS with a test
// authority) granting roads on ride server stand-ins on loopback, and the
// mock BlueZ's FTMS trainer paired with connect_trainer. The fixture roads'
// world files are not GPX: road points come from their ride profiles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kestrun/client/app/app.hpp"
#include "kestrun/client/base/page_events.hpp"
#include "kestrun/client/app/setup.hpp"
#include "kestrun/client/commands/dispatch.hpp"
#include "kestrun/client/devices/devices.hpp"
#include "kestrun/client/devices/ride_devices.hpp"
#include "kestrun/client/online/directory.hpp"
#include "kestrun/client/online/identity.hpp"
#include "kestrun/client/session/ride_events.hpp"
#include "kestrun/client/session/shell.hpp"
#include "kestrun/runtime/log.hpp"
#include "kestrun/client/store/store.hpp"
#include "kestrun/hardware/ble/bluez.hpp"
#include "kestrun/hardware/ble/scenario.hpp"
#include "kestrun/identity/store.hpp"
#include "kestrun/runtime/runtime.hpp"
#include "kestrun/testing/child_process.hpp"
#include "kestrun/testing/services_standin.hpp"
#include "kestrun/transport/tls.hpp"
#include "kestrun/wire/text.hpp"
#include "kestrun/wire/write.hpp"
#include "mock_bluez.hpp"
#include "ride/ride_fixtures.hpp"

namespace kestrun::client {
namespace {

using namespace std::chrono_literals;
using hardware::Bytes;
using hardware::mock_bluez::gv_string;
using kestrun::testing::ScopedEnv;
using ::testing::HasSubstr;
using wire::Value;
namespace sc = hardware::scenario;

// The address connect_trainer pairs and the one simulation_writes asks the mock bus about. SetUp
// gives the scenario's trainer no address of its own, so this has to agree with what ftms_trainer
// builds by default.
const std::string kTrainer = "F3:1A:2B:3C:4D:5E";
// Expected in the refusal of a second start on a trainer that is already riding.
const std::string kTrainerName = "Wahoo KICKR 1A2B";
// The tail of a refusal's detail. Tests that compare a detail in full append it, so a build with
// another version number needs it changed here too.
constexpr std::string_view kSuffix = " (Dovozudi 0.17.1)";

// The kept sign-in, in memory.
class KeptSignIn final : public identity::SessionStore {
 public:
  // Starts out holding a session, so the application under test finds a sign-in without going
  // through the sign-in flow.
  explicit KeptSignIn(identity::Wire wire) : kept_(std::move(wire)) {}
  // Returns a copy made under the lock. An empty optional, as after clear(), means that nothing is
  // kept and is not an error.
  expected<std::optional<identity::Wire>, identity::SessionStoreError> load() override {
    std::lock_guard lock(mutex_);
    return kept_;
  }
  expected<void, identity::SessionStoreError> save(const identity::Wire& wire) override {
    std::lock_guard lock(mutex_);
    kept_ = wire;
    return {};
  }
  expected<void, identity::SessionStoreError> clear() override {
    std::lock_guard lock(mutex_);
    kept_.reset();
    return {};
  }

 private:
  std::mutex mutex_;
  std::optional<identity::Wire> kept_;
};

// One call's answer, waited for on the test's thread.
struct Pending {
  // Guards got, which the reply writes and the test's thread reads.
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<webshell::Answer> got;

  // Looks without waiting, for start_on_virtual_time, which has to keep moving the clock while the
  // answer is still out.
  bool ready() {
    std::lock_guard lock(mutex);
    return got.has_value();
  }
  // Waits in real time. Past the limit it gives an error answer saying "no answer" instead of
  // hanging, so a test expecting a value fails with that text. The answer is copied out, so a
  // second wait gives it again.
  webshell::Answer wait(std::chrono::seconds limit = 60s) {
    std::unique_lock lock(mutex);
    // The predicate is checked before sleeping, so an answer that came before the wait is not
    // missed, and a spurious wake does not end it.
    changed.wait_for(lock, limit, [&] { return got.has_value(); });
    return got.value_or(webshell::Answer::of_error(Value("no answer")));
  }
};

// Hands the command over and returns at once. The reply's closure shares ownership of the Pending,
// so an answer that comes after the test has stopped waiting still has somewhere to go.
std::shared_ptr<Pending> call(const webshell::AppHandle& app, const std::string& name, Value payload) {
  auto pending = std::make_shared<Pending>();
  webshell::Call c{name, std::move(payload), "main", webshell::Reply(name, [pending](webshell::Answer a) {
                     std::lock_guard lock(pending->mutex);
                     pending->got = std::move(a);
                     pending->changed.notify_all();
                   })};
  // A command that is not dispatched fails the test under its name but does not stop it. The
  // Pending still goes back, and its wait then ends at the limit if no reply came.
  EXPECT_TRUE(dispatch_command(app, c)) << name;
  return pending;
}

// The views the ride's callback saw: their ticks and when they came.
class SeenViews {
 public:
  // Both vectors grow under one lock, so entry i of the times belongs to entry i of the ticks.
  void add(std::uint64_t tick) {
    std::lock_guard lock(mutex_);
    ticks_.push_back(tick);
    at_.push_back(std::chrono::steady_clock::now());
  }
  // A copy, so a test can walk the ticks while more views arrive.
  std::vector<std::uint64_t> ticks() const {
    std::lock_guard lock(mutex_);
    return ticks_;
  }
  // Views a second over the last `span` of views.
  double rate() const {
    std::lock_guard lock(mutex_);
    // Fewer than two views have no gap to measure.
    if (at_.size() < 2) return 0.0;
    const double seconds = std::chrono::duration<double>(at_.back() - at_.front()).count();
    // Views from first to last have one gap fewer than their number: 61 views over 3 s give 60 / 3
    // = 20.0. Views that all carry the same time give 0 instead of a division by zero.
    return seconds > 0 ? static_cast<double>(at_.size() - 1) / seconds : 0.0;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint64_t> ticks_;
  std::vector<std::chrono::steady_clock::time_point> at_;
};

// Every update_required the flow emitted, as JSON, and every other event
// with its name.
class SeenEvents {
 public:
  // The sink holds a pointer to this object, so the object must outlive the seams it is put into.
  // It reports success for every event, so the sender sees each one as delivered.
  client::PageEventSink sink() {
    return [this](std::string_view name, std::string_view json) -> expected<void, std::string> {
      std::lock_guard lock(mutex_);
      // The two lists do not overlap: named("update_required") is empty even after such an event,
      // and events() is the way to read them.
      if (name == "update_required") events_.emplace_back(json);
      else all_.emplace_back(name, json);
      return {};
    };
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The payloads of one event, in the order they came.
  std::vector<std::string> named(std::string_view name) const {
    // Returns copies, so the result stays as it was while the ride goes on sending.
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [n, json] : all_) {
      if (n == name) out.push_back(json);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<std::pair<std::string, std::string>> all_;
};

// A ride server stand-in on a free loopback port, riding a catalogue road.
struct RideServer {
  // Writes the script to a file, starts the server and waits up to 20 s for the line with its
  // port. If that line does not come, port stays 0, which SetUp asserts against.
  RideServer(const std::filesystem::path& ride_file, const std::string& script, kestrun::testing::TempDir& dir,
             const std::string& name, const std::vector<std::string>& extra = {})
      : record(dir / (name + ".record.jsonl")) {
    const auto script_file = dir.write(name + ".script.json", script);
    // The child inherits the test's environment, in which the fixture has set KESTRUN_LOG to
    // "off", so that is taken out again here. The script and record variables go too, leaving the
    // arguments below to decide both.
    auto env = kestrun::testing::Environment::inherit()
                   .set("NO_COLOR", "1")
                   .unset("KESTRUN_LOG")
                   .unset("KESTRUN_STANDIN_SCRIPT")
                   .unset("KESTRUN_STANDIN_RECORD");
    // Port 0 lets the system pick a free port, so several servers, and several test runs, do not
    // collide. The port it picked is read back from the output.
    std::vector<std::string> argv{testing::server_program().string(), "--port", "0", "--route", ride_file.string(),
                                  "--script", script_file.string(), "--record", record.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    child = kestrun::testing::ChildProcess::start(argv, env);
    if (auto line = child->wait_for_line("listening", 20s)) {
      std::smatch match;
      static const std::regex port_field(R"(port=(\d+))");
      // A line holding "port=45123" gives 45123; a line without the field leaves port at 0.
      if (std::regex_search(*line, match, port_field)) port = static_cast<std::uint16_t>(std::stoul(match[1]));
    }
  }
  ~RideServer() {
    if (child) child->stop(1s);
  }

  // Reads the whole record again on each call, so it can be polled while the server writes. A line
  // that does not parse, such as a last line still being written, is skipped and turns up on a
  // later read.
  std::vector<Value> lines() const {
    std::vector<Value> out;
    std::istringstream in(testing::read_file(record));
    for (std::string line; std::getline(in, line);) {
      if (auto value = wire::parse_value(line)) out.push_back(std::move(*value));
    }
    return out;
  }
  // The messages of one direction ("recv", "send"), as parsed JSON.
  std::vector<Value> messages(std::string_view event) const {
    // Copies the messages out, because the parsed lines they sit in last only for this call.
    std::vector<Value> out;
    for (const auto& line : lines()) {
      const auto* e = line.find("event");
      const auto* message = line.find("message");
      if (e != nullptr && e->as_string() == event && message != nullptr) out.push_back(*message);
    }
    return out;
  }
  // Counts the connections the server recorded; 0 shows that a start was refused before it reached
  // this server.
  std::size_t connections() const {
    std::size_t n = 0;
    for (const auto& line : lines()) {
      if (const auto* e = line.find("event"); e != nullptr && e->as_string() == "connect") ++n;
    }
    return n;
  }

  std::filesystem::path record;
  std::unique_ptr<kestrun::testing::ChildProcess> child;
  // Stays 0 until the server has said where it listens.
  std::uint16_t port = 0;
};

// The grade as it stands on the wire, in the FTMS unit of 0.01 %: 300 is 3.00 %.
struct SimulationWrite {
  std::int16_t grade = 0;
};

// Asks the mock bus for what was written to the trainer's control point and keeps the simulation
// commands. A reply that is not a JSON array gives an empty list, so a caller that polls just
// tries again.
std::vector<SimulationWrite> simulation_writes(hardware::mock_bluez::MockBus& bus) {
  auto json = wire::parse_value(hardware::mock_bluez::reply_string(bus.mock(
      "GetWrites", "(" + gv_string(kTrainer) + ", " + gv_string(hardware::gatt::control_point.text()) + ")")));
  std::vector<SimulationWrite> out;
  if (!json || !json->is_array()) return out;
  for (const auto& entry : json->as_array()) {
    Bytes value;
    for (const auto& b : entry.find("value")->as_array()) value.push_back(static_cast<std::uint8_t>(b.as_u64()));
    // An FTMS Set Indoor Bike Simulation Parameters command is op code 0x11 followed by six bytes.
    // Other control point writes, such as the request for control, are passed over.
    if (value.size() != 7 || value[0] != 0x11) continue;
    // The grade is a little-endian signed 16-bit number after the op code and the wind speed.
    // Bytes 0x9C 0xFF join to 0xFF9C and, read as signed, give -100, a descent of 1.00 %. Without
    // the cast through 16 bits a descent would come out as a steep climb.
    out.push_back({static_cast<std::int16_t>(static_cast<std::uint16_t>(value[3] | (value[4] << 8U)))});
  }
  return out;
}

// Polls a condition in real time, about every 20 ms, for things other threads and processes bring
// about. The check runs many times, so it must not change what it looks at.
template <class Check>
bool eventually(Check check, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (check()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts. It also means the check runs at least once, even with a limit of zero.
  return check();
}

class StartRideEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    sc::Scenario scenario;
    sc::TrainerOptions trainer;
    // The trainer's 200 W is the figure the tests look for later in Input messages, snapshots,
    // samples and power bests.
    trainer.script = {{200, 90}};
    scenario.devices = {sc::ftms_trainer(trainer)};
    bus.load(scenario);

    // Each road's world is a file that is not GPX; the entry's GPX and
    // ride profile are what the start reads.
    for (const auto* road :
         {"harbour-loop", "silent-loop", "old-build-loop", "closed-loop", "long-loop", "drop-loop", "gone-loop"}) {
      catalogue->add_world_road(road, testing::loop_profile_json());
      catalogue->set_gpx(road, std::string(road) + ".gpx", testing::gpx_text(testing::climb_track(40)));
    }
    // The harbour's server ends the ride by itself after 8 s.
    harbour = std::make_unique<RideServer>(catalogue->folder() / "harbour-loop.ride.json",
                                           R"({"events": [{"after": 160, "do": "finish"}]})", dir, "harbour");
    // Takes the Join and does not answer it, so a start on this road ends by its own time limit.
    silent = std::make_unique<RideServer>(catalogue->folder() / "silent-loop.ride.json", R"({"join": "silent"})", dir,
                                          "silent");
    // Refuses the Join. The text "v99" comes back both in the refusal's detail and in the
    // update_required event.
    old_build = std::make_unique<RideServer>(
        catalogue->folder() / "old-build-loop.ride.json",
        R"({"join": "error", "join_error": {"message": "v99", "reason": "protocol_mismatch"}})", dir, "old-build");
    // Twenty ride seconds a second, for rides of minutes.
    long_ride = std::make_unique<RideServer>(catalogue->folder() / "long-loop.ride.json", R"({"events": []})", dir,
                                             "long", std::vector<std::string>{"--time-scale", "20"});
    ASSERT_NE(long_ride->port, 0);
    // Away for 6 s after 3 s, keeping the rider for a rejoin meanwhile.
    drop = std::make_unique<RideServer>(catalogue->folder() / "drop-loop.ride.json",
                                        R"({"events": [{"after": 60, "do": "down", "ms": 6000}]})", dir, "drop",
                                        std::vector<std::string>{"--linger-ms", "20000"});
    ASSERT_NE(drop->port, 0);
    // Gone for good after 5 s.
    gone = std::make_unique<RideServer>(catalogue->folder() / "gone-loop.ride.json",
                                        R"({"events": [{"after": 100, "do": "down", "ms": 3600000}]})", dir, "gone");
    ASSERT_NE(gone->port, 0);
    ASSERT_NE(harbour->port, 0);
    ASSERT_NE(silent->port, 0);
    ASSERT_NE(old_build->port, 0);
    // A port with no server started on it, for the road whose connection must fail.
    auto closed = allocate_local_port();
    ASSERT_TRUE(closed);

    auto road = [](const std::string& id, const std::string& name, std::uint16_t port) {
      return std::vector<std::string>{"--road", id + "=" + name + "@127.0.0.1:" + std::to_string(port)};
    };
    std::vector<std::string> args;
    for (const auto& r : {road("harbour-loop", "Harbour Loop", harbour->port), road("silent-loop", "Silent", silent->port),
                          road("old-build-loop", "Old", old_build->port), road("closed-loop", "Closed", *closed),
                          road("long-loop", "Long Loop", long_ride->port), road("drop-loop", "Drop", drop->port),
                          road("gone-loop", "Gone", gone->port)}) {
      args.insert(args.end(), r.begin(), r.end());
    }
    services = std::make_unique<kestrun::testing::ServicesStandIn>(args);
    trust.emplace(std::string(transport::TEST_CA_FILE_VARIABLE), services->ca_file());
    signin.emplace(std::string(SIGNIN_URL_VARIABLE), services->signin_url());
    directory.emplace(std::string(DIRECTORY_URL_VARIABLE), services->directory_url());

    auto tokens = wire::parse_value(services->tokens("u1"));
    ASSERT_TRUE(tokens);
    kept = std::make_shared<KeptSignIn>(
        identity::Wire{"u1", tokens->find("refresh_token")->as_string(), std::chrono::system_clock::now()});

    // An empty callback leaves the application's own in place, and a null clock means real time.
    // Here the view callback counts ticks into views; tests that read "snapshot" events switch
    // with use_real_events or use the virtual clock.
    set_ride_start_seams(RideStartSeams{
        .load_catalogue = [c = catalogue]() -> expected<SharedCatalogue, CatalogueError> { return SharedCatalogue(c); },
        .load_route_for_riding = {},
        .view_callback = [this](const RideClock&) { return ViewCallback([this](const RideView& v) { views.add(v.tick); }); },
        .spawn_listeners = {},
        .clock = nullptr,
        .events = events.sink(),
    });

    SetupSeams seams;
    // Ignores the names it is asked for and gives the in-memory store, so no test touches the
    // desktop's keyring.
    seams.open_keyring = [this](std::string_view, std::string_view)
        -> expected<std::shared_ptr<identity::SessionStore>, identity::SessionStoreError> { return kept; };
    // Takes no inhibition, so a test run does not keep the machine awake.
    seams.keep_awake = [](std::string_view) { return std::optional<webshell::Inhibition>(); };
    // The running executable is the test itself, so the application is pointed at the real program
    // in the build's folder.
    seams.executable_path = []() -> expected<std::filesystem::path, std::string> {
      return kestrun::testing::bin_dir() / "dovozudi";
    };
    auto set_up = setup_application(app, false, seams);
    ASSERT_TRUE(set_up) << set_up.error().text;
  }

  void TearDown() override {
    // The ride goes first: its callbacks hold pointers into this fixture and must have stopped
    // before the members are destroyed. Clearing the seams after that keeps the next test from
    // picking up this one's clock, catalogue and sink.
    end_ride();
    set_ride_start_seams({});
  }

  RideSessionState& ride() { return app.state().get<RideSessionState>(); }

  // The page's full arguments; the optional keys null.
  static Value start_args(const std::string& route_id, const std::string& trainer_id = kTrainer) {
    // Some of these come back in the first test, which looks for the name, 70 kg, the FTP of 250
    // and jersey 3 in the Join the server received.
    auto args = wire::parse_value(R"({"difficulty": 0.5, "gears": null, "rider_name": "Ada", "rider_mass_kg": 70,
        "bike_mass_kg": 9, "cda": 0.3, "ftp_w": 250, "ftp_set_by_rider": true,
        "kit": {"jersey": 3, "shorts": 0, "sock": 0, "shoe": 0, "helmet": 1, "glasses": 0, "skin": 2, "frame": 0,
                "bike": 4},
        "pacer_id": null, "workout_id": null, "join_friend": null})");
    args->insert("route_id", Value(route_id));
    args->insert("trainer_id", Value(trainer_id));
    return *args;
  }

  void connect_trainer() {
    auto paired = call(app, "connect_trainer", wire::parse_value(R"({"id": ")" + kTrainer + R"("})").value())->wait();
    ASSERT_EQ(paired.kind, webshell::Answer::Kind::Value) << wire::to_json_text(paired.value);
  }

  // The trainer's slot as the device session holds it, or nothing when no trainer is kept. The
  // slot is copied, so a test can ask about the claim after the lock is gone.
  std::optional<TrainerSlot> held_trainer() {
    // The lock is awaited, so this runs as a coroutine on the shared runtime while the test's
    // thread blocks. The session is passed as an argument, which puts the reference in the
    // coroutine's frame and makes nothing depend on the lambda's lifetime.
    return runtime::Runtime::shared().block_on([](DeviceSession& s) -> asio::awaitable<std::optional<TrainerSlot>> {
      auto keepers = co_await s.trainer_keepers.lock();
      if (!*keepers) co_return std::nullopt;
      co_return copy_trainer_slot((*keepers)->slot);
    }(*ride().devices));
  }

  // {sentence, detail} of a refused start.
  static std::pair<std::string, std::string> refusal(const webshell::Answer& answer) {
    // An answer that is not an error fails the test here. An error that is plain text, such as the
    // "no answer" of Pending, gives two empty strings, and the caller's comparison then fails.
    EXPECT_EQ(answer.kind, webshell::Answer::Kind::Error) << wire::to_json_text(answer.value);
    if (answer.kind != webshell::Answer::Kind::Error || !answer.value.is_object()) return {};
    return {answer.value.find("sentence")->as_string(), answer.value.find("detail")->as_string()};
  }

  // The ride's seams with the fixture's catalogue and its virtual clock.
  RideStartSeams seams_on_virtual_clock() {
    // Views go to the application's own callback here, so they show up as "snapshot" events and
    // not in views.
    return RideStartSeams{
        .load_catalogue = [c = catalogue]() -> expected<SharedCatalogue, CatalogueError> { return SharedCatalogue(c); },
        .load_route_for_riding = {},
        .view_callback = {},
        .spawn_listeners = {},
        .clock = &virtual_clock,
        .events = events.sink(),
    };
  }

  // A start on virtual time for the runner: the clock moves a second
  // each few milliseconds once `ready` holds, until the answer comes.
  webshell::Answer start_on_virtual_time(Value args, const std::function<bool()>& ready, runtime::Duration* waited) {
    runtime::VirtualClock& clock = virtual_clock;
    RideStartSeams seams = seams_on_virtual_clock();
    // Set before the call, so that the start takes the virtual clock from the seams.
    set_ride_start_seams(seams);
    auto pending = call(app, "start_ride", std::move(args));
    const runtime::Instant began = clock.now();
    // A limit in real time, so a start that never answers ends the loop even though virtual time
    // is capped.
    const auto real_deadline = std::chrono::steady_clock::now() + 60s;
    while (!pending->ready() && std::chrono::steady_clock::now() < real_deadline) {
      std::this_thread::sleep_for(5ms);
      // The clock stands still until `ready` holds, so the time measured begins there. The real 5
      // ms between steps let the runner act on a timer before the next second passes, and the 90 s
      // cap stops the clock if no answer comes.
      if (ready() && clock.now() - began < 90s) clock.advance(1s);
    }
    // Virtual time passed up to the answer, in whole steps of a second.
    if (waited != nullptr) *waited = clock.now() - began;
    // The answer is normally there already; this matters only after the real deadline, when it
    // gives one more second.
    auto answer = pending->wait(1s);
    // Back to real time and the counting view callback, as SetUp left them, so the next start in
    // the same test does not hang on a clock nobody moves.
    seams.clock = nullptr;
    seams.view_callback = [this](const RideClock&) {
      return ViewCallback([this](const RideView& v) { views.add(v.tick); });
    };
    set_ride_start_seams(seams);
    return answer;
  }

  // The application's own snapshot callback and listeners, every event
  // caught by the seams.
  void use_real_events() {
    set_ride_start_seams(RideStartSeams{
        .load_catalogue = [c = catalogue]() -> expected<SharedCatalogue, CatalogueError> { return SharedCatalogue(c); },
        .load_route_for_riding = {},
        .view_callback = {},
        .spawn_listeners = {},
        .clock = nullptr,
        .events = events.sink(),
    });
  }

  // Events are kept in the order they came, so the last one is the newest. Before the first
  // snapshot this is 0.
  std::uint64_t last_snapshot_tick() const {
    auto all = events.named("snapshot");
    if (all.empty()) return 0;
    return wire::parse_value(all.back())->find("tick")->as_u64();
  }
  // Waits until the server's ride has gone `ride_s` seconds further.
  bool ride_on_for(std::uint64_t ride_s) {
    const std::uint64_t from = last_snapshot_tick();
    // The server counts 20 ticks to a ride second, so 121 ride seconds are 2420 ticks. On the long
    // road, which runs at twenty times the pace, that takes about 6 s of real time; the 60 s limit
    // is real time too.
    return eventually([&] { return last_snapshot_tick() >= from + ride_s * 20; }, 60s);
  }

  // The paths the services stand-in was asked for.
  std::vector<std::string> service_paths() {
    // The log grows over the whole test and holds the start's own requests as well, so tests note
    // its length first and look only at what comes after.
    std::vector<std::string> out;
    auto log = wire::parse_value(services->control("GET", "/log").body);
    if (!log) return out;
    for (const auto& request : log->find("requests")->as_array()) out.push_back(request.find("path")->as_string());
    return out;
  }

  // Ends a running ride as the end of a ride will: out of the slot, the
  // core stopped and waited for, the handle dropped.
  void end_ride() {
    // TearDown also runs when SetUp stopped early, and the ride state may not be registered then.
    if (!app.state().try_get<RideSessionState>()) return;
    std::optional<RideHandle> handle;
    {
      // The handle is taken out under the slot's lock, and the lock is given up before the wait
      // below, so nothing that needs the slot is held up while the core stops.
      auto slot = ride_slot_lock(ride());
      if (!slot) return;
      handle = std::move((*slot)->handle);
      (*slot)->handle.reset();
      (*slot)->running = false;
    }
    // No ride was running, or the test's own finish already took it.
    if (!handle) return;
    handle->stop->send(true);
    // A copy of the receiver, which stays usable when the handle is dropped.
    auto done = *handle->done;
    EXPECT_TRUE(eventually([&] { return *done.borrow(); }, 20s));
    // Dropped only after the core has reported that it is done.
    handle.reset();
  }

  // Declared first, so it is destroyed last: the servers' records and the application's XDG
  // folders are inside it.
  kestrun::testing::TempDir dir{"kestrun-start-ride-e2e"};
  // Kept for the whole test: a task the runner left may still sleep on it.
  runtime::VirtualClock virtual_clock{runtime::Runtime::shared().io()};
  // Members are built in this order, so the folders are in the environment before the application
  // is set up, and the rider's own data, cache and settings are left alone.
  ScopedEnv data_home{"XDG_DATA_HOME", (dir / "data").string()};
  ScopedEnv cache_home{"XDG_CACHE_HOME", (dir / "cache").string()};
  ScopedEnv config_home{"XDG_CONFIG_HOME", (dir / "config").string()};
  ScopedEnv quiet{"KESTRUN_LOG", "off"};
  hardware::mock_bluez::MockBus bus;
  std::shared_ptr<testing::FolderCatalogue> catalogue = std::make_shared<testing::FolderCatalogue>();
  // Destroyed after the application handle, which is declared further down, so a ride server does
  // not vanish before it.
  std::unique_ptr<RideServer> harbour, silent, old_build, long_ride, drop, gone;
  std::unique_ptr<kestrun::testing::ServicesStandIn> services;
  std::optional<ScopedEnv> trust, signin, directory;
  std::shared_ptr<KeptSignIn> kept;
  SeenViews views;
  SeenEvents events;
  webshell::AppHandle app;
};

// Follows one ride through every party to it: the answer, the directory's log, the server's
// record, the stored row, the trainer's writes and the trainer's claim. It uses SetUp's seams, so
// views are counted in `views`.
TEST_F(StartRideEndToEnd, AGrantedRoadRidesOnItsServerWithTheTrainerAndTheServerEndingTheRideFreesTheTrainer) {
  connect_trainer();
  auto answer = call(app, "start_ride", start_args("harbour-loop"))->wait();
  ASSERT_EQ(answer.kind, webshell::Answer::Kind::Value) << wire::to_json_text(answer.value);

  // The route is the server's own Joined route (its record leaves the
  // points out and counts them).
  const auto lines = harbour->lines();
  // Points into `lines`, which therefore has to stay alive as long as the checks below use it.
  const Value* joined = nullptr;
  std::uint64_t joined_points = 0;
  for (const auto& line : lines) {
    const Value* message = line.find("message");
    if (message != nullptr && (joined = message->find("Joined")) != nullptr) {
      joined_points = line.find("points")->as_u64();
      break;
    }
  }
  ASSERT_NE(joined, nullptr);
  const Value& route = *answer.value.find("route");
  EXPECT_EQ(*route.find("name"), *joined->find("route")->find("name"));
  EXPECT_EQ(*route.find("loops"), *joined->find("route")->find("loops"));
  EXPECT_EQ(route.find("points")->as_array().size(), joined_points);
  EXPECT_GT(joined_points, 0u);

  // The directory saw the session asked for with an ID token.
  auto log = wire::parse_value(services->control("GET", "/log").body);
  ASSERT_TRUE(log);
  bool session_with_token = false;
  for (const auto& request : log->find("requests")->as_array()) {
    if (request.find("path")->as_string() != "/v1/session") continue;
    EXPECT_EQ(request.find("method")->as_string(), "POST");
    // The log keeps the body as text, so the JSON inside it is parsed a second time.
    auto body = wire::parse_value(request.find("body")->as_string());
    session_with_token = body && body->find("id_token") && !body->find("id_token")->as_string().empty();
  }
  EXPECT_TRUE(session_with_token);

  // Join: the grant's ticket (masked in the record), the road, the rider.
  const auto received = harbour->messages("recv");
  ASSERT_FALSE(received.empty());
  // Join has to be the very first message on the connection.
  const Value* join = received[0].find("Join");
  ASSERT_NE(join, nullptr) << wire::to_json_text(received[0]);
  EXPECT_EQ(join->find("route")->as_string(), "harbour-loop");
  EXPECT_EQ(join->find("ticket")->as_string(), "<masked>");
  // With join_friend null the key must be missing altogether: a key sent as null would still be
  // found.
  EXPECT_EQ(join->find("tow_to"), nullptr);
  const std::string rider = wire::to_json_text(*join->find("rider"));
  EXPECT_THAT(rider, HasSubstr(R"("name":"Ada")"));
  EXPECT_THAT(rider, HasSubstr(R"("rider_kg":70)"));
  // The page's arguments hold no crr, so this value is filled in on the way to the server; the
  // other fields checked here come from start_args.
  EXPECT_THAT(rider, HasSubstr(R"("crr":0.005)"));
  EXPECT_THAT(rider, HasSubstr(R"("ftp_w":250)"));
  EXPECT_THAT(rider, HasSubstr(R"("jersey":3)"));

  // One row, not finished, under the catalogue's name, with the kept lease.
  {
    // Scoped, so the store's lock is released before the ride goes on.
    auto db = ride().store->lock();
    auto rows = select_rides(**db);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_FALSE((*rows)[0].finished);
    EXPECT_EQ((*rows)[0].name, "Road harbour-loop");
    // The row must carry the same lease that the ride's state holds, and an empty one does not
    // count.
    const auto lease = testing::locked_value(ride().lease);
    ASSERT_TRUE(lease && !lease->empty());
    EXPECT_EQ((*rows)[0].lease, lease);
  }

  // The rider sets off: views come at the server's pace in tick order, the
  // grade goes to the trainer and its power to the server.
  {
    // Sends go straight through the handle where the later tests call ride_go. The scope gives the
    // slot back at once.
    auto slot = ride_slot_lock(ride());
    ASSERT_TRUE(slot && (*slot)->handle);
    (*slot)->handle->go->send(true);
  }
  EXPECT_TRUE(eventually([&] { return views.ticks().size() >= 60; }, 20s));
  const auto ticks = views.ticks();
  // Strictly rising: a tick seen twice fails as well as one out of order.
  for (std::size_t i = 1; i < ticks.size(); ++i) ASSERT_GT(ticks[i], ticks[i - 1]) << "view " << i;
  // The server's pace is 20 a second; the wide bounds leave room for a busy machine.
  EXPECT_GT(views.rate(), 12.0);
  EXPECT_LT(views.rate(), 30.0);
  EXPECT_TRUE(eventually([&] { return simulation_writes(bus).size() >= 2; }, 20s));
  EXPECT_TRUE(eventually(
      [&] {
        // 200 W is the power the scenario's trainer reports, so finding it in an Input shows the
        // whole way from Bluetooth to the server.
        for (const auto& m : harbour->messages("recv")) {
          if (const Value* input = m.find("Input"); input && input->find("power_w")->as_u64() == 200) return true;
        }
        return false;
      },
      20s));

  // A second start while this one runs on the same trainer.
  auto slot = held_trainer();
  ASSERT_TRUE(slot);
  EXPECT_TRUE(trainer_being_ridden(*slot));

  // The server ends the ride by itself: the claim is released, though the
  // ride is still in the slot until it is finished.
  auto done = *ride_slot_lock(ride()).value()->handle->done;
  ASSERT_TRUE(eventually([&] { return *done.borrow(); }, 30s));
  // Polled, because the claim may be released a moment after the ride reports that it is done.
  EXPECT_TRUE(eventually([&] { return !trainer_being_ridden(*slot); }, 5s));
  // The trainer is free by now, so this refusal comes from the ride still in the slot and not from
  // the trainer.
  auto again = refusal(call(app, "start_ride", start_args("harbour-loop"))->wait());
  EXPECT_EQ(again.second, "a ride is already running — finish it before starting another" + std::string(kSuffix));
}

// Works through the causes of a refusal one by one on a single application. Signing out comes
// last, because no start after it could reach the later causes.
TEST_F(StartRideEndToEnd, RefusedStartsAnswerTheRidersSentence) {
  connect_trainer();
  const std::string unreachable =
      "Dovozudi can't be reached right now. Check that you're online, then try again in a few minutes.";
  const std::string out_of_date = "Your version of Dovozudi is out of date. Please update the game, then try again.";

  // A road the grant lacks: no connection to any server.
  auto lacking = refusal(call(app, "start_ride", start_args("nowhere-loop"))->wait());
  EXPECT_EQ(lacking, (std::pair<std::string, std::string>{"This road isn't open right now. Please pick another road.",
                                                          "This road isn't open for live riding right now." +
                                                              std::string(kSuffix)}));
  EXPECT_EQ(harbour->connections() + silent->connections() + old_build->connections(), 0u);

  // The simulated trainer.
  auto simulated = refusal(call(app, "start_ride", start_args("harbour-loop", "simulated"))->wait());
  EXPECT_EQ(simulated.second, "No trainer is paired — pair one in Devices to ride." + std::string(kSuffix));
  // The detail names the cause, while the rider gets the general sentence.
  EXPECT_EQ(simulated.first,
            "Something went wrong starting your ride. Please try again. If it keeps happening, send us the details "
            "below.");

  // A silent server: a second start meanwhile finds the trainer riding;
  // the first gives up 30 s of virtual time after Join.
  std::shared_ptr<Pending> second;
  runtime::Duration waited{};
  // The clock may move only once the server has the Join and the second start has been answered.
  // The 30 s are thus counted from the Join, and the second start is judged while the first is
  // still waiting.
  auto silence = refusal(start_on_virtual_time(
      start_args("silent-loop"),
      [&] {
        if (silent->messages("recv").empty()) return false;
        // `ready` is polled many times, so the second start is made only on the first pass.
        if (!second) second = call(app, "start_ride", start_args("harbour-loop"));
        return second->ready();
      },
      &waited));
  EXPECT_EQ(silence.first, unreachable) << silence.second;
  // The clock moves in whole seconds and the answer is noticed a few real milliseconds late, so it
  // can overshoot by a step or more; 33 s leaves room for three.
  EXPECT_GE(waited, 30s);
  EXPECT_LE(waited, 33s);
  auto riding = refusal(second->wait());
  EXPECT_EQ(riding.first,
            "Dovozudi can't use your trainer right now. Wake it by pedalling a few strokes, check it in Devices, then "
            "try again.");
  EXPECT_EQ(riding.second, kTrainerName + " is already riding" + std::string(kSuffix));

  // A closed port.
  auto closed = refusal(start_on_virtual_time(start_args("closed-loop"), [] { return true; }, nullptr));
  EXPECT_EQ(closed.first, unreachable);
  // The port differs from run to run, so only the text before it is compared.
  EXPECT_THAT(closed.second, HasSubstr("could not connect to 127.0.0.1:"));

  // A server that cannot talk to this build: its note goes out once.
  auto old = refusal(start_on_virtual_time(start_args("old-build-loop"), [] { return true; }, nullptr));
  EXPECT_EQ(old.first, out_of_date) << old.second;
  EXPECT_THAT(old.second, HasSubstr("this build cannot talk to the server: v99"));
  EXPECT_THAT(events.events(), ::testing::ElementsAre(R"({"message":"v99"})"));
  (void)refusal(start_on_virtual_time(start_args("closed-loop"), [] { return true; }, nullptr));
  // A start that fails for another reason neither repeats the note nor adds one.
  EXPECT_EQ(events.events().size(), 1u);

  // The directory refuses this build.
  services->script(
      R"({"service": "directory", "path": "/v1/session", "status": 403, "times": 1,
          "body_text": "{\"error\":{\"reason\":\"build_too_old\",\"message\":\"update\"},\"client_download_url\":\"https://dl.example/new\"}"})");
  // The scripted reply counts for one request only. The rider reads the same sentence as for a
  // server that speaks another protocol.
  EXPECT_EQ(refusal(call(app, "start_ride", start_args("harbour-loop"))->wait()).first, out_of_date);

  // Signed out.
  ASSERT_EQ(call(app, "end_sign_in", Value::object())->wait().kind, webshell::Answer::Kind::Value);
  EXPECT_EQ(refusal(call(app, "start_ride", start_args("harbour-loop"))->wait()).first,
            "You've been signed out. Please sign in again.");
  // This road was asked for four times in this test: with the simulated trainer, during the silent
  // start, against the refusing directory and signed out. Each was refused before a connection.
  EXPECT_EQ(harbour->connections(), 0u) << "no start reached the harbour";
}

// The main road on the real catalogue and the application's own events:
// go, snapshots, the controls, two ride minutes at 200 W, the finish and
// its record, the ride list and the upload, and a second ride below it.
TEST_F(StartRideEndToEnd, ARideGoesControlsReachItAndItsFinishIsRecordedAndUploaded) {
  use_real_events();
  connect_trainer();
  // Requests before this point, such as those of setting up, must not be taken for the upload.
  const std::size_t uploads_before = service_paths().size();
  auto answer = call(app, "start_ride", start_args("long-loop"))->wait();
  ASSERT_EQ(answer.kind, webshell::Answer::Kind::Value) << wire::to_json_text(answer.value);

  // Before go the ride clock stands at 0.
  ASSERT_TRUE(eventually([&] { return events.named("snapshot").size() >= 10; }, 20s));
  for (const auto& json : events.named("snapshot")) ASSERT_EQ(wire::parse_value(json)->find("t")->as_f64(), 0.0);
  const std::string first = events.named("snapshot").front();
  // The order of the keys is checked as well as their presence: `at` is where the previous key was
  // found, and the next may not come before it.
  std::size_t at = 0;
  for (const char* key : {"\"t\":", "\"tick\":", "\"self_id\":", "\"distance_ridden_m\":", "\"average_power_w\":",
                          "\"draft_cut\":", "\"draft_saved_w\":", "\"riders\":", "\"names\":", "\"ftps\":",
                          "\"kits\":", "\"zones\":", "\"heart_rate_bpm\":", "\"heart_rate_monitor_paired\":"}) {
    const std::size_t found = first.find(key);
    ASSERT_NE(found, std::string::npos) << key;
    EXPECT_GE(found, at) << key << " in " << first;
    at = found;
  }
  EXPECT_EQ(first.find("\"workout\":"), std::string::npos) << "a ride without a workout";

  EXPECT_EQ(call(app, "ride_go", Value::object())->wait(), webshell::Answer::of_value(nullptr));
  EXPECT_EQ(call(app, "shift", wire::parse_value(R"({"direction": "harder"})").value())->wait(),
            webshell::Answer::of_value(nullptr));
  // The rider's own id, taken from the newest snapshot, serves as the target of the ride-on.
  const Value own = *wire::parse_value(events.named("snapshot").back())->find("self_id");
  auto ride_on_args = Value::object();
  ride_on_args.insert("target", own);
  EXPECT_EQ(call(app, "ride_on", ride_on_args)->wait(), webshell::Answer::of_value(nullptr));
  auto difficulty = call(app, "set_difficulty", wire::parse_value(R"({"fraction": 0.25})").value())->wait();
  // Unlike the other controls, this one answers with a value, the fraction that was set.
  EXPECT_EQ(difficulty, webshell::Answer::of_value(Value(0.25)));
  // start_args leaves workout_id null, so the control is refused with plain text and not with a
  // {sentence, detail} pair.
  EXPECT_EQ(call(app, "workout_control", wire::parse_value(R"({"control": {"kind": "toggle_erg"}})").value())->wait(),
            webshell::Answer::of_error(Value("this ride has no workout")));

  // One second more than the 120 samples asked for below.
  ASSERT_TRUE(ride_on_for(121));
  const auto snapshots = events.named("snapshot");
  std::optional<std::uint64_t> previous;
  bool clock_ran = false;
  bool own_200 = false;
  for (const auto& json : snapshots) {
    auto snapshot = wire::parse_value(json);
    const std::uint64_t tick = snapshot->find("tick")->as_u64();
    // The first snapshot has nothing before it to compare with.
    if (previous) {
      ASSERT_GT(tick, *previous);
    }
    previous = tick;
    // One snapshot past 0 is enough, since those before go stand at 0.
    clock_ran = clock_ran || snapshot->find("t")->as_f64() > 0.0;
    for (const auto& rider : snapshot->find("riders")->as_array()) {
      if (*rider.find("id") == *snapshot->find("self_id") && rider.find("power_w")->as_u64() == 200) own_200 = true;
    }
  }
  EXPECT_TRUE(clock_ran);
  EXPECT_TRUE(own_200);
  bool ride_on_sent = false;
  for (const auto& m : long_ride->messages("recv")) ride_on_sent = ride_on_sent || m.find("RideOn") != nullptr;
  EXPECT_TRUE(ride_on_sent);

  auto finished = call(app, "finish_ride", Value::object())->wait();
  ASSERT_EQ(finished.kind, webshell::Answer::Kind::Value) << wire::to_json_text(finished.value);
  const Value& answered = finished.value;
  // The key is present and null when no FTP test was ridden.
  EXPECT_TRUE(answered.find("ftp_test")->is_null());
  const auto& samples = answered.find("samples")->as_array();
  EXPECT_GE(samples.size(), 120u);
  // The first five samples are left unchecked, as the trainer's power may not have come through
  // yet.
  for (std::size_t i = 5; i < samples.size(); ++i) EXPECT_EQ(samples[i].find("power_w")->as_u64(), 200u) << i;
  const auto& bests = answered.find("power_bests")->as_array();
  ASSERT_EQ(bests.size(), 6u);
  // All six bests must be there, but only the first three are held to 200 W and to being a first
  // record.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(bests[i].find("power_w")->as_u64(), 200u) << i;
    EXPECT_EQ(bests[i].find("outcome")->as_string(), "first_record") << i;
  }
  const std::int64_t ride_id = answered.find("ride_id")->as_i64();

  // The row is finished with its children, first in the list.
  {
    // Scoped, so the lock is free again for the commands called next.
    auto db = ride().store->lock();
    auto row = select_ride_by_id(**db, ride_id);
    ASSERT_TRUE(row && *row);
    EXPECT_TRUE((*row)->finished);
    EXPECT_EQ(select_samples(**db, ride_id)->size(), samples.size());
  }
  auto listed = call(app, "list_rides", Value::object())->wait();
  ASSERT_EQ(listed.kind, webshell::Answer::Kind::Value) << wire::to_json_text(listed.value);
  ASSERT_FALSE(listed.value.as_array().empty());
  const Value& listed_first = listed.value.as_array().front();
  EXPECT_EQ(listed_first.find("id")->as_i64(), ride_id);
  // The list carries a shortened trace: at most 60 points, though the ride has 120 samples or
  // more.
  EXPECT_LE(listed_first.find("power_trace")->as_array().size(), 60u);
  EXPECT_FALSE(listed_first.find("power_trace")->as_array().empty());

  // The upload pass reaches the stand-in.
  auto uploaded = [&] {
    // Looks only at requests made since the test began. The start's own /v1/session falls in that
    // range too, but its path does not contain "ride".
    const auto paths = service_paths();
    for (std::size_t i = uploads_before; i < paths.size(); ++i) {
      if (paths[i].find("ride") != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(eventually(uploaded, 20s)) << ::testing::PrintToString(service_paths());

  // No ride_ended after the rider's own finish.
  EXPECT_TRUE(events.named("ride_ended").empty());

  // A second ride like it is under the first one's record.
  ASSERT_EQ(call(app, "start_ride", start_args("long-loop"))->wait().kind, webshell::Answer::Kind::Value);
  EXPECT_EQ(call(app, "ride_go", Value::object())->wait(), webshell::Answer::of_value(nullptr));
  ASSERT_TRUE(ride_on_for(65));
  auto second = call(app, "finish_ride", Value::object())->wait();
  ASSERT_EQ(second.kind, webshell::Answer::Kind::Value) << wire::to_json_text(second.value);
  // The trainer gives the same 200 W again, so a tie with the first ride does not count as a new
  // record.
  EXPECT_EQ(second.value.find("power_bests")->as_array()[0].find("outcome")->as_string(), "under_record");
}

// A ride the server ends: one ride_ended, then the page's finish records it.
TEST_F(StartRideEndToEnd, ARideTheServerFinishesTellsThePageOnceAndIsRecordedByTheFinish) {
  use_real_events();
  connect_trainer();
  ASSERT_EQ(call(app, "start_ride", start_args("harbour-loop"))->wait().kind, webshell::Answer::Kind::Value);
  EXPECT_EQ(call(app, "ride_go", Value::object())->wait(), webshell::Answer::of_value(nullptr));
  ASSERT_TRUE(eventually([&] { return events.named("ride_ended").size() == 1; }, 30s));
  // The payload is JSON null, so the event tells the page only that the ride is over.
  EXPECT_EQ(events.named("ride_ended"), std::vector<std::string>{"null"});
  auto finished = call(app, "finish_ride", Value::object())->wait();
  ASSERT_EQ(finished.kind, webshell::Answer::Kind::Value) << wire::to_json_text(finished.value);
  EXPECT_FALSE(finished.value.find("samples")->as_array().empty());
  // Gives a second ride_ended time to arrive before the count is checked again.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(events.named("ride_ended").size(), 1u);
  // The first finish emptied the slot, so a repeated one records nothing more.
  EXPECT_EQ(call(app, "finish_ride", Value::object())->wait(), webshell::Answer::of_error(Value("no ride is running")));
}

// A page load: the first one finds no ride; a reload mid-ride ends and
// records it once, starts an upload, and the page learns it was lost.
TEST_F(StartRideEndToEnd, APageReloadMidRideRecordsTheRideOnceAndMarksThePageLost) {
  use_real_events();
  connect_trainer();
  // The window shell's build registers it; setup alone does not.
  app.state().emplace<PageLost>();
  // Runs the reload to its end on the shared runtime, so what follows sees its full effect.
  auto page_load = [&] { runtime::Runtime::shared().block_on(page_reload_task(app)); };
  auto take_page_lost = [&] { return call(app, "take_page_lost", Value::object())->wait(); };
  // Catches warnings from here on, for both page loads: the first must log none, the second the
  // ride it recorded.
  log::Capture logs(log::Level::Warn);
  page_load();
  EXPECT_EQ(take_page_lost(), webshell::Answer::of_value(Value(false)));
  EXPECT_TRUE(logs.records().empty());

  const std::size_t paths_before = service_paths().size();
  ASSERT_EQ(call(app, "start_ride", start_args("long-loop"))->wait().kind, webshell::Answer::Kind::Value);
  EXPECT_EQ(call(app, "ride_go", Value::object())->wait(), webshell::Answer::of_value(nullptr));
  ASSERT_TRUE(ride_on_for(20));
  page_load();

  std::optional<std::int64_t> recorded;
  for (const auto& r : logs.records()) {
    if (r.message == "the page reloaded mid-ride; the ride was ended and recorded" && r.level == log::Level::Warn) {
      // The recorded ride's id is read from the warning's field. A missing field gives 0, which
      // then fails against the id of the stored row.
      recorded = std::stoll(r.field_text("ride").value_or("0"));
    }
  }
  ASSERT_TRUE(recorded);
  {
    auto db = ride().store->lock();
    auto rows = select_rides(**db);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().id, *recorded);
    EXPECT_TRUE(rows->front().finished);
    // Twenty ride seconds at a sample a second, with one allowed to be missing at the edge.
    EXPECT_GE(select_samples(**db, *recorded)->size(), 19u);
  }
  // Taking the flag clears it, so the page is told once and the second call gives false.
  EXPECT_EQ(take_page_lost(), webshell::Answer::of_value(Value(true)));
  EXPECT_EQ(take_page_lost(), webshell::Answer::of_value(Value(false)));
  // The reload already took the ride out of the slot, so a finish from the new page finds none.
  EXPECT_EQ(call(app, "finish_ride", Value::object())->wait(), webshell::Answer::of_error(Value("no ride is running")));
  EXPECT_TRUE(eventually(
      [&] {
        const auto paths = service_paths();
        for (std::size_t i = paths_before; i < paths.size(); ++i) {
          if (paths[i].find("ride") != std::string::npos) return true;
        }
        return false;
      },
      20s));
}

// Snapshots stopping past the server's linger window and coming back.
TEST_F(StartRideEndToEnd, AServerAwayForAWhileGivesReconnectingTrueThenFalse) {
  use_real_events();
  connect_trainer();
  ASSERT_EQ(call(app, "start_ride", start_args("drop-loop"))->wait().kind, webshell::Answer::Kind::Value);
  EXPECT_EQ(call(app, "ride_go", Value::object())->wait(), webshell::Answer::of_value(nullptr));
  // The server goes away after about 3 s for 6 s, so both events fall well inside the limit. The
  // exact comparison that follows also rules out a third.
  EXPECT_TRUE(eventually([&] { return events.named("ride_reconnecting").size() >= 2; }, 40s));
  EXPECT_EQ(events.named("ride_reconnecting"), (std::vector<std::string>{"true", "false"}));
  // Ticks beyond the last one seen show that snapshots flow again after the rejoin.
  EXPECT_TRUE(ride_on_for(2)) << "the ride goes on";
  EXPECT_TRUE(events.named("ride_ended").empty());
}

// A server gone mid-ride: the rider is reclaimed until the window closes
// (on a virtual clock), then the ride ends by itself and is recorded.
TEST_F(StartRideEndToEnd, AServerGoneMidRideEndsItAfterTheReclaimWindowAndWhatWasRiddenIsRecorded) {
  runtime::VirtualClock& clock = virtual_clock;
  // Nothing moves this clock until the loop below, so the start, the go and the first seconds ride
  // at the server's real pace while the application's timers stand still.
  set_ride_start_seams(seams_on_virtual_clock());
  connect_trainer();
  ASSERT_EQ(call(app, "start_ride", start_args("gone-loop"))->wait().kind, webshell::Answer::Kind::Value);
  EXPECT_EQ(call(app, "ride_go", Value::object())->wait(), webshell::Answer::of_value(nullptr));
  // Lets the rider ride for a while first, so there is something to record when the server goes.
  ASSERT_TRUE(eventually([&] { return gone->messages("recv").size() > 40; }, 20s));
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& line : gone->lines()) {
          const auto* e = line.find("event");
          // This server's script has a single event, going down, so the record's first "script"
          // line marks the loss.
          if (e != nullptr && e->as_string() == "script") return true;
        }
        return false;
      },
      20s));
  // The clock has not moved since the start, so this is the virtual time of the loss however long
  // the real wait took.
  const runtime::Instant lost = clock.now();
  const auto real_deadline = std::chrono::steady_clock::now() + 60s;
  // Ends when the ride has ended, or gives up after 60 s of real time or 120 s of virtual time,
  // whichever comes first.
  while (events.named("ride_ended").empty() && std::chrono::steady_clock::now() < real_deadline &&
         clock.now() - lost < 120s) {
    std::this_thread::sleep_for(5ms);
    // Half a second each 5 ms of real time: the full 120 s take 240 steps, a little over a second,
    // and the pause lets the tries to rejoin run between them.
    clock.advance(500ms);
  }
  ASSERT_EQ(events.named("ride_ended").size(), 1u);
  // Ending any earlier would cut off a rider who could still have been reclaimed.
  EXPECT_GE(clock.now() - lost, REMOTE_RECLAIM_WINDOW);
  auto finished = call(app, "finish_ride", Value::object())->wait();
  ASSERT_EQ(finished.kind, webshell::Answer::Kind::Value) << wire::to_json_text(finished.value);
  const std::size_t samples = finished.value.find("samples")->as_array().size();
  EXPECT_GE(samples, 2u);
  // Held to the end of the test, so it is taken only after the finish command has answered.
  auto db = ride().store->lock();
  auto rows = select_rides(**db);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_TRUE(rows->front().finished);
  // What the page was answered and what the store holds must be the same ride, sample for sample
  // in number.
  EXPECT_EQ(select_samples(**db, rows->front().id)->size(), samples);
}

}  // namespace
}  // namespace kestrun::client
