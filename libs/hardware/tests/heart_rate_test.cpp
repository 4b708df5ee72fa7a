// The heart-rate strap: recognising it, its frames as readings, pairing and
// the session that keeps it connected, over FakeCentral in virtual time.
#include "kestrun/hardware/heart_rate.hpp"

#include "kestrun/hardware/ble/fake_central.hpp"
#include "kestrun/hardware/ble/scenario.hpp"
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
#include <optional>
#include <string>
#include <vector>

namespace kestrun::hardware {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
namespace sc = scenario;

// The 16-bit numbers are Bluetooth's assigned ones for the Heart Rate service and two of its
// characteristics. Frames carry a rate only under 0x2A37, the number the pairing error further
// down also names.
const Uuid heart_rate_service = Uuid::from_u16(0x180D);
const Uuid measurement = Uuid::from_u16(0x2A37);
const Uuid body_location = Uuid::from_u16(0x2A38);

// Keeps the records whose message equals the text exactly, in the order they were captured. Some
// tests call it again and again on one capture and count the result, so earlier records must still
// be there on the next call.
std::vector<log::Record> heart_rate_with_message(const log::Capture& capture, std::string_view message) {
  std::vector<log::Record> out;
  for (auto& r : capture.records()) {
    if (r.message == message) out.push_back(std::move(r));
  }
  return out;
}

// Takes what is waiting without blocking. The loop ends at the first error of whatever kind:
// nothing waiting, the broadcast closed, or a lag notice.
std::vector<HeartRateReading> drain(HeartRateReceiver& receiver) {
  std::vector<HeartRateReading> out;
  while (auto r = receiver.try_recv()) out.push_back(*r);
  return out;
}

HeartRateReading bpm(std::uint8_t value) { return HeartRateReading{value}; }
// A reading without a rate. The subscriber does receive it, which is different from a frame that
// gives no reading at all.
const HeartRateReading empty{};

// ------------------------------------------------------------ recognising

TEST(HeartRateRecogniser, OnlyTheHeartRateServiceMakesAMonitorWithBarsFromTheRssi) {
  // A familiar name and a strong signal do not count: with another service, or with none listed,
  // the device is no monitor.
  EXPECT_EQ(found_heart_rate_monitor("AA:01", "Polar H10", {Uuid::from_u16(0x1826)}, -50), std::nullopt);
  EXPECT_EQ(found_heart_rate_monitor("AA:01", "Polar H10", {}, -50), std::nullopt);

  // The service may stand anywhere in the list, and a missing RSSI leaves the bars unset instead
  // of turning them into a low number.
  auto silent = found_heart_rate_monitor("AA:01", "Polar H10", {Uuid::from_u16(0x180F), heart_rate_service},
                                         std::nullopt);
  ASSERT_TRUE(silent);
  EXPECT_EQ(*silent, (FoundHeartRateMonitor{"AA:01", "Polar H10", std::nullopt}));

  struct Case {
    std::int16_t rssi;
    std::uint8_t bars;
  };
  // Each pair straddles a threshold, and the threshold itself belongs to the higher count: -60
  // still gives 4 bars and -61 gives 3.
  for (auto [rssi, bars] : {Case{-60, 4}, Case{-61, 3}, Case{-70, 3}, Case{-71, 2}, Case{-80, 2}, Case{-81, 1}}) {
    auto found = found_heart_rate_monitor("AA:01", "Polar H10", {heart_rate_service}, rssi);
    ASSERT_TRUE(found) << rssi;
    EXPECT_EQ(found->signal_bars, bars) << rssi;
  }
}

TEST(HeartRateRecogniser, DisplayNames) {
  struct Case {
    std::optional<std::string> local_name;
    std::string id;
    std::string name;
  };
  // White space around a name is trimmed, and a blank name counts as a missing one. The fallback
  // takes the last four bytes of the id, so "D5:AA:BB:CC:DD:EE" gives "D:EE", and an id of four
  // bytes or fewer is used whole.
  const std::vector<Case> cases = {
      {"HRM-Pro 42", "D5:AA:BB:CC:DD:EE", "HRM-Pro 42"},
      {"  \tTICKR X \n", "D5:AA:BB:CC:DD:EE", "TICKR X"},
      {"    ", "D5:AA:BB:CC:DD:EE", "Heart rate monitor D:EE"},
      {"", "D5:AA:BB:CC:DD:EE", "Heart rate monitor D:EE"},
      {std::nullopt, "D5:AA:BB:CC:DD:EE", "Heart rate monitor D:EE"},
      {std::nullopt, "ABCD", "Heart rate monitor ABCD"},
      {std::nullopt, "A:B", "Heart rate monitor A:B"},
      // The last four bytes would cut "€" (E2 82 AC): the whole id is used.
      {std::nullopt, "\xE2\x82\xAC" "bc", "Heart rate monitor \xE2\x82\xAC" "bc"},
      // They hold it whole: they are used.
      {std::nullopt, "xy\xE2\x82\xAC", "Heart rate monitor y\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(heart_rate_display_name(c.local_name, c.id), c.name) << c.id;
  }
  // The recogniser must go through the same naming rule, so a blank advertised name ends up as the
  // fallback here too.
  auto found = found_heart_rate_monitor("D5:AA:BB:CC:DD:EE", "   ", {heart_rate_service}, -40);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "Heart rate monitor D:EE");
}

// ------------------------------------------------------ frames as readings

class HeartRateNotifications : public ::testing::Test {
 protected:
  // Runs the task over `notifications` to the end of the stream and gives
  // what a subscriber heard.
  std::vector<HeartRateReading> play(std::vector<Notification> notifications) {
    // The receiver exists before the task starts, so no reading can be missed. The sender is moved
    // into the task below, which is why the broadcast closes once the task is done.
    auto [sender, receiver] = runtime::Broadcast<HeartRateReading>::channel(heart_rate_readings_capacity);
    auto [queue, stream_end] = runtime::Queue<Notification>::channel();
    for (auto& n : notifications) EXPECT_TRUE(queue.send(std::move(n)));
    {
      // The local takes over the sending end and is destroyed at the closing brace. While it
      // lived, the task would go on waiting for notifications and would not be finished below.
      auto gone = std::move(queue);  // the stream ends after these
    }
    auto task = runtime::spawn(io.get_executor(),
                               heart_rate_notification_task(NotificationStream(std::move(stream_end)), std::move(sender)));
    runtime::run_until_idle(io);
    EXPECT_TRUE(task.is_finished());
    auto heard = drain(receiver);
    // Asking for the error is valid only because drain has just emptied the receiver, so this call
    // cannot return a reading.
    closed = receiver.try_recv().error().is_closed();
    return heard;
  }

  asio::io_context io;
  // Set by each call of play: whether the broadcast had closed when the readings ran out.
  bool closed = false;
};

TEST_F(HeartRateNotifications, FramesBecomeReadingsWhenTheRateIsUsable) {
  struct Case {
    const char* what;
    Bytes frame;
    HeartRateReading reading;
  };
  // The first byte holds the flags: bit 0 a 16-bit rate, bits 1 and 2 the contact, bit 3 energy,
  // bit 4 RR intervals. Numbers are little-endian, so 0x2C, 0x01 is 0x012C, or 300, which is more
  // than the one byte of a reading can hold. A well-formed frame with an unusable rate still gives
  // a reading, an empty one.
  const std::vector<Case> cases = {
      {"8-bit 72", {0x00, 72}, bpm(72)},
      {"16-bit 300 does not fit a reading", {0x01, 0x2C, 0x01}, empty},
      {"16-bit 255", {0x01, 0xFF, 0x00}, bpm(255)},
      {"a rate of 0", {0x00, 0}, empty},
      {"contact supported, not detected", {0x04, 80}, empty},
      {"contact supported and detected", {0x06, 80}, bpm(80)},
      {"contact not supported (bit 1 alone)", {0x02, 81}, bpm(81)},
      {"energy and RR intervals passed over", {0x18, 90, 0x10, 0x00, 0x00, 0x04}, bpm(90)},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(play({Notification{measurement, c.frame}}), ElementsAre(c.reading)) << c.what;
    EXPECT_TRUE(closed) << "the broadcast closes with its last sender";
  }
}

TEST_F(HeartRateNotifications, AnUnparsableFrameIsLoggedAndTheStreamGoesOn) {
  log::Capture capture(log::Level::Warn);
  // The first frame has flags but no rate. In the second, 0x11 announces a 16-bit rate and RR
  // intervals: 70, 0 is the rate, and the three bytes left cannot form two-byte intervals. The
  // third is good and shows that the task survived both.
  auto heard = play({Notification{measurement, {0x00}}, Notification{measurement, {0x11, 70, 0, 1, 2, 3}},
                     Notification{measurement, {0x00, 64}}});
  EXPECT_THAT(heard, ElementsAre(bpm(64)));
  auto warnings = heart_rate_with_message(capture, "unparsable heart rate measurement frame");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].level, log::Level::Warn);
  EXPECT_EQ(warnings[0].target, "kestrun_hardware::heart_rate");
  EXPECT_EQ(warnings[0].field_text("error"), "heart rate measurement frame is shorter than its flags declare");
  EXPECT_EQ(warnings[0].field_text("bytes"), "[0]");
  EXPECT_EQ(warnings[1].field_text("error"), "heart rate measurement frame has an odd number of RR-interval bytes");
  // The log writes the bytes in decimal, so the flags 0x11 appear as 17.
  EXPECT_EQ(warnings[1].field_text("bytes"), "[17, 70, 0, 1, 2, 3]");
}

TEST_F(HeartRateNotifications, OtherCharacteristicsOfTheStrapAreIgnored) {
  log::Capture capture(log::Level::Warn);
  // Both foreign payloads would show if they reached the parser: {0x00} would log a warning and
  // {0x00, 99} would become a reading of 99. One reading and an empty log prove that the
  // characteristic is checked first.
  auto heard = play({Notification{Uuid::from_u16(0x2A19), {0x00}}, Notification{body_location, {0x00, 99}},
                     Notification{measurement, {0x00, 70}}});
  EXPECT_THAT(heard, ElementsAre(bpm(70)));
  EXPECT_TRUE(capture.records().empty());
}

// ------------------------------------------------------ pairing, session

// The fake central, with subscriptions that never answer while `hang` is set.
class StallingCentral final : public Central {
 public:
  // The flag is held by reference, so a test can pair normally and switch the stall on afterwards.
  StallingCentral(Central& inner, runtime::Clock& clock, const bool& hang) : inner_(inner), clock_(clock), hang_(hang) {}

  asio::awaitable<BleResult<std::vector<std::shared_ptr<Adapter>>>> adapters() override {
    auto listing = co_await inner_.adapters();
    if (!listing) co_return listing;
    std::vector<std::shared_ptr<Adapter>> out;
    // Wrapping starts at the adapters, because the peripherals are reached through them. A failed
    // listing has already been passed on unchanged above.
    for (auto& a : *listing) out.push_back(std::make_shared<StallingAdapter>(a, *this));
    co_return out;
  }

 private:
  class StallingPeripheral final : public ForwardingPeripheral {
   public:
    StallingPeripheral(std::shared_ptr<Peripheral> inner, StallingCentral& central)
        : ForwardingPeripheral(std::move(inner)), central_(central) {}
    asio::awaitable<BleResult<void>> subscribe(const Characteristic& c) override {
      // The flag is read once, when the subscription begins. The sleep is in virtual time and far
      // longer than any test here runs, so clearing the flag later does not wake a subscription
      // that is already waiting.
      if (central_.hang_) co_await central_.clock_.sleep_for(24h);
      co_return co_await inner_->subscribe(c);
    }

   private:
    StallingCentral& central_;
  };

  class StallingAdapter final : public ForwardingAdapter {
   public:
    StallingAdapter(std::shared_ptr<Adapter> inner, StallingCentral& central)
        : ForwardingAdapter(std::move(inner)), central_(central) {}

   private:
    std::shared_ptr<Peripheral> wrap(std::shared_ptr<Peripheral> p) override {
      return std::make_shared<StallingPeripheral>(std::move(p), central_);
    }

    StallingCentral& central_;
  };

  Central& inner_;
  runtime::Clock& clock_;
  const bool& hang_;
};

class StrapSession : public ::testing::Test {
 protected:
  void TearDown() override {
    // The monitor goes first, and the loop then runs so that its session can wind down while the
    // central it uses still exists. The second run lets whatever the central leaves behind finish
    // before io is destroyed.
    monitor.reset();
    runtime::run_until_idle(io);
    fake.reset();
    runtime::run_until_idle(io);
  }

  // A second call within a test replaces the central, along with any failure that was set on the
  // old one.
  void load(std::vector<sc::DeviceScript> devices) {
    sc::Scenario scenario;
    scenario.devices = std::move(devices);
    fake = std::make_unique<FakeCentral>(io.get_executor(), clock, std::move(scenario));
  }

  // Runs `body` to its end in virtual time, at most `limit` of it.
  template <class T>
  T run(asio::awaitable<T> body, runtime::Duration limit = 60s) { return virtual_time::run(io, clock, std::move(body), limit); }

  void advance(runtime::Duration span) { virtual_time::advance(clock, span); }

  // The search for an absent strap gives up after 10 s, well inside the 60 s that run allows, so a
  // failed pairing comes back as an error and not as an overrun.
  kestrun::expected<std::shared_ptr<HeartRateMonitor>, std::string> pair(const std::string& id) {
    return run(pair_heart_rate_strap(*fake, id, clock));
  }

  // The monitor is kept in the fixture, so its session goes on until the test or TearDown resets
  // it.
  void pair_strap(const std::string& id) {
    auto paired = pair(id);
    ASSERT_TRUE(paired) << paired.error();
    monitor = *paired;
  }

  // Whether anything of the strap still runs: no scan, no attempt, no
  // link, for `span` from now.
  void expect_nothing_running(runtime::Duration span = 10s) {
    // Created here so that attempts that failed before the call do not count.
    log::Capture capture(log::Level::Warn);
    // Time moves in steps of 10 ms with a look after each one, because a scan that started and
    // stopped within one long jump would go unseen.
    for (auto spent = 0ms; spent < span; spent += 10ms) {
      clock.advance(10ms);
      if (fake->discovering_clients("hci0") != 0) {
        ADD_FAILURE() << "a scan runs";
        return;
      }
    }
    // A session still retrying would leave this warning even if none of the looks met its scan.
    EXPECT_TRUE(heart_rate_with_message(capture, "device connection attempt failed").empty());
    EXPECT_FALSE(linked(id));
  }

  // Whether the stack still holds a link to `id`, asked through a client of its own.
  bool linked(const std::string& id) {
    // The coroutine gets what it needs as parameters, which live in its own frame, instead of as
    // captures, which live in the lambda object. No adapter, an unknown device or a failed query
    // all count as not linked.
    return run([](FakeCentral& fake, std::string id) -> asio::awaitable<bool> {
      auto adapter = co_await ble_adapter(fake);
      if (!adapter) co_return false;
      auto peripheral = co_await (*adapter)->peripheral(id);
      if (!peripheral || !*peripheral) co_return false;
      auto connected = co_await (*peripheral)->is_connected();
      co_return connected && *connected;
    }(*fake, id));
  }

  asio::io_context io;
  // Built on io and so declared after it. Members are destroyed in reverse order: the monitor,
  // then the central, then the clock, then io.
  runtime::VirtualClock clock{io};
  std::unique_ptr<FakeCentral> fake;
  std::shared_ptr<HeartRateMonitor> monitor;
  const sc::DeviceScript strap = sc::heart_rate_strap();
  // Initialised from strap, so it has to stay declared below it.
  const std::string id = strap.address;
};

// Only the characteristic is removed. Its service stays, so the device still looks like a
// heart-rate strap until its characteristics are examined.
sc::DeviceScript strap_without(const Uuid& characteristic) {
  auto d = sc::heart_rate_strap();
  for (auto& service : d.services) {
    std::erase_if(service.characteristics, [&](const auto& c) { return c.uuid == characteristic; });
  }
  return d;
}

TEST_F(StrapSession, PairingConnectsSubscribesAndTheScriptedFramesArriveAsReadings) {
  // The trainer comes first in the list, so pairing has to choose by id and not take the first
  // device it meets.
  load({sc::ftms_trainer(), strap});
  pair_strap(id);
  EXPECT_EQ(monitor->name(), "HRM-Pro 42");
  EXPECT_EQ(monitor->state(), LinkState::Connected);
  EXPECT_EQ(fake->discovering_clients("hci0"), 0u) << "the scan is stopped";

  auto readings = monitor->subscribe();
  advance(4s);
  EXPECT_THAT(drain(readings), ElementsAre(bpm(72), bpm(74), bpm(75), bpm(73)));

  // Frames pushed by the strap itself, good and bad, go through the parser.
  log::Capture capture(log::Level::Warn);
  // Flags 0x06 mean contact detected, so 88 is a reading. Flags 0x04 mean contact lost, so the
  // same rate gives an empty one. The lone 0x01 announces a 16-bit rate that is missing, so it
  // gives a warning and no reading.
  fake->notify(id, measurement, {0x06, 88});
  fake->notify(id, measurement, {0x04, 88});
  fake->notify(id, measurement, {0x01});
  runtime::run_until_idle(io);
  EXPECT_THAT(drain(readings), ElementsAre(bpm(88), empty));
  EXPECT_EQ(heart_rate_with_message(capture, "unparsable heart rate measurement frame").size(), 1u);
}

TEST_F(StrapSession, AStrapThatNeverShowsFailsAfterTenSecondsWithTheScanStoppedAndNothingLeftRunning) {
  load({strap});
  const auto began = clock.now();
  auto paired = pair("C0:FF:EE:00:00:01");
  ASSERT_FALSE(paired);
  // The id appears twice because the pairing sentence wraps an inner error that names the strap
  // itself.
  EXPECT_EQ(paired.error(),
            "could not pair heart rate monitor \"C0:FF:EE:00:00:01\": heart rate monitor \"C0:FF:EE:00:00:01\" "
            "is no longer present — try scanning again");
  EXPECT_EQ(clock.now() - began, 10s);
  EXPECT_EQ(fake->discovering_clients("hci0"), 0u);
  expect_nothing_running();
}

TEST_F(StrapSession, AStrapWithoutTheMeasurementCharacteristicIsRefusedAndLetGo) {
  load({strap_without(measurement)});
  auto paired = pair(id);
  ASSERT_FALSE(paired);
  EXPECT_EQ(paired.error(), "could not pair heart rate monitor \"D5:AA:BB:CC:DD:EE\": device does not expose the "
                            "Heart Rate Measurement characteristic (0x2A37)");
  // The missing characteristic shows only once the strap is connected, so the refusal has a link
  // to release, and this looks for it.
  expect_nothing_running();
}

TEST_F(StrapSession, StackFailuresAreWrappedInThePairingSentence) {
  load({strap});
  // The raw D-Bus text must not reach the user: the error expected below has a plain sentence in
  // its place.
  fake->fail_stack("org.freedesktop.DBus.Error.ServiceUnknown: The name org.bluez was not provided");
  auto paired = pair(id);
  ASSERT_FALSE(paired);
  EXPECT_EQ(paired.error(), "could not pair heart rate monitor \"D5:AA:BB:CC:DD:EE\": "
                            "This computer has no Bluetooth service running");

  fake->fail_stack(std::nullopt);
  auto refusing = strap;
  // This time the stack works and the strap can be found, but connecting to it fails.
  refusing.connect.mode = sc::ConnectScript::Mode::Fail;
  load({refusing});
  paired = pair(id);
  ASSERT_FALSE(paired);
  EXPECT_EQ(paired.error(), "could not pair heart rate monitor \"D5:AA:BB:CC:DD:EE\": " + std::string(sc::connect_failed));
  expect_nothing_running();
}

TEST_F(StrapSession, ALostLinkIsFoundByTheTwoSecondCheckAndRetriedWithADoublingBackOff) {
  load({strap});
  pair_strap(id);
  auto readings = monitor->subscribe();
  log::Capture capture(log::Level::Warn);

  // The strap goes away. The stack remembers it, but a scan does not hear
  // it: each attempt looks for 10 s and gives up without connecting.
  fake->drop_link(id);
  fake->set_advertising(id, false);
  EXPECT_EQ(monitor->state(), LinkState::Connected) << "until the next check";
  std::vector<runtime::Instant> failures;
  // Stamps each new warning with the time of the step that revealed it, so failure times are exact
  // to 10 ms. It compares the number of warnings captured with the number of stamps, so the two
  // must start out equal.
  auto watch_failures = [&](runtime::Duration span) {
    for (auto spent = 0ms; spent < span; spent += 10ms) {
      clock.advance(10ms);
      auto count = heart_rate_with_message(capture, "device connection attempt failed").size();
      while (failures.size() < count) failures.push_back(clock.now());
    }
  };
  const auto dropped = clock.now();
  // Enough for nine failures: the first within 12 s, then eight more looks of 10 s and waits
  // adding up to 91.5 s, which makes 183.5 s at the latest.
  watch_failures(190s);
  ASSERT_GE(failures.size(), 9u);
  // Up to 2 s pass before the check notices the loss, and the first look then takes its full 10 s.
  EXPECT_LE(failures[0] - dropped, 12s);
  EXPECT_GE(failures[0] - dropped, 10s);
  std::vector<runtime::Duration> gaps;
  // Taking away the 10 s look leaves the wait alone. It doubles from 500 ms to 16 s, and the next
  // value, 32 s, is cut to 30 s.
  for (std::size_t i = 1; i < 9; ++i) gaps.push_back(failures[i] - failures[i - 1] - 10s);
  EXPECT_THAT(gaps, ElementsAre(500ms, 1s, 2s, 4s, 8s, 16s, 30s, 30s));
  // At 190 s the session is inside a 30 s wait, so it is not attempting anything at this moment.
  EXPECT_EQ(monitor->state(), LinkState::Disconnected);
  EXPECT_EQ(heart_rate_with_message(capture, "device connection attempt failed")[0].field_text("error"), no_longer_present_text(id));

  // Back: the next attempt connects and readings flow again.
  fake->set_advertising(id, true);
  drain(readings);
  // Covers the longest wait of 30 s and a whole look of 10 s, with 1 s to spare.
  watch_failures(41s);
  EXPECT_EQ(monitor->state(), LinkState::Connected);
  advance(3s);
  EXPECT_FALSE(drain(readings).empty());

  // One success brings the next series back to half a second after the look.
  fake->drop_link(id);
  fake->set_advertising(id, false);
  // Both are cleared together, since watch_failures would miss new failures if old stamps
  // outnumbered the captured warnings.
  failures.clear();
  capture.clear();
  watch_failures(25s);
  ASSERT_GE(failures.size(), 2u);
  EXPECT_EQ(failures[1] - failures[0], 10s + 500ms);
}

TEST_F(StrapSession, ACheckThatGoesUnansweredReconnectsWithoutDoublingTheReadings) {
  load({strap});
  pair_strap(id);
  auto readings = monitor->subscribe();
  // The stack stops answering for a while; the link itself stays up.
  fake->hang_connected_checks(true);
  // With a check every 2 s, at least one falls into this stretch and gets no answer.
  advance(3200ms);
  fake->hang_connected_checks(false);
  advance(2s);
  EXPECT_EQ(monitor->state(), LinkState::Connected);
  drain(readings);
  // One pushed frame must arrive exactly once. A notification task left over from before the
  // reconnection would deliver 99 a second time.
  fake->notify(id, measurement, {0x00, 99});
  runtime::run_until_idle(io);
  EXPECT_THAT(drain(readings), ElementsAre(bpm(99))) << "one notification task per link";
}

TEST_F(StrapSession, DisconnectStopsTheSessionAndLetsGoOfTheLink) {
  load({strap});
  pair_strap(id);
  auto readings = monitor->subscribe();
  run(monitor->disconnect());
  EXPECT_EQ(monitor->state(), LinkState::Disconnected);
  EXPECT_FALSE(linked(id));
  // Its 10 s span several of the 2 s checks, so a session that had survived would have had time to
  // reconnect.
  expect_nothing_running();
  EXPECT_EQ(monitor->state(), LinkState::Disconnected) << "no reconnection follows";
  // The notification task ended with the link; only the monitor still sends.
  drain(readings);
  // The readings are drained first, so that the call below meets the closed state and not a
  // waiting reading.
  monitor.reset();
  runtime::run_until_idle(io);
  EXPECT_TRUE(readings.try_recv().error().is_closed());
}

TEST_F(StrapSession, ADisconnectInTheMiddleOfAReconnectionStillLetsGoOfTheLink) {
  load({strap});
  bool hang = false;
  StallingCentral stalling(*fake, clock, hang);
  auto paired = run(pair_heart_rate_strap(stalling, id, clock));
  ASSERT_TRUE(paired) << paired.error();
  monitor = *paired;

  // The link drops; the next attempt connects and then hangs in its subscription.
  hang = true;
  fake->drop_link(id);
  // The loss is noticed within 2 s, and the strap still advertises, so the attempt has reached the
  // stalled subscription by now. The stack then holds a link although the monitor is only
  // Connecting.
  advance(2500ms);
  ASSERT_EQ(monitor->state(), LinkState::Connecting);
  ASSERT_TRUE(linked(id));
  // The stalled subscription would sleep for 24 h while run allows 60 s, so disconnect has to
  // abandon the attempt and cannot wait for it.
  run(monitor->disconnect());
  EXPECT_EQ(monitor->state(), LinkState::Disconnected);
  EXPECT_FALSE(linked(id));
}

TEST_F(StrapSession, DroppingTheMonitorStopsItsSession) {
  load({strap});
  pair_strap(id);
  monitor.reset();
  runtime::run_until_idle(io);
  // The link is dropped on purpose: a session still alive would notice within 2 s and start to
  // scan, which the next call would report.
  fake->drop_link(id);
  expect_nothing_running();
}

}  // namespace
}  // namespace kestrun::hardware
