/*
 * Builds the report of one ride, either from the local store or from the rides directory.
 * ride_report sets up the directory client, ride_report_named picks between a row id and a uid,
 * and ride_report_body looks a uid up locally before it asks the directory. Both sources fill the
 * same RideReport, whose plan may stay empty. The store is locked only for blocks of reads and is
 * released before workout files are read or the directory is asked. Failures come back as text.
 */
#include "kestrun/client/workouts/ride_report.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "kestrun/client/online/directory_services.hpp"
#include "kestrun/client/online/identity.hpp"
#include "kestrun/client/base/locks.hpp"
#include "kestrun/client/store/summary.hpp"
#include "kestrun/client/store/ride_history.hpp"
#include "kestrun/client/store/ride_list.hpp"
#include "kestrun/client/workouts/workout_commands.hpp"
#include "kestrun/runtime/runtime.hpp"
#include "kestrun/wire/text.hpp"

#include "store/stored_ride.hpp"

namespace kestrun::client {

namespace {

// Turns columns into rows. The length of t_s sets the row count, and the other columns are indexed
// without a check, so they must be at least as long.
std::vector<RideSample> sample_rows(const protocol::RideSamples& columns) {
  std::vector<RideSample> rows(columns.t_s.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    RideSample& s = rows[i];
    s.t_s = columns.t_s[i];
    s.power_w = columns.power_w[i];
    // Clamped before the narrowing cast: a cadence of 300 becomes 255, where the cast alone would
    // give 44. Heart rate below is treated the same way.
    s.cadence_rpm = static_cast<std::uint8_t>(std::min<std::uint16_t>(columns.cadence_rpm[i], 255));
    s.speed_ms = columns.speed_ms[i];
    s.distance_m = columns.distance_m[i];
    // A sample without a route position gets 0.0, so the row can no longer tell it from the start
    // of the route.
    s.route_distance_m = columns.route_distance_m[i].value_or(0.0);
    s.elevation_m = columns.elevation_m[i];
    if (const auto& bpm = columns.heart_rate_bpm[i]) {
      s.heart_rate_bpm = static_cast<std::uint8_t>(std::min<std::uint16_t>(*bpm, 255));
    }
  }
  return rows;
}

}  // namespace

RideBlock stored_block(const protocol::RideBlock& block) {
  RideBlock out;
  out.block_index = block.block_index;
  out.started_t_s = block.started_t_s;
  out.extent_s = block.extent_s;
  out.pedalled_s = block.pedalled_s;
  out.in_target_s = block.in_target_s;
  // Without an average the field keeps the default of a new RideBlock.
  if (block.average_power_w) out.average_power_w = *block.average_power_w;
  out.target_from_w = block.target_from_w;
  out.target_to_w = block.target_to_w;
  out.intensity_pct = block.intensity_pct;
  out.skipped = block.skipped;
  out.resting = block.resting;
  return out;
}

// Takes the store's lock itself, so call it after any lock held by the caller has been released.
expected<std::vector<PowerBestReport>, std::string> power_bests(const RideStore& store, std::int64_t ride_id) {
  auto db = store->lock();
  if (!db) return unexpected(std::string(RIDE_SESSION_LOCK_POISONED));
  auto bests = select_power_bests(**db, ride_id);
  if (!bests) return unexpected(bests.error().text());
  return std::move(*bests);
}

// Looks for the plan in two places. The snapshot saved with the ride wins; if it is absent or does
// not parse, a library workout of the same name is tried. Both halves of the pair are set together
// or left empty together.
std::pair<std::optional<wire::Value>, std::optional<PlanSource>> ride_report_plan(
    const std::filesystem::path& workouts_dir, const RideRecord& record, std::span<const RideBlock> blocks) {
  if (record.workout_plan) {
    if (auto plan = wire::parse_value(*record.workout_plan)) return {std::move(*plan), PlanSource::snapshot};
  }
  if (!record.workout_name) return {};
  const auto workouts = workout_list(workouts_dir);
  // The first match counts, and workout_list puts the built-in workouts ahead of the imported
  // ones, so a built-in wins a shared name.
  const auto found = std::find_if(workouts.begin(), workouts.end(),
                                  [&](const workout::WorkoutListItem& w) { return w.name == *record.workout_name; });
  if (found == workouts.end()) return {};
  const std::int64_t count = static_cast<std::int64_t>(found->blocks.size());
  // A name alone does not prove that the workout is still the one ridden. With 3 planned blocks, a
  // ridden index of 3 rules it out, and so does a block that ran 320 s where the plan gives 300 s.
  // A shorter block passes, as it may have been cut off.
  for (const RideBlock& block : blocks) {
    if (block.block_index < 0 || block.block_index >= count) return {};
    if (block.extent_s > static_cast<std::int64_t>(found->blocks[static_cast<std::size_t>(block.block_index)].duration_s)) {
      return {};
    }
  }
  return {wire::to_value(found->blocks), PlanSource::library};
}

expected<RideReport, std::string> ride_report_from_store(const RideStore& store,
                                                         const std::filesystem::path& workouts_dir,
                                                         std::int64_t ride_id) {
  // Declared outside the locked block so that the data outlives the lock.
  RideRecord record;
  std::vector<RideSample> samples;
  std::vector<RideBlock> blocks;
  std::vector<std::uint16_t> trace;
  {
    auto db = store->lock();
    if (!db) return unexpected(std::string(RIDE_SESSION_LOCK_POISONED));
    auto ride = store_detail::ride_with_samples(**db, ride_id);
    if (!ride) return unexpected(std::move(ride.error()));
    record = std::move(ride->record);
    samples = std::move(ride->samples);
    blocks = std::move(ride->blocks);
    auto read_trace = select_power_trace(**db, ride_id);
    if (!read_trace) return unexpected(read_trace.error().text());
    trace = std::move(*read_trace);
  }
  auto bests = power_bests(store, ride_id);
  if (!bests) return unexpected(std::move(bests.error()));

  RideReport report;
  std::tie(report.plan, report.plan_source) = ride_report_plan(workouts_dir, record, blocks);
  // Read before the record is moved from. A finished ride passes no samples to
  // ride_record_from_row, while an unfinished one passes all of them.
  const bool finished = record.finished;
  report.row = ride_record_from_row(std::move(record), finished ? std::span<const RideSample>() : samples,
                                    std::move(trace));
  // Moved only now, because the span given to ride_record_from_row above looks into this vector.
  report.samples = std::move(samples);
  report.blocks = std::move(blocks);
  report.power_bests = power_best_views(*bests);
  return report;
}

// Has only the directory's copy to go on, so it works out the power bests and the power trace from
// the decoded samples. The samples must therefore be in the report first. The earlier bests come
// from the caller and are what this ride's own are set against.
expected<RideReport, std::string> ride_report_from_directory(
    const protocol::StoredRide& ride, std::span<const std::pair<std::uint32_t, std::uint16_t>> earlier) {
  auto columns = protocol::decode_samples(ride.samples_gz);
  if (!columns) return unexpected(std::string(columns.error().text()));
  RideReport report;
  report.samples = sample_rows(*columns);
  const auto own = ride_power_bests(report.samples);
  report.power_bests = power_best_views(power_best_reports(own, earlier));
  report.row = ride_list_row(ride.entry);
  report.row.power_trace = ride_power_trace(report.samples);
  for (const auto& block : ride.blocks) report.blocks.push_back(stored_block(block));
  const auto& plan = ride.entry.summary.workout_plan;
  // A plan can be present and still hold a JSON null, which counts as no plan.
  if (plan && !plan->is_null()) {
    report.plan = *plan;
    report.plan_source = PlanSource::snapshot;
  }
  return report;
}

// A ride found in the local store is reported from there and the directory is not asked. Only a
// refusal by the directory is told as an unknown uid; its other errors become REPORT_NOT_REACHED.
expected<RideReport, std::string> ride_report_body(const RideStore& store, const std::filesystem::path& workouts_dir,
                                                   std::string_view uid, RidesDirectory& directory) {
  // Only the id leaves the locked block, since ride_report_from_store locks the store again and
  // the fetch should not hold it.
  std::optional<std::int64_t> stored_id;
  {
    auto db = store->lock();
    if (!db) return unexpected(std::string(RIDE_SESSION_LOCK_POISONED));
    auto found = select_ride_by_uid(**db, uid);
    if (!found) return unexpected(found.error().text());
    if (*found) stored_id = (*found)->id;
  }
  if (stored_id) return ride_report_from_store(store, workouts_dir, *stored_id);

  auto fetched = directory.fetch_directory_ride(uid);
  if (!fetched) {
    if (fetched.error().kind == DirectoryError::Kind::Refused) return unexpected("no ride with uid " + std::string(uid));
    return unexpected(std::string(REPORT_NOT_REACHED));
  }
  std::vector<std::pair<std::uint32_t, std::uint16_t>> earlier;
  {
    auto db = store->lock();
    if (!db) return unexpected(std::string(RIDE_SESSION_LOCK_POISONED));
    // The bests are limited by the fetched ride's start time, so this read has to follow the
    // fetch.
    auto read = select_power_bests_before(**db, fetched->entry.summary.started_at_unix_s);
    if (!read) return unexpected(read.error().text());
    earlier = std::move(*read);
  }
  return ride_report_from_directory(*fetched, earlier);
}

expected<RideReport, std::string> ride_report_named(const RideStore& store, const std::filesystem::path& workouts_dir,
                                                    RidesDirectory& directory, std::optional<std::int64_t> ride_id,
                                                    const std::optional<std::string>& uid) {
  // The row id wins when both are given, and the uid is then not looked at.
  if (ride_id) return ride_report_from_store(store, workouts_dir, *ride_id);
  if (!uid) return unexpected(std::string(REPORT_NAMELESS));
  return ride_report_body(store, workouts_dir, *uid, directory);
}

expected<RideReport, std::string> ride_report(const RideStore& store, const std::filesystem::path& workouts_dir,
                                              IdentityState& identity, std::optional<std::int64_t> ride_id,
                                              std::optional<std::string> uid) {
  LinkedStoredRides directory(DirectoryLink{identity, session_url(), identity.http()}, runtime::Runtime::shared());
  return ride_report_named(store, workouts_dir, directory, ride_id, uid);
}

}  // namespace kestrun::client
