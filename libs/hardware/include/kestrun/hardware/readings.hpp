// The values the device sessions hand to the ride: one trainer measurement,
// one heart-rate frame, one shift of the virtual gears and one shifter event.
#pragma once

#include <cstdint>
#include <optional>

#include "kestrun/wire/unions.hpp"

namespace kestrun::hardware {

// Cycling Power wheel revolution data, passed through as the sensor sent it.
struct WheelRevolutions {
  std::uint32_t cumulative = 0;
  std::uint16_t last_event_time = 0;  // 1/2048 s

  friend bool operator==(const WheelRevolutions&, const WheelRevolutions&) = default;
};

// One trainer measurement notification, decoded.
struct TrainerReading {
  std::optional<double> speed_mps;  // Indoor Bike Data only
  std::optional<WheelRevolutions> wheel_revolutions;
  std::optional<std::uint16_t> crank_revolutions;  // Cycling Power only
  std::optional<std::uint16_t> crank_event_time;   // 1/1024 s; present exactly with crank_revolutions
  std::uint16_t power_w = 0;                       // never negative
  std::uint8_t cadence_rpm = 0;                    // held from earlier frames when a frame has none

  friend bool operator==(const TrainerReading&, const TrainerReading&) = default;
};

// One heart-rate frame; empty when the frame carried no usable rate.
struct HeartRateReading {
  std::optional<std::uint8_t> bpm;

  friend bool operator==(const HeartRateReading&, const HeartRateReading&) = default;
};

// A shift of the virtual gears; the values are the shifter's button codes.
enum class Shift : std::uint8_t { Easier = 0, Harder = 1 };
constexpr auto json_words(Shift) { return wire::words("Shift", "easier", "harder"); }

// One event of a held shifter: a button press (its code, a Shift value) or
// a battery level in percent.
struct ShifterEvent {
  enum class Tag : std::uint8_t { Press = 0, Battery = 1 };
  Tag tag = Tag::Press;
  std::uint8_t value = 0;

  static ShifterEvent press(std::uint8_t code) { return {Tag::Press, code}; }
  static ShifterEvent battery(std::uint8_t level) { return {Tag::Battery, level}; }
  friend bool operator==(const ShifterEvent&, const ShifterEvent&) = default;
};

}  // namespace kestrun::hardware
