// The end of a ride and its record.
#include "kestrun/client/session/ride_end.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <memory>

#include "kestrun/client/session/preconditions.hpp"
#include "kestrun/client/ride/ride_start_error.hpp"
#include "kestrun/client/workouts/ride_report.hpp"
#include "kestrun/runtime/log.hpp"
#include "kestrun/workout/ftp_test.hpp"

namespace kestrun::client {

namespace {

constexpr std::string_view kRideEndTarget = "kestrun_client::ride_end";

std::string ride_end_poisoned() { return std::string(RIDE_SESSION_LOCK_POISONED); }

// The core's result, or the text the rider gets instead.
struct CoreEnd {
  // Empty whenever error is set. end_ride therefore tests error first and reads the report only
  // after that.
  std::optional<RideCoreReport> report;
  std::optional<std::string> error;
};

// Step 3: stop the core and wait for it; the handle stays with the caller.
asio::awaitable<CoreEnd> stop_and_wait(RideHandle& handle) {
  // Both are moved out of the handle, so a second call on it finds them empty and answers that the
  // ride has already finished, instead of joining one task twice.
  std::optional<runtime::WatchSender<bool>> stop = std::exchange(handle.stop, std::nullopt);
  std::optional<runtime::JoinHandle<RideCoreResult>> task = std::exchange(handle.task, std::nullopt);
  if (!stop || !task) co_return CoreEnd{std::nullopt, RideStartError::already_finished().text()};
  // The stop has to go out before the join, which would otherwise wait on a core that nobody had
  // told to end.
  stop->send(true);
  auto joining = task->join();
  auto joined = co_await std::move(joining);
  // A failed join leaves no result at all, so there is nothing to record. That differs from an
  // error inside the result, handled below, which brings a report with it.
  if (!joined) co_return CoreEnd{std::nullopt, RideStartError::task_ended(joined.error().text()).text()};
  // Stopped only after the core's task has been joined, so the server is not taken away from a
  // core that is still running.
  if (handle.server) handle.server->stop();
  if (!*joined) {
    // What was ridden up to the error is still the rider's ride.
    log::warn(kRideEndTarget, "the ride ended on an error; what was ridden is recorded", {{"err", joined->error().text()}});
    co_return CoreEnd{std::move(joined->error().report), std::nullopt};
  }
  co_return CoreEnd{std::move(**joined), std::nullopt};
}

std::vector<SegmentTimeView> segment_views(const std::vector<protocol::SegmentTimed>& segments) {
  std::vector<SegmentTimeView> out;
  out.reserve(segments.size());
  for (const auto& s : segments) out.push_back(SegmentTimeView{s.segment, s.name, s.elapsed_ms});
  return out;
}

// Finds the enum value for a word by asking word_of for the word of each value from 0 to N - 1.
// The values must run from 0 without gaps, and N must cover them all: a value at N or above is not
// found.
template <class E, std::size_t N>
std::optional<E> enum_of_word(std::string_view word, std::string_view (*word_of)(E)) {
  for (std::size_t i = 0; i < N; ++i) {
    const auto value = static_cast<E>(i);
    if (word_of(value) == word) return value;
  }
  return std::nullopt;
}

}  // namespace

// A block is measured up to the start of the next one, and the last block up to end_s. With starts
// at 0 and 300 and end_s 900, that gives 300 and 600 seconds. The records must be in order of
// their start. The measured time counts only for planned blocks that are not of kind time; a time
// block keeps its planned length even when it was cut short.
std::vector<RideBlock> ride_blocks(std::span<const protocol::RideBlock> records, std::uint32_t end_s,
                                   const workout::Workout* workout) {
  std::vector<RideBlock> out;
  out.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const protocol::RideBlock& r = records[i];
    // Taken as signed 64-bit numbers, so a start later than the end gives a negative difference,
    // which the max below turns into 0, and not a huge unsigned one.
    const std::int64_t started = r.started_t_s;
    const std::int64_t until = i + 1 < records.size() ? std::int64_t{records[i + 1].started_t_s} : std::int64_t{end_s};
    const std::int64_t measured = until - started;
    RideBlock block = stored_block(r);
    // The extent is the planned one, never the core's.
    block.extent_s = 0;
    // Without a workout, or with an index past its last block, the extent stays 0.
    if (workout != nullptr && r.block_index < workout->blocks.size()) {
      const workout::WorkoutBlock& planned = workout->blocks[r.block_index];
      block.extent_s = planned.kind == workout::BlockKind::time ? std::int64_t{planned.length} : std::max<std::int64_t>(measured, 0);
    }
    out.push_back(block);
  }
  return out;
}

// An invalid test keeps its reason and none of its numbers; a valid one keeps the numbers and no
// reason.
FtpTestRecord ftp_test_record(const RampTestOutcome& outcome) {
  FtpTestRecord record;
  record.protocol = "ramp";
  if (outcome.invalid_reason) {
    record.invalid = outcome.invalid_reason;
  } else {
    record.ftp_w = outcome.ftp_w;
    record.effort_w = outcome.mean_w;
    record.effort_s = outcome.over_s;
  }
  return record;
}

// Turns the core's words back into enum values for the answer. A word that matches nothing is not
// an error: an unknown reason leaves the default of FtpTestInvalid, and an unknown end stays at
// done.
std::optional<workout::FtpTestOutcome> ftp_test_answer(const std::optional<RampTestOutcome>& outcome) {
  if (!outcome) return std::nullopt;
  if (outcome->invalid_reason) {
    workout::FtpTestInvalid invalid;
    if (auto reason = enum_of_word<workout::RampInvalidReason, 6>(*outcome->invalid_reason,
                                                                  &workout::ramp_invalid_reason_word)) {
      invalid.reason = *reason;
    }
    return workout::FtpTestOutcome(invalid);
  }
  workout::FtpTestValid valid;
  valid.ftp_w = outcome->ftp_w;
  valid.effort = workout::FtpTestEffort{outcome->mean_w, outcome->over_s};
  workout::RampDetail detail{outcome->ramp_blocks, outcome->highest_target_w, workout::RampEnd::done};
  if (auto end = enum_of_word<workout::RampEnd, 4>(outcome->end, &workout::ramp_end_word)) detail.end = *end;
  valid.detail = detail;
  return workout::FtpTestOutcome(valid);
}

std::string record_error_text(const RecordError& error) {
  const std::string source = error.error.text();
  // Begin, summary and commit share the general text after the switch, as does a value outside the
  // enum.
  switch (error.step) {
    case RecordStep::sample: return fmt::format("could not record a sample: {}", source);
    case RecordStep::block: return fmt::format("could not record a block: {}", source);
    case RecordStep::power_bests: return fmt::format("could not record the ride's power bests: {}", source);
    case RecordStep::ftp_test_result: return fmt::format("could not persist the FTP test result: {}", source);
    case RecordStep::begin:
    case RecordStep::summary:
    case RecordStep::commit: break;
  }
  return fmt::format("could not persist the finished ride: {}", source);
}

// The order of the steps matters. The handle leaves the slot first, so of two overlapping calls
// one ends the ride and the other answers that none is running. The end time is set and the
// trainer freed before the core's error is looked at, so a failed core does not keep the trainer
// claimed.
asio::awaitable<expected<EndedRide, std::string>> end_ride(RideSessionState& state, runtime::Clock& clock) {
  // 1.
  std::optional<RideHandle> handle;
  {
    auto slot = ride_slot_lock(state);
    if (!slot) co_return unexpected(std::move(slot.error()));
    // Taken under the lock, which is let go before the wait for the core. The controls can then
    // answer at once that no ride is running, instead of blocking until the core is done.
    handle = std::exchange((*slot)->handle, std::nullopt);
    if (!handle) co_return unexpected(std::string(NO_RIDE_RUNNING));
    (*slot)->running = false;
  }
  // 2.
  state.ride_running.send(false);
  // 3. The rest of the handle goes when this call answers (4).
  auto stopping = stop_and_wait(*handle);
  CoreEnd core = co_await std::move(stopping);
  // 5.
  *lock_anyway(state.ride_ended_at) = clock.now();
  // 6.
  std::shared_ptr<TrainerHold> hold = std::exchange(*lock_anyway(state.ride_trainer_hold), nullptr);
  // ride_watch_task may have released this hold already, in which case the call does nothing.
  if (hold) release_trainer_hold(*hold);
  // 7.
  if (core.error) co_return unexpected(std::move(*core.error));
  RideCoreReport& report = *core.report;
  // 8.
  std::optional<std::int64_t> ride_id;
  {
    auto id = state.ride_id.lock();
    if (!id) co_return unexpected(ride_end_poisoned());
    // Taken out and not just read, so a later end cannot write to this ride's row again.
    ride_id = std::exchange(**id, std::nullopt);
  }
  if (!ride_id) co_return unexpected(std::string(NO_RIDE_ID));
  // 9.
  std::optional<WorkoutChoice> choice;
  {
    auto kept = state.ride_workout.lock();
    if (!kept) co_return unexpected(ride_end_poisoned());
    choice = std::exchange(**kept, std::nullopt);
  }
  // The start keeps the library's workout in the choice.
  const auto* planned = choice && choice->workout ? static_cast<const workout::Workout*>(choice->workout.get()) : nullptr;

  // 10.
  EndedRide ended;
  ended.ride_id = *ride_id;
  ended.summary = summarise_ride(report.samples);
  ended.power_bests = ride_power_bests(report.samples);
  // The end is one second past the last sample: a last t_s of 899 gives 900. Without samples it is
  // 0.
  const std::uint32_t end_s = report.samples.empty() ? 0 : report.samples.back().t_s + 1;
  // planned points into the workout that choice owns, so choice has to live at least until this
  // call returns.
  ended.blocks = ride_blocks(report.blocks, end_s, planned);
  ended.ftp_test = report.ftp_test;
  ended.segment_times = segment_views(report.segments);
  std::optional<FtpTestRecord> test;
  if (report.ftp_test) test = ftp_test_record(*report.ftp_test);

  // 11. One transaction: a failure leaves the row unfinished, with only the
  // samples kept while it ran. Those are a prefix and are not written again.
  const std::size_t kept = handle->keeper ? std::min(handle->keeper->close(), report.samples.size()) : 0;
  {
    const std::span<const RideSample> rest = std::span<const RideSample>(report.samples).subspan(kept);
    auto db = state.store->lock();
    if (!db) co_return unexpected(ride_end_poisoned());
    // Blocks, bests, summary and test go in by this one call together with the remaining samples,
    // so that none of them is stored without the others.
    auto recorded = record_ride_end(**db, *ride_id, rest, ended.blocks, ended.power_bests, ended.summary, test);
    if (!recorded) co_return unexpected(record_error_text(recorded.error()));
  }
  // Moved only after the write, because rest is a view into these same samples.
  ended.samples = std::move(report.samples);
  handle.reset();
  co_return ended;
}

// Presence is cleared before the ride is ended, so it is gone even when ending fails. The upload
// is kicked only after end_ride has recorded the ride. An error later on, while the bests are
// read, fails this answer but leaves the stored ride as it is.
asio::awaitable<expected<FinishedRide, std::string>> finish_ride_flow(RideSessionState& state, runtime::Clock& clock,
                                                                      const FinishServices& services) {
  // 2.
  if (services.set_presence) services.set_presence(std::nullopt);
  // 3.
  auto ending = end_ride(state, clock);
  auto ended = co_await std::move(ending);
  if (!ended) co_return unexpected(std::move(ended.error()));
  // 4.
  if (services.kick_upload) services.kick_upload();
  // 5.
  std::vector<PowerBestReport> bests;
  {
    auto db = state.store->lock();
    if (!db) co_return unexpected(ride_end_poisoned());
    // The bests in the answer come from the store and not from ended->power_bests, so they need
    // the transaction of end_ride to be complete.
    auto read = select_power_bests(**db, ended->ride_id);
    if (!read) co_return unexpected(read.error().text());
    bests = std::move(*read);
  }
  // 6.
  FinishedRide finished;
  finished.ride_id = ended->ride_id;
  finished.summary = ended->summary;
  finished.samples = std::move(ended->samples);
  finished.blocks = std::move(ended->blocks);
  finished.ftp_test = ftp_test_answer(ended->ftp_test);
  finished.power_bests = power_best_views(bests);
  finished.segment_times = std::move(ended->segment_times);
  co_return finished;
}

// Blocks the calling thread for up to limit. The executor must therefore be served by another
// thread, or the task could not advance and the wait would run out. False stands for three cases:
// no ride to end, no answer in time, and a ride that could not be recorded.
bool end_ride_before_exit(RideSessionState& state, runtime::Clock& clock, const asio::any_io_executor& executor,
                          const std::function<void(std::optional<OwnRide>)>& set_presence,
                          std::chrono::milliseconds limit) {
  {
    // The lock is dropped with this block, because end_ride takes the same one on the task's side.
    auto slot = ride_slot_lock(state);
    if (!slot || !(*slot)->handle) return false;
  }
  if (set_presence) set_presence(std::nullopt);
  // Shared with the task, which may outlive a wait that gave up.
  auto answered = std::make_shared<std::promise<expected<EndedRide, std::string>>>();
  auto outcome = answered->get_future();
  // The lambda captures nothing and gets what it needs as parameters. A coroutine keeps its
  // parameters in its own frame, while the closure is a temporary that is gone after this
  // statement. state and clock are passed as references, so the objects behind them have to
  // outlive the task and not just the wait.
  runtime::spawn(executor, [](RideSessionState& state, runtime::Clock& clock,
                              std::shared_ptr<std::promise<expected<EndedRide, std::string>>> answered)
                     -> asio::awaitable<void> {
    auto ending = end_ride(state, clock);
    auto ended = co_await std::move(ending);
    answered->set_value(std::move(ended));
  }(state, clock, answered)).detach();
  // Giving up does not cancel the task; it goes on if its executor still runs, and sets a promise
  // nobody reads.
  if (outcome.wait_for(limit) != std::future_status::ready) {
    log::warn(kRideEndTarget, "the application ended before its ride could be recorded");
    return false;
  }
  auto ended = outcome.get();
  if (!ended) {
    log::error(kRideEndTarget, "the application ended, and its ride could not be recorded", {{"err", ended.error()}});
    return false;
  }
  log::info(kRideEndTarget, "the ride was ended and recorded before the application ended", {{"ride", ended->ride_id}});
  return true;
}

// Empty until end_ride has set the end time, and empty again once the next start has cleared it. A
// missing lease does not hide the ride: the pair then comes with an empty first part.
std::optional<std::pair<std::optional<std::string>, runtime::Instant>> ride_earned_snapshot(RideSessionState& state) {
  std::optional<runtime::Instant> at = *lock_anyway(state.ride_ended_at);
  if (!at) return std::nullopt;
  std::optional<std::string> lease = *lock_anyway(state.lease);
  return std::make_pair(std::move(lease), *at);
}

}  // namespace kestrun::client
