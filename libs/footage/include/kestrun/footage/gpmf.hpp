// GPMF, the camera's telemetry: a tree of key-length-value items inside each
// telemetry sample. One sample is decoded at a time into GPS samples and
// scaled sensor streams; the reader knows nothing of time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestrun/expected.hpp"
#include "kestrun/footage/error.hpp"
#include "kestrun/footage/mp4.hpp"

namespace kestrun::footage {

enum class SensorKind : std::uint8_t { cori, iori, gyro, accl, grav };

struct GpsSample {
  double latitude = 0;
  double longitude = 0;
  double altitude = 0;
  double speed_2d = 0;
  double speed_3d = 0;
  std::optional<double> dop;
  std::optional<std::uint32_t> fix;
  bool locked = false;
  friend bool operator==(const GpsSample&, const GpsSample&) = default;
};

struct SensorStream {
  SensorKind kind = SensorKind::cori;
  std::vector<double> values;  // sample after sample, scaled
  std::optional<std::string> axis_order;
  friend bool operator==(const SensorStream&, const SensorStream&) = default;
};

struct TelemetryReading {
  std::vector<GpsSample> gps_samples;
  std::vector<SensorStream> sensor_streams;
  bool gps_seen = false;
  bool orientation_seen = false;
};

// What the walk gathers inside one STRM item; the spans point into the
// telemetry sample being read.
struct StreamState {
  struct SensorItem {
    SensorKind kind;
    FourCC key;
    std::span<const std::uint8_t> payload;
    std::uint8_t struct_size;
    std::uint16_t repeat;
    std::uint8_t type;
  };
  struct GpsItem {
    std::span<const std::uint8_t> payload;
    std::uint8_t struct_size;
    std::uint16_t repeat;
    std::uint8_t type;
    bool gps9;
  };
  std::optional<double> dop;
  std::vector<double> scal;
  std::vector<SensorItem> sensors;
  std::optional<std::uint32_t> fix;
  std::optional<GpsItem> gps;
  std::span<const std::uint8_t> type_text;
  std::optional<std::span<const std::uint8_t>> orin;
};

// The deepest level a camera's telemetry nests to.
inline constexpr int max_gpmf_depth = 8;

expected<TelemetryReading, FootageError> read_part_telemetry(std::span<const std::uint8_t> sample);

// Walks one level of items; `stream` is null outside a stream.
expected<void, FootageError> walk_gpmf(std::span<const std::uint8_t> items, TelemetryReading& reading,
                                       StreamState* stream, int depth);

// The numbers of an item: nothing for a type without numeric values.
std::vector<double> decode_gpmf_item(std::uint8_t type, std::uint8_t struct_size, std::uint16_t repeat,
                                     std::span<const std::uint8_t> payload);

// One value of `type` from exactly its width of bytes (0 for other types).
double read_gpmf_value(std::uint8_t type, std::span<const std::uint8_t> bytes);

}  // namespace kestrun::footage
