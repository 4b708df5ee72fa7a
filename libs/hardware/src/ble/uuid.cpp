/*
 * Converts Bluetooth UUIDs between text and bytes. Parsing takes either four hex digits, expanded
 * through from_u16, or the 36-character dashed form, and gives nullopt for other input; short_id
 * undoes the expansion.
 */
#include "kestrun/hardware/ble/uuid.hpp"
#include "kestrun/wire/digest.hpp"

#include <cstddef>

namespace kestrun::hardware {

namespace {

int uuid_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() == 4) {
    unsigned id = 0;
    for (char c : text) {
      int d = uuid_hex_digit(c);
      if (d < 0) return std::nullopt;
      id = id * 16 + static_cast<unsigned>(d);
    }
    return from_u16(static_cast<std::uint16_t>(id));
  }
  if (text.size() != 36) return std::nullopt;
  Bytes bytes{};
  std::size_t out = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int high = uuid_hex_digit(text[i]);
    // Reading i + 1 stays in range because the digit groups have even lengths: a pair never
    // straddles a dash, and the last one starts at 34.
    int low = uuid_hex_digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[out++] = static_cast<std::uint8_t>(high * 16 + low);
    i += 2;
  }
  return Uuid(bytes);
}

// Bytes 2 and 3 carry the short value; the rest must equal the expansion of zero. Bytes 0x18 and
// 0x26 there give 0x1826.
std::optional<std::uint16_t> Uuid::short_id() const {
  Uuid base = from_u16(0);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    if (i == 2 || i == 3) continue;
    if (bytes_[i] != base.bytes_[i]) return std::nullopt;
  }
  return static_cast<std::uint16_t>(bytes_[2] << 8 | bytes_[3]);
}

std::string Uuid::text() const { return wire::uuid_text(bytes_); }

}  // namespace kestrun::hardware
