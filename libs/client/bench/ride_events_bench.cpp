// Writing the "snapshot" payload of a ride with 50, 100 and 1,000 riders and a workout,
// which the page gets 20 times a second, and the script that carries it to
// the page. The time column is microseconds per snapshot; "bytes" is the
// length of one written snapshot.
#include <benchmark/benchmark.h>

#include <string>

#include "kestrun/client/session/ride_events.hpp"
#include "kestrun/webshell/scripts.hpp"

namespace {

using namespace kestrun;
using namespace kestrun::client;

RideSnapshot crowd(int riders) {
  RideSnapshot s;
  s.t = 1834.45;
  s.tick = 36689;
  s.self_id = 1;
  s.distance_ridden_m = 15234.5;
  s.average_power_w = 212;
  s.draft_cut = 48;
  s.draft_saved_w = 27;
  for (int i = 0; i < riders; ++i) {
    const auto id = static_cast<std::uint64_t>(i + 1);
    RiderView r{.id = id,
                .distance_m = 1523.4 + 7.3 * i,
                .speed_ms = 9.137 + 0.01 * i,
                .gradient = 2.7F,
                .power_w = static_cast<std::uint16_t>(180 + i),
                .cadence_rpm = 88,
                .offset = 0.05F * static_cast<float>(i % 7)};
    if (i % 2 == 0) {
      r.country = "NL";
      r.w_per_kg = 3.1;
      r.distance_ridden_m = 15234;
      r.set_mark = progression::Rarity::pro;
    }
    s.riders.push_back(r);
    s.names.emplace(id, "Rider " + std::to_string(i + 1));
    s.ftps.emplace(id, static_cast<std::uint16_t>(220 + i));
    s.kits.emplace(id, protocol::KitChoiceWire{1, 2, 3, 4, 5, 6, 7, 8, 9});
    s.zones.emplace(id, workout::ZoneName::tempo);
    s.levels.emplace(id, static_cast<std::uint8_t>(1 + i % 30));
  }
  s.heart_rate_bpm = 148;
  s.heart_rate_monitor_paired = true;
  s.workout = WorkoutState{
      .clock_ticks = 36000, .total_ticks = 72000, .block_index = 6, .block_time_left_ticks = 2400,
      .target_w = 262, .zone = workout::ZoneName::threshold, .set_position = SetPosition{3, 5, workout::SetPart::on},
      .cadence_cue = CadenceCue{85, 95}, .next_target_w = 150, .next_duration_ticks = 1200,
      .time_in_target_permille = 874, .band = PowerBand::in, .commanded_watts = 262,
      .coaching = workout::cue::Countdown{12, 150}};
  s.gears = GearsView{14, true, false, std::nullopt};
  s.ride_progress.progress = protocol::RideProgressWire{340, 85, 0, 0, false, false, 0};
  return s;
}

void BM_RideSnapshotText(benchmark::State& state) {
  const RideSnapshot snapshot = crowd(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  std::string text;  // kept between snapshots, as the ride keeps it
  for (auto _ : state) {
    text.clear();
    wire::append_json_text(text, snapshot);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RideSnapshotText)->Arg(50)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The same snapshot as the page gets it: written, then wrapped into the delivery script.
void BM_RideSnapshotDelivery(benchmark::State& state) {
  const RideSnapshot snapshot = crowd(static_cast<int>(state.range(0)));
  std::string text;
  for (auto _ : state) {
    text.clear();
    wire::append_json_text(text, snapshot);
    std::string script = webshell::delivery_script("snapshot", std::string_view(text));
    benchmark::DoNotOptimize(script.data());
  }
}
BENCHMARK(BM_RideSnapshotDelivery)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
