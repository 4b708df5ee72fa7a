// Heart Rate Measurement frames (characteristic 0x2A37), decoded: shared by
// the strap's notifications and the simulated monitor's script.
#pragma once

#include "kestrun/expected.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kestrun::hardware {

enum class SensorContact : std::uint8_t { NotSupported, SupportedNotDetected, Detected };

struct HeartRateMeasurement {
  std::uint16_t heart_rate_bpm = 0;
  std::optional<std::uint16_t> energy_expended_kj;
  std::vector<std::uint16_t> rr_intervals;  // 1/1024 s, in frame order
  SensorContact sensor_contact = SensorContact::NotSupported;

  friend bool operator==(const HeartRateMeasurement&, const HeartRateMeasurement&) = default;
};

struct HeartRateFrameError {
  enum class Kind : std::uint8_t { TooShort, OddRrIntervalBytes };
  Kind kind = Kind::TooShort;

  static HeartRateFrameError too_short() { return {Kind::TooShort}; }
  static HeartRateFrameError odd_rr_interval_bytes() { return {Kind::OddRrIntervalBytes}; }
  // "heart rate measurement frame is shorter than its flags declare", …
  std::string_view text() const;
  // "TooShort", "OddRrIntervalBytes".
  std::string_view debug_name() const;
  friend bool operator==(const HeartRateFrameError&, const HeartRateFrameError&) = default;
};

kestrun::expected<HeartRateMeasurement, HeartRateFrameError> parse_heart_rate_measurement(
    std::span<const std::uint8_t> frame);

// What a decoded frame tells the rider: the rate when it is 1-255 bpm and
// the strap does not say it has lost skin contact; none otherwise.
std::optional<std::uint8_t> usable_heart_rate(const HeartRateMeasurement& measurement);

}  // namespace kestrun::hardware
