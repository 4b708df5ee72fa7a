// The hashing rate of hash_route: a new route's one part grown to 4 GiB
// (sparse, so the figure is SHA-256 and the reads, not the disk), hashed
// into the recipe with its progress events.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "kestrun/client/route_editor/new_route.hpp"
#include "kestrun/client/base/page_events.hpp"
#include "kestrun/fixtures/footage.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kestrun::client;

// The shift needs a 64-bit operand: 4 << 30 is 4,294,967,296, one more than 32 bits can hold.
constexpr std::uint64_t PART_BYTES = std::uint64_t{4} << 30;

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void restore(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void BM_HashRoute(benchmark::State& state) {
  std::string name = (fs::temp_directory_path() / "kestrun-new-route-bench-XXXXXX").string();
  if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("no temp folder");
  const fs::path top = name;
  const fs::path gopro = top / "gopro";
  fs::create_directories(gopro);
  kestrun::fixtures::footage::write_scenario("good", gopro);
  // The route is made while the clip still has its fixture size. Growing the file afterwards
  // appends zero bytes without writing them, which keeps the setup quick.
  auto route = new_route_task(top / "data", gopro / "GX010042.MP4", "2026-12-14");
  if (!route) throw std::runtime_error(route.error());
  fs::resize_file(gopro / "GX010042.MP4", PART_BYTES);
  const fs::path recipe = route->path;
  const fs::path record = fs::path(recipe).parent_path() / (route->route + ".hashing.json");
  // Both files are kept as they were before any hashing, because each iteration has to start from
  // that state.
  const std::string recipe_bytes = contents(recipe);
  const std::string record_bytes = contents(record);
  std::uint64_t events = 0;
  // Counts the progress events and reports success for each, so that delivery never fails during
  // the run.
  const kestrun::client::PageEventSink sink = [&events](std::string_view, std::string_view) -> kestrun::expected<void, std::string> {
    ++events;
    return {};
  };

  for (auto _ : state) {
    // Putting the recipe and its record back is left out of the timing. Without it, later
    // iterations would start from the files that the previous hashing left behind.
    state.PauseTiming();
    restore(recipe, recipe_bytes);
    restore(record, record_bytes);
    state.ResumeTiming();
    auto hashed = hash_route_footage(top / "data", recipe, sink);
    if (!hashed) state.SkipWithError(hashed.error().c_str());
    benchmark::DoNotOptimize(hashed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * PART_BYTES));
  // The count runs over all iterations, so it is divided by their number to give the events of one
  // hashing.
  state.counters["events"] = benchmark::Counter(static_cast<double>(events) / static_cast<double>(state.iterations()));
  fs::remove_all(top);
}
// Three fixed iterations bound the run to 12 GiB of hashing. Wall-clock time is used so that
// waiting for reads counts too.
BENCHMARK(BM_HashRoute)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
