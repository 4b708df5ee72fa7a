// A shifter search and a recorded trainer session over BlueZ against the
// mock peers on a private bus, in real time: few runs, each bounded.
#include "kestrun/hardware/ble/bluez.hpp"
#include "kestrun/hardware/device_report.hpp"
#include "kestrun/hardware/device_search.hpp"
#include "kestrun/hardware/ftms.hpp"
#include "kestrun/hardware/ble/scenario.hpp"
#include "kestrun/hardware/zwift_click.hpp"
#include "mock_bluez.hpp"

#include "kestrun/runtime/runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kestrun::hardware {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
namespace sc = scenario;

// Runs two whole features against scripted peers: a device search whose listing is compared with
// the advertised types, and a trainer session whose report is compared with the script and the
// writes it caused. One bus serves the suite, while each test has its own runtime and central and
// must load its devices before using them. The session test reads its report after the shutdown,
// so the first connection's events and end time can be checked together.
constexpr runtime::Duration short_scan = 300ms;

class MockPeers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bus_ = std::make_unique<mock_bluez::MockBus>(); }
  static void TearDownTestSuite() { bus_.reset(); }

  void load(const std::vector<sc::DeviceScript>& devices) {
    sc::Scenario scenario;
    scenario.devices = devices;
    bus_->load(scenario);
  }

  template <class T>
  T run(asio::awaitable<T> body) { return mock_bluez::run(runtime_, std::move(body)); }

  template <class Check>
  bool eventually(Check check, runtime::Duration limit = 10s) { return mock_bluez::eventually(runtime_, check, limit); }

  bool discovering() {
    // Asks the adapter object as any bus client would, not the mock's control interface. The reply
    // is GVariant text, so the boolean is found as the word "true" in it.
    auto reply = bus_->bus().call("org.bluez", "/org/bluez/hci0", "org.freedesktop.DBus.Properties", "Get",
                                  "('org.bluez.Adapter1', 'Discovering')");
    return reply.find("true") != std::string::npos;
  }

  runtime::Clock& clock() { return runtime_.clock(); }

  static inline std::unique_ptr<mock_bluez::MockBus> bus_;
  runtime::Runtime runtime_;
  BluezCentral central_{runtime_.executor()};
};

// The type goes in as the first manufacturer byte: type 10 advertises {0x0A, 0x01}.
sc::DeviceScript click_of_type(std::uint8_t type, std::string address) {
  sc::ClickOptions options;
  options.address = std::move(address);
  options.manufacturer = {type, 0x01};
  return sc::zwift_click(options);
}

TEST_F(MockPeers, AShifterSearchListsTheKnownClickTypesAndItsDropEndsTheDiscovery) {
  load({click_of_type(10, "E6:00:00:00:00:0A"), click_of_type(11, "E6:00:00:00:00:0B"),
        click_of_type(9, "E6:00:00:00:00:09"), click_of_type(7, "E6:00:00:00:00:07"),
        click_of_type(8, "E6:00:00:00:00:08"), sc::heart_rate_strap()});
  auto search = std::make_unique<DeviceSearch>(DeviceSearch::create(DeviceKind::Shifter, central_, clock()));
  auto started = run(search->start());
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(discovering());

  // Waits for at least four, not exactly four, so a device listed by mistake shows up in the id
  // comparison below and not as a bare timeout.
  ASSERT_TRUE(eventually([&] { return search->snapshot(clock().now()).size() >= 4; }));
  auto listed = search->snapshot(clock().now());
  std::vector<std::string> ids;
  std::vector<bool> locked;
  for (const auto& d : listed) {
    ids.push_back(d.id);
    locked.push_back(d.locked);
    EXPECT_EQ(d.signal_bars, 4);  // -58 dBm
  }
  // Load order with two left out: type 9 and the heart-rate strap. Of the four listed, type 10
  // alone is not locked.
  EXPECT_THAT(ids, ElementsAre("E6:00:00:00:00:0A", "E6:00:00:00:00:0B", "E6:00:00:00:00:07", "E6:00:00:00:00:08"));
  EXPECT_THAT(locked, ElementsAre(false, true, true, true));
  EXPECT_EQ(listed[0].name, shifter_model(10)->name);

  // No stop is called: destroying the search has to end the discovery, which shows on the bus a
  // little later.
  search.reset();
  EXPECT_TRUE(eventually([&] { return !discovering(); }));
}

// Works out from the script what the report should have seen. A service that is not primary is
// skipped along with its characteristics.
ServedAttributes served_by(const sc::DeviceScript& device) {
  ServedAttributes out;
  for (const auto& service : device.services) {
    if (!service.primary) continue;
    out.services.insert(service.uuid);
    for (const auto& c : service.characteristics) out.characteristics.insert(c.uuid);
  }
  return out;
}

TEST_F(MockPeers, ARecordedTrainerSessionFillsTheReportAndADroppedLinkEndsItsConnection) {
  auto script = sc::ftms_trainer();
  load({script});
  auto connector = ble_trainer_connector(clock(), short_scan);
  auto started = run(start_trainer_session(central_, script.address, clock(), std::move(connector)));
  ASSERT_TRUE(started) << started.error();
  auto trainer = *started;
  trainer->send_demand(TrainerDemand::of_grade(5.5F));
  // Two writes open the session, 0x00 and 0x07, as checked below; a third shows that something
  // followed them before the link is cut.
  EXPECT_TRUE(eventually([&] { return bus_->writes(script.address, gatt::control_point).size() >= 3; }));

  bus_->mock("DropLink", "(" + mock_bluez::gv_string(script.address) + ",)");
  auto& report = *trainer->report();
  // finish() is called here while the session still runs, and again after shut_down. Index 0 stays
  // the dropped connection even if the session has connected anew.
  EXPECT_TRUE(eventually([&] {
    auto c = report.finish();
    return !c.connections.empty() && c.connections[0].ended_s.has_value();
  }));
  run(trainer->shut_down());

  auto c = report.finish();
  EXPECT_EQ(c.served, served_by(script));
  ASSERT_FALSE(c.reads.empty());
  // Three little-endian 16-bit numbers: 0, 1000 (E8 03) and 10.
  EXPECT_EQ(c.reads[0], (ReportRead{gatt::resistance_range, Bytes{0x00, 0x00, 0xE8, 0x03, 0x0A, 0x00}}));
  EXPECT_EQ(c.identity.manufacturer, "Acme Cycling");

  std::vector<Bytes> written;
  std::vector<double> times;
  for (const auto& event : c.connections[0].events) {
    if (const auto* w = std::get_if<ReportWrite>(&event)) {
      written.push_back(w->bytes);
      times.push_back(w->t_s);
    }
  }
  // Must stop the test here: the lines below index both vectors and take times.back().
  ASSERT_GE(written.size(), 2u);
  EXPECT_EQ(written[0], Bytes{0x00});
  EXPECT_EQ(written[1], Bytes{0x07});
  EXPECT_GE(times[0], 0.0);
  EXPECT_LE(times[0], times[1]);
  EXPECT_GE(*c.connections[0].ended_s, times.back());

  auto json = DeviceReport::to_json(c);
  // Pins the layout too: the UUID in full lower-case form, then the bytes as upper-case hex
  // without separators, with this exact indentation.
  EXPECT_NE(json.find("\"uuid\": \"00002ad6-0000-1000-8000-00805f9b34fb\",\n      \"hex\": \"0000E8030A00\""),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"kind\": \"write\""), std::string::npos);
  EXPECT_NE(json.find("\"ended_s\": "), std::string::npos);
}

}  // namespace
}  // namespace kestrun::hardware
