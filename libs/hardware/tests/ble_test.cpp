// The shared Bluetooth layer: conversions, debug texts, the reconnect loop
// and the connected check in virtual time, getting an adapter.
#include "kestrun/hardware/ble/reconnect.hpp"
#include "kestrun/hardware/device_information.hpp"

#include "kestrun/hardware/ble/fake_central.hpp"
#include "kestrun/runtime/log.hpp"
#include "kestrun/runtime/runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrun::hardware {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Checks the shared Bluetooth code with fixed byte sequences and a scripted central. The decoding
// tests compare the value, or the lack of one, for each input. The timed tests build on
// VirtualTime, whose clock moves only when a test advances it, so long waits cost no real time and
// can be compared exactly. Reconnect adds a connector that notes the time and link state of every
// attempt, and its tests judge the loop largely by those notes.
Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(DeviceInformation, TextIsTrimmedOfWhiteSpaceAndNulAndMustBeUtf8) {
  struct Case {
    Bytes value;
    std::optional<std::string> text;
  };
  // Blank and malformed values both end as nullopt, so a caller cannot tell them apart. The em
  // space literal is split in two because a hex escape takes in all hex digits that follow, and
  // \x83 would swallow the 4.
  const std::vector<Case> cases = {
      {{' ', ' ', 'A', 'B', 'C', 0, 0}, "ABC"},
      {bytes("  Acme Cycling"), "Acme Cycling"},
      {bytes("\t T 1/2 \r\n"), "T 1/2"},
      {bytes("Kickr  Core"), "Kickr  Core"},           // inner spaces stay
      {bytes("\xE2\x80\x83" "4.2\xC2\xA0"), "4.2"},     // em space and no-break space
      {bytes("Caf\xC3\xA9"), "Caf\xC3\xA9"},
      {bytes("   "), std::nullopt},
      {{0, 0, 0}, std::nullopt},
      {{}, std::nullopt},
      {{'A', 0xFF, 'B'}, std::nullopt},                 // not UTF-8
      {{'A', 0xC3}, std::nullopt},                      // cut in a sequence
      {{0xED, 0xA0, 0x80}, std::nullopt},               // a surrogate
      {{0xC0, 0xAF}, std::nullopt},                     // overlong
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_identity_text(c.value), c.text) << ::testing::PrintToString(c.value);
  }
}

TEST(ConnectionFacts, ValuesDecodeOnlyFromTheirExactForms) {
  EXPECT_EQ(decode_weight_kg(Bytes{0xB0, 0x36}), 70.0);  // 14000 × 0.005 kg
  // The smallest weight accepted, a raw value of 1; a raw value of 0 is among the refused ones
  // below.
  EXPECT_EQ(decode_weight_kg(Bytes{0x01, 0x00}), 0.005);
  // Besides zero, a weight must be exactly two bytes long: one byte, three bytes and none at all
  // are refused.
  for (const Bytes& bad : {Bytes{0x00, 0x00}, Bytes{0xB0}, Bytes{0xB0, 0x36, 0x00}, Bytes{}}) {
    EXPECT_EQ(decode_weight_kg(bad), std::nullopt) << ::testing::PrintToString(bad);
  }

  // Three 16-bit values, low byte first, in tenths of a percent. FF9C is read as signed, -100, and
  // gives -10.0; 00C8 is 200 and gives 20.0; 0005 gives 0.5.
  EXPECT_EQ(decode_inclination_range(Bytes{0x9C, 0xFF, 0xC8, 0x00, 0x05, 0x00}),
            (InclinationRange{-10.0, 20.0, 0.5}));
  // Unlike the weight, the range tolerates an extra byte at the end and ignores it; five bytes are
  // too few.
  EXPECT_EQ(decode_inclination_range(Bytes{0x9C, 0xFF, 0xC8, 0x00, 0x05, 0x00, 0x77}),
            (InclinationRange{-10.0, 20.0, 0.5}));
  EXPECT_EQ(decode_inclination_range(Bytes{0x9C, 0xFF, 0xC8, 0x00, 0x05}), std::nullopt);

  // Eight bytes, lowest first, make one 64-bit number: the first four give the low half
  // 0x00004002, the next four the high half 0x00002008. A ninth byte is ignored and seven are
  // refused.
  EXPECT_EQ(decode_feature(Bytes{0x02, 0x40, 0x00, 0x00, 0x08, 0x20, 0x00, 0x00}), 0x0000200800004002u);
  EXPECT_EQ(decode_feature(Bytes{1, 0, 0, 0, 0, 0, 0, 0, 9}), 1u);
  EXPECT_EQ(decode_feature(Bytes{1, 0, 0, 0, 0, 0, 0}), std::nullopt);
}

TEST(ConnectionFacts, DebugTextNamesEveryFieldInOrder) {
  ConnectionFacts facts;
  facts.served.services = {Uuid::from_u16(0x1826)};
  // Put in with 2AD9 first, while the expected text has 2ad2 first: the text lists identifiers in
  // sorted order, not in the order given.
  facts.served.characteristics = {Uuid::from_u16(0x2AD9), Uuid::from_u16(0x2AD2)};
  facts.feature = 0x0000200800004002u;
  facts.identity = {"Acme Cycling", "T 1/2", std::nullopt};
  facts.inclination_range = InclinationRange{-10.0, 20.0, 0.5};
  facts.advertised_name = "Wahoo KICKR 1A2B";
  facts.served_weight_kg = 70.0;
  EXPECT_EQ(facts.debug_text(),
            "ConnectionFacts { served: ServedAttributes { services: {00001826-0000-1000-8000-00805f9b34fb}, "
            "characteristics: {00002ad2-0000-1000-8000-00805f9b34fb, 00002ad9-0000-1000-8000-00805f9b34fb} }, "
            "feature: Some(35218731843586), "
            "identity: TrainerIdentity { manufacturer: Some(\"Acme Cycling\"), model: Some(\"T 1/2\"), "
            "firmware: None }, "
            "inclination_range: Some(InclinationRange { minimum_pct: -10.0, maximum_pct: 20.0, increment_pct: 0.5 }), "
            "advertised_name: Some(\"Wahoo KICKR 1A2B\"), served_weight_kg: Some(70.0) }");
  EXPECT_EQ(ConnectionFacts{}.debug_text(),
            "ConnectionFacts { served: ServedAttributes { services: {}, characteristics: {} }, feature: None, "
            "identity: TrainerIdentity { manufacturer: None, model: None, firmware: None }, "
            "inclination_range: None, advertised_name: None, served_weight_kg: None }");
}

// A session-like task on a single-threaded io_context in virtual time.
class VirtualTime : public ::testing::Test {
 protected:
  // Takes the body by value, so the callable and its captures live in this coroutine's frame until
  // it ends. A lambda left behind in start() would be gone once start() returned, while the
  // spawned task still used its captures.
  template <class F>
  static std::invoke_result_t<F&> hold(F body) {
    co_return co_await body();
  }
  template <class F>
  auto start(F body) {
    return runtime::spawn(io.get_executor(), hold(std::move(body)));
  }

  // Declared before the clock because the clock is built from it; members are destroyed in
  // reverse, so it also outlives the clock.
  asio::io_context io;
  runtime::VirtualClock clock{io};
};

using Attempt = kestrun::expected<int, std::string>;

class Reconnect : public VirtualTime {
 protected:
  // Fails the first `failures` attempts with "bluetooth is off", then gives link 7.
  auto connector(int failures) {
    return [this, failures]() -> asio::awaitable<Attempt> {
      // Noted before the comparison, so the size is the number of the current attempt: with
      // failures = 2, attempts 1 and 2 fail and attempt 3 gives the link.
      attempts_at.push_back(clock.now());
      states_at_attempt.push_back(state->load());
      if (static_cast<int>(attempts_at.size()) <= failures) co_return kestrun::unexpected(std::string("bluetooth is off"));
      co_return 7;
    };
  }

  // Gives the gaps between attempts, one fewer than there were attempts. The connector itself uses
  // no virtual time, so each gap is exactly the wait of the loop.
  std::vector<runtime::Duration> waits() const {
    std::vector<runtime::Duration> out;
    for (std::size_t i = 1; i < attempts_at.size(); ++i) out.push_back(attempts_at[i] - attempts_at[i - 1]);
    return out;
  }

  SharedLinkState state = make_link_state();
  runtime::Backoff backoff = runtime::Backoff::starting(500ms, 30s);
  std::vector<runtime::Instant> attempts_at;
  std::vector<LinkState> states_at_attempt;
};

TEST_F(Reconnect, FailedAttemptsWaitDoublingUpToThirtySecondsAndSendTheFallback) {
  log::Capture capture(log::Level::Warn);
  // Room for 64 values, well above the eight expected, so none is pushed out before they are
  // counted.
  auto [readings, listener] = runtime::Broadcast<int>::channel(64);
  auto task = start([&]() -> asio::awaitable<Attempt> {
    return reconnect_until_connected(connector(8), *state, backoff,
                                     std::optional<ReconnectFallback<int>>({0, readings}), clock);
  });
  // Lets the first attempt run and fail at time zero, so the state is already Disconnected when
  // the loop below first looks at it.
  runtime::run_until_idle(io);
  std::vector<LinkState> while_waiting;
  // The eight waits add up to 91.5 s, which is 183 steps of 500 ms. The bound of 200 only keeps a
  // loop that never connects from hanging the test.
  for (int i = 0; i < 200 && !task.is_finished(); ++i) {
    while_waiting.push_back(state->load());
    clock.advance(500ms);
  }
  ASSERT_TRUE(task.is_finished());
  auto link = task.blocking_join();
  ASSERT_TRUE(link && *link);
  EXPECT_EQ(**link, 7);

  // Eight failures and one success make nine attempts and so eight waits. Doubling 16 s would give
  // 32 s, which the limit cuts to 30 s.
  EXPECT_THAT(waits(), ElementsAre(500ms, 1s, 2s, 4s, 8s, 16s, 30s, 30s));
  EXPECT_THAT(states_at_attempt, ::testing::Each(LinkState::Connecting));
  EXPECT_THAT(while_waiting, ::testing::Each(LinkState::Disconnected));
  EXPECT_EQ(state->load(), LinkState::Connected);
  // The success has put the backoff back to its first wait; the next test shows what that means
  // for a second series.
  EXPECT_EQ(backoff.current, 500ms);

  int fallbacks = 0;
  while (listener.try_recv()) ++fallbacks;
  // One fallback reading for each failed attempt and none for the success.
  EXPECT_EQ(fallbacks, 8);
  auto records = capture.records();
  ASSERT_EQ(records.size(), 8u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].target, "kestrun_hardware::ble");
  EXPECT_EQ(records[0].message, "device connection attempt failed");
  EXPECT_EQ(records[0].field_text("error"), "bluetooth is off");
}

TEST_F(Reconnect, ASuccessBringsTheNextSeriesBackToTheFirstWait) {
  backoff.current = 30s;  // as after a long outage
  auto first = start([&]() -> asio::awaitable<Attempt> {
    return reconnect_until_connected(connector(0), *state, backoff, clock);
  });
  runtime::run_until_idle(io);
  ASSERT_TRUE(first.is_finished());
  EXPECT_EQ(backoff.current, 500ms);

  // The connector counts attempts by the size of this list. With the entry from the first series
  // left in, only one of the two planned failures would happen.
  attempts_at.clear();
  auto second = start([&]() -> asio::awaitable<Attempt> {
    return reconnect_until_connected(connector(2), *state, backoff, clock);
  });
  // The series needs 1.5 s; twenty steps of 250 ms allow 5 s.
  for (int i = 0; i < 20 && !second.is_finished(); ++i) clock.advance(250ms);
  ASSERT_TRUE(second.is_finished());
  EXPECT_THAT(waits(), ElementsAre(500ms, 1s));
}

TEST_F(VirtualTime, AConnectedCheckThatNeverAnswersIsFalseAfterOneSecond) {
  auto strap = scenario::heart_rate_strap();
  FakeCentral central(io.get_executor(), clock, {{scenario::AdapterScript{}}, {strap}});
  using Check = std::pair<bool, runtime::Duration>;
  std::vector<Check> checks;
  auto task = start([&]() -> asio::awaitable<void> {
    auto adapter = co_await ble_adapter(central);
    // Leaving early keeps checks empty, so a failed setup shows up in the comparison at the end.
    if (!adapter || !co_await (*adapter)->start_scan({})) co_return;
    auto p = co_await (*adapter)->peripheral(strap.address);
    if (!p || !*p || !co_await (*p)->connect()) co_return;
    // The same live link is asked twice: first it answers at once, then the check hangs and must
    // be given up after one second.
    for (bool hang : {false, true}) {
      central.hang_connected_checks(hang);
      auto began = clock.now();
      bool answer = co_await connected_within_a_second(**p, clock);
      checks.emplace_back(answer, clock.now() - began);
    }
    // Hanging is switched off first, so the last false comes from the dropped link and not from
    // the time limit. Its 0s is written in, not measured.
    central.hang_connected_checks(false);
    central.drop_link(strap.address);
    checks.emplace_back(co_await connected_within_a_second(**p, clock), 0s);
  });
  for (int i = 0; i < 100 && !task.is_finished(); ++i) clock.advance(100ms);
  EXPECT_THAT(checks, ElementsAre(Check{true, 0s}, Check{false, 1s}, Check{false, 0s}));
}

TEST_F(VirtualTime, BleAdapterPassesTheStacksErrorTextOnInTheRidersWordsWhereThereAreSome) {
  // The first text must come through word for word; the second, for a missing Bluetooth service,
  // is replaced by a plain sentence.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"org.bluez.Error.Failed: Input/output error", "org.bluez.Error.Failed: Input/output error"},
      {"org.freedesktop.DBus.Error.ServiceUnknown: The name org.bluez was not provided",
       "This computer has no Bluetooth service running"},
  };
  for (const auto& [answer, shown] : cases) {
    // A new central for each case, so the failure set for one does not carry over to the next.
    FakeCentral central(io.get_executor(), clock);
    central.fail_stack(answer);
    // Stays empty if an adapter is handed out after all, and the comparison below then fails.
    std::optional<std::string> error;
    auto task = start([&]() -> asio::awaitable<void> {
      auto adapter = co_await ble_adapter(central);
      if (!adapter) error = adapter.error();
    });
    runtime::run_until_idle(io);
    EXPECT_EQ(error, shown);
  }
}

TEST(LinkState, StartsConnectingAndNamesItsValues) {
  EXPECT_EQ(make_link_state()->load(), LinkState::Connecting);
  EXPECT_EQ(static_cast<int>(LinkState::Disconnected), 0);
  EXPECT_EQ(static_cast<int>(LinkState::Connected), 2);
  EXPECT_EQ(link_state_name(LinkState::Connecting), "Connecting");
}

}  // namespace
}  // namespace kestrun::hardware
