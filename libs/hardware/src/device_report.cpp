// The device report's bookkeeping, its JSON form, and the recording link
// and connector that fill it.
#include "kestrun/hardware/device_report.hpp"

#include "kestrun/hardware/ftms.hpp"
#include "kestrun/runtime/channels.hpp"
#include "kestrun/runtime/runtime.hpp"
#include "kestrun/wire/unions.hpp"
#include "kestrun/wire/write.hpp"
#include "kestrun/wire/digest.hpp"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace kestrun::hardware {

namespace {

// ------------------------------------------------------------ JSON forms

struct ReadJson {
  std::string uuid;
  // Absent when the read returned no value. Unlike the failed field of WriteJson, it is not marked
  // omit_absent.
  std::optional<std::string> hex;

  static constexpr auto json =
      wire::record("ReportRead", wire::field("uuid", &ReadJson::uuid), wire::field("hex", &ReadJson::hex));
};

struct WriteJson {
  double t_s = 0;
  std::string hex;
  // Error text of a write that did not go through; the key is left out for the others.
  std::optional<std::string> failed;

  static constexpr auto json = wire::record("ReportEvent::Write", wire::field("t_s", &WriteJson::t_s),
                                            wire::field("hex", &WriteJson::hex),
                                            wire::field("failed", &WriteJson::failed, wire::omit_absent));
};

struct NotificationJson {
  double t_s = 0;
  std::string uuid;
  std::string hex;

  static constexpr auto json =
      wire::record("ReportEvent::Notification", wire::field("t_s", &NotificationJson::t_s),
                   wire::field("uuid", &NotificationJson::uuid), wire::field("hex", &NotificationJson::hex));
};

// The tag names are listed in the order of the variant's alternatives, so reordering one list
// without the other would mislabel events.
struct EventJson : std::variant<WriteJson, NotificationJson> {
  using variant::variant;
  static constexpr auto json = wire::internally_tagged("ReportEvent", "kind", "write", "notification");
};

struct ConnectionJson {
  std::vector<EventJson> events;
  std::optional<double> ended_s;
  // Number of notifications dropped because they came after the recording window.
  std::uint64_t readings_cut = 0;

  static constexpr auto json = wire::record("ReportConnection", wire::field("events", &ConnectionJson::events),
                                            wire::field("ended_s", &ConnectionJson::ended_s, wire::omit_absent),
                                            wire::field("readings_cut", &ConnectionJson::readings_cut));
};

// The file form of the report, kept apart from DeviceReportContents so that UUIDs and bytes are
// already text here.
struct ReportJson {
  std::uint32_t format_version = 1;
  TrainerIdentityJson identity;
  ServedAttributesJson served;
  std::vector<ReadJson> reads;
  std::vector<ConnectionJson> connections;

  static constexpr auto json = wire::record(
      "DeviceReport", wire::field("format_version", &ReportJson::format_version),
      wire::field("identity", &ReportJson::identity), wire::field("served", &ReportJson::served),
      wire::field("reads", &ReportJson::reads), wire::field("connections", &ReportJson::connections));
};

EventJson event_json(const ReportEvent& event) {
  if (const auto* write = std::get_if<ReportWrite>(&event)) {
    return WriteJson{write->t_s, report_hex(write->bytes), write->failed};
  }
  // Relies on ReportEvent having just these two alternatives; std::get would throw on another one.
  const auto& notification = std::get<ReportNotification>(event);
  return NotificationJson{notification.t_s, notification.uuid.text(), report_hex(notification.bytes)};
}

std::vector<std::string> uuid_texts(const std::set<Uuid>& uuids) {
  std::vector<std::string> out;
  out.reserve(uuids.size());
  for (const auto& uuid : uuids) out.push_back(uuid.text());
  return out;
}

// ------------------------------------------------------------ recording

// Passes the wrapped stream on, recording each notification as it comes.
// A reader that went away stops the recording without ending the
// connection; the wrapped stream's end stamps it.
asio::awaitable<void> record_notifications(NotificationStream wrapped, runtime::Queue<Notification>::Sender out,
                                           SharedDeviceReport report, std::size_t connection,
                                           runtime::Clock& clock) {
  for (;;) {
    auto next = co_await wrapped.next();
    if (!next) break;
    // Recording comes before the send, which moves the notification away.
    report->record_notification(connection, next->uuid, next->value, clock.now());
    if (!out.send(std::move(*next))) co_return;
  }
  report->note_connection_end(connection, clock.now());
}

// Connects first and opens a connection record only on success, so a failed attempt leaves no
// trace in the report.
asio::awaitable<kestrun::expected<SharedTrainerLink, std::string>> recorded_connection(
    TrainerConnector connect, SharedDeviceReport report, runtime::Clock& clock, std::shared_ptr<Adapter> adapter,
    std::string id) {
  auto connecting = connect(std::move(adapter), std::move(id));
  auto link = co_await std::move(connecting);
  if (!link) co_return kestrun::unexpected(std::move(link.error()));
  std::size_t connection = 0;
  {
    auto locked = report->lock();
    // The time taken here is the zero point for the times of this connection's events.
    connection = locked.begin_connection((*link)->gatt_uuids(), clock.now());
  }
  co_return std::make_shared<RecordingLink>(std::move(*link), std::move(report), connection, clock);
}

}  // namespace

// Gives seconds since start, rounded to four decimals: 1.23456 s becomes 1.2346. A time at or
// before start gives 0, so the result is never negative.
double report_seconds(runtime::Instant start, runtime::Instant now) {
  if (now <= start) return 0;
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start);
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  // Whole seconds and the remaining nanoseconds are converted separately, then added.
  double seconds = static_cast<double>(whole.count()) + static_cast<double>((elapsed - whole).count()) / 1e9;
  return std::round(seconds * 10000.0) / 10000.0;
}

std::string report_hex(const Bytes& bytes) { return wire::hex(bytes.data(), bytes.size(), true); }

TrainerIdentityJson TrainerIdentityJson::of(const TrainerIdentity& identity) {
  return {identity.manufacturer, identity.model, identity.firmware};
}

ServedAttributesJson ServedAttributesJson::of(const ServedAttributes& served) {
  return {uuid_texts(served.services), uuid_texts(served.characteristics)};
}

// ------------------------------------------------------------ the report

std::size_t DeviceReport::Locked::begin_connection(ServedAttributes served, runtime::Instant now) {
  // The first connection decides the served attributes; later ones leave them as they are.
  if (contents_.connections.empty()) contents_.served = std::move(served);
  contents_.connections.emplace_back();
  // Starts and connections grow together, because the same index is used for both.
  contents_.connection_starts.push_back(now);
  return contents_.connections.size() - 1;
}

// Returns the event's index and its time, so that a later failure can be attached to this very
// write. An unknown connection records nothing and yields no_event.
std::pair<std::size_t, double> DeviceReport::Locked::record_write(std::size_t connection, Bytes bytes,
                                                                  runtime::Instant now) {
  if (connection >= contents_.connections.size()) return {no_event, 0};
  double t_s = report_seconds(contents_.connection_starts[connection], now);
  auto& events = contents_.connections[connection].events;
  events.emplace_back(ReportWrite{std::move(bytes), t_s, std::nullopt});
  return {events.size() - 1, t_s};
}

// An index out of range, or one that belongs to a notification, is ignored.
void DeviceReport::Locked::record_write_failure(std::size_t connection, std::size_t event, std::string text) {
  if (connection >= contents_.connections.size()) return;
  auto& events = contents_.connections[connection].events;
  if (event >= events.size()) return;
  if (auto* write = std::get_if<ReportWrite>(&events[event])) write->failed = std::move(text);
}

void DeviceReport::Locked::record_notification(std::size_t connection, const Uuid& uuid, Bytes bytes,
                                               runtime::Instant now) {
  if (connection >= contents_.connections.size()) return;
  auto start = contents_.connection_starts[connection];
  auto& record = contents_.connections[connection];
  // Control point answers and machine status are kept for the whole connection. Other
  // notifications are recorded only within the window, which bounds how far a long ride makes the
  // report grow.
  bool always_kept = uuid == gatt::control_point || uuid == gatt::machine_status;
  // A notification exactly at the end of the window is still kept.
  if (!always_kept && now - start > report_notification_window) {
    ++record.readings_cut;
    return;
  }
  record.events.emplace_back(ReportNotification{uuid, std::move(bytes), report_seconds(start, now)});
}

// The first read of a UUID is the one kept, including a read that returned no value; repeats on
// later connections add nothing.
void DeviceReport::Locked::record_read(const Uuid& uuid, std::optional<Bytes> value) {
  auto& reads = contents_.reads;
  if (std::any_of(reads.begin(), reads.end(), [&](const ReportRead& r) { return r.uuid == uuid; })) return;
  reads.push_back(ReportRead{uuid, std::move(value)});
}

void DeviceReport::Locked::note_connection_end(std::size_t connection, runtime::Instant now) {
  if (connection >= contents_.connections.size()) return;
  auto& ended = contents_.connections[connection].ended_s;
  // The first stamp stands. A failed connection check, a disconnect and the end of the
  // notification stream can all report the same end, in varying order.
  if (!ended) ended = report_seconds(contents_.connection_starts[connection], now);
}

// Works on a copy and fills the identity there, so the report itself is unchanged and can go on
// recording.
DeviceReportContents DeviceReport::finish() {
  DeviceReportContents copy = lock().contents();
  auto text_of = [&copy](const Uuid& uuid) -> std::optional<std::string> {
    for (const auto& read : copy.reads) {
      // A read without a value, or with text that does not decode, leaves that identity field
      // empty, just like a missing read.
      if (read.uuid == uuid) return read.value ? decode_identity_text(*read.value) : std::nullopt;
    }
    return std::nullopt;
  };
  copy.identity.manufacturer = text_of(gatt::manufacturer_name);
  copy.identity.model = text_of(gatt::model_number);
  copy.identity.firmware = text_of(gatt::firmware_revision);
  return copy;
}

// Uses nothing but the given contents. The identity is filled in by finish(), so its result is the
// one to pass here.
std::string DeviceReport::to_json(const DeviceReportContents& contents) {
  ReportJson form;
  form.format_version = contents.format_version;
  form.identity = TrainerIdentityJson::of(contents.identity);
  form.served = ServedAttributesJson::of(contents.served);
  for (const auto& read : contents.reads) {
    std::optional<std::string> hex;
    if (read.value) hex = report_hex(*read.value);
    form.reads.push_back(ReadJson{read.uuid.text(), std::move(hex)});
  }
  for (const auto& connection : contents.connections) {
    ConnectionJson out;
    for (const auto& event : connection.events) out.events.push_back(event_json(event));
    out.ended_s = connection.ended_s;
    out.readings_cut = connection.readings_cut;
    form.connections.push_back(std::move(out));
  }
  return wire::to_json_text(form, wire::Layout::file);
}

// ------------------------------------------------------------ the link

RecordingLink::RecordingLink(SharedTrainerLink link, SharedDeviceReport report, std::size_t connection,
                             runtime::Clock& clock)
    : link_(std::move(link)), report_(std::move(report)), connection_(connection), clock_(clock) {}

asio::awaitable<kestrun::expected<void, DemandError>> RecordingLink::write_control_point(Bytes bytes) {
  // Recorded before the write begins, so the trainer's answer cannot land ahead of the write that
  // caused it. The bytes are copied here because the next line moves them away.
  auto recorded = report_->record_write(connection_, bytes, clock_.now());
  auto writing = link_->write_control_point(std::move(bytes));
  auto written = co_await std::move(writing);
  // Other events may have been added during the wait, so the failure goes to the saved index and
  // not to the last event.
  if (!written) report_->record_write_failure(connection_, recorded.first, written.error().text());
  co_return written;
}

// Puts a queue between the wrapped stream and the caller. A background task records each
// notification and passes it on, and the caller reads from the queue's other end.
asio::awaitable<kestrun::expected<NotificationStream, DemandError>> RecordingLink::notifications() {
  auto opening = link_->notifications();
  auto wrapped = co_await std::move(opening);
  if (!wrapped) co_return kestrun::unexpected(std::move(wrapped.error()));
  auto channel = runtime::Queue<Notification>::channel();
  auto executor = co_await asio::this_coro::executor;
  // The detached task can outlive this link. It shares ownership of the report but holds the clock
  // by reference, so the clock must last longer than the task.
  runtime::spawn(executor, record_notifications(std::move(*wrapped), std::move(channel.first), report_, connection_,
                                                clock_))
      .detach();
  co_return NotificationStream(std::move(channel.second));
}

// More than a query: the first negative answer also stamps the end of the connection.
asio::awaitable<bool> RecordingLink::is_connected() {
  auto checking = link_->is_connected();
  bool connected = co_await std::move(checking);
  if (!connected) report_->note_connection_end(connection_, clock_.now());
  co_return connected;
}

asio::awaitable<std::optional<Bytes>> RecordingLink::read_characteristic(Uuid uuid) {
  auto reading = link_->read_characteristic(uuid);
  auto value = co_await std::move(reading);
  // Recorded even without a value, so the report shows that the characteristic was asked for.
  report_->record_read(uuid, value);
  co_return value;
}

asio::awaitable<void> RecordingLink::disconnect() {
  auto disconnecting = link_->disconnect();
  co_await std::move(disconnecting);
  // Stamped after the wrapped link has finished, so the recorded length includes the time the
  // disconnect took.
  report_->note_connection_end(connection_, clock_.now());
}

// Wraps a connector so that the links it makes record into one report, each under its own
// connection index. The clock is captured by reference and must outlive the returned connector and
// its links.
TrainerConnector connect_recorded_trainer(TrainerConnector connect, SharedDeviceReport report,
                                          runtime::Clock& clock) {
  return [connect = std::move(connect), report = std::move(report), &clock](std::shared_ptr<Adapter> adapter,
                                                                            std::string id) {
    // The connector and the report are passed on without being moved, so the lambda can be called
    // again for a reconnect.
    return recorded_connection(connect, report, clock, std::move(adapter), std::move(id));
  };
}

}  // namespace kestrun::hardware
