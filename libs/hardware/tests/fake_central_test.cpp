// FakeCentral: the contract in virtual time, and the timing of its scripts.
#include "kestrun/hardware/ble/fake_central.hpp"

#include "central_contract.hpp"
#include "kestrun/runtime/runtime.hpp"

#include <asio/io_context.hpp>

namespace kestrun::hardware {
namespace {

using namespace std::chrono_literals;
namespace sc = scenario;
using contract::SeenWrite;

// Runs bodies on a single-threaded io_context whose time moves only when
// the body waits: 10 ms steps, at most two virtual minutes.
class FakeBackend {
  // A lambda's captures live in the lambda object, not in the coroutine it starts. Taking the body
  // by value places it in this coroutine's own frame, so the captures stay valid across each
  // suspension until the body has finished.
  template <class Body>
  static asio::awaitable<void> hold(Body body) {
    co_await body();
  }

 public:
  static void set_up_suite() {}
  static void tear_down_suite() {}

  Central& central() { return central_; }
  runtime::Clock& clock() { return clock_; }
  FakeCentral& fake() { return central_; }

  void load(sc::Scenario scenario) { central_.load_scenario(std::move(scenario)); }
  void notify(const std::string& address, const Uuid& uuid, Bytes value) {
    central_.notify(address, uuid, std::move(value));
  }
  void set_read_behaviour(const std::string& address, const Uuid& uuid, sc::ReadMode mode) {
    central_.set_read_behaviour(address, uuid, mode);
  }
  void drop_link(const std::string& address) { central_.drop_link(address); }
  void set_advertising(const std::string& address, bool advertising) { central_.set_advertising(address, advertising); }
  void restart(std::chrono::milliseconds pause) { central_.restart_stack(pause); }
  // Converts the fake's write log into the contract's own record, in the order the fake returns
  // it. The write type travels as a word, so the contract's checks need not know the fake's types.
  std::vector<SeenWrite> writes(const std::string& address, const Uuid& uuid) {
    std::vector<SeenWrite> out;
    for (const auto& w : central_.writes(address, uuid)) out.push_back({w.value, std::string(w.type_word())});
    return out;
  }
  bool discovering(std::string_view adapter) { return central_.discovering_clients(adapter) > 0; }

  // A body given as a coroutine lambda, kept alive while it runs.
  template <class Body>
    requires std::invocable<Body&>
  void run(Body body) {
    run(hold(std::move(body)));
  }

  // Spawns the body and lets it run up to its first wait before time moves, so work that is ready
  // at once is done at the starting instant. Only then is the clock stepped. Several calls on one
  // backend continue on the same clock, so a test compares differences of time, not absolute
  // instants.
  void run(asio::awaitable<void> body) {
    auto task = runtime::spawn(io_.get_executor(), std::move(body));
    runtime::run_until_idle(io_);
    // 12,000 steps of 10 ms make the 120 s budget. The loop ends with the body, so a short one
    // does not use it up; the 60 s connect timeout tested below takes about half.
    for (int step = 0; step < 12'000 && !task.is_finished(); ++step) clock_.advance(10ms);
    if (!task.is_finished()) {
      ADD_FAILURE() << "the body did not finish within two minutes of virtual time";
      task.abort();
      // The aborted body needs the io_context once more to unwind, and this must happen before the
      // join below asks for its outcome.
      runtime::run_until_idle(io_);
    }
    auto out = task.blocking_join();
    // A cancelled outcome adds nothing here, since the abort above has already recorded its
    // failure. Any other error that ended the body fails the test with its text.
    if (!out && !out.error().is_cancelled()) ADD_FAILURE() << out.error().text();
  }

 private:
  // The order of these members matters: the clock is built on the io_context, and the central on
  // both. Destruction runs the other way, so the central goes first, while what it was given still
  // exists.
  asio::io_context io_;
  runtime::VirtualClock clock_{io_};
  FakeCentral central_{io_.get_executor(), clock_};
};


// GoogleTest builds a new fixture for each test, so virtual time and the loaded scenario never
// carry over from one test to the next.
class FakeCentralTest : public ::testing::Test {
 protected:
  FakeBackend backend;
};

TEST_F(FakeCentralTest, RssiMovesEveryThreeHundredMillisecondsOnlyWhileDiscovering) {
  auto strap = sc::heart_rate_strap();
  backend.load({{sc::AdapterScript{}}, {strap}});
  std::vector<runtime::Duration> updates;
  backend.run([&]() -> asio::awaitable<void> {
    auto& clock = backend.clock();
    auto adapter = co_await ble_adapter(backend.central());
    CO_REQUIRE(adapter);
    // The event stream is opened before the scan starts, so that the first update cannot be
    // missed.
    auto events = co_await (*adapter)->events();
    CO_REQUIRE(events);
    auto began = clock.now();
    CO_REQUIRE(co_await (*adapter)->start_scan({}));
    for (;;) {
      // The timeout is what ends the loop: once the scan is stopped after the third update,
      // nothing arrives for 2 s. An update that still came would be added as a fourth entry and
      // fail the comparison below.
      auto event = co_await clock.timeout(2s, events->next());
      if (!event || !*event) break;
      if ((*event)->kind == AdapterEvent::Kind::DeviceUpdated) updates.push_back(clock.now() - began);
      if (updates.size() == 3) CO_REQUIRE(co_await (*adapter)->stop_scan());
    }
  });
  EXPECT_THAT(updates, ::testing::ElementsAre(300ms, 600ms, 900ms));
}

TEST_F(FakeCentralTest, AControlPointAnswersThirtyMillisecondsAfterTheWriteOrAsScripted) {
  struct Case {
    sc::ControlPointScript::Mode mode;
    std::optional<Bytes> answer;
    bool write_fails;
  };
  using Mode = sc::ControlPointScript::Mode;
  // The expected answer is 0x80, an opcode and a result. Answer repeats the written opcode 0x11,
  // while WrongOpcode names 0x51 with the same result. Silent accepts the write but sends nothing,
  // and WriteError fails the write itself.
  const std::vector<Case> cases = {
      {Mode::Answer, Bytes{0x80, 0x11, 0x03}, false},
      {Mode::WrongOpcode, Bytes{0x80, 0x51, 0x03}, false},
      {Mode::Silent, std::nullopt, false},
      {Mode::WriteError, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(sc::control_point_mode_word(c.mode)));
    sc::TrainerOptions options;
    options.control_point.mode = c.mode;
    // Scripts result 0x03 for opcode 0x11, which is the third byte of the answers expected above.
    options.control_point.results = {{0x11, 0x03}};
    auto trainer = sc::ftms_trainer(options);
    backend.load({{sc::AdapterScript{}}, {trainer}});
    const Bytes target{0x11, 0x00, 0x00};
    backend.run([&]() -> asio::awaitable<void> {
      auto& clock = backend.clock();
      auto adapter = co_await ble_adapter(backend.central());
      CO_REQUIRE(adapter);
      CO_REQUIRE(co_await (*adapter)->start_scan({}));
      auto p = co_await contract::connected_peripheral(clock, **adapter, trainer.address);
      CO_REQUIRE(p);
      auto cp = find_characteristic(*p, Uuid::from_u16(0x2AD9));
      CO_REQUIRE(cp);
      // Stream and subscription both come before the write, since the answer follows only 30 ms
      // later.
      auto stream = co_await p->notifications();
      CO_REQUIRE(stream);
      CO_REQUIRE(co_await p->subscribe(*cp));
      auto written = clock.now();
      auto result = co_await p->write(*cp, target, WriteType::WithResponse);
      EXPECT_EQ(result.has_value(), !c.write_fails);
      // This wait runs in each case, also after a failed write, so an answer sent where none is
      // expected is caught. Without one, the full second passes and the result is empty.
      auto answer = co_await contract::next_of(clock, *stream, cp->uuid, 1s);
      EXPECT_EQ(answer ? std::optional<Bytes>(answer->value) : std::nullopt, c.answer);
      if (answer) {
        EXPECT_EQ(clock.now() - written, 30ms);
      }
    });
  }
}

TEST_F(FakeCentralTest, AConnectThatIsNeverAnsweredWaitsUntilItIsGivenUp) {
  auto strap = sc::heart_rate_strap();
  strap.connect.mode = sc::ConnectScript::Mode::NoReply;
  backend.load({{sc::AdapterScript{}}, {strap}});
  backend.run([&]() -> asio::awaitable<void> {
    auto& clock = backend.clock();
    auto adapter = co_await ble_adapter(backend.central());
    CO_REQUIRE(adapter);
    CO_REQUIRE(co_await (*adapter)->start_scan({}));
    auto p = co_await (*adapter)->peripheral(strap.address);
    CO_REQUIRE(p && *p);
    // The empty result checked next is that of the timeout, not an error reported by connect():
    // the attempt was still pending when the 60 s ran out.
    auto attempt = co_await clock.timeout(60s, (*p)->connect());
    EXPECT_FALSE(attempt.has_value());
    auto connected = co_await (*p)->is_connected();
    EXPECT_TRUE(connected && !*connected);
  });
}

TEST(NaturalOrder, RunsOfDigitsCompareAsNumbers) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool less;
  };
  // The comparison is strict, so equal names give false, as std::sort requires. In "hci9x" against
  // "hci10" the numbers 9 and 10 decide before the "x" is looked at, and "hci02" counts as 2. A
  // name that is a prefix of the other comes first.
  const std::vector<Case> cases = {
      {"hci2", "hci10", true},   {"hci10", "hci2", false}, {"hci0", "hci1", true},   {"hci1", "hci1", false},
      {"hci", "hci0", true},     {"hci0", "hci", false},   {"hci02", "hci10", true}, {"hci9x", "hci10", true},
      {"a10b2", "a10b10", true}, {"hci1", "hcj0", true},   {"", "hci0", true},       {"hci0", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(natural_less(c.a, c.b), c.less) << c.a << " < " << c.b;
  // Plain string order would put hci10 before hci2, since '1' sorts before '2'.
  std::vector<std::string> paths = {"/org/bluez/hci10", "/org/bluez/hci2", "/org/bluez/hci1"};
  std::sort(paths.begin(), paths.end(), [](const auto& a, const auto& b) { return natural_less(a, b); });
  EXPECT_THAT(paths, ::testing::ElementsAre("/org/bluez/hci1", "/org/bluez/hci2", "/org/bluez/hci10"));
}

}  // namespace

namespace contract {
using FakeBackends = ::testing::Types<FakeBackend>;
// Runs the shared contract tests with FakeBackend as their type parameter, so its public members
// must keep the names and signatures that suite calls. The macro has to stand in the namespace
// where the suite is defined.
INSTANTIATE_TYPED_TEST_SUITE_P(Fake, CentralContract, FakeBackends);
}  // namespace contract

}  // namespace kestrun::hardware
