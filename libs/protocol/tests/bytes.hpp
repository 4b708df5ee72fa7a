// Little-endian byte strings built by hand, so the tests state the wire
// layout themselves rather than borrowing the encoder's.
#pragma once

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

namespace kestrun::protocol::testing {

struct Bytes {
  std::vector<std::uint8_t> v;

  Bytes& u8(std::uint8_t x) {
    v.push_back(x);
    return *this;
  }
  Bytes& u16(std::uint16_t x) { return le(x, 2); }
  Bytes& u32(std::uint32_t x) { return le(x, 4); }
  Bytes& u64(std::uint64_t x) { return le(x, 8); }
  Bytes& f32(float x) { return le(std::bit_cast<std::uint32_t>(x), 4); }
  Bytes& f64(double x) { return le(std::bit_cast<std::uint64_t>(x), 8); }
  Bytes& text(std::string_view s) {
    v.insert(v.end(), s.begin(), s.end());
    return *this;
  }
  Bytes& raw(std::initializer_list<std::uint8_t> b) {
    v.insert(v.end(), b.begin(), b.end());
    return *this;
  }
  Bytes& append(const Bytes& other) {
    v.insert(v.end(), other.v.begin(), other.v.end());
    return *this;
  }
  std::span<const std::uint8_t> span() const { return v; }

 private:
  Bytes& le(std::uint64_t x, int width) {
    for (int i = 0; i < width; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
    return *this;
  }
};

// A snapshot header: rider count and progress flags, the rest fixed.
inline Bytes snapshot_header(std::uint32_t riders, std::uint8_t progress_flags = 0, std::uint64_t tick = 7) {
  Bytes b;
  b.u64(tick).u32(riders).u8(128).u16(21).u32(1500).u32(40).u8(25).u16(90).u8(3).u8(progress_flags);
  return b;
}

// The 36 fixed bytes of a rider record.
inline Bytes rider_fixed(std::uint8_t flags, std::uint64_t id = 9, double distance_m = 1234.5,
                         float speed_ms = 10.25F, float elevation_m = 88.0F) {
  Bytes b;
  b.u64(id).f64(distance_m).f32(speed_ms).f32(elevation_m).f32(-2.5F).f32(0.75F).u16(250).u8(91).u8(flags);
  return b;
}

// A frame around a payload: length (payload + 1), kind, payload.
inline Bytes frame_of(std::uint8_t kind, std::span<const std::uint8_t> payload) {
  Bytes b;
  b.u32(static_cast<std::uint32_t>(payload.size() + 1)).u8(kind);
  b.v.insert(b.v.end(), payload.begin(), payload.end());
  return b;
}

inline Bytes frame_of(std::uint8_t kind, std::string_view payload) {
  Bytes p;
  p.text(payload);
  return frame_of(kind, p.span());
}

}  // namespace kestrun::protocol::testing
