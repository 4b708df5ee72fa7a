// Finishing the rides a crash cut short, from their kept samples.
#include "kestrun/client/store/cut_short.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>

#include "kestrun/runtime/log.hpp"
#include "kestrun/wire/record.hpp"

namespace kestrun::client {

namespace {

constexpr std::string_view kCutShortTarget = "kestrun_client::cut_short";

// Rounds halves up in 64-bit integers: 750 permille of 250 W is 187500, plus 500 gives 188000, so
// 188 W. A missing target becomes 0.
std::int64_t watts_of(std::optional<std::uint16_t> permille, std::uint16_t ftp_w) {
  if (!permille) return 0;
  return (std::int64_t{*permille} * ftp_w + 500) / 1000;
}

// Turning the cranks at 0 W still counts as pedalling, so such samples lower the average; coasting
// samples are left out of it.
bool pedalled(const RideSample& s) { return s.power_w > 0 || s.cadence_rpm > 0; }

// The samples in [from, until) as one block.
RideBlock block_over(std::size_t index, const workout::WorkoutBlockView& planned, std::uint16_t ftp_w,
                     std::span<const RideSample> inside, std::int64_t started_t_s, std::int64_t measured_s) {
  RideBlock block;
  block.block_index = static_cast<std::int64_t>(index);
  block.started_t_s = started_t_s;
  // A distance block lasts as long as it was measured to last. A timed block keeps its planned
  // length even when the ride stopped inside it: 300 s planned and 120 s ridden still gives 300.
  block.extent_s = planned.distance_m ? std::max<std::int64_t>(measured_s, 0) : std::int64_t{planned.duration_s};
  block.target_from_w = watts_of(planned.from_permille, ftp_w);
  block.target_to_w = watts_of(planned.to_permille, ftp_w);
  block.intensity_pct = 100;
  block.resting = planned.set_position && planned.set_position->part == workout::SetPart::off;
  // The upper end must be present for a target to count. A missing lower end has become 0 W above.
  const bool has_target = planned.kind == workout::BlockViewKind::power && planned.to_permille;
  std::int64_t sum = 0;
  // One sample stands for one second, so counting samples gives seconds.
  for (const RideSample& s : inside) {
    if (!pedalled(s)) continue;
    ++block.pedalled_s;
    sum += s.power_w;
    if (has_target && s.power_w >= block.target_from_w && s.power_w <= block.target_to_w) ++block.in_target_s;
  }
  // Integer rounding to the nearest watt: a sum of 301 over 2 s gives 604 / 4 = 151. The check
  // avoids dividing by zero when nobody pedalled.
  if (block.pedalled_s > 0) block.average_power_w = (2 * sum + block.pedalled_s) / (2 * block.pedalled_s);
  return block;
}

}  // namespace

// Walks the plan and the samples side by side, giving each block the samples from at up to until.
// Blocks that the ride did not reach are left out, so the result may be shorter than the plan.
std::vector<RideBlock> blocks_from_samples(std::span<const workout::WorkoutBlockView> plan, std::uint16_t ftp_w,
                                           std::span<const RideSample> samples) {
  std::vector<RideBlock> out;
  if (samples.empty()) return out;
  const std::int64_t first_s = samples.front().t_s;
  // An exclusive end: a last sample at second 9 makes the ride end at 10.
  const std::int64_t end_s = std::int64_t{samples.back().t_s} + 1;
  std::int64_t start_s = first_s;
  std::size_t at = 0;  // the first sample of the current block
  for (std::size_t i = 0; i < plan.size() && start_s < end_s && at < samples.size(); ++i) {
    const workout::WorkoutBlockView& planned = plan[i];
    std::size_t until = at;
    if (planned.distance_m) {
      // Measured from the block's first sample: at 1200 m, a 500 m block takes the samples below
      // 1700 m.
      const double goal = samples[at].distance_m + *planned.distance_m;
      while (until < samples.size() && samples[until].distance_m < goal) ++until;
    } else {
      const std::int64_t block_end = start_s + planned.duration_s;
      while (until < samples.size() && samples[until].t_s < block_end) ++until;
    }
    const std::int64_t next_s = until < samples.size() ? std::int64_t{samples[until].t_s} : end_s;
    const std::int64_t planned_end = planned.distance_m ? next_s : start_s + planned.duration_s;
    out.push_back(block_over(i, planned, ftp_w, samples.subspan(at, until - at), start_s, next_s - start_s));
    // After a gap the next block starts at its first sample: a block planned to end at 60 s with
    // the next sample at 75 s hands over at 75. If the samples ran out at 40 s, the planned end of
    // 60 is taken and the loop stops.
    start_s = std::max(planned_end, next_s);
    at = until;
  }
  return out;
}

std::string cut_short_line(const CutShortRide& ride) {
  const std::time_t at = static_cast<std::time_t>(ride.started_at_unix_s);
  return fmt::format("a ride cut short on {:%Y-%m-%d %H:%M} UTC was kept with {} s of riding", fmt::gmtime(at),
                     ride.riding_s);
}

// Treats each unfinished ride as cut short, so it must not run while a ride is being recorded. A
// failed read ends the pass with an error, while a failed delete or write is logged and the loop
// goes on.
expected<std::vector<CutShortRide>, StoreError> finish_cut_short_rides(RideDatabase& db) {
  auto rides = select_rides(db);
  if (!rides) return unexpected(std::move(rides.error()));
  std::vector<CutShortRide> finished;
  for (const RideRecord& ride : *rides) {
    if (ride.finished) continue;
    auto samples = select_samples(db, ride.id);
    if (!samples) return unexpected(std::move(samples.error()));
    // Nothing was recorded, so there is nothing to finish: the row is removed and not reported.
    if (samples->empty()) {
      if (auto deleted = delete_ride(db, ride.id); !deleted) {
        log::warn(kCutShortTarget, "a ride left without samples could not be removed",
                  {{"ride", ride.id}, {"err", deleted.error().text()}});
      }
      continue;
    }
    std::vector<RideBlock> blocks;
    if (ride.workout_plan) {
      auto plan = wire::from_json_text<std::vector<workout::WorkoutBlockView>>(*ride.workout_plan);
      // Clamped before narrowing, so that 70000 becomes 65535 instead of wrapping round to 4464.
      const auto ftp_w = static_cast<std::uint16_t>(std::clamp<std::int64_t>(ride.workout_ftp_w.value_or(0), 0, 65535));
      // A plan that cannot be parsed costs the ride its blocks, but the ride is still finished.
      if (plan) blocks = blocks_from_samples(*plan, ftp_w, *samples);
    }
    const RideSummaryView summary = summarise_ride(*samples);
    const std::vector<PowerBest> bests = ride_power_bests(*samples);
    // The samples are in already: only what the end would have added.
    if (auto recorded = record_ride_end(db, ride.id, {}, blocks, bests, summary, std::nullopt); !recorded) {
      log::warn(kCutShortTarget, "a ride cut short could not be finished; it is tried again at the next start",
                {{"ride", ride.id}, {"err", recorded.error().error.text()}});
      continue;
    }
    finished.push_back(CutShortRide{ride.id, ride.started_at_unix_s, summary.duration_s});
    log::info(kCutShortTarget, cut_short_line(finished.back()), {{"ride", ride.id}});
  }
  return finished;
}

}  // namespace kestrun::client
