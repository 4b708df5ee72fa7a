/*
 * Uploads finished rides one at a time, earliest start first, on a background thread.
 * kick_ride_upload starts a thread; run_upload_worker lets one caller at a time run passes, and
 * the others only nudge the running one through the shared UploadSignal. In a pass, choose_ride
 * reads the next due ride and builds its body under the database lock, and send_chosen sends it
 * with the lock released and stores the verdict. A stored verdict takes the ride out of the next
 * choice, so the pass ends once none is due or the directory link cannot serve it.
 */
#include "kestrun/client/sync/ride_upload.hpp"

#include <algorithm>
#include <limits>
#include <thread>
#include <utility>

#include "kestrun/client/online/directory_services.hpp"
#include "kestrun/runtime/log.hpp"
#include "kestrun/runtime/runtime.hpp"
#include "kestrun/wire/text.hpp"
#include "kestrun/wire/write.hpp"

namespace kestrun::client {

namespace {

// Gives none instead of wrapping round: for a 16-bit width 65535 passes, while 65536 and -1 come
// back empty. The sign is checked before the cast to unsigned.
template <class Narrow>
std::optional<Narrow> narrowed(std::optional<std::int64_t> stored) {
  if (!stored || *stored < 0 || static_cast<std::uint64_t>(*stored) > std::numeric_limits<Narrow>::max()) {
    return std::nullopt;
  }
  return static_cast<Narrow>(*stored);
}

bool fits_u32(std::int64_t value) { return narrowed<std::uint32_t>(value).has_value(); }
bool fits_u16(std::int64_t value) { return narrowed<std::uint16_t>(value).has_value(); }

// A stored block in the directory's widths, or none when a value does not fit.
std::optional<protocol::RideBlock> directory_block(const RideBlock& block) {
  // One required value out of range drops the whole block, because a cut-off number would look
  // like a real one. average_power_w is the exception: it may be absent, so it alone turns into
  // none.
  if (!fits_u32(block.block_index) || !fits_u32(block.started_t_s) || !fits_u32(block.extent_s) ||
      !fits_u32(block.pedalled_s) || !fits_u32(block.in_target_s) || !fits_u16(block.target_from_w) ||
      !fits_u16(block.target_to_w) || !fits_u16(block.intensity_pct)) {
    return std::nullopt;
  }
  protocol::RideBlock out;
  out.block_index = static_cast<std::uint32_t>(block.block_index);
  out.started_t_s = static_cast<std::uint32_t>(block.started_t_s);
  out.extent_s = static_cast<std::uint32_t>(block.extent_s);
  out.pedalled_s = static_cast<std::uint32_t>(block.pedalled_s);
  out.in_target_s = static_cast<std::uint32_t>(block.in_target_s);
  out.average_power_w = narrowed<std::uint16_t>(block.average_power_w);
  out.target_from_w = static_cast<std::uint16_t>(block.target_from_w);
  out.target_to_w = static_cast<std::uint16_t>(block.target_to_w);
  out.intensity_pct = static_cast<std::uint16_t>(block.intensity_pct);
  out.skipped = block.skipped;
  out.resting = block.resting;
  return out;
}

// Turns rows into columns. Each sample adds one entry to every column, so index i means the same
// sample throughout; a new column has to keep to that.
protocol::RideSamples sample_columns(std::span<const RideSample> samples) {
  protocol::RideSamples columns;
  for (const RideSample& sample : samples) {
    columns.t_s.push_back(sample.t_s);
    columns.power_w.push_back(sample.power_w);
    columns.cadence_rpm.push_back(sample.cadence_rpm);
    columns.speed_ms.push_back(sample.speed_ms);
    columns.distance_m.push_back(sample.distance_m);
    columns.route_distance_m.emplace_back(sample.route_distance_m);
    columns.elevation_m.push_back(sample.elevation_m);
    // A missing reading still takes its place, as an empty entry, or later heart rates would shift
    // to the wrong samples.
    columns.heart_rate_bpm.push_back(sample.heart_rate_bpm ? std::optional<std::uint16_t>(*sample.heart_rate_bpm)
                                                           : std::nullopt);
  }
  return columns;
}

std::optional<std::uint16_t> ride_upload_widened(std::optional<std::uint8_t> value) {
  if (!value) return std::nullopt;
  return *value;
}

// Whole Unix seconds, 0 before 1970.
std::int64_t unix_now(const runtime::Clock& clock) {
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  // Clamped so that a clock set before 1970 does not store a negative upload time.
  return std::max<std::int64_t>(since, 0);
}

void log_failure(std::string_view message, const StoreError& error) {
  log::warn(RIDE_UPLOAD_TARGET, message, {{"err", error.text()}});
}

// The pass's rows under the database lock: the ride to send and its body,
// or what stopped the read.
struct Chosen {
  RideRecord ride;
  // Either the body to send or the reason it cannot be built, which send_chosen stores as a
  // refusal.
  expected<RideUploadSummary, std::string> body = unexpected(std::string());
};

enum class ReadOutcome { chosen, none_due, failed };

// out is filled only when the result is chosen. The lock is held from reading the rides until the
// body is built, so ride, blocks and samples belong together, and it is released on return, before
// the upload starts.
ReadOutcome choose_ride(const RideStore& store, std::optional<Chosen>& out) {
  // A lock left poisoned elsewhere is used all the same.
  auto locked = store->lock();
  auto guard = locked.has_value() ? std::move(*locked) : std::move(locked.error()).take_over();
  RideDatabase& db = *guard;
  auto rows = select_rides(db);
  if (!rows) {
    log_failure("the rides to upload could not be read", rows.error());
    return ReadOutcome::failed;
  }
  const RideRecord* best = nullptr;
  for (const RideRecord& row : *rows) {
    // Unfinished, uploaded and refused rides are passed over; this is how a stored verdict keeps a
    // ride from being sent again.
    if (!row.finished || row.uploaded_at_unix_s || row.upload_refused) continue;
    // Rows come by id, so the first of equal starts is the smallest id.
    if (best == nullptr || row.started_at_unix_s < best->started_at_unix_s) best = &row;
  }
  if (best == nullptr) return ReadOutcome::none_due;
  auto blocks = select_blocks(db, best->id);
  if (!blocks) {
    log_failure("a ride to upload could not be read", blocks.error());
    return ReadOutcome::failed;
  }
  auto samples = select_samples(db, best->id);
  if (!samples) {
    log_failure("a ride to upload could not be read", samples.error());
    return ReadOutcome::failed;
  }
  // A ride whose body could not be built is chosen too. Skipping it here would leave it due, and
  // it would be picked again each time.
  out.emplace(Chosen{*best, build_upload_body(*best, *blocks, *samples)});
  return ReadOutcome::chosen;
}

// Writes a verdict under the database lock; false (logged) when it failed.
template <class Write>
bool keep_verdict(const RideStore& store, Write write) {
  expected<void, StoreError> written;
  {
    auto locked = store->lock();
    auto guard = locked.has_value() ? std::move(*locked) : std::move(locked.error()).take_over();
    written = write(*guard);
  }
  if (written) return true;
  log_failure("what the directory said of a ride could not be kept", written.error());
  return false;
}

// next looks for another ride at once, wait backs off first, and end finishes the pass with the
// ride still due.
enum class Step { next, wait, end };

Step send_chosen(const RideUploadWorker& worker, const RideUploadContext& context, const DirectoryLink& link,
                 Chosen& chosen) {
  std::string reason;
  if (chosen.body) {
    // Blocks this thread until the request is done, which is why the caller must not hold the
    // database lock here.
    auto reply = runtime::spawn(context.requests, send_ride_upload(link, wire::to_value(*chosen.body)))
                     .blocking_join();
    if (!reply) return Step::wait;  // the request task itself failed: as unreachable
    if (reply->has_value()) {
      // Kept before the ride is marked, so that a ride seen as uploaded already has its answer.
      worker.answers->keep(chosen.ride.uid, UploadAnswer::from_reply(**reply));
      const std::int64_t now = unix_now(*context.clock);
      const bool kept = keep_verdict(
          worker.store, [&](RideDatabase& db) { return set_uploaded_at(db, chosen.ride.id, now); });
      // If the mark could not be written the ride is still due and will be sent again after the
      // wait.
      return kept ? Step::next : Step::wait;
    }
    const DirectoryError& error = reply->error();
    switch (error.kind) {
      // Waiting would not bring a sign-in back, so the pass stops; the ride is not marked and a
      // later kick can send it.
      case DirectoryError::Kind::SignIn: return Step::end;
      case DirectoryError::Kind::Unreachable: return Step::wait;
      case DirectoryError::Kind::Refused:
        // This refusal concerns the running build and not the ride, so the ride is not marked as
        // refused.
        if (error.reason == "build_too_old") return Step::end;
        reason = error.reason;
        break;
    }
  } else {
    reason = chosen.body.error();
  }
  log::warn(RIDE_UPLOAD_TARGET, "a ride is refused and will not be sent again",
            {{"uid", chosen.ride.uid}, {"reason", reason}});
  // Reached both for a refusal by the directory and for a body that could not be built. Once
  // stored, the reason keeps choose_ride from picking the ride.
  const bool kept =
      keep_verdict(worker.store, [&](RideDatabase& db) { return set_upload_refused(db, chosen.ride.id, reason); });
  return kept ? Step::next : Step::wait;
}

// Reads the rides afresh on every turn, so one that finishes during the pass is picked up by it.
// waits counts over the whole pass, and the pauses grow with it.
void pass_loop(const RideUploadWorker& worker, const RideUploadContext& context, const DirectoryLink& link) {
  std::uint32_t waits = 0;
  const auto back_off = [&] {
    upload_backoff_wait(*worker.signal, upload_backoff_length(waits), context);
    ++waits;
  };
  for (;;) {
    std::optional<Chosen> chosen;
    const ReadOutcome read = choose_ride(worker.store, chosen);
    if (read == ReadOutcome::none_due) return;
    if (read == ReadOutcome::failed) {
      back_off();
      continue;
    }
    const Step step = send_chosen(worker, context, link, *chosen);
    if (step == Step::end) return;
    if (step == Step::wait) back_off();
  }
}

}  // namespace

// The error texts become the stored refusal reason, so a ride without samples or summary, or with
// too large a record, is given up. Optional numbers that do not fit their width are sent as none.
expected<RideUploadSummary, std::string> build_upload_body(const RideRecord& ride, std::span<const RideBlock> blocks,
                                                           std::span<const RideSample> samples) {
  if (samples.empty()) return unexpected(std::string("no_samples"));
  if (!ride.summary) return unexpected(std::string("no_summary"));
  const RideSummaryView& totals = *ride.summary;

  RideUploadSummary record;
  record.uid = ride.uid;
  protocol::RideSummary& summary = record.summary;
  summary.name = ride.name;
  summary.started_at_unix_s = ride.started_at_unix_s;
  summary.duration_s = totals.duration_s;
  summary.distance_m = totals.distance_m;
  summary.elevation_gain_m = totals.elevation_gain_m;
  summary.average_power_w = totals.average_power_w;
  summary.max_power_w = totals.max_power_w;
  summary.average_cadence_rpm = totals.average_cadence_rpm;
  summary.normalised_power_w = totals.normalised_power_w;
  summary.average_heart_rate_bpm = ride_upload_widened(totals.average_heart_rate_bpm);
  summary.max_heart_rate_bpm = ride_upload_widened(totals.max_heart_rate_bpm);
  summary.workout_name = ride.workout_name;
  summary.workout_ftp_w = narrowed<std::uint16_t>(ride.workout_ftp_w);
  if (ride.workout_plan && !ride.workout_plan->empty()) {
    // A plan that does not parse is left out and the rest of the ride still goes.
    auto plan = wire::parse_value(*ride.workout_plan);
    // A null plan is no plan: the key holds null either way.
    if (plan && !plan->is_null()) summary.workout_plan = std::move(*plan);
  }
  summary.ride_sha256 = ride.ride_sha256;
  summary.ftp_test_protocol = ride.ftp_test_protocol;
  summary.ftp_test_ftp_w = narrowed<std::uint16_t>(ride.ftp_test_ftp_w);
  summary.ftp_test_effort_w = narrowed<std::uint16_t>(ride.ftp_test_effort_w);
  summary.ftp_test_effort_s = narrowed<std::uint32_t>(ride.ftp_test_effort_s);
  summary.ftp_test_invalid = ride.ftp_test_invalid;
  summary.ftp_offer = ride.ftp_offer;
  record.ftp_w = narrowed<std::uint16_t>(ride.ftp_w);
  record.rider_kg = ride.rider_kg;
  record.lease = ride.lease;
  for (const RideBlock& block : blocks) {
    // A block that does not fit is skipped without failing the upload.
    if (auto narrow = directory_block(block)) record.blocks.push_back(*narrow);
  }
  record.samples_gz = protocol::encode_samples(sample_columns(samples));

  // Measured on the JSON text of the finished record, with the encoded samples in it, so this
  // check has to stay last.
  if (wire::to_json_text(record).size() > MAX_UPLOAD_RECORD_BYTES) return unexpected(std::string("too_large"));
  return record;
}

// 30 seconds, then 2 minutes, then 10 minutes for each later wait.
std::chrono::seconds upload_backoff_length(std::uint32_t waits) {
  if (waits == 0) return std::chrono::seconds(30);
  if (waits == 1) return std::chrono::seconds(120);
  return std::chrono::seconds(600);
}

// Returns at the deadline or as soon as a kick arrives, whichever comes first. A kick left over
// from before the wait ends it immediately.
void upload_backoff_wait(UploadSignal& signal, std::chrono::seconds seconds, const RideUploadContext& context) {
  runtime::Clock& clock = *context.clock;
  std::unique_lock lock(signal.mutex);
  const runtime::Instant deadline = clock.now() + seconds;
  // The clock's timer wakes the wait; on a virtual clock it fires when the
  // test moves time on.
  auto timer = runtime::spawn(context.timers, [](runtime::Clock& clock, runtime::Instant deadline,
                                                 UploadSignal& signal) -> asio::awaitable<void> {
    // The coroutine gets its state as parameters, not captures: captures would live in the
    // temporary lambda and be gone by the time it resumes.
    co_await clock.sleep_until(deadline);
    { std::lock_guard held(signal.mutex); }
    signal.wake.notify_all();
  }(clock, deadline, signal));
  signal.wake.wait(lock, [&] { return signal.kicked || clock.now() >= deadline; });
  // The pass reads the rides again right after this wait, which serves the kick, so the request
  // for another pass is cleared along with it.
  signal.kicked = false;
  signal.run_again = false;
  // Released before the join: the timer may be waiting for this mutex, and joining with it held
  // would deadlock.
  lock.unlock();
  timer.abort();
  // The timer refers to the signal; it must be gone before the wait returns.
  timer.blocking_join();
}

void run_upload_worker(const RideUploadWorker& worker, const RideUploadContext& context, const DirectoryLink& link) {
  UploadSignal& signal = *worker.signal;
  // exchange tests and sets in one step, so of two callers arriving together just one runs the
  // pass. The other asks for a further pass, cuts short a wait in progress and returns without
  // uploading.
  if (signal.running.exchange(true)) {
    signal.run_again.exchange(true);
    {
      std::lock_guard lock(signal.mutex);
      signal.kicked = true;
    }
    signal.wake.notify_all();
    return;
  }
  for (;;) {
    pass_loop(worker, context, link);
    signal.running.exchange(false);
    ++signal.passes_ended;
    if (!signal.run_again.exchange(false)) return;
    // running was already given up above, so another caller may have claimed it; that one then
    // does the pass and this one leaves.
    if (signal.running.exchange(true)) return;
  }
}

// Holds the context by shared pointer and the worker by value, because the thread is detached and
// can outlive the code that kicked it.
void ride_upload_thread(std::shared_ptr<const RideUploadContext> context, RideUploadWorker worker) {
  const DirectoryLink link{*context->identity, context->session_url(), context->http};
  run_upload_worker(worker, *context, link);
  // Runs once the worker has returned, even if this thread only nudged a pass still going on
  // elsewhere.
  if (context->felt_step) context->felt_step();
  // Counted after the felt step, so the number covers threads that have finished both.
  ++worker.signal->threads_ended;
}

void kick_ride_upload(const RideUploadWorker& worker, std::shared_ptr<const RideUploadContext> context) {
  try {
    // std::thread throws std::system_error when no thread can be started; caught here, so a kick
    // does not fail its caller.
    std::thread(ride_upload_thread, std::move(context), worker).detach();
  } catch (const std::system_error& error) {
    // The rides stay due; the next kick tries again.
    log::warn(RIDE_UPLOAD_TARGET, "the ride upload could not be started", {{"err", error.what()}});
  }
}

}  // namespace kestrun::client
