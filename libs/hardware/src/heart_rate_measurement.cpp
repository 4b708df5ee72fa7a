// Decoding Heart Rate Measurement frames as the Heart Rate Service lays them out.
#include "kestrun/hardware/heart_rate_measurement.hpp"

namespace kestrun::hardware {

namespace {

// Turns the raw bytes of a heart rate notification into a measurement, and that into a rate fit
// for use. The first byte holds flags, which decide where each later field starts, so rate, energy
// and RR intervals must be read in that order. A frame too short for a field its flags announce
// gives an error, not a partial result.
constexpr std::uint8_t rate_is_16_bit = 0x01;
constexpr std::uint8_t contact_detected = 0x02;
constexpr std::uint8_t contact_supported = 0x04;
constexpr std::uint8_t energy_present = 0x08;
constexpr std::uint8_t rr_present = 0x10;

// Low byte first: 2C 01 gives 0x012C, which is 300. Nothing is checked here, so the caller must
// have made sure that i + 1 lies inside the span.
std::uint16_t heart_rate_measurement_u16_at(std::span<const std::uint8_t> bytes, std::size_t i) {
  return static_cast<std::uint16_t>(bytes[i] | bytes[i + 1] << 8);
}

}  // namespace

std::string_view HeartRateFrameError::text() const {
  switch (kind) {
    case Kind::TooShort:
      return "heart rate measurement frame is shorter than its flags declare";
    case Kind::OddRrIntervalBytes:
      return "heart rate measurement frame has an odd number of RR-interval bytes";
  }
  return {};
}

std::string_view HeartRateFrameError::debug_name() const {
  return kind == Kind::TooShort ? "TooShort" : "OddRrIntervalBytes";
}

kestrun::expected<HeartRateMeasurement, HeartRateFrameError> parse_heart_rate_measurement(
    std::span<const std::uint8_t> frame) {
  if (frame.empty()) return kestrun::unexpected(HeartRateFrameError::too_short());
  const std::uint8_t flags = frame[0];
  HeartRateMeasurement out;
  std::size_t at = 0;
  if ((flags & rate_is_16_bit) != 0) {
    if (frame.size() < 3) return kestrun::unexpected(HeartRateFrameError::too_short());
    out.heart_rate_bpm = heart_rate_measurement_u16_at(frame, 1);
    at = 3;
  } else {
    if (frame.size() < 2) return kestrun::unexpected(HeartRateFrameError::too_short());
    out.heart_rate_bpm = frame[1];
    at = 2;
  }
  if ((flags & energy_present) != 0) {
    if (frame.size() < at + 2) return kestrun::unexpected(HeartRateFrameError::too_short());
    out.energy_expended_kj = heart_rate_measurement_u16_at(frame, at);
    at += 2;
  }
  // Without the RR flag, whatever follows is not ours to read.
  if ((flags & rr_present) != 0) {
    // The checks above keep `at` within the frame, so the subtraction cannot wrap. With no bytes
    // left the list stays empty, which is no error.
    if ((frame.size() - at) % 2 != 0) return kestrun::unexpected(HeartRateFrameError::odd_rr_interval_bytes());
    for (; at < frame.size(); at += 2) out.rr_intervals.push_back(heart_rate_measurement_u16_at(frame, at));
  }
  // The detected bit counts only together with the supported bit: flags 0x02 give NotSupported,
  // 0x04 SupportedNotDetected and 0x06 Detected.
  if ((flags & contact_supported) == 0) {
    out.sensor_contact = SensorContact::NotSupported;
  } else {
    out.sensor_contact =
        (flags & contact_detected) != 0 ? SensorContact::Detected : SensorContact::SupportedNotDetected;
  }
  return out;
}

// Gives nothing for a rate of 0, for one above 255, which the returned byte could not hold, and
// for a sensor that can detect contact but reports none. A sensor without contact support keeps
// its rate.
std::optional<std::uint8_t> usable_heart_rate(const HeartRateMeasurement& measurement) {
  const auto bpm = measurement.heart_rate_bpm;
  if (bpm == 0 || bpm > 255 || measurement.sensor_contact == SensorContact::SupportedNotDetected) return std::nullopt;
  return static_cast<std::uint8_t>(bpm);
}

}  // namespace kestrun::hardware
