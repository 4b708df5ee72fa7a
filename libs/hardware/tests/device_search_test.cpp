// The device search: the scan task over an adapter the test scripts, and
// whole searches of each kind over FakeCentral in virtual time.
#include "kestrun/hardware/device_search.hpp"

#include "kestrun/hardware/ble/fake_central.hpp"
#include "kestrun/hardware/ftms.hpp"
#include "kestrun/hardware/zwift_click.hpp"
#include "kestrun/runtime/channels.hpp"
#include "kestrun/runtime/runtime.hpp"
#include "virtual_time.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrun::hardware {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
namespace sc = scenario;

// Keeps the order of the list, so the ElementsAre checks on its result test the order of the
// devices and not just which ones are there.
std::vector<std::string> ids_of(const std::vector<FoundDevice>& devices) {
  std::vector<std::string> out;
  for (const auto& d : devices) out.push_back(d.id);
  return out;
}

// ------------------------------------------------------------ pure parts

TEST(DeviceSearchParts, OnlySightingsNameADevice) {
  using Kind = AdapterEvent::Kind;
  struct Case {
    Kind kind;
    bool names_device;
  };
  const Case cases[] = {
      {Kind::DeviceDiscovered, true},
      {Kind::DeviceUpdated, true},
      {Kind::ManufacturerDataAdvertisement, true},
      {Kind::ServiceDataAdvertisement, true},
      {Kind::ServicesAdvertisement, true},
      {Kind::DeviceConnected, false},
      {Kind::DeviceDisconnected, false},
      {Kind::StateUpdate, false},
  };
  for (const auto& c : cases) {
    // Every event carries the same id, also the kinds that must give nullopt, so the answer can
    // only come from the kind and not from an empty id.
    auto id = scan_event_device_id(AdapterEvent{c.kind, "AA:BB", false});
    EXPECT_EQ(id, c.names_device ? std::optional<std::string>("AA:BB") : std::nullopt) << kind_name(c.kind);
  }
}

TEST(DeviceSearchParts, FoundDeviceListsAreEqualOnlyEntryByEntry) {
  const FoundDevice a{"A", "Kickr", 3, std::nullopt, false};
  const FoundDevice b{"B", "Click", 2, std::nullopt, false};
  // Takes the device by value, changes the copy and returns it. `a` stays as it is, and each case
  // built this way differs from it in the one field its lambda touches.
  auto with = [](FoundDevice d, auto change) {
    change(d);
    return d;
  };
  struct Case {
    std::vector<FoundDevice> left;
    std::vector<FoundDevice> right;
    bool equal;
  };
  // The first cases compare whole lists: empty, equal, reordered, and one that is only the
  // beginning of the other. The rest change a single field. A missing signal must differ from 3
  // bars, and a missing note from a note, as well as two different values from each other.
  const Case cases[] = {
      {{}, {}, true},
      {{a, b}, {a, b}, true},
      {{a, b}, {b, a}, false},
      {{a}, {a, b}, false},
      {{a}, {with(a, [](FoundDevice& d) { d.locked = true; })}, false},
      {{a}, {with(a, [](FoundDevice& d) { d.signal_bars = std::nullopt; })}, false},
      {{a}, {with(a, [](FoundDevice& d) { d.signal_bars = 4; })}, false},
      {{a}, {with(a, [](FoundDevice& d) { d.note = "Locked by Zwift — use the right-hand Click"; })}, false},
      {{with(a, [](FoundDevice& d) { d.note = "x"; })}, {with(a, [](FoundDevice& d) { d.note = "y"; })}, false},
      {{a}, {with(a, [](FoundDevice& d) { d.name = "Kickr 2"; })}, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(found_devices_eq(cases[i].left, cases[i].right), cases[i].equal) << "case " << i;
  }
}

// ------------------------------------------------------------ the scan task

// An adapter whose events and advertisements the test gives.
class ScriptedAdapter final : public Adapter {
 public:
  // Answers only what a scan asks of a device, its id and its properties; the calls that need a
  // connection fail. It holds a reference to its adapter, which must outlive it, and looks the
  // properties up at the time of the call, so it gives the newest ones set by the test.
  class Device final : public Peripheral {
   public:
    Device(std::string id, ScriptedAdapter& adapter) : id_(std::move(id)), adapter_(adapter) {}
    const std::string& id() const override { return id_; }
    asio::awaitable<BleResult<std::optional<AdvertisedProperties>>> properties() override {
      // Gives three outcomes: an error for an id listed as failing, success without properties for
      // one that never advertised, and otherwise the properties. The failing set is checked first,
      // so it wins even when hear() has stored properties.
      if (adapter_.failing_properties.contains(id_)) co_return kestrun::unexpected(BleError{"gone"});
      auto found = adapter_.advertised.find(id_);
      if (found == adapter_.advertised.end()) co_return std::optional<AdvertisedProperties>{};
      co_return std::optional<AdvertisedProperties>(found->second);
    }
    asio::awaitable<BleResult<void>> connect() override { co_return unsupported(); }
    asio::awaitable<BleResult<void>> disconnect() override { co_return unsupported(); }
    asio::awaitable<BleResult<bool>> is_connected() override { co_return false; }
    asio::awaitable<BleResult<void>> discover_services() override { co_return unsupported(); }
    std::vector<Service> services() const override { return {}; }
    asio::awaitable<BleResult<Bytes>> read(const Characteristic&) override { co_return unsupported(); }
    asio::awaitable<BleResult<void>> write(const Characteristic&, Bytes, WriteType) override {
      co_return unsupported();
    }
    asio::awaitable<BleResult<void>> subscribe(const Characteristic&) override { co_return unsupported(); }
    asio::awaitable<BleResult<void>> unsubscribe(const Characteristic&) override { co_return unsupported(); }
    asio::awaitable<BleResult<NotificationStream>> notifications() override { co_return unsupported(); }

   private:
    static kestrun::unexpected<BleError> unsupported() { return kestrun::unexpected(BleError{"not here"}); }
    std::string id_;
    ScriptedAdapter& adapter_;
  };

  // Keeps just the sending half of the channel; listeners get their receivers from events().
  ScriptedAdapter() : events_(runtime::Broadcast<AdapterEvent>::channel(64).first) {}

  const std::string& name() const override { return name_; }
  asio::awaitable<BleResult<void>> start_scan(ScanFilter) override {
    // Counted so that a test can tell a search that failed before scanning from one that failed
    // later.
    ++scans;
    co_return BleResult<void>{};
  }
  asio::awaitable<BleResult<void>> stop_scan() override { co_return BleResult<void>{}; }
  asio::awaitable<BleResult<std::vector<std::shared_ptr<Peripheral>>>> peripherals() override {
    co_return std::vector<std::shared_ptr<Peripheral>>{};
  }
  asio::awaitable<BleResult<std::shared_ptr<Peripheral>>> peripheral(std::string_view id) override {
    // Here too there are three outcomes: an error, a null device for an id the adapter does not
    // know, and a device. The failing set comes first, because hear() makes the id known as well.
    if (failing_lookups.contains(std::string(id))) co_return kestrun::unexpected(BleError{"lookup failed"});
    if (!known.contains(std::string(id))) co_return std::shared_ptr<Peripheral>{};
    co_return std::make_shared<Device>(std::string(id), *this);
  }
  asio::awaitable<BleResult<AdapterEvents>> events() override {
    if (failing_events) co_return kestrun::unexpected(BleError{"the adapter's connection is closed"});
    co_return AdapterEvents(events_.subscribe());
  }

  // The device advertises `properties`, heard as an update.
  void hear(const std::string& id, AdvertisedProperties properties,
            AdapterEvent::Kind kind = AdapterEvent::Kind::DeviceUpdated) {
    // The id and its properties are stored before the event is sent, since a listener that
    // receives the event comes back to ask the adapter for both.
    known.insert(id);
    advertised[id] = std::move(properties);
    events_.send(AdapterEvent{kind, id, false});
  }
  void emit(AdapterEvent event) { events_.send(std::move(event)); }
  // Replacing the sender drops the old one, which ends the streams of those already listening. The
  // new channel leaves the adapter with a sender, so it can still be used afterwards.
  void close() { events_ = runtime::Broadcast<AdapterEvent>::channel(1).first; }

  std::set<std::string> known;
  std::map<std::string, AdvertisedProperties> advertised;
  std::set<std::string> failing_lookups;
  std::set<std::string> failing_properties;
  bool failing_events = false;
  int scans = 0;

 private:
  std::string name_ = "hci0";
  runtime::BroadcastSender<AdapterEvent> events_;
};

// The default of -65 shows as 3 bars in the lists expected below, and -40 as 4; a nullopt gives no
// bars.
AdvertisedProperties named(std::string name, std::optional<std::int16_t> rssi = -65) {
  AdvertisedProperties p;
  p.local_name = std::move(name);
  p.rssi = rssi;
  return p;
}

// Accepts every device that has a name: its name, and bars by the RSSI rule.
std::optional<FoundDevice> any_named(const std::string& id, const AdvertisedProperties& p) {
  // A device without a name gives nullopt and is left out of the table. The name also decides the
  // locked flag, so a test can check that the flag gets through by calling a device "Locked Ride".
  if (!p.local_name) return std::nullopt;
  return FoundDevice{id, *p.local_name, signal_bars(p.rssi), std::nullopt, p.local_name->starts_with("Locked")};
}

class ScanTask : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs the loop once after the spawn, so the task has subscribed and is waiting before a test
    // sends its first event.
    task.emplace(runtime::spawn(io.get_executor(), start_listening()));
    runtime::run_until_idle(io);
  }
  void TearDown() override {
    // Dropping the handle aborts the task, and the loop then runs so that the coroutine can unwind
    // before the adapter, the table and the loop are destroyed.
    task.reset();
    runtime::run_until_idle(io);
  }

  // The adapter and the table are shared pointers handed to the task, so the tests can read the
  // table while the task fills it, and also after it has ended.
  asio::awaitable<void> start_listening() {
    auto events = co_await adapter->events();
    co_await device_scan_task(adapter, std::move(*events), any_named, table, clock);
  }

  std::vector<FoundDevice> fresh() const { return table->fresh(clock.now()); }
  void settle() { runtime::run_until_idle(io); }

  asio::io_context io;
  runtime::VirtualClock clock{io};
  std::shared_ptr<ScriptedAdapter> adapter = std::make_shared<ScriptedAdapter>();
  std::shared_ptr<FoundDeviceTable> table = std::make_shared<FoundDeviceTable>();
  // Declared last, so it is destroyed before the loop and the clock that the task uses.
  std::optional<runtime::AbortOnDrop<void>> task;
};

TEST_F(ScanTask, DevicesAreListedInTheOrderTheyWereFirstHeardWhateverCameLater) {
  EXPECT_TRUE(fresh().empty());
  adapter->hear("B", named("Bravo", -75));
  clock.advance(1s);
  adapter->hear("A", named("Alpha", -75));
  clock.advance(1s);
  adapter->hear("C", named("Charlie", -75));
  clock.advance(1s);
  // A is heard again with a stronger signal, after C. Its entry must take the new value, 4 bars,
  // but stay second; a list sorted by signal or by latest sighting would put it first.
  adapter->hear("A", named("Alpha", -40));  // newer and stronger
  settle();

  auto listed = fresh();
  EXPECT_THAT(ids_of(listed), ElementsAre("B", "A", "C"));
  EXPECT_EQ(listed[1].signal_bars, 4);
}

TEST_F(ScanTask, ARenamedDeviceIsListedOnceUnderItsNewestName) {
  adapter->hear("A", named("KICKR 1A2B"));
  adapter->hear("B", named("Bravo"));
  clock.advance(1s);
  // The new sighting has no RSSI. The bars go to nullopt instead of keeping the 3 from before, so
  // the entry is replaced as a whole and only its place in the list is kept.
  adapter->hear("A", named("KICKR CORE 1A2B", std::nullopt));
  settle();
  EXPECT_THAT(fresh(), ElementsAre(FoundDevice{"A", "KICKR CORE 1A2B", std::nullopt, std::nullopt, false},
                                   FoundDevice{"B", "Bravo", 3, std::nullopt, false}));
}

TEST_F(ScanTask, ADeviceIsListedWhileItsLastSightingIsYoungerThanTenSeconds) {
  adapter->hear("A", named("Alpha"));
  settle();
  // No virtual time passes while the loop settles, so this is also the instant of the sighting.
  auto heard = clock.now();
  EXPECT_THAT(ids_of(table->fresh(heard + 9900ms)), ElementsAre("A"));
  // Tests the edge from both sides: one nanosecond short of 10 s the device is listed, at exactly
  // 10 s it is gone.
  EXPECT_EQ(ids_of(table->fresh(heard + 10s - 1ns)).size(), 1u);
  EXPECT_TRUE(table->fresh(heard + 10s).empty());
  EXPECT_TRUE(table->fresh(heard + 60s).empty());

  // Heard again, it is back in its place with its latest sighting.
  adapter->hear("B", named("Bravo"));
  // After 15 s the sightings of A and B are both too old. C is then heard before A, yet A is
  // listed first, so a device that dropped out of the list keeps its old place. B is not heard
  // again and stays out.
  clock.advance(15s);
  adapter->hear("C", named("Charlie"));
  adapter->hear("A", named("Alpha again"));
  settle();
  auto listed = fresh();
  EXPECT_THAT(ids_of(listed), ElementsAre("A", "C"));
  EXPECT_EQ(listed[0].name, "Alpha again");
}

TEST_F(ScanTask, EventsThatNameNoDeviceOrWhoseDeviceCannotBeReadAreSkipped) {
  // C can be looked up and read without trouble, so only the kind of the next two events keeps it
  // off the list.
  adapter->known.insert("C");
  adapter->advertised["C"] = named("Charlie");
  adapter->emit(AdapterEvent{AdapterEvent::Kind::DeviceConnected, "C", false});
  adapter->emit(AdapterEvent{AdapterEvent::Kind::DeviceDisconnected, "C", false});
  adapter->emit(AdapterEvent{AdapterEvent::Kind::StateUpdate, "", true});
  // This id was never made known, so the lookup succeeds with a null device, which the task must
  // step over.
  adapter->emit(AdapterEvent{AdapterEvent::Kind::DeviceDiscovered, "unknown", false});
  // D fails at the lookup and E, below, at reading its properties. Both have stored properties
  // with a name, so they would be listed if the errors were not respected.
  adapter->failing_lookups.insert("D");
  adapter->hear("D", named("Delta"));
  adapter->failing_properties.insert("E");
  adapter->hear("E", named("Echo"));
  adapter->known.insert("F");  // known, but without properties
  adapter->emit(AdapterEvent{AdapterEvent::Kind::DeviceUpdated, "F", false});
  adapter->hear("G", AdvertisedProperties{});  // not recognised
  settle();
  EXPECT_TRUE(fresh().empty());

  // Every sighting kind counts.
  adapter->hear("M", named("Mike"), AdapterEvent::Kind::ManufacturerDataAdvertisement);
  adapter->hear("S", named("Sierra"), AdapterEvent::Kind::ServiceDataAdvertisement);
  adapter->hear("V", named("Victor"), AdapterEvent::Kind::ServicesAdvertisement);
  // C is accepted now and comes last. The events that were skipped for it earlier did not reserve
  // a place.
  adapter->hear("C", named("Charlie"), AdapterEvent::Kind::DeviceDiscovered);
  settle();
  EXPECT_THAT(ids_of(fresh()), ElementsAre("M", "S", "V", "C"));
  // None of the failures above may end the task; one unreadable device must not stop the search
  // for the others.
  EXPECT_FALSE(task->is_finished());
}

TEST_F(ScanTask, TheTaskEndsWithTheAdaptersEventsAndTheTableKeepsWhatItHeard) {
  adapter->hear("L", named("Locked Ride"));
  settle();
  adapter->close();
  settle();
  // The end of the events is the task's way out. What it had heard stays in the table, because the
  // fixture holds the table too.
  EXPECT_TRUE(task->is_finished());
  EXPECT_THAT(fresh(), ElementsAre(FoundDevice{"L", "Locked Ride", 3, std::nullopt, true}));
}

// A central with one scripted adapter.
class ScriptedCentral final : public Central {
 public:
  explicit ScriptedCentral(std::shared_ptr<Adapter> adapter) : adapter_(std::move(adapter)) {}
  asio::awaitable<BleResult<std::vector<std::shared_ptr<Adapter>>>> adapters() override {
    co_return std::vector<std::shared_ptr<Adapter>>{adapter_};
  }

 private:
  std::shared_ptr<Adapter> adapter_;
};

TEST_F(ScanTask, ASearchWhoseAdapterGivesNoEventsDoesNotStartItsScan) {
  // Uses an adapter of its own, apart from the fixture's, whose event stream has already been
  // opened in SetUp.
  auto scripted = std::make_shared<ScriptedAdapter>();
  scripted->failing_events = true;
  ScriptedCentral central(scripted);
  DeviceSearch search(DeviceKind::Trainer, {}, any_named, central, clock);
  auto starting = runtime::spawn(io.get_executor(), search.start());
  settle();
  // The loop has to run before this join. It is driven by this same thread, so joining an
  // unfinished task would wait for work that nobody does.
  auto started = starting.blocking_join();
  ASSERT_TRUE(started);
  // Two layers: the line above checks that the coroutine itself finished, this one that start()
  // reported an error.
  ASSERT_FALSE(*started);
  EXPECT_EQ(started->error(), "the adapter's connection is closed");
  // Zero scans shows that the events are asked for before the scan is started, so a failure there
  // leaves no discovery running that would have to be stopped.
  EXPECT_EQ(scripted->scans, 0);

  scripted->failing_events = false;
  // The same search can be started again once its adapter answers; the failed attempt has not used
  // it up.
  starting = runtime::spawn(io.get_executor(), search.start());
  settle();
  ASSERT_TRUE(starting.blocking_join().value());
  EXPECT_EQ(scripted->scans, 1);
  scripted->hear("A", named("Alpha"));
  settle();
  EXPECT_THAT(ids_of(search.snapshot(clock.now())), ElementsAre("A"));
}

// ------------------------------------------------------------ whole searches

class Searching : public ::testing::Test {
 protected:
  // The searches are dropped before the fake, because they refer to it and their scans run on its
  // adapter. The loop runs after each step so that cancelled work can finish while what it needs
  // is still there.
  void TearDown() override {
    searches.clear();
    runtime::run_until_idle(io);
    fake.reset();
    runtime::run_until_idle(io);
  }

  void load(std::vector<sc::DeviceScript> devices, std::vector<sc::AdapterScript> adapters = {sc::AdapterScript{}}) {
    sc::Scenario scenario{std::move(adapters), std::move(devices)};
    fake = std::make_unique<FakeCentral>(io.get_executor(), clock, std::move(scenario));
  }

  // No virtual time passes: the body must finish on what is ready.
  template <class T>
  T run(asio::awaitable<T> body) { return virtual_time::run(io, clock, std::move(body), 0s); }

  // The vector holds pointers, so the reference returned stays valid when a later call makes the
  // vector grow. Several tests keep two searches at once.
  DeviceSearch& search(DeviceKind kind) {
    searches.push_back(std::make_unique<DeviceSearch>(DeviceSearch::create(kind, *fake, clock)));
    return *searches.back();
  }
  kestrun::expected<void, std::string> start(DeviceSearch& s) { return run(s.start()); }

  void advance(runtime::Duration span) { virtual_time::advance(clock, span, 100ms); }
  std::vector<FoundDevice> snapshot(const DeviceSearch& s) const { return s.snapshot(clock.now()); }

  asio::io_context io;
  runtime::VirtualClock clock{io};
  std::unique_ptr<FakeCentral> fake;
  std::vector<std::unique_ptr<DeviceSearch>> searches;
};

sc::DeviceScript trainer_at(std::string address, std::string name, bool advertising = true) {
  sc::TrainerOptions options;
  options.address = std::move(address);
  options.name = std::move(name);
  auto d = sc::ftms_trainer(options);
  // With false the device exists but stays silent, which lets the test choose the moment at which
  // it is first heard.
  d.advertising = advertising;
  return d;
}

sc::DeviceScript click_of_type(std::uint8_t type, std::string address) {
  sc::ClickOptions options;
  options.address = std::move(address);
  // The type is the first byte of the manufacturer data, and it is what a shifter search goes by
  // to tell the models apart.
  options.manufacturer = {type, 0x01};
  return sc::zwift_click(options);
}

TEST_F(Searching, EachKindScansForItsOwnServices) {
  load({});
  struct Case {
    DeviceKind kind;
    std::vector<Uuid> services;
  };
  // A shifter search names no service, so its scan does not narrow by service and recognising a
  // shifter is left to the search itself.
  const Case cases[] = {
      {DeviceKind::Trainer, {Uuid::from_u16(0x1826), Uuid::from_u16(0x1818)}},
      {DeviceKind::HeartRateMonitor, {Uuid::from_u16(0x180D)}},
      {DeviceKind::Shifter, {}},
  };
  for (const auto& c : cases) {
    auto& s = search(c.kind);
    EXPECT_EQ(s.kind(), c.kind);
    EXPECT_EQ(s.services(), c.services);
    EXPECT_TRUE(snapshot(s).empty());  // nothing heard before the start
  }
}

TEST_F(Searching, ATrainerSearchListsTrainersInFirstHeardOrder) {
  // The devices will be heard in the order BB, AA, CC, so a list sorted by address or by name
  // would fail. The strap advertises all along and must not appear among the trainers.
  load({trainer_at("BB:00:00:00:00:02", "Bravo", false), trainer_at("AA:00:00:00:00:01", "Alpha", false),
        trainer_at("CC:00:00:00:00:03", "Charlie", false), sc::heart_rate_strap()});
  auto& trainers = search(DeviceKind::Trainer);
  ASSERT_TRUE(start(trainers));
  fake->set_advertising("BB:00:00:00:00:02", true);
  advance(1s);
  fake->set_advertising("AA:00:00:00:00:01", true);
  advance(1s);
  fake->set_advertising("CC:00:00:00:00:03", true);
  // Makes Alpha the strongest after all three were switched on. It must show 4 bars and still stay
  // behind Bravo.
  fake->set_rssi("AA:00:00:00:00:01", -30);
  advance(1s);

  auto listed = snapshot(trainers);
  EXPECT_THAT(ids_of(listed), ElementsAre("BB:00:00:00:00:02", "AA:00:00:00:00:01", "CC:00:00:00:00:03"));
  EXPECT_EQ(listed[0].name, "Bravo");
  EXPECT_EQ(listed[1].signal_bars, 4);
  EXPECT_FALSE(listed[2].locked);
}

TEST_F(Searching, ADeviceThatFallsSilentLeavesTheListTenSecondsAfterItWasLastHeard) {
  auto quiet = trainer_at("AA:00:00:00:00:01", "Alpha");
  quiet.rssi = std::nullopt;  // no RSSI, so no updates after the discovery
  load({quiet});
  auto& trainers = search(DeviceKind::Trainer);
  ASSERT_TRUE(start(trainers));
  // start() runs with no virtual time allowed, so the discovery happened at this very instant and
  // the 10 s can be counted from here.
  auto heard = clock.now();
  EXPECT_THAT(ids_of(trainers.snapshot(heard)), ElementsAre("AA:00:00:00:00:01"));
  EXPECT_EQ(trainers.snapshot(heard)[0].signal_bars, std::nullopt);
  EXPECT_EQ(trainers.snapshot(heard + 9900ms).size(), 1u);
  EXPECT_TRUE(trainers.snapshot(heard + 10s).empty());
}

TEST_F(Searching, AHeartRateSearchListsOnlyStrapsAndAShifterSearchOnlyKnownShifters) {
  load({sc::heart_rate_strap(), sc::ftms_trainer(), click_of_type(10, "E6:00:00:00:00:0A"),
        click_of_type(9, "E6:00:00:00:00:09"), click_of_type(11, "E6:00:00:00:00:0B")});
  // The shifter search scans without a service filter on the same adapter, so this search hears
  // the trainer and the clicks as well. It must turn them away by what they advertise and not rely
  // on the filter.
  auto& straps = search(DeviceKind::HeartRateMonitor);
  auto& shifters = search(DeviceKind::Shifter);  // reveals every device to both
  ASSERT_TRUE(start(straps));
  ASSERT_TRUE(start(shifters));
  advance(1s);

  auto heart = snapshot(straps);
  ASSERT_EQ(heart.size(), 1u);
  EXPECT_EQ(heart[0].id, sc::heart_rate_strap().address);
  EXPECT_EQ(heart[0].name, "HRM-Pro 42");
  EXPECT_EQ(heart[0].signal_bars, 3);
  EXPECT_FALSE(heart[0].locked);

  auto listed = snapshot(shifters);
  // Five devices are in range and two remain: types 10 and 11. The strap, the trainer and type 9
  // are left out.
  ASSERT_EQ(listed.size(), 2u);
  // Looked up by id, since this test makes no claim about their order. The size check above
  // matters, because operator[] would quietly make an empty entry for an id that is missing.
  std::map<std::string, FoundDevice> by_id;
  for (const auto& d : listed) by_id[d.id] = d;
  EXPECT_EQ(by_id["E6:00:00:00:00:0A"].name, shifter_model(10)->name);
  EXPECT_FALSE(by_id["E6:00:00:00:00:0A"].locked);
  EXPECT_EQ(by_id["E6:00:00:00:00:0B"].name, shifter_model(11)->name);
  // Both are listed, but only type 11 is marked locked, and the search leaves its note empty.
  EXPECT_TRUE(by_id["E6:00:00:00:00:0B"].locked);
  EXPECT_EQ(by_id["E6:00:00:00:00:0B"].note, std::nullopt);
}

TEST_F(Searching, AStartThatFailsGivesTheStacksTextAndLeavesTheSearchAsItWas) {
  // No adapter at all, as opposed to the next case, where there is one but it is switched off. The
  // two must give different messages.
  load({sc::ftms_trainer()}, {});
  auto& trainers = search(DeviceKind::Trainer);
  auto none = start(trainers);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no Bluetooth adapter found");

  sc::AdapterScript off;
  off.powered = false;
  load({sc::ftms_trainer()}, {off});
  auto& unpowered = search(DeviceKind::Trainer);
  auto refused = start(unpowered);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Bluetooth is switched off");
  // A refused start must not leave a discovery client behind on the adapter.
  EXPECT_EQ(fake->discovering_clients("hci0"), 0u);

  load({sc::ftms_trainer()});
  auto& running = search(DeviceKind::Trainer);
  ASSERT_TRUE(start(running));
  // Breaks the stack only after the first start succeeded. The raw D-Bus error must come back as a
  // sentence for the rider, and the second start must fail before it touches the running scan,
  // which is why one client remains.
  fake->fail_stack("org.freedesktop.DBus.Error.ServiceUnknown: The name org.bluez was not provided");
  auto failed = start(running);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "This computer has no Bluetooth service running");
  // The first scan goes on.
  EXPECT_EQ(fake->discovering_clients("hci0"), 1u);
  advance(1s);
  EXPECT_EQ(snapshot(running).size(), 1u);
}

TEST_F(Searching, DroppingASearchEndsItsDiscoveryAndASecondStartReplacesTheFirstScan) {
  auto quiet = trainer_at("AA:00:00:00:00:01", "Alpha");
  // Without an RSSI this device sends no updates after its discovery, so it depends on the
  // sighting the table already holds.
  quiet.rssi = std::nullopt;
  load({quiet, trainer_at("BB:00:00:00:00:02", "Bravo", false)});
  auto& trainers = search(DeviceKind::Trainer);
  ASSERT_TRUE(start(trainers));
  EXPECT_EQ(fake->discovering_clients("hci0"), 1u);

  ASSERT_TRUE(start(trainers));
  // Lets the cancelled first scan finish and give up its client. Before this the count could still
  // include it.
  runtime::run_until_idle(io);
  EXPECT_EQ(fake->discovering_clients("hci0"), 1u);  // the first scan's client is gone
  fake->set_advertising("BB:00:00:00:00:02", true);
  advance(1s);
  // The table kept the first scan's sighting.
  EXPECT_THAT(ids_of(snapshot(trainers)), ElementsAre("AA:00:00:00:00:01", "BB:00:00:00:00:02"));

  // Destroying the search only asks its task to stop; the client is released when the loop runs
  // next, so the count is checked after that.
  searches.clear();
  runtime::run_until_idle(io);
  EXPECT_EQ(fake->discovering_clients("hci0"), 0u);
}

}  // namespace
}  // namespace kestrun::hardware
