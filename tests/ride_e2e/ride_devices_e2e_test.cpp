// A whole ride on the mock BlueZ's devices: the trainer, strap and Click are
// paired through the device commands, the ride's claim is put on the held
// trainer, and the runner rides the real server stand-in on loopback ten
// times faster than real time. Real time throughout: the mock's devices
// keep their own pace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestrun/client/devices/device_commands.hpp"
#include "kestrun/client/devices/devices.hpp"
#include "kestrun/client/devices/ride_devices.hpp"
#include "kestrun/client/ride/runner.hpp"
#include "kestrun/client/devices/device_host.hpp"
#include "kestrun/hardware/ble/bluez.hpp"
#include "kestrun/hardware/ble/scenario.hpp"
#include "kestrun/runtime/runtime.hpp"
#include "mock_bluez.hpp"
#include "ride/ride_fixtures.hpp"

namespace kestrun::client {
namespace {

using namespace std::chrono_literals;
using hardware::Bytes;
using hardware::mock_bluez::byte_array;
using hardware::mock_bluez::gv_string;
namespace sc = hardware::scenario;

constexpr double kTimeScale = 10.0;
const std::string kTrainer = "F3:1A:2B:3C:4D:5E";
const std::string kStrap = "D5:AA:BB:CC:DD:EE";
const std::string kClick = "E6:01:23:45:67:89";

class NoWorkouts final : public RideWorkouts {
 public:
  bool has_builtin_workouts(const std::optional<std::string>&) override { return false; }
  RideWorkout workout_for_ride(const std::string&, const WorkoutChoice&, std::uint16_t, bool) override {
    ADD_FAILURE() << "this ride has no workout";
    return {};
  }
};

// What the ride's observer saw, view by view; views come on the ride's task.
class SeenViews {
 public:
  void add(const RideView& view) {
    std::lock_guard lock(mutex_);
    if (view.heart_rate_bpm) bpm_.push_back(*view.heart_rate_bpm);
    if (view.gears) gears_.push_back(view.gears->gear);
    ++count_;
  }
  std::vector<std::uint8_t> bpm() const {
    std::lock_guard lock(mutex_);
    return bpm_;
  }
  std::vector<std::uint8_t> gears() const {
    std::lock_guard lock(mutex_);
    return gears_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint8_t> bpm_;
  std::vector<std::uint8_t> gears_;
  std::size_t count_ = 0;
};

// A SetSimulation write the mock saw: its grade (0.01 %) and when it came.
struct SimulationWrite {
  std::int16_t grade = 0;
  double time_ms = 0;
};

std::vector<SimulationWrite> simulation_writes(hardware::mock_bluez::MockBus& bus) {
  auto json = wire::parse_value(hardware::mock_bluez::reply_string(bus.mock(
      "GetWrites", "(" + gv_string(kTrainer) + ", " + gv_string(hardware::gatt::control_point.text()) + ")")));
  std::vector<SimulationWrite> out;
  if (!json || !json->is_array()) {
    ADD_FAILURE() << "GetWrites did not give a JSON list";
    return out;
  }
  for (const auto& entry : json->as_array()) {
    Bytes value;
    for (const auto& b : entry.find("value")->as_array()) value.push_back(static_cast<std::uint8_t>(b.as_u64()));
    if (value.size() != 7 || value[0] != 0x11) continue;
    const auto grade = static_cast<std::int16_t>(static_cast<std::uint16_t>(value[3] | (value[4] << 8U)));
    out.push_back({grade, entry.find("time_ms")->as_f64()});
  }
  return out;
}

TEST(RideOnMockDevices, GradeGoesToTheTrainerHeartRateAndShiftsComeInAndAClearedClaimSendsNothing) {
  ASSERT_EQ(testing::bind_within(START_LOCK_PORT), 0) << "127.0.0.1:47878 is taken before the test";
  hardware::mock_bluez::MockBus bus;
  sc::Scenario scenario;
  scenario.devices = {sc::ftms_trainer(), sc::heart_rate_strap(), sc::zwift_click()};
  bus.load(scenario);

  kestrun::testing::TempDir data("kestrun-ride-devices-e2e");
  const auto gpx = data.write("climb.gpx", testing::gpx_text(testing::climb_track(300)));
  auto db = open_ride_store(data.path() / "rides.sqlite");
  ASSERT_TRUE(db.has_value()) << db.error().text();
  auto state = std::make_unique<RideSessionState>(make_ride_store(std::move(*db)), testing::server_program(),
                                                  data.path() / "workouts");
  **state->time_scale.lock() = kTimeScale;

  runtime::Runtime runtime;
  auto run = [&](auto body) { return hardware::mock_bluez::run(runtime, std::move(body)); };
  auto eventually = [&](auto check, runtime::Duration limit) {
    return hardware::mock_bluez::eventually(runtime, check, limit);
  };
  auto central = std::make_shared<hardware::BluezCentral>(runtime.executor());
  auto session = std::make_unique<DeviceSession>(bluetooth_device_operations(central, runtime.clock()),
                                                 device_relays(*state), runtime.executor(), runtime.clock());
  const auto emitters = device_event_emitters([](std::string_view, std::string_view) -> expected<void, std::string> {
    return {};
  });
  run(load_and_start_devices(*session, data.path() / "devices", emitters));

  // Paired as the device room pairs them.
  auto trainer = run(connect_trainer(*session, emitters, kTrainer));
  ASSERT_TRUE(trainer) << trainer.error();
  auto strap = run(pair_heart_rate_monitor(*session, emitters, kStrap));
  ASSERT_TRUE(strap) << strap.error();
  auto click = run(pair_shifter(*session, emitters, kClick));
  ASSERT_TRUE(click) << click.error();

  // The ride's claim on the held trainer, and its control.
  auto slot = run([](DeviceSession& s) -> asio::awaitable<std::optional<TrainerSlot>> {
    auto keepers = co_await s.trainer_keepers.lock();
    if (!*keepers) co_return std::nullopt;
    co_return copy_trainer_slot((*keepers)->slot);
  }(*session));
  ASSERT_TRUE(slot);
  ASSERT_TRUE(eventually([&] { return current_trainer_session(*slot) != nullptr; }, 10s));
  auto claim = std::make_shared<Cell<bool>>(true);
  slot->ride_mark->set(claim);
  ASSERT_TRUE(trainer_being_ridden(*slot));
  auto control = std::make_shared<HeldTrainerControl>(current_trainer_session(*slot), claim);
  ASSERT_TRUE(eventually([&] { return control->state() == 2; }, 10s));

  SeenViews seen;
  RideRequest request{LocalServer(RouteSource::RouteFile{gpx}, false)};
  request.rider = protocol::RiderProfileWire{"Sim", 75.0, 9.0, 0.3, 0.004, 0.97, std::uint16_t{250}, {}};
  request.ftp_w = 250;
  request.gearing = true;
  request.trainer = control;
  request.observer = [&seen](const RideView& view) { seen.add(view); };
  auto catalogue = std::make_shared<testing::FolderCatalogue>();
  NoWorkouts workouts;
  RunnerServices services{runtime.executor(), runtime.clock(),
                          [catalogue]() -> expected<SharedCatalogue, CatalogueError> { return SharedCatalogue(catalogue); },
                          workouts};
  auto started = run(run_ride(*state, std::move(request), services));
  ASSERT_TRUE(started) << started.error();
  auto with_handle = [&](auto use) {
    auto ride = ride_slot_lock(*state);
    ASSERT_TRUE(ride.has_value()) << ride.error();
    ASSERT_TRUE((*ride)->handle.has_value());
    use(*(*ride)->handle);
  };
  with_handle([](RideHandle& handle) { handle.go->send(true); });

  // The climb's grade goes out as SetSimulation.
  EXPECT_TRUE(eventually(
      [&] {
        auto writes = simulation_writes(bus);
        return writes.size() >= 3 && std::any_of(writes.begin(), writes.end(), [](auto w) { return w.grade >= 500; });
      },
      30s));
  // The strap's beats reach the ride's views.
  EXPECT_TRUE(eventually([&] { return !seen.bpm().empty(); }, 20s));
  EXPECT_THAT(seen.bpm(), ::testing::Each(::testing::AnyOf(72, 74, 75, 73)));

  // A Click press is a shift one gear harder.
  ASSERT_TRUE(eventually([&] { return !seen.gears().empty(); }, 10s));
  const std::uint8_t gear = seen.gears().back();
  bus.mock("Notify", "(" + gv_string(kClick) + ", " + gv_string(hardware::click::report.text()) + ", " +
                         byte_array({0x23, 0x08, 0xFF, 0xDF, 0xFF, 0xFF, 0x0F}) + ")");
  EXPECT_TRUE(eventually([&] { return seen.gears().back() == gear + 1; }, 10s));

  // The claim cleared: what the ride offers from now on stays with it. A
  // write already on its way is let through first.
  claim->set(false);
  runtime.block_on(runtime.clock().sleep_for(500ms));
  const auto views_then = seen.count();
  const auto writes_then = simulation_writes(bus).size();
  runtime.block_on(runtime.clock().sleep_for(3s));
  EXPECT_GT(seen.count(), views_then + 100) << "the ride went on meanwhile";
  EXPECT_EQ(simulation_writes(bus).size(), writes_then);

  // One write a quarter second at most. The mock stamps them as they arrive
  // over the bus, and a loaded machine may hold one back a while, so a
  // single gap may look shorter; on average they are a quarter second apart.
  const auto writes = simulation_writes(bus);
  ASSERT_GE(writes.size(), 3u);
  for (std::size_t i = 1; i < writes.size(); ++i) {
    EXPECT_GE(writes[i].time_ms - writes[i - 1].time_ms, 125.0) << "write " << i;
  }
  EXPECT_GE((writes.back().time_ms - writes.front().time_ms) / static_cast<double>(writes.size() - 1), 240.0);

  with_handle([](RideHandle& handle) { handle.stop->send(true); });
  auto done = started->done;
  EXPECT_TRUE(eventually([&] { return *done.borrow(); }, 20s));
  std::optional<RideHandle> handle;
  {
    auto ride = ride_slot_lock(*state);
    ASSERT_TRUE(ride.has_value());
    handle = std::move((*ride)->handle);
    (*ride)->handle.reset();
    (*ride)->running = false;
  }
  handle.reset();

  slot->ride_mark->set(nullptr);
  run(release_shifter(*session));
  run(release_heart_rate_monitor(*session, true));
  run(replace_trainer(*session));
  session.reset();
  control.reset();
  state.reset();
  EXPECT_TRUE(eventually([] { return testing::server_children().empty(); }, 10s)) << "a server outlived the test";
}

}  // namespace
}  // namespace kestrun::client
