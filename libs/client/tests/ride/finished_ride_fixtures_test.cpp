// The page's summary tests read finish_ride replies from checked-in files;
// these must be exactly what the core's own writers produce for the rides
// built here. KESTRUN_WRITE_FIXTURES=1 rewrites the files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kestrun/client/store/summary.hpp"
#include "kestrun/client/store/your_rides.hpp"
#include "kestrun/testing/paths.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/workout/ftp_test.hpp"

namespace kestrun::client {
namespace {

// A second of riding at a power, with speed and road climbing from the
// time alone so the rides are the same on every run.
RideSample finished_ride_fixtures_second(std::uint32_t t, std::uint16_t power, double& distance, std::optional<std::uint8_t> heart) {
  RideSample s;
  s.t_s = t;
  s.power_w = power;
  // Cadence moves between 82 and 92: t = 1 gives 89, t = 2 gives 85. Without power both cadence
  // and speed are 0.
  s.cadence_rpm = power == 0 ? 0 : static_cast<std::uint8_t>(82 + (t * 7) % 11);
  s.speed_ms = power == 0 ? 0.0 : std::round((6.0 + power / 60.0) * 100.0) / 100.0;
  // The running total belongs to the caller and stays unrounded. Only the stored copy is cut to
  // 0.1 m, so rounding errors do not add up over a ride. Seconds must therefore be built in order,
  // with one total per ride.
  distance += s.speed_ms;
  s.distance_m = std::round(distance * 10.0) / 10.0;
  s.route_distance_m = s.distance_m;
  s.elevation_m = std::round((35.0 + 9.0 * std::sin(t / 140.0) + t / 40.0) * 10.0) / 10.0;
  s.heart_rate_bpm = heart;
  return s;
}

FinishedRide finished(std::int64_t id, std::vector<RideSample> samples) {
  FinishedRide ride;
  ride.ride_id = id;
  ride.summary = summarise_ride(samples);
  std::vector<PowerBestReport> reports;
  const auto bests = ride_power_bests(samples);
  // Goes through the fixed list of durations instead of the bests found, so a duration the ride
  // was too short for still gets an entry, marked no_best.
  for (const auto duration : POWER_BEST_DURATIONS_S) {
    PowerBestReport report{duration, std::nullopt, std::nullopt, PowerBestOutcome::no_best};
    for (const auto& best : bests) {
      if (best.duration_s == duration) report.best = best;
    }
    if (report.best) {
      // Short bests beat an older record, long ones are the first of their kind.
      report.record_before_w = duration <= 60 ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(report.best->power_w - 12)) : std::nullopt;
      // A 60 s best of 300 W is reported against an older record of 288 W; anything longer has no
      // record before it.
      report.outcome = duration <= 60 ? PowerBestOutcome::new_record : PowerBestOutcome::first_record;
    }
    reports.push_back(report);
  }
  ride.power_bests = power_best_views(reports);
  // Moved last, because the summary and the bests are worked out from these samples.
  ride.samples = std::move(samples);
  return ride;
}

FinishedRide free_ride() {
  std::vector<RideSample> samples;
  double distance = 0.0;
  for (std::uint32_t t = 0; t < 1500; ++t) {
    // Swings between about 125 and 245 W, with 70 W more from second 901 to 1199. The cast drops
    // the fraction.
    const auto power = static_cast<std::uint16_t>(185 + 60 * std::sin(t / 50.0) + (t > 900 && t < 1200 ? 70 : 0));
    samples.push_back(finished_ride_fixtures_second(t, power, distance, static_cast<std::uint8_t>(120 + t / 30)));
  }
  auto ride = finished(11, std::move(samples));
  // Written in by hand; it is not derived from the samples.
  ride.segment_times.push_back(SegmentTimeView{"pont-neuf", "Pont Neuf sprint", 48'300});
  return ride;
}

RideBlock block(std::uint32_t index, std::uint32_t start, std::uint32_t extent, std::uint16_t from, std::uint16_t to,
                std::uint32_t pedalled, std::uint32_t in_target, std::uint16_t intensity) {
  RideBlock b;
  b.block_index = index;
  b.started_t_s = start;
  b.extent_s = extent;
  b.pedalled_s = pedalled;
  b.in_target_s = in_target;
  // The middle of the two targets, not a mean of the samples: 200 and 250 W give 225 W. The caller
  // has to keep blocks and samples in step.
  b.average_power_w = static_cast<std::uint16_t>((from + to) / 2);
  b.target_from_w = from;
  b.target_to_w = to;
  b.intensity_pct = intensity;
  return b;
}

FinishedRide workout_ride() {
  // Warm-up 200 → 250 W, two 300 s efforts at 300 W around 120 s of rest.
  std::vector<RideSample> samples;
  double distance = 0.0;
  for (std::uint32_t t = 0; t < 1020; ++t) {
    // The division is between integers, so the warm-up climbs 1 W every 6 s, from 200 W to 249 W
    // at t = 299.
    std::uint16_t target = t < 300 ? static_cast<std::uint16_t>(200 + t / 6) : t < 600 ? 300 : t < 720 ? 150 : 300;
    const auto power = static_cast<std::uint16_t>(target + 8 * std::sin(t / 7.0));
    samples.push_back(finished_ride_fixtures_second(t, power, distance, std::nullopt));
  }
  auto ride = finished(12, std::move(samples));
  // Starts and extents repeat the limits in the loop above, up to 720 + 300 = 1020 s; change both
  // together. The last number is percent of a 250 W FTP: 300 W is 120, 150 W is 60.
  ride.blocks = {block(0, 0, 300, 200, 250, 300, 260, 90), block(1, 300, 300, 300, 300, 300, 285, 120),
                 block(2, 600, 120, 150, 150, 120, 110, 60), block(3, 720, 300, 300, 300, 300, 240, 120)};
  return ride;
}

FinishedRide ramp_ride(bool valid) {
  // 300 s warm-up at 125 W, then 60 s steps from 125 W up by 25 W.
  const std::uint32_t steps = valid ? 10 : 5;
  std::vector<RideSample> samples;
  std::vector<RideBlock> blocks{block(0, 0, 300, 125, 125, 300, 290, 50)};
  double distance = 0.0;
  std::uint32_t t = 0;
  for (; t < 300; ++t) samples.push_back(finished_ride_fixtures_second(t, 125, distance, static_cast<std::uint8_t>(110 + t / 30)));
  for (std::uint32_t step = 1; step <= steps; ++step) {
    const auto target = static_cast<std::uint16_t>(125 + 25 * step);
    // The last step is broken off after 40 of its 60 s, but its block keeps the full extent of 60.
    const std::uint32_t ridden = step == steps ? 40 : 60;
    blocks.push_back(block(step, t, 60, target, target, ridden, ridden - 4, static_cast<std::uint16_t>(target * 100 / 250)));
    // t runs on through the steps together with i, so the samples have no gaps and t is the next
    // block's start.
    for (std::uint32_t i = 0; i < ridden; ++i, ++t) {
      samples.push_back(finished_ride_fixtures_second(t, static_cast<std::uint16_t>(target + 3 * std::sin(t)), distance,
                               static_cast<std::uint8_t>(120 + step * 5)));
    }
  }
  // Three minutes of easy riding after the ramp, which belong to no block.
  for (std::uint32_t i = 0; i < 180; ++i, ++t) samples.push_back(finished_ride_fixtures_second(t, 110, distance, 130));
  auto ride = finished(valid ? 13 : 14, std::move(samples));
  ride.blocks = std::move(blocks);
  if (valid) {
    // The outcome is given, not computed from the samples. Its 375 W matches the tenth step, 125 +
    // 25 * 10.
    ride.ftp_test = workout::ftp_test_outcome(workout::RampValid{274, 365, 60, 9, 375, workout::RampEnd::cadence_collapse});
  } else {
    ride.ftp_test = workout::ftp_test_outcome(workout::RampInvalid{workout::RampInvalidReason::erg_lost});
  }
  return ride;
}

FinishedRide no_samples() {
  return finished(15, {});
}

struct Fixture {
  const char* file;
  FinishedRide ride;
};

// Read as binary so that line ends are compared byte for byte. A file that cannot be opened reads
// as empty, which fails the comparison, since the written text has at least its final newline.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(FinishedRideFixtures, ThePagesFilesAreWhatTheCoreWrites) {
  const auto dir = kestrun::testing::source_dir() / "web/tests/fixtures/summary";
  // Being set is what counts, so even a value of 0 rewrites the files.
  const bool rewrite = std::getenv("KESTRUN_WRITE_FIXTURES") != nullptr;
  const std::vector<Fixture> fixtures{{"free-ride.json", free_ride()},
                                      {"workout.json", workout_ride()},
                                      {"ramp-valid.json", ramp_ride(true)},
                                      {"ramp-invalid.json", ramp_ride(false)},
                                      {"no-samples.json", no_samples()}};
  for (const auto& [file, ride] : fixtures) {
    const std::string written = wire::to_json_text(ride) + "\n";
    if (rewrite) {
      // Replaces the file and skips the comparison, so a rewriting run checks nothing. The folder
      // must already exist, as ofstream creates files but not directories.
      std::ofstream(dir / file, std::ios::binary) << written;
      continue;
    }
    EXPECT_EQ(read_file(dir / file), written) << file;
  }
}

TEST(FinishedRideFixtures, ARideWithoutSamplesHasZeroTotalsAndNoAverages) {
  const auto ride = no_samples();
  EXPECT_EQ(ride.summary.distance_m, 0.0);
  EXPECT_EQ(ride.summary.average_power_w, 0);
  // Totals and average power fall back to 0, but normalised power and heart rate are absent, so
  // the page can tell "no value" from a real 0.
  EXPECT_EQ(ride.summary.normalised_power_w, std::nullopt);
  EXPECT_EQ(ride.summary.average_heart_rate_bpm, std::nullopt);
  for (const auto& best : ride.power_bests) EXPECT_EQ(best.outcome, PowerBestOutcome::no_best);
}

}  // namespace
}  // namespace kestrun::client
