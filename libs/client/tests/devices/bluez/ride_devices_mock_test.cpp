// The ride's trainer control over BlueZ against the mock trainers on a
// private bus, in real time: a claimed demand made while the link is down
// is written after the reconnection, and the status the core reads of the
// scripted trainers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kestrun/client/devices/ride_devices.hpp"
#include "kestrun/hardware/ble/bluez.hpp"
#include "kestrun/hardware/ble/scenario.hpp"
#include "kestrun/runtime/runtime.hpp"
#include "mock_bluez.hpp"

namespace kestrun::client {
namespace {

using namespace std::chrono_literals;
using hardware::Bytes;
using hardware::TrainerDemand;
using hardware::mock_bluez::gv_string;
namespace sc = hardware::scenario;

// Runs trainer sessions against scripted devices on the mock bus and reads back what reached their
// control points. Members are destroyed in reverse order: the central goes before the runtime
// whose executor it was given, and the bus goes last.
class ClaimedTrainerOverBlueZ : public ::testing::Test {
 protected:
  void load(const std::vector<sc::DeviceScript>& devices) {
    sc::Scenario scenario;
    scenario.devices = devices;
    bus.load(scenario);
  }

  // Throws on failure, because gtest's fatal assertions cannot be used in a function that returns
  // a value; the throw ends the calling test instead.
  std::shared_ptr<hardware::FtmsTrainer> start(std::string address) {
    auto started = hardware::mock_bluez::run(
        runtime, hardware::start_trainer_session(central, std::move(address), runtime.clock(),
                                                 hardware::ble_trainer_connector(runtime.clock(), 300ms)));
    if (!started) throw std::runtime_error(started.error());
    return *started;
  }

  std::vector<Bytes> written(const std::string& address) {
    std::vector<Bytes> out;
    for (const auto& w : bus.writes(address, hardware::gatt::control_point)) out.push_back(w.value);
    return out;
  }

  template <class Check>
  bool eventually(Check check, runtime::Duration limit = 10s) {
    return hardware::mock_bluez::eventually(runtime, check, limit);
  }

  hardware::mock_bluez::MockBus bus;
  runtime::Runtime runtime;
  hardware::BluezCentral central{runtime.executor()};
};

TEST_F(ClaimedTrainerOverBlueZ, ADemandMadeWhileTheLinkIsDownIsWrittenOnceControlIsRegained) {
  load({sc::ftms_trainer()});
  const std::string address = "F3:1A:2B:3C:4D:5E";
  auto trainer = start(address);
  // The flag has to read 2 first: the wait after the drop looks for a state other than 2 and would
  // otherwise pass before anything was dropped.
  ASSERT_TRUE(eventually([&] { return trainer->shared_flag() == 2; }));
  HeldTrainerControl control(trainer, std::make_shared<Cell<bool>>(true));

  bus.mock("DropLink", "(" + gv_string(address) + ",)");
  // With advertising off as well, the reconnection cannot succeed until the test allows it, so the
  // demand surely falls into the gap.
  bus.mock("SetAdvertising", "(" + gv_string(address) + ", false)");
  ASSERT_TRUE(eventually([&] { return control.state() != 2; }));
  // The demand is accepted without a link; success here does not mean that it was written.
  auto applied = hardware::mock_bluez::run(runtime, control.apply(TrainerDemand::of_grade(3.0F)));
  EXPECT_TRUE(applied.has_value()) << applied.error().text();

  // The grade is little-endian in hundredths: 2C 01 is 0x012C = 300, which is 3.00.
  const Bytes simulation{0x11, 0x00, 0x00, 0x2C, 0x01, 0x32, 0x33};
  // Counted before advertising returns, so the writes of the first connection are left out of the
  // comparison below.
  const auto before = written(address).size();
  bus.mock("SetAdvertising", "(" + gv_string(address) + ", true)");
  ASSERT_TRUE(eventually([&] {
    const auto now = written(address);
    return !now.empty() && now.back() == simulation;
  }, 20s)) << ::testing::PrintToString(written(address));
  const auto all = written(address);
  // Order and count both matter: control is requested with 00 and started with 07 before the kept
  // demand, and the demand is written once.
  EXPECT_THAT(std::vector<Bytes>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
              ::testing::ElementsAre(Bytes{0x00}, Bytes{0x07}, simulation));
  hardware::mock_bluez::run(runtime, trainer->shut_down());
}

TEST_F(ClaimedTrainerOverBlueZ, TheStatusTellsRangeMassIdentityAndWhatTheTrainerTakes) {
  sc::TrainerOptions refusing;
  refusing.address = "F3:00:00:00:00:02";
  refusing.name = "Refusing Trainer";
  // Opcode 0x11 is answered with result 0x02, while the trainer otherwise keeps the script's
  // defaults.
  refusing.control_point.results = {{0x11, 0x02}};
  load({sc::ftms_trainer(), sc::power_only_trainer(), sc::ftms_trainer(refusing)});

  auto kickr = start("F3:1A:2B:3C:4D:5E");
  HeldTrainerControl full(kickr, std::make_shared<Cell<bool>>(true));
  const TrainerStatus status = full.status();
  EXPECT_EQ(status.inclination_range, (std::pair{-10.0, 20.0}));
  EXPECT_EQ(status.mass_kg, 70.0);
  EXPECT_EQ(status.identity.manufacturer, "Acme Cycling");
  EXPECT_EQ(status.identity.model, "T 1/2");
  EXPECT_EQ(status.mode, 0);
  EXPECT_EQ(status.control, 0);

  auto stages = start("C4:11:22:33:44:55");
  HeldTrainerControl power_only(stages, std::make_shared<Cell<bool>>(true));
  // Here the mode is known right after the start, without a demand having been tried, unlike the
  // refusing trainer below.
  EXPECT_EQ(power_only.status().mode, TRAINER_MODE_NO_DEMAND);
  EXPECT_EQ(power_only.status().control, TRAINER_CONTROL_NO_POWER);

  // The refusal is known only once SetSimulation was asked and answered 80 11 02.
  auto refuser = start(refusing.address);
  HeldTrainerControl refused(refuser, std::make_shared<Cell<bool>>(true));
  // Applying succeeds even for this trainer, since the refusal arrives later as its answer; hence
  // the wait for the mode to change.
  EXPECT_TRUE(hardware::mock_bluez::run(runtime, refused.apply(TrainerDemand::of_grade(2.0F))).has_value());
  EXPECT_TRUE(eventually([&] { return refused.status().mode == TRAINER_MODE_NO_DEMAND; }));
  EXPECT_EQ(refused.status().control, TRAINER_CONTROL_NO_POWER);

  for (auto* trainer : {&kickr, &stages, &refuser}) hardware::mock_bluez::run(runtime, (*trainer)->shut_down());
}

}  // namespace
}  // namespace kestrun::client
