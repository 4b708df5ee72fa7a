/*
 * Shared pieces for Bluetooth central backends: they turn a stack's error answer into a BleError,
 * convert characteristic properties between flags and words, sort adapter events into sightings
 * and other changes, and look through a peripheral's services. Property conversion in both
 * directions goes through one table, so the two cannot drift apart. The event reader skips over
 * lag and ends only when its channel closes. The remaining helpers keep no state and work on what
 * the caller passes in.
 */
#include "kestrun/hardware/ble/central.hpp"

#include "kestrun/hardware/ble/adapter.hpp"
#include "kestrun/runtime/log.hpp"

#include <array>
#include <utility>

namespace kestrun::hardware {

namespace {

struct FlagWord {
  CharacteristicProperty flag;
  std::string_view word;
};

// The order here is also the order in which words() and text() list the flags, whatever order they
// were set in.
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

std::optional<std::string_view> stack_error_words(std::string_view error_name) {
  if (error_name == "org.bluez.Error.NotReady" || error_name == "org.bluez.Error.NotPowered") {
    return bluetooth_off_text;
  }
  if (error_name == "org.freedesktop.DBus.Error.ServiceUnknown") return no_bluetooth_service_text;
  return std::nullopt;
}

BleError stack_error(std::string answer) {
  // The error name is what stands before the first ": ", so "org.bluez.Error.NotReady: Resource
  // Not Ready" is looked up as "org.bluez.Error.NotReady". Without a separator find gives npos and
  // the whole answer is the name. The view points into answer, which therefore may be moved from
  // only after the lookup.
  const std::string_view name = std::string_view(answer).substr(0, answer.find(": "));
  if (auto words = stack_error_words(name)) {
    // The caller gets only the friendly words, so the raw answer is kept in the log.
    log::info(ble_target, "the Bluetooth stack refused", {{"error", answer}});
    return BleError{std::string(*words)};
  }
  return BleError{std::move(answer)};
}

std::string not_served_text(const Uuid& characteristic) {
  return "characteristic " + characteristic.text() + " is not served";
}

CharacteristicProperties CharacteristicProperties::from_words(const std::vector<std::string>& words) {
  CharacteristicProperties out;
  for (const auto& word : words) {
    for (const auto& entry : flag_words) {
      // A word that is not in the table sets nothing and is dropped silently.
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

std::string CharacteristicProperties::text() const {
  std::string out;
  for (const auto& word : words()) {
    if (!out.empty()) out += " | ";
    out += word;
  }
  return out.empty() ? "none" : out;
}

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
  // Reached only by a value outside the enumeration; the switch has no default, so a compiler can
  // point out a newly added kind.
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

asio::awaitable<std::optional<AdapterEvent>> AdapterEvents::next() {
  for (;;) {
    auto got = co_await receiver_.recv();
    if (got) co_return std::move(*got);
    if (got.error().is_closed()) co_return std::nullopt;
    // Lagged: carry on with the oldest event still kept.
  }
}

// Orders names with digit runs compared as numbers: for "hci2" and "hci10" the runs have lengths 1
// and 2, so "hci2" comes first. Runs are never converted to integers, so their length cannot
// overflow anything. Leading zeros are skipped, which makes "a01" and "a1" equivalent: neither is
// less than the other.
bool natural_less(std::string_view a, std::string_view b) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      std::size_t ai = i;
      std::size_t bj = j;
      while (ai < a.size() && a[ai] == '0') ++ai;
      while (bj < b.size() && b[bj] == '0') ++bj;
      std::size_t a_end = ai;
      std::size_t b_end = bj;
      while (a_end < a.size() && digit(a[a_end])) ++a_end;
      while (b_end < b.size() && digit(b[b_end])) ++b_end;
      // Without leading zeros, the longer run is the larger number.
      if (a_end - ai != b_end - bj) return a_end - ai < b_end - bj;
      auto order = a.substr(ai, a_end - ai).compare(b.substr(bj, b_end - bj));
      if (order != 0) return order < 0;
      i = a_end;
      j = b_end;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    ++i;
    ++j;
  }
  // At least one side is used up here, so a name that is a prefix of the other sorts first.
  return a.size() - i < b.size() - j;
}

std::vector<Characteristic> all_characteristics(const Peripheral& peripheral) {
  std::vector<Characteristic> out;
  for (const auto& service : peripheral.services()) {
    out.insert(out.end(), service.characteristics.begin(), service.characteristics.end());
  }
  return out;
}

// If several services carry the same UUID, the first in service order wins. The result is a copy
// because services() returns a temporary list.
std::optional<Characteristic> find_characteristic(const Peripheral& peripheral, const Uuid& uuid) {
  for (const auto& service : peripheral.services()) {
    for (const auto& characteristic : service.characteristics) {
      if (characteristic.uuid == uuid) return characteristic;
    }
  }
  return std::nullopt;
}

}  // namespace kestrun::hardware
