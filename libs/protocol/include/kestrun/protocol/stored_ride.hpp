// A finished ride as it travels to and from the directory: its summary of
// totals, its workout blocks, its sample columns (stored as gzip-compressed
// JSON in Base64, `samples_gz`), and the directory's entry and whole ride.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/expected.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/value.hpp"

namespace kestrun::protocol {

namespace wire = kestrun::wire;

// The most JSON text one `samples_gz` may inflate to.
inline constexpr std::size_t MAX_SAMPLES_JSON_BYTES = 67'108'864;

// Eight columns, one element per sample; element i of each belongs to
// sample i.
struct RideSamples {
  std::vector<std::uint32_t> t_s;
  std::vector<std::uint16_t> power_w;
  std::vector<std::uint16_t> cadence_rpm;
  std::vector<double> speed_ms;
  std::vector<double> distance_m;
  std::vector<std::optional<double>> route_distance_m;
  std::vector<double> elevation_m;
  std::vector<std::optional<std::uint16_t>> heart_rate_bpm;

  static constexpr auto json = wire::record(
      "RideSamples", wire::field("t_s", &RideSamples::t_s),
      wire::field("power_w", &RideSamples::power_w),
      wire::field("cadence_rpm", &RideSamples::cadence_rpm),
      wire::field("speed_ms", &RideSamples::speed_ms),
      wire::field("distance_m", &RideSamples::distance_m),
      wire::field("route_distance_m", &RideSamples::route_distance_m),
      wire::field("elevation_m", &RideSamples::elevation_m),
      wire::field("heart_rate_bpm", &RideSamples::heart_rate_bpm));

  friend bool operator==(const RideSamples&, const RideSamples&) = default;
};

// Why a `samples_gz` text could not be read.
struct SamplesError {
  enum class Kind : std::uint8_t { NotBase64, NotGzip, TooLarge, NotColumns, Ragged };
  Kind kind = Kind::NotBase64;

  std::string_view text() const noexcept;

  friend bool operator==(const SamplesError&, const SamplesError&) = default;
};

// The `samples_gz` text of the columns: compact JSON, one gzip member at
// level 6 (header 1f 8b 08 00 00 00 00 00 00 ff), padded standard Base64.
// Column lengths are not checked here.
std::string encode_samples(const RideSamples& samples);

// Reads a `samples_gz` text back, checking each layer: canonical Base64,
// one whole gzip member inflating to at most 64 MiB, the eight columns, and
// one length for all of them.
expected<RideSamples, SamplesError> decode_samples(std::string_view samples_gz);

// The ride's identity and totals; its keys always stand at the top level of
// a carrying record.
struct RideSummary {
  std::string name;
  std::int64_t started_at_unix_s = 0;
  std::uint32_t duration_s = 0;
  double distance_m = 0.0;
  double elevation_gain_m = 0.0;
  std::optional<std::uint16_t> average_power_w;
  std::optional<std::uint16_t> max_power_w;
  std::optional<std::uint16_t> average_cadence_rpm;
  std::optional<std::uint16_t> normalised_power_w;
  std::optional<std::uint16_t> average_heart_rate_bpm;
  std::optional<std::uint16_t> max_heart_rate_bpm;
  std::optional<std::string> workout_name;
  std::optional<std::uint16_t> workout_ftp_w;
  std::optional<wire::Value> workout_plan;
  std::optional<std::string> ride_sha256;
  std::optional<std::string> ftp_test_protocol;
  std::optional<std::uint16_t> ftp_test_ftp_w;
  std::optional<std::uint16_t> ftp_test_effort_w;
  std::optional<std::uint32_t> ftp_test_effort_s;
  // "too_short", "trainer_silent", … kept as given.
  std::optional<std::string> ftp_test_invalid;
  // "used" or "kept", kept as given.
  std::optional<std::string> ftp_offer;

  static constexpr auto json = wire::record(
      "RideSummary", wire::field("name", &RideSummary::name),
      wire::field("started_at_unix_s", &RideSummary::started_at_unix_s),
      wire::field("duration_s", &RideSummary::duration_s),
      wire::field("distance_m", &RideSummary::distance_m),
      wire::field("elevation_gain_m", &RideSummary::elevation_gain_m),
      wire::field("average_power_w", &RideSummary::average_power_w),
      wire::field("max_power_w", &RideSummary::max_power_w),
      wire::field("average_cadence_rpm", &RideSummary::average_cadence_rpm),
      wire::field("normalised_power_w", &RideSummary::normalised_power_w),
      wire::field("average_heart_rate_bpm", &RideSummary::average_heart_rate_bpm),
      wire::field("max_heart_rate_bpm", &RideSummary::max_heart_rate_bpm),
      wire::field("workout_name", &RideSummary::workout_name),
      wire::field("workout_ftp_w", &RideSummary::workout_ftp_w),
      wire::field("workout_plan", &RideSummary::workout_plan),
      wire::field("ride_sha256", &RideSummary::ride_sha256),
      wire::field("ftp_test_protocol", &RideSummary::ftp_test_protocol),
      wire::field("ftp_test_ftp_w", &RideSummary::ftp_test_ftp_w),
      wire::field("ftp_test_effort_w", &RideSummary::ftp_test_effort_w),
      wire::field("ftp_test_effort_s", &RideSummary::ftp_test_effort_s),
      wire::field("ftp_test_invalid", &RideSummary::ftp_test_invalid),
      wire::field("ftp_offer", &RideSummary::ftp_offer));

  friend bool operator==(const RideSummary&, const RideSummary&) = default;
};

// One workout block as ridden.
struct RideBlock {
  std::uint32_t block_index = 0;
  std::uint32_t started_t_s = 0;
  std::uint32_t extent_s = 0;
  std::uint32_t pedalled_s = 0;
  std::uint32_t in_target_s = 0;
  std::optional<std::uint16_t> average_power_w;
  std::uint16_t target_from_w = 0;
  std::uint16_t target_to_w = 0;
  std::uint16_t intensity_pct = 0;
  bool skipped = false;
  bool resting = false;

  static constexpr auto json = wire::record(
      "RideBlock", wire::field("block_index", &RideBlock::block_index),
      wire::field("started_t_s", &RideBlock::started_t_s),
      wire::field("extent_s", &RideBlock::extent_s),
      wire::field("pedalled_s", &RideBlock::pedalled_s),
      wire::field("in_target_s", &RideBlock::in_target_s),
      wire::field("average_power_w", &RideBlock::average_power_w),
      wire::field("target_from_w", &RideBlock::target_from_w),
      wire::field("target_to_w", &RideBlock::target_to_w),
      wire::field("intensity_pct", &RideBlock::intensity_pct),
      wire::field("skipped", &RideBlock::skipped), wire::field("resting", &RideBlock::resting));

  friend bool operator==(const RideBlock&, const RideBlock&) = default;
};

// The defaults of an entry that does not say its kind or source.
std::string default_ride_kind();
std::string default_ride_source();

// A ride as the directory lists it: the entry's own keys and the summary's,
// side by side. Read from objects only; the entry's keys are read and
// checked before the summary's.
struct StoredRideEntry {
  std::string uid;
  std::string kind = default_ride_kind();
  std::string source = default_ride_source();
  bool has_power = true;
  std::optional<std::string> duplicate_of;
  std::optional<std::uint16_t> ftp_w;
  std::optional<double> rider_kg;
  // The directory's grant token, passed through unread.
  std::optional<std::string> lease;
  std::uint32_t sample_count = 0;
  std::int64_t uploaded_at_unix_s = 0;
  // The directory's analysis, kept as it came (null is a value).
  wire::Value analysis;
  RideSummary summary;

  static constexpr auto json = wire::record(
      "StoredRideEntry", wire::field("uid", &StoredRideEntry::uid),
      wire::field("kind", &StoredRideEntry::kind, wire::defaulted),
      wire::field("source", &StoredRideEntry::source, wire::defaulted),
      wire::field("has_power", &StoredRideEntry::has_power, wire::defaulted),
      wire::field("duplicate_of", &StoredRideEntry::duplicate_of),
      wire::field("ftp_w", &StoredRideEntry::ftp_w),
      wire::field("rider_kg", &StoredRideEntry::rider_kg),
      wire::field("lease", &StoredRideEntry::lease),
      wire::field("sample_count", &StoredRideEntry::sample_count),
      wire::field("uploaded_at_unix_s", &StoredRideEntry::uploaded_at_unix_s),
      wire::field("analysis", &StoredRideEntry::analysis),
      // Last, so that the entry's own faults come first.
      wire::flatten(&StoredRideEntry::summary));

  friend bool operator==(const StoredRideEntry&, const StoredRideEntry&) = default;
};

// A whole ride fetched back: the entry's keys, its blocks and its samples.
struct StoredRide {
  std::vector<RideBlock> blocks;
  std::string samples_gz;
  StoredRideEntry entry;

  static constexpr auto json = wire::record(
      "StoredRide", wire::field("blocks", &StoredRide::blocks),
      wire::field("samples_gz", &StoredRide::samples_gz),
      // Last: the outer level's faults are reported before the entry's.
      wire::flatten(&StoredRide::entry));

  friend bool operator==(const StoredRide&, const StoredRide&) = default;
};

// The ride as an upload sends it: every one of its 27 keys always written,
// an absent value as null. Its compact text (wire::to_json_text) measures
// the record; its value (wire::to_value), whose objects keep their keys in
// byte order, is what the upload body carries.
struct RideUploadSummary {
  std::string uid;
  RideSummary summary;
  std::optional<std::uint16_t> ftp_w;
  std::optional<double> rider_kg;
  // The directory's grant token, sent back exactly as it came.
  std::optional<std::string> lease;
  std::vector<RideBlock> blocks;
  std::string samples_gz;

  static constexpr auto json = wire::record(
      "RideUploadSummary", wire::field("uid", &RideUploadSummary::uid),
      wire::flatten(&RideUploadSummary::summary), wire::field("ftp_w", &RideUploadSummary::ftp_w),
      wire::field("rider_kg", &RideUploadSummary::rider_kg), wire::field("lease", &RideUploadSummary::lease),
      wire::field("blocks", &RideUploadSummary::blocks),
      wire::field("samples_gz", &RideUploadSummary::samples_gz));

  friend bool operator==(const RideUploadSummary&, const RideUploadSummary&) = default;
};

}  // namespace kestrun::protocol
