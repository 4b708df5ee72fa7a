// Virtual gearing: 24 virtual gears over the bike's real drive ratio, which
// is estimated once per ride from the trainer's readings, the one-time hint
// that suggests shifting, and the gears part of the ride view.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kestrun/hardware/readings.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/unions.hpp"

namespace kestrun::client {

// Wheel turns per crank turn of gears 1 to 24.
inline constexpr std::array<double, 24> GEAR_RATIOS = {0.75, 0.87, 0.99, 1.11, 1.23, 1.38, 1.53, 1.68,
                                                        1.86, 2.04, 2.22, 2.4,  2.61, 2.82, 3.03, 3.24,
                                                        3.49, 3.74, 3.99, 4.24, 4.54, 4.84, 5.14, 5.49};
inline constexpr std::uint8_t GEAR_COUNT = GEAR_RATIOS.size();
inline constexpr std::uint8_t START_GEAR = 12;
inline constexpr double FALLBACK_DRIVE_RATIO = 2.4;

// The ratio of `gear`; 0 counts as 1, past the last as the last.
double gear_ratio(std::uint8_t gear);
// The gear whose ratio is nearest `ratio`, the lower one on a tie.
std::uint8_t nearest_gear(double ratio);

// Whether the cranks are turning, from readings and the snapshot ticks at
// which they were taken.
struct PedallingTracker {
  std::optional<std::uint16_t> last_crank_count;
  std::optional<std::uint64_t> last_turn_tick;
  std::optional<std::uint64_t> last_reading_tick;
  bool last_turned = false;

  // Notes one reading at `tick`: the cranks turned when the count moved
  // (or is the first), or, without a count, when the cadence is above 0.
  void note(std::uint64_t tick, const hardware::TrainerReading& reading);
  // A turn at most 50 ticks ago.
  bool pedalling(std::uint64_t tick) const;
  // 0 pedalling; 2 when the last reading turned the cranks and is 51 or
  // more ticks old (the readings stopped); else 1 (stopped pedalling).
  std::uint8_t state(std::uint64_t tick) const;
};

struct DriveRatio {
  // Agreement of the samples within `tolerance` × median, and the median.
  static std::pair<bool, double> accept(std::span<const double> samples, double tolerance);
};

// The once-per-ride estimate of the real drive ratio: by wheel and crank
// revolution data when the trainer sends them, else by speed and cadence.
struct DriveRatioEstimator {
  bool done = false;
  // Speed method.
  std::optional<std::uint64_t> first_sample_tick;
  std::vector<double> samples;
  // Revolution method.
  bool revolution_data_seen = false;
  std::optional<std::uint64_t> first_revolution_tick;
  std::uint32_t wheel_revolutions = 0;
  std::uint16_t wheel_time = 0;
  std::uint16_t crank_revolutions = 0;
  std::uint16_t crank_time = 0;
  std::uint64_t wheel_revolutions_sum = 0;
  std::uint64_t wheel_time_sum = 0;
  std::uint64_t crank_revolutions_sum = 0;
  std::uint64_t crank_time_sum = 0;

  // Feeds one reading; answers the finished estimate (the ratio when it was
  // agreed and lies in 1.0..6.0, else 2.4) once, then nothing ever again.
  std::optional<double> median_ratio(std::uint64_t tick, const hardware::TrainerReading& reading, bool pedalling);

 private:
  void reset();
};

// The trainer stands at its limit: this gear is no easier (or no harder)
// than the last.
enum class GearLimit : std::uint8_t { NoEasier, NoHarder };
constexpr auto json_words(GearLimit) { return wire::words("GearLimit", "no_easier", "no_harder"); }

// The gears part of the ride view; also the snapshot's "gears".
struct GearsView {
  using Limit = GearLimit;

  std::uint8_t gear = START_GEAR;
  bool erg = false;   // the demand is a target power
  bool hint = false;  // the shift hint shows
  std::optional<Limit> at_limit;

  static constexpr auto json = wire::record(
      "GearsView", wire::field("gear", &GearsView::gear), wire::field("erg", &GearsView::erg),
      wire::field("hint", &GearsView::hint), wire::field("at_limit", &GearsView::at_limit, wire::omit_absent));

  friend bool operator==(const GearsView&, const GearsView&) = default;
};

// "no_easier" or "no_harder".
const char* limit_word(GearsView::Limit limit);

// One ride's virtual gearing.
struct GearingState {
  enum class Hint : std::uint8_t { Watching = 0, Showing = 1, Done = 2 };

  std::uint8_t gear = START_GEAR;
  bool shifted = false;
  double estimate = FALLBACK_DRIVE_RATIO;
  PedallingTracker pedalling;
  DriveRatioEstimator estimator;
  Hint hint = Hint::Watching;
  std::uint64_t hint_shown_at = 0;
  std::optional<std::uint64_t> low_cadence_since;

  // A ride's gearing at gear 12 and ratio 2.4; the hint may be done already.
  static GearingState start(bool hint_done);

  // One shift, within gears 1 to 24; it ends the hint for the ride.
  void shift(hardware::Shift direction);
  // The ratio of the current gear.
  double current_ratio() const { return gear_ratio(gear); }
  // One reading of the trainer at the snapshot `tick` that drained it. When
  // the estimate finishes, the gear moves so the rider keeps the felt gear.
  void estimate_drive_ratio(std::uint64_t tick, const hardware::TrainerReading& reading);
  // Once per snapshot while gearing is active; answers whether the hint shows.
  bool update_hint(bool started, std::uint8_t cadence_rpm, float gradient_pct, std::uint64_t tick);
};

}  // namespace kestrun::client
