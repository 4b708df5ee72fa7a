// Serving the page and the largest script from a compressed table: what the
// web view waits for at start. Uses web/dist when it has been built, else a
// page and a script of the built front end's sizes.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "kestrun/client/app/csp.hpp"
#include "kestrun/client/app/embedded.hpp"
#include "kestrun/client/app/page_server.hpp"

namespace {

using namespace kestrun::client;

BuiltTable make_table() {
  const std::filesystem::path dist = KESTRUN_WEB_DIST;
  if (std::filesystem::exists(dist / "index.html")) {
    if (auto built = table_from_folder(dist)) return std::move(*built);
  }
  std::string page = "<!doctype html><html><head><style>";
  while (page.size() < 4500) page += "#boot{position:fixed;inset:0}";
  page += "</style><script type=\"module\" src=\"/assets/main.js\"></script></head></html>";
  std::string script;
  for (int i = 0; script.size() < 6'000'000; ++i) {
    script += "export function f" + std::to_string(i) + "(a,b){return a*" + std::to_string(i % 97) +
              "+b;}\n";
  }
  return BuiltTable::from_files({{"/index.html", page}, {"/assets/main.js", script}});
}

const BuiltTable& table() {
  static const BuiltTable built = make_table();
  return built;
}

std::string largest_script() {
  std::string best;
  std::size_t best_size = 0;
  for (const auto& file : table().table().files) {
    if (!is_script_path(file.path)) continue;
    std::size_t size = table().table().read(file.path)->size();
    if (size > best_size) {
      best = std::string(file.path);
      best_size = size;
    }
  }
  return best;
}

void serve(benchmark::State& state, const std::string& path) {
  // The table is built (and web/dist read) here, before the timed loop.
  const auto& files = table().table();
  const Policy policy = release_policy();
  const std::string uri = "dovozudi://localhost" + path;
  std::size_t bytes = 0;
  for (auto _ : state) {
    AppResponse response = serve_app_request(files, policy, uri);
    bytes = response.body.size();
    benchmark::DoNotOptimize(response);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetLabel(path + ", " + std::to_string(bytes) + " bytes");
}

void BM_ServePage(benchmark::State& state) { serve(state, "/"); }
void BM_ServeLargestScript(benchmark::State& state) { serve(state, largest_script()); }

BENCHMARK(BM_ServePage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ServeLargestScript)->Unit(benchmark::kMicrosecond);

}  // namespace
