// Keeps a running ride's samples in the ride database as it goes, so that
// a crash loses at most the last checkpoint span. The ride loop offers its
// samples after every step; once a span of ride time has passed (by the
// samples' own seconds, from the ride's first) it hands the new ones
// over as a batch, which the keeper's own writer thread stores in one
// transaction. The loop never waits on the database.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "kestrun/client/store/store.hpp"
#include "kestrun/runtime/clock.hpp"

namespace kestrun::client {

// Ride time between two checkpoints.
inline constexpr runtime::Duration CHECKPOINT_SPAN = std::chrono::seconds(60);

class SampleKeeper {
 public:
  // The first checkpoint holds the ride's first span of ride time, however
  // long after the keeper is made the ride's first second comes.
  explicit SampleKeeper(RideStore store, runtime::Duration span = CHECKPOINT_SPAN);
  SampleKeeper(const SampleKeeper&) = delete;
  SampleKeeper& operator=(const SampleKeeper&) = delete;
  ~SampleKeeper();

  // The ride's row, once it is entered; batches handed over before wait
  // for it.
  void attach(std::int64_t ride_id);

  // Called by the ride loop with all of the ride's samples so far, in
  // order. Before a checkpoint is due this is one comparison; when it is
  // (the last sample's second ends at or past it), the samples not yet
  // handed over are copied into a batch for the writer.
  void offer(std::span<const RideSample> samples) {
    if (!samples.empty() && ridden_s(samples) >= next_due_s_) hand_over(samples);
  }

  // Waits until every batch handed over has been tried.
  void flush();

  // Stops the writer after the write in progress; batches not yet written
  // are dropped. Answers how many of the ride's first samples are in the
  // database: the rest are the end's to write.
  std::size_t close();

 private:
  void hand_over(std::span<const RideSample> samples);
  // Ride seconds from the first sample's start to the last one's end.
  static std::uint64_t ridden_s(std::span<const RideSample> samples) {
    return std::uint64_t{samples.back().t_s} + 1 - std::min(samples.front().t_s, samples.back().t_s);
  }
  void run();

  RideStore store_;
  std::uint64_t span_s_;
  std::uint64_t next_due_s_;  // ride seconds ridden at the next checkpoint
  std::size_t handed_ = 0;  // the loop's own: samples copied into batches

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::int64_t> ride_id_;
  std::deque<std::vector<RideSample>> batches_;
  // A batch whose write failed, tried again before the next.
  std::vector<RideSample> missed_;
  std::size_t kept_ = 0;
  bool writing_ = false;
  bool failing_ = false;
  bool closing_ = false;
  std::thread writer_;
};

}  // namespace kestrun::client
