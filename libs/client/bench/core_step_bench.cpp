// The ride core's work for one snapshot: the step, the demand, the ride-ons,
// the Input into a memory sink and the sample, for snapshots of 10 and 100
// riders with gearing off and on, and the same with the frame's decoding.
// Google Benchmark's time column is the time per snapshot.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ride/core_doubles.hpp"
#include "kestrun/protocol/frame.hpp"
#include "kestrun/protocol_server/snapshot.hpp"

namespace {

using namespace kestrun;
using namespace kestrun::client;
using namespace kestrun::client::testing;

// Consecutive snapshots in a pool; the rig starts over when they run out.
constexpr std::uint64_t kPool = 2000;

protocol::Snapshot crowd(std::uint64_t tick, int riders) {
  protocol::Snapshot s;
  s.tick = tick;
  s.draft_cut = 40;
  s.draft_saved_w = 25;
  for (int i = 0; i < riders; ++i) {
    protocol::RiderStateWire r;
    r.id = OWN_ID + static_cast<std::uint64_t>(i);
    r.distance_m = 0.5 * static_cast<double>(tick % kPool) + 12.5 * i;
    r.speed_ms = 9.0;
    r.elevation_m = 300.0 + 0.125 * static_cast<double>(tick % kPool);
    r.gradient = 2.5F;
    r.power_w = static_cast<std::uint16_t>(180 + i);
    r.cadence_rpm = 88;
    if (i % 2 == 0) {
      r.name = "Rider " + std::to_string(i);
      r.ftp_w = 250;
      r.kit = protocol::KitChoiceWire{1, 2, 3, 4, 5, 6, 7, 8, 9};
      r.country = std::array<std::uint8_t, 2>{'N', 'L'};
    }
    s.riders.push_back(std::move(r));
  }
  return s;
}

std::vector<std::vector<std::uint8_t>> frames(int riders) {
  std::vector<std::vector<std::uint8_t>> out;
  for (std::uint64_t t = 1; t <= kPool; ++t) {
    auto frame = protocol_server::encode_snapshot_frame(crowd(t, riders));
    if (!frame) std::abort();
    out.push_back(std::move(*frame));
  }
  return out;
}

class BytesSink final : public FrameSink {
 public:
  void send(OutgoingFrame, std::vector<std::uint8_t> frame) override { frames.push_back(std::move(frame)); }
  std::vector<std::vector<std::uint8_t>> frames;
};

std::unique_ptr<StepRig> fresh_rig(bool gearing) {
  StepOptions options;
  options.gearing = gearing;
  options.route = loop_route(2400.0);
  auto rig = std::make_unique<StepRig>(options);
  rig->view = [](const RideView& view) { benchmark::DoNotOptimize(view.tick); };
  return rig;
}

void step(benchmark::State& state, bool decode) {
  const int riders = static_cast<int>(state.range(0));
  const bool gearing = state.range(1) != 0;
  const auto encoded = frames(riders);
  std::vector<protocol::Snapshot> decoded;
  auto refill = [&] {
    decoded.clear();
    if (decode) return;
    for (const auto& frame : encoded) decoded.push_back(std::get<protocol::Snapshot>(*protocol::decode_frame(frame)));
  };
  refill();
  auto rig = fresh_rig(gearing);
  BytesSink sink;
  std::uint64_t next = 0;
  TrainerReading reading;
  reading.power_w = 215;
  reading.cadence_rpm = 91;
  for (auto _ : state) {
    if (next == kPool) {
      state.PauseTiming();
      rig = fresh_rig(gearing);
      refill();
      next = 0;
      state.ResumeTiming();
    }
    // A trainer reads out about four times a second.
    if (next % 5 == 0) rig->reading(reading);
    rig->now += std::chrono::milliseconds(50);
    protocol::Snapshot snapshot =
        decode ? std::get<protocol::Snapshot>(*protocol::decode_frame(encoded[next])) : std::move(decoded[next]);
    ++next;
    auto answer = answer_snapshot(*rig->state, std::move(snapshot), rig->now, sink, rig->view);
    benchmark::DoNotOptimize(answer);
    sink.frames.clear();
  }
  state.counters["riders"] = riders;
}

void snapshot_step(benchmark::State& state) { step(state, false); }
void snapshot_decode_and_step(benchmark::State& state) { step(state, true); }

// {riders, gearing}
BENCHMARK(snapshot_step)->ArgNames({"riders", "gearing"})->ArgsProduct({{10, 100}, {0, 1}});
BENCHMARK(snapshot_decode_and_step)->ArgNames({"riders", "gearing"})->ArgsProduct({{10, 100}, {0, 1}});

}  // namespace
