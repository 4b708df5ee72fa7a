// The GPMF reader against hand-made items and the fixture builder's.
#include "kestrun/footage/gpmf.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrun/fixtures/footage.hpp"

namespace kestrun::footage {
namespace {

namespace fx = kestrun::fixtures::footage;
using fx::Bytes;
using fx::join;
using fx::klv;
using fx::nest;

// Feeds the telemetry reader small byte strings and checks the samples, sensor values or error
// text that come back. The builders below wrap items in the nests a camera writes, and read_ok and
// read_error turn a reading into a value to compare or a text to compare. The tests go from single
// values to scaling, GPS quality, several streams, damaged bytes and at last a whole generated
// ride. This helper adds the opening that the reader's errors share, so a test names just the
// reason.
std::string failure(std::string_view reason) {
  return "this video cannot be made into a route: " + std::string(reason);
}

// A failed read is reported with its text and then gives an empty reading, so the caller's own
// checks go on without touching a missing value.
TelemetryReading read_ok(const Bytes& bytes) {
  auto reading = read_part_telemetry(bytes);
  EXPECT_TRUE(reading) << reading.error().text();
  return reading ? *reading : TelemetryReading{};
}
// If the bytes are read after all, "(read)" comes back, which matches no expected error text.
std::string read_error(const Bytes& bytes) {
  auto reading = read_part_telemetry(bytes);
  EXPECT_FALSE(reading);
  return reading ? std::string("(read)") : reading.error().text();
}

// Five 32-bit numbers make one 20-byte sample, so the repeat is the count divided by five: ten
// values give 2. The count should be a multiple of five, as the division drops a rest.
Bytes gps5(std::vector<std::int32_t> values) {
  return klv("GPS5", 'l', 20, static_cast<std::uint16_t>(values.size() / 5), fx::s32s(values));
}
// Wraps the items as one stream in one device nest. Items that share a stream affect each other,
// such as SCAL or GPSF on the samples beside them.
Bytes stream(std::vector<Bytes> items) { return nest("DEVC", {nest("STRM", items)}); }

TEST(Gpmf, HandMadeGps5Item) {
  // GPS5, type l, 20 bytes a sample, one sample: 1, -1, 2, 3, 4.
  const Bytes item = {'G',  'P',  'S', '5', 'l', 20, 0, 1, 0, 0, 0, 1, 0xFF, 0xFF,
                      0xFF, 0xFF, 0,   0,   0,   2,  0, 0, 0, 3, 0, 0, 0,    4};
  // The stream stands here without a device nest around it, which the reader accepts.
  const TelemetryReading r = read_ok(nest("STRM", {item}));
  ASSERT_EQ(r.gps_samples.size(), 1U);
  // With no SCAL the numbers stay raw. With neither GPSF nor GPSP, fix and precision stay empty
  // and the sample still counts as locked.
  EXPECT_EQ(r.gps_samples[0], (GpsSample{1, -1, 2, 3, 4, std::nullopt, std::nullopt, true}));
  EXPECT_TRUE(r.gps_seen);
  // Ties the builder to the bytes written out above, so later tests can rely on gps5.
  EXPECT_EQ(item, gps5({1, -1, 2, 3, 4}));
}

TEST(Gpmf, ValuesOfEveryType) {
  EXPECT_EQ(read_gpmf_value('B', Bytes{0xFF}), 255);
  EXPECT_EQ(read_gpmf_value('b', Bytes{0xFF}), -1);
  // The high byte comes first: FF FE is 65534 unsigned, and the same bytes are -2 as a signed
  // value on the next line.
  EXPECT_EQ(read_gpmf_value('S', Bytes{0xFF, 0xFE}), 65534);
  EXPECT_EQ(read_gpmf_value('s', Bytes{0xFF, 0xFE}), -2);
  EXPECT_EQ(read_gpmf_value('L', Bytes{0xFF, 0xFF, 0xFF, 0xFF}), 4294967295.0);
  EXPECT_EQ(read_gpmf_value('l', Bytes{0xFF, 0xFF, 0xFF, 0xFE}), -2);
  EXPECT_EQ(read_gpmf_value('f', Bytes{0x3F, 0xC0, 0, 0}), 1.5);
  // The upper four bytes hold 1, so the result is 2 to the power 32; a reader that took just four
  // bytes would miss it.
  EXPECT_EQ(read_gpmf_value('J', Bytes{0, 0, 0, 1, 0, 0, 0, 0}), 4294967296.0);
  EXPECT_EQ(read_gpmf_value('j', Bytes(8, 0xFF)), -1);
  EXPECT_EQ(read_gpmf_value('d', Bytes{0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18}), 3.141592653589793);
  // A type that is no number gives 0 and needs no bytes.
  EXPECT_EQ(read_gpmf_value('?', Bytes{}), 0);
  // Text holds no numbers, so the list is empty rather than four zeros.
  EXPECT_TRUE(decode_gpmf_item('c', 1, 4, Bytes(4, 'a')).empty());
  // The count is the smaller of what the header and the payload hold.
  EXPECT_EQ(decode_gpmf_item('S', 4, 3, Bytes(10, 0)).size(), 5U);
  // A 5-byte sample has room for two whole 2-byte numbers, and two samples give 4. The odd byte is
  // not joined with the next sample, which would have given 5.
  EXPECT_EQ(decode_gpmf_item('S', 5, 2, Bytes(20, 0)).size(), 4U);
}

TEST(Gpmf, SensorStreamsAndScaling) {
  std::vector<std::int16_t> accl;
  // 200 samples of three axes give the 600 values expected below.
  for (int i = 0; i < 200; ++i)
    for (std::int16_t v : {10, 20, 30}) accl.push_back(v);
  TelemetryReading r = read_ok(stream({klv("ACCL", 's', 6, 200, fx::s16s(accl))}));
  ASSERT_EQ(r.sensor_streams.size(), 1U);
  EXPECT_EQ(r.sensor_streams[0].kind, SensorKind::accl);
  EXPECT_EQ(r.sensor_streams[0].values.size(), 600U);
  EXPECT_FALSE(r.orientation_seen);
  // 150 times 8 bytes is the same 1200 bytes as before, so the payload is complete and the refusal
  // comes from the sample size alone: 8 bytes of type s are four numbers, not three.
  EXPECT_EQ(read_error(stream({klv("ACCL", 's', 8, 150, fx::s16s(accl))})),
            failure("its ACCL samples are 8 bytes of type s, not 3 numbers"));
  EXPECT_EQ(read_error(stream({klv("CORI", '?', 8, 1, Bytes(8, 0))})),
            failure("its CORI samples are 8 bytes of type ?, not 4 numbers"));

  const Bytes three = fx::s16s({10, 20, 30, 40, 50, 60});
  struct Case {
    Bytes scal;
    std::vector<double> values;
  };
  // One divisor serves all axes, and three serve one axis each: 20 / 2 = 10 and 50 / 2 = 25. A
  // divisor of 0 leaves its value as it is. With the two divisors 2 and 0, the first axis is
  // halved, the second is kept for the zero, and the third is kept for having none.
  const Case cases[] = {
      {klv("SCAL", 's', 2, 1, fx::s16s({10})), {1, 2, 3, 4, 5, 6}},
      {klv("SCAL", 's', 2, 3, fx::s16s({10, 2, 1})), {1, 10, 30, 4, 25, 60}},
      {klv("SCAL", 's', 2, 1, fx::s16s({0})), {10, 20, 30, 40, 50, 60}},
      {klv("SCAL", 's', 2, 2, fx::s16s({2, 0})), {5, 20, 30, 20, 50, 60}},
      {klv("SCAL", 's', 2, 0, {}), {10, 20, 30, 40, 50, 60}},
  };
  for (const Case& c : cases) {
    // The divisors come after the samples here, so scaling has to wait until the stream's items
    // are known. ORIN carries a closing zero byte, which must not end up in the axis order.
    r = read_ok(stream({klv("GYRO", 's', 6, 2, three), c.scal, fx::text_item("ORIN", std::string("ZXY\0", 4))}));
    ASSERT_EQ(r.sensor_streams.size(), 1U);
    EXPECT_EQ(r.sensor_streams[0].values, c.values);
    EXPECT_EQ(r.sensor_streams[0].axis_order, "ZXY");
    EXPECT_TRUE(r.orientation_seen);
  }
  // A repeat of 0 records nothing; an item outside a stream is ignored.
  r = read_ok(join({stream({klv("GYRO", 's', 6, 0, {})}), klv("ACCL", 's', 6, 1, Bytes(6, 0))}));
  EXPECT_TRUE(r.sensor_streams.empty());
  EXPECT_FALSE(r.orientation_seen);
}

TEST(Gpmf, GpsFixPrecisionAndLock) {
  const Bytes sample = gps5({1, 2, 3, 4, 5});
  const Bytes fix3 = klv("GPSF", 'L', 4, 1, fx::u32s({3}));
  struct Case {
    const char* name;
    std::vector<Bytes> items;
    std::optional<std::uint32_t> fix;
    std::optional<double> dop;
    // Locked judges whether the sample is good enough to use, while seen below says whether the
    // part had a usable fix at all; fix 2 gives seen without locked.
    bool locked;
    bool seen;
  };
  // Precision is stored times 100, so 500 is 5.0 and still locked, while 501 is 5.01 and is not. A
  // fix below 3 is not locked, and fix 0 does not count as seen either. Missing items count in the
  // sample's favour. The items apply to the whole stream, so they may follow the GPS5, and a fix
  // of -4 is raised to 0.
  const Case cases[] = {
      {"fix 3, dop 5.0", {fix3, klv("GPSP", 'S', 2, 1, fx::u16s({500})), sample}, 3, 5.0, true, true},
      {"fix 3, dop 5.01", {fix3, klv("GPSP", 'S', 2, 1, fx::u16s({501})), sample}, 3, 5.01, false, true},
      {"no GPSF nor GPSP", {sample}, std::nullopt, std::nullopt, true, true},
      {"fix 2", {klv("GPSF", 'L', 4, 1, fx::u32s({2})), sample}, 2, std::nullopt, false, true},
      {"fix 0", {klv("GPSF", 'L', 4, 1, fx::u32s({0})), sample}, 0, std::nullopt, false, false},
      {"after the GPS5", {sample, fix3, klv("GPSP", 'S', 2, 1, fx::u16s({150}))}, 3, 1.5, true, true},
      {"no dop when GPSP has no number",
       {fix3, klv("GPSP", 'c', 1, 1, Bytes{'x'}), sample},
       3,
       std::nullopt,
       true,
       true},
      {"fix clamped", {klv("GPSF", 'l', 4, 1, fx::s32s({-4})), sample}, 0, std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    const TelemetryReading r = read_ok(stream(c.items));
    ASSERT_EQ(r.gps_samples.size(), 1U) << c.name;
    EXPECT_EQ(r.gps_samples[0].fix, c.fix) << c.name;
    EXPECT_EQ(r.gps_samples[0].dop, c.dop) << c.name;
    EXPECT_EQ(r.gps_samples[0].locked, c.locked) << c.name;
    EXPECT_EQ(r.gps_seen, c.seen) << c.name;
  }
}

TEST(Gpmf, GpsTypesAndStreams) {
  // GPS9 as a complex type: seven l fields, then dop and fix as S.
  Bytes gps9 = fx::s32s({460000000, 145000000, 300000, 5000, 500, 7, 8});
  const Bytes tail = fx::u16s({250, 3});
  gps9.insert(gps9.end(), tail.begin(), tail.end());
  // Each field has its own divisor: 460000000 / 10000000 = 46, 300000 / 1000 = 300, and the
  // precision 250 / 100 = 2.5. The sixth and seventh fields, 7 and 8, do not appear in the sample.
  TelemetryReading r =
      read_ok(stream({fx::text_item("TYPE", "lllllllSS"), klv("GPS9", '?', 32, 1, gps9),
                      klv("SCAL", 'l', 4, 9, fx::s32s({10000000, 10000000, 1000, 1000, 100, 1, 1, 100, 1}))}));
  ASSERT_EQ(r.gps_samples.size(), 1U);
  EXPECT_EQ(r.gps_samples[0], (GpsSample{46, 14.5, 300, 5, 5, 2.5, 3, true}));

  // Three l fields describe 12 bytes, not the 20 of a sample.
  EXPECT_EQ(read_error(stream({fx::text_item("TYPE", "lll"), klv("GPS5", '?', 20, 1, Bytes(20, 0))})),
            failure("its GPS samples are 20 bytes, which their type (lll) does not describe"));
  // Here the bytes do fit five l fields, but a GPS9 needs nine, so a matching size is not enough.
  EXPECT_EQ(read_error(stream({klv("GPS9", 'l', 20, 1, Bytes(20, 0))})),
            failure("its GPS samples are 20 bytes, which their type (lllll) does not describe"));
  // A complex item without a TYPE beside it has nothing to describe it, hence the empty brackets.
  EXPECT_EQ(read_error(stream({klv("GPS5", '?', 20, 1, Bytes(20, 0))})),
            failure("its GPS samples are 20 bytes, which their type () does not describe"));

  // Two GPS streams in one nest: the first gives samples, the second only
  // its fix's mark; streams in another nest count again.
  const Bytes first = nest("STRM", {klv("GPSF", 'L', 4, 1, fx::u32s({0})), gps5({1, 1, 1, 1, 1})});
  const Bytes second = nest("STRM", {klv("GPSF", 'L', 4, 1, fx::u32s({3})), gps5({2, 2, 2, 2, 2, 3, 3, 3, 3, 3})});
  r = read_ok(nest("DEVC", {first, second}));
  // Just the first stream's sample is kept, though its fix is 0. The seen mark must then come from
  // the second stream's fix of 3.
  ASSERT_EQ(r.gps_samples.size(), 1U);
  EXPECT_EQ(r.gps_samples[0].latitude, 1);
  EXPECT_TRUE(r.gps_seen);
  r = read_ok(join({nest("DEVC", {first}), nest("DEVC", {second})}));
  // One sample from the first nest and two from the second.
  EXPECT_EQ(r.gps_samples.size(), 3U);
}

TEST(Gpmf, NestingPaddingAndDamage) {
  // Six payload bytes are padded to eight, so with its 8-byte header this item takes 16 bytes. The
  // offsets expected further down rest on that.
  const Bytes gyro = klv("GYRO", 's', 6, 1, fx::s16s({1, 2, 3}));
  // Eight nested items read; nine go too deep.
  EXPECT_EQ(read_ok(fx::nest_depth(7, nest("STRM", {gyro}))).sensor_streams.size(), 1U);
  EXPECT_EQ(read_error(fx::nest_depth(8, nest("STRM", {gyro}))),
            failure("its telemetry nests deeper than a camera's (8 levels)"));

  // Unpadded last item, and trailing zeros shorter than a header.
  Bytes sample = join({nest("STRM", {klv("GPSF", 'L', 4, 1, fx::u32s({3})), gyro}),
                       klv("ABCD", 'c', 1, 3, Bytes{'a', 'b', 'c'}, false)});
  EXPECT_EQ(read_ok(sample).sensor_streams.size(), 1U);
  // Seven zeros are one short of an item header and must be taken as filling, not as a damaged
  // item.
  sample.insert(sample.end(), 7, 0);
  EXPECT_EQ(read_ok(sample).sensor_streams.size(), 1U);
  EXPECT_EQ(read_ok(Bytes(3, 0)).sensor_streams.size(), 0U);
  // An empty nested item before more items is skipped.
  EXPECT_EQ(read_ok(join({Bytes(8, 0), nest("STRM", {gyro})})).sensor_streams.size(), 1U);

  // A stray byte among the zeros: cut short where the next item would start,
  // after the unpadded item's missing padding byte.
  const std::size_t stray_at = sample.size() - 7 + 1;
  // The byte lies behind the reported place: the error names where the next item would begin, not
  // where the non-zero byte was found.
  sample[stray_at + 2] = 1;
  EXPECT_EQ(read_error(sample), failure("its GPMF telemetry is cut short at byte " + std::to_string(stray_at)));
  // A payload cut inside a nest counts from that nest's payload.
  Bytes cut = nest("DEVC", {gyro, gyro});
  // The first inner item takes 16 of the 20 bytes, and the 4 left are fewer than a header's 8. The
  // report is 16, not 24, because the outer header is not counted.
  cut[7] = 5;  // the nest now claims 20 bytes: the second header does not fit
  EXPECT_EQ(read_error(cut), failure("its GPMF telemetry is cut short at byte 16"));
  Bytes cut_payload = gyro;
  // The header and 4 of the 6 payload bytes remain. The fault is placed at the item's start, so
  // the byte is 0.
  cut_payload.resize(12);
  EXPECT_EQ(read_error(cut_payload), failure("its GPMF telemetry is cut short at byte 0"));
}

TEST(Gpmf, RideSampleReads) {
  const fx::Ride ride;
  const TelemetryReading moving = read_ok(fx::ride_telemetry(ride, 2));
  ASSERT_EQ(moving.gps_samples.size(), 10U);
  // Ten metres north add about 0.00009 degrees, far more than the tolerance, so a ride that had
  // not moved would fail.
  EXPECT_NEAR(moving.gps_samples[0].latitude, 46.05 + 10 / 111320.0, 1e-7);
  EXPECT_EQ(moving.gps_samples[0].speed_2d, 5.0);
  EXPECT_EQ(moving.gps_samples[0].dop, 1.5);
  EXPECT_TRUE(moving.gps_samples[0].locked);
  ASSERT_EQ(moving.sensor_streams.size(), 2U);
  EXPECT_EQ(moving.sensor_streams[0].kind, SensorKind::cori);
  EXPECT_EQ(moving.sensor_streams[0].values[0], 1.0);
  EXPECT_EQ(moving.sensor_streams[1].values.size(), 600U);
  EXPECT_TRUE(moving.orientation_seen);
  // The same ride stands still at sample 9, so its speed must be exactly 0.
  EXPECT_EQ(read_ok(fx::ride_telemetry(ride, 9)).gps_samples[3].speed_2d, 0.0);
  // A copy is changed so that the ride read above stays whole; the sample marked as cut must then
  // be refused.
  fx::Ride cut = ride;
  cut.cut_sample = 4;
  EXPECT_FALSE(read_part_telemetry(fx::ride_telemetry(cut, 4)));
}

}  // namespace
}  // namespace kestrun::footage
