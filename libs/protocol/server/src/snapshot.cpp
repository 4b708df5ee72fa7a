/*
 * Turns a snapshot into its little-endian binary payload and, through encode_snapshot_frame, into
 * a frame. encode_snapshot first runs refusal over the riders and gives up on the first bad one,
 * so no byte is written for a snapshot with a rider that the wire form cannot carry. After that
 * the header goes out, then write_rider adds one record per rider, with flag bits telling which
 * optional fields follow. The order of writes has to match the reads in decode_snapshot and
 * decode_rider_state, since the bytes carry no field names.
 */
#include "kestrun/protocol_server/snapshot.hpp"

#include <bit>
#include <cmath>

#include <fmt/format.h>

#include "kestrun/protocol/errors.hpp"
#include "kestrun/protocol/frame.hpp"
#include "kestrun/protocol/snapshot.hpp"

namespace kestrun::protocol_server {

namespace {

namespace flags = protocol::rider_flags;
using protocol::RiderStateWire;

// Appends to a vector it only borrows, so the vector must outlive it.
class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) { le(v); }
  void u32(std::uint32_t v) { le(v); }
  void u64(std::uint64_t v) { le(v); }
  void f32(float v) { le(std::bit_cast<std::uint32_t>(v)); }
  void f64(double v) { le(std::bit_cast<std::uint64_t>(v)); }

 private:
  template <class T>
  void le(T v) {
    // Low byte first whatever the host's byte order: a u32 of 1500 (0x5DC) goes out as DC 05 00
    // 00.
    for (std::size_t i = 0; i < sizeof(T); ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  std::vector<std::uint8_t>& out_;
};

// Empty when the binary form can carry the rider; else why not.
std::string refusal(const RiderStateWire& r) {
  // The decoder widens f32 speed and elevation: they must fit one.
  auto narrow = [](double v) { return static_cast<double>(static_cast<float>(v)) == v; };
  if (!std::isfinite(r.distance_m)) return "its distance_m is not a finite number";
  // Finiteness is tested on its own because an infinity survives the trip through float and would
  // pass narrow. 10.25 passes, while 0.1 is refused, as its nearest float widens to a different
  // double.
  if (!std::isfinite(r.speed_ms) || !narrow(r.speed_ms)) return "its speed_ms is not a finite 32-bit float";
  if (!std::isfinite(r.elevation_m) || !narrow(r.elevation_m)) {
    return "its elevation_m is not a finite 32-bit float";
  }
  if (!std::isfinite(r.gradient)) return "its gradient is not a finite number";
  if (!std::isfinite(r.offset)) return "its offset is not a finite number";
  const bool named = r.name.has_value();
  // write_rider stores the length in one byte, so MAX_NAME_BYTES must not go above 255.
  if (named && r.name->size() > protocol::MAX_NAME_BYTES) {
    return fmt::format("its name of {} bytes exceeds the {} byte maximum", r.name->size(),
                       protocol::MAX_NAME_BYTES);
  }
  if (r.country) {
    if (!named) return "it has a country without a name";
    for (std::uint8_t b : *r.country) {
      if (b < 'A' || b > 'Z') return "its country is not two upper-case ASCII letters";
    }
  }
  // Both figures hang on one flag bit, and write_rider looks only at w_per_kg_tenths before it
  // dereferences distance_ridden_m.
  if (r.w_per_kg_tenths.has_value() != r.distance_ridden_m.has_value()) {
    return "it has only one of the two live figures";
  }
  if (r.w_per_kg_tenths && !named) return "it has live figures without a name";
  if (r.set_mark) {
    if (!named) return "it has a set mark without a name";
    if (*r.set_mark < 1 || *r.set_mark > 4) return "its set mark is not Club (1) to Legend (4)";
  }
  return {};
}

// Expects a rider that refusal has passed; it checks nothing itself. The fixed part is 36 bytes
// long, and an optional field adds bytes only if its bit is set in f.
void write_rider(Writer& w, const RiderStateWire& r) {
  std::uint8_t f = 0;
  if (r.dropped) f |= flags::dropped;
  if (r.name) f |= flags::name;
  if (r.ftp_w) f |= flags::ftp;
  if (r.kit) f |= flags::kit;
  if (r.rider_level) f |= flags::level;
  if (r.country) f |= flags::country;
  if (r.w_per_kg_tenths) f |= flags::live_figures;
  if (r.set_mark) f |= flags::second_flags;

  w.u64(r.id);
  w.f64(r.distance_m);
  w.f32(static_cast<float>(r.speed_ms));
  w.f32(static_cast<float>(r.elevation_m));
  w.f32(r.gradient);
  w.f32(r.offset);
  w.u16(r.power_w);
  w.u8(r.cadence_rpm);
  w.u8(f);
  // The second flags byte sits right after the first, but the mark it announces is the last field
  // of the record.
  if (r.set_mark) w.u8(flags::set_mark);
  if (r.name) {
    w.u8(static_cast<std::uint8_t>(r.name->size()));
    for (char c : *r.name) w.u8(static_cast<std::uint8_t>(c));
  }
  if (r.ftp_w) w.u16(*r.ftp_w);
  if (r.kit) {
    // 18 bytes, in the order in which read_kit fills its slots.
    for (std::uint16_t item : {r.kit->jersey, r.kit->shorts, r.kit->sock, r.kit->shoe, r.kit->helmet,
                               r.kit->glasses, r.kit->skin, r.kit->frame, r.kit->bike}) {
      w.u16(item);
    }
  }
  if (r.rider_level) w.u8(*r.rider_level);
  if (r.country) {
    w.u8((*r.country)[0]);
    w.u8((*r.country)[1]);
  }
  if (r.w_per_kg_tenths) {
    w.u8(*r.w_per_kg_tenths);
    w.u32(*r.distance_ridden_m);
  }
  if (r.set_mark) w.u8(*r.set_mark);
}

}  // namespace

expected<std::vector<std::uint8_t>, std::string> encode_snapshot(const protocol::Snapshot& s) {
  if (s.riders.size() > UINT32_MAX) return unexpected(std::string("a snapshot holds at most 4294967295 riders"));
  for (std::size_t i = 0; i < s.riders.size(); ++i) {
    std::string why = refusal(s.riders[i]);
    if (!why.empty()) {
      return unexpected(fmt::format("rider {} (id {}) cannot be sent in a binary snapshot: {}", i,
                                    s.riders[i].id, why));
    }
  }
  std::vector<std::uint8_t> out;
  // The 16 extra bytes per rider are only an estimate for optional fields; longer records make the
  // vector grow.
  out.reserve(protocol::SNAPSHOT_HEADER_BYTES + s.riders.size() * (protocol::RIDER_RECORD_BYTES + 16));
  Writer w(out);
  w.u64(s.tick);
  w.u32(static_cast<std::uint32_t>(s.riders.size()));
  w.u8(s.draft_cut);
  w.u16(s.draft_saved_w);
  w.u32(s.progress.ride_xp);
  w.u32(s.progress.ride_cols);
  w.u8(s.progress.boost_percent);
  w.u16(s.progress.boost_remaining_s);
  w.u8(s.progress.tow_remaining_s);
  std::uint8_t progress = 0;
  if (s.progress.earning_paused) progress |= protocol::progress_flags::earning_paused;
  if (s.progress.earning_capped) progress |= protocol::progress_flags::earning_capped;
  w.u8(progress);
  for (const auto& rider : s.riders) write_rider(w, rider);
  return out;
}

expected<std::vector<std::uint8_t>, std::string> encode_snapshot_frame(const protocol::Snapshot& snapshot) {
  auto payload = encode_snapshot(snapshot);
  if (!payload) return unexpected(std::move(payload.error()));
  return protocol::encode_frame(static_cast<std::uint8_t>(protocol::FrameKind::Snapshot), *payload);
}

}  // namespace kestrun::protocol_server
