// Speed of the footage readers: the moov of a one-hour chapter (about
// 215,800 video frames and 3,600 telemetry samples) parsed, and GPMF
// telemetry decoded in MB/s.
#include <benchmark/benchmark.h>

#include "kestrun/fixtures/footage.hpp"
#include "kestrun/footage/gpmf.hpp"
#include "kestrun/footage/mp4.hpp"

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

}  // namespace
