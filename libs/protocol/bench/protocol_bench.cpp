// Snapshot decoding speed: binary snapshots of 10 and 100 riders, half of
// them described in full, and a 10-rider snapshot in its JSON form.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "kestrun/protocol/frame.hpp"
#include "kestrun/protocol/snapshot.hpp"
#include "kestrun/protocol_server/messages.hpp"
#include "kestrun/protocol_server/snapshot.hpp"

namespace {

using namespace kestrun::protocol;

Snapshot riders(int count) {
  Snapshot s;
  s.tick = 72000;
  s.draft_cut = 60;
  s.draft_saved_w = 35;
  s.progress = {1200, 30, 10, 45, false, false, 0};
  for (int i = 0; i < count; ++i) {
    RiderStateWire r;
    r.id = static_cast<std::uint64_t>(i + 1);
    r.distance_m = 1523.25 + 17.5 * i;
    r.speed_ms = 9.75;
    r.elevation_m = 211.5;
    r.gradient = 2.25F;
    r.offset = -0.5F;
    r.power_w = static_cast<std::uint16_t>(150 + i);
    r.cadence_rpm = 88;
    // Even indexes also get optional fields, which makes 5 riders of 10; `ftp_w`, `rider_level`
    // and `set_mark` stay absent throughout.
    if (i % 2 == 0) {
      r.name = "Rider number " + std::to_string(i);
      r.kit = KitChoiceWire{3, 4, 5, 6, 7, 8, 1, 2, 9};
      r.country = std::array<std::uint8_t, 2>{'F', 'R'};
      r.w_per_kg_tenths = 32;
      r.distance_ridden_m = 8000 + static_cast<std::uint32_t>(i);
    }
    s.riders.push_back(r);
  }
  return s;
}

void binary_snapshot(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  const auto frame = kestrun::protocol_server::encode_snapshot_frame(riders(count));
  // Encoding happens once, outside the timed loop. A refused snapshot ends the program here,
  // because the loop dereferences the frame without checking again.
  if (!frame) std::abort();
  for (auto _ : state) {
    auto message = decode_frame(*frame);
    // Keeps the compiler from dropping a decode whose result nothing else uses.
    benchmark::DoNotOptimize(message);
  }
  // Iterations times riders, which kIsRate divides by the measured time: 1000 decodes of 100
  // riders in half a second give 200000 riders/s.
  state.counters["riders/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * count, benchmark::Counter::kIsRate);
}
BENCHMARK(binary_snapshot)->Arg(10)->Arg(100);

void json_snapshot(benchmark::State& state) {
  const int count = 10;
  // The same riders as in the binary run with Arg(10), so the two rates can be compared directly.
  const auto frame = kestrun::protocol_server::encode_server_message_frame(ServerMessage(riders(count)));
  for (auto _ : state) {
    auto message = decode_frame(frame);
    benchmark::DoNotOptimize(message);
  }
  state.counters["riders/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * count, benchmark::Counter::kIsRate);
}
BENCHMARK(json_snapshot);

}  // namespace
