// What every central must do, as one typed test suite: instantiated over
// FakeCentral on the virtual clock and over BlueZ against the mock on a
// private bus. A Backend gives the central, its clock, the scenario
// controls and a way to run a test body to its end.
#pragma once

#include "kestrun/hardware/ble/adapter.hpp"
#include "kestrun/hardware/device_information.hpp"
#include "kestrun/hardware/ble/central.hpp"
#include "kestrun/hardware/ble/scenario.hpp"
#include "kestrun/runtime/clock.hpp"
#include "kestrun/runtime/runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kestrun::hardware::contract {
// Each test file instantiates these with its own backend, which lives in
// that file's anonymous namespace.
namespace {

using namespace std::chrono_literals;
namespace sc = scenario;

// gtest's ASSERT_* return, which a coroutine cannot.
#define CO_REQUIRE(condition)                               \
  if (!(condition)) {                                       \
    ADD_FAILURE() << "required: " #condition;               \
    co_return;                                              \
  }

// Checks a central through its public interface alone, while the backend acts as the far side: it
// loads devices, pushes notifications, drops links and tells which writes arrived. A test loads
// its scenario first, then hands run a coroutine body that takes an adapter and, where it needs a
// link, scans, connects and discovers services before it uses characteristics. The free helpers
// turn waiting into bounded polls on the backend's clock, so one test text serves both virtual and
// real time. Results come nested, a timeout around a stream or call result, and are unwrapped from
// the outside in.
struct SeenWrite {
  Bytes value;
  std::string type;
  friend bool operator==(const SeenWrite&, const SeenWrite&) = default;
};

// Lets gtest print a mismatch readably. The cast keeps a byte from being printed as a character: a
// request of 0x00 gives "request [ 0 ]".
std::ostream& operator<<(std::ostream& out, const SeenWrite& w) {
  out << w.type << " [";
  for (auto b : w.value) out << ' ' << static_cast<int>(b);
  return out << " ]";
}

// Takes the characters without a terminating zero, so "RideOn" gives six bytes.
Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Polls `check` (a callable giving awaitable<bool>) every 50 ms until it
// holds or `limit` has passed on `clock`.
using Check = std::function<asio::awaitable<bool>()>;
// The check runs before the deadline is looked at, so it is tried at least once, and once more
// after the last sleep. A check that is itself slow is not cut short. Taking it by value keeps the
// closure in this frame while its coroutine is suspended.
asio::awaitable<bool> eventually(runtime::Clock& clock, Check check, runtime::Duration limit = 5s) {
  auto deadline = clock.now() + limit;
  for (;;) {
    if (co_await check()) co_return true;
    if (clock.now() >= deadline) co_return false;
    co_await clock.sleep_for(50ms);
  }
}

// The next notification of `uuid` within `limit`, passing over others.
asio::awaitable<std::optional<Notification>> next_of(runtime::Clock& clock, NotificationStream& stream,
                                                            Uuid uuid, runtime::Duration limit = 5s) {
  // One deadline covers all the waits: with 5 s, a foreign notification after 2 s leaves 3 s for
  // the next. An empty result means either that time ran out or that the stream ended; callers
  // cannot tell which.
  auto deadline = clock.now() + limit;
  while (clock.now() < deadline) {
    auto got = co_await clock.timeout(deadline - clock.now(), stream.next());
    if (!got || !*got) co_return std::nullopt;
    if ((*got)->uuid == uuid) co_return **got;
  }
  co_return std::nullopt;
}

// Whether the stream (notifications or events) ends within `limit`,
// whatever it still gives before.
template <class Stream>
asio::awaitable<bool> ends_within(runtime::Clock& clock, Stream& stream, runtime::Duration limit = 3s) {
  auto until = clock.now() + limit;
  while (clock.now() < until) {
    auto got = co_await clock.timeout(until - clock.now(), stream.next());
    // A present outer result with nothing inside is the end of the stream. An item is thrown away
    // and the wait goes on with the time left; a timeout leaves the loop by its condition and
    // counts as not ended.
    if (got && !*got) co_return true;
  }
  co_return false;
}

// A listing that fails gives no ids, just like an empty one, so lists_none is also true when the
// adapter could not be asked.
asio::awaitable<std::vector<std::string>> known_ids(Adapter& adapter) {
  std::vector<std::string> ids;
  auto listed = co_await adapter.peripherals();
  if (listed) {
    for (const auto& p : *listed) ids.push_back(p->id());
  }
  co_return ids;
}

// Whether the adapter lists no peripheral.
asio::awaitable<bool> lists_none(Adapter& adapter) {
  auto ids = co_await known_ids(adapter);
  co_return ids.empty();
}

// Connected, with its services taken in.
asio::awaitable<std::shared_ptr<Peripheral>> connected_peripheral(runtime::Clock& clock, Adapter& adapter,
                                                                        const std::string& id) {
  // Polls because a scan that has just started may not have met the device yet. Connecting comes
  // before discovery, and discovery before the return, so callers can look up characteristics at
  // once. Any failure gives nullptr; a device that was never seen adds no failure of its own, so
  // the caller has to check the pointer.
  std::shared_ptr<Peripheral> found;
  bool seen = co_await eventually(clock, [&]() -> asio::awaitable<bool> {
    auto p = co_await adapter.peripheral(id);
    if (p && *p) found = *p;
    co_return found != nullptr;
  });
  if (!seen) co_return nullptr;
  auto connected = co_await found->connect();
  if (!connected) {
    ADD_FAILURE() << "connect " << id << ": " << connected.error().message;
    co_return nullptr;
  }
  auto discovered = co_await found->discover_services();
  if (!discovered) {
    ADD_FAILURE() << "discover " << id << ": " << discovered.error().message;
    co_return nullptr;
  }
  co_return found;
}

// Leaves out the name and the signal strength, to show that a central reports them as absent and
// does not make up an empty name or a zero.
sc::DeviceScript unnamed_click() {
  sc::ClickOptions options;
  options.name = std::nullopt;
  options.rssi = std::nullopt;
  return sc::zwift_click(options);
}

// Holds one backend per test object, while the set-up shared by a suite goes through the backend's
// static functions. A new backend type has to offer those two, central, clock, run and load, and
// also the controls the tests call: notify, drop_link, writes, set_read_behaviour,
// set_advertising, discovering and restart.
template <class Backend>
class CentralContract : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Backend::set_up_suite(); }
  static void TearDownTestSuite() { Backend::tear_down_suite(); }

  using Body = std::function<asio::awaitable<void>()>;
  // A failed CO_REQUIRE returns from the body alone, not from the test function: code after this
  // call, such as a second load and run, still goes on.
  void run(Body body) { backend.run(hold(std::move(body))); }

  // The first adapter of a new connection.
  asio::awaitable<std::shared_ptr<Adapter>> adapter() {
    // Gives nullptr after recording the failure, so each caller checks the pointer before using
    // it.
    auto got = co_await ble_adapter(backend.central());
    if (!got) {
      ADD_FAILURE() << "no adapter: " << got.error();
      co_return nullptr;
    }
    co_return *got;
  }

  runtime::Clock& clock() { return backend.clock(); }

  Backend backend;

 private:
  // A coroutine lambda must outlive its frame: this frame keeps it.
  static asio::awaitable<void> hold(Body body) {
    co_await body();
  }
};

TYPED_TEST_SUITE_P(CentralContract);

TYPED_TEST_P(CentralContract, AScanListsWhatItsFilterAsksForAndAnEmptyFilterEverything) {
  const auto strap = sc::heart_rate_strap();
  const auto trainer = sc::ftms_trainer();
  const auto click = unnamed_click();
  const ScanFilter hr_only{{Uuid::from_u16(0x180D)}};
  const std::vector<Uuid> strap_services{Uuid::from_u16(0x180D)};
  const std::map<std::uint16_t, Bytes> click_data{{0x094A, {10, 0x01}}};
  this->backend.load({{sc::AdapterScript{}}, {strap, trainer, click}});
  this->run([&]() -> asio::awaitable<void> {
    auto& clock = this->clock();
    auto hr = co_await this->adapter();
    CO_REQUIRE(hr);
    // Stopping a scan that was never started is an error with a text of its own, not a silent
    // success.
    auto stopped = co_await hr->stop_scan();
    CO_REQUIRE(!stopped);
    EXPECT_EQ(stopped.error().message, sc::no_discovery);

    CO_REQUIRE(co_await hr->start_scan(hr_only));
    EXPECT_TRUE(co_await eventually(clock, [&]() -> asio::awaitable<bool> {
      auto ids = co_await known_ids(*hr);
      co_return !ids.empty();
    }));
    // Leaves the trainer and the click time to turn up: without the pause, the exact match below
    // could pass just because the strap was heard first.
    co_await clock.sleep_for(700ms);
    EXPECT_THAT(co_await known_ids(*hr), ::testing::ElementsAre(strap.address));
    auto strap_seen = co_await hr->peripheral(strap.address);
    CO_REQUIRE(strap_seen && *strap_seen);
    auto props = co_await (*strap_seen)->properties();
    CO_REQUIRE(props && *props);
    EXPECT_EQ((*props)->local_name, strap.name);
    EXPECT_EQ((*props)->services, strap_services);
    CO_REQUIRE((*props)->rssi.has_value());
    // Accepts the scripted strength or one below it, because the value moves while a scan runs;
    // the next test waits for just such an update.
    EXPECT_THAT(*(*props)->rssi, ::testing::AllOf(::testing::Le(*strap.rssi), ::testing::Ge(*strap.rssi - 1)));
    EXPECT_TRUE(co_await hr->stop_scan());

    // A second adapter starts with a fresh view. An empty filter has to let through even the
    // click, which advertises no services.
    auto all = co_await this->adapter();
    CO_REQUIRE(all);
    CO_REQUIRE(co_await all->start_scan({}));
    EXPECT_TRUE(co_await eventually(clock, [&]() -> asio::awaitable<bool> {
      auto ids = co_await known_ids(*all);
      co_return ids.size() == 3;
    }));
    auto click_seen = co_await all->peripheral(click.address);
    CO_REQUIRE(click_seen && *click_seen);
    auto click_props = co_await (*click_seen)->properties();
    CO_REQUIRE(click_props && *click_props);
    EXPECT_EQ((*click_props)->local_name, std::nullopt);
    EXPECT_EQ((*click_props)->rssi, std::nullopt);
    EXPECT_TRUE((*click_props)->services.empty());
    // Manufacturer data is keyed by the company number, which is not part of the bytes: key
    // 0x094A, value {10, 0x01}.
    EXPECT_EQ((*click_props)->manufacturer_data, click_data);
    // An unknown address is a successful call with a null peripheral, not an error; the two layers
    // are checked apart.
    auto missing = co_await all->peripheral("00:00:00:00:00:00");
    CO_REQUIRE(missing);
    EXPECT_EQ(*missing, nullptr);
  });
}

TYPED_TEST_P(CentralContract, EventsTellOfADiscoveryThenOfItsRssiChanging) {
  const auto strap = sc::heart_rate_strap();
  const ScanFilter hr_only{{Uuid::from_u16(0x180D)}};
  const AdapterEvent discovered{AdapterEvent::Kind::DeviceDiscovered, strap.address, false};
  const AdapterEvent updated{AdapterEvent::Kind::DeviceUpdated, strap.address, false};
  this->backend.load({{sc::AdapterScript{}}, {strap}});
  this->run([&]() -> asio::awaitable<void> {
    auto& clock = this->clock();
    auto adapter = co_await this->adapter();
    CO_REQUIRE(adapter);
    // The stream is taken before the scan starts, so that the first discovery cannot slip by
    // unheard.
    auto events = co_await adapter->events();
    CO_REQUIRE(events);
    CO_REQUIRE(co_await adapter->start_scan(hr_only));
    auto first = co_await clock.timeout(3s, events->next());
    CO_REQUIRE(first && *first);
    EXPECT_EQ(**first, discovered);
    auto second = co_await clock.timeout(3s, events->next());
    CO_REQUIRE(second && *second);
    // Compared whole and in order: any other event between the discovery and the update fails the
    // test.
    EXPECT_EQ(**second, updated);
    EXPECT_TRUE((*second)->is_sighting());
  });
}

TYPED_TEST_P(CentralContract, AConnectedStrapNotifiesUntilItsLinkDrops) {
  const auto strap = sc::heart_rate_strap();
  const Uuid measurement = Uuid::from_u16(0x2A37);
  const ScanFilter hr_only{{Uuid::from_u16(0x180D)}};
  const Bytes first_frame{0x00, 72};
  const Bytes pushed_frame{0x00, 151};
  this->backend.load({{sc::AdapterScript{}}, {strap}});
  this->run([&]() -> asio::awaitable<void> {
    auto& clock = this->clock();
    auto adapter = co_await this->adapter();
    CO_REQUIRE(adapter);
    CO_REQUIRE(co_await adapter->start_scan(hr_only));
    auto p = co_await connected_peripheral(clock, *adapter, strap.address);
    CO_REQUIRE(p);
    auto served = ServedAttributes::of(*p);
    EXPECT_TRUE(served.services.contains(Uuid::from_u16(0x180D)));
    EXPECT_TRUE(served.characteristics.contains(measurement));
    auto hr = find_characteristic(*p, measurement);
    CO_REQUIRE(hr);
    EXPECT_EQ(hr->service, Uuid::from_u16(0x180D));
    EXPECT_TRUE(hr->properties.has(CharacteristicProperty::Notify));

    // Opened before subscribing, because the test expects the very first scripted frame, 72, and a
    // stream opened later could miss it.
    auto stream = co_await p->notifications();
    CO_REQUIRE(stream);
    CO_REQUIRE(co_await p->subscribe(*hr));
    auto scripted = co_await next_of(clock, *stream, measurement);
    CO_REQUIRE(scripted);
    EXPECT_EQ(scripted->value, first_frame);
    this->backend.notify(strap.address, measurement, pushed_frame);
    bool pushed = false;
    // Scripted frames keep coming and may arrive ahead of the pushed one, so up to five are looked
    // at. The pushed rate, 151, is far from the scripted first frame, so that frame cannot be
    // taken for it.
    for (int i = 0; i < 5 && !pushed; ++i) {
      auto got = co_await next_of(clock, *stream, measurement);
      pushed = got && got->value == pushed_frame;
    }
    EXPECT_TRUE(pushed);
    EXPECT_TRUE(co_await connected_within_a_second(*p, clock));

    this->backend.drop_link(strap.address);
    // The stream has to end by itself, which is how a reader learns of the loss. Asking for a new
    // one while the link is down is then refused with a fixed text.
    EXPECT_TRUE(co_await ends_within(clock, *stream)) << "the notification stream went on after the link dropped";
    EXPECT_FALSE(co_await connected_within_a_second(*p, clock));
    auto refused = co_await p->notifications();
    CO_REQUIRE(!refused);
    EXPECT_EQ(refused.error().message, not_connected_text);

    // Advertising again, it connects again.
    EXPECT_TRUE(co_await p->connect());
    // The same peripheral object is used again after the drop. A disconnect that was asked for
    // must then show as not connected, just as the drop did.
    EXPECT_TRUE(co_await connected_within_a_second(*p, clock));
    EXPECT_TRUE(co_await p->disconnect());
    EXPECT_FALSE(co_await connected_within_a_second(*p, clock));
  });
}

TYPED_TEST_P(CentralContract, WritesReachTheDeviceWithTheirType) {
  const auto trainer = sc::ftms_trainer();
  const auto click = sc::zwift_click();
  const Uuid control_point = Uuid::from_u16(0x2AD9);
  const Uuid click_write = sc::click_uuid(3);
  const Bytes request_control{0x00};
  const Bytes start{0x07};
  const Bytes success{0x80, 0x00, 0x01};
  const Bytes ride_on = text_bytes("RideOn");
  // Built by hand, because the click does not serve it and a lookup would find nothing to read.
  const Characteristic manufacturer_name{Uuid::from_u16(0x2A29), Uuid::from_u16(0x180A), {}, {}};
  const std::vector<SeenWrite> trainer_writes{{request_control, "request"}};
  const std::vector<SeenWrite> click_writes{{ride_on, "command"}};
  this->backend.load({{sc::AdapterScript{}}, {trainer, click}});
  this->run([&]() -> asio::awaitable<void> {
    auto& clock = this->clock();
    auto adapter = co_await this->adapter();
    CO_REQUIRE(adapter);
    CO_REQUIRE(co_await adapter->start_scan({}));
    auto kickr = co_await connected_peripheral(clock, *adapter, trainer.address);
    CO_REQUIRE(kickr);
    auto cp = find_characteristic(*kickr, control_point);
    CO_REQUIRE(cp);
    auto stream = co_await kickr->notifications();
    CO_REQUIRE(stream);
    // The answer to a control point write comes back as a notification, so the stream and the
    // subscription must both be in place before the write.
    CO_REQUIRE(co_await kickr->subscribe(*cp));
    CO_REQUIRE(co_await kickr->write(*cp, request_control, WriteType::WithResponse));
    auto answer = co_await next_of(clock, *stream, control_point);
    CO_REQUIRE(answer);
    // The answer echoes the request between a response code and a result: 0x80, then 0x00 for the
    // request written, then 0x01 for success.
    EXPECT_EQ(answer->value, success);
    // The control point takes writes with a response only. The refused command must not reach the
    // device either: the list compared at the end holds the single request.
    auto command = co_await kickr->write(*cp, start, WriteType::WithoutResponse);
    CO_REQUIRE(!command);
    EXPECT_EQ(command.error().message, sc::not_supported);

    auto zwift = co_await connected_peripheral(clock, *adapter, click.address);
    CO_REQUIRE(zwift);
    auto write = find_characteristic(*zwift, click_write);
    CO_REQUIRE(write);
    CO_REQUIRE(co_await zwift->write(*write, ride_on, WriteType::WithoutResponse));
    auto unserved = co_await zwift->read(manufacturer_name);
    CO_REQUIRE(!unserved);
    const std::string unserved_text = not_served_text(Uuid::from_u16(0x2A29));
    EXPECT_EQ(unserved.error().message, unserved_text);

    // Whole lists are compared, so a repeated write or one sent with the wrong type fails as
    // surely as a missing one.
    EXPECT_EQ(this->backend.writes(trainer.address, control_point), trainer_writes);
    EXPECT_EQ(this->backend.writes(click.address, click_write), click_writes);
  });
}

TYPED_TEST_P(CentralContract, ReadsGiveValuesOrErrorsAndAHungReadIsCutAtASecond) {
  const auto trainer = sc::ftms_trainer();
  const ScanFilter trainers{{Uuid::from_u16(0x1826), Uuid::from_u16(0x1818)}};
  this->backend.load({{sc::AdapterScript{}}, {trainer}});
  // Set after the load, since the behaviour belongs to a device of the loaded scenario, and before
  // the body, so that it holds from the first read.
  this->backend.set_read_behaviour(trainer.address, Uuid::from_u16(0x2A26), sc::ReadMode::Error);
  this->backend.set_read_behaviour(trainer.address, Uuid::from_u16(0x2A24), sc::ReadMode::Hang);
  this->run([&]() -> asio::awaitable<void> {
    auto& clock = this->clock();
    auto adapter = co_await this->adapter();
    CO_REQUIRE(adapter);
    CO_REQUIRE(co_await adapter->start_scan(trainers));
    auto p = co_await connected_peripheral(clock, *adapter, trainer.address);
    CO_REQUIRE(p);
    // Dereferences the lookup unchecked, so it is meant for ids the trainer script serves, and
    // only once services are discovered.
    auto characteristic = [&](std::uint16_t id) { return *find_characteristic(*p, Uuid::from_u16(id)); };

    auto manufacturer = co_await p->read(characteristic(0x2A29));
    CO_REQUIRE(manufacturer);
    EXPECT_EQ(decode_identity_text(*manufacturer), "Acme Cycling");
    auto weight = co_await p->read(characteristic(0x2A98));
    CO_REQUIRE(weight);
    EXPECT_EQ(decode_weight_kg(*weight), 70.0);
    auto firmware = co_await p->read(characteristic(0x2A26));
    CO_REQUIRE(!firmware);
    EXPECT_EQ(firmware.error().message, sc::read_failed);

    auto began = clock.now();
    // The cut comes from this timeout around the read, not from the read itself. The lower bound
    // shows that the read really hung; the upper one leaves slack for a backend that runs in real
    // time.
    auto hung = co_await clock.timeout(1s, p->read(characteristic(0x2A24)));
    EXPECT_FALSE(hung.has_value());
    EXPECT_GE(clock.now() - began, 1s);
    EXPECT_LT(clock.now() - began, 3s);
    // The link is still good for the next read.
    EXPECT_TRUE(co_await p->read(characteristic(0x2ACC)));
  });
}

TYPED_TEST_P(CentralContract, DroppingTheAdapterEndsItsDiscoveryAndItsEvents) {
  const auto strap = sc::heart_rate_strap();
  this->backend.load({{sc::AdapterScript{}}, {strap}});
  this->run([&]() -> asio::awaitable<void> {
    auto& clock = this->clock();
    auto adapter = co_await this->adapter();
    CO_REQUIRE(adapter);
    auto events = co_await adapter->events();
    CO_REQUIRE(events);
    CO_REQUIRE(co_await adapter->start_scan({}));
    // Waits until the discovery is seen running; otherwise the check after the reset could pass
    // without one ever having started.
    EXPECT_TRUE(co_await eventually(clock, [&]() -> asio::awaitable<bool> {
      co_return this->backend.discovering("hci0");
    }));
    // Lets go of the test's adapter while the event stream is still held, so the stream must not
    // keep the discovery alive and has to end by itself.
    adapter.reset();
    EXPECT_TRUE(co_await eventually(clock, [&]() -> asio::awaitable<bool> {
      co_return !this->backend.discovering("hci0");
    }));
    EXPECT_TRUE(co_await ends_within(clock, *events)) << "the event stream outlived its adapter";
  });
}

TYPED_TEST_P(CentralContract, BleAdapterTakesTheFirstAdapterOrSaysThereIsNone) {
  auto named = [](std::string name, std::string address) {
    sc::AdapterScript a;
    a.name = std::move(name);
    a.address = std::move(address);
    return a;
  };
  // The default adapter, hci0, is loaded second, so taking the first one in load order would give
  // hci1 and fail.
  this->backend.load({{named("hci1", "00:1A:7D:DA:71:14"), sc::AdapterScript{}}, {}});
  this->run([&]() -> asio::awaitable<void> {
    auto first = co_await ble_adapter(this->backend.central());
    CO_REQUIRE(first);
    EXPECT_EQ((*first)->name(), "hci0");
  });
  // In natural order, not the order of the paths' text.
  this->backend.load({{named("hci10", "00:1A:7D:DA:71:20"), named("hci2", "00:1A:7D:DA:71:12"),
                       named("hci9", "00:1A:7D:DA:71:19")},
                      {}});
  this->run([&]() -> asio::awaitable<void> {
    auto all = co_await this->backend.central().adapters();
    CO_REQUIRE(all);
    std::vector<std::string> names;
    for (const auto& a : *all) names.push_back(a->name());
    // Compared as text, "hci10" would come before "hci2"; with the number taken as a number the
    // order is 2, 9, 10.
    EXPECT_THAT(names, ::testing::ElementsAre("hci2", "hci9", "hci10"));
  });
  this->backend.load({{}, {}});
  this->run([&]() -> asio::awaitable<void> {
    auto none = co_await ble_adapter(this->backend.central());
    CO_REQUIRE(!none);
    // Here the error is the text itself, while the central's own calls carry theirs in a message
    // field.
    EXPECT_EQ(none.error(), no_adapter_text);
  });
}

TYPED_TEST_P(CentralContract, AConnectScriptedToFailTwiceWorksTheThirdTime) {
  auto strap = sc::heart_rate_strap();
  strap.connect.fail_times = 2;
  this->backend.load({{sc::AdapterScript{}}, {strap}});
  this->run([&]() -> asio::awaitable<void> {
    auto& clock = this->clock();
    auto adapter = co_await this->adapter();
    CO_REQUIRE(adapter);
    CO_REQUIRE(co_await adapter->start_scan({}));
    std::shared_ptr<Peripheral> p;
    // Finds the peripheral without connected_peripheral, which would record the first scripted
    // refusal as a test failure.
    CO_REQUIRE(co_await eventually(clock, [&]() -> asio::awaitable<bool> {
      auto got = co_await adapter->peripheral(strap.address);
      if (got && *got) p = *got;
      co_return p != nullptr;
    }));
    for (int i = 0; i < 2; ++i) {
      auto refused = co_await p->connect();
      CO_REQUIRE(!refused);
      EXPECT_EQ(refused.error().message, sc::connect_failed);
    }
    // Both scripted failures are used up, so the third call on the same object goes through, and
    // discovery then works as on any link.
    EXPECT_TRUE(co_await p->connect());
    EXPECT_TRUE(co_await p->discover_services());
    EXPECT_FALSE(p->services().empty());
  });
}

TYPED_TEST_P(CentralContract, TheStackForgetsTheRssiWhenTheLastScanStopsButTheScanKeepsWhatItHeard) {
  const auto strap = sc::heart_rate_strap();
  this->backend.load({{sc::AdapterScript{}}, {strap}});
  this->run([&]() -> asio::awaitable<void> {
    auto& clock = this->clock();
    auto scanner = co_await this->adapter();
    CO_REQUIRE(scanner);
    CO_REQUIRE(co_await scanner->start_scan({}));
    CO_REQUIRE(co_await eventually(clock, [&]() -> asio::awaitable<bool> {
      co_return !co_await lists_none(*scanner);
    }));
    // Lets the scan hear the strap for a while before it stops; the shorter pause after the stop
    // gives the stack time to forget the strength.
    co_await clock.sleep_for(400ms);
    CO_REQUIRE(co_await scanner->stop_scan());
    co_await clock.sleep_for(100ms);

    auto heard = co_await scanner->peripheral(strap.address);
    CO_REQUIRE(heard && *heard);
    auto kept = co_await (*heard)->properties();
    CO_REQUIRE(kept && *kept && (*kept)->rssi);
    // The stack has dropped the value by now, so it has to come from what this adapter kept of its
    // own scan. One below the script is accepted because the strength moves during a scan.
    EXPECT_THAT(*(*kept)->rssi, ::testing::AllOf(::testing::Le(*strap.rssi), ::testing::Ge(*strap.rssi - 1)));
    EXPECT_THAT(co_await known_ids(*scanner), ::testing::ElementsAre(strap.address));

    // Another client that heard nothing: the stack knows the device, not its RSSI.
    auto other = co_await this->adapter();
    CO_REQUIRE(other);
    // A lookup by address reaches a device the stack knows, even for an adapter that never
    // scanned. The listing is stricter: it holds what the adapter has heard itself, so it stays
    // empty here.
    auto known = co_await other->peripheral(strap.address);
    CO_REQUIRE(known && *known);
    auto fresh = co_await (*known)->properties();
    CO_REQUIRE(fresh && *fresh);
    EXPECT_EQ((*fresh)->rssi, std::nullopt);
    EXPECT_TRUE(co_await lists_none(*other)) << "listed without a scan of its own";
  });
}

TYPED_TEST_P(CentralContract, ARememberedSilentDeviceIsKnownNotHeardAndItsConnectWaitsForTheLeTimeout) {
  const auto strap = sc::heart_rate_strap();
  sc::Scenario scenario{{sc::AdapterScript{}}, {strap}};
  // Shortens the wait of a connect to a silent device to 1 s, which the time bounds below rely on.
  scenario.le_connect_timeout_ms = 1000;
  this->backend.load(scenario);
  this->run([&]() -> asio::awaitable<void> {
    auto& clock = this->clock();
    {
      // The inner scope drops this adapter and its peripheral before the device goes silent. What
      // remains is the stack's memory of a device that was once connected, which the second
      // adapter then meets.
      auto first = co_await this->adapter();
      CO_REQUIRE(first);
      CO_REQUIRE(co_await first->start_scan({}));
      auto p = co_await connected_peripheral(clock, *first, strap.address);
      CO_REQUIRE(p);
      EXPECT_TRUE(co_await p->disconnect());
      EXPECT_TRUE(co_await first->stop_scan());
    }
    this->backend.set_advertising(strap.address, false);  // switched off

    auto adapter = co_await this->adapter();
    CO_REQUIRE(adapter);
    CO_REQUIRE(co_await adapter->start_scan({}));
    // Gives the scan a fair chance to list the device by mistake before it is required to be
    // absent.
    co_await clock.sleep_for(700ms);
    EXPECT_TRUE(co_await lists_none(*adapter)) << "a silent device counted as heard";
    auto remembered = co_await adapter->peripheral(strap.address);
    CO_REQUIRE(remembered && *remembered);
    auto p = *remembered;

    auto began = clock.now();
    auto refused = co_await p->connect();
    CO_REQUIRE(!refused);
    EXPECT_EQ(refused.error().message, sc::connect_failed);
    // A refusal earlier than 1 s would mean that the connect did not wait for the device; one
    // after 3 s, that the scenario's timeout was not followed.
    EXPECT_GE(clock.now() - began, 1s);
    EXPECT_LT(clock.now() - began, 3s);

    // Switched on while a connect waits: the connect goes through.
    auto executor = co_await asio::this_coro::executor;
    // Spawned so that the body can switch the device on while the connect is pending. The
    // peripheral is a parameter because the lambda object is gone after this statement, while the
    // coroutine frame keeps its own copy.
    auto connecting = runtime::spawn(executor, [](std::shared_ptr<Peripheral> p) -> asio::awaitable<BleResult<void>> {
      co_return co_await p->connect();
    }(p));
    // Well below the 1000 ms timeout: the connect must still be waiting when the device comes
    // back, or the test would show nothing.
    co_await clock.sleep_for(300ms);
    EXPECT_FALSE(connecting.is_finished());
    this->backend.set_advertising(strap.address, true);
    auto joined = co_await clock.timeout(2s, connecting.join());
    // Three layers: the timeout, the joined task and, as **joined, the result of the connect
    // itself.
    CO_REQUIRE(joined && *joined);
    EXPECT_TRUE(**joined);
    EXPECT_TRUE(co_await connected_within_a_second(*p, clock));
    EXPECT_THAT(co_await known_ids(*adapter), ::testing::ElementsAre(strap.address));
    EXPECT_TRUE(co_await p->disconnect());
  });
}

TYPED_TEST_P(CentralContract, ALinkComesBackWholeWhetherTheGattObjectsAreKeptOrDropped) {
  const auto strap = sc::heart_rate_strap();
  const Uuid measurement = Uuid::from_u16(0x2A37);
  const Uuid battery = Uuid::from_u16(0x2A19);
  const Bytes pushed{0x00, 99};
  for (auto cache : {sc::GattCache::Always, sc::GattCache::No}) {
    // Names the cache mode in any failure, as the same lines run once for each mode.
    SCOPED_TRACE(std::string(sc::gatt_cache_word(cache)));
    sc::Scenario scenario{{sc::AdapterScript{}}, {strap}};
    scenario.gatt_cache = cache;
    this->backend.load(scenario);
    this->run([&]() -> asio::awaitable<void> {
      auto& clock = this->clock();
      auto adapter = co_await this->adapter();
      CO_REQUIRE(adapter);
      CO_REQUIRE(co_await adapter->start_scan({}));
      auto p = co_await connected_peripheral(clock, *adapter, strap.address);
      CO_REQUIRE(p);
      // A copy, not a reference, so that the services from before the drop can be compared with
      // those discovered after it.
      const auto served = p->services();
      this->backend.drop_link(strap.address);
      // The drop takes a moment to show, and the read below is meant to fail because the link is
      // gone, not to race with its loss.
      CO_REQUIRE(co_await eventually(clock, [&]() -> asio::awaitable<bool> {
        co_return !(co_await connected_within_a_second(*p, clock));
      }));
      // The characteristic is still found after the drop, since the peripheral keeps the services
      // it discovered; the read is what has to fail.
      auto unlinked = co_await p->read(*find_characteristic(*p, battery));
      EXPECT_FALSE(unlinked) << "read a device that is not connected";

      CO_REQUIRE(co_await p->connect());
      CO_REQUIRE(co_await p->discover_services());
      // Equal in both modes, so a caller can hold on to a characteristic across a reconnection
      // even when the stack has dropped its objects in between.
      EXPECT_EQ(p->services(), served);
      auto level = co_await p->read(*find_characteristic(*p, battery));
      CO_REQUIRE(level);
      EXPECT_EQ(*level, Bytes{90});
      auto stream = co_await p->notifications();
      CO_REQUIRE(stream);
      CO_REQUIRE(co_await p->subscribe(*find_characteristic(*p, measurement)));
      bool heard = false;
      // Each round pushes the frame again and looks at one notification, because scripted frames
      // can come in between. The rate 99 marks the pushed one.
      for (int i = 0; i < 5 && !heard; ++i) {
        this->backend.notify(strap.address, measurement, pushed);
        auto got = co_await next_of(clock, *stream, measurement, 1s);
        heard = got && got->value == pushed;
      }
      EXPECT_TRUE(heard);
      EXPECT_TRUE(co_await p->disconnect());
    });
  }
}

TYPED_TEST_P(CentralContract, AServiceRestartAnswersTheCallInFlightAndTheSameAdapterWorksOnItsReturn) {
  const auto strap = sc::heart_rate_strap();
  const Uuid measurement = Uuid::from_u16(0x2A37);
  const Uuid location = Uuid::from_u16(0x2A38);
  const Bytes pushed{0x00, 101};
  this->backend.load({{sc::AdapterScript{}}, {strap}});
  this->run([&]() -> asio::awaitable<void> {
    auto& clock = this->clock();
    auto adapter = co_await this->adapter();
    CO_REQUIRE(adapter);
    // Taken before anything else so that it spans the whole restart; the check at the end reads
    // from it both the going and the coming.
    auto events = co_await adapter->events();
    CO_REQUIRE(events);
    CO_REQUIRE(co_await adapter->start_scan({}));
    auto p = co_await connected_peripheral(clock, *adapter, strap.address);
    CO_REQUIRE(p);
    auto stream = co_await p->notifications();
    CO_REQUIRE(stream);
    CO_REQUIRE(co_await p->subscribe(*find_characteristic(*p, measurement)));

    // Set once the link is up, so that the one read below hangs and nothing before it does.
    this->backend.set_read_behaviour(strap.address, location, sc::ReadMode::Hang);
    auto executor = co_await asio::this_coro::executor;
    auto reading = runtime::spawn(executor, [](std::shared_ptr<Peripheral> p, Characteristic c)
                                                -> asio::awaitable<BleResult<Bytes>> { co_return co_await p->read(c); }(
                                                    p, *find_characteristic(*p, location)));
    // Lets the read get under way, so that the restart meets a call in flight and not one that has
    // yet to be sent.
    co_await clock.sleep_for(200ms);
    CO_REQUIRE(!reading.is_finished());
    this->backend.restart(1000ms);

    auto lost = co_await clock.timeout(2s, reading.join());
    CO_REQUIRE(lost && *lost);
    // The outer layers say that the task ended in time; the innermost result must be an error. A
    // call left without an answer would fail at the timeout before this.
    CO_REQUIRE(!**lost);
    EXPECT_EQ((**lost).error().message, service_left_text);
    EXPECT_TRUE(co_await ends_within(clock, *stream)) << "the link outlived the service";
    // Has to run while the service is still away, for which the restart leaves 1000 ms. A slow
    // step added between the two would let this scan succeed and fail the test.
    auto refused = co_await adapter->start_scan({});
    CO_REQUIRE(!refused);
    EXPECT_EQ(refused.error().message, no_bluetooth_service_text);
    EXPECT_TRUE(co_await lists_none(*adapter));

    // Back: the same adapter scans, hears the strap and connects it again.
    CO_REQUIRE(co_await eventually(clock, [&]() -> asio::awaitable<bool> {
      // The start is itself the probe: it is tried again until the service is back and takes it,
      // which leaves the scan running for the check that follows.
      auto started = co_await adapter->start_scan({});
      co_return started.has_value();
    }));
    CO_REQUIRE(co_await eventually(clock, [&]() -> asio::awaitable<bool> {
      co_return !co_await lists_none(*adapter);
    }));
    // The peripheral from before the restart is used again, but services, stream and subscription
    // are all set up anew, because the old link ended with the service.
    CO_REQUIRE(co_await p->connect());
    CO_REQUIRE(co_await p->discover_services());
    auto again = co_await p->notifications();
    CO_REQUIRE(again);
    CO_REQUIRE(co_await p->subscribe(*find_characteristic(*p, measurement)));
    this->backend.notify(strap.address, measurement, pushed);
    bool heard = false;
    for (int i = 0; i < 5 && !heard; ++i) {
      auto got = co_await next_of(clock, *again, measurement, 1s);
      heard = got && got->value == pushed;
      // Pushes again after each miss, so a frame lost before the new subscription took hold does
      // not decide the test.
      if (!heard) this->backend.notify(strap.address, measurement, pushed);
    }
    EXPECT_TRUE(heard);

    // The event stream went on and told of the stack going and coming.
    std::vector<bool> states;
    for (;;) {
      // Empties the stream until 100 ms pass without an event or it ends. Discoveries and updates
      // are passed over and the power changes kept.
      auto event = co_await clock.timeout(100ms, events->next());
      if (!event || !*event) break;
      if ((*event)->kind == AdapterEvent::Kind::StateUpdate) states.push_back((*event)->powered);
    }
    // Exactly one loss and one return, in that order: a change told twice would fail.
    EXPECT_THAT(states, ::testing::ElementsAre(false, true));
    EXPECT_TRUE(co_await p->disconnect());
  });
}

// A test added above must be named here as well, since gtest instantiates a type-parameterised
// suite from this list.
REGISTER_TYPED_TEST_SUITE_P(CentralContract, AScanListsWhatItsFilterAsksForAndAnEmptyFilterEverything,
                            EventsTellOfADiscoveryThenOfItsRssiChanging, AConnectedStrapNotifiesUntilItsLinkDrops,
                            WritesReachTheDeviceWithTheirType, ReadsGiveValuesOrErrorsAndAHungReadIsCutAtASecond,
                            DroppingTheAdapterEndsItsDiscoveryAndItsEvents,
                            BleAdapterTakesTheFirstAdapterOrSaysThereIsNone,
                            AConnectScriptedToFailTwiceWorksTheThirdTime,
                            TheStackForgetsTheRssiWhenTheLastScanStopsButTheScanKeepsWhatItHeard,
                            ARememberedSilentDeviceIsKnownNotHeardAndItsConnectWaitsForTheLeTimeout,
                            ALinkComesBackWholeWhetherTheGattObjectsAreKeptOrDropped,
                            AServiceRestartAnswersTheCallInFlightAndTheSameAdapterWorksOnItsReturn);

}  // namespace
}  // namespace kestrun::hardware::contract
