// Reading a new route's footage: two chapters of 4 GiB each (sparse files
// holding a 530-second ride's boxes and telemetry at their start), read
// and checked as the new-route flow reads them. The bytes read come from
// the kernel's count for this process, so they show that the media data
// is never touched. The files sit in the page cache: warm reads.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kestrun/fixtures/footage.hpp"
#include "kestrun/footage_bake/footage_reading.hpp"

namespace {

namespace fs = std::filesystem;
namespace fx = kestrun::fixtures::footage;

constexpr std::uint64_t kChapterBytes = 4ull << 30;

// The bytes this process has read through read calls so far.
std::uint64_t bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

class Chapters {
 public:
  Chapters() {
    std::string pattern = (fs::temp_directory_path() / "kestrun-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    folder_ = pattern;
    fx::Ride ride;
    ride.seconds = 530;
    const fx::Bytes file = fx::write_movie(fx::ride_movie(ride)).file;
    for (const char* name : {"GX011234.MP4", "GX021234.MP4"}) {
      const fs::path path = folder_ / name;
      std::ofstream(path, std::ios::binary)
          .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
      if (::truncate(path.c_str(), static_cast<off_t>(kChapterBytes)) != 0) std::abort();
    }
  }
  ~Chapters() { fs::remove_all(folder_); }
  fs::path first() const { return folder_ / "GX011234.MP4"; }

 private:
  fs::path folder_;
};

void FootageVideoOfTwo4GiBChapters(benchmark::State& state) {
  const Chapters chapters;
  std::uint64_t read = 0;
  for (auto _ : state) {
    const std::uint64_t before = bytes_read_so_far();
    auto reading = kestrun::footage_bake::read_footage_video(chapters.first(), 1440);
    read = bytes_read_so_far() - before;
    benchmark::DoNotOptimize(reading);
    if (reading.parts.size() != 2 || !reading.refusals.empty()) state.SkipWithError("the chapters did not read");
  }
  state.counters["bytes_read"] = static_cast<double>(read);
  state.counters["file_bytes"] = static_cast<double>(2 * kChapterBytes);
}
BENCHMARK(FootageVideoOfTwo4GiBChapters)->Unit(benchmark::kMillisecond);

}  // namespace
