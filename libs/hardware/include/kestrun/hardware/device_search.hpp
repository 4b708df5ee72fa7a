// Searching for one kind of device: the scan with the kind's service
// filter, the task that records every recognised sighting, and the list of
// devices heard in the last 10 s, in the order they were first heard.
#pragma once

#include "kestrun/expected.hpp"
#include "kestrun/hardware/ble/central.hpp"
#include "kestrun/hardware/ble/uuid.hpp"
#include "kestrun/runtime/clock.hpp"
#include "kestrun/runtime/runtime.hpp"
#include "kestrun/wire/record.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrun::hardware {

enum class DeviceKind : std::uint8_t { Trainer, HeartRateMonitor, Shifter };

// One device as a search lists it. The search fills id, name, signal bars
// and, for shifters, locked; the device session adds the note. Written
// with the bars and the note left out when absent, the lock when false.
struct FoundDevice {
  std::string id;
  std::string name;
  std::optional<std::uint8_t> signal_bars;  // 1-4
  std::optional<std::string> note;
  bool locked = false;

  static constexpr auto json = wire::record(
      "FoundDevice", wire::field("id", &FoundDevice::id), wire::field("name", &FoundDevice::name),
      wire::field("signal_bars", &FoundDevice::signal_bars, wire::omit_absent),
      wire::field("note", &FoundDevice::note, wire::omit_absent),
      wire::field("locked", &FoundDevice::locked, wire::omit_false));

  friend bool operator==(const FoundDevice&, const FoundDevice&) = default;
};

// Same length and, position by position, the same id, name, bars, note and lock.
bool found_devices_eq(const std::vector<FoundDevice>& a, const std::vector<FoundDevice>& b);

// A peripheral's id and advertised properties to a device of the search's
// kind, or none.
using DeviceRecogniser = std::function<std::optional<FoundDevice>(const std::string& id, const AdvertisedProperties&)>;

// A device is listed while its latest sighting is younger than this.
inline constexpr runtime::Duration found_device_freshness = std::chrono::seconds(10);

// The devices heard so far: ids in first-heard order and each one's latest
// sighting. It only grows. The lock is held only to insert or to copy.
struct FoundDeviceTable {
  struct Sighting {
    FoundDevice device;
    runtime::Instant heard_at{};
  };

  mutable std::mutex mutex;
  std::vector<std::string> order;
  std::map<std::string, Sighting> latest;

  void insert(FoundDevice device, runtime::Instant heard_at);
  // The sightings younger than the freshness window at `now`, in `order`.
  std::vector<FoundDevice> fresh(runtime::Instant now) const;
};

// The id a scan event names when it tells of a device being heard:
// discovered, updated, manufacturer data, service data, services. None for
// connections, disconnections and adapter state.
std::optional<std::string> scan_event_device_id(const AdapterEvent& event);

// Reads `events` to their end: every sighting's peripheral is looked up on
// `adapter`, its properties given to `recognise`, and what it accepts goes
// into `table` with the instant it was heard. Lookups that fail are skipped.
asio::awaitable<void> device_scan_task(std::shared_ptr<Adapter> adapter, AdapterEvents events,
                                       DeviceRecogniser recognise, std::shared_ptr<FoundDeviceTable> table,
                                       runtime::Clock& clock);

// The search of one kind. Dropping it aborts its scan task, which lets go
// of the adapter; closing that connection to the stack ends its discovery.
class DeviceSearch {
 public:
  // The kind's filter and recogniser: trainers advertising 0x1826 or 0x1818
  // (is_trainer), heart-rate monitors advertising 0x180D
  // (found_heart_rate_monitor), shifters unfiltered (click_device_name).
  static DeviceSearch create(DeviceKind kind, Central& central, runtime::Clock& clock);

  DeviceSearch(DeviceKind kind, std::vector<Uuid> services, DeviceRecogniser recognise, Central& central,
               runtime::Clock& clock);

  DeviceKind kind() const { return kind_; }
  const std::vector<Uuid>& services() const { return services_; }

  // Takes an adapter, listens to its events, starts its scan and spawns the
  // scan task on the caller's executor, aborting the one of an earlier
  // start (the table keeps what it heard). On failure, the stack's text
  // and nothing changed.
  asio::awaitable<kestrun::expected<void, std::string>> start();

  // The devices heard less than 10 s before `now`, in first-heard order.
  std::vector<FoundDevice> snapshot(runtime::Instant now) const;

 private:
  DeviceKind kind_;
  std::vector<Uuid> services_;
  DeviceRecogniser recognise_;
  Central* central_;
  runtime::Clock* clock_;
  std::shared_ptr<FoundDeviceTable> table_ = std::make_shared<FoundDeviceTable>();
  std::optional<runtime::AbortOnDrop<void>> scan_task_;
};

}  // namespace kestrun::hardware
