/*
 * Reads a sample of GPMF telemetry into sensor streams and GPS samples. walk_gpmf steps through
 * the nested items; for each STRM it has record collect the items in a StreamState, and
 * close_stream then decodes them. Decoding waits for the end of the stream so that scale, field
 * types and axis order apply wherever they stand in it. Until then the state holds views into the
 * input, which must stay alive, and the first error ends the whole reading.
 */
#include "kestrun/footage/gpmf.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "big_endian.hpp"
#include "lossy_text.hpp"

namespace kestrun::footage {
namespace {

using Bytes = std::span<const std::uint8_t>;

unexpected<FootageError> gpmf_fail(std::string why) { return unexpected(FootageError{errors::Footage{std::move(why)}}); }

// Bytes per number. A 0 marks a type that is not a plain number, and callers have to test for it
// before dividing.
std::size_t type_width(std::uint8_t type) {
  switch (type) {
    case 'B':
    case 'b':
      return 1;
    case 'S':
    case 's':
      return 2;
    case 'L':
    case 'l':
    case 'f':
      return 4;
    case 'J':
    case 'j':
    case 'd':
      return 8;
    default:
      return 0;
  }
}

// The limits are applied before the cast because converting a double outside the target's range is
// undefined. 2.9 gives 2, while -1 and NaN give 0.
std::uint32_t clamp_fix(double v) {
  if (std::isnan(v)) return 0;
  v = std::trunc(v);
  if (v <= 0) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

// A single scale serves every field, several serve one field each. With scales 10 and 100, a value
// of 500 becomes 5 in field 1 but stays 500 in field 2, which has none. A zero scale also leaves
// the value as it is.
double scaled(double value, std::size_t k, const std::vector<double>& scal) {
  double divisor = 0;
  if (scal.size() == 1)
    divisor = scal[0];
  else if (k < scal.size())
    divisor = scal[k];
  return divisor != 0 ? value / divisor : value;
}

struct SensorKey {
  FourCC key;
  SensorKind kind;
  std::size_t numbers;
};
constexpr SensorKey kSensors[] = {
    {fourcc("CORI"), SensorKind::cori, 4}, {fourcc("IORI"), SensorKind::iori, 4}, {fourcc("GYRO"), SensorKind::gyro, 3},
    {fourcc("ACCL"), SensorKind::accl, 3}, {fourcc("GRAV"), SensorKind::grav, 3},
};

std::size_t numbers_of(SensorKind kind) {
  for (const SensorKey& s : kSensors)
    if (s.kind == kind) return s.numbers;
  return 0;
}

void record(const FourCC& key, std::uint8_t type, std::uint8_t struct_size, std::uint16_t repeat, Bytes payload,
            StreamState& stream, TelemetryReading& reading) {
  for (const SensorKey& s : kSensors) {
    if (key != s.key) continue;
    // An empty item is dropped before it can mark orientation as seen.
    if (repeat == 0) return;
    stream.sensors.push_back({s.kind, key, payload, struct_size, repeat, type});
    if (s.kind == SensorKind::cori || s.kind == SensorKind::gyro) reading.orientation_seen = true;
    return;
  }
  if (key == fourcc("GPS5") || key == fourcc("GPS9")) {
    // A later GPS item in the same stream replaces an earlier one.
    if (repeat != 0) stream.gps = StreamState::GpsItem{payload, struct_size, repeat, type, key == fourcc("GPS9")};
  } else if (key == fourcc("GPSF")) {
    const auto v = decode_gpmf_item(type, struct_size, 1, payload);
    // Only the first number is used, and an item that does not decode clears the fix set before
    // it.
    stream.fix = v.empty() ? std::nullopt : std::optional(clamp_fix(v[0]));
  } else if (key == fourcc("GPSP")) {
    const auto v = decode_gpmf_item(type, struct_size, 1, payload);
    // The item holds hundredths: 250 means 2.5.
    stream.dop = v.empty() ? std::nullopt : std::optional(v[0] / 100);
  } else if (key == fourcc("SCAL")) {
    stream.scal = decode_gpmf_item(type, struct_size, repeat, payload);
  } else if (key == fourcc("TYPE")) {
    stream.type_text = payload;
  } else if (key == fourcc("ORIN")) {
    stream.orin = payload;
  }
}

// Closes a stream; `take_gps` says whether its GPS samples are kept.
expected<bool, FootageError> close_stream(const StreamState& stream, TelemetryReading& reading, bool take_gps) {
  for (const StreamState::SensorItem& item : stream.sensors) {
    const std::size_t numbers = numbers_of(item.kind);
    const std::size_t width = type_width(item.type);
    // The sizes must match exactly: three numbers of type 's' take 6 bytes. This also keeps the
    // values in whole groups, which the axis index i % numbers below relies on.
    if (width == 0 || item.struct_size != width * numbers)
      return gpmf_fail("its " + fourcc_text(item.key) + " samples are " + std::to_string(item.struct_size) +
                  " bytes of type " + detail::utf8_lossy(Bytes(&item.type, 1)) + ", not " + std::to_string(numbers) +
                  " numbers");
    SensorStream out{item.kind, decode_gpmf_item(item.type, item.struct_size, item.repeat, item.payload), std::nullopt};
    for (std::size_t i = 0; i < out.values.size(); ++i) out.values[i] = scaled(out.values[i], i % numbers, stream.scal);
    if (stream.orin) {
      std::string text = detail::utf8_lossy(*stream.orin);
      while (!text.empty() && text.back() == '\0') text.pop_back();
      out.axis_order = std::move(text);
    }
    reading.sensor_streams.push_back(std::move(out));
  }
  // False tells walk_gpmf that a later stream may still supply the GPS samples.
  if (!stream.gps) return false;
  const StreamState::GpsItem& gps = *stream.gps;
  std::vector<std::uint8_t> fields;
  // Type '?' means mixed fields, whose types the TYPE item lists one character each. Otherwise one
  // type fills the struct: 20 bytes of 'l' are five fields.
  if (gps.type == '?') {
    fields.assign(stream.type_text.begin(), stream.type_text.end());
  } else if (const std::size_t w = type_width(gps.type); w != 0) {
    fields.assign(gps.struct_size / w, gps.type);
  }
  std::size_t total = 0;
  for (std::uint8_t f : fields) total += type_width(f);
  // Guards the reads below: the widths must add up to the struct, and fields 0 to 4, or up to 8
  // for GPS9, must exist. 22 bytes of 'l' give five fields and 20 bytes, so they fail.
  if (total != gps.struct_size || fields.size() < (gps.gps9 ? 9U : 5U))
    return gpmf_fail("its GPS samples are " + std::to_string(gps.struct_size) + " bytes, which their type (" +
                detail::utf8_lossy(fields) + ") does not describe");

  std::vector<GpsSample> samples;
  samples.reserve(gps.repeat);
  std::vector<double> numbers(fields.size());
  bool seen = false;
  for (std::size_t i = 0; i < gps.repeat; ++i) {
    std::size_t at = i * gps.struct_size;
    for (std::size_t k = 0; k < fields.size(); ++k) {
      const std::size_t w = type_width(fields[k]);
      numbers[k] = scaled(read_gpmf_value(fields[k], gps.payload.subspan(at, w)), k, stream.scal);
      at += w;
    }
    GpsSample s{numbers[0], numbers[1], numbers[2], numbers[3], numbers[4], stream.dop, stream.fix, false};
    // GPS9 carries precision and fix in each sample, which replace the values of the stream.
    if (gps.gps9) {
      s.dop = numbers[7];
      s.fix = clamp_fix(numbers[8]);
    }
    // A missing precision counts as good enough. With a fix of 2 and a precision of 1, the sample
    // marks GPS as seen but is not locked.
    const bool dop_ok = !s.dop || *s.dop <= 5.0;
    s.locked = s.fix ? *s.fix >= 3 && dop_ok : dop_ok;
    if (!s.fix || *s.fix >= 2) seen = true;
    samples.push_back(s);
  }
  if (seen) reading.gps_seen = true;
  // Streams that are not taken are still checked and can still mark GPS as seen.
  if (take_gps) reading.gps_samples.insert(reading.gps_samples.end(), samples.begin(), samples.end());
  return true;
}

}  // namespace

double read_gpmf_value(std::uint8_t type, std::span<const std::uint8_t> bytes) {
  const detail::Cursor c(bytes);
  // The exact size match is what allows the unchecked dereferences below.
  if (bytes.size() != type_width(type) || bytes.empty()) return 0;
  switch (type) {
    case 'B':
      return *c.u8(0);
    case 'b':
      return static_cast<std::int8_t>(*c.u8(0));
    case 'S':
      return *c.u16(0);
    case 's':
      return static_cast<std::int16_t>(*c.u16(0));
    case 'L':
      return *c.u32(0);
    case 'l':
      return *c.i32(0);
    case 'f':
      return std::bit_cast<float>(*c.u32(0));
    case 'J':
      return static_cast<double>(*c.u64(0));
    case 'j':
      return static_cast<double>(static_cast<std::int64_t>(*c.u64(0)));
    case 'd':
      return std::bit_cast<double>(*c.u64(0));
    default:
      return 0;
  }
}

std::vector<double> decode_gpmf_item(std::uint8_t type, std::uint8_t struct_size, std::uint16_t repeat,
                                     std::span<const std::uint8_t> payload) {
  const std::size_t w = type_width(type);
  if (w == 0) return {};
  // The payload may be shorter than the header claims: 's' with struct size 6 and repeat 3 asks
  // for 9 numbers, but 10 bytes give 5.
  const std::size_t n = std::min<std::size_t>(std::size_t{repeat} * (struct_size / w), payload.size() / w);
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = read_gpmf_value(type, payload.subspan(i * w, w));
  return out;
}

expected<void, FootageError> walk_gpmf(std::span<const std::uint8_t> items, TelemetryReading& reading,
                                       StreamState* stream, int depth) {
  if (depth > max_gpmf_depth)
    return gpmf_fail("its telemetry nests deeper than a camera's (" + std::to_string(max_gpmf_depth) + " levels)");
  // Past the last non-zero byte the level is done.
  std::size_t end_of_data = items.size();
  while (end_of_data > 0 && items[end_of_data - 1] == 0) --end_of_data;
  const detail::Cursor c(items);
  // Counted per nesting level: among the streams directly inside one container, the first with a
  // GPS item supplies the samples.
  bool gps_taken = false;
  std::size_t at = 0;
  while (at < end_of_data) {
    const std::string cut = "its GPMF telemetry is cut short at byte " + std::to_string(at);
    if (!c.fits(at, 8)) return gpmf_fail(cut);
    FourCC key;
    std::copy_n(items.begin() + static_cast<std::ptrdiff_t>(at), 4, key.begin());
    const std::uint8_t type = *c.u8(at + 4);
    const std::uint8_t struct_size = *c.u8(at + 5);
    const std::uint16_t repeat = *c.u16(at + 6);
    const std::size_t length = std::size_t{struct_size} * repeat;
    const auto payload = c.slice(at + 8, length);
    if (!payload) return gpmf_fail(cut);
    if (type == 0) {
      if (key == fourcc("STRM")) {
        StreamState inner;
        // The stream can be closed only after its walk, when its scale and type items are in.
        if (auto done = walk_gpmf(*payload, reading, &inner, depth + 1); !done) return done;
        auto closed = close_stream(inner, reading, !gps_taken);
        if (!closed) return unexpected(closed.error());
        gps_taken = gps_taken || *closed;
      } else if (auto done = walk_gpmf(*payload, reading, stream, depth + 1); !done) {
        return done;
      }
    } else if (stream) {
      // Items outside a stream are skipped.
      record(key, type, struct_size, repeat, *payload, *stream, reading);
    }
    // Payloads are padded to four bytes, so a length of 6 moves on by 16. Only the unpadded length
    // was checked above; if the last padding is absent, the position passes the end and the loop
    // stops.
    at += 8 + (length + 3) / 4 * 4;
  }
  return {};
}

expected<TelemetryReading, FootageError> read_part_telemetry(std::span<const std::uint8_t> sample) {
  TelemetryReading reading;
  // The walk starts outside any stream. When it fails, what was read so far is discarded.
  if (auto done = walk_gpmf(sample, reading, nullptr, 0); !done) return unexpected(done.error());
  return reading;
}

}  // namespace kestrun::footage
