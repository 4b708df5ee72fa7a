// Speed of the footage readers: the moov of a one-hour chapter (about
// 215,800 video frames and 3,600 telemetry samples) parsed, and GPMF
// telemetry decoded in MB/s; a unit record added to a bake state at its
// size limit, and the heavy key of a recipe with the quality preset.
#include <benchmark/benchmark.h>

#include <string>

#include "kestrun/fixtures/footage.hpp"
#include "kestrun/footage/bake_state.hpp"
#include "kestrun/footage/heavy_key.hpp"
#include "kestrun/footage/gpmf.hpp"
#include "kestrun/footage/mp4.hpp"
#include "kestrun/footage/route_step.hpp"

namespace {

namespace fx = kestrun::fixtures::footage;
namespace footage = kestrun::footage;

void MoovOfAnHourChapter(benchmark::State& state) {
  fx::Ride ride;
  ride.seconds = 3600;
  const fx::Written written = fx::write_movie(fx::ride_movie(ride));
  for (auto _ : state) {
    auto reading = footage::read_mp4_telemetry(written.moov);
    benchmark::DoNotOptimize(reading);
    if (!reading || reading->telemetry_samples.size() != 3600) state.SkipWithError("the moov did not read");
  }
  state.counters["moov_MB"] = static_cast<double>(written.moov.size()) / 1e6;
}
BENCHMARK(MoovOfAnHourChapter)->Unit(benchmark::kMillisecond);

void GpmfDecoding(benchmark::State& state) {
  const fx::Ride ride;
  std::vector<fx::Bytes> samples;
  std::size_t bytes = 0;
  for (int s = 0; s < 60; ++s) {
    samples.push_back(fx::ride_telemetry(ride, s));
    bytes += samples.back().size();
  }
  for (auto _ : state) {
    for (const fx::Bytes& sample : samples) {
      auto reading = footage::read_part_telemetry(sample);
      benchmark::DoNotOptimize(reading);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(GpmfDecoding)->Unit(benchmark::kMicrosecond);

footage::UnitRecord unit_record(int n) {
  return {footage::BakeStage::encode, "encode 1080p segment " + std::to_string(n), "local", 1.7e9 + n, 1.7e9 + n + 60,
          60.25, 241.5, {{"decode", 12.5}, {"x264", 46.0}, {"mux", 1.75}}};
}

// Each added record writes the whole state once and drops the oldest.
void RecordUnitAtTheSizeLimit(benchmark::State& state) {
  auto bake = footage::BakeState::create({std::string(64, 'a')}, "f91fdc254cdd478099f7337e",
                                         footage::BakeSettings::default_settings(), 1.7e9,
                                         {20, 100, 50, 50, 400, 10, 5}, nullptr, 4242);
  int n = 0;
  while (bake.to_json().size() < footage::BakeState::max_text_bytes) bake.record_unit(unit_record(n++));
  for (auto _ : state) {
    bake.record_unit(unit_record(n++));
    benchmark::DoNotOptimize(bake.unit_records.data());
  }
  state.counters["records_kept"] = static_cast<double>(bake.unit_records.size());
  state.counters["text_kB"] = static_cast<double>(bake.to_json().size()) / 1e3;
}
BENCHMARK(RecordUnitAtTheSizeLimit)->Unit(benchmark::kMicrosecond);

void HeavyKey(benchmark::State& state) {
  footage::Recipe recipe;
  for (int i = 0; i < 3; ++i) {
    recipe.footage.parts.push_back({"GX0" + std::to_string(i) + "0001.MP4", std::string(64, 'c')});
  }
  recipe.keep = {{12.5, 300}, {320, 900.25}, {910, 1800}};
  recipe.mount = footage::Mount{1.2};
  recipe.bottom_crop = footage::BottomCrop{0.1};
  const footage::BakeSettings settings = footage::BakeSettings::default_settings();
  for (auto _ : state) {
    auto key = footage::heavy_key(recipe, settings);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(HeavyKey)->Unit(benchmark::kMicrosecond);

// The route axis of a long route: 50,000 frames (about 28 minutes at 30
// frames a second), a gap, a keyframe every second and a steep band every
// 100 m, each distance a binary search over the frames.
void CheckHeightsOnFiftyThousandFrames(benchmark::State& state) {
  constexpr int frames = 50000;
  constexpr double fps = 30;
  footage::CameraTrack track;
  for (int i = 0; i < frames; ++i) {
    track.frames.push_back(footage::TrackedFrame{.t_s = i / fps, .distance_m = i * 0.25});
  }
  const double seconds = (frames - 1) / fps;
  footage::Recipe recipe;
  recipe.keep = {{0, seconds / 2}, {seconds / 2 + 30, seconds + 30}};
  for (int s = 0; s < seconds; ++s) {
    recipe.road.push_back({static_cast<double>(s), 0, 3});
    recipe.lighting.push_back(footage::LightingKeyframe{.at_s = static_cast<double>(s)});
  }
  for (int s = 0; s + 20 < seconds; s += 60) recipe.profile_edits.push_back({double(s), s + 20.0, {}, {}});
  for (int s = 0; s < seconds; s += 120) recipe.segments.push_back({double(s), "segment"});
  footage::LightReport light;
  light.distance_m = track.frames.back().distance_m;
  light.gaps = {{100, 160, "fog"}};
  footage::HeightProfile profile;
  for (double d = 0; d < light.distance_m; d += 100) profile.ridden.steep.push_back({d, d + 20, 12.5});
  light.profile = profile;
  for (auto _ : state) {
    auto axis = footage::check_heights(recipe, track, light);
    benchmark::DoNotOptimize(axis);
  }
  state.counters["frames"] = frames;
}
BENCHMARK(CheckHeightsOnFiftyThousandFrames)->Unit(benchmark::kMillisecond);

}  // namespace
