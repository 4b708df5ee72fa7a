// The asset scheme's ranged read: 64 MiB from the end of a 2 GiB sparse
// file, answered and streamed as the web view reads it (64 KiB at a time),
// with the process's resident size before and after.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "asset_stream.hpp"
#include "kestrun/webshell/asset.hpp"

namespace {

namespace fs = std::filesystem;
namespace webshell = kestrun::webshell;

// 2ULL << 30 is 2147483648 bytes and 64ULL << 20 is 67108864, so the range read starts at byte
// 2080374784.
constexpr std::uint64_t kFileSize = 2ULL << 30;
constexpr std::uint64_t kRead = 64ULL << 20;

// A field of /proc/self/status in MiB ("VmRSS", "VmHWM").
double status_mib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon keeps a field from matching a longer name that starts the same way. stod skips the
    // padding and stops at the unit: "VmRSS:   5120 kB" gives 5120 / 1024 = 5 MiB.
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  // Marks a field that was not found, since a real size is not negative.
  return -1;
}

void RangedReadFromTheEndOfASparseFile(benchmark::State& state) {
  const char* tmp = std::getenv("TMPDIR");
  // The process id keeps benchmark runs at the same time out of each other's folder.
  const fs::path folder = fs::path(tmp != nullptr ? tmp : "/tmp") / ("kestrun-asset-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const fs::path file = folder / "footage.mp4";
  {
    const int fd = ::open(file.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    // ftruncate sets the length without writing data. SkipWithError does not return, so control
    // still reaches the cleanup at the end.
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(kFileSize)) != 0) state.SkipWithError("no sparse file");
    if (fd >= 0) ::close(fd);
  }
  webshell::AssetScope scope;
  if (!scope.allow_directory(folder, false)) state.SkipWithError("the folder could not be allowed");
  // Asks for "bytes=2080374784-"; with no end given, the range runs to the last byte, 2147483647.
  const webshell::AssetRequest request{webshell::asset_url(file), "GET",
                                       "bytes=" + std::to_string(kFileSize - kRead) + "-"};
  std::vector<char> buffer(64 * 1024);
  // Taken after the buffer is allocated and zeroed, so its 64 KiB is already counted.
  const double before = status_mib("VmRSS");
  std::uint64_t total = 0;
  for (auto _ : state) {
    auto answer = webshell::answer_asset_request(scope, request, "dovozudi://localhost");
    if (answer.status != 206 || answer.length != kRead) {
      state.SkipWithError("the read was not answered with the range");
      // SkipWithError does not leave a range-based loop by itself.
      break;
    }
    GInputStream* stream =
        webshell::detail::range_stream_new(std::move(answer.file), answer.offset, answer.length);
    std::uint64_t read = 0;
    while (true) {
      const gssize got = g_input_stream_read(stream, buffer.data(), buffer.size(), nullptr, nullptr);
      // 0 is the end of the stream and -1 an error; the byte count below catches either one coming
      // early.
      if (got <= 0) break;
      read += static_cast<std::uint64_t>(got);
    }
    g_object_unref(stream);
    if (read != kRead) state.SkipWithError("the stream ended early");
    total += read;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
  state.counters["rss_before_MiB"] = before;
  state.counters["rss_after_MiB"] = status_mib("VmRSS");
  // VmHWM is the peak over the whole process's life, not just this loop.
  state.counters["rss_peak_MiB"] = status_mib("VmHWM");
  fs::remove_all(folder);
}
BENCHMARK(RangedReadFromTheEndOfASparseFile)->Unit(benchmark::kMillisecond);

}  // namespace
