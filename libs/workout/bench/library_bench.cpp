// Speed of one builtin_workouts() call: the 40 parses that every listing of
// the workouts pays for.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "kestrun/workout/library.hpp"

namespace {

void builtin_workouts_call(benchmark::State& state) {
  for (auto _ : state) {
    auto library = kestrun::workout::builtin_workouts();
    if (library.size() != 40) std::abort();
    benchmark::DoNotOptimize(library);
  }
}
BENCHMARK(builtin_workouts_call)->Unit(benchmark::kMillisecond);

}  // namespace
