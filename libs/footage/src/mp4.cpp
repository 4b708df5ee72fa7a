/*
 * Reads the boxes of an MP4 movie for its telemetry samples, video tracks, camera model and
 * duration. read_mp4_telemetry comes first, takes the payload of the moov box and fills a
 * MovieReading; for a fragmented movie, read_moof then adds each fragment to that same reading.
 * The two are joined by the track states, which hold the running counts, durations and sample
 * defaults and are kept only when the movie is fragmented. Boxes are handed around as views into
 * the caller's bytes, and sample counts taken from the file are held to a limit before samples are
 * listed.
 */
#include "kestrun/footage/mp4.hpp"

#include <algorithm>
#include <limits>
#include <numeric>

#include "big_endian.hpp"

namespace kestrun::footage {
namespace {

using detail::Cursor;
using Bytes = std::span<const std::uint8_t>;

unexpected<FootageError> mp4_fail(std::string why) { return unexpected(FootageError{errors::Footage{std::move(why)}}); }

std::string claims_more(std::string_view table) {
  return "its " + std::string(table) + " claims more samples than a camera writes (8388608 a track)";
}

constexpr const char* kCutShort = "its GPMF track's sample table is cut short";
constexpr const char* kMoofCutShort = "a movie fragment (moof) is cut short";
constexpr const char* kPartLimit = "its telemetry claims more samples than a camera writes (8388608 a part)";

// A position too close to the end simply does not match, so callers need no size check of their
// own.
bool has_code(Bytes bytes, std::size_t at, FourCC code) {
  return at + 4 <= bytes.size() && std::equal(code.begin(), code.end(), bytes.begin() + at);
}

// The first position of `code` in `bytes` from `from`, searched byte by byte.
std::optional<std::size_t> search(Bytes bytes, FourCC code, std::size_t from = 0) {
  if (bytes.size() < 4) return std::nullopt;
  for (std::size_t p = from; p + 4 <= bytes.size(); ++p)
    if (has_code(bytes, p, code)) return p;
  return std::nullopt;
}

struct TimescaleDuration {
  std::uint32_t timescale = 0;
  std::uint64_t duration = 0;
};

// mvhd and mdhd share their layout up to the duration.
std::optional<TimescaleDuration> media_header(Bytes payload) {
  Cursor c(payload);
  // Version 1 stores its two times and the duration in 64 bits, which puts the timescale at 20 and
  // the duration at 24, so 32 bytes are needed. Version 0 has them at 12 and 16 and needs 20. An
  // empty payload fails the second size check.
  if (c.u8(0) == 1) {
    if (payload.size() < 32) return std::nullopt;
    return TimescaleDuration{*c.u32(20), *c.u64(24)};
  }
  if (payload.size() < 20) return std::nullopt;
  return TimescaleDuration{*c.u32(12), *c.u32(16)};
}

// A track's stts as far as it reads: the per-sample durations are described
// by its entries, never expanded into a list.
struct TimeToSample {
  Bytes entries;  // the entries read, 8 bytes each
  std::uint64_t count = 0;
  std::uint64_t total = 0;  // the sum of the durations
};

// A missing or short box gives an empty table and no error, so the track then has no samples or
// durations from it. Only a count over the limit fails.
expected<TimeToSample, FootageError> read_stts(std::optional<Bytes> stts) {
  TimeToSample out;
  if (!stts || stts->size() < 8) return out;
  Cursor c(*stts);
  const std::uint32_t declared = *c.u32(4);
  // The whole 8-byte entries that fit after the version, flags and entry count.
  const std::uint64_t fit = (stts->size() - 8) / 8;
  const std::uint64_t read = std::min<std::uint64_t>(declared, fit);
  std::uint64_t count = 0;
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < read; ++i) {
    const std::uint64_t n = *c.u32(8 + 8 * i);
    count += n;
    // With the limit of 8388608 samples (2^23) and 32-bit durations, the total of an accepted
    // table stays below 2^55 and cannot wrap.
    total += n * *c.u32(12 + 8 * i);
    if (count > max_samples) return mp4_fail(claims_more("time-to-sample table (stts)"));
  }
  // A table that declares more entries than it holds counts as empty. This comes after the loop,
  // so such a table still fails if the entries it does hold exceed the limit.
  if (read < declared) return out;
  out.entries = stts->subspan(8, static_cast<std::size_t>(8 * read));
  out.count = count;
  out.total = total;
  return out;
}

// Walks the durations of a read stts in sample order.
class DurationWalk {
 public:
  // Entries start without the box's 8-byte head, so entry i lies at 8 * i. The walk reads the
  // caller's bytes, which must outlive it.
  explicit DurationWalk(const TimeToSample& stts) : c_(stts.entries), entries_(stts.entries.size() / 8) {}
  // The next sample's duration, or nothing once the table is used up.
  std::optional<std::uint32_t> next() {
    // A loop and not a single test, because entries with a count of 0 must be passed over. Entries
    // (2, 100), (0, 5), (1, 50) give 100, 100, 50 and then nothing.
    while (entry_ < entries_ && used_ >= *c_.u32(8 * entry_)) {
      ++entry_;
      used_ = 0;
    }
    if (entry_ >= entries_) return std::nullopt;
    ++used_;
    return *c_.u32(8 * entry_ + 4);
  }

 private:
  Cursor c_;
  std::uint64_t entries_;
  std::uint64_t entry_ = 0;
  std::uint64_t used_ = 0;
};

// Tries the GPMF data for the model first and the firmware text second. Earlier findings are
// cleared at the start, so the last udta box decides, even if it holds neither.
void read_user_data(Bytes udta, MovieReading& reading) {
  reading.lens.reset();
  reading.model.reset();
  const std::optional<Bytes> gpmf = find_child(udta, fourcc("GPMF"));
  if (gpmf) {
    // A GPMF item is a 4-byte key, a type byte, an element size byte and a 16-bit repeat count, so
    // its value starts 8 bytes after the key.
    if (auto p = search(*gpmf, fourcc("VFOV")); p && *p + 8 < gpmf->size()) reading.lens = (*gpmf)[*p + 8];
    Cursor c(*gpmf);
    if (auto p = search(*gpmf, fourcc("MINF")); p && *p + 7 < gpmf->size()) {
      // The text is element size times repeat count long: size 1 and repeat 12 give 12 bytes. The
      // bound check above covers both fields, and the one below keeps the text inside the box.
      const std::uint64_t end = *p + 8 + std::uint64_t{*c.u8(*p + 5)} * *c.u16(*p + 6);
      if (end <= gpmf->size()) {
        // Only ASCII is looked for, and UTF-8 never hides ASCII inside a
        // longer sequence, so the bytes are searched as they stand.
        std::string text(gpmf->begin() + *p + 8, gpmf->begin() + static_cast<std::ptrdiff_t>(end));
        while (!text.empty() && (text.back() == '\0' || text.back() == ' ')) text.pop_back();
        for (char& ch : text)
          if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        // Takes the digits directly after the first "hero", so "hero12 x" gives HERO12. Without a
        // digit there the model stays unset and the two other names are tried.
        if (auto hero = text.find("hero"); hero != std::string::npos) {
          const std::size_t from = hero + 4;
          const std::size_t to = std::min(text.find("hero", from), text.size());
          std::size_t digits = from;
          while (digits < to && text[digits] >= '0' && text[digits] <= '9') ++digits;
          if (digits > from) reading.model = "HERO" + text.substr(from, digits - from);
        }
        if (!reading.model) {
          if (text.find("max") != std::string::npos)
            reading.model = "MAX";
          else if (text.find("fusion") != std::string::npos)
            reading.model = "Fusion";
        }
        // Without a model the code goes on to the FIRM box.
        if (reading.model) return;
      }
    }
  }
  const std::optional<Bytes> firm = find_child(udta, fourcc("FIRM"));
  if (!firm || firm->size() < 2) return;
  const std::string_view text(reinterpret_cast<const char*>(firm->data()), firm->size());
  if (text.starts_with("HD")) {
    std::string_view number = text.substr(2);
    // Keeps what stands before the first dot: "HD9.01" leaves "9" and gives HERO9. Going through a
    // number drops leading zeros, so "HD09.01" gives the same.
    number = number.substr(0, number.find('.'));
    if (number.starts_with('+')) number.remove_prefix(1);
    if (number.empty()) return;
    std::uint64_t value = 0;
    for (char ch : number) {
      if (ch < '0' || ch > '9') return;
      value = value * 10 + static_cast<std::uint64_t>(ch - '0');
      // Tested after each digit, so the 64-bit value cannot overflow however long the text is. A
      // number too large, or one with other characters, leaves the model unset.
      if (value > std::numeric_limits<std::uint32_t>::max()) return;
    }
    reading.model = "HERO" + std::to_string(value);
  } else if (text.starts_with("FS")) {
    reading.model = "Fusion";
  }
}

// Joins four tables into one list: sizes from stsz, chunk positions from stco or co64, samples per
// chunk from stsc and durations from stts. The samples of a chunk lie back to back, so only its
// first position is stored in the file.
expected<std::vector<TelemetrySample>, FootageError> read_telemetry_table(Bytes stbl, std::uint32_t timescale,
                                                                          const TimeToSample& stts) {
  const std::optional<Bytes> stsz = find_child(stbl, fourcc("stsz"));
  if (!stsz || stsz->size() < 12) return mp4_fail(kCutShort);
  const Cursor sizes(*stsz);
  const std::uint32_t sample_size = *sizes.u32(4);
  const std::uint64_t size_count = *sizes.u32(8);
  // Must come before the reserve below. When all samples share one size there is no size list, so
  // the count is not bounded by the bytes of the box.
  if (size_count > max_samples) return mp4_fail(claims_more("sample size table (stsz)"));
  // A sample_size of 0 means that each sample has its own 4-byte size from byte 12 on.
  if (sample_size == 0 && !sizes.fits(12, 4 * size_count)) return mp4_fail(kCutShort);

  std::optional<Bytes> offsets = find_child(stbl, fourcc("stco"));
  // stco holds 32-bit positions and co64 holds 64-bit ones; stco is used if both are there.
  const bool wide = !offsets;
  if (wide) offsets = find_child(stbl, fourcc("co64"));
  if (!offsets || offsets->size() < 8) return mp4_fail(kCutShort);
  const Cursor chunks(*offsets);
  const std::uint64_t chunk_count = *chunks.u32(4);
  if (!chunks.fits(8, (wide ? 8 : 4) * chunk_count)) return mp4_fail(kCutShort);

  const std::optional<Bytes> stsc = find_child(stbl, fourcc("stsc"));
  if (!stsc || stsc->size() < 8) return mp4_fail(kCutShort);
  const Cursor runs(*stsc);
  const std::uint64_t run_count = *runs.u32(4);
  if (!runs.fits(8, 12 * run_count)) return mp4_fail(kCutShort);

  // The entry that rules chunk n is the last in table order whose first
  // chunk is at most n; sorted by first chunk, the rulers only grow, so one
  // pass finds them whatever order the table has.
  std::vector<std::uint32_t> order(static_cast<std::size_t>(run_count));
  std::iota(order.begin(), order.end(), 0U);
  std::ranges::stable_sort(order, {}, [&](std::uint32_t i) { return *runs.u32(8 + 12 * std::uint64_t{i}); });
  std::size_t next_run = 0;
  std::optional<std::uint32_t> ruler;

  std::vector<TelemetrySample> out;
  out.reserve(static_cast<std::size_t>(size_count));
  DurationWalk durations(stts);
  std::uint64_t s = 0;
  for (std::uint64_t n = 1; n <= chunk_count; ++n) {
    while (next_run < order.size() && *runs.u32(8 + 12 * std::uint64_t{order[next_run]}) <= n) {
      // The highest table index wins, not the latest first chunk. With first chunks 1, 5, 3 in
      // table order, entry 2 takes over at chunk 3 and still rules at chunk 5, where entry 1
      // starts.
      ruler = std::max(ruler.value_or(0), order[next_run]);
      ++next_run;
    }
    // A chunk that no entry covers is taken to hold one sample.
    const std::uint64_t in_chunk = ruler ? *runs.u32(12 + 12 * std::uint64_t{*ruler}) : 1;
    std::uint64_t offset = wide ? *chunks.u64(8 + 8 * (n - 1)) : *chunks.u32(8 + 4 * (n - 1));
    for (std::uint64_t k = 0; k < in_chunk; ++k, ++s) {
      // Fails when the chunks hold more samples than stsz counts, which also bounds this loop
      // whatever stsc claims. Fewer samples are accepted and give a shorter list.
      if (s >= size_count) return mp4_fail(kCutShort);
      const std::uint32_t size = sample_size != 0 ? sample_size : *sizes.u32(12 + 4 * s);
      // Once stts is used up, the remaining samples get a duration of 0.
      const std::optional<std::uint32_t> duration = durations.next();
      out.push_back(
          TelemetrySample{offset, duration && timescale != 0 ? static_cast<double>(*duration) / timescale : 0.0, size});
      // A sample list that wraps the file offsets is no camera's table.
      if (offset > std::numeric_limits<std::uint64_t>::max() - size) return mp4_fail(kCutShort);
      offset += size;
    }
  }
  return out;
}

// Missing boxes mostly make the track be skipped or read in part, while a bad sample table fails
// the whole movie. The sample count limit on stts holds for tracks of any kind, not just telemetry
// and video.
expected<void, FootageError> read_track(Bytes trak, MovieReading& reading) {
  const std::optional<Bytes> mdia = find_child(trak, fourcc("mdia"));
  if (!mdia) return {};
  std::optional<std::uint32_t> track_id;
  if (auto tkhd = find_child(trak, fourcc("tkhd"))) {
    const Cursor c(*tkhd);
    // The track id follows two times, which are 64 bits wide in version 1, hence byte 20 instead
    // of 12.
    if (c.u8(0) == 1 ? tkhd->size() >= 24 : tkhd->size() >= 16) track_id = *c.u32(c.u8(0) == 1 ? 20 : 12);
  }
  std::optional<TimescaleDuration> mdhd;
  if (auto box = find_child(*mdia, fourcc("mdhd"))) mdhd = media_header(*box);
  const std::optional<Bytes> minf = find_child(*mdia, fourcc("minf"));
  const std::optional<Bytes> stbl = minf ? find_child(*minf, fourcc("stbl")) : std::nullopt;
  const std::optional<Bytes> stsd = stbl ? find_child(*stbl, fourcc("stsd")) : std::nullopt;
  // The first sample entry starts at byte 8 with its size, so its format code is at 12.
  const bool is_telemetry = stsd && has_code(*stsd, 12, fourcc("gpmd"));
  bool is_video = false;
  if (auto hdlr = find_child(*mdia, fourcc("hdlr"))) is_video = has_code(*hdlr, 8, fourcc("vide"));
  auto stts = read_stts(stbl ? find_child(*stbl, fourcc("stts")) : std::nullopt);
  if (!stts) return unexpected(stts.error());

  std::optional<std::size_t> state;
  // Fragments find their track by id and need its timescale, so a state is kept only when both are
  // known.
  if (track_id && mdhd) {
    state = reading.tracks.size();
    reading.tracks.push_back(TrackState{.video_index = std::nullopt,
                                        .duration = mdhd->duration,
                                        .sample_count = stts->count,
                                        .track_id = *track_id,
                                        .timescale = mdhd->timescale,
                                        .is_telemetry = is_telemetry});
  }
  if (!stsd || stsd->size() < 16) return {};
  const Cursor entry(*stsd);
  // An entry size of 1 announces a 64-bit size, so the entry's header alone reaches byte 24.
  if (*entry.u32(8) == 1 && stsd->size() < 24) return {};
  const std::uint32_t timescale = mdhd ? mdhd->timescale : 0;

  if (is_video) {
    VideoTrack video;
    video.sample_count = stts->count;
    std::copy_n(stsd->begin() + 12, 4, video.codec.begin());
    // Width and height come 32 and 34 bytes into the entry. Each has its own size test, so a short
    // entry still gives the fields it holds.
    if (stsd->size() >= 42) video.width = *entry.u16(40);
    if (stsd->size() >= 44) video.height = *entry.u16(42);
    // These boxes are nested inside the sample entry, so their codes are searched as bytes,
    // starting after the entry's own format code.
    video.spherical = search(*stsd, fourcc("sv3d"), 16) || search(*stsd, fourcc("st3d"), 16);
    const double duration = timescale != 0 ? static_cast<double>(stts->total) / timescale : 0.0;
    // An average over the track: 300 samples in 10010 ticks at a timescale of 1000 last 10.01 s
    // and give about 29.97 frames a second.
    video.frame_rate = stts->count > 0 && duration > 0 ? static_cast<double>(stts->count) / duration : 0.0;
    // Set before the push, so the current size is the index the video is about to get.
    if (state) reading.tracks[*state].video_index = reading.videos.size();
    reading.videos.push_back(video);
  } else if (is_telemetry) {
    auto samples = read_telemetry_table(*stbl, timescale, *stts);
    if (!samples) return unexpected(samples.error());
    // A later telemetry track replaces the samples of an earlier one.
    reading.telemetry_samples = std::move(*samples);
  }
  return {};
}

double longest_track_s(const MovieReading& reading) {
  double longest = 0;
  for (const TrackState& t : reading.tracks)
    if (t.timescale != 0) longest = std::max(longest, static_cast<double>(t.duration) / t.timescale);
  return longest;
}

}  // namespace

std::string fourcc_text(const FourCC& code) { return std::string(code.begin(), code.end()); }

// Reads the header without judging its size against the box or the bytes; child_boxes and
// find_child do that. A size field of 0 leaves size unset, meaning the box runs to the end, and 1
// means the real size follows in 8 bytes.
std::optional<BoxHeader> box_header(std::span<const std::uint8_t> bytes) {
  const Cursor c(bytes);
  if (bytes.size() < 8) return std::nullopt;
  BoxHeader header;
  std::copy_n(bytes.begin() + 4, 4, header.type.begin());
  const std::uint32_t size = *c.u32(0);
  if (size == 1) {
    if (bytes.size() < 16) return std::nullopt;
    header.size = *c.u64(8);
    header.header_length = 16;
  } else if (size != 0) {
    header.size = size;
  }
  return header;
}

// Stops at the first box that is broken or reaches past the end and keeps those before it, so a
// damaged tail is no error.
std::vector<ChildBox> child_boxes(std::span<const std::uint8_t> payload) {
  std::vector<ChildBox> out;
  std::uint64_t at = 0;
  while (payload.size() - at >= 8) {
    const auto header = box_header(payload.subspan(static_cast<std::size_t>(at)));
    if (!header) break;
    const std::uint64_t left = payload.size() - at;
    const std::uint64_t size = header->size.value_or(left);
    // A size smaller than its own header would make the payload length below wrap around.
    if (header->size && size < header->header_length) break;
    // Also keeps `at` within the payload, so the subtraction in the loop condition cannot wrap.
    if (size > left) break;
    out.push_back(ChildBox{header->type, payload.subspan(static_cast<std::size_t>(at + header->header_length),
                                                         static_cast<std::size_t>(size - header->header_length))});
    at += size;
  }
  return out;
}

// Nothing found can also mean that a broken box stands before the wanted one, since the listing
// ends there.
std::optional<std::span<const std::uint8_t>> find_child(std::span<const std::uint8_t> payload, FourCC type) {
  // Listed as child_boxes does, stopping at the first match.
  std::uint64_t at = 0;
  while (payload.size() - at >= 8) {
    const auto header = box_header(payload.subspan(static_cast<std::size_t>(at)));
    if (!header) break;
    const std::uint64_t left = payload.size() - at;
    const std::uint64_t size = header->size.value_or(left);
    if ((header->size && size < header->header_length) || size > left) break;
    if (header->type == type)
      return payload.subspan(static_cast<std::size_t>(at + header->header_length),
                             static_cast<std::size_t>(size - header->header_length));
    at += size;
  }
  return std::nullopt;
}

expected<MovieReading, FootageError> read_mp4_telemetry(std::span<const std::uint8_t> moov) {
  const std::optional<Bytes> mvhd_box = find_child(moov, fourcc("mvhd"));
  if (!mvhd_box) return mp4_fail("it has no movie header (mvhd)");
  const std::optional<TimescaleDuration> mvhd = media_header(*mvhd_box);
  if (!mvhd) return mp4_fail("its movie header (mvhd) is cut short");
  if (mvhd->timescale == 0) return mp4_fail("its movie header (mvhd) has no timescale");

  MovieReading reading;
  reading.duration_s = static_cast<double>(mvhd->duration) / mvhd->timescale;
  std::optional<Bytes> mvex;
  for (const ChildBox& child : child_boxes(moov)) {
    if (child.type == fourcc("udta")) {
      read_user_data(child.payload, reading);
    } else if (child.type == fourcc("trak")) {
      if (auto done = read_track(child.payload, reading); !done) return unexpected(done.error());
    } else if (child.type == fourcc("mvex") && !mvex) {
      // Only noted here and read after the loop, because its trex defaults need the tracks, which
      // may come later in the moov. The first mvex is the one used.
      mvex = child.payload;
    }
  }

  if (!mvex) {
    reading.fragmentation = fragmentation::Unfragmented{};
    // Only read_moof needs the track states, and it returns at once for an unfragmented movie.
    reading.tracks.clear();
    return reading;
  }
  for (const ChildBox& child : child_boxes(*mvex)) {
    if (child.type != fourcc("trex") || child.payload.size() < 8) continue;
    const Cursor c(child.payload);
    const std::uint32_t id = *c.u32(4);
    auto track = std::ranges::find(reading.tracks, id, &TrackState::track_id);
    if (track == reading.tracks.end()) continue;
    // These defaults apply to fragments that give no value of their own. A box too short for a
    // field leaves it at 0.
    track->default_sample_duration = c.u32(12).value_or(0);
    track->default_sample_size = c.u32(16).value_or(0);
  }
  std::uint64_t fragment_duration = 0;
  if (auto mehd = find_child(*mvex, fourcc("mehd"))) {
    const Cursor c(*mehd);
    if (c.u8(0) == 1) {
      if (mehd->size() >= 12) fragment_duration = *c.u64(4);
    } else if (mehd->size() >= 8) {
      fragment_duration = *c.u32(4);
    }
  }
  // The declared length is in the movie's timescale and stands in only when mvhd gives 0. With no
  // declared length the movie counts as growing, and read_moof may extend its duration.
  if (fragment_duration != 0) {
    const double declared = static_cast<double>(fragment_duration) / mvhd->timescale;
    reading.fragmentation = fragmentation::Declared{declared};
    if (mvhd->duration == 0) reading.duration_s = declared;
  } else {
    reading.fragmentation = fragmentation::Growing{};
    if (reading.duration_s == 0) reading.duration_s = longest_track_s(reading);
  }
  return reading;
}

// Call it after read_mp4_telemetry and once per fragment, as counts and durations are added to
// what the reading holds. After an error the reading may already contain part of the fragment.
expected<void, FootageError> read_moof(MovieReading& reading, std::uint64_t moof_offset,
                                       std::span<const std::uint8_t> moof) {
  if (std::holds_alternative<fragmentation::Unfragmented>(reading.fragmentation)) return {};
  for (const ChildBox& traf : child_boxes(moof)) {
    if (traf.type != fourcc("traf")) continue;
    const std::optional<Bytes> tfhd = find_child(traf.payload, fourcc("tfhd"));
    if (!tfhd || tfhd->size() < 8) return mp4_fail(kMoofCutShort);
    const Cursor header(*tfhd);
    const std::uint32_t flags = *header.u32(0) & 0xFFFFFF;
    auto track = std::ranges::find(reading.tracks, *header.u32(4), &TrackState::track_id);
    // Skips tracks without a kept state, which were missing an id or a media header.
    if (track == reading.tracks.end()) continue;

    std::uint64_t base = moof_offset;
    // The optional tfhd fields follow the track id in a fixed order, each present only if its flag
    // is set. With flags 0x00001A, pos skips the description index from 8 to 12, the duration is
    // read at 12 and the size at 16.
    std::uint64_t pos = 8;
    if (flags & 0x000001) {
      if (tfhd->size() < 16) return mp4_fail(kMoofCutShort);
      base = *header.u64(8);
      pos = 16;
    }
    if (flags & 0x000002) pos += 4;
    std::uint32_t default_duration = track->default_sample_duration;
    std::uint32_t default_size = track->default_sample_size;
    if (flags & 0x000008) {
      const auto v = header.u32(pos);
      if (!v) return mp4_fail(kMoofCutShort);
      default_duration = *v;
      pos += 4;
    }
    if (flags & 0x000010) {
      const auto v = header.u32(pos);
      if (!v) return mp4_fail(kMoofCutShort);
      default_size = *v;
    }

    // Set once per traf and carried from run to run, so a run without its own offset goes on where
    // the last one ended.
    std::uint64_t data = base;
    for (const ChildBox& trun : child_boxes(traf.payload)) {
      if (trun.type != fourcc("trun")) continue;
      if (trun.payload.size() < 8) return mp4_fail(kMoofCutShort);
      const Cursor run(trun.payload);
      const std::uint64_t count = *run.u32(4);
      // Checked before the loop, because a run whose samples all use the defaults has no bytes
      // that would bound its count.
      if (track->sample_count + count > max_samples) return mp4_fail(claims_more("movie fragment's run (trun)"));
      if (track->is_telemetry && reading.telemetry_samples.size() + count > max_samples) return mp4_fail(kPartLimit);
      const std::uint32_t run_flags = *run.u32(0) & 0xFFFFFF;
      std::uint64_t at = 8;
      if (run_flags & 0x000001) {
        if (trun.payload.size() < 12) return mp4_fail(kMoofCutShort);
        // Widened to 64 bits first, so negating the lowest 32-bit value does not overflow.
        const std::int64_t offset = *run.i32(8);
        if (offset < 0 ? base < static_cast<std::uint64_t>(-offset)
                       : base > std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(offset))
          return mp4_fail(kMoofCutShort);
        // A negative offset is subtracted through unsigned wraparound: base 1000 and offset -200
        // give 800. The test above has ruled out results below 0 or past 64 bits.
        data = base + static_cast<std::uint64_t>(offset);
        at = 12;
      }
      // Comes after the offset is applied, so an empty run can still move the position for the
      // next one.
      if (count == 0) continue;
      // Skips the flags for the first sample, which are not needed.
      if (run_flags & 0x000004) at += 4;
      for (std::uint64_t i = 0; i < count; ++i) {
        std::uint32_t duration = default_duration;
        std::uint32_t size = default_size;
        if (run_flags & 0x000100) {
          const auto v = run.u32(at);
          if (!v) return mp4_fail(kMoofCutShort);
          duration = *v;
          at += 4;
        }
        if (run_flags & 0x000200) {
          const auto v = run.u32(at);
          if (!v) return mp4_fail(kMoofCutShort);
          size = *v;
          at += 4;
        }
        track->duration += duration;
        track->sample_count += 1;
        if (track->is_telemetry)
          reading.telemetry_samples.push_back(TelemetrySample{
              data, track->timescale != 0 ? static_cast<double>(duration) / track->timescale : 0.0, size});
        // The sample's flags and composition offset are stepped over unread, but must be counted
        // or the next sample's fields would be read from the wrong place.
        if (run_flags & 0x000400) at += 4;
        if (run_flags & 0x000800) at += 4;
        // Data positions that wrap are no camera's fragment.
        if (data > std::numeric_limits<std::uint64_t>::max() - size) return mp4_fail(kMoofCutShort);
        data += size;
      }
    }
    // The frame rate is worked out again from the totals of the movie header and all fragments
    // read so far.
    if (track->video_index) {
      VideoTrack& video = reading.videos[*track->video_index];
      video.sample_count = track->sample_count;
      const double duration = track->timescale != 0 ? static_cast<double>(track->duration) / track->timescale : 0.0;
      video.frame_rate = track->timescale != 0 && duration > 0 && track->sample_count > 0
                             ? static_cast<double>(track->sample_count) / duration
                             : 0.0;
    }
  }
  // A declared duration is left alone; a growing one follows the longest track and does not
  // shrink.
  if (std::holds_alternative<fragmentation::Growing>(reading.fragmentation))
    reading.duration_s = std::max(reading.duration_s, longest_track_s(reading));
  return {};
}

}  // namespace kestrun::footage
