// Recording the end of a 4-hour ride into a fresh ride database, against the
// same writes each prepared on the call and committed on its own; and the
// power bests of those samples, against summing every window afresh.
// The database files lie on disk, not tmpfs: in $KESTRUN_BENCH_DIR when it
// is set, else in "store-bench" beside the build's bin folder.
#include <benchmark/benchmark.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "kestrun/client/store/store.hpp"

namespace {

using namespace kestrun::client;

constexpr std::uint32_t kSeconds = 4 * 3600;
constexpr long kTmpfsMagic = 0x01021994;

struct Ride {
  std::vector<RideSample> samples;
  std::vector<RideBlock> blocks;
  std::vector<PowerBest> bests;
  RideSummaryView summary;
  FtpTestRecord ftp_test;
};

// Built once from a fixed seed, so that each recorder and each power-best method works on
// identical data.
const Ride& four_hour_ride() {
  static const Ride ride = [] {
    Ride r;
    std::mt19937 random(14400);
    std::normal_distribution<double> wobble(0.0, 25.0);
    double distance = 0.0;
    double elevation = 250.0;
    for (std::uint32_t t = 0; t < kSeconds; ++t) {
      // Each 600 s cycle starts with 120 s around 320 W, followed by 480 s around 190 W. At t =
      // 700 the remainder is 100, so the base is 320.
      const double base = t % 600 < 120 ? 320.0 : 190.0;
      RideSample s;
      s.t_s = t;
      // The noise can in principle push the power below zero, and converting a negative double to
      // an unsigned type is undefined, hence the clamp.
      s.power_w = static_cast<std::uint16_t>(std::max(0.0, base + wobble(random)));
      s.cadence_rpm = static_cast<std::uint8_t>(80 + random() % 20);
      s.speed_ms = 7.0 + (random() % 300) / 100.0;
      distance += s.speed_ms;
      elevation += std::sin(t / 300.0) * 0.4;
      s.distance_m = distance;
      s.route_distance_m = distance;
      s.elevation_m = elevation;
      s.heart_rate_bpm = static_cast<std::uint8_t>(120 + random() % 50);
      r.samples.push_back(s);
    }
    for (std::int64_t i = 0; i < 20; ++i) {
      // Twenty blocks placed 720 s apart span 20 * 720 = 14,400 s, the whole ride. The first flag
      // is set for block 7 only, the second for blocks 4, 9, 14 and 19.
      r.blocks.push_back({i, i * 720, 720, 700, 650, 200 + i, 190, 220, 70 + i, i == 7, i % 5 == 4});
    }
    // The bests and the summary are computed here, so the recording benchmarks time the writes and
    // not this arithmetic.
    r.bests = ride_power_bests(r.samples);
    r.summary = summarise_ride(r.samples);
    r.ftp_test = {"ramp", 251, 334, 60, std::nullopt};
    return r;
  }();
  return ride;
}

// The folder is chosen, created and printed on the first call only; later calls return the same
// path.
std::filesystem::path bench_folder() {
  static const std::filesystem::path folder = [] {
    std::filesystem::path dir;
    // A variable that is set but empty is treated like an unset one.
    if (const char* chosen = std::getenv("KESTRUN_BENCH_DIR"); chosen != nullptr && *chosen != '\0') {
      dir = chosen;
    } else {
      // The first parent_path drops the executable's name and the second its folder: /build/bin/x
      // leads to /build/store-bench.
      dir = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "store-bench";
    }
    std::filesystem::create_directories(dir);
    // canonical requires an existing path, so it comes after the folder has been created.
    dir = std::filesystem::canonical(dir);
    struct statfs fs {};
    // If statfs fails, the folder is reported as not being on tmpfs; the result only affects the
    // printed note.
    const bool tmpfs = ::statfs(dir.c_str(), &fs) == 0 && static_cast<long>(fs.f_type) == kTmpfsMagic;
    std::printf("ride databases in %s%s\n", dir.c_str(), tmpfs ? " (tmpfs: the figures will flatter)" : "");
    std::fflush(stdout);
    return dir;
  }();
  return folder;
}

// A fresh database with one entered ride (id 1), ready for its end.
RideDatabase fresh(const std::string& name) {
  const std::filesystem::path file = bench_folder() / name;
  std::filesystem::remove(file);
  // A rollback journal left by an interrupted run could be applied by SQLite to the new database
  // of the same name, so it is removed as well. Removing a file that does not exist is not an
  // error.
  std::filesystem::remove(file.string() + "-journal");
  auto db = open_ride_store(file);
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().text().c_str());
    std::abort();
  }
  // The first ride in an empty database gets id 1, which both recorders and read_back use as a
  // fixed number.
  if (!insert_ride(*db, "Four hours", 1'700'000'000, std::nullopt)) std::abort();
  return std::move(*db);
}

bool record_fast(RideDatabase& db, const Ride& r) {
  return record_ride_end(db, 1, r.samples, r.blocks, r.bests, r.summary, r.ftp_test).has_value();
}

// The same writes as the end of a ride makes them one by one: every
// statement prepared on the call and committed on its own.
bool record_naive(RideDatabase& db, const Ride& r) {
  // Stops at the first write that fails. The rows written before it stay in the database, as each
  // was committed on its own.
  for (const RideSample& s : r.samples) {
    if (!insert_sample(db, 1, s)) return false;
  }
  for (const RideBlock& b : r.blocks) {
    if (!insert_block(db, 1, b)) return false;
  }
  return insert_power_best(db, 1, r.bests) && store_ride_summary(db, 1, r.summary) &&
         set_ftp_test_result(db, 1, r.ftp_test);
}

// Everything read back for one ride. The defaulted comparison covers each member, so a field added
// here joins the check in recordings_agree.
struct Stored {
  RideRecord ride;
  std::vector<RideSample> samples;
  std::vector<RideBlock> blocks;
  std::vector<PowerBestReport> bests;
  bool operator==(const Stored&) const = default;
};

Stored read_back(RideDatabase& db) {
  Stored s;
  auto rides = select_rides(db);
  if (!rides || rides->size() != 1) std::abort();
  s.ride = (*rides)[0];
  s.ride.uid.clear();  // fresh in each file
  s.samples = select_samples(db, 1).value();
  s.blocks = select_blocks(db, 1).value();
  s.bests = select_power_bests(db, 1).value();
  return s;
}

// Both ways of recording leave the same rows (checked once, before any
// timing; the naive way runs once for it).
bool recordings_agree() {
  // The static result makes the check run once, however many benchmarks ask for it.
  static const bool agree = [] {
    RideDatabase fast = fresh("check-fast.sqlite");
    RideDatabase naive = fresh("check-naive.sqlite");
    if (!record_fast(fast, four_hour_ride()) || !record_naive(naive, four_hour_ride())) return false;
    const Stored a = read_back(fast);
    // Equality alone would also hold if both ways lost the same data, so the samples are compared
    // with the input too, the ride must be marked finished and the input must have six bests.
    return a == read_back(naive) && a.samples == four_hour_ride().samples && a.ride.finished &&
           four_hour_ride().bests.size() == 6;
  }();
  return agree;
}

using Recorder = bool (*)(RideDatabase&, const Ride&);

void BM_Record(benchmark::State& state, Recorder record, const char* file) {
  if (!recordings_agree()) {
    state.SkipWithError("the two recordings differ");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration records into a new file, since the ride's end can't be measured on a ride
    // that already has its rows. The database object is destroyed at the end of the loop body,
    // while the timer is running.
    RideDatabase db = fresh(file);
    state.ResumeTiming();
    if (!record(db, four_hour_ride())) state.SkipWithError("a write failed");
  }
}
BENCHMARK_CAPTURE(BM_Record, record_ride_end, record_fast, "record.sqlite")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// One iteration is enough here: the 14,400 samples alone mean as many separate commits.
BENCHMARK_CAPTURE(BM_Record, naive, record_naive, "record-naive.sqlite")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// Sums every window of every duration afresh over the per-second series.
std::vector<PowerBest> naive_power_bests(const std::vector<RideSample>& samples) {
  std::vector<PowerBest> bests;
  if (samples.empty()) return bests;
  std::uint32_t first = samples.front().t_s;
  std::uint32_t last = first;
  // The range is found by comparing all samples, so they need not be sorted by time.
  for (const RideSample& s : samples) {
    first = std::min(first, s.t_s);
    last = std::max(last, s.t_s);
  }
  // One entry per second from first to last, both included. Seconds without a sample stay at 0 W
  // and pull down the windows that cover them; if a second occurs twice, the later sample wins.
  std::vector<std::uint64_t> series(last - first + 1, 0);
  for (const RideSample& s : samples) series[s.t_s - first] = s.power_w;
  for (const std::uint32_t d : POWER_BEST_DURATIONS_S) {
    // A duration longer than the series has no complete window and yields no best.
    if (d > series.size()) continue;
    std::uint64_t best = 0;
    std::size_t best_start = 0;
    for (std::size_t start = 0; start + d <= series.size(); ++start) {
      std::uint64_t sum = 0;
      for (std::size_t i = start; i < start + d; ++i) sum += series[i];
      // The strict comparison keeps the earliest window when several have the same sum. The
      // results are compared with ride_power_bests, so the choice among ties matters.
      if (start == 0 || sum > best) {
        best = sum;
        best_start = start;
      }
    }
    // Integer division rounded to the nearest watt, halves upwards. For a sum of 15,030 over d =
    // 60 the mean is 250.5, and (30,060 + 60) / 120 gives 251.
    const std::uint64_t power = (2 * best + d) / (2 * static_cast<std::uint64_t>(d));
    // A duration whose best window rounds to 0 W is left out of the result.
    if (power == 0) continue;
    // best_start is an index into the series, so first is added to turn it back into ride time.
    // The power is capped at 65,535 to fit its 16-bit field.
    bests.push_back({d, static_cast<std::uint32_t>(first + best_start),
                     static_cast<std::uint16_t>(std::min<std::uint64_t>(power, 65535))});
  }
  return bests;
}

std::vector<PowerBest> fast_power_bests(const std::vector<RideSample>& samples) { return ride_power_bests(samples); }

using BestsOf = std::vector<PowerBest> (*)(const std::vector<RideSample>&);

void BM_PowerBests(benchmark::State& state, BestsOf bests_of) {
  const auto& samples = four_hour_ride().samples;
  // The results are compared before the timed loop, so no figure is reported for methods that
  // disagree: the fast one against the naive one, and the dense one against the sparse one.
  if (fast_power_bests(samples) != naive_power_bests(samples) || dense_power_bests(samples) != sparse_power_bests(samples)) {
    state.SkipWithError("the two power bests differ");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(bests_of(samples));
}
// This wrapper and its neighbours have exactly the signature of BestsOf, so that each method can
// be passed to BM_PowerBests as a plain function pointer.
std::vector<PowerBest> dense_bests_of(const std::vector<RideSample>& samples) { return dense_power_bests(samples); }
std::vector<PowerBest> sparse_bests_of(const std::vector<RideSample>& samples) { return sparse_power_bests(samples); }

BENCHMARK_CAPTURE(BM_PowerBests, ride_power_bests, fast_power_bests)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PowerBests, dense, dense_bests_of)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PowerBests, sparse, sparse_bests_of)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PowerBests, naive, naive_power_bests)->Unit(benchmark::kMicrosecond);

}  // namespace
