// The trainer reading that the workout player and the ramp tracker see on
// each ride tick.
#pragma once

#include <cstdint>

namespace kestrun::workout {

// How recent the trainer's readings are (the ride core judges it).
enum class Freshness : std::uint8_t {
  fresh,            // a live reading within the last 50 ticks
  no_live_reading,  // none within 50 ticks, and the latest, if any, was not live
  silent,           // the latest was live, and nothing has come for over 50 ticks
};

struct PlayerReading {
  std::uint16_t power_w = 0;
  std::uint8_t cadence_rpm = 0;
  Freshness freshness = Freshness::no_live_reading;

  friend bool operator==(const PlayerReading&, const PlayerReading&) = default;
};

}  // namespace kestrun::workout
