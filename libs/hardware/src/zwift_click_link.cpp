// The Click over the central: finding it by its identifier, its type byte
// and advertised name, opening it, and the six operations of the link.
#include "kestrun/hardware/zwift_click.hpp"

#include "kestrun/runtime/log.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

namespace kestrun::hardware {

namespace {

using namespace std::chrono_literals;

// Finds the shifter by scanning, opens a link to it and carries out the link's operations. Each
// search goes through find_click_peripheral, which leaves what it found in the target, so a later
// name lookup can do without a scan. Opening connects, discovers the services and insists on three
// characteristics before a BleClickLink is made. Most failures travel up as texts, while name
// lookup and characteristic reads just give nothing.
constexpr runtime::Duration find_limit = 10s;
constexpr runtime::Duration listing_interval = 250ms;
constexpr runtime::Duration zwift_click_link_read_limit = 1s;

// The known peripheral whose identifier is `id`; a failed listing finds none.
asio::awaitable<std::shared_ptr<Peripheral>> peripheral_with_id(Adapter& adapter, const std::string& id) {
  auto listing = co_await adapter.peripherals();
  if (!listing) co_return nullptr;
  for (auto& peripheral : *listing) {
    if (peripheral->id() == id) co_return peripheral;
  }
  co_return nullptr;
}

// Returns a copy of the first match, so the result stays valid when the list was a temporary, as
// it is in BleClickLink::read.
std::optional<Characteristic> first_with(const std::vector<Characteristic>& characteristics, const Uuid& uuid) {
  for (const auto& characteristic : characteristics) {
    if (characteristic.uuid == uuid) return characteristic;
  }
  return std::nullopt;
}

}  // namespace

// Scans and lists the known peripherals every 250 ms until the identifier turns up or 10 s have
// passed. The first listing comes before any wait, so a device already known is found at once. On
// failure target.peripheral keeps its former value.
asio::awaitable<kestrun::expected<std::shared_ptr<Peripheral>, std::string>> find_click_peripheral(
    ClickTarget& target, runtime::Clock& clock) {
  // Unfiltered: the Click advertises no service.
  ScanFilter filter;
  auto started = co_await target.adapter->start_scan(std::move(filter));
  if (!started) co_return kestrun::unexpected(started.error().text());

  const auto deadline = clock.now() + find_limit;
  std::shared_ptr<Peripheral> found;
  for (;;) {
    found = co_await peripheral_with_id(*target.adapter, target.id);
    // The deadline is looked at after the listing, so a device that appears during the last wait
    // is still found.
    if (found || clock.now() >= deadline) break;
    co_await clock.sleep_for(listing_interval);
  }
  // Stopped whether or not the device was seen; a refusal changes nothing.
  (void)co_await target.adapter->stop_scan();

  if (!found) {
    co_return kestrun::unexpected(
        fmt::format("shifter \"{}\" is no longer present — press a button to wake it", target.id));
  }
  target.peripheral = found;
  co_return found;
}

// Has three outcomes: an error text when the device is not found or its properties cannot be read,
// an empty optional when it advertises no type, and otherwise the type byte. The empty optional is
// no error here; shifter_refusal turns it into a refusal.
asio::awaitable<kestrun::expected<std::optional<std::uint8_t>, std::string>> read_click_device_type(
    ClickTarget& target, runtime::Clock& clock) {
  auto finding = find_click_peripheral(target, clock);
  auto found = co_await std::move(finding);
  if (!found) co_return kestrun::unexpected(std::move(found.error()));
  auto properties = co_await (*found)->properties();
  if (!properties) co_return kestrun::unexpected(properties.error().text());
  if (!*properties) co_return std::optional<std::uint8_t>();
  const auto& data = (*properties)->manufacturer_data;
  auto entry = data.find(click_manufacturer_id);
  if (entry == data.end() || entry->second.empty()) co_return std::optional<std::uint8_t>();
  co_return std::optional<std::uint8_t>(entry->second.front());
}

// Uses the peripheral an earlier search left in the target, as read_click_device_type does, and
// scans only without one. A failure is not reported, because shifter_display_name then falls back
// to the model's own name.
asio::awaitable<std::optional<std::string>> click_advertised_name(ClickTarget& target, runtime::Clock& clock) {
  std::shared_ptr<Peripheral> peripheral = target.peripheral;
  if (!peripheral) {
    auto finding = find_click_peripheral(target, clock);
    auto found = co_await std::move(finding);
    if (!found) co_return std::nullopt;
    peripheral = std::move(*found);
  }
  auto properties = co_await peripheral->properties();
  if (!properties || !*properties) co_return std::nullopt;
  co_return (*properties)->local_name;
}

// Searches again even when the target already holds a peripheral, so the link is opened on what
// the latest scan found.
asio::awaitable<kestrun::expected<SharedClickLink, std::string>> open_click_link(ClickTarget& target,
                                                                                 runtime::Clock& clock) {
  auto finding = find_click_peripheral(target, clock);
  auto found = co_await std::move(finding);
  if (!found) co_return kestrun::unexpected(std::move(found.error()));
  auto opening = open_found_click_link(std::move(*found), clock);
  co_return co_await std::move(opening);
}

asio::awaitable<kestrun::expected<SharedClickLink, std::string>> open_found_click_link(
    std::shared_ptr<Peripheral> peripheral, runtime::Clock& clock) {
  auto connected = co_await peripheral->connect();
  if (!connected) co_return kestrun::unexpected(connected.error().text());
  auto discovered = co_await peripheral->discover_services();
  if (!discovered) co_return kestrun::unexpected(discovered.error().text());

  const auto characteristics = all_characteristics(*peripheral);
  auto report = first_with(characteristics, click::report);
  auto write = first_with(characteristics, click::write);
  auto second = first_with(characteristics, click::second);
  // All three are needed: subscribe serves report and second, and the handshake goes to write. The
  // connection is closed here because no BleClickLink exists yet through which the caller could do
  // it.
  if (!report || !write || !second) {
    (void)co_await peripheral->disconnect();
    co_return kestrun::unexpected(std::string(click_characteristics_missing_text));
  }
  std::array<Characteristic, 2> subscribed = {std::move(*report), std::move(*second)};
  SharedClickLink link =
      std::make_shared<BleClickLink>(std::move(subscribed), std::move(peripheral), std::move(*write), clock);
  co_return link;
}

BleClickLink::BleClickLink(std::array<Characteristic, 2> subscribed, std::shared_ptr<Peripheral> peripheral,
                           Characteristic write, runtime::Clock& clock)
    : subscribed_(std::move(subscribed)), peripheral_(std::move(peripheral)), write_(std::move(write)), clock_(clock) {}

asio::awaitable<kestrun::expected<NotificationStream, std::string>> BleClickLink::notifications() {
  auto stream = co_await peripheral_->notifications();
  if (!stream) co_return kestrun::unexpected(stream.error().text());
  co_return std::move(*stream);
}

// Only the two characteristics held since opening can be subscribed to; another identifier is
// refused without asking the device. The pointer refers into subscribed_, not to a copy, so it
// holds while the link lives.
asio::awaitable<kestrun::expected<void, std::string>> BleClickLink::subscribe(Uuid uuid) {
  const Characteristic* characteristic = nullptr;
  for (const auto& held : subscribed_) {
    if (held.uuid == uuid) {
      characteristic = &held;
      break;
    }
  }
  if (!characteristic) co_return kestrun::unexpected(fmt::format("{} is not served", uuid.text()));
  auto subscribed = co_await peripheral_->subscribe(*characteristic);
  if (!subscribed) co_return kestrun::unexpected(subscribed.error().text());
  co_return kestrun::expected<void, std::string>{};
}

// Written without a response, so success does not show that the device has acted on it.
asio::awaitable<kestrun::expected<void, std::string>> BleClickLink::send_ride_on() {
  Bytes ride_on = {0x52, 0x69, 0x64, 0x65, 0x4F, 0x6E};  // "RideOn"
  auto written = co_await peripheral_->write(write_, std::move(ride_on), WriteType::WithoutResponse);
  if (!written) co_return kestrun::unexpected(written.error().text());
  co_return kestrun::expected<void, std::string>{};
}

// Looks among all the characteristics of the peripheral, not just the three kept at opening, which
// is how the battery level can be read. One that is not served gives nothing without a wait.
asio::awaitable<std::optional<Bytes>> BleClickLink::read(Uuid uuid) {
  auto characteristic = first_with(all_characteristics(*peripheral_), uuid);
  if (!characteristic) co_return std::nullopt;
  auto reading = clock_.timeout(zwift_click_link_read_limit, peripheral_->read(*characteristic));
  auto outcome = co_await std::move(reading);
  // Unanswered and failed reads alike give nothing, quietly.
  if (!outcome || !*outcome) co_return std::nullopt;
  co_return std::move(**outcome);
}

asio::awaitable<bool> BleClickLink::is_connected() {
  co_return co_await connected_within_a_second(*peripheral_, clock_);
}

// A failure is logged and not returned, so callers carry on with their clean-up either way.
asio::awaitable<void> BleClickLink::disconnect() {
  auto done = co_await peripheral_->disconnect();
  if (!done) log::warn(zwift_click_target, "could not disconnect the Click", {{"error", done.error().text()}});
}

}  // namespace kestrun::hardware
