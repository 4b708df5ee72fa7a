// The whole end of a 4-hour ride: the core stopped and waited for, the
// summary, bests and blocks computed and everything recorded in one
// transaction, into a ride database on disk ($KESTRUN_BENCH_DIR when set,
// else "ride-end-bench" beside the build's bin folder). Once with no sample
// kept before the end, once with the checkpoints of the ride behind it, so
// that the end writes only its last minute.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>

#include "kestrun/client/session/ride_end.hpp"
#include "kestrun/runtime/runtime.hpp"

namespace {

using namespace kestrun;
using namespace kestrun::client;

RideCoreReport four_hour_report() {
  RideCoreReport report;
  std::mt19937 random(14400);
  double distance = 0.0;
  for (std::uint32_t t = 0; t < 4 * 3600; ++t) {
    RideSample s;
    s.t_s = t;
    s.power_w = static_cast<std::uint16_t>((t % 600 < 120 ? 320 : 190) + random() % 40);
    s.cadence_rpm = static_cast<std::uint8_t>(80 + random() % 20);
    s.speed_ms = 8.0;
    distance += s.speed_ms;
    s.distance_m = distance;
    s.route_distance_m = distance;
    s.heart_rate_bpm = static_cast<std::uint8_t>(120 + random() % 50);
    report.samples.push_back(s);
  }
  for (std::uint32_t i = 0; i < 20; ++i) {
    protocol::RideBlock block;
    block.block_index = i;
    block.started_t_s = i * 720;
    block.pedalled_s = 700;
    block.average_power_w = static_cast<std::uint16_t>(200 + i);
    report.blocks.push_back(block);
  }
  return report;
}

std::filesystem::path bench_folder() {
  if (const char* dir = std::getenv("KESTRUN_BENCH_DIR")) return dir;
  return std::filesystem::canonical("/proc/self/exe").parent_path() / "ride-end-bench";
}

asio::awaitable<RideCoreResult> stopped_core(RideCoreReport report) { co_return report; }

// Seconds the checkpoints of a 4-hour ride have kept when it ends.
constexpr std::size_t kKeptBeforeEnd = 4 * 3600 - 60;

void end_rides(benchmark::State& state, bool checkpointed) {
  const std::filesystem::path folder = bench_folder();
  std::filesystem::create_directories(folder);
  std::filesystem::remove(folder / "rides.sqlite");
  auto db = open_ride_store(folder / "rides.sqlite");
  if (!db) {
    state.SkipWithError(db.error().text().c_str());
    return;
  }
  RideSessionState session(make_ride_store(std::move(*db)), folder / "server", folder / "workouts",
                           [](RideSessionState&) { return std::shared_ptr<DeviceSession>(); });
  const RideCoreReport report = four_hour_report();
  runtime::Runtime& rt = runtime::Runtime::shared();
  for (auto _ : state) {
    state.PauseTiming();
    {
      auto store = session.store->lock();
      **session.ride_id.lock() = insert_ride(**store, "Long ride", 1'700'000'000, std::nullopt).value();
    }
    RideHandle handle;
    if (checkpointed) {
      handle.keeper = std::make_shared<SampleKeeper>(session.store, rt.clock().now());
      handle.keeper->attach(***session.ride_id.lock());
      handle.keeper->offer(std::span(report.samples).first(kKeptBeforeEnd), rt.clock().now() + CHECKPOINT_SPAN);
      handle.keeper->flush();
    }
    handle.stop = runtime::Watch<bool>::channel(false).first;
    handle.task = runtime::spawn(rt.executor(), stopped_core(report));
    (**session.ride.lock()).handle = std::move(handle);
    state.ResumeTiming();
    auto ended = rt.block_on(end_ride(session, rt.clock()));
    if (!ended) {
      state.SkipWithError(ended.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(ended);
  }
}
void BM_EndRide(benchmark::State& state) { end_rides(state, false); }
void BM_EndRideAfterCheckpoints(benchmark::State& state) { end_rides(state, true); }
BENCHMARK(BM_EndRide)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_EndRideAfterCheckpoints)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
