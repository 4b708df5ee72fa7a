// Speed of one load_shipped_catalogue() call: the parse and checks that
// every starter-only kit room answer pays for.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "kestrun/progression/catalogue.hpp"

namespace {

void load_shipped_catalogue_call(benchmark::State& state) {
  for (auto _ : state) {
    auto items = kestrun::progression::load_shipped_catalogue();
    if (items.size() != 98) std::abort();
    benchmark::DoNotOptimize(items);
  }
}
BENCHMARK(load_shipped_catalogue_call)->Unit(benchmark::kMicrosecond);

}  // namespace
