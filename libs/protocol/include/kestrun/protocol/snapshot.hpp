// The binary rider snapshot (frame kind 1): a 28-byte header and one
// record per rider, read in one bounds-checked pass over the payload.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kestrun/expected.hpp"
#include "kestrun/protocol/errors.hpp"
#include "kestrun/protocol/messages.hpp"

namespace kestrun::protocol {

inline constexpr std::size_t SNAPSHOT_HEADER_BYTES = 28;
// The fixed part of a rider record; extras follow as its flags announce.
inline constexpr std::size_t RIDER_RECORD_BYTES = 36;

// Bits of a rider record's flags byte.
namespace rider_flags {
inline constexpr std::uint8_t dropped = 1U << 0;
inline constexpr std::uint8_t name = 1U << 1;
inline constexpr std::uint8_t ftp = 1U << 2;
inline constexpr std::uint8_t kit = 1U << 3;
inline constexpr std::uint8_t level = 1U << 4;
inline constexpr std::uint8_t country = 1U << 5;
inline constexpr std::uint8_t live_figures = 1U << 6;
inline constexpr std::uint8_t second_flags = 1U << 7;
// The only bit of the second flags byte.
inline constexpr std::uint8_t set_mark = 1U << 0;
}  // namespace rider_flags

// Bits of the header's progress flags byte.
namespace progress_flags {
inline constexpr std::uint8_t earning_paused = 1U << 0;
inline constexpr std::uint8_t earning_capped = 1U << 1;
}  // namespace progress_flags

// Little-endian reads over a payload that never look past its end; a short
// read is `Truncated` (the width wanted, the bytes left).
class SnapshotReader {
 public:
  explicit SnapshotReader(std::span<const std::uint8_t> payload) noexcept : bytes_(payload) {}

  std::size_t position() const noexcept { return pos_; }
  std::size_t remaining() const noexcept { return bytes_.size() - pos_; }

  expected<std::uint8_t, DecodeError> read_u8();
  expected<std::uint16_t, DecodeError> read_u16();
  expected<std::uint32_t, DecodeError> read_u32();
  expected<std::uint64_t, DecodeError> read_u64();
  // A finite float; otherwise `NotFinite` naming `field`.
  expected<float, DecodeError> read_finite_f32(std::string_view field);
  expected<double, DecodeError> read_finite_f64(std::string_view field);
  expected<KitChoiceWire, DecodeError> read_kit();
  // A length byte (at most 32) and that many bytes of UTF-8.
  expected<std::string, DecodeError> read_name();
  // Two bytes, each a capital letter A to Z.
  expected<std::array<std::uint8_t, 2>, DecodeError> read_country();

 private:
  bool has(std::size_t n) const noexcept { return remaining() >= n; }
  DecodeError short_read(std::size_t n) const;
  template <class T>
  T take() noexcept;

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// The payload of a kind-1 frame as a snapshot; a snapshot that breaks any
// rule is refused whole.
expected<Snapshot, DecodeError> decode_snapshot(std::span<const std::uint8_t> payload);

// One rider record at the reader's position, which it advances.
expected<RiderStateWire, DecodeError> decode_rider_state(SnapshotReader& reader);

}  // namespace kestrun::protocol
