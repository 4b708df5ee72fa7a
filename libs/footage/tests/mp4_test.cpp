// The box reader against hand-made bytes and against the fixture writer's
// files, whose telemetry offsets the writer reports.
#include "kestrun/footage/mp4.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "footage_files.hpp"
#include "kestrun/fixtures/footage.hpp"

namespace kestrun::footage {
namespace {

namespace fx = kestrun::fixtures::footage;
using fx::box;
using fx::Bytes;
using fx::join;

std::string why(const FootageError& error) { return error.text(); }
// Puts the common opening in front of a reason, so that the tables need to hold the reason alone.
std::string mp4_failure(std::string_view reason) {
  return "this video cannot be made into a route: " + std::string(reason);
}

// Walks a written file's top-level boxes the way the file walker does.
expected<MovieReading, FootageError> read_file(const Bytes& file) {
  auto part = testing::part_reading("", file);
  if (!part) return unexpected(part.error());
  return std::move(part->movie);
}

// Offsets and sizes are compared, durations are not. The size check keeps the loop within both
// vectors, but it leaves only this helper: the calling test runs on after a mismatch.
void expect_samples_match(const std::vector<TelemetrySample>& read, const std::vector<fx::Placed>& placed) {
  ASSERT_EQ(read.size(), placed.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    EXPECT_EQ(read[i].offset, placed[i].offset) << i;
    EXPECT_EQ(read[i].size, placed[i].size) << i;
  }
}

// A BoxHeader here is the whole box's size, the header's length and the type. A plain box is 8 + 4
// = 12 bytes. The large one carries a 64-bit size after the type, so its header is 16 bytes and
// the box 20. The open box states size 0 and so has no size of its own.
TEST(Mp4BoxHeader, PlainLargeAndShort) {
  const Bytes plain = box("moov", Bytes(4, 0));
  EXPECT_EQ(box_header(plain), (BoxHeader{12, 8, fourcc("moov")}));
  const Bytes large = fx::large_box("mdat", Bytes(4, 0));
  EXPECT_EQ(box_header(large), (BoxHeader{20, 16, fourcc("mdat")}));
  const Bytes open = fx::open_box("mdat", {});
  EXPECT_EQ(box_header(open), (BoxHeader{std::nullopt, 8, fourcc("mdat")}));
  // One byte less than a full header gives nothing. Exactly 16 bytes of the large box are enough,
  // although its payload is cut off: the header is read without looking at what follows.
  EXPECT_FALSE(box_header(std::span(plain).first(7)));
  EXPECT_FALSE(box_header(std::span(large).first(15)));
  EXPECT_TRUE(box_header(std::span(large).first(16)));
}

TEST(Mp4ChildBoxes, ListingStopsAtTheFirstBoxThatDoesNotFit) {
  // Writes each child as "type:payload bytes " so that one string shows which children were
  // listed, in what order and how long.
  auto types = [](const Bytes& payload) {
    std::string out;
    for (const ChildBox& c : child_boxes(payload))
      out += fourcc_text(c.type) + ":" + std::to_string(c.payload.size()) + " ";
    return out;
  };
  // A size-0 child takes the rest of its parent.
  EXPECT_EQ(types(join({box("free", Bytes(2, 0)), fx::open_box("mdat", Bytes(5, 1))})), "free:2 mdat:5 ");
  // A child running past its parent ends the listing; the earlier one stays.
  Bytes past = box("udta", Bytes(4, 0));
  // Sizes are big-endian, so byte 3 is the lowest of the 32-bit size. The box now claims 40 bytes
  // where its parent has 12 left.
  past[3] = 40;
  EXPECT_EQ(types(join({box("free", {}), past})), "free:0 ");
  // A 64-bit size below 16 and a 32-bit size below 8 end it.
  Bytes small_large = fx::large_box("free", {});
  // Bytes 8 to 15 hold the 64-bit size, and this lowers it from 16 to 15, less than the header
  // itself. The good "free" box behind it must not be listed, since its start can no longer be
  // told.
  small_large[15] = 15;
  EXPECT_EQ(types(join({box("skip", {}), small_large, box("free", {})})), "skip:0 ");
  Bytes small = box("free", {});
  small[3] = 7;
  EXPECT_EQ(types(join({small, box("free", {})})), "");
  // A 64-bit box reads, and a tail shorter than a header is left alone.
  EXPECT_EQ(types(join({fx::large_box("mdat", Bytes(3, 0)), Bytes(7, 0)})), "mdat:3 ");
  // Of two children with the same type the first is found: the payload is 1 and not 3.
  const Bytes two = join({box("a000", Bytes{1}), box("b000", Bytes{2}), box("a000", Bytes{3})});
  ASSERT_TRUE(find_child(two, fourcc("a000")));
  EXPECT_EQ((*find_child(two, fourcc("a000")))[0], 1);
  EXPECT_FALSE(find_child(two, fourcc("c000")));
}

TEST(Mp4MovieHeader, HandMadeTwentyBytePayload) {
  // Version 0, flags, creation and modification times, timescale 1000,
  // duration 20000.
  const Bytes mvhd = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x03, 0xE8, 0, 0, 0x4E, 0x20};
  // The reader takes the payload of the moov, so the mvhd is handed over without a moov box around
  // it. 0x4E20 / 0x03E8 is 20000 / 1000, or 20 s.
  auto reading = read_mp4_telemetry(box("mvhd", mvhd));
  ASSERT_TRUE(reading) << why(reading.error());
  EXPECT_EQ(reading->duration_s, 20.0);
  EXPECT_TRUE(std::holds_alternative<fragmentation::Unfragmented>(reading->fragmentation));
  EXPECT_FALSE(reading->model);
  EXPECT_FALSE(reading->lens);

  // Without its last byte the duration field is incomplete, and 19 bytes fail where 20 pass.
  auto cut = read_mp4_telemetry(box("mvhd", Bytes(mvhd.begin(), mvhd.end() - 1)));
  ASSERT_FALSE(cut);
  EXPECT_EQ(why(cut.error()), mp4_failure("its movie header (mvhd) is cut short"));
  // The writer lays out the same first 20 bytes.
  const Bytes written = fx::mvhd_payload(1000, 20000);
  EXPECT_EQ(Bytes(written.begin(), written.begin() + 20), mvhd);
  // Version 1 has 64-bit times and a 64-bit duration, so timescale and duration lie at other
  // offsets than in version 0. 900000 / 90000 gives 10 s.
  auto v1 = read_mp4_telemetry(box("mvhd", fx::mvhd_payload(90000, 900000, 1)));
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->duration_s, 10.0);
}

TEST(Mp4Good, ReadsAsTheWriterPlacedIt) {
  const fx::Written written = fx::write_movie(fx::ride_movie(fx::Ride{}));
  auto reading = read_file(written.file);
  ASSERT_TRUE(reading) << why(reading.error());
  EXPECT_TRUE(std::holds_alternative<fragmentation::Unfragmented>(reading->fragmentation));
  EXPECT_TRUE(reading->tracks.empty());
  ASSERT_EQ(reading->videos.size(), 1U);
  const VideoTrack& video = reading->videos[0];
  EXPECT_EQ(fourcc_text(video.codec), "avc1");
  EXPECT_EQ(video.width, 3840);
  EXPECT_EQ(video.height, 2160);
  EXPECT_FALSE(video.spherical);
  // The rate is a quotient that has no exact double, about 59.94, hence the tolerance.
  EXPECT_NEAR(video.frame_rate, 60000.0 / 1001, 1e-9);
  expect_samples_match(reading->telemetry_samples, written.telemetry);
  // Twenty samples of one second each add up to the 20 s of the movie header.
  ASSERT_EQ(reading->telemetry_samples.size(), 20U);
  for (const TelemetrySample& s : reading->telemetry_samples) EXPECT_EQ(s.duration_s, 1.0);
  EXPECT_EQ(reading->model, "HERO12");
  EXPECT_EQ(reading->lens, 'W');
  EXPECT_EQ(reading->duration_s, 20.0);
}

TEST(Mp4Good, SphericalCo64AndSecondVideo) {
  fx::Ride ride;
  ride.sv3d = true;
  ride.video_lines = {2160, 1080};
  fx::Movie movie = fx::ride_movie(ride);
  // With three samples to a chunk, most offsets are no longer a chunk's own: the sizes of the
  // samples before them in the chunk have to be added. co64 stores the chunk offsets in 64 bits.
  movie.tracks.back().co64 = true;
  movie.tracks.back().samples_per_chunk = 3;
  const fx::Written written = fx::write_movie(movie);
  auto reading = read_file(written.file);
  ASSERT_TRUE(reading) << why(reading.error());
  ASSERT_EQ(reading->videos.size(), 2U);
  EXPECT_TRUE(reading->videos[0].spherical);
  EXPECT_EQ(reading->videos[1].height, 1080);
  expect_samples_match(reading->telemetry_samples, written.telemetry);
}

// A moov holding one gpmd track (timescale 1000) with the given stbl children.
Bytes telemetry_trak(const Bytes& stbl, std::uint32_t id = 2) {
  // The sample description comes first and the caller's tables follow it, so a case can leave out
  // or damage a table while the track is still known as gpmd. At timescale 1000 an stts delta of
  // 1000 is one second.
  const Bytes mdia =
      box("mdia", join({box("mdhd", fx::mdhd_payload(1000, 3000)), box("hdlr", fx::hdlr_payload("meta")),
                        box("minf", box("stbl", join({box("stsd", fx::stsd_payload(fx::gpmd_entry())), stbl})))}));
  return box("trak", join({box("tkhd", fx::tkhd_payload(id, 3000)), mdia}));
}
// Gives the moov's payload, not a moov box. The good mvhd at its start gets a case past the movie
// header checks, so a failure comes from the children passed in.
Bytes moov_of(std::initializer_list<Bytes> children) {
  Bytes out = box("mvhd", fx::mvhd_payload(1000, 3000));
  for (const Bytes& c : children) out.insert(out.end(), c.begin(), c.end());
  return out;
}
// Three samples of one second, to go with the three sizes of 10, 20 and 30 bytes in the next
// table.
const Bytes kStts = box("stts", fx::stts_payload({1000, 1000, 1000}));
const Bytes kStsz = box("stsz", fx::stsz_payload({10, 20, 30}));

TEST(Mp4Failures, EachTextFromItsDamage) {
  Bytes timescale0 = fx::mvhd_payload(0, 0);
  // The two stts entries add up to 8388608 + 1 samples. Neither passes the limit alone, so the
  // running total must be checked, and on a video track as well as on telemetry.
  const Bytes video_stbl = join({box("stsd", fx::stsd_payload(fx::visual_entry("avc1", 64, 64))),
                                 box("stts", fx::stts_entries({{8388608, 1}, {1, 1}}, 2))});
  const Bytes video =
      box("trak", join({box("tkhd", fx::tkhd_payload(1, 1)),
                        box("mdia", join({box("mdhd", fx::mdhd_payload(1000, 1)), box("hdlr", fx::hdlr_payload("vide")),
                                          box("minf", box("stbl", video_stbl))}))}));
  // A 64-bit size below 16 ends the listing before the mvhd.
  Bytes small_large = fx::large_box("free", {});
  // A size of 8 would do for a plain header but not for the 16 bytes of this one.
  small_large[15] = 8;
  // One chunk of three samples: a table with fewer than three sizes cannot fill it.
  const Bytes stsc1 = box("stsc", fx::stsc_payload({{1, 3}}));
  const Bytes stco1 = box("stco", fx::stco_payload({100}));
  struct Case {
    const char* name;
    Bytes moov;
    const char* text;
  };
  // stsz_count(4, 8388609) states one size for all samples and so needs no entries: a few bytes
  // can claim millions of samples, which is why the count itself is limited. stsz_count(0, 3)
  // promises three entries and holds none. A missing stsc or stco gives the same text as a table
  // that is too short.
  const Case cases[] = {
      {"no mvhd", box("free", {}), "it has no movie header (mvhd)"},
      {"mvhd of 19 bytes", box("mvhd", Bytes(19, 0)), "its movie header (mvhd) is cut short"},
      {"64-bit size below 16", join({small_large, box("mvhd", fx::mvhd_payload(1000, 1))}),
       "it has no movie header (mvhd)"},
      {"timescale 0", box("mvhd", timescale0), "its movie header (mvhd) has no timescale"},
      {"stts totals of 8388609", moov_of({video}),
       "its time-to-sample table (stts) claims more samples than a camera writes (8388608 a track)"},
      {"stsz count over the limit",
       moov_of({telemetry_trak(join({box("stsz", fx::stsz_count(4, 8388609)), stsc1, stco1}))}),
       "its sample size table (stsz) claims more samples than a camera writes (8388608 a track)"},
      {"stsz shorter than its chunks",
       moov_of({telemetry_trak(join({box("stsz", fx::stsz_payload({1, 2})), stsc1, stco1}))}),
       "its GPMF track's sample table is cut short"},
      {"stsz entries cut", moov_of({telemetry_trak(join({box("stsz", fx::stsz_count(0, 3)), stsc1, stco1}))}),
       "its GPMF track's sample table is cut short"},
      {"no chunk offsets", moov_of({telemetry_trak(join({kStsz, stsc1}))}),
       "its GPMF track's sample table is cut short"},
      {"no stsc", moov_of({telemetry_trak(join({kStsz, stco1}))}), "its GPMF track's sample table is cut short"},
  };
  for (const Case& c : cases) {
    auto reading = read_mp4_telemetry(c.moov);
    ASSERT_FALSE(reading) << c.name;
    EXPECT_EQ(why(reading.error()), mp4_failure(c.text)) << c.name;
  }
}

TEST(Mp4SampleTable, ChunksRuledByStsc) {
  struct Case {
    const char* name;
    Bytes stbl;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> samples;
  };
  // Sizes are handed out in order, and an offset grows within its chunk. In the second row chunk 1
  // takes 10 and 20 at 100 and 110, chunk 2 takes nothing, and the size 30 is left for chunk 3 at
  // 300. In the last row one chunk of one sample uses the first size and the other two are
  // dropped: too many sizes are accepted, too few are an error.
  const Case cases[] = {
      // Chunk 1 has no entry of its own, so it holds one sample.
      {"stsc from chunk 2",
       join({kStts, kStsz, box("stsc", fx::stsc_payload({{2, 2}})), box("stco", fx::stco_payload({100, 500}))}),
       {{100, 10}, {500, 20}, {520, 30}}},
      {"0 samples a chunk",
       join({kStts, kStsz, box("stsc", fx::stsc_payload({{1, 2}, {2, 0}, {3, 1}})),
             box("stco", fx::stco_payload({100, 200, 300}))}),
       {{100, 10}, {110, 20}, {300, 30}}},
      {"co64 alone",
       join({kStts, kStsz, box("stsc", fx::stsc_payload({{1, 3}})), box("co64", fx::co64_payload({1ULL << 33}))}),
       {{1ULL << 33, 10}, {(1ULL << 33) + 10, 20}, {(1ULL << 33) + 30, 30}}},
      {"extra sizes ignored",
       join({kStts, kStsz, box("stsc", fx::stsc_payload({{1, 1}})), box("stco", fx::stco_payload({7}))}),
       {{7, 10}}},
  };
  for (const Case& c : cases) {
    auto reading = read_mp4_telemetry(moov_of({telemetry_trak(c.stbl)}));
    ASSERT_TRUE(reading) << c.name << ": " << why(reading.error());
    ASSERT_EQ(reading->telemetry_samples.size(), c.samples.size()) << c.name;
    for (std::size_t i = 0; i < c.samples.size(); ++i) {
      EXPECT_EQ(reading->telemetry_samples[i].offset, c.samples[i].first) << c.name << " " << i;
      EXPECT_EQ(reading->telemetry_samples[i].size, c.samples[i].second) << c.name << " " << i;
      // Each duration comes from kStts, whatever chunk the sample lies in.
      EXPECT_EQ(reading->telemetry_samples[i].duration_s, 1.0) << c.name << " " << i;
    }
  }
}

TEST(Mp4SampleTable, SizeZeroTrakTakesTheRestOfTheMoov) {
  const Bytes stbl = join({kStts, kStsz, box("stsc", fx::stsc_payload({{1, 3}})), box("stco", fx::stco_payload({64}))});
  const Bytes trak = telemetry_trak(stbl);
  // Takes off the 8-byte header and writes the same payload under a size of 0. Such a box runs to
  // the end of its parent, so it has to be the last child.
  const Bytes open = fx::open_box("trak", Bytes(trak.begin() + 8, trak.end()));
  auto reading = read_mp4_telemetry(moov_of({open}));
  ASSERT_TRUE(reading) << why(reading.error());
  EXPECT_EQ(reading->telemetry_samples.size(), 3U);
}

TEST(Mp4SampleTable, ShortSttsLeavesNoDurationsAndTheLaterGpmdTrackWins) {
  // The stts declares two entries but holds one.
  const Bytes short_stts = box("stts", fx::stts_entries({{3, 1000}}, 2));
  // The sizes and chunks are whole, so the samples can still be placed without their times.
  const Bytes stbl =
      join({short_stts, kStsz, box("stsc", fx::stsc_payload({{1, 3}})), box("stco", fx::stco_payload({40}))});
  const Bytes video_trak =
      box("trak",
          join({box("tkhd", fx::tkhd_payload(1, 1)),
                box("mdia",
                    join({box("mdhd", fx::mdhd_payload(60000, 2002)), box("hdlr", fx::hdlr_payload("vide")),
                          box("minf", box("stbl", join({box("stsd", fx::stsd_payload(fx::visual_entry("avc1", 8, 8))),
                                                        short_stts})))}))}));
  auto reading = read_mp4_telemetry(moov_of({video_trak, telemetry_trak(stbl)}));
  ASSERT_TRUE(reading) << why(reading.error());
  ASSERT_EQ(reading->videos.size(), 1U);
  // The table that is cut short counts for nothing, not even the entry it does hold: the video is
  // still listed, but with no rate and no samples. The telemetry likewise keeps its three samples,
  // each with duration 0 and not 1.
  EXPECT_EQ(reading->videos[0].frame_rate, 0.0);
  EXPECT_EQ(reading->videos[0].sample_count, 0U);
  ASSERT_EQ(reading->telemetry_samples.size(), 3U);
  for (const TelemetrySample& s : reading->telemetry_samples) EXPECT_EQ(s.duration_s, 0.0);

  // One sample of 99 bytes at 5000, unlike the samples of the first track in both number and
  // place.
  const Bytes later = join({kStts, box("stsz", fx::stsz_payload({99})), box("stsc", fx::stsc_payload({{1, 1}})),
                            box("stco", fx::stco_payload({5000}))});
  auto two = read_mp4_telemetry(moov_of({telemetry_trak(stbl), telemetry_trak(later, 3)}));
  ASSERT_TRUE(two) << why(two.error());
  // One sample and not four: the later track replaces the earlier one's samples and does not add
  // to them.
  ASSERT_EQ(two->telemetry_samples.size(), 1U);
  EXPECT_EQ(two->telemetry_samples[0].offset, 5000U);
  EXPECT_EQ(two->telemetry_samples[0].size, 99U);
}

TEST(Mp4UserData, ModelsAndLens) {
  // VFOV is written in each case, so the lens must be read even when no model can be found. MINF
  // goes into the GPMF box, while the firmware text is a FIRM box beside it.
  auto udta = [](std::optional<std::string> minf, std::optional<std::string> firm) {
    Bytes gpmf;
    if (minf) gpmf = fx::text_item("MINF", *minf);
    const Bytes vfov = fx::text_item("VFOV", "L");
    gpmf.insert(gpmf.end(), vfov.begin(), vfov.end());
    Bytes payload = box("GPMF", fx::nest("DEVC", {gpmf}));
    if (firm) {
      Bytes text;
      fx::put_text(text, *firm);
      payload = join({box("FIRM", text), payload});
    }
    return box("udta", payload);
  };
  struct Case {
    std::optional<std::string> minf, firm, model;
  };
  // MINF goes before the firmware: "HERO12 Black" with HD9 firmware is a HERO12. A MINF without a
  // number, as in the third row, falls back to the firmware and gives HERO9. "HD" has no digits,
  // and 99999999999 is too large for 32 bits, so neither yields a model.
  const Case cases[] = {
      {"HERO12 Black", "HD9.01.01.60.00", "HERO12"},
      {"HERO09", std::nullopt, "HERO09"},
      {"GoPro hero Black  ", "HD9.01.01.60.00", "HERO9"},
      {std::nullopt, "HD9.01.01.60.00", "HERO9"},
      {std::nullopt, "HD", std::nullopt},
      {std::nullopt, "FS1.00", "Fusion"},
      {"GoPro Max", std::nullopt, "MAX"},
      {"Fusion", std::nullopt, "Fusion"},
      {std::nullopt, "HD99999999999.1", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto reading = read_mp4_telemetry(moov_of({udta(c.minf, c.firm)}));
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->model, c.model) << c.minf.value_or("-") << " / " << c.firm.value_or("-");
    EXPECT_EQ(reading->lens, 'L');
  }
  // The last udta decides, absent values included.
  auto last = read_mp4_telemetry(moov_of({udta("HERO12 Black", std::nullopt), box("udta", {})}));
  ASSERT_TRUE(last);
  // The empty udta clears both values, although the one before it held a model and a lens. The two
  // are not merged.
  EXPECT_FALSE(last->model);
  EXPECT_FALSE(last->lens);
}

// With a mehd duration of 0 the file reads as Growing, with any other used here as Declared.
fx::Written fragmented(std::uint64_t mehd) {
  fx::Ride ride;
  ride.fragmented = true;
  ride.mehd_duration = mehd;
  return fx::write_movie(fx::ride_movie(ride));
}

TEST(Mp4Fragments, FragmentedFileReadsAsWritten) {
  const fx::Written written = fragmented(0);
  auto reading = read_file(written.file);
  ASSERT_TRUE(reading) << why(reading.error());
  EXPECT_TRUE(std::holds_alternative<fragmentation::Growing>(reading->fragmentation));
  expect_samples_match(reading->telemetry_samples, written.telemetry);
  ASSERT_EQ(reading->telemetry_samples.size(), 20U);
  EXPECT_EQ(reading->telemetry_samples[7].duration_s, 1.0);
  EXPECT_EQ(reading->duration_s, 20.0);  // raised from the mvhd's 0
  ASSERT_EQ(reading->videos.size(), 1U);
  EXPECT_NEAR(reading->videos[0].frame_rate, 60000.0 / 1001, 1e-9);

  auto declared = read_file(fragmented(12345).file);
  ASSERT_TRUE(declared);
  // 12345 units at timescale 1000 are 12.345 s. The fragments of this ride last 20 s, yet they do
  // not raise a declared length.
  EXPECT_EQ(declared->fragmentation, Fragmentation(fragmentation::Declared{12.345}));
  EXPECT_EQ(declared->duration_s, 12.345);
}

// A moov with one gpmd track of ID 2 (trex defaults 1000 and 16) and an mvex.
MovieReading fragment_ready(std::uint64_t mvhd_duration, std::uint64_t mehd) {
  // All four tables are empty, so whatever samples a test finds later came from the fragments it
  // passed to read_moof.
  const Bytes stbl = join({box("stts", fx::stts_payload({})), box("stsz", fx::stsz_payload({})),
                           box("stsc", fx::stsc_payload({})), box("stco", fx::stco_payload({}))});
  Bytes moov =
      join({box("mvhd", fx::mvhd_payload(1000, mvhd_duration)), telemetry_trak(stbl),
            box("mvex", join({box("mehd", fx::mehd_payload(mehd)), box("trex", fx::trex_payload(2, 1000, 16))}))});
  auto reading = read_mp4_telemetry(moov);
  EXPECT_TRUE(reading);
  return *reading;
}

// The fields are raw bytes and must match the flags in number and order. Nothing here checks that,
// which lets the failure cases set a flag and leave its field short.
Bytes traf(std::uint32_t track, std::uint32_t tfhd_flags, const Bytes& tfhd_fields,
           std::initializer_list<Bytes> truns) {
  Bytes tfhd;
  fx::put32(tfhd, track);
  tfhd.insert(tfhd.end(), tfhd_fields.begin(), tfhd_fields.end());
  Bytes payload = fx::full_box("tfhd", 0, tfhd_flags, tfhd);
  for (const Bytes& t : truns) payload.insert(payload.end(), t.begin(), t.end());
  return box("traf", payload);
}
// The count is written apart from the fields, so a run can claim more samples than it describes. A
// data offset, if flagged, comes first, then the fields of each sample in turn.
Bytes trun(std::uint32_t flags, std::uint32_t count, std::initializer_list<std::uint32_t> fields) {
  Bytes body;
  fx::put32(body, count);
  for (std::uint32_t f : fields) fx::put32(body, f);
  return fx::full_box("trun", 0, flags, body);
}

TEST(Mp4Fragments, RunsTrafsAndDurations) {
  MovieReading reading = fragment_ready(5000, 0);
  // Track 9 has no TrackState and is skipped; the first run names its data
  // offset, the second goes on after it; the third traf sets a base offset.
  const Bytes moof =
      join({traf(9, 0, {}, {trun(0, 5, {})}),
            traf(2, 0, {}, {trun(0x000001 | 0x000200, 2, {100, 7, 9}), trun(0x000100, 1, {3000})}),
            traf(2, 0x000001 | 0x000008 | 0x000010, Bytes{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0x07, 0xD0, 0, 0, 0, 5},
                 {trun(0x000001, 1, {static_cast<std::uint32_t>(-16)})})});
  // The moof lies at 1000, so the first run starts at 1000 + 100 and its second sample at 1100 +
  // 7. The next run goes on at 1107 + 9 = 1116 with its own duration of 3000 and the default size
  // 16. The last traf replaces the base by 0x00010000 = 65536, less 16, and the defaults by 0x07D0
  // = 2000 units and 5 bytes.
  ASSERT_TRUE(read_moof(reading, 1000, moof));
  ASSERT_EQ(reading.telemetry_samples.size(), 4U);
  EXPECT_EQ(reading.telemetry_samples[0], (TelemetrySample{1100, 1.0, 7}));
  EXPECT_EQ(reading.telemetry_samples[1], (TelemetrySample{1107, 1.0, 9}));
  EXPECT_EQ(reading.telemetry_samples[2], (TelemetrySample{1116, 3.0, 16}));
  EXPECT_EQ(reading.telemetry_samples[3], (TelemetrySample{65536 - 16, 2.0, 5}));
  EXPECT_EQ(reading.duration_s, 10.0);  // Growing: the track's 3 + 1 + 1 + 3 + 2 s pass the mvhd's 5
  // The track's running time carries over from one moof to the next: another 4000 units take the
  // 10 s to 14.
  ASSERT_TRUE(read_moof(reading, 0, traf(2, 0, {}, {trun(0x000100, 1, {4000})})));
  EXPECT_EQ(reading.duration_s, 14.0);

  MovieReading declared = fragment_ready(5000, 9000);
  // A run of 40 s leaves both the 5 s of the mvhd and the declared 9 s alone, since only a Growing
  // movie is lengthened by its fragments.
  ASSERT_TRUE(read_moof(declared, 0, traf(2, 0, {}, {trun(0x000100, 1, {40000})})));
  EXPECT_EQ(declared.duration_s, 5.0);
  EXPECT_EQ(declared.fragmentation, Fragmentation(fragmentation::Declared{9.0}));
}

TEST(Mp4Fragments, UnfragmentedIgnoresMoofs) {
  auto reading = read_mp4_telemetry(moov_of({}));
  ASSERT_TRUE(reading);
  // Three bytes are too short for a box header, and a traf without a tfhd is an error in a
  // fragmented movie. Both pass here because a movie without an mvex has its moofs left unread.
  EXPECT_TRUE(read_moof(*reading, 0, Bytes{1, 2, 3}));
  EXPECT_TRUE(read_moof(*reading, 0, box("traf", {})));
  EXPECT_TRUE(reading->telemetry_samples.empty());
}

TEST(Mp4Fragments, Failures) {
  const std::string cut = mp4_failure("a movie fragment (moof) is cut short");
  struct Case {
    const char* name;
    Bytes moof;
    std::string text;
  };
  // Each damage stops just short of what is needed: a tfhd has 8 bytes of version, flags and track
  // ID, a trun 8 with its count, and two tfhd defaults take 8 bytes where 4 are given. In the
  // offset case the moof at 1000 and an offset of -2000 would put the data at -1000.
  const Case cases[] = {
      {"traf without tfhd", box("traf", trun(0, 1, {})), cut},
      {"tfhd of 7 bytes", box("traf", box("tfhd", Bytes(7, 0))), cut},
      {"base offset cut", traf(2, 0x000001, Bytes(4, 0), {}), cut},
      {"default size cut", traf(2, 0x000008 | 0x000010, Bytes(4, 0), {}), cut},
      {"trun of 4 bytes", traf(2, 0, {}, {box("trun", Bytes(4, 0))}), cut},
      {"data offset cut", traf(2, 0, {}, {fx::full_box("trun", 0, 1, Bytes{0, 0, 0, 1})}), cut},
      {"sample field cut", traf(2, 0, {}, {trun(0x000100, 2, {5})}), cut},
      {"data offset below 0", traf(2, 0, {}, {trun(0x000001, 1, {static_cast<std::uint32_t>(-2000)})}), cut},
      {"run past the track limit", traf(2, 0, {}, {trun(0, 8388609, {})}),
       mp4_failure("its movie fragment's run (trun) claims more samples than a camera writes (8388608 a track)")},
  };
  for (const Case& c : cases) {
    // A fresh reading for each case, because read_moof changes the one it is given, even when it
    // fails.
    MovieReading reading = fragment_ready(0, 0);
    auto done = read_moof(reading, 1000, c.moof);
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(why(done.error()), c.text) << c.name;
  }
}

TEST(Mp4Fragments, PartLimitAcrossTelemetryTracks) {
  // Two gpmd tracks whose default size is 0: runs of 8,388,608 samples each
  // hold nothing in the file, so only the part's limit stops them.
  const Bytes stbl = join({box("stts", fx::stts_payload({})), box("stsz", fx::stsz_payload({})),
                           box("stsc", fx::stsc_payload({})), box("stco", fx::stco_payload({}))});
  auto reading = read_mp4_telemetry(join(
      {box("mvhd", fx::mvhd_payload(1000, 0)), telemetry_trak(stbl, 2), telemetry_trak(stbl, 3), box("mvex", {})}));
  ASSERT_TRUE(reading);
  // Each run is exactly at the limit for a track, so neither is refused by itself. Together they
  // would make 16777216 samples.
  const Bytes moof = join({traf(2, 0, {}, {trun(0, 8388608, {})}), traf(3, 0, {}, {trun(0, 8388608, {})})});
  auto done = read_moof(*reading, 0, moof);
  ASSERT_FALSE(done);
  EXPECT_EQ(why(done.error()), mp4_failure("its telemetry claims more samples than a camera writes (8388608 a part)"));
  // The first track's run stays in the reading after the failure, and nothing of the second has
  // been added.
  EXPECT_EQ(reading->telemetry_samples.size(), 8388608U);
}

}  // namespace
}  // namespace kestrun::footage
