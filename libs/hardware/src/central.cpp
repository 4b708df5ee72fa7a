/*
 * Turns characteristic properties into words and back, classifies and names adapter events, reads
 * the event channel, and looks up characteristics across a peripheral's services. A single flag
 * table serves both directions of the property conversion, so the words written are the words
 * understood. The lookups walk the services in the order the peripheral gives them and return
 * copies.
 */
#include "kestrun/hardware/central.hpp"

#include <array>
#include <utility>

namespace kestrun::hardware {

namespace {

struct FlagWord {
  CharacteristicProperty flag;
  std::string_view word;
};

// The order here is the order in which words() lists the flags, whatever order they were set in.
constexpr std::array<FlagWord, 8> flag_words = {{
    {CharacteristicProperty::Broadcast, "broadcast"},
    {CharacteristicProperty::Read, "read"},
    {CharacteristicProperty::WriteWithoutResponse, "write-without-response"},
    {CharacteristicProperty::Write, "write"},
    {CharacteristicProperty::Notify, "notify"},
    {CharacteristicProperty::Indicate, "indicate"},
    {CharacteristicProperty::AuthenticatedSignedWrites, "authenticated-signed-writes"},
    {CharacteristicProperty::ExtendedProperties, "extended-properties"},
}};

}  // namespace

std::string not_served_text(const Uuid& characteristic) {
  return "characteristic " + characteristic.text() + " is not served";
}

// A word missing from the table is skipped without an error, and a repeated word just sets its
// flag again.
CharacteristicProperties CharacteristicProperties::from_words(const std::vector<std::string>& words) {
  CharacteristicProperties out;
  for (const auto& word : words) {
    for (const auto& entry : flag_words) {
      if (word == entry.word) out.set(entry.flag);
    }
  }
  return out;
}

std::vector<std::string> CharacteristicProperties::words() const {
  std::vector<std::string> out;
  for (const auto& entry : flag_words) {
    if (has(entry.flag)) out.emplace_back(entry.word);
  }
  return out;
}

// Read and Notify together give "read | notify"; an empty set gives "none" rather than an empty
// string.
std::string CharacteristicProperties::text() const {
  std::string out;
  for (const auto& word : words()) {
    if (!out.empty()) out += " | ";
    out += word;
  }
  return out.empty() ? "none" : out;
}

// Advertisements count as sightings alongside discovery and updates, while connection and state
// changes do not.
bool AdapterEvent::is_sighting() const {
  switch (kind) {
    case Kind::DeviceDiscovered:
    case Kind::DeviceUpdated:
    case Kind::ManufacturerDataAdvertisement:
    case Kind::ServiceDataAdvertisement:
    case Kind::ServicesAdvertisement:
      return true;
    case Kind::DeviceConnected:
    case Kind::DeviceDisconnected:
    case Kind::StateUpdate:
      return false;
  }
  return false;
}

std::string_view kind_name(AdapterEvent::Kind kind) {
  using Kind = AdapterEvent::Kind;
  switch (kind) {
    case Kind::DeviceDiscovered: return "DeviceDiscovered";
    case Kind::DeviceUpdated: return "DeviceUpdated";
    case Kind::DeviceConnected: return "DeviceConnected";
    case Kind::DeviceDisconnected: return "DeviceDisconnected";
    case Kind::ManufacturerDataAdvertisement: return "ManufacturerDataAdvertisement";
    case Kind::ServiceDataAdvertisement: return "ServiceDataAdvertisement";
    case Kind::ServicesAdvertisement: return "ServicesAdvertisement";
    case Kind::StateUpdate: return "StateUpdate";
  }
  return "unknown";
}

// Ends with nullopt only when the channel is closed. Other receive errors loop round, so a reader
// that falls behind misses events but keeps its stream.
asio::awaitable<std::optional<AdapterEvent>> AdapterEvents::next() {
  for (;;) {
    auto got = co_await receiver_.recv();
    if (got) co_return std::move(*got);
    if (got.error().is_closed()) co_return std::nullopt;
    // Lagged: carry on with the oldest event still kept.
  }
}

// A UUID served by two services appears twice, since nothing is merged here.
std::vector<Characteristic> all_characteristics(const Peripheral& peripheral) {
  std::vector<Characteristic> out;
  for (const auto& service : peripheral.services()) {
    out.insert(out.end(), service.characteristics.begin(), service.characteristics.end());
  }
  return out;
}

// The first match in service order wins when several services carry the same UUID.
std::optional<Characteristic> find_characteristic(const Peripheral& peripheral, const Uuid& uuid) {
  for (const auto& service : peripheral.services()) {
    for (const auto& characteristic : service.characteristics) {
      if (characteristic.uuid == uuid) return characteristic;
    }
  }
  return std::nullopt;
}

}  // namespace kestrun::hardware
