/*
 * Decodes values read from a trainer's characteristics and renders the collected facts as debug
 * text. The decoders take raw bytes and return nullopt when the length or content does not fit, so
 * callers need no separate length check. Multi-byte numbers are read with the low byte first.
 * ServedAttributes gathers the UUIDs from a peripheral's services, and its debug text is nested
 * inside that of ConnectionFacts.
 */
#include "kestrun/hardware/device_information.hpp"

#include "kestrun/wire/display.hpp"
#include "kestrun/wire/utf8.hpp"

#include <cstddef>
#include <string>

namespace kestrun::hardware {

namespace {

using wire::DebugStruct;

std::string uuid_set_text(const std::set<Uuid>& uuids) {
  std::string out = "{";
  for (const auto& uuid : uuids) {
    // The opening brace already counts as one character, so a longer string means an entry has
    // been written and a separator is due.
    if (out.size() > 1) out += ", ";
    out += uuid.text();
  }
  return out + "}";
}

// T has to offer debug_text() itself.
template <class T>
std::string optional_record(const std::optional<T>& value) {
  return value ? "Some(" + value->debug_text() + ")" : "None";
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

// The caller must make sure that i + 1 is in range. Bytes F4 01 give 0x01F4, or 500.
std::uint16_t u16_at(std::span<const std::uint8_t> bytes, std::size_t i) {
  return static_cast<std::uint16_t>(bytes[i] | bytes[i + 1] << 8);
}

}  // namespace

// Secondary services are left out along with their characteristics. Sets merge a UUID that several
// services share.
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

// Trims whitespace and NUL from both ends but keeps what lies between: " KR 1" followed by two
// NULs becomes "KR 1". One malformed UTF-8 sequence rejects the whole value.
std::optional<std::string> decode_identity_text(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Offsets of the first kept character and one past the last.
  std::size_t begin = bytes.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const auto decoded = wire::decode_utf8(text, i);
    if (!decoded) return std::nullopt;
    if (!trimmed(decoded->code_point)) {
      // The size serves as the mark for nothing kept yet, so begin is set once while end moves on
      // with each kept character.
      if (begin == bytes.size()) begin = i;
      end = i + decoded->length;
    }
    i += decoded->length;
  }
  // Empty or blank input leaves begin at the size and end at 0.
  if (begin >= end) return std::nullopt;
  return std::string(bytes.begin() + static_cast<std::ptrdiff_t>(begin),
                     bytes.begin() + static_cast<std::ptrdiff_t>(end));
}

std::optional<std::uint64_t> decode_feature(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8) return std::nullopt;
  std::uint64_t value = 0;
  // Each byte is widened before the shift, which reaches 56 bits and would overflow an int. Bytes
  // past the eighth are ignored.
  for (std::size_t i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
  return value;
}

std::optional<InclinationRange> decode_inclination_range(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 6) return std::nullopt;
  // The limits are signed so that they can describe a descent: bytes 9C FF are -100, or -10.0
  // percent. The increment below stays unsigned.
  auto tenths = [&](std::size_t i) { return static_cast<std::int16_t>(u16_at(bytes, i)) / 10.0; };
  return InclinationRange{tenths(0), tenths(2), u16_at(bytes, 4) / 10.0};
}

// Needs exactly two bytes, and zero means no weight. A raw 15000 gives 75.0 kg.
std::optional<double> decode_weight_kg(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 2) return std::nullopt;
  std::uint16_t raw = u16_at(bytes, 0);
  if (raw == 0) return std::nullopt;
  return raw / 200.0;  // 0.005 kg steps, without 0.005's rounding
}

}  // namespace kestrun::hardware
