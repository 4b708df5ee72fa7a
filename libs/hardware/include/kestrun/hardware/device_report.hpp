// The device report: a diagnostic record of what passed between the
// program and one trainer (what it serves, what was read, every
// control-point write, the notifications of each connection), the link that
// records into it, the connector that opens a connection record per link,
// and its JSON form.
#pragma once

#include "kestrun/hardware/device_information.hpp"
#include "kestrun/hardware/ble/central.hpp"
#include "kestrun/hardware/ftms_trainer.hpp"
#include "kestrun/hardware/ble/uuid.hpp"
#include "kestrun/runtime/clock.hpp"
#include "kestrun/wire/record.hpp"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kestrun::hardware {

// Notifications of a connection older than this are only counted, but for
// the control point's indications and the machine status.
inline constexpr runtime::Duration report_notification_window = std::chrono::seconds(600);

struct ReportRead {
  Uuid uuid;
  std::optional<Bytes> value;  // none: the read gave nothing

  friend bool operator==(const ReportRead&, const ReportRead&) = default;
};

struct ReportWrite {
  Bytes bytes;
  double t_s = 0;
  std::optional<std::string> failed;

  friend bool operator==(const ReportWrite&, const ReportWrite&) = default;
};

struct ReportNotification {
  Uuid uuid;
  Bytes bytes;
  double t_s = 0;

  friend bool operator==(const ReportNotification&, const ReportNotification&) = default;
};

using ReportEvent = std::variant<ReportWrite, ReportNotification>;

struct ReportConnection {
  std::vector<ReportEvent> events;
  std::optional<double> ended_s;
  std::uint64_t readings_cut = 0;

  friend bool operator==(const ReportConnection&, const ReportConnection&) = default;
};

// What a report holds; a plain value, as finish() copies it out.
struct DeviceReportContents {
  std::uint32_t format_version = 1;
  TrainerIdentity identity;  // filled only by finish()
  ServedAttributes served;   // the first connection's
  std::vector<ReportRead> reads;
  std::vector<ReportConnection> connections;
  std::vector<runtime::Instant> connection_starts;  // one per connection; not written out

  friend bool operator==(const DeviceReportContents&, const DeviceReportContents&) = default;
};

// Seconds from `start` to `now`, rounded half away from zero to four
// decimals; never below 0.
double report_seconds(runtime::Instant start, runtime::Instant now);
// Two upper-case hexadecimal digits per byte: 0A1B.
std::string report_hex(const Bytes& bytes);

// The report of one trainer, shared by its recording links, its connector
// and the export. Each operation holds the lock for its own few assignments.
// Connection indexes come from begin_connection of the same report; one that
// does not is ignored.
class DeviceReport {
 public:
  // The report under its lock, for a caller that does several things at once.
  class Locked {
   public:
    static constexpr std::size_t no_event = std::numeric_limits<std::size_t>::max();

    explicit Locked(DeviceReport& report) : lock_(report.mutex_), contents_(report.contents_) {}

    DeviceReportContents& contents() { return contents_; }

    // The first connection's attributes become `served`; appends an open
    // connection started at `now` and gives its index.
    std::size_t begin_connection(ServedAttributes served, runtime::Instant now);
    // Appends a write; gives its event index and its t_s (no_event for a
    // connection never opened).
    std::pair<std::size_t, double> record_write(std::size_t connection, Bytes bytes, runtime::Instant now);
    // Marks that event failed when it is a write; otherwise nothing.
    void record_write_failure(std::size_t connection, std::size_t event, std::string text);
    // Kept within the first 600 s (600 s itself included) and always for
    // the control point and the machine status; otherwise counted in
    // readings_cut.
    void record_notification(std::size_t connection, const Uuid& uuid, Bytes bytes, runtime::Instant now);
    // Only the first read of each UUID, failed or not, is kept.
    void record_read(const Uuid& uuid, std::optional<Bytes> value);
    // The first end of a connection wins.
    void note_connection_end(std::size_t connection, runtime::Instant now);

   private:
    std::unique_lock<std::mutex> lock_;
    DeviceReportContents& contents_;
  };

  Locked lock() { return Locked(*this); }

  std::size_t begin_connection(ServedAttributes served, runtime::Instant now) {
    return lock().begin_connection(std::move(served), now);
  }
  std::pair<std::size_t, double> record_write(std::size_t connection, Bytes bytes, runtime::Instant now) {
    return lock().record_write(connection, std::move(bytes), now);
  }
  void record_write_failure(std::size_t connection, std::size_t event, std::string text) {
    lock().record_write_failure(connection, event, std::move(text));
  }
  void record_notification(std::size_t connection, const Uuid& uuid, Bytes bytes, runtime::Instant now) {
    lock().record_notification(connection, uuid, std::move(bytes), now);
  }
  void record_read(const Uuid& uuid, std::optional<Bytes> value) { lock().record_read(uuid, std::move(value)); }
  void note_connection_end(std::size_t connection, runtime::Instant now) {
    lock().note_connection_end(connection, now);
  }

  // A copy for export, its identity taken from the Device Information reads
  // (0x2A29, 0x2A24, 0x2A26); the live report is unchanged.
  DeviceReportContents finish();

  // Two-space pretty JSON: format_version, identity, served, reads,
  // connections.
  static std::string to_json(const DeviceReportContents& contents);

 private:
  std::mutex mutex_;
  DeviceReportContents contents_;
};

using SharedDeviceReport = std::shared_ptr<DeviceReport>;

// The JSON form of a trainer's Device Information, wherever it is written:
// each field a string or null.
struct TrainerIdentityJson {
  std::optional<std::string> manufacturer;
  std::optional<std::string> model;
  std::optional<std::string> firmware;

  static TrainerIdentityJson of(const TrainerIdentity& identity);
  static constexpr auto json =
      wire::record("TrainerIdentity", wire::field("manufacturer", &TrainerIdentityJson::manufacturer),
                   wire::field("model", &TrainerIdentityJson::model),
                   wire::field("firmware", &TrainerIdentityJson::firmware));
};

// The JSON form of what a trainer serves: UUID texts in set order.
struct ServedAttributesJson {
  std::vector<std::string> services;
  std::vector<std::string> characteristics;

  static ServedAttributesJson of(const ServedAttributes& served);
  static constexpr auto json =
      wire::record("ServedAttributes", wire::field("services", &ServedAttributesJson::services),
                   wire::field("characteristics", &ServedAttributesJson::characteristics));
};

// A trainer link that passes every operation to the link of one connection
// and records its traffic into the report under its connection index.
// Nothing it records changes what the trainer or the callers see.
class RecordingLink final : public TrainerLink {
 public:
  RecordingLink(SharedTrainerLink link, SharedDeviceReport report, std::size_t connection, runtime::Clock& clock);

  asio::awaitable<kestrun::expected<void, DemandError>> write_control_point(Bytes bytes) override;
  // Each notification is recorded as it arrives; the end of the stream
  // stamps the connection's end.
  asio::awaitable<kestrun::expected<NotificationStream, DemandError>> notifications() override;
  asio::awaitable<bool> is_connected() override;
  ServedAttributes gatt_uuids() const override { return link_->gatt_uuids(); }
  bool has_control_point() const override { return link_->has_control_point(); }
  asio::awaitable<std::optional<Bytes>> read_characteristic(Uuid uuid) override;
  asio::awaitable<std::optional<std::string>> advertised_name() override { return link_->advertised_name(); }
  asio::awaitable<void> disconnect() override;

  const SharedTrainerLink& wrapped() const { return link_; }
  std::size_t connection() const { return connection_; }

 private:
  SharedTrainerLink link_;
  SharedDeviceReport report_;
  std::size_t connection_;
  runtime::Clock& clock_;
};

// Wraps `connect`: each link it gives opens a connection record in `report`
// (with the link's served attributes) and comes back as a RecordingLink;
// a failure comes back unchanged.
TrainerConnector connect_recorded_trainer(TrainerConnector connect, SharedDeviceReport report, runtime::Clock& clock);

}  // namespace kestrun::hardware
