// The ride upload worker: sends every finished ride of the ride database to
// the directory's "rides/upload", one at a time, and stores the verdict with
// the ride. The database is the queue; the worker runs on threads of its own.
#pragma once

#include <asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/client/online/directory.hpp"
#include "kestrun/client/store/store.hpp"
#include "kestrun/client/sync/training_progress.hpp"
#include "kestrun/expected.hpp"
#include "kestrun/protocol/stored_ride.hpp"
#include "kestrun/runtime/clock.hpp"
#include "kestrun/transport/http.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/value.hpp"

namespace kestrun::client {

inline constexpr std::string_view RIDE_UPLOAD_TARGET = "kestrun_client::ride_upload";
// The most compact JSON text one upload record may take.
inline constexpr std::size_t MAX_UPLOAD_RECORD_BYTES = 1'032'192;

// The ride as "rides/upload" carries it: every key written, null for an
// absent value.
struct RideUploadSummary {
  std::string uid;
  protocol::RideSummary summary;
  std::optional<std::uint16_t> ftp_w;
  std::optional<double> rider_kg;
  std::optional<std::string> lease;  // opaque, sent back as received
  std::vector<protocol::RideBlock> blocks;
  std::string samples_gz;

  static constexpr auto json = wire::record(
      "RideUploadSummary", wire::field("uid", &RideUploadSummary::uid), wire::flatten(&RideUploadSummary::summary),
      wire::field("ftp_w", &RideUploadSummary::ftp_w), wire::field("rider_kg", &RideUploadSummary::rider_kg),
      wire::field("lease", &RideUploadSummary::lease), wire::field("blocks", &RideUploadSummary::blocks),
      wire::field("samples_gz", &RideUploadSummary::samples_gz));

  friend bool operator==(const RideUploadSummary&, const RideUploadSummary&) = default;
};

// The record of a stored ride, or the local refusal: "no_samples",
// "no_summary", "too_large". Values that do not fit their key are null and
// blocks that do not fit are left out, never cut.
expected<RideUploadSummary, std::string> build_upload_body(const RideRecord& ride, std::span<const RideBlock> blocks,
                                                           std::span<const RideSample> samples);

// What every upload thread shares: a kick, the wait it ends, and who runs a
// pass. The two counters are for tests to wait on and change nothing.
struct UploadSignal {
  std::mutex mutex;
  bool kicked = false;  // guarded by `mutex`
  std::condition_variable wake;
  std::atomic<bool> running = false;
  std::atomic<bool> run_again = false;

  std::atomic<std::uint64_t> passes_ended = 0;
  std::atomic<std::uint64_t> threads_ended = 0;
};

// The worker's shared state, made once; every kick copies the handles.
struct RideUploadWorker {
  explicit RideUploadWorker(RideStore store)
      : store(std::move(store)), signal(std::make_shared<UploadSignal>()), answers(std::make_shared<KeptAnswers>()) {}

  RideStore store;
  std::shared_ptr<UploadSignal> signal;
  // Empty and without a file until setup loads "ride-answers.json" into it.
  std::shared_ptr<KeptAnswers> answers;
};

// What an upload thread works with. Everything it points at outlives every
// upload thread (the application's managed state does).
struct RideUploadContext {
  IdTokenSource* identity = nullptr;
  // Asked once per thread.
  std::function<std::string()> session_url = [] { return client::session_url(); };
  transport::HttpRuntime http;
  // Where each directory request runs while the thread waits for it.
  asio::any_io_executor requests;
  // The back-off waits and the upload time; the waits' timers run on `timers`.
  runtime::Clock* clock = nullptr;
  asio::any_io_executor timers;
  // Runs after every thread's pass or signal: the queued felt efforts.
  std::function<void()> felt_step;
};

// Starts an unnamed, detached thread running ride_upload_thread; returns at once.
void kick_ride_upload(const RideUploadWorker& worker, std::shared_ptr<const RideUploadContext> context);

// The thread body: one pass (or a signal to the running one), then the
// felt-effort step, always.
void ride_upload_thread(std::shared_ptr<const RideUploadContext> context, RideUploadWorker worker);

// One pass, restarted while kicks ask for it; or, when a pass runs
// already, the signal that makes it go on.
void run_upload_worker(const RideUploadWorker& worker, const RideUploadContext& context, const DirectoryLink& link);

// 30 s after no wait, 120 s after one, 600 s after more.
std::chrono::seconds upload_backoff_length(std::uint32_t waits);

// Waits `seconds` on the context's clock, or until a kick; clears the kick
// and the restart request.
void upload_backoff_wait(UploadSignal& signal, std::chrono::seconds seconds, const RideUploadContext& context);

}  // namespace kestrun::client
