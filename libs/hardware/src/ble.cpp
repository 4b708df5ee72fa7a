/*
 * Gathers the device-independent side of the Bluetooth code: picking an adapter, a bounded
 * connection check, debug text for the connection records, and decoders from raw characteristic
 * bytes to text, numbers and ranges. The decoders keep no state and return nullopt for input they
 * cannot use. Both UTF-8 readers step through their bytes with one shared sequence parser, so they
 * agree on what is valid.
 */
#include "kestrun/hardware/ble.hpp"

#include "kestrun/hardware/bluez.hpp"
#include "kestrun/wire/display.hpp"

#include <asio/this_coro.hpp>

#include <chrono>
#include <cstddef>
#include <string>

namespace kestrun::hardware {

namespace {

using wire::DebugStruct;

std::string uuid_set_text(const std::set<Uuid>& uuids) {
  std::string out = "{";
  for (const auto& uuid : uuids) {
    // Anything longer than the opening brace means an entry is already written, so a comma is due;
    // an empty set gives {}.
    if (out.size() > 1) out += ", ";
    out += uuid.text();
  }
  return out + "}";
}

template <class T>
std::string optional_record(const std::optional<T>& value) {
  return value ? "Some(" + value->debug_text() + ")" : "None";
}

// The length of the UTF-8 sequence at `i`, or 0 when it is not one.
std::size_t utf8_length(std::span<const std::uint8_t> bytes, std::size_t i, char32_t& code) {
  // The lead byte fixes the length, the payload bits and the smallest code that needs that length.
  // For e2 82 ac the code grows from 0x2 to 0x82 to 0x20ac, which is above 0x800, so the length 3
  // is returned.
  std::uint8_t lead = bytes[i];
  std::size_t length = 0;
  char32_t min = 0;
  if (lead < 0x80) {
    code = lead;
    return 1;
  } else if ((lead & 0xe0) == 0xc0) {
    length = 2, code = lead & 0x1f, min = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3, code = lead & 0x0f, min = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4, code = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the input is refused before its missing bytes are read.
  if (i + length > bytes.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((bytes[i + k] & 0xc0) != 0x80) return 0;
    code = code << 6 | (bytes[i + k] & 0x3f);
  }
  // Refuses overlong forms, codes past Unicode's end and surrogates: c0 80 decodes to 0, below the
  // minimum of 0x80 for two bytes.
  if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return length;
}

// Unicode White_Space, and NUL.
bool trimmed(char32_t c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x20: case 0x85: case 0xa0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

// Little-endian; the caller must have checked that i + 1 lies inside the span.
std::uint16_t u16_at(std::span<const std::uint8_t> bytes, std::size_t i) {
  return static_cast<std::uint16_t>(bytes[i] | bytes[i + 1] << 8);
}

}  // namespace

asio::awaitable<kestrun::expected<std::shared_ptr<Adapter>, std::string>> ble_adapter(Central& central) {
  auto adapters = co_await central.adapters();
  if (!adapters) co_return kestrun::unexpected(adapters.error().text());
  if (adapters->empty()) co_return kestrun::unexpected(std::string(no_adapter_text));
  co_return adapters->front();
}

asio::awaitable<kestrun::expected<std::shared_ptr<Adapter>, std::string>> ble_adapter() {
  // The caller's own executor (a task's strand); the bus takes a strand of it.
  BluezCentral central(co_await asio::this_coro::executor);
  // Awaited here rather than handed back, because the inner coroutine holds a reference to the
  // local central.
  co_return co_await ble_adapter(central);
}

std::string_view link_state_name(LinkState state) {
  switch (state) {
    case LinkState::Disconnected: return "Disconnected";
    case LinkState::Connecting: return "Connecting";
    case LinkState::Connected: return "Connected";
  }
  return "Disconnected";
}

void detail::log_attempt_failed(std::string_view error) {
  log::warn(ble_target, "device connection attempt failed", {{"error", error}});
}

// A timeout, an error from the peripheral and a plain false all come out as false, so false does
// not prove that the link is down.
asio::awaitable<bool> connected_within_a_second(Peripheral& peripheral, runtime::Clock& clock) {
  auto check = clock.timeout(std::chrono::seconds(1), peripheral.is_connected());
  auto answer = co_await std::move(check);
  co_return answer.has_value() && answer->has_value() && **answer;
}

ServedAttributes ServedAttributes::of(const Peripheral& peripheral) {
  ServedAttributes out;
  for (const auto& service : peripheral.services()) {
    if (!service.primary) continue;
    out.services.insert(service.uuid);
    for (const auto& characteristic : service.characteristics) out.characteristics.insert(characteristic.uuid);
  }
  return out;
}

std::string ServedAttributes::debug_text() const {
  return DebugStruct("ServedAttributes")
      .field_raw("services", uuid_set_text(services))
      .field_raw("characteristics", uuid_set_text(characteristics))
      .finish();
}

std::string TrainerIdentity::debug_text() const {
  return DebugStruct("TrainerIdentity")
      .field("manufacturer", manufacturer)
      .field("model", model)
      .field("firmware", firmware)
      .finish();
}

std::string InclinationRange::debug_text() const {
  return DebugStruct("InclinationRange")
      .field("minimum_pct", minimum_pct)
      .field("maximum_pct", maximum_pct)
      .field("increment_pct", increment_pct)
      .finish();
}

std::string ConnectionFacts::debug_text() const {
  return DebugStruct("ConnectionFacts")
      .field_raw("served", served.debug_text())
      .field("feature", feature)
      .field_raw("identity", identity.debug_text())
      .field_raw("inclination_range", optional_record(inclination_range))
      .field("advertised_name", advertised_name)
      .field("served_weight_kg", served_weight_kg)
      .finish();
}

std::optional<std::string> decode_identity_text(std::span<const std::uint8_t> bytes) {
  // Offsets of the first kept character and one past the last.
  std::size_t begin = bytes.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t code = 0;
    std::size_t length = utf8_length(bytes, i, code);
    if (length == 0) return std::nullopt;
    if (!trimmed(code)) {
      // While begin equals bytes.size() no character has been kept yet; end moves on with each
      // kept one, so inner blanks survive. A blank, then Ab, then NUL gives begin 1, end 3 and the
      // text Ab.
      if (begin == bytes.size()) begin = i;
      end = i + length;
    }
    i += length;
  }
  // Holds for empty input and for input made of trimmed characters alone.
  if (begin >= end) return std::nullopt;
  return std::string(bytes.begin() + static_cast<std::ptrdiff_t>(begin),
                     bytes.begin() + static_cast<std::ptrdiff_t>(end));
}

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t code = 0;
    std::size_t length = utf8_length(bytes, i, code);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::optional<std::uint64_t> decode_feature(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8) return std::nullopt;
  std::uint64_t value = 0;
  // The lowest byte comes first: 01 02 and six zeros give 0x0201. Bytes after the eighth are
  // ignored.
  for (std::size_t i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
  return value;
}

std::optional<InclinationRange> decode_inclination_range(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 6) return std::nullopt;
  // The two limits are signed, so a downhill minimum survives: 9c ff is 0xff9c, read as -100,
  // which gives -10.0. The increment is unsigned.
  auto tenths = [&](std::size_t i) { return static_cast<std::int16_t>(u16_at(bytes, i)) / 10.0; };
  return InclinationRange{tenths(0), tenths(2), u16_at(bytes, 4) / 10.0};
}

std::optional<double> decode_weight_kg(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 2) return std::nullopt;
  std::uint16_t raw = u16_at(bytes, 0);
  // Zero counts as no weight; 98 3a is 15000, which gives 75.0 kg.
  if (raw == 0) return std::nullopt;
  return raw / 200.0;  // 0.005 kg steps, without 0.005's rounding
}

void emit_device_search(const EventSink& sink, std::string_view snapshot_json) {
  if (!sink) return;
  try {
    (void)sink("device_search", snapshot_json);
  } catch (...) {
    // Dropped like a refused event: the search carries on.
  }
}

}  // namespace kestrun::hardware
