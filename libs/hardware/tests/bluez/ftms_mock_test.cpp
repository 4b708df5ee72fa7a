// The trainer link and session over BlueZ against the mock trainer on a
// private bus, in real time: few runs, each bounded, with a short scan.
#include "kestrun/hardware/ble/bluez.hpp"
#include "kestrun/hardware/ftms_trainer.hpp"
#include "kestrun/hardware/ble/scenario.hpp"
#include "mock_bluez.hpp"

#include "kestrun/runtime/log.hpp"
#include "kestrun/runtime/runtime.hpp"
#include "kestrun/testing/dbus.hpp"
#include "kestrun/testing/paths.hpp"
#include "kestrun/testing/scoped_env.hpp"
#include "kestrun/wire/text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrun::hardware {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace sc = scenario;

// The mock knows every device from the start; a short scan finds it.
constexpr runtime::Duration short_scan = 300ms;

using SeenWrite = mock_bluez::Write;
using mock_bluez::gv_string;

// Keeps the records in capture order and compares the message exactly. Tests use the size as a
// count of events so far, and as the index of the next one.
std::vector<log::Record> with_message(const log::Capture& capture, std::string_view message) {
  std::vector<log::Record> out;
  for (auto& r : capture.records()) {
    if (r.message == message) out.push_back(std::move(r));
  }
  return out;
}

// One mock bus serves the suite; the runtime and central are new for each test. Tests load a
// scenario, start a session through start(), then judge it from three sides: the trainer's
// shared_flag, the captured log and the writes the mock received.
class MockTrainer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bus_ = std::make_unique<mock_bluez::MockBus>();
  }
  static void TearDownTestSuite() {
    bus_.reset();
  }

  static std::string mock(std::string_view method, const std::string& args) {
    return bus_->mock(method, args);
  }
  // The timeout is the mock controller's limit for connecting to a device that stays silent, 20 s
  // by default. Tests that may run into it pass a shorter one.
  void load(const std::vector<sc::DeviceScript>& devices, std::uint32_t le_connect_timeout_ms = 20'000) {
    sc::Scenario scenario;
    scenario.devices = devices;
    scenario.le_connect_timeout_ms = le_connect_timeout_ms;
    bus_->load(scenario);
  }
  // Covers the control point alone; writes to other characteristics do not appear here or in
  // written_values().
  std::vector<SeenWrite> writes(const std::string& address) { return bus_->writes(address, gatt::control_point); }
  std::vector<Bytes> written_values(const std::string& address) {
    std::vector<Bytes> out;
    for (const auto& w : writes(address)) out.push_back(w.value);
    return out;
  }

  template <class T>
  T run(asio::awaitable<T> body) { return mock_bluez::run(runtime_, std::move(body)); }

  template <class Check>
  bool eventually(Check check, runtime::Duration limit = 10s) { return mock_bluez::eventually(runtime_, check, limit); }

  // A failed start is recorded as a test failure and returned as null, so callers must check for
  // null before using the trainer. The address is taken by value because the coroutine may still
  // need it after suspending.
  asio::awaitable<std::shared_ptr<FtmsTrainer>> start(std::string address) {
    auto connector = ble_trainer_connector(clock(), short_scan);
    auto starting = start_trainer_session(central_, std::move(address), clock(), std::move(connector));
    auto started = co_await std::move(starting);
    if (!started) {
      ADD_FAILURE() << started.error();
      co_return nullptr;
    }
    co_return *started;
  }

  runtime::Clock& clock() { return runtime_.clock(); }

  static std::vector<std::string> subscription_order() { return bus_->subscription_order(); }

  static inline std::unique_ptr<mock_bluez::MockBus> bus_;
  runtime::Runtime runtime_;
  // Needs runtime_ to be built already, so the order of these members must stay.
  BluezCentral central_{runtime_.executor()};
  const std::string address = "F3:1A:2B:3C:4D:5E";
};

TEST_F(MockTrainer, TheLinkLogsTheGattTableAndSubscribesMeasurementsStatusThenTheControlPoint) {
  auto trainer_options = sc::TrainerOptions{};
  // Adds a second measurement source, so that the order between the two measurement subscriptions
  // can be seen.
  trainer_options.cycling_power = true;
  load({sc::ftms_trainer(trainer_options)});
  log::Capture capture(log::Level::Info);
  // The coroutine uses this lambda's captures by reference, which holds because run() finishes
  // within the same statement. Failures are thrown since the ASSERT macros contain a plain return,
  // which a coroutine cannot have.
  auto link = run([&]() -> asio::awaitable<SharedTrainerLink> {
    auto adapter = co_await ble_adapter(central_);
    if (!adapter) throw std::runtime_error(adapter.error());
    auto connecting = connect_trainer_link(*adapter, address, clock(), short_scan);
    auto connected = co_await std::move(connecting);
    if (!connected) throw std::runtime_error(connected.error());
    co_return *connected;
  }());
  EXPECT_TRUE(link->has_control_point());

  // Every subscription delivers: a measurement of each kind, and an answer.
  auto heard = run([&]() -> asio::awaitable<std::set<Uuid>> {
    std::set<Uuid> out;
    // The stream is opened before the write, so the answer on the control point has a listener
    // when it comes.
    auto opening = link->notifications();
    auto stream = co_await std::move(opening);
    if (!stream) throw std::runtime_error(stream.error().text());
    auto writing = link->write_control_point(Bytes{0x00});
    EXPECT_TRUE(co_await std::move(writing));
    // Stops once three different characteristics were heard. Repeats do not grow the set, so the
    // loop is capped at 40 notifications, and 2 s of silence or the end of the stream ends it
    // early.
    for (int i = 0; i < 40 && out.size() < 3; ++i) {
      auto next = clock().timeout(2s, stream->next());
      auto got = co_await std::move(next);
      if (!got || !*got) break;
      out.insert((**got).uuid);
    }
    co_return out;
  }());
  // The set is sorted by UUID, so this order says nothing about which notification came first.
  EXPECT_THAT(heard, ElementsAre(gatt::cycling_power_measurement, gatt::indoor_bike_data, gatt::control_point));
  // The mock's log shows the order of the subscriptions.
  EXPECT_THAT(subscription_order(), ElementsAre(gatt::indoor_bike_data.text(), gatt::cycling_power_measurement.text(),
                                                gatt::machine_status.text(), gatt::control_point.text()));
  run(link->disconnect());

  auto services = with_message(capture, "service");
  std::vector<std::string> service_ids;
  for (const auto& r : services) service_ids.push_back(*r.field_text("service"));
  // A superset, so the device may serve further services without failing the test.
  EXPECT_THAT(service_ids, ::testing::IsSupersetOf({gatt::fitness_machine.text(), gatt::cycling_power.text()}));
  bool control_point_logged = false;
  // The two leading spaces belong to the logged message and are needed for the exact match.
  for (const auto& r : with_message(capture, "  characteristic")) {
    if (r.field_text("characteristic") == gatt::control_point.text()) {
      control_point_logged = true;
      EXPECT_EQ(r.field_text("properties"), "write | indicate");
    }
  }
  EXPECT_TRUE(control_point_logged);
  EXPECT_TRUE(with_message(capture, "failed to subscribe to characteristic").empty());
}

TEST_F(MockTrainer, ASessionLearnsTheFactsAndWritesDemandsAsRequests) {
  load({sc::ftms_trainer()});
  log::Capture capture(log::Level::Info);
  auto trainer = run(start(address));
  ASSERT_NE(trainer, nullptr);
  trainer->send_demand(TrainerDemand::of_grade(5.5F));
  // The first two writes open the session and the third carries the grade. Waiting for it before
  // sending the power fixes the order the list below expects.
  EXPECT_TRUE(eventually([&] { return writes(address).size() >= 3; }));
  trainer->send_demand(TrainerDemand::of_power(250));
  EXPECT_TRUE(eventually([&] { return writes(address).size() >= 4; }));
  run(trainer->shut_down());

  auto connected = with_message(capture, "trainer connected");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_THAT(*connected[0].field_text("facts"),
              ::testing::AllOf(HasSubstr("manufacturer: Some(\"Acme Cycling\")"), HasSubstr("served_weight_kg: Some(70.0)"),
                               HasSubstr("InclinationRange { minimum_pct: -10.0, maximum_pct: 20.0, increment_pct: 0.5 }")));
  auto seen = writes(address);
  // Demand values are little-endian. A grade of 5.5 % is sent in hundredths: 550 is 0x0226,
  // written as 0x26, 0x02. A power of 250 W is 0x00FA, written as 0xFA, 0x00.
  EXPECT_THAT(written_values(address), ElementsAre(Bytes{0x00}, Bytes{0x07}, Bytes{0x11, 0x00, 0x00, 0x26, 0x02, 0x32, 0x33},
                                                   Bytes{0x05, 0xFA, 0x00}));
  // "request" is a write with response, so each demand is acknowledged by the device.
  for (const auto& w : seen) EXPECT_EQ(w.type, "request");
  EXPECT_EQ(trainer->shared_flag(), 0);
}

TEST_F(MockTrainer, ADroppedLinkComesBackWithFreshFactsAndTheHeldDemand) {
  // A loaded machine may hear the trainer advertise again between the drop
  // and its switching off, and then wait out the controller's LE timeout.
  load({sc::ftms_trainer()}, 1'000);
  log::Capture capture(log::Level::Info);
  auto trainer = run(start(address));
  ASSERT_NE(trainer, nullptr);
  trainer->send_demand(TrainerDemand::of_grade(5.5F));
  EXPECT_TRUE(eventually([&] { return writes(address).size() >= 3; }));
  // Subscribed before the link drops, so the zero reading looked for further down cannot be
  // missed.
  auto listener = trainer->subscribe();

  mock("DropLink", "(" + gv_string(address) + ",)");
  // Sent right after the drop to make the reconnect attempts fail until the trainer is advertised
  // again.
  mock("SetAdvertising", "(" + gv_string(address) + ", false)");
  EXPECT_TRUE(eventually([&] { return !with_message(capture, "trainer connection ended").empty(); }));
  // Waits for at least one failed attempt, so the later success is a real retry and not the first
  // try.
  EXPECT_TRUE(eventually([&] { return !with_message(capture, "device connection attempt failed").empty(); }));
  // The back-off before the next attempt is 0.5 s; a slow machine may already be in it.
  EXPECT_NE(trainer->shared_flag(), 2);
  mock("SetAdvertising", "(" + gv_string(address) + ", true)");
  EXPECT_TRUE(eventually([&] { return with_message(capture, "trainer connected").size() == 2; }));
  // Three writes from the first session plus three from the second: the two opening writes and the
  // held grade.
  EXPECT_TRUE(eventually([&] { return writes(address).size() >= 6; }));
  EXPECT_EQ(trainer->shared_flag(), 2);
  int zero_readings = 0;
  // Readings from before the drop are mixed in, so the queue is drained and only those equal to a
  // default TrainerReading are counted.
  while (auto r = listener.try_recv()) {
    if (*r == TrainerReading{}) ++zero_readings;
  }
  EXPECT_GE(zero_readings, 1);
  run(trainer->shut_down());

  auto values = written_values(address);
  // Stops the test before the indexing below if a write is absent or extra.
  ASSERT_EQ(values.size(), 6u);
  EXPECT_EQ(values[3], Bytes{0x00});
  EXPECT_EQ(values[4], Bytes{0x07});
  // The same bytes as before the drop, though send_demand was called only once: the session kept
  // the demand and sent it again itself.
  EXPECT_EQ(values[5], (Bytes{0x11, 0x00, 0x00, 0x26, 0x02, 0x32, 0x33}));
}

TEST_F(MockTrainer, TheScanKeepsTheBarsItHeardAndARememberedTrainerThatIsOffIsNoLongerPresent) {
  auto kickr = sc::ftms_trainer();
  auto stages = sc::power_only_trainer();
  load({kickr, stages});
  // A complete session first, so that the central and BlueZ have already met the trainer when it
  // goes silent.
  auto trainer = run(start(address));
  ASSERT_NE(trainer, nullptr);
  run(trainer->shut_down());
  bus_->set_advertising(address, false);  // switched off; BlueZ keeps it

  // BlueZ drops every RSSI right after the scan stops; the bars are the scan's.
  auto found = run(scan_for_trainers(central_, short_scan, clock()));
  ASSERT_TRUE(found) << found.error();
  // The silent trainer must be absent from the list even though the mock still knows it.
  EXPECT_THAT(*found, ElementsAre(FoundTrainer{stages.address, "Stages Power", 3}));

  // No wait for the LE connection timeout: it was not heard.
  auto began = clock().now();
  auto connector = ble_trainer_connector(clock(), short_scan);
  auto again = run(start_trainer_session(central_, address, clock(), std::move(connector)));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "trainer \"" + address + "\" could not be connected: trainer \"" + address +
                               "\" is no longer present — try scanning again");
  // The loaded scenario keeps the default 20 s connection timeout, so finishing within 3 s shows
  // that no connection to the silent trainer was waited out.
  EXPECT_LT(clock().now() - began, 3s);
}

// Each round leaves a write hanging, restarts BlueZ, and checks in turn that the session notices,
// returns in time, logs the reason, and delivers readings and writes again.
TEST_F(MockTrainer, FiveRestartsOfBlueZMidRideEachWithAWriteInFlightAreRiddenThrough) {
  load({sc::ftms_trainer()});
  log::Capture capture(log::Level::Info);
  auto trainer = run(start(address));
  ASSERT_NE(trainer, nullptr);
  auto readings = trainer->subscribe();
  const std::string control_point = gv_string(gatt::control_point.text());
  // The script is JSON inside a GVariant string, for example {"mode": "hang"}; it governs how the
  // mock answers control-point writes.
  auto script = [&](std::string_view mode) {
    mock("SetControlPointScript",
         "(" + gv_string(address) + ", " + control_point + ", " + gv_string("{\"mode\": \"" + std::string(mode) + "\"}") + ")");
  };
  // Takes readings until one shows power. Zero readings are discarded, as those also occur when
  // the link is lost.
  auto power_flows = [&] {
    while (auto r = readings.try_recv()) {
      if (r->power_w > 0) return true;
    }
    return false;
  };
  const auto away = 1000ms;
  for (int restart = 0; restart < 5; ++restart) {
    SCOPED_TRACE("restart " + std::to_string(restart + 1));
    ASSERT_TRUE(eventually([&] { return trainer->shared_flag() == 2; }));
    // A grade the trainer never answers: the write is in flight when BlueZ leaves.
    script("hang");
    // Counted before the demand is sent, so the wait below ends only when this round's write has
    // reached the mock.
    const auto before = writes(address).size();
    // The grade runs from 1.0 to 5.0 over the rounds, so each demand differs from the one held
    // before.
    trainer->send_demand(TrainerDemand::of_grade(1.0F + static_cast<float>(restart)));
    ASSERT_TRUE(eventually([&] { return writes(address).size() > before; }));
    // Switched back before the restart, so the writes made after the return are answered while the
    // one already sent stays open.
    script("answer");
    // Taken after the hanging write, so a higher count later must come from a write made since.
    const auto written = writes(address).size();
    // Also the index of the first failure this round will add, which is how it is picked out
    // below.
    const auto failed = with_message(capture, "device connection attempt failed").size();

    bus_->restart(away);
    const auto left = clock().now();
    EXPECT_TRUE(eventually([&] { return trainer->shared_flag() == 0; }, 2s)) << "never Disconnected";
    EXPECT_TRUE(eventually([&] { return trainer->shared_flag() == 2; }, 8s)) << "not back";
    // Tighter than the 8 s poll limit above: with BlueZ away for 1 s, the session has to be back
    // within 4 s.
    EXPECT_LT(clock().now() - left, away + 3s);
    auto attempts = with_message(capture, "device connection attempt failed");
    ASSERT_GT(attempts.size(), failed);
    EXPECT_THAT(*attempts[failed].field_text("error"), HasSubstr("This computer has no Bluetooth service running"));

    // Drops readings queued so far, so that old ones from before the restart cannot satisfy the
    // power check.
    while (readings.try_recv()) {
    }
    EXPECT_TRUE(eventually(power_flows, 3s)) << "no readings after the return";
    EXPECT_TRUE(eventually([&] { return writes(address).size() > written; }, 3s)) << "no control-point write after the return";
  }
  run(trainer->shut_down());
  // The first connection plus one for each of the five restarts; a higher count would mean an
  // extra reconnect in between.
  EXPECT_EQ(with_message(capture, "trainer connected").size(), 6u);
}

}  // namespace
}  // namespace kestrun::hardware
