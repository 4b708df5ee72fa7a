// The trainer link, the trainer scan and a whole trainer session with its
// two tasks, over FakeCentral in virtual time.
#include "kestrun/hardware/ftms_trainer.hpp"

#include "kestrun/hardware/ble/fake_central.hpp"
#include "kestrun/runtime/log.hpp"
#include "kestrun/runtime/runtime.hpp"
#include "virtual_time.hpp"
#include "forwarding.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kestrun::hardware {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace sc = scenario;

// What went through the central, as the tests want to see it.
struct Traffic {
  // Noted in call order and before the call is passed on, so a subscription that fails is listed
  // as well. The order matters to the connect test, which compares it element by element.
  std::vector<Uuid> subscribed;
  // Same rule as above: the UUID is kept before the inner read runs. Nothing clears it between
  // connections, so a test that wants the reads of a second connection calls clear() itself.
  std::vector<Uuid> read;
  bool list_twice = false;  // the adapter lists every peripheral two times
};

// Passes calls to the wrapped peripheral and notes the UUID of reads and subscriptions on the way.
// It holds a plain reference to the Traffic, which therefore has to outlive every link built on
// this peripheral.
class RecordingPeripheral final : public ForwardingPeripheral {
 public:
  RecordingPeripheral(std::shared_ptr<Peripheral> inner, Traffic& traffic)
      : ForwardingPeripheral(std::move(inner)), traffic_(traffic) {}

  asio::awaitable<BleResult<Bytes>> read(const Characteristic& c) override {
    // Recorded first: a read that hangs or returns an error would otherwise leave no trace in the
    // order the tests check.
    traffic_.read.push_back(c.uuid);
    return inner_->read(c);
  }
  asio::awaitable<BleResult<void>> subscribe(const Characteristic& c) override {
    traffic_.subscribed.push_back(c.uuid);
    return inner_->subscribe(c);
  }

 private:
  Traffic& traffic_;
};

// The middle layer of the wrapping: whatever peripherals the inner adapter lists are handed out as
// RecordingPeripheral, so that a link made through this adapter cannot bypass the recording.
class RecordingAdapter final : public ForwardingAdapter {
 public:
  RecordingAdapter(std::shared_ptr<Adapter> inner, Traffic& traffic)
      : ForwardingAdapter(std::move(inner)), traffic_(traffic) {}

  asio::awaitable<BleResult<std::vector<std::shared_ptr<Peripheral>>>> peripherals() override {
    auto listing = co_await inner_->peripherals();
    // A failed listing is returned as it came, so the tests see the fake's own error and not one
    // made here.
    if (!listing) co_return listing;
    std::vector<std::shared_ptr<Peripheral>> out;
    // With list_twice set, a listing of A, B comes out as A, B, A, B. The second A is a new
    // wrapper around the same inner peripheral, so code that drops duplicates has to compare
    // something like the address; comparing pointers would keep both.
    for (int round = 0; round < (traffic_.list_twice ? 2 : 1); ++round) {
      for (const auto& p : *listing) out.push_back(std::make_shared<RecordingPeripheral>(p, traffic_));
    }
    co_return out;
  }

 private:
  Traffic& traffic_;
};

// The outermost layer, and the one the code under test is given. It owns neither the inner central
// nor the traffic, so both must live longer than it does; the fixture's member order and TearDown
// see to that.
class RecordingCentral final : public Central {
 public:
  RecordingCentral(Central& inner, Traffic& traffic) : inner_(inner), traffic_(traffic) {}
  asio::awaitable<BleResult<std::vector<std::shared_ptr<Adapter>>>> adapters() override {
    auto listing = co_await inner_.adapters();
    if (!listing) co_return listing;
    std::vector<std::shared_ptr<Adapter>> out;
    // The wrappers are built anew on each call, while the Traffic behind them stays the same.
    // Records from several listings therefore end up in one sequence.
    for (const auto& a : *listing) out.push_back(std::make_shared<RecordingAdapter>(a, traffic_));
    co_return out;
  }

 private:
  Central& inner_;
  Traffic& traffic_;
};

// Keeps the bytes and the order of the writes and drops their time and type, so that a whole
// exchange can be compared with one ElementsAre.
std::vector<Bytes> values_of(const std::vector<LoggedWrite>& writes) {
  std::vector<Bytes> out;
  for (const auto& w : writes) out.push_back(w.value);
  return out;
}

// Picks records whose message is equal to the text, not merely containing it, and keeps their
// order. Variable data sits in the fields, so it does not disturb the match. Tests also call it
// repeatedly and compare sizes to notice a new record.
std::vector<log::Record> with_message(const log::Capture& capture, std::string_view message) {
  std::vector<log::Record> out;
  for (auto& r : capture.records()) {
    if (r.message == message) out.push_back(std::move(r));
  }
  return out;
}

// FTMS control point commands are an opcode followed by its parameters. Request Control (0x00) and
// Start (0x07) have none, so one byte is the whole command.
const Bytes request_control = {0x00};
const Bytes start = {0x07};
// Opcode 0x11 sets the simulation parameters, little endian: wind 0, grade 0x0226 = 550 in steps
// of 0.01 %, so 5.5 %, then rolling resistance 0x32 = 50 in steps of 0.0001 and wind resistance
// 0x33 = 51 in steps of 0.01.
const Bytes grade_5_5 = {0x11, 0x00, 0x00, 0x26, 0x02, 0x32, 0x33};

// Holds one simulated Bluetooth world per test. A test calls load() first, then either connect()
// for a bare link or start_session() for a trainer with its tasks, and moves time with run() and
// advance(). No real time passes, which is why the tests can expect exact durations.
class VirtualBluetooth : public ::testing::Test {
 protected:
  // The order counts. Dropping the trainer aborts its tasks, and they need a turn of the loop to
  // unwind while the central they use still exists. Then the recording central goes before the
  // fake it refers to, and a last turn lets handlers left over from the fake finish.
  void TearDown() override {
    trainer.reset();
    runtime::run_until_idle(io);
    central.reset();
    fake.reset();
    runtime::run_until_idle(io);
  }

  // Replaces the whole world, so a test may call it several times to try different ones. Passing
  // {} for the adapters gives a computer without any; leaving the argument out gives one default
  // adapter. The recorded traffic is not reset.
  void load(std::vector<sc::DeviceScript> devices, std::vector<sc::AdapterScript> adapters = {sc::AdapterScript{}}) {
    sc::Scenario scenario;
    scenario.adapters = std::move(adapters);
    scenario.devices = std::move(devices);
    fake = std::make_unique<FakeCentral>(io.get_executor(), clock, std::move(scenario));
    central = std::make_unique<RecordingCentral>(*fake, traffic);
  }

  // Runs `body` to its end in virtual time, at most `limit` of it.
  template <class T>
  T run(asio::awaitable<T> body, runtime::Duration limit = 60s) { return virtual_time::run(io, clock, std::move(body), limit); }

  void advance(runtime::Duration span) { virtual_time::advance(clock, span); }

  // Takes the adapter and then the link, and passes an error of either step on unchanged. With
  // nullopt as the id the trainer is chosen by the services it advertises.
  asio::awaitable<kestrun::expected<SharedTrainerLink, std::string>> connect(std::optional<std::string> id) {
    auto adapter = co_await ble_adapter(*central);
    if (!adapter) co_return kestrun::unexpected(adapter.error());
    auto connecting = connect_trainer_link(*adapter, std::move(id), clock);
    co_return co_await std::move(connecting);
  }

  // Runs the start to its end and keeps the handle in the fixture, where TearDown can release it
  // in the right order. It returns void because gtest's ASSERT macros require that of the function
  // they stand in.
  void start_session(const std::string& id) {
    auto started = run(start_trainer_session(*central, id, clock));
    ASSERT_TRUE(started) << started.error();
    trainer = *started;
  }

  // Covers the control point alone; writes to other characteristics would not show here. The log
  // belongs to the fake and goes on across reconnects, which lets tests compare the exchange
  // before and after a lost link.
  std::vector<LoggedWrite> writes(const std::string& address) const { return fake->writes(address, gatt::control_point); }

  // Members are destroyed in reverse order, so the loop, on which the clock and the tasks depend,
  // has to be declared first. The traffic likewise stands before the central that refers to it.
  asio::io_context io;
  runtime::VirtualClock clock{io};
  Traffic traffic;
  std::unique_ptr<FakeCentral> fake;
  std::unique_ptr<RecordingCentral> central;
  std::shared_ptr<FtmsTrainer> trainer;
};

// A power meter whose crank event time is that of the last whole
// revolution, as real sensors send it: 80 rpm, a revolution every 0.75 s,
// in frames of 4 Hz for 16 s.
sc::DeviceScript power_meter_at_80_rpm() {
  auto meter = sc::power_only_trainer();
  std::vector<Bytes> frames;
  for (int k = 1; k <= 64; ++k) {
    // Three frames of 0.25 s make one revolution of 0.75 s. Integer division gives 0 for k = 1 and
    // 2, 1 for k = 3 to 5 and 2 from k = 6, so two frames out of three repeat the previous count
    // and time.
    int revolutions = k / 3;
    // Crank event time counts in 1/1024 s, and 0.75 s is 768 of them. The last frame has 64 / 3 =
    // 21 revolutions, or 16128, so the 16-bit value does not wrap within this script.
    auto time = static_cast<std::uint16_t>(revolutions * 768);
    // Flags 0x0020 announce crank data, power is 0x00B4 = 180 W, then follow the revolutions and
    // the event time, low byte first. For k = 4 that is 1 revolution and 768 = 0x0300, sent as 00
    // 03.
    frames.push_back({0x20, 0x00, 0xB4, 0x00, static_cast<std::uint8_t>(revolutions), 0x00,
                      static_cast<std::uint8_t>(time & 0xFF), static_cast<std::uint8_t>(time >> 8)});
  }
  for (auto& c : meter.services.front().characteristics) {
    if (c.uuid == gatt::cycling_power_measurement) c.notify->frames = frames;
  }
  return meter;
}

// A trainer that serves Cycling Power beside the Fitness Machine service, so the connect test can
// see where the second measurement falls in the order of subscriptions.
sc::DeviceScript kickr() {
  sc::TrainerOptions options;
  options.cycling_power = true;
  return sc::ftms_trainer(options);
}

// ------------------------------------------------------------ the link

TEST_F(VirtualBluetooth, ConnectingScansFourSecondsLogsTheGattTableAndSubscribesInOrder) {
  // Opened before the connection is made, because the GATT table is logged while connecting.
  log::Capture capture(log::Level::Info);
  auto trainer_script = kickr();
  load({trainer_script});
  auto began = clock.now();
  auto link = run(connect(trainer_script.address));
  ASSERT_TRUE(link) << link.error();
  // The scan accounts for all of it: connecting, discovering services and subscribing take no
  // virtual time with this script.
  EXPECT_EQ(clock.now() - began, 4s);
  // The control point comes last, so the measurements and the machine status are already being
  // listened to when the first command can be answered.
  EXPECT_THAT(traffic.subscribed,
              ElementsAre(gatt::indoor_bike_data, gatt::cycling_power_measurement, gatt::machine_status,
                          gatt::control_point));
  EXPECT_TRUE((*link)->has_control_point());
  EXPECT_TRUE((*link)->gatt_uuids().services.contains(gatt::fitness_machine));
  EXPECT_TRUE((*link)->gatt_uuids().characteristics.contains(gatt::weight));

  auto services = with_message(capture, "service");
  // One record per service of the script, in the script's order, so the first is the Fitness
  // Machine service.
  ASSERT_EQ(services.size(), trainer_script.services.size());
  EXPECT_EQ(services[0].target, "kestrun_hardware::ftms_trainer");
  EXPECT_EQ(services[0].field_text("service"), gatt::fitness_machine.text());
  // The two leading spaces belong to the message. They indent a characteristic under its service
  // in the log, and with_message needs them for its exact match.
  auto characteristics = with_message(capture, "  characteristic");
  auto control = std::find_if(characteristics.begin(), characteristics.end(), [](const log::Record& r) {
    return r.field_text("characteristic") == gatt::control_point.text();
  });
  ASSERT_NE(control, characteristics.end());
  EXPECT_EQ(control->field_text("properties"), "write | indicate");
  EXPECT_TRUE(with_message(capture, "no Fitness Machine Control Point: riding it as a power source").empty());
}

TEST_F(VirtualBluetooth, APowerOnlyTrainerConnectsAsAPowerSourceAndRefusesEveryWrite) {
  log::Capture capture(log::Level::Info);
  auto meter = sc::power_only_trainer();
  load({meter});
  auto link = run(connect(meter.address));
  ASSERT_TRUE(link) << link.error();
  // Nothing but the power measurement is subscribed: the Fitness Machine characteristics are
  // absent here, and their absence does not make the connection fail.
  EXPECT_THAT(traffic.subscribed, ElementsAre(gatt::cycling_power_measurement));
  EXPECT_FALSE((*link)->has_control_point());
  EXPECT_EQ(with_message(capture, "no Fitness Machine Control Point: riding it as a power source").size(), 1u);
  // The refusal comes as an error value from the link itself, with a text that names the missing
  // characteristic.
  auto written = run((*link)->write_control_point(Bytes{0x00}));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "control point write failed: the device has no Fitness Machine Control Point");
}

TEST_F(VirtualBluetooth, TheTrainerIsChosenByItsIdOrByTheServicesItAdvertises) {
  auto meter = sc::power_only_trainer();   // listed first: C4:…
  auto trainer_script = sc::ftms_trainer();  // F3:…
  load({trainer_script, meter, sc::heart_rate_strap()});

  // An id that is not found is an error even though two usable trainers are in range; a rider's
  // choice is not silently replaced by another device.
  auto missing = run(connect(std::string("AA:BB:CC:00:11:22")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "trainer \"AA:BB:CC:00:11:22\" is no longer present — try scanning again");

  // Without an id the service decides and not the position: the power meter stands first in the
  // listing, yet the Fitness Machine is taken.
  auto first = run(connect(std::nullopt));
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE((*first)->has_control_point());  // the Fitness Machine, not the power meter

  // With no Fitness Machine in range the Cycling Power service is good enough. The heart rate
  // strap does not qualify, as the next step shows when it is alone.
  load({meter, sc::heart_rate_strap()});
  auto power_source = run(connect(std::nullopt));
  ASSERT_TRUE(power_source) << power_source.error();
  EXPECT_FALSE((*power_source)->has_control_point());

  load({sc::heart_rate_strap()});
  auto none = run(connect(std::nullopt));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no trainer advertising the Fitness Machine or Cycling Power service was found");
}

TEST_F(VirtualBluetooth, ConnectFailuresAreTheStacksTexts) {
  auto refusing = sc::ftms_trainer();
  refusing.connect.mode = sc::ConnectScript::Mode::Fail;
  sc::AdapterScript off;
  off.powered = false;

  load({refusing});
  auto refused = run(connect(refusing.address));
  ASSERT_FALSE(refused);
  // The text of the stack reaches the caller unaltered, with no prefix. The session start adds one
  // of its own, which AnUnknownTrainerCannotBeStarted checks.
  EXPECT_EQ(refused.error(), sc::connect_failed);

  // The same refusing trainer behind an adapter that is switched off: the adapter's state is what
  // gets reported, not the trainer's refusal.
  load({refusing}, {off});
  auto unpowered = run(connect(refusing.address));
  ASSERT_FALSE(unpowered);
  EXPECT_EQ(unpowered.error(), "Bluetooth is switched off");
}

TEST_F(VirtualBluetooth, LinkReadsAreBoundedToOneSecondAndLogOnlyRealFailures) {
  auto trainer_script = sc::ftms_trainer();
  load({trainer_script});
  auto link = run(connect(trainer_script.address));
  ASSERT_TRUE(link) << link.error();
  auto& l = **link;

  // Opened after connecting, so the records of the connection itself do not count. Without a level
  // it also keeps Debug records, which the failures below are.
  log::Capture capture;
  // Three little endian 16-bit values: minimum 0 W, maximum 0x07D0 = 2000 W, increment 5 W.
  EXPECT_EQ(run(l.read_characteristic(gatt::power_range)), (Bytes{0x00, 0x00, 0xD0, 0x07, 0x05, 0x00}));
  // Heart Rate Measurement, which this trainer does not serve. A missing characteristic is an
  // ordinary answer, so it gives nullopt without a log record.
  EXPECT_EQ(run(l.read_characteristic(Uuid::from_u16(0x2A37))), std::nullopt);
  EXPECT_TRUE(capture.records().empty());

  fake->set_read_behaviour(trainer_script.address, gatt::weight, sc::ReadMode::Hang);
  auto began = clock.now();
  EXPECT_EQ(run(l.read_characteristic(gatt::weight)), std::nullopt);
  // The read never returns by itself; the link gives up after exactly 1 s. The caller gets the
  // same nullopt as for a missing characteristic, and the log is what tells the two apart.
  EXPECT_EQ(clock.now() - began, 1s);
  fake->set_read_behaviour(trainer_script.address, gatt::model_number, sc::ReadMode::Error);
  EXPECT_EQ(run(l.read_characteristic(gatt::model_number)), std::nullopt);

  auto records = capture.records();
  // Two records for four reads: the successful one and the one of the absent characteristic left
  // none.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, log::Level::Debug);
  EXPECT_EQ(records[0].message, "characteristic read went unanswered");
  EXPECT_EQ(records[0].field_text("uuid"), gatt::weight.text());
  EXPECT_EQ(records[1].message, "characteristic read failed");
  EXPECT_EQ(records[1].field_text("uuid"), gatt::model_number.text());
  EXPECT_EQ(records[1].field_text("error"), sc::read_failed);

  EXPECT_EQ(run(l.advertised_name()), "Wahoo KICKR 1A2B");
  EXPECT_TRUE(run(l.is_connected()));
  fake->hang_connected_checks(true);
  began = clock.now();
  // A check that gets no answer within 1 s counts as not connected. The session relies on this to
  // notice a link that has died without a word.
  EXPECT_FALSE(run(l.is_connected()));
  EXPECT_EQ(clock.now() - began, 1s);
  // Checks must answer again before the next step, or the last expectation would be met by the
  // timeout and not by the disconnect.
  fake->hang_connected_checks(false);
  run(l.disconnect());
  EXPECT_FALSE(run(l.is_connected()));
}

// ------------------------------------------------------------ pure facts

TEST(Controllability, FollowsTheControlPointTheSimulationAnswerAndWhatIsServed) {
  auto served = [](std::vector<Uuid> services, std::vector<Uuid> characteristics) {
    return ServedAttributes{{services.begin(), services.end()}, {characteristics.begin(), characteristics.end()}};
  };
  const Uuid legacy = *Uuid::parse("a026e005-0a7d-4ab3-97fa-f1500f9feb8b");
  const Uuid fe_c = *Uuid::parse("6e40fec1-b5a3-f393-e0a9-e50e24dcca9e");
  const auto ftms = served({gatt::fitness_machine}, {gatt::control_point, gatt::indoor_bike_data});
  // The feature value is two 32-bit words read as one 64-bit number. The target settings are the
  // upper word, hence the 32, and its bit 13 says that simulation parameters are supported.
  const std::uint64_t simulation_bit = 1ULL << (32 + 13);
  using K = Controllability::Kind;
  struct Case {
    ServedAttributes served;
    std::optional<std::uint64_t> feature;
    // What the trainer answered to a simulation command: 0 accepted, 1 not supported, 2 no answer
    // so far. The rows with a control point follow this value first.
    std::uint8_t simulation_state;
    // The number beside the kind refines it. For NotYetKnown it tells what the feature says: 0
    // without the simulation bit, 1 with it, 2 not read. For NotControllable it selects the reason
    // word.
    Controllability expected;
    std::string_view state;
    std::string_view reason;
  };
  // The first row is controllable with no feature read, and the fifth is not although the feature
  // claims simulation: an actual answer outweighs the claim. The rows without a control point
  // differ in what is served alone, and Cycling Power with the legacy characteristic is kept apart
  // from a plain power meter.
  const std::vector<Case> cases = {
      {ftms, std::nullopt, 0, {K::Controllable, 0}, "controllable", ""},
      {ftms, simulation_bit, 2, {K::NotYetKnown, 1}, "not_yet_known", ""},
      {ftms, 0, 2, {K::NotYetKnown, 0}, "not_yet_known", ""},
      {ftms, std::nullopt, 2, {K::NotYetKnown, 2}, "not_yet_known", ""},
      {ftms, simulation_bit, 1, {K::NotControllable, 4}, "not_controllable", "simulation_not_supported"},
      {served({gatt::fitness_machine}, {gatt::indoor_bike_data}), std::nullopt, 2, {K::NotControllable, 3},
       "not_controllable", "no_control_point"},
      {served({gatt::cycling_power}, {legacy}), std::nullopt, 2, {K::NotControllable, 0}, "not_controllable",
       "firmware_predates_ftms"},
      {served({fe_c}, {}), std::nullopt, 2, {K::NotControllable, 1}, "not_controllable", "speaks_only_fe_c"},
      {served({gatt::cycling_power}, {gatt::cycling_power_measurement}), std::nullopt, 2, {K::NotControllable, 2},
       "not_controllable", "power_meter"},
  };
  for (const auto& c : cases) {
    auto got = controllability(c.served, c.feature, c.simulation_state);
    // The row's words are added to the message, since a failure inside the loop would otherwise
    // not say which case it was.
    EXPECT_EQ(got, c.expected) << c.state << " " << c.reason;
    EXPECT_EQ(got.state_word(), c.state);
    EXPECT_EQ(got.reason_word(), c.reason);
  }
}

TEST(TrainerFeatureValue, PowerTargetIsBitThreeOfTheTargetSettingWord) {
  // The second word is 0x00002008, with bits 3 and 13 set. The result has three values: 1
  // supported, 0 not supported, 2 unknown.
  EXPECT_EQ(power_target_feature(Bytes{0x02, 0x40, 0x00, 0x00, 0x08, 0x20, 0x00, 0x00}), 1);
  // Everything is set except bit 3 of the second word (0xF7). Looking at the wrong word or a
  // neighbouring bit would give 1 here.
  EXPECT_EQ(power_target_feature(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xF7, 0xFF, 0xFF, 0xFF}), 0);
  // One byte short of the two full words, so the whole value counts as unknown, although the byte
  // that holds the bit is present.
  EXPECT_EQ(power_target_feature(Bytes{0x02, 0x40, 0x00, 0x00, 0x08, 0x20, 0x00}), 2);
  EXPECT_EQ(power_target_feature(std::nullopt), 2);
}

TEST(IdentityText, IsTrimmedOfSpacesAndNulAndMustBeUtf8) {
  // Both ends are trimmed: devices may pad a text with spaces in front or fill it up with NUL
  // bytes behind.
  EXPECT_EQ(text_from_bytes(Bytes{' ', ' ', 'A', 'B', 'C', 0, 0}), "ABC");
  // Nothing is left after trimming, and that is reported as no text instead of an empty one.
  EXPECT_EQ(text_from_bytes(Bytes{' ', ' ', ' '}), std::nullopt);
  // The byte 0xFF cannot occur in UTF-8. The value is refused as a whole; the valid A before it is
  // not kept.
  EXPECT_EQ(text_from_bytes(Bytes{'A', 0xFF}), std::nullopt);
}

// ------------------------------------------------------------ the scan

TEST_F(VirtualBluetooth, TheScanListsEachTrainerOnceInTheStacksOrder) {
  auto unnamed = sc::ftms_trainer();
  unnamed.address = "A1:00:00:00:00:01";
  // A trainer without a name must still be listed, since its address is enough to connect; it
  // shows up as "Unknown Trainer".
  unnamed.name = std::nullopt;
  unnamed.rssi = -85;
  load({sc::ftms_trainer(), sc::power_only_trainer(), unnamed, sc::heart_rate_strap()});
  // The four devices are now listed as eight, of which six are trainers; three may remain.
  traffic.list_twice = true;
  auto began = clock.now();
  auto found = run(scan_for_trainers(*central, 5s, clock));
  // A scan uses its full time even when trainers are seen early, because more may turn up.
  EXPECT_EQ(clock.now() - began, 5s);
  ASSERT_TRUE(found) << found.error();
  // Loaded as F3, C4, A1 and returned as A1, C4, F3: the order is that of the stack's listing, not
  // of the scenario. The strap is left out.
  EXPECT_THAT(*found, ElementsAre(FoundTrainer{"A1:00:00:00:00:01", "Unknown Trainer", 1},
                                  FoundTrainer{"C4:11:22:33:44:55", "Stages Power", 3},
                                  FoundTrainer{"F3:1A:2B:3C:4D:5E", "Wahoo KICKR 1A2B", 4}));
  // The scan has to stop its own discovery, or the adapter would go on searching after the result
  // is delivered.
  EXPECT_EQ(fake->discovering_clients("hci0"), 0u);
}

TEST_F(VirtualBluetooth, AScanOfNothingIsEmptyAndAMissingStackIsItsText) {
  load({sc::heart_rate_strap()});
  auto nothing = run(scan_for_trainers(*central, 5s, clock));
  ASSERT_TRUE(nothing) << nothing.error();
  // Finding no trainer is a success with an empty list, so a caller can tell it from the failures
  // below, where the scan could not run.
  EXPECT_TRUE(nothing->empty());

  load({}, {});
  auto no_adapter = run(scan_for_trainers(*central, 5s, clock));
  ASSERT_FALSE(no_adapter);
  EXPECT_EQ(no_adapter.error(), "no Bluetooth adapter found");

  // The raw D-Bus error that says org.bluez is not there. The user is shown a plain sentence in
  // its place.
  fake->fail_stack("org.freedesktop.DBus.Error.ServiceUnknown: The name org.bluez was not provided");
  auto no_stack = run(scan_for_trainers(*central, 5s, clock));
  ASSERT_FALSE(no_stack);
  EXPECT_EQ(no_stack.error(), "This computer has no Bluetooth service running");
}

// ------------------------------------------------------------ the session

const std::string kickr_address = "F3:1A:2B:3C:4D:5E";

TEST_F(VirtualBluetooth, AnUnknownTrainerCannotBeStarted) {
  load({sc::ftms_trainer()});
  auto started = run(start_trainer_session(*central, "X", clock));
  ASSERT_FALSE(started);
  // The session start puts its own prefix with the id before the link's text, so the id appears
  // twice here. A missing adapter, below, is wrapped in the same way.
  EXPECT_EQ(started.error(), "trainer \"X\" could not be connected: trainer \"X\" is no longer present — try scanning again");

  load({}, {});
  auto no_adapter = run(start_trainer_session(*central, "X", clock));
  ASSERT_FALSE(no_adapter);
  EXPECT_EQ(no_adapter.error(), "trainer \"X\" could not be connected: no Bluetooth adapter found");
}

TEST_F(VirtualBluetooth, AStartedSessionKnowsTheTrainersFactsFromItsReadsInOrder) {
  log::Capture capture(log::Level::Info);
  load({sc::ftms_trainer()});
  start_session(kickr_address);
  // Gives the spawned tasks their turn without moving the clock. They do their reads and ask for
  // control, but the trainer's answer needs time and is still outstanding.
  runtime::run_until_idle(io);

  // The first seven belong to the facts of the trainer. The power range and a second read of the
  // features follow for the control task, so the repeated machine_feature is intended.
  EXPECT_THAT(traffic.read, ElementsAre(gatt::resistance_range, gatt::machine_feature, gatt::inclination_range,
                                        gatt::manufacturer_name, gatt::model_number, gatt::firmware_revision,
                                        gatt::weight, gatt::power_range, gatt::machine_feature));
  auto connected = with_message(capture, "trainer connected");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].target, "kestrun_hardware::ftms_trainer");
  EXPECT_THAT(*connected[0].field_text("facts"),
              ::testing::AllOf(HasSubstr("manufacturer: Some(\"Acme Cycling\")"), HasSubstr("model: Some(\"T 1/2\")"),
                               HasSubstr("served_weight_kg: Some(70.0)"),
                               HasSubstr("InclinationRange { minimum_pct: -10.0, maximum_pct: 20.0, increment_pct: 0.5 }")));

  // The flag has three values across these tests: 0 while away and waiting, 1 while an attempt is
  // running, 2 when connected.
  EXPECT_EQ(trainer->shared_flag(), 2);
  EXPECT_EQ(trainer->shared_text(), "Wahoo KICKR 1A2B");
  EXPECT_NE(trainer->current_link(), nullptr);
  auto facts = trainer->lock_shared();
  EXPECT_EQ(facts.facts.identity.manufacturer, "Acme Cycling");
  EXPECT_EQ(facts.facts.identity.firmware, "4.10.2");
  EXPECT_EQ(facts.facts.served_weight_kg, 70.0);
  EXPECT_EQ(facts.facts.inclination_range, (InclinationRange{-10.0, 20.0, 0.5}));
  EXPECT_TRUE(facts.has_control_point);
  // The feature has the simulation bit, but no simulation command has been answered yet, so this
  // is a likely yes and not a certain one.
  EXPECT_EQ(facts.controllability, (Controllability{Controllability::Kind::NotYetKnown, 1}));
  EXPECT_EQ(facts.power_target_support, 1);  // the feature says so
  EXPECT_EQ(facts.control.phase, ControlPhase::NeedControl);  // asked for, not yet answered
  EXPECT_EQ(facts.control.in_flight, ControlCommand::request_control());
}

TEST_F(VirtualBluetooth, ReadingsFlowToEverySubscriber) {
  load({sc::ftms_trainer()});
  start_session(kickr_address);
  auto first = trainer->subscribe();
  // Subscribed before time moves, because a receiver gets what is sent after it was created.
  auto second = trainer->subscribe();
  advance(1s);
  std::vector<std::uint16_t> powers;
  std::vector<std::uint8_t> cadences;
  while (auto r = first.try_recv()) {
    powers.push_back(r->power_w);
    cadences.push_back(r->cadence_rpm);
    ASSERT_TRUE(r->speed_mps);
    // The trainer sends 30 km/h, and the reading carries metres per second, about 8.33.
    EXPECT_NEAR(*r->speed_mps, 30.0 / 3.6, 1e-9);
  }
  // Four frames in one second, in the order of the script.
  EXPECT_THAT(powers, ElementsAre(200, 210, 205, 195));
  EXPECT_THAT(cadences, ElementsAre(90, 91, 90, 89));
  int seen = 0;
  while (second.try_recv()) ++seen;
  // Draining the first receiver took nothing from the second; each has its own position in the
  // stream.
  EXPECT_EQ(seen, 4);

  // 80 readings later a receiver that read nothing has lost the oldest 16.
  advance(20s);
  // The first receiver had read everything before, so 80 new readings meet a buffer of 64 and 80 -
  // 64 = 16 are gone. The loss is reported as an error before any of the remaining readings is
  // delivered.
  auto behind = first.try_recv();
  ASSERT_FALSE(behind);
  EXPECT_EQ(behind.error(), runtime::RecvError::lagged(16));
}

TEST_F(VirtualBluetooth, DemandsAreWrittenOnceControlIsGainedAndStarted) {
  load({sc::ftms_trainer()});
  start_session(kickr_address);
  // Sent before control has been granted. The demand is held, not lost, and the trainer must first
  // accept Request Control and then Start before it is written.
  trainer->send_demand(TrainerDemand::of_grade(5.5F));
  advance(500ms);
  auto seen = writes(kickr_address);
  EXPECT_THAT(values_of(seen), ElementsAre(request_control, start, grade_5_5));
  for (const auto& w : seen) EXPECT_EQ(w.type_word(), "request");
  // The grade has been acknowledged, and that answer turns the earlier NotYetKnown into
  // Controllable.
  EXPECT_EQ(trainer->lock_shared().controllability, (Controllability{Controllability::Kind::Controllable, 0}));

  // apply_demand reports whether the demand could be taken; send_demand returns nothing to check.
  ASSERT_TRUE(trainer->apply_demand(TrainerDemand::of_power(250)));
  advance(500ms);
  // Opcode 0x05 with a 16-bit power, low byte first: 0x00FA = 250 W.
  EXPECT_EQ(writes(kickr_address).back().value, (Bytes{0x05, 0xFA, 0x00}));
  // The trainer's grid is 5 W: 252 W goes out as 250 W.
  trainer->send_demand(TrainerDemand::of_power(252));
  advance(500ms);
  EXPECT_EQ(writes(kickr_address).back().value, (Bytes{0x05, 0xFA, 0x00}));
  trainer->send_demand(TrainerDemand::none());
  advance(500ms);
  // Three writes for the first grade and two for the powers. The change from 250 to 252 is written
  // although both round to 250, and none() adds no write.
  EXPECT_EQ(writes(kickr_address).size(), 5u);

  auto control = trainer->control_state();
  // The last write has the same bytes for both powers, so this count is what proves that there
  // were two of them.
  EXPECT_EQ(control.counters.set_target_power.acknowledged, 2u);
  EXPECT_EQ(control.power_target_support, 1);
  EXPECT_EQ(control.phase, ControlPhase::Ready);
}

TEST_F(VirtualBluetooth, ALostLinkIsRetriedWithBackOffAndTheHeldDemandIsWrittenAgain) {
  log::Capture capture(log::Level::Info);
  load({sc::ftms_trainer()});
  start_session(kickr_address);
  trainer->send_demand(TrainerDemand::of_grade(5.5F));
  advance(500ms);
  ASSERT_EQ(writes(kickr_address).size(), 3u);
  auto listener = trainer->subscribe();
  // Leaves only the reads of the next connection for the checks at the end.
  traffic.read.clear();

  fake->drop_link(kickr_address);
  fake->set_advertising(kickr_address, false);  // switched off: attempts fail
  const auto dropped = clock.now();
  // The end of the link is noticed from the drop itself, without any time passing and before the
  // next periodic check is due.
  runtime::run_until_idle(io);
  EXPECT_EQ(with_message(capture, "trainer connection ended").size(), 1u);
  EXPECT_EQ(trainer->current_link(), nullptr);

  std::vector<runtime::Duration> failures;
  std::vector<std::uint8_t> flags_between;
  // Steps of 10 ms, because one long advance would show how many attempts failed but not when. A
  // failure is noticed by the count of its log records going up.
  for (auto spent = 0ms; spent < 20s; spent += 10ms) {
    auto before = with_message(capture, "device connection attempt failed").size();
    clock.advance(10ms);
    if (with_message(capture, "device connection attempt failed").size() > before) {
      failures.push_back(clock.now() - dropped);
      flags_between.push_back(trainer->shared_flag());
    }
  }
  // An attempt lasts the 4 s of its scan, and the pauses between them double: 0.5, 1 and 2 s. The
  // first starts at once and fails at 4 s, then 4 + 0.5 + 4 = 8.5, 8.5 + 1 + 4 = 13.5 and 13.5 + 2
  // + 4 = 19.5.
  EXPECT_THAT(failures, ElementsAre(4s, 8500ms, 13500ms, 19500ms));
  EXPECT_THAT(flags_between, ::testing::Each(0));
  EXPECT_EQ(trainer->apply_demand(TrainerDemand::of_grade(5.5F)).error().text(), "trainer is not connected");
  int zeros = 0;
  while (auto r = listener.try_recv()) {
    if (*r == TrainerReading{}) ++zeros;
  }
  // One zero reading for each failed attempt, so a listener does not keep showing the power from
  // before the loss.
  EXPECT_EQ(zeros, 4);

  // Back on: the next attempt starts 4 s after the last failure and connects after its scan.
  fake->set_advertising(kickr_address, true);
  // The loop ended 20 s after the drop, so this is 23.49 s, just before the attempt due at 19.5 +
  // 4 = 23.5 s. The 20 ms that follow cross that point.
  advance(3490ms);
  EXPECT_EQ(trainer->shared_flag(), 0);
  advance(20ms);
  EXPECT_EQ(trainer->shared_flag(), 1);
  // While an attempt is running a demand is accepted, unlike during a pause, where the same call
  // was refused above.
  EXPECT_TRUE(trainer->apply_demand(TrainerDemand::of_grade(5.5F)));  // waits on the watch
  advance(4500ms);
  EXPECT_EQ(trainer->shared_flag(), 2);
  EXPECT_EQ(with_message(capture, "trainer connected").size(), 2u);
  EXPECT_NE(trainer->current_link(), nullptr);
  // Control does not carry over to a new link, so the whole sequence runs again. The held grade is
  // written once, although the same demand was also given while connecting.
  EXPECT_THAT(values_of(writes(kickr_address)),
              ElementsAre(request_control, start, grade_5_5, request_control, start, grade_5_5));
  // Fresh facts, then the power range and the features again for the control task.
  EXPECT_THAT(traffic.read, ::testing::IsSupersetOf({gatt::resistance_range, gatt::power_range}));
  // The read of the features for the control task is the last one, as on the first connection.
  EXPECT_EQ(traffic.read.back(), gatt::machine_feature);
  EXPECT_EQ(trainer->lock_shared().facts.identity.manufacturer, "Acme Cycling");
}

TEST_F(VirtualBluetooth, ARestartOfTheStackMidRideIsRetriedWithBackOffAndTheSessionComesBackByItself) {
  log::Capture capture(log::Level::Info);
  load({sc::ftms_trainer()});
  start_session(kickr_address);
  advance(500ms);
  // Request Control and Start alone, since no demand has been given yet.
  ASSERT_EQ(writes(kickr_address).size(), 2u);
  // A grade the trainer never answers: the write is in flight when the stack goes.
  sc::ControlPointScript hang;
  hang.mode = sc::ControlPointScript::Mode::Hang;
  fake->set_control_point_script(kickr_address, gatt::control_point, hang);
  trainer->send_demand(TrainerDemand::of_grade(5.5F));
  advance(100ms);
  ASSERT_EQ(writes(kickr_address).size(), 3u);
  // Changes how later writes are treated. The hung one stays in flight, and the trainer can answer
  // normally once the session is back.
  fake->set_control_point_script(kickr_address, gatt::control_point, sc::ControlPointScript{});
  auto listener = trainer->subscribe();

  fake->restart_stack(5s);
  const auto left = clock.now();
  std::vector<runtime::Duration> failures;
  std::vector<std::uint8_t> flags_between;
  for (auto spent = 0ms; spent < 11s; spent += 10ms) {
    auto before = with_message(capture, "device connection attempt failed").size();
    // The first pass leaves the clock alone, so a failure at the very moment of the restart is
    // recorded as 0 ms and not as 10 ms.
    if (spent > 0ms) clock.advance(10ms);
    runtime::run_until_idle(io);
    if (with_message(capture, "device connection attempt failed").size() > before) {
      failures.push_back(clock.now() - left);
      flags_between.push_back(trainer->shared_flag());
    }
  }
  // Away for 5 s; the attempt at 7.5 s finds it back and scans 4 s.
  EXPECT_THAT(failures, ElementsAre(0ms, 500ms, 1500ms, 3500ms));
  EXPECT_THAT(flags_between, ::testing::Each(0));
  for (const auto& r : with_message(capture, "device connection attempt failed")) {
    EXPECT_EQ(r.field_text("error"), no_bluetooth_service_text);
  }
  // The clock stands at 10.99 s, inside the scan that runs from 7.5 to 11.5 s. The next 600 ms go
  // past its end.
  EXPECT_EQ(trainer->shared_flag(), 1);
  advance(600ms);
  EXPECT_EQ(trainer->shared_flag(), 2);
  EXPECT_EQ(with_message(capture, "trainer connected").size(), 2u);
  advance(1s);
  // The first grade was never answered and yet appears again: the session writes it from the held
  // demand, not from the write that was cut off.
  EXPECT_THAT(values_of(writes(kickr_address)),
              ElementsAre(request_control, start, grade_5_5, request_control, start, grade_5_5));
  // The listener was created at the moment of the restart, so a power above zero can only come
  // from the new link. It also shows that a subscription survives a reconnect.
  bool power = false;
  while (auto r = listener.try_recv()) power = power || r->power_w > 0;
  EXPECT_TRUE(power) << "no readings after the return";
}

TEST_F(VirtualBluetooth, AFailedConnectedCheckEndsTheLinkWhileReadingsKeepFlowing) {
  load({sc::ftms_trainer()});
  start_session(kickr_address);
  auto listener = trainer->subscribe();
  // Stops 10 ms short of the check at 2 s, so that this check is the one that hangs.
  advance(1990ms);
  fake->hang_connected_checks(true);
  // Empties the receiver, so the count below covers just the time in which the check is waiting.
  while (listener.try_recv()) {
  }
  advance(20ms);  // the check at 2 s is now waiting
  advance(900ms);
  int during_check = 0;
  while (listener.try_recv()) ++during_check;
  // Close to a second at four readings per second. If the session waited for the check before
  // taking further notifications, there would be none.
  EXPECT_GE(during_check, 3);
  EXPECT_EQ(trainer->shared_flag(), 2);
  // Does not release the check that is already waiting. It keeps later checks, those of the new
  // link, from hanging too.
  fake->hang_connected_checks(false);
  advance(200ms);  // the check gives up at 3 s
  EXPECT_EQ(trainer->current_link(), nullptr);
  // The link ended at 3 s and the clock is at 3.11 s: the first attempt began at once, without a
  // pause. Its scan ends at 7 s, well within the next 4.5 s.
  EXPECT_EQ(trainer->shared_flag(), 1);
  advance(4500ms);
  EXPECT_EQ(trainer->shared_flag(), 2);
}

TEST_F(VirtualBluetooth, APowerOnlyTrainerGivesCrankCadenceAndIsNeverWritten) {
  log::Capture capture(log::Level::Info);
  auto meter = power_meter_at_80_rpm();
  load({meter});
  start_session(meter.address);
  auto listener = trainer->subscribe();
  // A demand is given on purpose, to show that it leads to no write on a device without a control
  // point.
  trainer->send_demand(TrainerDemand::of_grade(3.0F));
  advance(3s);
  std::vector<TrainerReading> readings;
  while (auto r = listener.try_recv()) readings.push_back(*r);
  ASSERT_GE(readings.size(), 8u);
  // Speed is absent rather than zero, because a power meter does not measure it. The raw crank
  // values are passed on beside the cadence.
  EXPECT_TRUE(std::all_of(readings.begin(), readings.end(), [](const TrainerReading& r) {
    return !r.speed_mps && r.crank_revolutions && r.crank_event_time && r.power_w >= 180;
  }));
  // Cadence needs two different crank events, and the first frame has nothing to compare with.
  EXPECT_EQ(readings.front().cadence_rpm, 0);
  // One revolution in 768 ticks is 768 / 1024 = 0.75 s, and 60 / 0.75 = 80. Frames that repeat the
  // last event must not be taken for standing still.
  EXPECT_EQ(readings.back().cadence_rpm, 80);
  EXPECT_EQ(with_message(capture, "no Fitness Machine Control Point: riding it as a power source").size(), 1u);
  EXPECT_TRUE(writes(meter.address).empty());

  auto facts = trainer->lock_shared();
  EXPECT_FALSE(facts.has_control_point);
  EXPECT_EQ(facts.power_target_support, 2);  // hold_power "no"
  EXPECT_EQ(facts.controllability.reason_word(), "power_meter");
  EXPECT_EQ(facts.control.power_target_support, 0);  // the task itself knows nothing
  EXPECT_EQ(facts.control.phase, ControlPhase::Idle);
}

TEST_F(VirtualBluetooth, ASilentControlPointTimesOutAndIsAskedAgainFiveSecondsLater) {
  log::Capture capture;
  sc::TrainerOptions options;
  options.control_point.mode = sc::ControlPointScript::Mode::Silent;
  load({sc::ftms_trainer(options)});
  start_session(kickr_address);
  // Long enough for the second request at 6 s and too short for its own timeout at 7 s, so exactly
  // one timeout is counted below.
  advance(6500ms);
  auto seen = writes(kickr_address);
  ASSERT_EQ(seen.size(), 2u);
  // The request times out after 1 s and is repeated 5 s later. The extra nanosecond is there
  // because the timeout fires once more than 1 s has passed, not at 1 s itself.
  EXPECT_EQ(seen[1].at - seen[0].at, 6s + 1ns);
  EXPECT_THAT(values_of(seen), ElementsAre(request_control, request_control));
  auto notes = with_message(capture, "trainer control point");
  ASSERT_GE(notes.size(), 1u);
  EXPECT_EQ(notes[0].level, log::Level::Warn);
  // The leading 0 is the opcode of Request Control.
  EXPECT_EQ(notes[0].field_text("note"), "0 timed out");
  EXPECT_EQ(trainer->control_state().counters.request_control.timed_out, 1u);
}

TEST_F(VirtualBluetooth, AHungWriteIsCutAfterOneSecondAndAFailedOneIsLogged) {
  log::Capture capture;
  sc::TrainerOptions options;
  options.control_point.mode = sc::ControlPointScript::Mode::Hang;
  load({sc::ftms_trainer(options)});
  start_session(kickr_address);
  // Past the 1 s limit of the link for a write. Here the write itself does not return, whereas in
  // the silent case above it succeeds and the indication is what is missing.
  advance(1500ms);
  auto hung = with_message(capture, "control point write did not return");
  ASSERT_EQ(hung.size(), 1u);
  EXPECT_EQ(hung[0].level, log::Level::Debug);
  EXPECT_EQ(hung[0].field_text("command"), "RequestControl");
  advance(6s);
  // The hung write is followed by the same wait as a silent one: the second request goes out about
  // 6 s after the first.
  EXPECT_EQ(writes(kickr_address).size(), 2u);

  fake->set_control_point_script(kickr_address, gatt::control_point,
                                 sc::ControlPointScript{sc::ControlPointScript::Mode::WriteError, 30, 1, {}});
  // Brings the clock to 13.5 s, past the third request at about 12 s, which meets the write error.
  advance(6s);
  auto failed = with_message(capture, "control point write failed");
  ASSERT_GE(failed.size(), 1u);
  EXPECT_EQ(failed[0].field_text("command"), "RequestControl");
  EXPECT_EQ(failed[0].field_text("error"), "control point write failed: " + std::string(sc::write_failed));
  EXPECT_EQ(trainer->control_state().phase, ControlPhase::Waiting);
  // The two hung writes before it are not counted here; a write that was cut off is not a failed
  // one.
  EXPECT_EQ(trainer->control_state().counters.request_control.write_failed, 1u);
}

TEST_F(VirtualBluetooth, IndicationsAndStatusTheTaskCannotUseAreLogged) {
  log::Capture capture;
  load({sc::ftms_trainer()});
  start_session(kickr_address);
  // Lets Request Control and Start be answered first, so the writes counted further down are due
  // to the lost permission alone.
  advance(100ms);
  // A response to opcode 5 without its result byte. It is logged with its bytes in decimal, 0x80
  // as 128, and the task goes on.
  fake->notify(kickr_address, gatt::control_point, Bytes{0x80, 0x05});
  fake->notify(kickr_address, gatt::machine_status, Bytes{0x12, 0x01});
  fake->notify(kickr_address, gatt::machine_status, Bytes{});
  advance(10ms);
  auto undecodable = with_message(capture, "undecodable control point indication");
  ASSERT_EQ(undecodable.size(), 1u);
  EXPECT_EQ(undecodable[0].field_text("bytes"), "[128, 5]");
  auto status = with_message(capture, "fitness machine status");
  // Two status values were sent and one is logged: the empty one leaves no such record. The code
  // 0x12 is 18 in decimal.
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].field_text("status"), "Other(18)");

  // Permission lost: control is asked for again.
  auto before = writes(kickr_address).size();
  fake->notify(kickr_address, gatt::machine_status, Bytes{0xFF});
  advance(200ms);
  auto after = values_of(writes(kickr_address));
  // Two more writes, Request Control and Start. No demand is held in this test, so nothing follows
  // them.
  ASSERT_EQ(after.size(), before + 2);
  EXPECT_EQ(after[before], request_control);
  EXPECT_EQ(after[before + 1], start);
}

// A link the test answers for: every write succeeds and is kept.
class ScriptedLink final : public TrainerLink {
 public:
  asio::awaitable<kestrun::expected<void, DemandError>> write_control_point(Bytes bytes) override {
    // Keeps the bytes and sends no indication in return. The test has to play the trainer and
    // deliver the answers itself.
    written.push_back(std::move(bytes));
    co_return kestrun::expected<void, DemandError>{};
  }
  asio::awaitable<kestrun::expected<NotificationStream, DemandError>> notifications() override {
    // Makes the session give up this link right away, which is what the injected connector test
    // builds on. The control task test does not use it.
    co_return kestrun::unexpected(DemandError::bluetooth("not here"));
  }
  asio::awaitable<bool> is_connected() override { co_return true; }
  ServedAttributes gatt_uuids() const override { return {}; }
  bool has_control_point() const override { return true; }
  asio::awaitable<std::optional<Bytes>> read_characteristic(Uuid) override { co_return std::nullopt; }
  asio::awaitable<std::optional<std::string>> advertised_name() override { co_return std::nullopt; }
  asio::awaitable<void> disconnect() override { co_return; }

  std::vector<Bytes> written;
};

TEST_F(VirtualBluetooth, TheControlTaskClampsTargetsToTheRangeAndEndsWithTheDemandWatch) {
  // The first of the pair is the sending end and the second the receiving one; the watch below is
  // built the same way. Here the control task runs alone, without a session, so the test sends
  // what a session would.
  auto queue = runtime::Queue<ControlMessage>::channel();
  auto watch = runtime::Watch<TrainerDemand>::channel(TrainerDemand::none());
  auto cell = std::make_shared<ControlSharedCell>();
  auto task = runtime::spawn(io.get_executor(),
                             ftms_control_point_task(std::move(queue.second), watch.second, cell, clock));
  auto link = std::make_shared<ScriptedLink>();
  const auto& control = queue.first;
  // Plays the trainer's success: response code 0x80, the opcode being answered, result 1. The turn
  // of the loop then lets the task write the next command that is due.
  auto answer = [&](std::uint8_t opcode) {
    (void)control.send(ControlMessage::indication(Bytes{0x80, opcode, 0x01}));
    runtime::run_until_idle(io);
  };

  (void)control.send(ControlMessage::capabilities(1, PowerRange{100, 400, 10}));
  runtime::run_until_idle(io);
  EXPECT_EQ(read_control_state(*cell).power_target_support, 1);

  // A demand before any link: nothing to write to yet.
  watch.first.send(TrainerDemand::of_power(1000));
  runtime::run_until_idle(io);
  (void)control.send(ControlMessage::link_attached(link));
  runtime::run_until_idle(io);
  answer(0x00);
  answer(0x07);
  // Sent while the 1000 W demand is still unanswered, so it has to wait: one command is in flight
  // at a time. The answer to opcode 5 releases it.
  watch.first.send(TrainerDemand::of_power(50));
  answer(0x05);
  // With a range of 100 to 400 W, 1000 becomes 400 = 0x0190 and 50 becomes 100 = 0x0064, both sent
  // low byte first.
  EXPECT_THAT(link->written, ElementsAre(Bytes{0x00}, Bytes{0x07}, (Bytes{0x05, 0x90, 0x01}), (Bytes{0x05, 0x64, 0x00})));

  // Without a link a due command stays in flight and times out.
  (void)control.send(ControlMessage::link_detached());
  watch.first.send(TrainerDemand::of_power(200));
  runtime::run_until_idle(io);
  // The 50 W command still awaits its answer. The command holds the power as it was demanded; the
  // clamping to 100 shows in the written bytes alone.
  EXPECT_EQ(read_control_state(*cell).in_flight, ControlCommand::set_target_power(50));
  answer(0x05);
  EXPECT_EQ(read_control_state(*cell).in_flight, ControlCommand::set_target_power(200));
  // One nanosecond beyond the limit, since the timeout needs more than 1 s to have passed.
  clock.advance(1s + 1ns);
  EXPECT_EQ(read_control_state(*cell).in_flight, std::nullopt);
  EXPECT_EQ(read_control_state(*cell).counters.set_target_power.timed_out, 1u);
  // The 200 W command was never written, for want of a link, but went through the same states and
  // counters as one that was.
  EXPECT_EQ(link->written.size(), 4u);

  // Still running after a detached link and a timeout. What ends it is the destruction of the
  // watch's sender in the block below; the queue's sender is still alive as control and does not
  // keep the task going.
  EXPECT_FALSE(task.is_finished());
  { auto gone = std::move(watch.first); }
  runtime::run_until_idle(io);
  EXPECT_TRUE(task.is_finished());
}

TEST_F(VirtualBluetooth, ALinkWithoutNotificationsIsDroppedAndTheInjectedConnectorReconnects) {
  log::Capture capture;
  // A bare handle that lends its cells and its stream of readings. The session task is spawned by
  // the test itself, so the connector and the first link can be chosen freely.
  FtmsTrainer handle;
  auto queue = runtime::Queue<ControlMessage>::channel();
  int connects = 0;
  TrainerConnector connector = [&](std::shared_ptr<Adapter>, std::string id) -> asio::awaitable<
                                   kestrun::expected<SharedTrainerLink, std::string>> {
    // Counted before the outcome is decided, so failed attempts are included.
    ++connects;
    EXPECT_EQ(id, "T");
    // Only the second attempt finds the trainer.
    if (connects != 2) co_return kestrun::unexpected(std::string("not yet"));
    co_return std::make_shared<ScriptedLink>();
  };
  // The adapter may be null here because the injected connector ignores its first argument.
  TrainerSessionContext context{nullptr,
                                "T",
                                connector,
                                handle.link_state(),
                                handle.readings(),
                                queue.first,
                                handle.facts_cell(),
                                handle.link_cell()};
  // Has to come before the task is spawned, or the zero reading of the first failed attempt would
  // be missed.
  auto listener = handle.subscribe();
  auto task = runtime::spawn(io.get_executor(),
                             ftms_session_task(std::move(context), std::make_shared<ScriptedLink>(), clock));
  runtime::run_until_idle(io);

  auto warnings = with_message(capture, "could not read the trainer's notifications");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, log::Level::Warn);
  EXPECT_EQ(warnings[0].field_text("error"), "bluetooth error: not here");
  // The session tells the control task about the lost link through this queue; the test holds the
  // receiving end in its place.
  EXPECT_EQ(queue.second.try_recv()->kind, ControlMessage::Kind::LinkDetached);
  // The first attempt followed the loss without a pause and failed, all without moving the clock.
  // Hence the flag is 0 and a zero reading is waiting.
  EXPECT_EQ(connects, 1);
  EXPECT_EQ(handle.shared_flag(), 0);
  EXPECT_EQ(listener.try_recv(), TrainerReading{});

  // The next attempt after 0.5 s gets a link, which fails the same way;
  // the one after that waits 0.5 s again.
  clock.advance(500ms);
  // Attempt 2 succeeds, its link fails at the notifications, and attempt 3 starts at once and
  // fails: three in all within this single step.
  EXPECT_EQ(connects, 3);
  // The link handed in at the start is not reported by this task; the record belongs to the second
  // attempt.
  EXPECT_EQ(with_message(capture, "trainer connected").size(), 1u);
  EXPECT_EQ(with_message(capture, "could not read the trainer's notifications").size(), 2u);
  // The session would go on retrying. It is stopped and given a turn to unwind while the locals
  // that the connector refers to still exist.
  task.abort();
  runtime::run_until_idle(io);
}

TEST_F(VirtualBluetooth, ShuttingDownEndsBothTasksAndDisconnects) {
  load({sc::ftms_trainer()});
  start_session(kickr_address);
  auto listener = trainer->subscribe();
  // Awaited to its end, so the flag and the link can be checked right after it without another
  // turn of the loop.
  run(trainer->shut_down());
  EXPECT_EQ(trainer->shared_flag(), 0);
  EXPECT_EQ(trainer->current_link(), nullptr);
  advance(3s);
  while (listener.try_recv()) {
  }
  // Refused as during a pause between attempts. The plain send_demand below reports nothing, and
  // the count of writes shows that it has no effect.
  EXPECT_EQ(trainer->apply_demand(TrainerDemand::of_power(200)).error().kind, DemandError::Kind::NotConnected);
  trainer->send_demand(TrainerDemand::of_power(200));
  advance(1s);
  EXPECT_EQ(writes(kickr_address).size(), 1u);  // only the RequestControl of the start
}

TEST_F(VirtualBluetooth, DroppingTheLastHandleAbortsTheTasks) {
  load({sc::ftms_trainer()});
  start_session(kickr_address);
  auto listener = trainer->subscribe();
  // The fixture holds the one handle. The receiver above is no handle and does not keep the
  // session alive.
  trainer.reset();
  // The aborted tasks unwind in the loop, and the stream closes once their hold on it is gone.
  runtime::run_until_idle(io);
  advance(1s);
  while (true) {
    auto r = listener.try_recv();
    if (!r) {
      // Readings buffered before the drop may come out first. The end has to be the closed error;
      // an empty but open stream would mean that something still holds the sending side.
      EXPECT_TRUE(r.error().is_closed());
      break;
    }
  }
}

}  // namespace
}  // namespace kestrun::hardware
