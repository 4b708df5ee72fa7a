// The running ride's checkpoints and their writer thread.
#include "kestrun/client/store/sample_keeper.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "kestrun/client/base/locks.hpp"
#include "kestrun/runtime/log.hpp"

namespace kestrun::client {

namespace {

constexpr std::string_view kSampleKeeperTarget = "kestrun_client::sample_keeper";

expected<void, StoreError> write_batch(const RideStore& store, std::int64_t ride_id, std::span<const RideSample> batch) {
  auto db = store->lock();
  if (!db) return unexpected(StoreError::database(std::string(RIDE_SESSION_LOCK_POISONED)));
  return keep_samples(**db, ride_id, batch);
}

}  // namespace

// The span is rounded up to whole seconds and is at least 1, so 1500 ms gives 2; a span of 0 would
// make the loop in hand_over endless. Members are initialised in declaration order, so writer_ has
// to be declared after everything run() uses.
SampleKeeper::SampleKeeper(RideStore store, runtime::Duration span)
    : store_(std::move(store)),
      span_s_(static_cast<std::uint64_t>(
          std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(span).count()))),
      next_due_s_(span_s_),
      writer_([this] { run(); }) {}

SampleKeeper::~SampleKeeper() { close(); }

void SampleKeeper::attach(std::int64_t ride_id) {
  std::lock_guard lock(mutex_);
  ride_id_ = ride_id;
  changed_.notify_all();
}

void SampleKeeper::hand_over(std::span<const RideSample> samples) {
  // Moves the due time past the ridden time: with a span of 30 and 65 s ridden, 30 becomes 90.
  const std::uint64_t ridden = ridden_s(samples);
  while (next_due_s_ <= ridden) next_due_s_ += span_s_;
  // Callers pass the whole ride each time; handed_ marks the part already queued.
  if (samples.size() <= handed_) return;
  std::vector<RideSample> batch(samples.begin() + static_cast<std::ptrdiff_t>(handed_), samples.end());
  handed_ = samples.size();
  std::lock_guard lock(mutex_);
  batches_.push_back(std::move(batch));
  changed_.notify_all();
}

void SampleKeeper::flush() {
  std::unique_lock lock(mutex_);
  // Without a ride id nothing can be written, so waiting batches do not block. A failed write also
  // ends the wait.
  changed_.wait(lock, [&] { return closing_ || (!writing_ && (batches_.empty() || !ride_id_)); });
}

std::size_t SampleKeeper::close() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    changed_.notify_all();
  }
  // Joined without the mutex, which the writer needs in order to wake and leave.
  if (writer_.joinable()) writer_.join();
  std::lock_guard lock(mutex_);
  return kept_;
}

void SampleKeeper::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return closing_ || (ride_id_ && !batches_.empty()); });
    if (closing_) return;
    // A missed batch goes first: what is kept stays the ride's first samples.
    std::vector<RideSample> batch = std::exchange(missed_, {});
    for (auto& next : batches_) batch.insert(batch.end(), next.begin(), next.end());
    batches_.clear();
    const std::int64_t ride_id = *ride_id_;
    writing_ = true;
    // Unlocked during the write, so hand_over does not wait for the database; writing_ keeps flush
    // waiting meanwhile.
    lock.unlock();
    auto written = write_batch(store_, ride_id, batch);
    lock.lock();
    writing_ = false;
    if (written) {
      kept_ += batch.size();
      if (failing_) log::info(kSampleKeeperTarget, "the ride's samples are kept again", {{"kept", kept_}});
      failing_ = false;
    } else {
      // Logged once however many checkpoints fail in a row.
      if (!failing_) {
        log::warn(kSampleKeeperTarget, "the ride's samples could not be kept; the next checkpoint tries again",
                  {{"err", written.error().text()}});
      }
      failing_ = true;
      // Retried when another batch arrives, not on a timer.
      missed_ = std::move(batch);
    }
    changed_.notify_all();
  }
}

}  // namespace kestrun::client
