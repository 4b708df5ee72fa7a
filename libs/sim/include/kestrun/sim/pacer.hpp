// Riding physics: the resistive force a rider meets, a time-stepped
// integrator of speed and distance, and the built-in pacers' laps.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/expected.hpp"
#include "kestrun/sim/route.hpp"

namespace kestrun::sim {

// Why `RiderPhysics::create` refused a profile; the values are the error
// codes other layers see.
enum class RiderPhysicsError : std::uint8_t {
  Mass = 0,           // a mass is not finite and positive
  DragArea = 1,       // `cda` is not finite and positive
  Rolling = 2,        // `crr` is not finite and positive
  Drivetrain = 3,     // `drivetrain_eff` is not finite and positive
  FtpOutOfRange = 4,  // an FTP outside 50..1000 W
};

std::string_view text(RiderPhysicsError error);

// The body a rider or pacer brings to the force model.
struct RiderPhysics {
  std::string name;
  double rider_kg = 0.0;
  double bike_kg = 0.0;
  double cda = 0.0;  // drag area, m²
  double crr = 0.0;  // rolling-resistance coefficient
  double drivetrain_eff = 0.0;
  std::optional<std::uint16_t> ftp_w;

  // A checked profile (`new` elsewhere; a keyword here).
  static expected<RiderPhysics, RiderPhysicsError> create(std::string name, double rider_kg,
                                                         double bike_kg, double cda, double crr,
                                                         double drivetrain_eff,
                                                         std::optional<std::uint16_t> ftp_w);

  // The ridden profile from the two masses the rider gave: missing masses
  // become 75 and 10 kg, both are clamped to a plausible range, and the drag
  // area scales with the rider's mass.
  static RiderPhysics from_masses(double rider_kg, double bike_kg);

  friend bool operator==(const RiderPhysics&, const RiderPhysics&) = default;
};

// The one body every built-in pacer rides with.
RiderPhysics default_pacer_profile();

struct BuiltInPacer {
  std::string_view id;
  std::string_view name;
  double w_per_kg = 0.0;
};

inline constexpr std::array<BuiltInPacer, 6> built_in_pacers{{
    {"yarvo", "Yarvo", 1.5},
    {"kelpin", "Kelpin", 2.0},
    {"dashu", "Dashu", 2.5},
    {"tremlo", "Tremlo", 3.0},
    {"ombrik", "Ombrik", 3.5},
    {"falsto", "Falsto", 4.0},
}};

// A pacer's constant power: its W/kg on the default body, halves rounded
// away from zero.
std::uint16_t pacer_power_w(const BuiltInPacer& pacer);

// Nothing for a grade that is not finite; otherwise the grade within ±40 %.
std::optional<double> clamp_grade(double grade_pct);

// Air, gravity and rolling resistance in newtons. `draft` scales the air
// term only, and counts when 0 < draft <= 1. The grade is used as given.
double resistive_force(const RiderPhysics& profile, double grade_pct, double speed_ms,
                       double draft);

struct RiderState {
  double distance_m = 0.0;
  double speed_ms = 0.0;

  friend bool operator==(const RiderState&, const RiderState&) = default;
};

// Integrates a rider at constant power, grade and draft over `duration`, in
// 50 ms steps and a shorter last one. The speed never goes negative.
RiderState advance_rider(const RiderPhysics& profile, std::uint16_t power_w,
                         std::chrono::nanoseconds duration, double distance_m, double speed_ms,
                         double grade_pct, double draft);

struct LapPoint {
  double t_s = 0.0;
  double distance_m = 0.0;

  friend bool operator==(const LapPoint&, const LapPoint&) = default;
};

enum class TimelineError : std::uint8_t { Empty, NotMonotonic };

std::string_view text(TimelineError error);

// A lap as a time-to-distance table, strictly rising in time; a looping one
// repeats after its last point.
class LapTimeline {
 public:
  // `new` elsewhere; a keyword here.
  static expected<LapTimeline, TimelineError> create(std::vector<LapPoint> points, bool loops);

  const std::vector<LapPoint>& points() const { return points_; }
  bool loops() const { return loops_; }

  // The distance at time `t_s`, wrapped into the lap when it loops and held
  // at the ends when it does not.
  double position_at(double t_s) const;

  friend bool operator==(const LapTimeline&, const LapTimeline&) = default;

 private:
  LapTimeline(std::vector<LapPoint> points, bool loops)
      : points_(std::move(points)), loops_(loops) {}

  std::vector<LapPoint> points_;
  bool loops_ = false;
};

// The longest lap a pacer is given: one that has not ended after this much
// simulated time is taken to have stalled.
inline constexpr double max_lap_time_s = 24.0 * 3600.0;

struct SimulatedLap {
  std::vector<LapPoint> points;
  double end_speed_ms = 0.0;
  double lap_time_s = 0.0;
};

// One lap at constant power in 50 ms steps, from distance 0 at
// `start_speed_ms`. Nothing when the lap would not end within
// `max_lap_time_s` (the rider stalls on a climb it cannot hold).
std::optional<SimulatedLap> simulate_lap(const SimRoute& route, std::uint16_t power_w,
                                         const RiderPhysics& profile, double start_speed_ms);

struct SolvedLap {
  LapTimeline lap;
  double lap_duration_s = 0.0;
};

// The steady lap on a looping route: laps are ridden again from the last
// lap's end speed until the start and end speeds agree (at most 21 laps).
// Nothing on a route that does not loop or when a lap stalls.
std::optional<SolvedLap> solve_lap(const SimRoute& route, std::uint16_t power_w,
                                   const RiderPhysics& profile);

struct PacerRosterEntry {
  std::string id;
  std::string name;
  double w_per_kg = 0.0;
  LapTimeline lap;
  double lap_duration_s = 0.0;
};

// The built-in pacers with a lap on a looping route, in table order; empty
// when the route does not loop. A pacer that stalls is left out.
std::vector<PacerRosterEntry> pacer_roster(const SimRoute& route);

}  // namespace kestrun::sim
