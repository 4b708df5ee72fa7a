// Force model, integrator and pacer laps. Times are summed by repeated
// addition of the step and the step is counted in nanoseconds, so a lap's
// table is the same on every machine that builds it.
#include "kestrun/sim/pacer.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <utility>

namespace kestrun::sim {
namespace {

using std::chrono::nanoseconds;

constexpr double kGravity = 9.80665;
constexpr double kHalfAirDensity = 0.6125;
// `kStep` and `kStepS` are the same 50 ms in two forms and must change together: the integrator
// counts in one, the lap table in the other.
constexpr nanoseconds kStep{50'000'000};
constexpr double kStepS = 0.05;
// 24 hours at 20 steps a second make 1,728,000 steps. The assertion below keeps this count in line
// with the published time limit.
constexpr std::uint64_t kMaxLapSteps = 24 * 3600 * 20;
static_assert(static_cast<double>(kMaxLapSteps) * kStepS == max_lap_time_s);

bool finite_positive(double v) { return std::isfinite(v) && v > 0.0; }

}  // namespace

std::string_view text(RiderPhysicsError error) {
  switch (error) {
    case RiderPhysicsError::Mass:
      return "the rider and bike masses must be finite and positive";
    case RiderPhysicsError::DragArea:
      return "the drag area must be finite and positive";
    case RiderPhysicsError::Rolling:
      return "the rolling resistance must be finite and positive";
    case RiderPhysicsError::Drivetrain:
      return "the drivetrain efficiency must be finite and positive";
    case RiderPhysicsError::FtpOutOfRange:
      return "the FTP must lie within 50..1000 W";
  }
  return "unknown rider profile error";
}

// The first broken rule is the one reported, masses before the rest. An absent FTP passes; a given
// one may be exactly 50 or 1000.
expected<RiderPhysics, RiderPhysicsError> RiderPhysics::create(
    std::string name, double rider_kg, double bike_kg, double cda, double crr,
    double drivetrain_eff, std::optional<std::uint16_t> ftp_w) {
  if (!finite_positive(rider_kg) || !finite_positive(bike_kg)) {
    return unexpected(RiderPhysicsError::Mass);
  }
  if (!finite_positive(cda)) return unexpected(RiderPhysicsError::DragArea);
  if (!finite_positive(crr)) return unexpected(RiderPhysicsError::Rolling);
  if (!finite_positive(drivetrain_eff)) return unexpected(RiderPhysicsError::Drivetrain);
  if (ftp_w && (*ftp_w < 50 || *ftp_w > 1000)) return unexpected(RiderPhysicsError::FtpOutOfRange);
  return RiderPhysics{std::move(name), rider_kg, bike_kg, cda, crr, drivetrain_eff, ftp_w};
}

RiderPhysics RiderPhysics::from_masses(double rider_kg, double bike_kg) {
  // Non-finite masses are replaced before clamping, since a NaN would pass through `clamp`
  // unchanged. An infinite rider mass thus becomes 75 kg, not the 200 kg limit.
  double rider = std::isfinite(rider_kg) ? rider_kg : 75.0;
  double bike = std::isfinite(bike_kg) ? bike_kg : 10.0;
  rider = std::clamp(rider, 35.0, 200.0);
  bike = std::clamp(bike, 5.0, 20.0);
  // The drag area grows more slowly than the mass: 75 kg gives 0.32, and twice that, 150 kg, gives
  // about 0.43.
  const double cda = 0.32 * std::pow(rider / 75.0, 0.425);
  auto profile = create("ridden", rider, bike, cda, 0.005, 1.0, std::nullopt);
  // A clamped profile is always a valid one.
  assert(profile.has_value());
  return *std::move(profile);
}

// Built directly, without the checks of `create`, so any new value here has to satisfy those rules
// by hand.
RiderPhysics default_pacer_profile() {
  return RiderPhysics{"Pacer", 75.0, 8.0, 0.32, 0.005, 1.0, std::uint16_t{250}};
}

std::uint16_t pacer_power_w(const BuiltInPacer& pacer) {
  // At 2.5 W/kg the 75 kg rider needs 187.5 W, which rounds to 188. The clamp comes before the
  // cast because converting a double beyond the 16-bit range is undefined.
  const double power = std::round(default_pacer_profile().rider_kg * pacer.w_per_kg);
  return static_cast<std::uint16_t>(std::clamp(power, 0.0, 65535.0));
}

std::optional<double> clamp_grade(double grade_pct) {
  if (!std::isfinite(grade_pct)) return std::nullopt;
  return std::clamp(grade_pct, -40.0, 40.0);
}

// The result is in newtons and turns negative on a descent steep enough to outweigh air and
// rolling drag, which makes `advance_rider` speed up. For 83 kg on the flat at 10 m/s with the
// default pacer's values, air gives 19.6 N and rolling about 4.1 N.
double resistive_force(const RiderPhysics& profile, double grade_pct, double speed_ms,
                       double draft) {
  const double m = profile.rider_kg + profile.bike_kg;
  const double theta = std::atan(grade_pct / 100.0);
  // A draft factor outside the range above 0 up to 1, NaN included, counts as no draft.
  const double d = draft > 0.0 && draft <= 1.0 ? draft : 1.0;
  const double air = profile.cda * kHalfAirDensity * d * speed_ms * speed_ms;
  return air + (m * kGravity * std::sin(theta) + m * kGravity * std::cos(theta) * profile.crr);
}

// Steps the rider through `duration` with power, grade and draft held constant, so a caller on
// changing ground must pass short durations. A zero or negative duration returns the state
// unchanged.
RiderState advance_rider(const RiderPhysics& profile, std::uint16_t power_w,
                         std::chrono::nanoseconds duration, double distance_m, double speed_ms,
                         double grade_pct, double draft) {
  const double m = profile.rider_kg + profile.bike_kg;
  double x = distance_m;
  double v = speed_ms;
  nanoseconds remaining = std::max(duration, nanoseconds::zero());
  while (remaining > nanoseconds::zero()) {
    // The last step takes what is left: 120 ms runs as 50, 50 and 20 ms.
    const nanoseconds step = std::min(remaining, kStep);
    remaining -= step;
    const double dt = static_cast<double>(step.count()) / 1e9;
    // Below 0.5 m/s the drive is that of 0.5 m/s, so a rider can start.
    const double drive = static_cast<double>(power_w) * profile.drivetrain_eff / std::fmax(v, 0.5);
    const double a = (drive - resistive_force(profile, grade_pct, v, draft)) / m;
    // Speed is updated first and the distance then uses the new speed; swapping the two lines
    // would change every lap table. The floor at zero keeps a rider on a climb from rolling
    // backwards.
    v = std::fmax(0.0, v + a * dt);
    x = x + v * dt;
  }
  return {x, v};
}

std::string_view text(TimelineError error) {
  switch (error) {
    case TimelineError::Empty:
      return "Empty";
    case TimelineError::NotMonotonic:
      return "NotMonotonic";
  }
  return "unknown timeline error";
}

expected<LapTimeline, TimelineError> LapTimeline::create(std::vector<LapPoint> points,
                                                         bool loops) {
  if (points.empty()) return unexpected(TimelineError::Empty);
  for (std::size_t i = 1; i < points.size(); ++i) {
    // Written as a negation so that a NaN time is refused too. Strictly rising times also keep the
    // divisor in `position_at` above zero.
    if (!(points[i].t_s > points[i - 1].t_s)) return unexpected(TimelineError::NotMonotonic);
  }
  return LapTimeline(std::move(points), loops);
}

double LapTimeline::position_at(double t_s) const {
  const LapPoint& first = points_.front();
  const LapPoint& last = points_.back();
  double t = t_s;
  const double span = last.t_s - first.t_s;
  if (loops_ && span > 0.0) {
    // `fmod` keeps the sign of its first operand, so times before the start need one span added.
    // On a table from 0 to 100 s, -30 becomes 70 and 250 becomes 50, while exactly 100 wraps to 0.
    double r = std::fmod(t - first.t_s, span);
    if (r < 0.0) r += span;
    t = first.t_s + r;
  }
  // A NaN must stop here: the search below would return the first point, and stepping back from it
  // would leave the table.
  if (t <= first.t_s || std::isnan(t)) return first.distance_m;
  if (t >= last.t_s) return last.distance_m;
  // Finds the first point later than `t`. The two returns above leave `t` strictly inside the
  // table, so both neighbours exist.
  const auto after = std::partition_point(points_.begin(), points_.end(),
                                          [t](const LapPoint& p) { return p.t_s <= t; });
  const LapPoint& p0 = *(after - 1);
  const LapPoint& p1 = *after;
  return p0.distance_m + (p1.distance_m - p0.distance_m) * (t - p0.t_s) / (p1.t_s - p0.t_s);
}

// Rides the route once from distance 0, one table point per step, with the grade read where each
// step begins. There is no lap when the rider stalls or reaches the step limit. An empty route
// gives a single point at time 0 and the starting speed.
std::optional<SimulatedLap> simulate_lap(const SimRoute& route, std::uint16_t power_w,
                                         const RiderPhysics& profile, double start_speed_ms) {
  const double length = route.points.empty() ? 0.0 : route.points.back().distance_m;
  SimulatedLap lap;
  lap.points.push_back({0.0, 0.0});
  double t = 0.0;
  double x = 0.0;
  double v = start_speed_ms;
  std::uint64_t steps = 0;
  while (x < length) {
    if (steps == kMaxLapSteps) return std::nullopt;
    ++steps;
    const double grade = grade_at(route, x);
    const RiderState next = advance_rider(profile, power_w, kStep, x, v, grade, 1.0);
    if (next.distance_m >= length) {
      const double moved = next.distance_m - x;
      // The last step is cut in proportion to the distance still missing. With 0.2 m to go and 0.5
      // m moved, it lasts 0.4 of a step, or 0.02 s. The end speed remains that of the full step.
      const double t_end = moved <= 0.0 ? t + kStepS : t + kStepS * (length - x) / moved;
      if (t_end > t) {
        lap.points.push_back({t_end, length});
      } else {
        // The part-step was lost to rounding: the point just before the end
        // becomes the end, so the table keeps rising in time.
        lap.points.back().distance_m = length;
      }
      v = next.speed_ms;
      break;
    }
    // Standing still where the grade holds the rider: the same step would
    // repeat for ever.
    if (next.distance_m == x && next.speed_ms == v) return std::nullopt;
    t = t + kStepS;
    lap.points.push_back({t, next.distance_m});
    x = next.distance_m;
    v = next.speed_ms;
  }
  lap.end_speed_ms = v;
  lap.lap_time_s = lap.points.back().t_s;
  return lap;
}

// Looks for a lap that ends at the speed it began with, so it can be repeated without a jump. Each
// round starts at the speed the last one ended with, beginning from rest.
std::optional<SolvedLap> solve_lap(const SimRoute& route, std::uint16_t power_w,
                                   const RiderPhysics& profile) {
  if (!route.loops) return std::nullopt;
  double start_speed = 0.0;
  std::optional<SimulatedLap> lap = simulate_lap(route, power_w, profile, start_speed);
  if (!lap) return std::nullopt;
  // After 20 rounds the latest lap is used even if its two speeds still differ by more than the
  // tolerance.
  for (int i = 0; i < 20; ++i) {
    if (std::abs(lap->end_speed_ms - start_speed) < 1e-4) break;
    start_speed = lap->end_speed_ms;
    lap = simulate_lap(route, power_w, profile, start_speed);
    if (!lap) return std::nullopt;
  }
  // Read before the points are moved into the timeline, which leaves the lap's table unusable.
  const double duration = lap->points.back().t_s - lap->points.front().t_s;
  auto timeline = LapTimeline::create(std::move(lap->points), true);
  // A simulated lap always rises in time.
  assert(timeline.has_value());
  if (!timeline) return std::nullopt;
  return SolvedLap{*std::move(timeline), duration};
}

std::vector<PacerRosterEntry> pacer_roster(const SimRoute& route) {
  std::vector<PacerRosterEntry> roster;
  if (!route.loops) return roster;
  const RiderPhysics profile = default_pacer_profile();
  for (const BuiltInPacer& pacer : built_in_pacers) {
    std::optional<SolvedLap> solved = solve_lap(route, pacer_power_w(pacer), profile);
    // A pacer who cannot finish a lap at this power is left out, and the others still ride.
    if (!solved) continue;
    roster.push_back({std::string(pacer.id), std::string(pacer.name), pacer.w_per_kg,
                      std::move(solved->lap), solved->lap_duration_s});
  }
  return roster;
}

}  // namespace kestrun::sim
