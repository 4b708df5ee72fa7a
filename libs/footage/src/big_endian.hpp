// Reads big-endian numbers from bytes in place; every read is checked
// against the end, so a short box or item gives nothing instead of a read
// past it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace kestrun::footage::detail {

class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t size() const { return bytes_.size(); }
  std::span<const std::uint8_t> bytes() const { return bytes_; }

  // Whether `count` bytes from `at` lie inside, without wrap-around.
  bool fits(std::uint64_t at, std::uint64_t count) const { return at <= bytes_.size() && count <= bytes_.size() - at; }

  std::optional<std::uint8_t> u8(std::uint64_t at) const {
    if (!fits(at, 1)) return std::nullopt;
    return bytes_[at];
  }
  std::optional<std::uint16_t> u16(std::uint64_t at) const {
    if (!fits(at, 2)) return std::nullopt;
    return static_cast<std::uint16_t>(number(at, 2));
  }
  std::optional<std::uint32_t> u32(std::uint64_t at) const {
    if (!fits(at, 4)) return std::nullopt;
    return static_cast<std::uint32_t>(number(at, 4));
  }
  std::optional<std::int32_t> i32(std::uint64_t at) const {
    if (!fits(at, 4)) return std::nullopt;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(number(at, 4)));
  }
  std::optional<std::uint64_t> u64(std::uint64_t at) const {
    if (!fits(at, 8)) return std::nullopt;
    return number(at, 8);
  }
  // Bytes [at, at + count), or nothing when they do not all fit.
  std::optional<std::span<const std::uint8_t>> slice(std::uint64_t at, std::uint64_t count) const {
    if (!fits(at, count)) return std::nullopt;
    return bytes_.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(count));
  }

 private:
  std::uint64_t number(std::uint64_t at, int width) const {
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | bytes_[static_cast<std::size_t>(at) + i];
    return v;
  }

  std::span<const std::uint8_t> bytes_;
};

}  // namespace kestrun::footage::detail
