// The device report's bookkeeping and JSON, the recording link over a link
// the test answers for, and a whole recorded trainer session over
// FakeCentral in virtual time.
#include "kestrun/hardware/device_report.hpp"

#include "kestrun/hardware/ble/fake_central.hpp"
#include "kestrun/hardware/ftms.hpp"
#include "kestrun/runtime/runtime.hpp"
#include "virtual_time.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace kestrun::hardware {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
namespace sc = scenario;

// One hour past the clock's zero instant, so a test can also pass a time before the start, such as
// device_report_t0 - 1s, without going below zero.
const runtime::Instant device_report_t0 = runtime::Instant{} + 1h;

// Copies exactly the characters the view covers. A view made from a std::string with an explicit
// length keeps its NUL bytes, which the identity cases below rely on.
Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Returns a reference into `c`, so the contents must outlive the result. An index out of range
// throws from at(), and an event that is a notification throws from std::get, so a wrong
// expectation stops the test instead of reading another event.
const ReportWrite& write_at(const DeviceReportContents& c, std::size_t connection, std::size_t event) {
  return std::get<ReportWrite>(c.connections.at(connection).events.at(event));
}

// ------------------------------------------------------------ the record

TEST(DeviceReport, AnEmptyReportWritesEveryKeyWithEmptyServedAndNoConnections) {
  // Nothing is recorded before finish(), so this pins the skeleton: unknown identity fields are
  // written as null, lists as [], and no key is left out. The whole text is compared, so
  // indentation, key order and the missing final newline count too.
  DeviceReport report;
  EXPECT_EQ(DeviceReport::to_json(report.finish()),
            "{\n"
            "  \"format_version\": 1,\n"
            "  \"identity\": {\n"
            "    \"manufacturer\": null,\n"
            "    \"model\": null,\n"
            "    \"firmware\": null\n"
            "  },\n"
            "  \"served\": {\n"
            "    \"services\": [],\n"
            "    \"characteristics\": []\n"
            "  },\n"
            "  \"reads\": [],\n"
            "  \"connections\": []\n"
            "}");
}

TEST(DeviceReport, BytesAreUpperCaseHexWithoutSeparators) {
  // Each byte gives exactly two digits, so the leading zeros of 0x00 and 0x0A must stay; without
  // them the text could not be split back into bytes.
  EXPECT_EQ(report_hex({0x00, 0xFF, 0x10}), "00FF10");
  EXPECT_EQ(report_hex({0x0A, 0x1B}), "0A1B");
  EXPECT_EQ(report_hex({}), "");
}

TEST(DeviceReport, TimesAreRoundedHalfAwayFromZeroToFourDecimals) {
  struct Case {
    runtime::Duration after;
    double seconds;
  };
  // The unit of the result is 0.0001 s, or 100 us. 2345670us is 23456.7 units and becomes 23457,
  // so 2.3457; 50us is exactly half a unit and goes up to 0.0001, while 49us falls to 0.0. The
  // last case shows that an hour in front does not disturb the fourth decimal: 3600.123456 becomes
  // 3600.1235.
  const Case cases[] = {
      {2345670us, 2.3457}, {40us, 0.0},    {50us, 0.0001},        {49us, 0.0},
      {0ns, 0.0},          {600s, 600.0}, {3600s + 123456us, 3600.1235},
  };
  for (const auto& c : cases) {
    // An exact comparison of doubles: the result must be the very double the decimal literal
    // gives, so that the JSON can print it with no trailing digits.
    EXPECT_EQ(report_seconds(device_report_t0, device_report_t0 + c.after), c.seconds) << c.after.count() << " ns";
  }
  // An instant before the start counts as the start.
  EXPECT_EQ(report_seconds(device_report_t0, device_report_t0 - 1s), 0.0);
}

TEST(DeviceReport, TheFirstConnectionsServedAttributesAreKeptAndEachConnectionIsTimedFromItsOwnStart) {
  DeviceReport report;
  ServedAttributes first{{gatt::fitness_machine}, {gatt::control_point, gatt::indoor_bike_data}};
  ServedAttributes second{{gatt::cycling_power}, {gatt::cycling_power_measurement}};
  // The value returned is the connection's index, counted from 0. The later record calls take it
  // to say which connection an event belongs to.
  EXPECT_EQ(report.begin_connection(first, device_report_t0), 0u);
  EXPECT_EQ(report.begin_connection(second, device_report_t0 + 100s), 1u);
  // The write comes 102 s after the first start but 2 s after the second connection's own, so 2.0
  // shows which start is used. The call gives back the event's index within its connection along
  // with the time it stored.
  auto [event, t_s] = report.record_write(1, {0x00}, device_report_t0 + 102s);
  EXPECT_EQ(event, 0u);
  EXPECT_EQ(t_s, 2.0);

  auto c = report.finish();
  // The second connection served other attributes, yet the report still holds the first set; they
  // are neither replaced nor merged.
  EXPECT_EQ(c.served, first);
  ASSERT_EQ(c.connections.size(), 2u);
  EXPECT_TRUE(c.connections[0].events.empty());
  EXPECT_EQ(write_at(c, 1, 0).t_s, 2.0);
  EXPECT_THAT(c.connection_starts, ElementsAre(device_report_t0, device_report_t0 + 100s));
}

TEST(DeviceReport, NotificationsAfterTenMinutesAreCountedButControlTrafficIsAlwaysKept) {
  DeviceReport report;
  report.begin_connection({}, device_report_t0);
  // Exactly 600 s is still inside the limit. The next one comes 100us later, the smallest step the
  // four-decimal times can show, and is already cut.
  report.record_notification(0, gatt::indoor_bike_data, {0x01}, device_report_t0 + 600s);
  report.record_notification(0, gatt::indoor_bike_data, {0x02}, device_report_t0 + 600s + 100us);
  report.record_notification(0, gatt::cycling_power_measurement, {0x03}, device_report_t0 + 900s);
  // The control point and the machine status are exempt from the limit, so both are kept with
  // their bytes an hour in, long after bike data and power readings have stopped being stored.
  report.record_notification(0, gatt::control_point, {0x80, 0x05, 0x01}, device_report_t0 + 1h);
  report.record_notification(0, gatt::machine_status, {0x04}, device_report_t0 + 1h + 1s);

  auto c = report.finish();
  const auto& events = c.connections[0].events;
  // Five notifications went in: three are stored, and the two readings past the limit (0x02 and
  // 0x03) appear only in readings_cut.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::get<ReportNotification>(events[0]), (ReportNotification{gatt::indoor_bike_data, {0x01}, 600.0}));
  EXPECT_EQ(std::get<ReportNotification>(events[1]),
            (ReportNotification{gatt::control_point, {0x80, 0x05, 0x01}, 3600.0}));
  EXPECT_EQ(std::get<ReportNotification>(events[2]).uuid, gatt::machine_status);
  EXPECT_EQ(c.connections[0].readings_cut, 2u);
}

TEST(DeviceReport, OnlyTheFirstReadOfEachCharacteristicIsKeptFailedOrNot) {
  DeviceReport report;
  report.record_read(gatt::model_number, text_bytes("T 1/2"));
  report.record_read(gatt::model_number, text_bytes("T 2/2"));
  // A failed read takes the characteristic's one place just as a successful one does. The bytes
  // that arrive for the weight afterwards are dropped, and the entry stays without a value.
  report.record_read(gatt::weight, std::nullopt);
  report.record_read(gatt::weight, Bytes{0xB0, 0x36});
  auto c = report.finish();
  EXPECT_THAT(c.reads, ElementsAre(ReportRead{gatt::model_number, text_bytes("T 1/2")},
                                   ReportRead{gatt::weight, std::nullopt}));
}

TEST(DeviceReport, FinishTakesTheIdentityFromTheDeviceInformationReads) {
  struct Case {
    std::optional<Bytes> read;
    std::optional<std::string> manufacturer;
  };
  // Surrounding blanks and NUL padding are trimmed, and a value with nothing left becomes nullopt
  // rather than an empty string. The strings with NULs are built with explicit lengths (8 and 3),
  // because a plain literal would end at its first NUL. The byte 0xFF cannot occur in UTF-8, so
  // that whole value is refused.
  const Case cases[] = {
      {text_bytes(std::string("  Acme\0\0", 8)), "Acme"},
      {text_bytes(std::string("\0\0\0", 3)), std::nullopt},
      {text_bytes(" \t "), std::nullopt},
      {Bytes{0x41, 0xFF, 0x42}, std::nullopt},  // not UTF-8
      {std::nullopt, std::nullopt},             // the read failed
  };
  for (const auto& c : cases) {
    DeviceReport report;
    report.record_read(gatt::manufacturer_name, c.read);
    report.record_read(gatt::model_number, text_bytes("T 1/2\0"));
    // The identity is worked out here, from the reads, and goes into the returned copy only. The
    // firmware was never read in this test, so it stays nullopt.
    auto finished = report.finish();
    EXPECT_EQ(finished.identity.manufacturer, c.manufacturer);
    EXPECT_EQ(finished.identity.model, "T 1/2");
    EXPECT_EQ(finished.identity.firmware, std::nullopt);
    // The live report keeps no identity of its own.
    EXPECT_EQ(report.lock().contents().identity, TrainerIdentity{});
  }
}

TEST(DeviceReport, AFailedWriteCarriesTheErrorAndOnlyWritesCanFail) {
  DeviceReport report;
  report.begin_connection({}, device_report_t0);
  auto ok = report.record_write(0, {0x00}, device_report_t0 + 1s);
  // The pair's first member is the event's index, kept so that the error can be attached to this
  // write once the outcome is known, even if other events were recorded in between.
  auto failing = report.record_write(0, {0x07}, device_report_t0 + 2s);
  report.record_notification(0, gatt::control_point, {0x80, 0x00, 0x01}, device_report_t0 + 3s);
  report.record_write_failure(0, failing.first, "trainer is not connected");
  // The two writes took indexes 0 and 1, so index 2 is the notification and 9 is past the end.
  // Both calls must be ignored without throwing and without changing an event.
  report.record_write_failure(0, 2, "not a write");
  report.record_write_failure(0, 9, "no such event");

  auto c = report.finish();
  EXPECT_EQ(write_at(c, 0, ok.first).failed, std::nullopt);
  EXPECT_EQ(write_at(c, 0, failing.first).failed, "trainer is not connected");
  EXPECT_TRUE(std::holds_alternative<ReportNotification>(c.connections[0].events[2]));
}

TEST(DeviceReport, TheFirstEndOfAConnectionWins) {
  DeviceReport report;
  report.begin_connection({}, device_report_t0);
  report.begin_connection({}, device_report_t0 + 10s);
  // The end is rounded like every other time: 2.34567 s becomes 2.3457. The call at 5 s comes
  // second for the same connection and must not overwrite it.
  report.note_connection_end(0, device_report_t0 + 2345670us);
  report.note_connection_end(0, device_report_t0 + 5s);
  // Only 40us after this connection's own start, which rounds to 0.0. That is still a recorded
  // end, different from the nullopt of a connection that is open.
  report.note_connection_end(1, device_report_t0 + 10s + 40us);
  auto c = report.finish();
  EXPECT_EQ(c.connections[0].ended_s, 2.3457);
  EXPECT_EQ(c.connections[1].ended_s, 0.0);
}

TEST(DeviceReport, AFilledReportWritesItsKeysInOrder) {
  DeviceReport report;
  report.begin_connection({{gatt::fitness_machine}, {gatt::indoor_bike_data, gatt::control_point}}, device_report_t0);
  report.record_read(gatt::resistance_range, Bytes{0x00, 0x0A});
  // A failed read is written with a null "hex", so the file tells a characteristic that was asked
  // for in vain from one that was never read.
  report.record_read(gatt::weight, std::nullopt);
  report.record_write(0, {0x00}, device_report_t0 + 1500ms);
  auto failing = report.record_write(0, {0x07}, device_report_t0 + 2s);
  report.record_write_failure(0, failing.first, "trainer is not connected");
  // Recorded after the write at 2.0 s although its own time is 1.55 s. The JSON lists it last,
  // because events keep the order in which they were recorded and are not sorted by time.
  report.record_notification(0, gatt::control_point, {0x80, 0x00, 0x01}, device_report_t0 + 1550ms);
  // Bike data at 700 s is past the ten minutes, so it shows up only as "readings_cut": 1.
  report.record_notification(0, gatt::indoor_bike_data, {0x44, 0x00}, device_report_t0 + 700s);
  report.note_connection_end(0, device_report_t0 + 2345670us);
  // This connection gets no events and no end. Its object therefore has no "ended_s" key at all,
  // just as a write that went through has no "failed" key, while "readings_cut" is written even
  // when it is 0.
  report.begin_connection({}, device_report_t0 + 20s);

  EXPECT_EQ(DeviceReport::to_json(report.finish()),
            R"({
  "format_version": 1,
  "identity": {
    "manufacturer": null,
    "model": null,
    "firmware": null
  },
  "served": {
    "services": [
      "00001826-0000-1000-8000-00805f9b34fb"
    ],
    "characteristics": [
      "00002ad2-0000-1000-8000-00805f9b34fb",
      "00002ad9-0000-1000-8000-00805f9b34fb"
    ]
  },
  "reads": [
    {
      "uuid": "00002ad6-0000-1000-8000-00805f9b34fb",
      "hex": "000A"
    },
    {
      "uuid": "00002a98-0000-1000-8000-00805f9b34fb",
      "hex": null
    }
  ],
  "connections": [
    {
      "events": [
        {
          "kind": "write",
          "t_s": 1.5,
          "hex": "00"
        },
        {
          "kind": "write",
          "t_s": 2.0,
          "hex": "07",
          "failed": "trainer is not connected"
        },
        {
          "kind": "notification",
          "t_s": 1.55,
          "uuid": "00002ad9-0000-1000-8000-00805f9b34fb",
          "hex": "800001"
        }
      ],
      "ended_s": 2.3457,
      "readings_cut": 1
    },
    {
      "events": [],
      "readings_cut": 0
    }
  ]
})");
}

TEST(DeviceReport, IndexesTheReportNeverOpenedChangeNothing) {
  DeviceReport report;
  // No connection was begun, so index 3 names nothing. The calls must neither throw nor grow the
  // list of connections; comparing with default contents at the end catches an entry made by
  // accident.
  report.record_write(3, {0x00}, device_report_t0);
  report.record_notification(3, gatt::control_point, {0x80}, device_report_t0);
  report.note_connection_end(3, device_report_t0);
  report.record_write_failure(3, 0, "x");
  EXPECT_EQ(report.finish(), DeviceReportContents{});
}

// ------------------------------------------------------------ the recording link

// A link the test answers for: its notifications come from `feed`, its
// writes fail with `write_error` when set.
class AnsweringLink final : public TrainerLink {
 public:
  // Splits one channel in two: the test keeps the sending half in `feed`, and the receiving half
  // waits in `stream_` until notifications() hands it out. Anything sent before that is for the
  // later reader.
  AnsweringLink() {
    auto channel = runtime::Queue<Notification>::channel();
    feed.emplace(std::move(channel.first));
    stream_.emplace(std::move(channel.second));
  }

  asio::awaitable<kestrun::expected<void, DemandError>> write_control_point(Bytes bytes) override {
    // Logged before the error is looked at, so `written` also holds the writes that were answered
    // with a failure.
    written.push_back(std::move(bytes));
    if (write_error) co_return kestrun::unexpected(*write_error);
    co_return kestrun::expected<void, DemandError>{};
  }
  asio::awaitable<kestrun::expected<NotificationStream, DemandError>> notifications() override {
    // There is one receiver, so the stream can be taken once; a second call gets an error instead
    // of an empty stream.
    if (!stream_) co_return kestrun::unexpected(DemandError::bluetooth("already taken"));
    NotificationStream out(std::move(*stream_));
    // Moving out of an optional leaves it engaged with a moved-from value. The reset is what makes
    // the check above fail on the next call.
    stream_.reset();
    co_return out;
  }
  asio::awaitable<bool> is_connected() override { co_return connected; }
  ServedAttributes gatt_uuids() const override { return served; }
  bool has_control_point() const override { return true; }
  asio::awaitable<std::optional<Bytes>> read_characteristic(Uuid uuid) override {
    // A characteristic missing from `values` answers nullopt, which is how this link plays a read
    // that failed.
    auto found = values.find(uuid);
    if (found == values.end()) co_return std::nullopt;
    co_return found->second;
  }
  asio::awaitable<std::optional<std::string>> advertised_name() override { co_return "Answering"; }
  asio::awaitable<void> disconnect() override {
    ++disconnects;
    co_return;
  }

  // Resetting this drops the sender and so ends the stream; the tests use it to play a link that
  // went away.
  std::optional<runtime::Queue<Notification>::Sender> feed;
  // Stays in force for every later write until the test clears it.
  std::optional<DemandError> write_error;
  bool connected = true;
  ServedAttributes served{{gatt::fitness_machine}, {gatt::control_point}};
  std::map<Uuid, Bytes> values;
  std::vector<Bytes> written;
  int disconnects = 0;

 private:
  std::optional<runtime::Queue<Notification>::Receiver> stream_;
};

class RecordingLinkTest : public ::testing::Test {
 protected:
  // No virtual time passes: the body must finish on what is ready.
  template <class T>
  T run(asio::awaitable<T> body) { return virtual_time::run(io, clock, std::move(body), 0s); }

  // The recording connector around the answering link.
  SharedTrainerLink connect() {
    // Reads `inner_link` when it is called, not when it is built, and ignores the adapter and the
    // address. That is why a null adapter will do below, and why a test can swap in a new inner
    // link before connecting again.
    TrainerConnector inner = [this](std::shared_ptr<Adapter>, std::string) {
      return answer(inner_link);
    };
    auto connector = connect_recorded_trainer(std::move(inner), report, clock);
    auto link = run(connector(nullptr, "F3:1A:2B:3C:4D:5E"));
    // Throws because the ASSERT macros can only be used in functions that return void, and this
    // one has a link to return.
    if (!link) throw std::runtime_error(link.error());
    return *link;
  }
  // The link is a parameter, so the coroutine frame holds its own copy. It does not depend on the
  // lambda that called it still being alive when it resumes.
  static asio::awaitable<kestrun::expected<SharedTrainerLink, std::string>> answer(SharedTrainerLink link) {
    co_return link;
  }

  // Declared before the clock that refers to it, so it is also destroyed after it.
  asio::io_context io;
  runtime::VirtualClock clock{io};
  std::shared_ptr<AnsweringLink> inner_link = std::make_shared<AnsweringLink>();
  SharedDeviceReport report = std::make_shared<DeviceReport>();
};

TEST_F(RecordingLinkTest, TheConnectorOpensAConnectionWithTheLinksAttributesAndPassesFailuresOn) {
  // Moves the clock off its first instant, so the start found in the report must have been read
  // from the clock when the connection was made.
  clock.advance(5s);
  auto start = clock.now();
  auto link = connect();
  EXPECT_TRUE(link->has_control_point());
  EXPECT_EQ(link->gatt_uuids(), inner_link->served);
  auto c = report->finish();
  EXPECT_EQ(c.served, inner_link->served);
  EXPECT_THAT(c.connection_starts, ElementsAre(start));

  // A connector that gives no link. The recording one must hand on its text unchanged and open no
  // connection in the shared report, which therefore still counts one.
  TrainerConnector refusing = [](std::shared_ptr<Adapter>, std::string) -> asio::awaitable<
                                  kestrun::expected<SharedTrainerLink, std::string>> {
    co_return kestrun::unexpected(std::string("trainer \"X\" is no longer present — try scanning again"));
  };
  auto recorded = connect_recorded_trainer(std::move(refusing), report, clock);
  auto failed = run(recorded(nullptr, "X"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "trainer \"X\" is no longer present — try scanning again");
  EXPECT_EQ(report->finish().connections.size(), 1u);
}

TEST_F(RecordingLinkTest, WritesAreTimedBeforeTheyAreSentAndAFailureIsRecordedAndReturnedUnchanged) {
  auto link = connect();
  clock.advance(1500ms);
  EXPECT_TRUE(run(link->write_control_point({0x00})));
  // From here on the inner link refuses writes. The second write comes at 1.5 s + 0.5 s = 2.0 s
  // and must still reach the inner link, be stored with the error's text, and return the same
  // error to the caller.
  inner_link->write_error = DemandError::not_connected();
  clock.advance(500ms);
  auto failed = run(link->write_control_point({0x07}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), DemandError::not_connected());
  EXPECT_THAT(inner_link->written, ElementsAre(Bytes{0x00}, Bytes{0x07}));

  auto c = report->finish();
  EXPECT_EQ(write_at(c, 0, 0), (ReportWrite{{0x00}, 1.5, std::nullopt}));
  EXPECT_EQ(write_at(c, 0, 1), (ReportWrite{{0x07}, 2.0, "trainer is not connected"}));
}

TEST_F(RecordingLinkTest, ReadsAreRecordedWithWhatTheyGaveAndPassedOn) {
  inner_link->values[gatt::model_number] = text_bytes("T 1/2");
  auto link = connect();
  // The inner link has no value for this one, so the caller gets nullopt and the report an entry
  // without a value. The entries follow the order of the calls, and asking for the advertised name
  // adds none.
  EXPECT_EQ(run(link->read_characteristic(gatt::resistance_range)), std::nullopt);
  EXPECT_EQ(run(link->read_characteristic(gatt::model_number)), text_bytes("T 1/2"));
  EXPECT_EQ(run(link->advertised_name()), "Answering");
  EXPECT_THAT(report->finish().reads, ElementsAre(ReportRead{gatt::resistance_range, std::nullopt},
                                                  ReportRead{gatt::model_number, text_bytes("T 1/2")}));
}

TEST_F(RecordingLinkTest, NotificationsPassThroughRecordedAndTheStreamsEndStampsTheConnection) {
  auto link = connect();
  auto opened = run(link->notifications());
  ASSERT_TRUE(opened);
  auto& stream = *opened;

  clock.advance(250ms);
  (void)inner_link->feed->send(Notification{gatt::indoor_bike_data, {0x44, 0x00, 0x10}});
  // Settles the loop while the clock still stands at 0.25 s, the time the recorded event must
  // carry.
  runtime::run_until_idle(io);
  EXPECT_EQ(run(stream.next()), (Notification{gatt::indoor_bike_data, {0x44, 0x00, 0x10}}));

  // Brings the total to 2.34567 s since the connection began, which is stored as 2.3457.
  clock.advance(2345670us - 250ms);
  inner_link->feed.reset();  // the link ended
  EXPECT_EQ(run(stream.next()), std::nullopt);
  // A disconnect after the end keeps the first end.
  clock.advance(3s);
  // The disconnect still has to reach the inner link, hence the count of 1, but at about 5.35 s it
  // comes too late to move the recorded end.
  run(link->disconnect());
  EXPECT_EQ(inner_link->disconnects, 1);

  auto c = report->finish();
  EXPECT_THAT(c.connections[0].events,
              ElementsAre(ReportEvent{ReportNotification{gatt::indoor_bike_data, {0x44, 0x00, 0x10}, 0.25}}));
  EXPECT_EQ(c.connections[0].ended_s, 2.3457);
}

TEST_F(RecordingLinkTest, ALinkFoundDisconnectedOrDisconnectedEndsItsConnection) {
  auto link = connect();
  clock.advance(1s);
  EXPECT_TRUE(run(link->is_connected()));
  // Asking a link that is still up must not end its connection. Only the false answer one second
  // later does, and the end is stamped with the time of that question, 2.0 s.
  EXPECT_EQ(report->finish().connections[0].ended_s, std::nullopt);
  inner_link->connected = false;
  clock.advance(1s);
  EXPECT_FALSE(run(link->is_connected()));
  EXPECT_EQ(report->finish().connections[0].ended_s, 2.0);

  // A new inner link into the same report gives a second connection. It starts when the clock
  // stands at 2 s and is disconnected at 6 s, so its end is 4.0, counted from its own start.
  inner_link = std::make_shared<AnsweringLink>();
  auto second = connect();
  clock.advance(4s);
  run(second->disconnect());
  auto c = report->finish();
  ASSERT_EQ(c.connections.size(), 2u);
  EXPECT_EQ(c.connections[0].ended_s, 2.0);
  EXPECT_EQ(c.connections[1].ended_s, 4.0);
}

// ------------------------------------------------------------ a recorded session

class RecordedSession : public ::testing::Test {
 protected:
  // The trainer goes first and the loop then runs, so that whatever it had in flight can unwind
  // while the fake it talks to still exists. Only then is the fake dropped, and the loop runs once
  // more for its own remains.
  void TearDown() override {
    trainer.reset();
    runtime::run_until_idle(io);
    fake.reset();
    runtime::run_until_idle(io);
  }

  // Virtual time may pass here, up to `limit`, because a session waits on timers; the link tests
  // above allow none.
  template <class T>
  T run(asio::awaitable<T> body, runtime::Duration limit = 60s) { return virtual_time::run(io, clock, std::move(body), limit); }

  void advance(runtime::Duration span) { virtual_time::advance(clock, span); }

  asio::io_context io;
  runtime::VirtualClock clock{io};
  std::unique_ptr<FakeCentral> fake;
  std::shared_ptr<FtmsTrainer> trainer;
};

// Builds the expected attributes from the script. A service that is not primary is skipped
// together with its characteristics, so neither may turn up in the report.
ServedAttributes served_by(const sc::DeviceScript& device) {
  ServedAttributes out;
  for (const auto& service : device.services) {
    if (!service.primary) continue;
    out.services.insert(service.uuid);
    for (const auto& c : service.characteristics) out.characteristics.insert(c.uuid);
  }
  return out;
}

TEST_F(RecordedSession, ASessionFillsItsReportAcrossAReconnection) {
  auto script = sc::ftms_trainer();
  fake = std::make_unique<FakeCentral>(io.get_executor(), clock, sc::Scenario{{sc::AdapterScript{}}, {script}});
  auto started = run(start_trainer_session(*fake, script.address, clock));
  ASSERT_TRUE(started) << started.error();
  trainer = *started;
  ASSERT_NE(trainer->report(), nullptr);

  trainer->send_demand(TrainerDemand::of_grade(5.5F));
  advance(2s);
  // Cuts the link about two seconds in, with no shutdown from this side, so the session has to
  // notice the loss, end the first connection in the report and open a second.
  fake->drop_link(script.address);
  advance(6s);  // a back-off of 0.5 s and a scan of 4 s
  ASSERT_EQ(trainer->shared_flag(), 2);

  auto c = trainer->report()->finish();
  EXPECT_EQ(c.served, served_by(script));
  ASSERT_FALSE(c.reads.empty());
  EXPECT_EQ(c.reads.front().uuid, gatt::resistance_range);
  EXPECT_EQ(c.reads.front().value, (Bytes{0x00, 0x00, 0xE8, 0x03, 0x0A, 0x00}));
  EXPECT_EQ(c.identity.manufacturer, "Acme Cycling");
  EXPECT_EQ(c.identity.model, "T 1/2");
  EXPECT_EQ(c.identity.firmware, "4.10.2");

  ASSERT_EQ(c.connections.size(), 2u);
  std::vector<Bytes> writes;
  std::vector<double> times;
  int bike_data = 0;
  int indications = 0;
  // Sorts the first connection's events by kind. The writes keep their recorded order, so
  // writes[0] and times[0] belong to the same event.
  for (const auto& event : c.connections[0].events) {
    if (const auto* w = std::get_if<ReportWrite>(&event)) {
      writes.push_back(w->bytes);
      times.push_back(w->t_s);
      EXPECT_EQ(w->failed, std::nullopt);
    } else {
      const auto& n = std::get<ReportNotification>(event);
      if (n.uuid == gatt::indoor_bike_data) ++bike_data;
      if (n.uuid == gatt::control_point) ++indications;
    }
  }
  ASSERT_GE(writes.size(), 3u);
  EXPECT_EQ(writes[0], Bytes{0x00});
  EXPECT_EQ(writes[1], Bytes{0x07});
  EXPECT_LE(times[0], times[1]);
  EXPECT_GE(bike_data, 4);  // 4 Hz for two seconds
  // Each control point write is answered by one indication, so the counts must agree; an answer
  // the recorder missed would show up here.
  EXPECT_EQ(indications, static_cast<int>(writes.size()));
  ASSERT_TRUE(c.connections[0].ended_s);
  // The drop comes two seconds after the session was up. The 50 ms leave room for the steps
  // between the connection's start and the test's own advance.
  EXPECT_NEAR(*c.connections[0].ended_s, 2.0, 0.05);
  EXPECT_EQ(c.connections[1].ended_s, std::nullopt);

  // The report keeps recording after a copy was taken; shutting down ends
  // the open connection.
  run(trainer->shut_down());
  EXPECT_TRUE(trainer->report()->finish().connections[1].ended_s);
}

}  // namespace
}  // namespace kestrun::hardware
