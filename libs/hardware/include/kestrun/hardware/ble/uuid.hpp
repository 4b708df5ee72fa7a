// 128-bit Bluetooth UUIDs: the 16-bit SIG ids on the Bluetooth base, parsing
// and the 36-character lower-case text form.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrun::hardware {

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  constexpr Uuid() = default;
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // 0000xxxx-0000-1000-8000-00805f9b34fb.
  static constexpr Uuid from_u16(std::uint16_t id) {
    Bytes b{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
            0x80, 0x00, 0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb};
    b[2] = static_cast<std::uint8_t>(id >> 8);
    b[3] = static_cast<std::uint8_t>(id & 0xff);
    return Uuid(b);
  }

  // The hyphenated 36-character form in either case, or a bare 4-digit
  // hexadecimal SIG id ("180d"); nothing for any other text.
  static std::optional<Uuid> parse(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  // The 16-bit id when this UUID lies on the Bluetooth base.
  std::optional<std::uint16_t> short_id() const;
  // "0000180d-0000-1000-8000-00805f9b34fb".
  std::string text() const;

  // Ordered by the 16 bytes, most significant first.
  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace kestrun::hardware
