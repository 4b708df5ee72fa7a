// The shifter: models and names, report decoding and presses, the Click's
// link, pairing and the session that keeps it, over FakeCentral in virtual
// time.
#include "kestrun/hardware/zwift_click.hpp"

#include "kestrun/hardware/ble/fake_central.hpp"
#include "kestrun/hardware/ftms.hpp"
#include "kestrun/runtime/log.hpp"
#include "kestrun/runtime/runtime.hpp"
#include "virtual_time.hpp"
#include "forwarding.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrun::hardware {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
namespace sc = scenario;

// Bindings and press events carry a shift as a plain byte, so the enum values are converted here
// before being compared with them.
constexpr std::uint8_t easier = static_cast<std::uint8_t>(Shift::Easier);
constexpr std::uint8_t harder = static_cast<std::uint8_t>(Shift::Harder);

// The static copy lives for the rest of the program, so the reference can be handed to a coroutine
// that runs long after the call. It relies on type 10 being a known model, because the lookup is
// dereferenced unchecked.
const ShifterModel& right_click() {
  static const ShifterModel model = *shifter_model(10);
  return model;
}

// Matches on the whole message text and keeps the capture's order, so index 0 is the earliest
// matching record.
std::vector<log::Record> zwift_click_with_message(const log::Capture& capture, std::string_view message) {
  std::vector<log::Record> out;
  for (auto& r : capture.records()) {
    if (r.message == message) out.push_back(std::move(r));
  }
  return out;
}

// ------------------------------------------------------------ models and names

TEST(ShifterModels, OnlyTheKnownTypeBytesAreRecognisedWithTheirNamesAndLocks) {
  // An empty name means the type byte must not be recognised at all; locked is then not looked at.
  struct Case {
    std::uint8_t type;
    std::optional<std::string> name;
    bool locked;
  };
  const std::vector<Case> cases = {
      {7, "Zwift Ride (left)", true},   {8, "Zwift Ride (right)", true},  {9, std::nullopt, false},
      {10, "Zwift Click (right)", false}, {11, "Zwift Click (left)", true}, {12, std::nullopt, false},
      {0, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    // The type is the first byte of the manufacturer value. The 0x01 after it plays no part in the
    // result, and the signal bar test below passes the type byte alone.
    auto found = click_device_name("E6:01", {{click_manufacturer_id, {c.type, 0x01}}}, -50);
    if (!c.name) {
      EXPECT_EQ(found, std::nullopt);
      continue;
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, "E6:01");
    EXPECT_EQ(found->name, *c.name);
    EXPECT_EQ(found->locked, c.locked);
  }
}

// The last case holds a valid type byte, 10, under another manufacturer id, so the id has to match
// as well as the payload.
TEST(ShifterModels, NoDeviceWithoutTheManufacturerDataOrWithItEmpty) {
  EXPECT_EQ(click_device_name("A", {}, -50), std::nullopt);
  EXPECT_EQ(click_device_name("A", {{click_manufacturer_id, {}}}, -50), std::nullopt);
  EXPECT_EQ(click_device_name("A", {{0x0059, {10}}}, -50), std::nullopt);
}

TEST(ShifterModels, SignalBarsFollowTheRssi) {
  // The values sit on both sides of each threshold: -60 gives four bars and -61 three, -70 three
  // and -71 two, -80 two and -81 one. A missing RSSI gives missing bars, not zero.
  const std::vector<std::pair<std::optional<std::int16_t>, std::optional<std::uint8_t>>> cases = {
      {-60, 4}, {-61, 3}, {-70, 3}, {-71, 2}, {-80, 2}, {-81, 1}, {std::nullopt, std::nullopt}};
  for (const auto& [rssi, bars] : cases) {
    auto found = click_device_name("A", {{click_manufacturer_id, {10}}}, rssi);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->signal_bars, bars) << (rssi ? *rssi : 0);
  }
}

// A known but locked model is refused by its own name, while an unknown type byte and a missing
// one share a single text.
TEST(ShifterModels, OnlyTheRightHandClickMayBePaired) {
  EXPECT_EQ(shifter_refusal(10), std::nullopt);
  EXPECT_EQ(shifter_refusal(std::nullopt), "not a shifter Dovozudi can read");
  EXPECT_EQ(shifter_refusal(9), "not a shifter Dovozudi can read");
  EXPECT_EQ(shifter_refusal(12), "not a shifter Dovozudi can read");
  EXPECT_EQ(shifter_refusal(7), "Zwift Ride (left) is locked by Zwift — use the right-hand Click");
  EXPECT_EQ(shifter_refusal(8), "Zwift Ride (right) is locked by Zwift — use the right-hand Click");
  EXPECT_EQ(shifter_refusal(11), "Zwift Click (left) is locked by Zwift — use the right-hand Click");
}

TEST(ShifterModels, TheDisplayNameJoinsTheAdvertisedNameAndTheModelsSide) {
  // The model's name loses its "Zwift Click" prefix and the rest, " (right)", is appended to the
  // advertised name. " Road " therefore ends up with two spaces before the bracket, its own and
  // the suffix's. A missing, empty or blank name falls back to the model's full name.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"Road Click", "Road Click (right)"},
      {"Zwift Click", "Zwift Click (right)"},
      {std::nullopt, "Zwift Click (right)"},
      {"", "Zwift Click (right)"},
      {"   ", "Zwift Click (right)"},
      {"\t\xC2\xA0", "Zwift Click (right)"},  // a tab and a no-break space
      {" Road ", " Road  (right)"},            // kept as advertised
  };
  for (const auto& [advertised, expected] : cases) {
    EXPECT_EQ(shifter_display_name(advertised, right_click()), expected) << advertised.value_or("(none)");
  }
  // Models without the prefix keep their whole name.
  EXPECT_EQ(shifter_display_name("Pad", *shifter_model(7)), "Pad Zwift Ride (left)");
}

// ------------------------------------------------------------ reports

TEST(ClickReports, DecodeTable) {
  using Kind = ClickParseError::Kind;
  struct Case {
    Bytes bytes;
    kestrun::expected<ClickReport, ClickParseError> expected;
  };
  auto fails = [](Kind kind) { return kestrun::unexpected(ClickParseError{kind}); };
  // Varints hold seven bits per byte, lowest group first. AC 02 is 0x2C + (2 << 7) = 300, which is
  // capped at 255. Four FF bytes give 28 bits and a fifth of 0F the last four; 1F there would be a
  // 33rd bit and is too long. A fifth byte of FF asks for a sixth, so the report ends early if
  // none follows and is too long if one does. Bytes after a complete value are ignored, as in 19
  // 10 05 FF.
  const std::vector<Case> cases = {
      {{}, fails(Kind::Empty)},
      {{0x23}, fails(Kind::EndsEarly)},
      {{0x23, 0x08}, fails(Kind::EndsEarly)},
      {{0x23, 0x10, 0x01}, ClickReport::other()},
      {{0x37, 0x08, 0x01}, ClickReport::other()},
      {{0x19, 0x10, 0x55}, ClickReport::battery(85)},
      {{0x19, 0x10, 0xAC, 0x02}, ClickReport::battery(255)},
      {{0x23, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, ClickReport::buttons(0xFFFFFFFF)},
      {{0x23, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F}, fails(Kind::VarintTooLong)},
      {{0x23, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, fails(Kind::EndsEarly)},
      {{0x23, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, fails(Kind::VarintTooLong)},
      {{0x23, 0x08, 0x80}, fails(Kind::EndsEarly)},
      {{0x19, 0x10, 0x05, 0xFF}, ClickReport::battery(5)},
      // Beyond the table: a battery value past 32 bits, a one-byte battery
      // report, and the button state of a real press.
      {{0x19, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0x10}, fails(Kind::VarintTooLong)},
      {{0x19}, fails(Kind::EndsEarly)},
      {{0x23, 0x08, 0xFF, 0xDF, 0xFF, 0xFF, 0x0F}, ClickReport::buttons(0xFFFFEFFF)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(bytes_text(c.bytes));
    EXPECT_EQ(parse_click_notification(c.bytes), c.expected);
  }
}

// The notification task writes these texts into the "error" field of its warnings, so a change of
// wording shows in the logs too.
TEST(ClickReports, ErrorTexts) {
  using Kind = ClickParseError::Kind;
  EXPECT_EQ(ClickParseError{Kind::Empty}.text(), "an empty notification");
  EXPECT_EQ(ClickParseError{Kind::EndsEarly}.text(), "a report that ends before its value does");
  EXPECT_EQ(ClickParseError{Kind::VarintTooLong}.text(), "a varint longer than a 32-bit field's five bytes");
}

TEST(ClickReports, PressesAreBitsGoingFromSetToClearInTableOrder) {
  struct Step {
    std::uint32_t bitmap;
    std::vector<std::uint8_t> codes;
  };
  // A set bit is a released button and a clear bit a pressed one. 0x9F is 1001 1111, so bits 5 and
  // 6 are down. 0x7FFF1F7F clears bits 31, 15, 14, 13 and 7, none of which is bound, and gives no
  // press; going on to 0x7FFF1F1F clears 5 and 6 as well and gives two.
  const std::vector<Step> steps = {
      {0xFFFFEFFF, {harder}},         // bit 12
      {0xFFFFEFFF, {}},               // held
      {0xFFFFFFFF, {}},               // released
      {0xFFFFFF9F, {easier, harder}}, // bits 5 and 6
      {0xFFFFFFFF, {}},
      {0x7FFF1F7F, {}},               // other bits only
      {0x7FFF1F1F, {easier, harder}},
  };
  // All ones means that nothing is held before the first step.
  std::uint32_t previous = 0xFFFFFFFF;
  for (const auto& step : steps) {
    // The call also stores the new bitmap in previous, so every row is judged against the row
    // before it and the order of the steps matters.
    EXPECT_EQ(newly_pressed_buttons(previous, step.bitmap, right_click().buttons), step.codes)
        << std::hex << step.bitmap;
    EXPECT_EQ(previous, step.bitmap);
  }
  // A bit past the state's 32 is never pressed.
  const std::array<ButtonBinding, 1> wide = {{{40, harder}}};
  // Going from all ones to 0 clears all 32 real bits at once, so nothing but the range check on
  // bit 40 can keep the result empty. Shifting a 32-bit value by 40 would be undefined behaviour.
  previous = 0xFFFFFFFF;
  EXPECT_TRUE(newly_pressed_buttons(previous, 0, wide).empty());
}

// The notification task over a stream the test feeds.
class NotificationTask : public ::testing::Test {
 protected:
  // The broadcast's sender is moved into the task and the fixture keeps just the receiver, so the
  // channel closes when the task ends. Running until idle brings the task to its first wait on the
  // stream before a test sends anything.
  void SetUp() override {
    auto [sender, receiver] = runtime::Queue<Notification>::channel();
    feed.emplace(std::move(sender));
    auto [events, first] = runtime::Broadcast<ShifterEvent>::channel(64);
    events_receiver.emplace(std::move(first));
    task.emplace(runtime::spawn(io.get_executor(), click_notification_task(NotificationStream(std::move(receiver)),
                                                                           right_click(), std::move(events),
                                                                           battery)));
    runtime::run_until_idle(io);
  }
  // The stream is closed and the task dropped first; the loop then runs once more so that what
  // they left queued finishes while the io_context still exists. A test may have reset feed
  // already, which makes the first reset a no-op.
  void TearDown() override {
    feed.reset();
    task.reset();
    runtime::run_until_idle(io);
  }

  // The loop runs until idle after queueing, so the task has handled the value by the time this
  // returns and a test can check its effects at once.
  void send(const Uuid& uuid, Bytes value) {
    (void)feed->send(Notification{uuid, std::move(value)});
    runtime::run_until_idle(io);
  }
  // Takes what is queued without waiting. The loop ends at the first error, whether the channel is
  // empty or closed.
  std::vector<ShifterEvent> received() {
    std::vector<ShifterEvent> out;
    for (auto got = events_receiver->try_recv(); got; got = events_receiver->try_recv()) out.push_back(*got);
    return out;
  }

  // Declared first so that it is destroyed last, after the channels and the task that run on it.
  asio::io_context io;
  // Shared with the task, which stores levels here as well as broadcasting them.
  SharedBatteryCell battery = std::make_shared<BatteryCell>();
  std::optional<runtime::Queue<Notification>::Sender> feed;
  std::optional<ShifterEventReceiver> events_receiver;
  std::optional<runtime::AbortOnDrop<void>> task;
};

TEST_F(NotificationTask, ReportsBecomePressesAndBatteryLevels) {
  // DF is the second varint group and covers bits 7 to 13. Its payload 0x5F lacks bit 5 of the
  // group, which is bit 7 + 5 = 12 of the state.
  send(click::report, {0x23, 0x08, 0xFF, 0xDF, 0xFF, 0xFF, 0x0F});  // bit 12 clear
  send(click::report, {0x23, 0x08, 0xFF, 0xDF, 0xFF, 0xFF, 0x0F});  // still held
  send(click::report, {0x19, 0x10, 0x4B});
  send(click::report, {0x23, 0x08, 0x9F, 0xFF, 0xFF, 0xFF, 0x0F});  // bits 5 and 6; bit 12 released
  // The repeated report adds nothing, and neither does the release of bit 12. The second harder
  // comes from bit 6, which is bound to the same code. 0x4B is 75.
  EXPECT_THAT(received(), ElementsAre(ShifterEvent::press(harder), ShifterEvent::battery(75),
                                      ShifterEvent::press(easier), ShifterEvent::press(harder)));
  EXPECT_EQ(battery->load(), 75);
}

TEST_F(NotificationTask, AButtonHeldInTheFirstReportCountsAsPressed) {
  // The task starts from a state with no button down, so a bit that is already clear in the first
  // report counts as a change.
  send(click::report, {0x23, 0x08, 0xDF, 0xFF, 0xFF, 0xFF, 0x0F});  // bit 5 clear
  EXPECT_THAT(received(), ElementsAre(ShifterEvent::press(easier)));
}

TEST_F(NotificationTask, OtherCharacteristicsAndReportsAreDroppedQuietlyAndBrokenOnesLogged) {
  log::Capture capture;
  // From click::report this body would clear the whole state and press the bound buttons. Coming
  // from another characteristic it is dropped before it is decoded, and so is the battery-shaped
  // body on the next line.
  send(click::second, {0x23, 0x08, 0x00});
  send(click::battery_level, {0x19, 0x10, 0x10});
  send(click::report, {0x37, 0x08, 0x01});
  send(click::report, {0x23, 0x10, 0x00});
  EXPECT_TRUE(capture.records().empty());

  send(click::report, {0x23, 0x08});
  send(click::report, {});
  auto warnings = zwift_click_with_message(capture, "undecodable Click notification");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].level, log::Level::Warn);
  EXPECT_EQ(warnings[0].target, "kestrun_hardware::zwift_click");
  EXPECT_EQ(warnings[0].field_text("error"), "a report that ends before its value does");
  // The bytes are logged in decimal: 0x23 is 35.
  EXPECT_EQ(warnings[0].field_text("bytes"), "[35, 8]");
  EXPECT_EQ(warnings[1].field_text("error"), "an empty notification");
  EXPECT_EQ(warnings[1].field_text("bytes"), "[]");

  // The task goes on after them.
  send(click::report, {0x23, 0x08, 0xBF, 0xFF, 0xFF, 0xFF, 0x0F});  // bit 6
  // The broken reports left the remembered button state alone, so clearing bit 6 is still seen as
  // one press.
  EXPECT_THAT(received(), ElementsAre(ShifterEvent::press(harder)));
  // The 0x10 sent above came from the wrong characteristic, so no level was stored.
  EXPECT_EQ(battery->load(), std::nullopt);
}

TEST_F(NotificationTask, TheEndOfTheStreamEndsTheTaskAndClosesTheBroadcastWithItsLastSender) {
  // Dropping the sender ends the stream and the task returns. Its broadcast sender goes with it,
  // which is why the receiver reports closed and not merely empty.
  feed.reset();
  runtime::run_until_idle(io);
  EXPECT_TRUE(task->is_finished());
  auto got = events_receiver->try_recv();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is_closed());
}

// ------------------------------------------------------------ over the fake central

// What went through the central, with the virtual instants.
struct ZwiftClickTraffic {
  // Entries are added before the call is passed on, so an operation that fails or hangs is listed
  // too.
  std::vector<std::string> operations;  // "connect", "subscribe 00000002", "write 00000003 command", …
  // One instant per connect attempt, whatever its outcome; the gaps between them are the back-off
  // waits.
  std::vector<runtime::Instant> connects;
  std::vector<runtime::Instant> listings;
};

// The first group of the UUID is enough to tell the characteristics apart: 00000002 for a Click
// one, 00002a19 for a 16-bit one.
std::string short_text(const Uuid& uuid) { return uuid.text().substr(0, 8); }

// Logs an operation and hands it to the wrapped peripheral. Checks of whether the link is up have
// no override here and leave no entry, so a healthy session looks silent in the traffic while it
// is being checked.
class TracingPeripheral final : public ForwardingPeripheral {
 public:
  TracingPeripheral(std::shared_ptr<Peripheral> inner, ZwiftClickTraffic& traffic, runtime::Clock& clock)
      : ForwardingPeripheral(std::move(inner)), traffic_(traffic), clock_(clock) {}

  // A plain function rather than a coroutine: the entry is made when connect is called, and the
  // inner awaitable is returned for the caller to await.
  asio::awaitable<BleResult<void>> connect() override {
    traffic_.operations.push_back("connect");
    traffic_.connects.push_back(clock_.now());
    return inner_->connect();
  }
  asio::awaitable<BleResult<void>> disconnect() override {
    traffic_.operations.push_back("disconnect");
    return inner_->disconnect();
  }
  asio::awaitable<BleResult<Bytes>> read(const Characteristic& c) override {
    traffic_.operations.push_back("read " + short_text(c.uuid));
    return inner_->read(c);
  }
  asio::awaitable<BleResult<void>> write(const Characteristic& c, Bytes value, WriteType type) override {
    // The suffix separates a write without response from one with response, which the tests on the
    // handshake depend on.
    traffic_.operations.push_back("write " + short_text(c.uuid) +
                                  (type == WriteType::WithoutResponse ? " command" : " request"));
    return inner_->write(c, std::move(value), type);
  }
  asio::awaitable<BleResult<void>> subscribe(const Characteristic& c) override {
    traffic_.operations.push_back("subscribe " + short_text(c.uuid));
    return inner_->subscribe(c);
  }
  asio::awaitable<BleResult<NotificationStream>> notifications() override {
    traffic_.operations.push_back("notifications");
    return inner_->notifications();
  }

 private:
  ZwiftClickTraffic& traffic_;
  runtime::Clock& clock_;
};

// Logs scans in the shared traffic and has the peripherals it lists wrapped, so that what is later
// done to a device is logged too.
class TracingAdapter final : public ForwardingAdapter {
 public:
  TracingAdapter(std::shared_ptr<Adapter> inner, ZwiftClickTraffic& traffic, runtime::Clock& clock)
      : ForwardingAdapter(std::move(inner)), traffic_(traffic), clock_(clock) {}

  asio::awaitable<BleResult<void>> start_scan(ScanFilter filter) override {
    traffic_.operations.push_back("start scan" + std::string(filter.services.empty() ? "" : " filtered"));
    return inner_->start_scan(std::move(filter));
  }
  asio::awaitable<BleResult<void>> stop_scan() override {
    traffic_.operations.push_back("stop scan");
    return inner_->stop_scan();
  }
  asio::awaitable<BleResult<std::vector<std::shared_ptr<Peripheral>>>> peripherals() override {
    // Listings go to a list of their own, because a search repeats them every 250 ms and the exact
    // operation sequences in the tests would otherwise be full of them.
    traffic_.listings.push_back(clock_.now());
    co_return co_await ForwardingAdapter::peripherals();
  }

 private:
  // A new wrapper per peripheral costs no information, since the wrappers write to the same
  // traffic.
  std::shared_ptr<Peripheral> wrap(std::shared_ptr<Peripheral> p) override {
    return std::make_shared<TracingPeripheral>(std::move(p), traffic_, clock_);
  }

  ZwiftClickTraffic& traffic_;
  runtime::Clock& clock_;
};

// The outermost layer: code under test gets its adapters here, and through them traced
// peripherals. It refers to the inner central, the traffic and the clock without owning them, so
// the three must outlive it.
class TracingCentral final : public Central {
 public:
  TracingCentral(Central& inner, ZwiftClickTraffic& traffic, runtime::Clock& clock)
      : inner_(inner), traffic_(traffic), clock_(clock) {}
  asio::awaitable<BleResult<std::vector<std::shared_ptr<Adapter>>>> adapters() override {
    auto listing = co_await inner_.adapters();
    // A failure is passed on unchanged, so the error texts under test are the wrapped central's
    // own.
    if (!listing) co_return listing;
    std::vector<std::shared_ptr<Adapter>> out;
    for (const auto& a : *listing) out.push_back(std::make_shared<TracingAdapter>(a, traffic_, clock_));
    co_return out;
  }

 private:
  Central& inner_;
  ZwiftClickTraffic& traffic_;
  runtime::Clock& clock_;
};

const std::string click_address = "E6:01:23:45:67:89";
// Pairing puts this in front of whatever reason it failed for; errors from opening a link directly
// come without it.
const std::string pairing_failed = "could not pair shifter \"E6:01:23:45:67:89\": ";
// Written to click::write once per session start, so counting these writes counts the sessions.
const Bytes ride_on = {0x52, 0x69, 0x64, 0x65, 0x4F, 0x6E};
// Once anything has scanned, the fake moves RSSI values on a timer of its own.
constexpr std::size_t fake_ticker = 1;

// The type byte comes first in the manufacturer value, so this changes which model is seen and
// leaves the rest of the scripted device as it was.
sc::DeviceScript zwift_click_click_of_type(std::uint8_t type) {
  sc::ClickOptions options;
  options.manufacturer = {type, 0x01};
  return sc::zwift_click(options);
}

// A Click whose scripted characteristic `uuid` is changed by `change`.
template <class Change>
sc::DeviceScript click_with(const Uuid& uuid, Change change) {
  // The change is made on a fresh copy of the script. If no characteristic has the UUID, the
  // script comes back unaltered.
  auto click = sc::zwift_click();
  for (auto& service : click.services) {
    for (auto& c : service.characteristics) {
      if (c.uuid == uuid) change(c);
    }
  }
  return click;
}

// Removes the characteristic but keeps its service, so the device still connects and is found
// lacking afterwards.
sc::DeviceScript click_without(const Uuid& uuid) {
  auto click = sc::zwift_click();
  for (auto& service : click.services) {
    std::erase_if(service.characteristics, [&](const auto& c) { return c.uuid == uuid; });
  }
  return click;
}

// Runs the real link, pairing and session code against a scripted device. Calls go from the
// shifter through TracingCentral to FakeCentral, on one io_context whose time moves only when a
// test moves it. A test loads a scenario, pairs, changes the fake or the clock, and then compares
// state, events and recorded operations.
class VirtualClick : public ::testing::Test {
 protected:
  // The order matters. The shifter's tasks go first, and the loop lets them unwind while the
  // central still exists. TracingCentral refers to the fake, so it goes before it, and the last
  // run clears what the fake left queued.
  void TearDown() override {
    shifter.reset();
    runtime::run_until_idle(io);
    central.reset();
    fake.reset();
    runtime::run_until_idle(io);
  }

  void load(std::vector<sc::DeviceScript> devices) {
    sc::Scenario scenario;
    scenario.devices = std::move(devices);
    // A later load swaps the scenario inside the same fake, so a paired shifter keeps its central.
    // The link it had does not survive the swap, and the reconnect tests use this to make the next
    // check fail.
    if (fake) {
      fake->load_scenario(std::move(scenario));
      return;
    }
    fake = std::make_unique<FakeCentral>(io.get_executor(), clock, std::move(scenario));
    central = std::make_unique<TracingCentral>(*fake, traffic, clock);
  }

  // Runs `body` to its end in virtual time, at most `limit` of it.
  template <class T>
  T run(asio::awaitable<T> body, runtime::Duration limit = 60s) { return virtual_time::run(io, clock, std::move(body), limit); }

  void advance(runtime::Duration span) { virtual_time::advance(clock, span); }

  asio::awaitable<std::shared_ptr<Adapter>> adapter() {
    auto got = co_await ble_adapter(*central);
    // The exception leaves the coroutine and surfaces from run, so callers need not handle a
    // missing adapter.
    if (!got) throw std::runtime_error(got.error());
    co_return *got;
  }

  // The id is taken by value because an asio awaitable does not start until it is awaited, when a
  // reference to a temporary could already dangle. The target lives in this coroutine's frame
  // until the opening has ended.
  asio::awaitable<kestrun::expected<SharedClickLink, std::string>> open(std::string id) {
    auto on = co_await adapter();
    ClickTarget target{std::move(id), on, nullptr};
    auto opening = open_click_link(target, clock);
    co_return co_await std::move(opening);
  }

  // Whether the device is found and kept in the target.
  asio::awaitable<bool> found_and_kept(std::string id) {
    auto on = co_await adapter();
    ClickTarget target{id, on, nullptr};
    // The search also fills target.peripheral, so the result is checked twice: as the return value
    // and as the same pointer in the target.
    auto finding = find_click_peripheral(target, clock);
    auto found = co_await std::move(finding);
    co_return found && target.peripheral == *found && (*found)->id() == id;
  }

  kestrun::expected<std::unique_ptr<Shifter>, std::string> pair(const std::string& id = click_address) {
    return run(pair_click_shifter(*central, id, clock));
  }

  // Keeps the shifter in the fixture, so that TearDown can drop it before the central it uses.
  void pair_ok() {
    auto paired = pair();
    ASSERT_TRUE(paired) << paired.error();
    shifter = std::move(*paired);
  }

  // One per session that reached its handshake: 1 after pairing and 2 after one reconnect.
  std::size_t ride_ons() const {
    std::size_t n = 0;
    for (const auto& w : fake->writes(click_address, click::write)) n += w.value == ride_on ? 1 : 0;
    return n;
  }
  std::vector<ShifterEvent> drain(ShifterEventReceiver& receiver) {
    std::vector<ShifterEvent> out;
    for (auto got = receiver.try_recv(); got; got = receiver.try_recv()) out.push_back(*got);
    return out;
  }
  // The argument is the size of the list noted earlier in the same test; the list must not be
  // cleared in between.
  std::vector<std::string> operations_after(std::size_t from) const {
    return {traffic.operations.begin() + static_cast<std::ptrdiff_t>(from), traffic.operations.end()};
  }

  // Members are destroyed in reverse order, so the shifter goes first, then the central and its
  // fake, and the clock and the io_context last.
  asio::io_context io;
  runtime::VirtualClock clock{io};
  ZwiftClickTraffic traffic;
  std::unique_ptr<FakeCentral> fake;
  std::unique_ptr<TracingCentral> central;
  std::unique_ptr<Shifter> shifter;
};

// ------------------------------------------------------------ the link

TEST_F(VirtualClick, FindingASilentDeviceListsEvery250msForTenSecondsAndStopsTheScan) {
  auto silent = sc::zwift_click();
  silent.advertising = false;
  load({silent});
  auto began = clock.now();
  // The closure is a temporary of this whole expression and run finishes the coroutine within it,
  // so the captures stay valid across the waits.
  auto found = run([&]() -> asio::awaitable<kestrun::expected<std::shared_ptr<Peripheral>, std::string>> {
    auto on = co_await adapter();
    ClickTarget target{click_address, on, nullptr};
    auto finding = find_click_peripheral(target, clock);
    co_return co_await std::move(finding);
  }());
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "shifter \"E6:01:23:45:67:89\" is no longer present — press a button to wake it");
  EXPECT_EQ(clock.now() - began, 10s);
  // One listing at the start and one after each 250 ms up to and including the 10 s mark: 10000 /
  // 250 + 1 = 41.
  ASSERT_EQ(traffic.listings.size(), 41u);
  for (std::size_t i = 1; i < traffic.listings.size(); ++i) EXPECT_EQ(traffic.listings[i] - traffic.listings[i - 1], 250ms);
  EXPECT_THAT(traffic.operations, ElementsAre("start scan", "stop scan"));
  // Asks the fake itself, so a scan that was stopped by name but still held would show.
  EXPECT_EQ(fake->discovering_clients("hci0"), 0u);
}

TEST_F(VirtualClick, ADeviceThatWakesUpIsFoundAndKeptInTheTarget) {
  auto sleepy = sc::zwift_click();
  sleepy.advertising = false;
  load({sleepy});
  // Spawned rather than run to its end, so that the test can wake the device in the middle of the
  // search.
  auto task = runtime::spawn(io.get_executor(), found_and_kept(click_address));
  runtime::run_until_idle(io);
  advance(3s);
  fake->set_advertising(click_address, true);
  // Longer than the 250 ms between listings, so at least one listing follows the wake-up.
  advance(300ms);
  ASSERT_TRUE(task.is_finished());
  EXPECT_TRUE(*task.blocking_join());
  EXPECT_EQ(fake->discovering_clients("hci0"), 0u);
}

TEST_F(VirtualClick, TheTypeByteAndTheNameComeFromTheAdvertisement) {
  sc::ClickOptions options;
  options.manufacturer = {11, 0x05};
  options.name = std::nullopt;
  auto left = sc::zwift_click(options);
  auto bare = sc::zwift_click();
  bare.address = "E6:00:00:00:00:01";
  bare.manufacturer_data.clear();
  load({left, bare});
  auto [type, name, bare_type, bare_name] =
      run([&]() -> asio::awaitable<std::tuple<std::optional<std::uint8_t>, std::optional<std::string>,
                                              std::optional<std::uint8_t>, std::optional<std::string>>> {
        auto on = co_await adapter();
        ClickTarget target{click_address, on, nullptr};
        auto t = co_await read_click_device_type(target, clock);
        auto n = co_await click_advertised_name(target, clock);
        ClickTarget other{bare.address, target.adapter, nullptr};
        auto bt = co_await read_click_device_type(other, clock);
        auto bn = co_await click_advertised_name(other, clock);
        // value_or turns a failed read into an empty type, so the tuple holds plain optionals. A
        // device without manufacturer data ends up with the same empty value.
        co_return std::tuple{t.value_or(std::nullopt), n, bt.value_or(std::nullopt), bn};
      }());
  EXPECT_EQ(type, 11);
  EXPECT_EQ(name, std::nullopt);
  EXPECT_EQ(bare_type, std::nullopt);
  EXPECT_EQ(bare_name, "Zwift Click");
}

TEST_F(VirtualClick, AnAbsentDeviceHasNoNameAndNoType) {
  auto silent = sc::zwift_click();
  silent.advertising = false;
  load({silent});
  auto [type, name] = run([&]() -> asio::awaitable<std::pair<std::string, std::optional<std::string>>> {
    auto on = co_await adapter();
    ClickTarget target{click_address, on, nullptr};
    auto t = co_await read_click_device_type(target, clock);
    auto n = co_await click_advertised_name(target, clock);
    // Success is turned into a text that cannot equal the expected error. The name lookup meets
    // the same absence but answers with nullopt instead of an error.
    co_return std::pair{t ? std::string("a type") : t.error(), n};
  }());
  EXPECT_EQ(type, "shifter \"E6:01:23:45:67:89\" is no longer present — press a button to wake it");
  EXPECT_EQ(name, std::nullopt);
}

TEST_F(VirtualClick, ADeviceWithoutTheSecondCharacteristicIsDisconnectedAndRefused) {
  load({click_without(click::second)});
  auto link = run(open(click_address));
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error(), "the device does not serve the Click's characteristics");
  // What a device serves is known after connecting, so the refusal has to end the link it has just
  // made. No notifications or subscriptions were asked for.
  EXPECT_THAT(traffic.operations, ElementsAre("start scan", "stop scan", "connect", "disconnect"));
  // Disconnected: the device advertises and can be connected again.
  load({sc::zwift_click()});
  EXPECT_TRUE(run(open(click_address)));
}

TEST_F(VirtualClick, OpenFailuresAreTheStacksTexts) {
  auto refusing = sc::zwift_click();
  refusing.connect.mode = sc::ConnectScript::Mode::Fail;
  load({refusing});
  auto link = run(open(click_address));
  ASSERT_FALSE(link);
  // The stack's text arrives as it is, without the prefix that pairing adds.
  EXPECT_EQ(link.error(), sc::connect_failed);
}

TEST_F(VirtualClick, TheLinksOperations) {
  load({sc::zwift_click()});
  auto opened = run(open(click_address));
  ASSERT_TRUE(opened) << opened.error();
  ClickLink& link = **opened;

  // The device does have click::write, as the handshake below shows, yet subscribing to it is
  // refused with an error and not passed to the stack as a success.
  auto refused = run(link.subscribe(click::write));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "00000003-19ca-4651-86e5-fa29dcdd09d1 is not served");
  EXPECT_TRUE(run(link.subscribe(click::report)));
  EXPECT_TRUE(run(link.send_ride_on()));
  auto writes = fake->writes(click_address, click::write);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].value, ride_on);
  EXPECT_EQ(writes[0].type_word(), "command");

  // Failed battery reads are ordinary, so a missing characteristic, a timeout and an error must
  // all give nullopt without a log record.
  log::Capture capture;
  EXPECT_EQ(run(link.read(click::battery_level)), (Bytes{80}));
  EXPECT_EQ(run(link.read(Uuid::from_u16(0x2A37))), std::nullopt);
  fake->set_read_behaviour(click_address, click::battery_level, sc::ReadMode::Hang);
  auto began = clock.now();
  EXPECT_EQ(run(link.read(click::battery_level)), std::nullopt);
  // An unanswered read is given up after one second, so a hanging device cannot hold its caller
  // for longer.
  EXPECT_EQ(clock.now() - began, 1s);
  fake->set_read_behaviour(click_address, click::battery_level, sc::ReadMode::Error);
  EXPECT_EQ(run(link.read(click::battery_level)), std::nullopt);
  EXPECT_TRUE(capture.records().empty());

  EXPECT_TRUE(run(link.is_connected()));
  fake->hang_connected_checks(true);
  began = clock.now();
  // A check that gets no answer within a second counts as not connected.
  EXPECT_FALSE(run(link.is_connected()));
  EXPECT_EQ(clock.now() - began, 1s);
  fake->hang_connected_checks(false);
  run(link.disconnect());
  EXPECT_FALSE(run(link.is_connected()));
  auto stream = run(link.notifications());
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error(), not_connected_text);
}

TEST_F(VirtualClick, AReadOfAClickWithoutBatteryLevelIsEmptyAtOnce) {
  load({click_without(click::battery_level)});
  auto opened = run(open(click_address));
  ASSERT_TRUE(opened) << opened.error();
  auto began = clock.now();
  EXPECT_EQ(run((*opened)->read(click::battery_level)), std::nullopt);
  // No virtual time passes, because a characteristic the device lacks is answered without a read
  // that could time out.
  EXPECT_EQ(clock.now(), began);
}

// ------------------------------------------------------------ pairing

TEST_F(VirtualClick, PairingSubscribesWritesRideOnAndShowsTheBatteryAtOnce) {
  load({sc::zwift_click()});
  pair_ok();
  // The type byte is read in a scan of its own before connecting, so a locked model is refused
  // without being contacted. The notification stream is opened before the two subscriptions, so
  // there is a reader for the first report, and the handshake follows both. The battery is read
  // last.
  EXPECT_THAT(traffic.operations,
              ElementsAre("start scan", "stop scan",  // the type byte
                          "start scan", "stop scan", "connect", "notifications", "subscribe 00000002",
                          "subscribe 00000004", "write 00000003 command", "read 00002a19"));
  EXPECT_EQ(ride_ons(), 1u);
  EXPECT_EQ(shifter->battery_pct(), 80);
  EXPECT_EQ(shifter->state(), LinkState::Connected);
  EXPECT_EQ(shifter->name(), "Zwift Click (right)");

  // Subscribed after pairing, so the level of 80 read during pairing is not among the events and
  // the press comes first.
  auto events = shifter->subscribe();
  fake->notify(click_address, click::report, {0x23, 0x08, 0xFF, 0xDF, 0xFF, 0xFF, 0x0F});
  runtime::run_until_idle(io);
  EXPECT_THAT(drain(events), ElementsAre(ShifterEvent::press(harder)));
  fake->notify(click_address, click::report, {0x19, 0x10, 0x46});
  runtime::run_until_idle(io);
  EXPECT_THAT(drain(events), ElementsAre(ShifterEvent::battery(70)));
  EXPECT_EQ(shifter->battery_pct(), 70);
}

TEST_F(VirtualClick, TheDisplayNameUsesTheAdvertisedName) {
  sc::ClickOptions options;
  options.name = "Road Click";
  load({sc::zwift_click(options)});
  pair_ok();
  EXPECT_EQ(shifter->name(), "Road Click (right)");
}

TEST_F(VirtualClick, RefusedPairingsNameTheDeviceAndTheReason) {
  auto bare = sc::zwift_click();
  bare.manufacturer_data.clear();
  auto silent = sc::zwift_click();
  silent.advertising = false;
  const std::vector<std::pair<sc::DeviceScript, std::string>> cases = {
      {zwift_click_click_of_type(11), "Zwift Click (left) is locked by Zwift — use the right-hand Click"},
      {zwift_click_click_of_type(7), "Zwift Ride (left) is locked by Zwift — use the right-hand Click"},
      {zwift_click_click_of_type(8), "Zwift Ride (right) is locked by Zwift — use the right-hand Click"},
      {zwift_click_click_of_type(9), "not a shifter Dovozudi can read"},
      {bare, "not a shifter Dovozudi can read"},
      {click_without(click::second), "the device does not serve the Click's characteristics"},
      {silent, "shifter \"E6:01:23:45:67:89\" is no longer present — press a button to wake it"},
  };
  for (const auto& [device, reason] : cases) {
    SCOPED_TRACE(reason);
    load({device});
    // Assigned in place: the tracing central holds a reference to this very object, so it keeps
    // recording into it for the next case.
    traffic = {};
    auto began = clock.now();
    auto paired = pair();
    ASSERT_FALSE(paired);
    EXPECT_EQ(paired.error(), pairing_failed + reason);
    EXPECT_EQ(fake->discovering_clients("hci0"), 0u);
    // Nothing is left running: no timer of ours waits, and no more traffic comes.
    EXPECT_EQ(clock.sleepers(), fake_ticker);
    auto seen = traffic.operations.size();
    // Time for a forgotten timer or retry to show itself as new traffic.
    advance(30s);
    EXPECT_EQ(traffic.operations.size(), seen);
    if (device.advertising == false) {
      // With the 30 s just waited taken off, one search of ten seconds remains: pairing gives up
      // after the type byte is not found and does not search again.
      EXPECT_EQ(clock.now() - began - 30s, 10s);
    }
  }
}

TEST_F(VirtualClick, PairingWithoutAnAdapterFails) {
  load({sc::zwift_click()});
  // The raw D-Bus text is turned into a sentence for the user, and pairing still puts its prefix
  // in front.
  fake->fail_stack("org.freedesktop.DBus.Error.ServiceUnknown: The name org.bluez was not provided");
  auto paired = pair();
  ASSERT_FALSE(paired);
  EXPECT_EQ(paired.error(), pairing_failed + "This computer has no Bluetooth service running");
}

TEST_F(VirtualClick, ASessionThatCannotStartDuringPairingDisconnectsTheClick) {
  // The handshake characteristic takes only writes with response.
  load({click_with(click::write, [](sc::CharacteristicScript& c) { c.flags = {"write"}; })});
  // The link opens and the subscriptions work, but the handshake is sent as a write without
  // response, which these flags do not allow. Pairing must then end the link, so disconnect is the
  // last operation.
  auto paired = pair();
  ASSERT_FALSE(paired);
  EXPECT_EQ(paired.error(), pairing_failed + std::string(sc::not_supported));
  EXPECT_EQ(traffic.operations.back(), "disconnect");
  EXPECT_EQ(clock.sleepers(), fake_ticker);
}

// ------------------------------------------------------------ the session

TEST_F(VirtualClick, ALostLinkIsSeenAtTheNextCheckAndReopenedWithANewSession) {
  load({sc::zwift_click()});
  pair_ok();
  auto events = shifter->subscribe();
  advance(500ms);
  fake->drop_link(click_address);
  runtime::run_until_idle(io);
  // Still Connected until the check 2 s after pairing.
  EXPECT_EQ(shifter->state(), LinkState::Connected);
  auto seen = traffic.operations.size();
  // 500 ms + 1490 ms is 1990 ms, just short of the check at 2 s; the next 20 ms pass it.
  advance(1490ms);
  EXPECT_EQ(traffic.operations.size(), seen);
  advance(20ms);
  // Already connected again: the first attempt follows the failed check without a wait, and the
  // fake connects in no virtual time.
  EXPECT_EQ(shifter->state(), LinkState::Connected);
  // One scan, not the two of pairing: the type byte is not read again for a device that has been
  // accepted.
  EXPECT_THAT(operations_after(seen),
              ElementsAre("start scan", "stop scan", "connect", "notifications", "subscribe 00000002",
                          "subscribe 00000004", "write 00000003 command", "read 00002a19"));
  EXPECT_EQ(ride_ons(), 2u);
  // A receiver from before the loss is still served, because the new session sends on the old
  // broadcast.
  EXPECT_THAT(drain(events), ElementsAre(ShifterEvent::battery(80)));

  // The new session's presses arrive, once each, on the same broadcast.
  fake->notify(click_address, click::report, {0x23, 0x08, 0xDF, 0xFF, 0xFF, 0xFF, 0x0F});
  runtime::run_until_idle(io);
  EXPECT_THAT(drain(events), ElementsAre(ShifterEvent::press(easier)));
}

TEST_F(VirtualClick, AnUnansweredCheckCountsAsALostLink) {
  load({sc::zwift_click()});
  pair_ok();
  fake->hang_connected_checks(true);
  advance(2s);
  auto seen = traffic.operations.size();
  // The check starts at 2 s and is given up at 3 s. At 2990 ms nothing has happened yet; at 3010
  // ms the reconnect has run.
  advance(990ms);
  EXPECT_EQ(traffic.operations.size(), seen);
  advance(20ms);
  fake->hang_connected_checks(false);
  EXPECT_THAT(operations_after(seen),
              ElementsAre("start scan", "stop scan", "connect", "notifications", "subscribe 00000002",
                          "subscribe 00000004", "write 00000003 command", "read 00002a19"));
  EXPECT_EQ(shifter->state(), LinkState::Connected);
}

TEST_F(VirtualClick, FailedAttemptsBackOffFromHalfASecondToThirtyAndASuccessfulOpenResetsIt) {
  log::Capture capture(log::Level::Warn);
  load({sc::zwift_click()});
  pair_ok();
  auto refusing = sc::zwift_click();
  refusing.connect.mode = sc::ConnectScript::Mode::Fail;
  load({refusing});
  traffic.connects.clear();
  // The failed check at 2 s brings the first attempt at once. The eight waits that follow add up
  // to 91.5 s and end in the ninth attempt; the last 100 ms are margin.
  advance(2s + 500ms + 1s + 2s + 4s + 8s + 16s + 30s + 30s + 100ms);
  ASSERT_EQ(traffic.connects.size(), 9u);
  std::vector<runtime::Duration> waits;
  for (std::size_t i = 1; i < traffic.connects.size(); ++i) waits.push_back(traffic.connects[i] - traffic.connects[i - 1]);
  // Each wait doubles the one before. After 16 s that would be 32 s, so the cap of 30 s takes
  // over.
  EXPECT_THAT(waits, ElementsAre(500ms, 1s, 2s, 4s, 8s, 16s, 30s, 30s));
  EXPECT_EQ(shifter->state(), LinkState::Disconnected);
  auto failed = zwift_click_with_message(capture, "device connection attempt failed");
  ASSERT_EQ(failed.size(), 9u);
  EXPECT_EQ(failed[0].field_text("error"), sc::connect_failed);

  // A Click that opens but whose session never starts is tried every 0.5 s
  // after its last 30 s wait.
  load({click_with(click::write, [](sc::CharacteristicScript& c) { c.flags = {"write"}; })});
  traffic.connects.clear();
  // 100 ms of the pending 30 s wait are already gone, so attempts come about 29.9, 30.4, 30.9 and
  // 31.4 s from here, inside the 31.6 s allowed.
  advance(30s + 1600ms);
  ASSERT_GE(traffic.connects.size(), 3u);
  // Opening the link resets the back-off even though the session then fails, and as each attempt
  // opens again, the wait stays at half a second.
  EXPECT_EQ(traffic.connects[1] - traffic.connects[0], 500ms);
  EXPECT_EQ(traffic.connects[2] - traffic.connects[1], 500ms);
  auto not_opened = zwift_click_with_message(capture, "the Click connected but its session did not open");
  ASSERT_FALSE(not_opened.empty());
  EXPECT_EQ(not_opened[0].field_text("error"), sc::not_supported);
  EXPECT_EQ(not_opened[0].target, "kestrun_hardware::zwift_click");
  EXPECT_EQ(shifter->state(), LinkState::Disconnected);
}

TEST_F(VirtualClick, TheBatteryLevelOutlivesAReconnectWithoutOne) {
  load({sc::zwift_click()});
  pair_ok();
  fake->set_read_behaviour(click_address, click::battery_level, sc::ReadMode::Error);
  fake->drop_link(click_address);
  advance(2100ms);
  EXPECT_EQ(shifter->state(), LinkState::Connected);
  // The second handshake proves that a new session ran, so the 80 below was kept through its
  // failed battery read.
  EXPECT_EQ(ride_ons(), 2u);
  EXPECT_EQ(shifter->battery_pct(), 80);
}

TEST_F(VirtualClick, DisconnectStopsTheSessionAndTheDeviceIsNotContactedAgain) {
  load({sc::zwift_click()});
  pair_ok();
  auto events = shifter->subscribe();
  auto seen = traffic.operations.size();
  run(shifter->disconnect());
  EXPECT_THAT(operations_after(seen), ElementsAre("disconnect"));
  EXPECT_EQ(shifter->state(), LinkState::Disconnected);
  seen = traffic.operations.size();
  // Twice the longest back-off, so a reconnect loop that had survived would have tried again.
  advance(60s);
  EXPECT_EQ(traffic.operations.size(), seen);
  EXPECT_EQ(clock.sleepers(), fake_ticker);
  // Only the shifter's own sender is left: the broadcast stays open.
  EXPECT_EQ(events.try_recv().error().kind, runtime::RecvError::Kind::Empty);
  // The shifter held the last sender, so dropping it turns the empty channel into a closed one.
  shifter.reset();
  EXPECT_TRUE(events.try_recv().error().is_closed());
}

TEST_F(VirtualClick, DisconnectBetweenAttemptsDisconnectsNothing) {
  load({sc::zwift_click()});
  pair_ok();
  auto refusing = sc::zwift_click();
  refusing.connect.mode = sc::ConnectScript::Mode::Fail;
  load({refusing});
  // The next attempt would come at 2.5 s, so disconnect is called during the back-off, when there
  // is no link to end.
  advance(2100ms);  // the check failed, the first attempt too
  EXPECT_EQ(shifter->state(), LinkState::Disconnected);
  auto seen = traffic.operations.size();
  run(shifter->disconnect());
  EXPECT_EQ(traffic.operations.size(), seen);
  EXPECT_EQ(shifter->state(), LinkState::Disconnected);
  advance(60s);
  EXPECT_EQ(traffic.operations.size(), seen);
}

// A reconnect caught between its connect and the slot: the link it was
// making is ended too, and nothing follows.
TEST_F(VirtualClick, DisconnectDuringAReconnectEndsTheLinkItWasMaking) {
  struct Case {
    const char* what;
    std::function<void()> stall;
    // Compared with the tail of the reconnect's operations, so that it pins where the reconnect
    // hangs and not how it got there.
    std::vector<std::string> stalled_at;  // the reconnect's last operations
  };
  const std::vector<Case> cases = {
      {"its connect is unanswered",
       [&] {
         auto silent = sc::zwift_click();
         silent.connect.mode = sc::ConnectScript::Mode::NoReply;
         load({silent});
       },
       {"start scan", "stop scan", "connect"}},
      {"its session's battery read is unanswered",
       [&] {
         fake->set_read_behaviour(click_address, click::battery_level, sc::ReadMode::Hang);
         fake->drop_link(click_address);
       },
       {"write 00000003 command", "read 00002a19"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    load({sc::zwift_click()});
    pair_ok();
    c.stall();
    auto seen = traffic.operations.size();
    // In the second case the battery read starts at 2 s and would time out at 3 s. At 2.6 s it is
    // still pending, which is the moment this test needs.
    advance(2100ms + 500ms);  // the check, then the reconnect up to its stall
    auto reconnect = operations_after(seen);
    ASSERT_GE(reconnect.size(), c.stalled_at.size());
    // The size check above keeps the iterator arithmetic within the list.
    ASSERT_TRUE(std::equal(c.stalled_at.begin(), c.stalled_at.end(), reconnect.end() - c.stalled_at.size()));

    seen = traffic.operations.size();
    run(shifter->disconnect());
    EXPECT_THAT(operations_after(seen), ElementsAre("disconnect"));
    EXPECT_EQ(shifter->state(), LinkState::Disconnected);
    seen = traffic.operations.size();
    advance(60s);
    EXPECT_EQ(traffic.operations.size(), seen);
    // Dropped and drained before the next case loads its own scenario, so no task of this one
    // touches it.
    shifter.reset();
    runtime::run_until_idle(io);
  }
}

TEST_F(VirtualClick, DroppingTheShifterStopsItsTasksWithoutADisconnect) {
  load({sc::zwift_click()});
  pair_ok();
  auto events = shifter->subscribe();
  auto seen = traffic.operations.size();
  // A destructor cannot await, so dropping the shifter cancels its tasks and sends nothing to the
  // device. Callers who want the link ended must run disconnect first.
  shifter.reset();
  runtime::run_until_idle(io);
  advance(60s);
  EXPECT_EQ(traffic.operations.size(), seen);
  EXPECT_EQ(clock.sleepers(), fake_ticker);
  // Every sender went with the tasks.
  EXPECT_TRUE(events.try_recv().error().is_closed());
}

// A link the test scripts, for the slot and its lock.
class QuietLink final : public ClickLink {
 public:
  asio::awaitable<kestrun::expected<NotificationStream, std::string>> notifications() override {
    co_return kestrun::unexpected(std::string("not here"));
  }
  asio::awaitable<kestrun::expected<void, std::string>> subscribe(Uuid) override { co_return kestrun::expected<void, std::string>{}; }
  asio::awaitable<kestrun::expected<void, std::string>> send_ride_on() override { co_return kestrun::expected<void, std::string>{}; }
  asio::awaitable<std::optional<Bytes>> read(Uuid) override { co_return std::nullopt; }
  asio::awaitable<bool> is_connected() override { co_return true; }
  // Counts when the coroutine runs, not when it is merely created, so a nonzero count means that
  // somebody awaited it.
  asio::awaitable<void> disconnect() override {
    ++disconnects;
    co_return;
  }
  int disconnects = 0;
};

// Keeps exactly one sleeper on the clock for as long as its task lives, so clock.sleepers() tells
// how many such tasks are left. The clock is held by reference and must outlive the task.
asio::awaitable<void> forever(runtime::Clock& clock) {
  for (;;) co_await clock.sleep_for(1h);
}

TEST_F(VirtualClick, ADropLeavesASlotHeldElsewhereAsItIsAndNeverWaits) {
  for (bool held : {false, true}) {
    SCOPED_TRACE(held);
    auto link = std::make_shared<QuietLink>();
    auto notifications = runtime::spawn(io.get_executor(), forever(clock));
    // The session owns its notification task, so destroying the session, wherever it is held, ends
    // that task.
    std::optional<ClickSession> session(ClickSession{link, runtime::AbortOnDrop<void>(std::move(notifications))});
    // The test keeps its own share of the slot, to lock it beforehand and to look into it once the
    // shifter is gone.
    auto slot = std::make_shared<ClickLinkSlot>(std::move(session));
    auto session_task = runtime::spawn(io.get_executor(), forever(clock));
    auto events = runtime::Broadcast<ShifterEvent>::channel(64).first;
    auto holder = std::make_unique<ClickShifter>("Zwift Click (right)", right_click(),
                                                 make_link_state(LinkState::Connected), events,
                                                 std::make_shared<BatteryCell>(), slot, std::move(session_task));
    runtime::run_until_idle(io);
    // The notification task and the session task. No scenario is loaded here, so the fake's own
    // timer is not among them.
    ASSERT_EQ(clock.sleepers(), 2u);

    auto guard = held ? slot->try_lock() : std::nullopt;
    // The destructor tries the lock. If it gets it, it empties the slot, which ends the
    // notification task; if not, it leaves the session there. Waiting would hang, since the holder
    // of the lock is on this same thread.
    holder.reset();  // returns at once either way
    runtime::run_until_idle(io);
    if (held) {
      ASSERT_TRUE(guard);
      EXPECT_TRUE(guard->operator*().has_value());
      EXPECT_EQ(clock.sleepers(), 1u);  // the session's notification task runs on
      // The lock is given up before the slot goes. This is the last share of the slot, so
      // resetting it destroys the session and with it the remaining task.
      guard->unlock();
      slot.reset();
    } else {
      // Getting the lock shows that the destructor did not keep it.
      auto free = slot->try_lock();
      ASSERT_TRUE(free);
      EXPECT_FALSE(free->operator*().has_value());
      EXPECT_EQ(clock.sleepers(), 0u);
    }
    runtime::run_until_idle(io);
    EXPECT_EQ(clock.sleepers(), 0u);
    // Neither path awaited the link's disconnect: a drop cleans up tasks and leaves the link
    // itself alone.
    EXPECT_EQ(link->disconnects, 0);
  }
}

}  // namespace
}  // namespace kestrun::hardware
