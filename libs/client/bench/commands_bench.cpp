// The time to match a command name: every name of the table in turn, a name
// at the end of the largest length group, and names refused by length or
// by their bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/client/commands/dispatch.hpp"

namespace {

using kestrun::client::command_names;
using kestrun::client::match_command;

void BM_MatchEveryName(benchmark::State& state) {
  const std::vector<std::string> names(command_names().begin(), command_names().end());
  for (auto _ : state) {
    for (const auto& name : names) benchmark::DoNotOptimize(match_command(name));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * names.size()));
}

void match_one(benchmark::State& state, const std::string& name) {
  for (auto _ : state) {
    std::string_view view = name;
    benchmark::DoNotOptimize(view);
    benchmark::DoNotOptimize(match_command(view));
  }
  state.SetItemsProcessed(state.iterations());
}

// The last 13-byte name, compared after the 18 others of its length.
void BM_MatchLastOfLargestGroup(benchmark::State& state) { match_one(state, "strava_status"); }
void BM_MatchKnown(benchmark::State& state) { match_one(state, "machine_signals"); }
void BM_RefuseSameLength(benchmark::State& state) { match_one(state, "Machine_signals"); }
void BM_RefuseByLength(benchmark::State& state) { match_one(state, std::string(21, 'a')); }

BENCHMARK(BM_MatchEveryName);
BENCHMARK(BM_MatchLastOfLargestGroup);
BENCHMARK(BM_MatchKnown);
BENCHMARK(BM_RefuseSameLength);
BENCHMARK(BM_RefuseByLength);

}  // namespace
