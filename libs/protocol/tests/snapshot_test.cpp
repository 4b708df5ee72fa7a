// Binary snapshots: hand-built payloads against the decoder, the server's
// encoder against the same bytes, and the binary and JSON forms agreeing.
#include "kestrun/protocol/snapshot.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <variant>

#include "bytes.hpp"
#include "kestrun/protocol/frame.hpp"
#include "kestrun/protocol_server/messages.hpp"
#include "kestrun/protocol_server/snapshot.hpp"

namespace kestrun::protocol {
namespace {

using testing::Bytes;
using testing::rider_fixed;
using testing::snapshot_header;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// This is a float because speed and elevation take four bytes each in the binary record. The
// decoder widens them, so the expected errors name a double infinity.
constexpr float kInf = std::numeric_limits<float>::infinity();

// The count of 1 in the header has to match the single record, or the decoder would report missing
// or trailing bytes before the case under test matters.
Bytes one_rider(const Bytes& record) { return snapshot_header(1).append(record); }

// The eight bytes of the tick all differ, so a wrong byte order cannot go unnoticed. The other
// expected values are the ones snapshot_header fills in by itself.
TEST(DecodeSnapshot, ReadsTheHeader) {
  auto got = decode_snapshot(snapshot_header(0, 0, 0x0102030405060708).span());
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->tick, 0x0102030405060708U);
  EXPECT_TRUE(got->riders.empty());
  EXPECT_EQ(got->draft_cut, 128);
  EXPECT_EQ(got->draft_saved_w, 21);
  const RideProgressWire progress{1500, 40, 25, 90, false, false, 3};
  EXPECT_EQ(got->progress, progress);

  // The flags byte 3 sets both progress bits: 1 is earning_paused and 2 is earning_capped.
  auto both = decode_snapshot(snapshot_header(0, 3).span());
  ASSERT_TRUE(both.has_value());
  EXPECT_TRUE(both->progress.earning_paused);
  EXPECT_TRUE(both->progress.earning_capped);
}

// Bit 0x01 marks a dropped rider and adds no bytes, so this record has just its fixed part.
// Comparing whole records also shows that the optional members stay unset. The fractions are exact
// in 32-bit floats, so plain equality works.
TEST(DecodeSnapshot, ReadsTheFixedRecord) {
  auto got = decode_snapshot(one_rider(rider_fixed(0x01)).span());
  ASSERT_TRUE(got.has_value()) << got.error().text();
  ASSERT_EQ(got->riders.size(), 1U);
  RiderStateWire want;
  want.id = 9;
  want.distance_m = 1234.5;
  want.speed_ms = 10.25;
  want.elevation_m = 88.0;
  want.gradient = -2.5F;
  want.offset = 0.75F;
  want.power_w = 250;
  want.cadence_rpm = 91;
  want.dropped = true;
  EXPECT_EQ(got->riders[0], want);
}

TEST(DecodeSnapshot, ReadsEveryExtraInOrder) {
  const std::string name = "Zoë";  // four bytes of UTF-8
  // 0xFE sets all bits but dropped: 0x02 name, 0x04 ftp, 0x08 kit, 0x10 level, 0x20 country, 0x40
  // live figures, and 0x80 for a second flags byte.
  Bytes record = rider_fixed(0xFE);
  // The second flags byte comes straight after the fixed part, before the name. Its value 1
  // announces the set mark, which is nevertheless the last extra in the record.
  record.u8(1).u8(static_cast<std::uint8_t>(name.size())).text(name).u16(280);
  for (std::uint16_t item = 1; item <= 9; ++item) record.u16(static_cast<std::uint16_t>(item * 100));
  record.u8(12).text("GB").u8(37).u32(42195).u8(4);
  // The sum follows the layout: 36 fixed, 1 second flags, 1 name length, 4 name, 2 ftp, 18 kit, 1
  // level, 2 country, 1 and 4 for the live figures, 1 set mark, which makes 71 bytes. It checks
  // the test's own payload before the decoder is blamed.
  ASSERT_EQ(record.v.size(), 36U + 1 + 1 + name.size() + 2 + 18 + 1 + 2 + 1 + 4 + 1);

  auto got = decode_snapshot(one_rider(record).span());
  ASSERT_TRUE(got.has_value()) << got.error().text();
  const RiderStateWire& r = got->riders.at(0);
  EXPECT_FALSE(r.dropped);
  EXPECT_EQ(r.name, name);
  EXPECT_EQ(r.ftp_w, 280);
  EXPECT_EQ(r.kit, (KitChoiceWire{100, 200, 300, 400, 500, 600, 700, 800, 900}));
  EXPECT_EQ(r.rider_level, 12);
  EXPECT_EQ(r.country, (std::array<std::uint8_t, 2>{'G', 'B'}));
  EXPECT_EQ(r.w_per_kg_tenths, 37);
  EXPECT_EQ(r.distance_ridden_m, 42195U);
  EXPECT_EQ(r.set_mark, 4);

  // One byte more than the record's extras is left over.
  auto longer = decode_snapshot(one_rider(Bytes(record).u8(0)).span());
  ASSERT_FALSE(longer.has_value());
  EXPECT_EQ(longer.error(), DecodeError::trailing_bytes(1));
}

TEST(DecodeSnapshot, NamesAtTheLimits) {
  auto named = [](std::uint8_t flags, std::string_view name) {
    Bytes r = rider_fixed(flags);
    r.u8(static_cast<std::uint8_t>(name.size())).text(name);
    return r;
  };
  // The limit counts bytes, and 32 is the largest length accepted.
  auto longest = decode_snapshot(one_rider(named(0x02, std::string(32, 'n'))).span());
  ASSERT_TRUE(longest.has_value()) << longest.error().text();
  EXPECT_EQ(longest->riders[0].name, std::string(32, 'n'));

  // An empty name is a name: a country may follow it.
  auto empty = decode_snapshot(one_rider(named(0x22, "").text("NL")).span());
  ASSERT_TRUE(empty.has_value()) << empty.error().text();
  EXPECT_EQ(empty->riders[0].name, "");
  EXPECT_EQ(empty->riders[0].country, (std::array<std::uint8_t, 2>{'N', 'L'}));
}

// The whole error is compared, including its numbers, so a refusal for the right reason but at the
// wrong place still fails.
struct SnapshotRefusal {
  const char* name;
  Bytes payload;
  DecodeError error;
};

TEST(DecodeSnapshot, RefusesBrokenPayloads) {
  // This helper writes no second flags byte, so it only suits flags without 0x80.
  auto with_name = [](std::uint8_t flags) {
    Bytes r = rider_fixed(flags);
    r.u8(3).text("Ann");
    return r;
  };
  // In a truncation the first number is what the next read needs and the second is what is left.
  // The header has 28 bytes, so 27 leave its last byte missing. The rider count is checked against
  // the remaining bytes before a record is read: two riders need 2 * 36 = 72, and 71 are there.
  // The largest count needs 154618822620 bytes, which only fits in 64 bits. The ftp case has a
  // country without a name as well, but the missing ftp bytes are reported first.
  const SnapshotRefusal cases[] = {
      {"5 bytes", Bytes{}.raw({1, 2, 3, 4, 5}), DecodeError::truncated(8, 5)},
      {"10 bytes", Bytes{}.u64(1).raw({1, 0}), DecodeError::truncated(4, 2)},
      {"12 bytes", Bytes{}.u64(1).u32(0), DecodeError::truncated(1, 0)},
      {"27 bytes", Bytes{}.u64(1).u32(0).u8(0).u16(0).u32(0).u32(0).u8(0).u16(0).u8(0), DecodeError::truncated(1, 0)},
      {"one byte after", snapshot_header(0).u8(0), DecodeError::trailing_bytes(1)},
      {"two riders in 71 bytes", snapshot_header(2).append(rider_fixed(0)).text(std::string(35, '\0')),
       DecodeError::truncated(72, 71)},
      {"every rider a hostile count cannot hold", snapshot_header(0xFFFFFFFF),
       DecodeError::truncated(std::uint64_t{0xFFFFFFFF} * 36, 0)},
      {"name length missing", one_rider(rider_fixed(0x02)), DecodeError::truncated(1, 0)},
      {"name shorter than its length", one_rider(rider_fixed(0x02).u8(5).text("Ann")), DecodeError::truncated(5, 3)},
      {"name of 33 bytes", one_rider(rider_fixed(0x02).u8(33).text(std::string(33, 'x'))),
       DecodeError::name_too_long(33)},
      {"distance NaN", one_rider(rider_fixed(0, 9, kNaN)), DecodeError::not_finite("distance_m", kNaN)},
      {"speed inf", one_rider(rider_fixed(0, 9, 1.0, kInf)),
       DecodeError::not_finite("speed_ms", std::numeric_limits<double>::infinity())},
      {"elevation -inf", one_rider(rider_fixed(0, 9, 1.0, 1.0F, -kInf)),
       DecodeError::not_finite("elevation_m", -std::numeric_limits<double>::infinity())},
      {"second flags 2", one_rider(rider_fixed(0x82).u8(2)), DecodeError::unknown_second_flags(2)},
      {"ftp missing before the country check", one_rider(rider_fixed(0x24)), DecodeError::truncated(2, 0)},
      {"kit short", one_rider(with_name(0x0A).u16(1)), DecodeError::truncated(18, 2)},
      {"live figures short", one_rider(with_name(0x42).u8(30).u16(1)), DecodeError::truncated(4, 2)},
  };
  for (const auto& c : cases) {
    auto got = decode_snapshot(c.payload.span());
    ASSERT_FALSE(got.has_value()) << c.name;
    // NaN never equals itself, so the NaN case passes only because DecodeError's equality is more
    // than a plain comparison of two doubles.
    EXPECT_EQ(got.error(), c.error) << c.name << ": " << got.error().text();
  }
}

// Refusals that carry a text, with the whole display form.
TEST(DecodeSnapshot, RefusalTexts) {
  auto with_name = [](std::uint8_t flags) {
    Bytes r = rider_fixed(flags);
    // The second flags byte has to come before the name length. Without it the decoder would take
    // the length for flags.
    if (flags & 0x80) r.u8(1);
    r.u8(3).text("Ann");
    return r;
  };
  struct Case {
    const char* name;
    Bytes payload;
    const char* text;
  };
  // Where two rules are broken, the expected text shows which check runs first: with second flags
  // 0 and a name length of 33, the flags are reported. The UTF-8 texts count from the start of the
  // name. In 'A', 0xFF the bad byte has index 1; after 'A', 0xE2 the character is merely
  // unfinished; 0xF0, 0x9F, 0x98 is a valid beginning of three bytes that 'x' breaks. The cases
  // without a name carry all their other bytes, so they cannot fail as truncated instead.
  const Case cases[] = {
      {"progress flags 4", snapshot_header(0, 4),
       "could not decode frame: a ride progress flags byte of 0b00000100 sets a bit this build gives no meaning to"},
      {"progress flags 0x80", snapshot_header(0, 0x80),
       "could not decode frame: a ride progress flags byte of 0b10000000 sets a bit this build gives no meaning to"},
      {"distance NaN", one_rider(rider_fixed(0, 9, kNaN)), "a distance_m of NaN is not a finite number"},
      {"speed inf", one_rider(rider_fixed(0, 9, 1.0, kInf)), "a speed_ms of inf is not a finite number"},
      {"elevation -inf", one_rider(rider_fixed(0, 9, 1.0, 1.0F, -kInf)),
       "a elevation_m of -inf is not a finite number"},
      {"name of 33", one_rider(rider_fixed(0x02).u8(33).text(std::string(33, 'x'))),
       "a rider name of 33 bytes exceeds the 32 byte maximum"},
      {"second flags 2", one_rider(rider_fixed(0x82).u8(2)),
       "second flags byte bits 0b00000010 are not ones this build speaks"},
      // The second flags byte is checked before a broken name.
      {"second flags 0", one_rider(rider_fixed(0x82).u8(0).u8(33)),
       "could not decode frame: a second flags byte with no bit set"},
      {"country without a name", one_rider(rider_fixed(0x20).text("GB")),
       "could not decode frame: a country without a name"},
      // The other extras are read first.
      {"country without a name after ftp", one_rider(rider_fixed(0x24).u16(200).text("GB")),
       "could not decode frame: a country without a name"},
      {"country Gb", one_rider(with_name(0x22).text("Gb")),
       "could not decode frame: a country of [71, 98] is not two upper-case ASCII letters"},
      {"live figures without a name", one_rider(rider_fixed(0x40).u8(1).u32(2)),
       "could not decode frame: live figures without a name"},
      {"set mark without a name", one_rider(rider_fixed(0x80).u8(1).u8(2)),
       "could not decode frame: a set mark without a name"},
      {"set mark 0", one_rider(with_name(0x82).u8(0)),
       "could not decode frame: a set mark of 0 is not Club (1) to Legend (4)"},
      {"set mark 5", one_rider(with_name(0x82).u8(5)),
       "could not decode frame: a set mark of 5 is not Club (1) to Legend (4)"},
      {"name not UTF-8", one_rider(rider_fixed(0x02).u8(3).raw({'A', 0xFF, 'B'})),
       "could not decode frame: invalid utf-8 sequence of 1 bytes from index 1"},
      {"name ends inside a character", one_rider(rider_fixed(0x02).u8(2).raw({'A', 0xE2})),
       "could not decode frame: incomplete utf-8 byte sequence from index 1"},
      {"name with a surrogate", one_rider(rider_fixed(0x02).u8(3).raw({0xED, 0xA0, 0x80})),
       "could not decode frame: invalid utf-8 sequence of 1 bytes from index 0"},
      {"name with a broken third byte", one_rider(rider_fixed(0x02).u8(4).raw({0xF0, 0x9F, 0x98, 'x'})),
       "could not decode frame: invalid utf-8 sequence of 3 bytes from index 0"},
      {"one byte after", snapshot_header(0).u8(0), "1 byte(s) follow the declared riders"},
  };
  for (const auto& c : cases) {
    auto got = decode_snapshot(c.payload.span());
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().text(), c.text) << c.name;
  }
}

TEST(DecodeSnapshot, SetMarksAndCountries) {
  auto with_name = [](std::uint8_t flags) {
    Bytes r = rider_fixed(flags);
    if (flags & 0x80) r.u8(1);
    r.u8(3).text("Ann");
    return r;
  };
  // These are the accepted marks; 0 and 5 on either side are refused in the tests above.
  for (std::uint8_t mark = 1; mark <= 4; ++mark) {
    auto got = decode_snapshot(one_rider(with_name(0x82).u8(mark)).span());
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->riders[0].set_mark, mark);
  }
  auto country = decode_snapshot(one_rider(with_name(0x22).text("GB")).span());
  ASSERT_TRUE(country.has_value()) << country.error().text();
  EXPECT_EQ(country->riders[0].country, (std::array<std::uint8_t, 2>{'G', 'B'}));
}

// Decodes records directly, without the header and its check of the count. Each call must leave
// the reader exactly at the next record, because nothing in the bytes separates two riders.
TEST(DecodeRiderState, AdvancesTheReader) {
  Bytes b = rider_fixed(0x02).u8(2).text("Jo");
  b.append(rider_fixed(0x04, 10).u16(300));
  // The reader is made after the last append, since it looks into the bytes of b and growing them
  // could move them.
  SnapshotReader reader(b.span());
  auto first = decode_rider_state(reader);
  ASSERT_TRUE(first.has_value());
  // The first record takes 36 fixed bytes, 1 length byte and 2 name bytes, 39 in all.
  EXPECT_EQ(reader.position(), 39U);
  auto second = decode_rider_state(reader);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->id, 10U);
  EXPECT_EQ(second->ftp_w, 300);
  EXPECT_EQ(reader.remaining(), 0U);
  auto third = decode_rider_state(reader);
  ASSERT_FALSE(third.has_value());
  // With nothing left, the first read to fail is that of the eight-byte id.
  EXPECT_EQ(third.error(), DecodeError::truncated(8, 0));
}

// A snapshot of a few riders, half of them with every extra.
Snapshot sample_snapshot() {
  // The encoder must accept this snapshot, so it keeps the binary form's rules: country, live
  // figures and set mark come with a name, and both live figures are present. The speeds and
  // elevations are exact as 32-bit floats, which lets decoded copies be compared with plain
  // equality.
  Snapshot s;
  s.tick = 123456;
  s.draft_cut = 77;
  s.draft_saved_w = 31;
  s.progress = {2000, 55, 10, 120, true, false, 9};
  // Riders 0 and 2 get the extras, 1 and 3 stay bare, and 3 is also dropped. Records of different
  // lengths thus alternate, and a misplaced read would spoil the rider after it.
  for (std::uint64_t i = 0; i < 4; ++i) {
    RiderStateWire r;
    r.id = 100 + i;
    r.distance_m = 1000.125 * static_cast<double>(i + 1);
    r.speed_ms = 9.5;
    r.elevation_m = -12.25;
    r.gradient = 3.5F;
    r.offset = -0.5F;
    r.power_w = static_cast<std::uint16_t>(200 + i);
    r.cadence_rpm = 88;
    r.dropped = i == 3;
    if (i % 2 == 0) {
      // The quotes have to be escaped in the JSON form but are plain bytes in the binary one.
      r.name = "Rider \"" + std::to_string(i) + "\"";
      r.ftp_w = 250;
      r.kit = KitChoiceWire{1, 2, 3, 4, 5, 6, 7, 8, 9};
      r.rider_level = 17;
      r.country = std::array<std::uint8_t, 2>{'S', 'E'};
      r.w_per_kg_tenths = 31;
      r.distance_ridden_m = 5000;
      r.set_mark = 2;
    }
    s.riders.push_back(r);
  }
  return s;
}

// Compares the encoder with bytes put together by hand, independent of the decoder. The values set
// here repeat the defaults of snapshot_header and rider_fixed, so a change to those helpers has to
// be made here too.
TEST(EncodeSnapshot, WritesTheBytesTheDecoderReads) {
  Snapshot s;
  s.tick = 7;
  s.draft_cut = 128;
  s.draft_saved_w = 21;
  s.progress = {1500, 40, 25, 90, true, false, 3};
  RiderStateWire r;
  r.id = 9;
  r.distance_m = 1234.5;
  r.speed_ms = 10.25;
  r.elevation_m = 88.0;
  r.gradient = -2.5F;
  r.offset = 0.75F;
  r.power_w = 250;
  r.cadence_rpm = 91;
  r.name = "Ann";
  r.set_mark = 3;
  s.riders.push_back(r);
  // Header flag 1 is earning_paused. The rider flags 0x82 are the name and the second flags byte.
  // After the fixed part come second flags 1, name length 3, "Ann" and set mark 3.
  const Bytes want = snapshot_header(1, 1).append(rider_fixed(0x82).u8(1).u8(3).text("Ann").u8(3));
  auto got = protocol_server::encode_snapshot(s);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, want.v);
}

TEST(EncodeSnapshot, RefusesWhatTheBinaryFormCannotCarry) {
  // Each change is made to rider 1, which has no extras, so the change alone causes the refusal.
  // Its id is 100 + 1, hence "rider 1 (id 101)" in the texts. If the encoder accepts the snapshot,
  // the word "encoded" comes back and the comparison fails.
  auto refused = [](auto change) {
    Snapshot s = sample_snapshot();
    change(s.riders[1]);
    return protocol_server::encode_snapshot(s).has_value() ? std::string("encoded")
                                                            : protocol_server::encode_snapshot(s).error();
  };
  EXPECT_EQ(refused([](RiderStateWire& r) { r.name = std::string(33, 'x'); }),
            "rider 1 (id 101) cannot be sent in a binary snapshot: its name of 33 bytes exceeds the 32 byte maximum");
  EXPECT_EQ(refused([](RiderStateWire& r) { r.country = std::array<std::uint8_t, 2>{'G', 'B'}; }),
            "rider 1 (id 101) cannot be sent in a binary snapshot: it has a country without a name");
  EXPECT_EQ(refused([](RiderStateWire& r) { r.distance_m = kNaN; }),
            "rider 1 (id 101) cannot be sent in a binary snapshot: its distance_m is not a finite number");
  // 0.1 is finite but has no exact 32-bit float. The encoder refuses it instead of rounding, so a
  // sent speed cannot come back changed.
  EXPECT_EQ(refused([](RiderStateWire& r) { r.speed_ms = 0.1; }),
            "rider 1 (id 101) cannot be sent in a binary snapshot: its speed_ms is not a finite 32-bit float");
  // The name is needed so that the mark of 5 is the only broken rule.
  EXPECT_EQ(refused([](RiderStateWire& r) {
              r.name = "A";
              r.set_mark = 5;
            }),
            "rider 1 (id 101) cannot be sent in a binary snapshot: its set mark is not Club (1) to Legend (4)");
  // Both live figures share the flag 0x40 and are written together, so the binary form has no way
  // to send one alone.
  EXPECT_EQ(refused([](RiderStateWire& r) {
              r.name = "A";
              r.w_per_kg_tenths = 30;
            }),
            "rider 1 (id 101) cannot be sent in a binary snapshot: it has only one of the two live figures");
}

// Sends one snapshot through both encoders and the same decode_frame, which has to tell the two
// kinds of frame apart. A member added to only one of the forms fails here once sample_snapshot
// fills it.
TEST(Snapshot, BinaryAndJsonFramesDecodeAlike) {
  const Snapshot s = sample_snapshot();
  auto binary = protocol_server::encode_snapshot_frame(s);
  ASSERT_TRUE(binary.has_value()) << binary.error();
  auto from_binary = decode_frame(*binary);
  ASSERT_TRUE(from_binary.has_value()) << from_binary.error().text();

  const auto json = protocol_server::encode_server_message_frame(ServerMessage(s));
  auto from_json = decode_frame(json);
  ASSERT_TRUE(from_json.has_value()) << from_json.error().text();

  EXPECT_EQ(*from_binary, *from_json);
  // Agreement between the two forms is not enough, since both could lose the same member.
  // Comparing with the original rules that out.
  EXPECT_EQ(std::get<Snapshot>(*from_binary), s);
}

// Encoding, decoding and encoding again must give identical bytes. This catches a decoder that
// keeps the values but confuses an unset extra with an empty one, since the flags would then
// differ.
TEST(Snapshot, EveryDecodedSnapshotEncodesBackToItsBytes) {
  const Snapshot s = sample_snapshot();
  auto bytes = protocol_server::encode_snapshot(s);
  ASSERT_TRUE(bytes.has_value());
  auto decoded = decode_snapshot(*bytes);
  ASSERT_TRUE(decoded.has_value());
  auto again = protocol_server::encode_snapshot(*decoded);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *bytes);
}

}  // namespace
}  // namespace kestrun::protocol
