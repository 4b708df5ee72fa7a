// The device search: the per-kind filter and recogniser, the scan task and
// the snapshot of what was heard lately.
#include "kestrun/hardware/device_search.hpp"

#include "kestrun/hardware/ble/adapter.hpp"
#include "kestrun/hardware/ftms.hpp"
#include "kestrun/hardware/heart_rate.hpp"
#include "kestrun/hardware/zwift_click.hpp"

#include <asio/this_coro.hpp>

#include <utility>

namespace kestrun::hardware {

namespace {

// Turns Bluetooth advertisements into a list of recently heard devices of one kind. A search picks
// a service filter and a recogniser for its kind, opens the adapter's event stream, starts the
// scan and spawns a task. For each sighting that task looks up the advertisement, runs the
// recogniser and stores a match in a table. Task and search share the table under its mutex, so a
// snapshot can be taken while the scan goes on writing. Age is judged when the snapshot is read,
// against the caller's instant.
const Uuid heart_rate_service = Uuid::from_u16(0x180D);

std::optional<FoundDevice> recognise_trainer(const std::string& id, const AdvertisedProperties& advertised) {
  auto found = is_trainer(id, advertised.local_name, advertised.services, advertised.rssi);
  if (!found) return std::nullopt;
  return FoundDevice{std::move(found->id), std::move(found->name), found->signal_bars, std::nullopt, false};
}

std::optional<FoundDevice> recognise_heart_rate_monitor(const std::string& id, const AdvertisedProperties& advertised) {
  auto found = found_heart_rate_monitor(id, advertised.local_name, advertised.services, advertised.rssi);
  if (!found) return std::nullopt;
  return FoundDevice{std::move(found->id), std::move(found->name), found->signal_bars, std::nullopt, false};
}

// Judges by manufacturer data instead of name and services, and passes on the locked flag, which
// the other two recognisers set to false.
std::optional<FoundDevice> recognise_shifter(const std::string& id, const AdvertisedProperties& advertised) {
  auto found = click_device_name(id, advertised.manufacturer_data, advertised.rssi);
  if (!found) return std::nullopt;
  return FoundDevice{std::move(found->id), std::move(found->name), found->signal_bars, std::nullopt, found->locked};
}

// A sighting's advertisement, or none when the device cannot be looked up.
asio::awaitable<std::optional<std::pair<std::string, AdvertisedProperties>>> advertisement_of(Adapter& adapter,
                                                                                            const std::string& id) {
  auto looked_up = co_await adapter.peripheral(id);
  // Two layers: the lookup itself may fail, or succeed without a device. Both give none, and the
  // scan task then skips the sighting.
  if (!looked_up || !*looked_up) co_return std::nullopt;
  auto peripheral = std::move(*looked_up);
  auto properties = co_await peripheral->properties();
  if (!properties || !*properties) co_return std::nullopt;
  // The id comes from the peripheral rather than from the event; it is the one the recogniser
  // receives.
  co_return std::make_pair(peripheral->id(), std::move(**properties));
}

}  // namespace

// Compares position by position, so the same devices in another order count as a change. The time
// a device was heard is not part of a FoundDevice and plays no role.
bool found_devices_eq(const std::vector<FoundDevice>& a, const std::vector<FoundDevice>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].id != b[i].id || a[i].name != b[i].name || a[i].signal_bars != b[i].signal_bars ||
        a[i].note != b[i].note || a[i].locked != b[i].locked) {
      return false;
    }
  }
  return true;
}

void FoundDeviceTable::insert(FoundDevice device, runtime::Instant heard_at) {
  std::lock_guard lock(mutex);
  auto found = latest.find(device.id);
  if (found == latest.end()) {
    order.push_back(device.id);
    // Copied before the device is moved into its Sighting; the move would otherwise empty the id
    // that serves as the key.
    std::string id = device.id;
    latest.emplace(std::move(id), Sighting{std::move(device), heard_at});
    return;
  }
  // A repeat sighting replaces device and time but leaves the order alone, so a device keeps the
  // place it got when first heard.
  found->second = Sighting{std::move(device), heard_at};
}

std::vector<FoundDevice> FoundDeviceTable::fresh(runtime::Instant now) const {
  // Copies under the lock and filters after it, which holds up the scan task only for the copying.
  std::vector<Sighting> copied;
  {
    std::lock_guard lock(mutex);
    copied.reserve(order.size());
    for (const auto& id : order) {
      auto found = latest.find(id);
      if (found != latest.end()) copied.push_back(found->second);
    }
  }
  std::vector<FoundDevice> out;
  for (auto& sighting : copied) {
    // The bound is strict: a sighting exactly found_device_freshness old is left out. It stays in
    // the table and shows up again at its old place once the device is heard anew.
    if (now - sighting.heard_at < found_device_freshness) out.push_back(std::move(sighting.device));
  }
  return out;
}

std::optional<std::string> scan_event_device_id(const AdapterEvent& event) {
  if (!event.is_sighting()) return std::nullopt;
  return event.id;
}

// Handles one event at a time, lookup included. The adapter and the table are held by shared
// pointer for as long as the task lives, but the clock is a plain reference and has to outlive it.
asio::awaitable<void> device_scan_task(std::shared_ptr<Adapter> adapter, AdapterEvents events,
                                       DeviceRecogniser recognise, std::shared_ptr<FoundDeviceTable> table,
                                       runtime::Clock& clock) {
  for (;;) {
    auto event = co_await events.next();
    if (!event) co_return;  // the adapter's connection closed
    auto id = scan_event_device_id(*event);
    if (!id) continue;
    auto advertised = co_await advertisement_of(*adapter, *id);
    if (!advertised) continue;
    auto found = recognise(advertised->first, advertised->second);
    if (!found) continue;
    // The time is taken after the lookup, so a slow lookup makes the sighting count as later than
    // its event.
    table->insert(std::move(*found), clock.now());
  }
}

DeviceSearch DeviceSearch::create(DeviceKind kind, Central& central, runtime::Clock& clock) {
  switch (kind) {
    case DeviceKind::Trainer:
      return DeviceSearch(kind, {gatt::fitness_machine, gatt::cycling_power}, recognise_trainer, central, clock);
    case DeviceKind::HeartRateMonitor:
      return DeviceSearch(kind, {heart_rate_service}, recognise_heart_rate_monitor, central, clock);
    case DeviceKind::Shifter:
      break;
  }
  // No services are listed because a shifter is recognised by its manufacturer data.
  return DeviceSearch(DeviceKind::Shifter, {}, recognise_shifter, central, clock);
}

DeviceSearch::DeviceSearch(DeviceKind kind, std::vector<Uuid> services, DeviceRecogniser recognise, Central& central,
                           runtime::Clock& clock)
    : kind_(kind), services_(std::move(services)), recognise_(std::move(recognise)), central_(&central),
      clock_(&clock) {}

// Each step that fails returns its error text before a task is spawned, so an error means no new
// scan task.
asio::awaitable<kestrun::expected<void, std::string>> DeviceSearch::start() {
  auto adapter = co_await ble_adapter(*central_);
  if (!adapter) co_return kestrun::unexpected(std::move(adapter.error()));
  // Listening before the scan starts, so the first sightings are not missed.
  auto events = co_await (*adapter)->events();
  if (!events) co_return kestrun::unexpected(events.error().text());
  ScanFilter filter;
  filter.services = services_;
  auto scanning = co_await (*adapter)->start_scan(std::move(filter));
  if (!scanning) co_return kestrun::unexpected(scanning.error().text());

  auto executor = co_await asio::this_coro::executor;
  auto task = runtime::spawn(executor, device_scan_task(std::move(*adapter), std::move(*events), recognise_, table_,
                                                        *clock_));
  scan_task_.emplace(std::move(task));
  co_return kestrun::expected<void, std::string>{};
}

std::vector<FoundDevice> DeviceSearch::snapshot(runtime::Instant now) const { return table_->fresh(now); }

}  // namespace kestrun::hardware
