/*
 * Decodes the binary snapshot payload. SnapshotReader walks a byte span with one cursor, and its
 * read methods check that enough bytes remain before they take them. decode_snapshot reads the
 * header, then calls decode_rider_state once per announced rider on the same reader, so a field
 * read in the wrong order or width shifts everything after it. The first failure ends the decoding
 * and is passed up, and no partial snapshot is returned.
 */
#include "kestrun/protocol/snapshot.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "kestrun/wire/text_file.hpp"

namespace kestrun::protocol {

// ---------------------------------------------------------------- reader

DecodeError SnapshotReader::short_read(std::size_t n) const {
  return DecodeError::truncated(n, remaining());
}

// Does no bounds check: the caller must have seen has(sizeof(T)) succeed.
template <class T>
T SnapshotReader::take() noexcept {
  T v = 0;
  // Builds the value from the low byte up, so the bytes DC 05 give 0x05DC, or 1500, on a host of
  // either byte order.
  for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>(v | (static_cast<T>(bytes_[pos_ + i]) << (8 * i)));
  pos_ += sizeof(T);
  return v;
}

expected<std::uint8_t, DecodeError> SnapshotReader::read_u8() {
  if (!has(1)) return unexpected(short_read(1));
  return bytes_[pos_++];
}

expected<std::uint16_t, DecodeError> SnapshotReader::read_u16() {
  if (!has(2)) return unexpected(short_read(2));
  return take<std::uint16_t>();
}

expected<std::uint32_t, DecodeError> SnapshotReader::read_u32() {
  if (!has(4)) return unexpected(short_read(4));
  return take<std::uint32_t>();
}

expected<std::uint64_t, DecodeError> SnapshotReader::read_u64() {
  if (!has(8)) return unexpected(short_read(8));
  return take<std::uint64_t>();
}

expected<float, DecodeError> SnapshotReader::read_finite_f32(std::string_view field) {
  if (!has(4)) return unexpected(short_read(4));
  const auto v = std::bit_cast<float>(take<std::uint32_t>());
  // NaN and the infinities are valid bit patterns, so they are turned away here, with the field's
  // name in the error.
  if (!std::isfinite(v)) {
    return unexpected(DecodeError::not_finite(field, static_cast<double>(v)));
  }
  return v;
}

expected<double, DecodeError> SnapshotReader::read_finite_f64(std::string_view field) {
  if (!has(8)) return unexpected(short_read(8));
  const auto v = std::bit_cast<double>(take<std::uint64_t>());
  if (!std::isfinite(v)) return unexpected(DecodeError::not_finite(field, v));
  return v;
}

// Checks all 18 bytes once, for nine items of two bytes each, which lets the loop use take without
// a check per item.
expected<KitChoiceWire, DecodeError> SnapshotReader::read_kit() {
  constexpr std::size_t kKitBytes = 18;
  if (!has(kKitBytes)) return unexpected(short_read(kKitBytes));
  KitChoiceWire kit;
  for (std::uint16_t* slot : {&kit.jersey, &kit.shorts, &kit.sock, &kit.shoe, &kit.helmet, &kit.glasses,
                              &kit.skin, &kit.frame, &kit.bike}) {
    *slot = take<std::uint16_t>();
  }
  return kit;
}

expected<std::string, DecodeError> SnapshotReader::read_name() {
  auto length = read_u8();
  if (!length) return unexpected(std::move(length.error()));
  // Tested before has, so an overlong length is reported as such even if the bytes are missing
  // too.
  if (*length > MAX_NAME_BYTES) {
    return unexpected(DecodeError::name_too_long(*length));
  }
  if (!has(*length)) return unexpected(short_read(*length));
  const auto text = bytes_.subspan(pos_, *length);
  if (auto error = wire::utf8_error_text(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()))) return unexpected(DecodeError::invalid(std::move(*error)));
  // The cursor moves past the text only once its length and its UTF-8 are accepted.
  pos_ += *length;
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

expected<std::array<std::uint8_t, 2>, DecodeError> SnapshotReader::read_country() {
  if (!has(2)) return unexpected(short_read(2));
  const std::array<std::uint8_t, 2> letters{bytes_[pos_], bytes_[pos_ + 1]};
  for (std::uint8_t b : letters) {
    if (b < 'A' || b > 'Z') {
      return unexpected(DecodeError::invalid(fmt::format("a country of [{}, {}] is not two upper-case ASCII letters",
                                            letters[0], letters[1])));
    }
  }
  pos_ += 2;
  return letters;
}

// ---------------------------------------------------------------- records

#define KESTRUN_TRY(var, expr)                                  \
  auto var = (expr);                                            \
  if (!var) return unexpected(std::move(var.error()))

// Reads one record: 36 fixed bytes, then the optional fields in a fixed order, each present only
// if its bit is set in the flags byte. A field whose bit is clear takes no bytes and stays unset
// in rider.
expected<RiderStateWire, DecodeError> decode_rider_state(SnapshotReader& r) {
  RiderStateWire rider;
  KESTRUN_TRY(id, r.read_u64());
  rider.id = *id;
  KESTRUN_TRY(distance, r.read_finite_f64("distance_m"));
  rider.distance_m = *distance;
  KESTRUN_TRY(speed, r.read_finite_f32("speed_ms"));
  rider.speed_ms = static_cast<double>(*speed);
  KESTRUN_TRY(elevation, r.read_finite_f32("elevation_m"));
  rider.elevation_m = static_cast<double>(*elevation);
  KESTRUN_TRY(gradient, r.read_finite_f32("gradient"));
  rider.gradient = *gradient;
  KESTRUN_TRY(offset, r.read_finite_f32("offset"));
  rider.offset = *offset;
  KESTRUN_TRY(power, r.read_u16());
  rider.power_w = *power;
  KESTRUN_TRY(cadence, r.read_u8());
  rider.cadence_rpm = *cadence;
  KESTRUN_TRY(flags, r.read_u8());
  const auto has = [f = *flags](std::uint8_t bit) { return (f & bit) != 0; };

  if (has(rider_flags::second_flags)) {
    KESTRUN_TRY(second, r.read_u8());
    if (*second == 0) return unexpected(DecodeError::invalid("a second flags byte with no bit set"));
    // An unknown bit may announce a field of unknown length, and then the start of the next field
    // or rider could not be found. So a value other than set_mark alone is refused.
    if (*second != rider_flags::set_mark) {
      return unexpected(DecodeError::unknown_second_flags(*second));
    }
  }
  if (has(rider_flags::name)) {
    KESTRUN_TRY(name, r.read_name());
    rider.name = std::move(*name);
  }
  if (has(rider_flags::ftp)) {
    KESTRUN_TRY(ftp, r.read_u16());
    rider.ftp_w = *ftp;
  }
  if (has(rider_flags::kit)) {
    KESTRUN_TRY(kit, r.read_kit());
    rider.kit = *kit;
  }
  if (has(rider_flags::level)) {
    KESTRUN_TRY(level, r.read_u8());
    rider.rider_level = *level;
  }
  // Taken after the name was read; the country, the live figures and the set mark are each refused
  // without one.
  const bool named = rider.name.has_value();
  if (has(rider_flags::country)) {
    if (!named) return unexpected(DecodeError::invalid("a country without a name"));
    KESTRUN_TRY(country, r.read_country());
    rider.country = *country;
  }
  if (has(rider_flags::live_figures)) {
    if (!named) return unexpected(DecodeError::invalid("live figures without a name"));
    KESTRUN_TRY(tenths, r.read_u8());
    rider.w_per_kg_tenths = *tenths;
    KESTRUN_TRY(ridden, r.read_u32());
    rider.distance_ridden_m = *ridden;
  }
  // A second flags byte that got past the check above can only have been set_mark, so the bit in
  // the first byte is enough to know that a mark follows.
  if (has(rider_flags::second_flags)) {
    if (!named) return unexpected(DecodeError::invalid("a set mark without a name"));
    KESTRUN_TRY(mark, r.read_u8());
    if (*mark < 1 || *mark > 4) {
      return unexpected(DecodeError::invalid(fmt::format("a set mark of {} is not Club (1) to Legend (4)", *mark)));
    }
    rider.set_mark = *mark;
  }
  rider.dropped = has(rider_flags::dropped);
  return rider;
}

expected<Snapshot, DecodeError> decode_snapshot(std::span<const std::uint8_t> payload) {
  SnapshotReader r(payload);
  Snapshot snapshot;
  KESTRUN_TRY(tick, r.read_u64());
  snapshot.tick = *tick;
  KESTRUN_TRY(count, r.read_u32());
  KESTRUN_TRY(draft_cut, r.read_u8());
  snapshot.draft_cut = *draft_cut;
  KESTRUN_TRY(draft_saved, r.read_u16());
  snapshot.draft_saved_w = *draft_saved;
  KESTRUN_TRY(xp, r.read_u32());
  snapshot.progress.ride_xp = *xp;
  KESTRUN_TRY(cols, r.read_u32());
  snapshot.progress.ride_cols = *cols;
  KESTRUN_TRY(boost, r.read_u8());
  snapshot.progress.boost_percent = *boost;
  KESTRUN_TRY(boost_left, r.read_u16());
  snapshot.progress.boost_remaining_s = *boost_left;
  KESTRUN_TRY(tow_left, r.read_u8());
  snapshot.progress.tow_remaining_s = *tow_left;
  KESTRUN_TRY(progress, r.read_u8());
  // Comparing by size works as long as the two known bits are the lowest ones: a higher bit then
  // makes the byte larger than both together.
  if (*progress > (progress_flags::earning_paused | progress_flags::earning_capped)) {
    return unexpected(DecodeError::invalid(fmt::format("a ride progress flags byte of {} sets a bit this build gives no meaning to",
                                          binary_byte(*progress))));
  }
  snapshot.progress.earning_paused = (*progress & progress_flags::earning_paused) != 0;
  snapshot.progress.earning_capped = (*progress & progress_flags::earning_capped) != 0;

  // A count the bytes cannot hold is refused before any room is set aside.
  const std::size_t rest = r.remaining();
  // Dividing avoids an overflow in the product. With 36-byte records, 71 bytes left hold 1 rider,
  // so a count of 2 is refused with 72 needed and 71 held. Optional fields only make records
  // longer, so this is a lower bound, and a shortage within it shows up later as a short read.
  if (rest / RIDER_RECORD_BYTES < *count) {
    return unexpected(
        DecodeError::truncated(static_cast<std::uint64_t>(*count) * RIDER_RECORD_BYTES, rest));
  }
  snapshot.riders.reserve(*count);
  for (std::uint32_t i = 0; i < *count; ++i) {
    KESTRUN_TRY(rider, decode_rider_state(r));
    snapshot.riders.push_back(std::move(*rider));
  }
  // Bytes left over mean that the count and the records disagree, so the whole payload is refused.
  if (r.remaining() != 0) return unexpected(DecodeError::trailing_bytes(r.remaining()));
  return snapshot;
}

#undef KESTRUN_TRY

}  // namespace kestrun::protocol
