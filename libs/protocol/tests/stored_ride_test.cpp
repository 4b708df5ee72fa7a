// Stored rides: the samples_gz layers both ways, each refusal from its own
// fixture, and the directory's ride records read from parsed values.
#include "kestrun/protocol/stored_ride.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "kestrun/wire/text.hpp"

namespace kestrun::protocol {
namespace {

// ---------------------------------------------------------------- fixtures

std::string to_base64(std::string_view bytes) {
  // Base64 writes four characters for each started group of three bytes: 25 bytes give (25 + 2) /
  // 3 = 9 groups and 36 characters. The integer division does the rounding up.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // EVP_EncodeBlock also writes a NUL after the last character. It lands on the string's own
  // terminator, so no extra room is needed and the length stays right.
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                  static_cast<int>(bytes.size()));
  return out;
}

// Needs well-formed base64 whose length is a multiple of four. On bad input EVP_DecodeBlock
// returns -1, which turns into a huge size and makes resize throw.
std::string from_base64(std::string_view text) {
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // EVP_DecodeBlock counts padding as decoded zero bytes, so one byte comes off for each '='.
  // "QUI=" decodes to 3 bytes and 3 - 1 leaves the two real ones.
  out.resize(static_cast<std::size_t>(n) - static_cast<std::size_t>(std::count(text.begin(), text.end(), '=')));
  return out;
}

// A gzip member put together by hand: the fixed header, raw deflate at the
// given level, then CRC-32 and length.
std::string gzip_member(std::string_view data, int level = 6) {
  // The zeroed struct leaves the allocator pointers null, which tells zlib to use its default
  // allocator.
  z_stream z{};
  // Negative window bits ask for raw deflate with no wrapper. The header and trailer are added
  // below, so any other setting would wrap the data twice.
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound is the worst case for this stream's settings, so it has to follow deflateInit2.
  // With that much room one Z_FINISH call is enough to reach Z_STREAM_END.
  std::string body(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(body.data());
  z.avail_out = static_cast<uInt>(body.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  body.resize(z.total_out);
  deflateEnd(&z);
  // The explicit length 10 matters: the header holds NUL bytes, and a string built from the bare
  // literal would stop at the first of them.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  out += body;
  // Both trailer values describe the data before compression, not the deflate body.
  const auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()),
                                                    static_cast<uInt>(data.size())));
  const auto size = static_cast<std::uint32_t>(data.size());
  // Each value goes out low byte first, CRC before length, as gzip requires. A length of 258
  // (0x102) becomes the bytes 02 01 00 00. The refusal fixtures below index into these last eight
  // bytes, so the order matters to them too.
  for (std::uint32_t v : {crc, size}) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  return out;
}

// Adding 16 to the window bits makes zlib expect a gzip wrapper and check its trailer, so
// Z_STREAM_END also proves that the CRC and length match. The output buffer is a fixed 1 MiB; a
// longer text would not reach the end of the stream and the expectation would fail.
std::string inflate_member(std::string_view member) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 16 + 15), Z_OK);
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
  z.avail_in = static_cast<uInt>(member.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

std::string samples_gz_of(std::string_view json) { return to_base64(gzip_member(json)); }

// The exact text the encoder must give for two_samples(), so the two change together. Key order,
// the ".0" on whole doubles and the lack of spaces all count, because the comparison is by byte.
// The two nullable columns have their null in different rows.
constexpr const char* kTwoSamplesJson =
    R"({"t_s":[0,1],"power_w":[100,200],"cadence_rpm":[80,81],"speed_ms":[5.0,5.5],"distance_m":[0.0,5.5],)"
    R"("route_distance_m":[null,12.0],"elevation_m":[10.0,10.25],"heart_rate_bpm":[120,null]})";

RideSamples two_samples() {
  RideSamples s;
  s.t_s = {0, 1};
  s.power_w = {100, 200};
  s.cadence_rpm = {80, 81};
  s.speed_ms = {5.0, 5.5};
  s.distance_m = {0.0, 5.5};
  s.route_distance_m = {std::nullopt, 12.0};
  s.elevation_m = {10.0, 10.25};
  s.heart_rate_bpm = {120, std::nullopt};
  return s;
}

// ---------------------------------------------------------------- samples

TEST(Samples, EncodeWritesTheThreeLayers) {
  const std::string gz = from_base64(encode_samples(two_samples()));
  // Ten header bytes and eight trailer bytes are the least a member can have. Stopping here keeps
  // a short result from reaching the checks below.
  ASSERT_GE(gz.size(), 18U);
  EXPECT_EQ(gz.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
  // The text is compared after inflating, since the compressed bytes may differ between zlib
  // builds while the text may not.
  EXPECT_EQ(inflate_member(gz), kTwoSamplesJson);
}

// Covers what a round trip cannot: a mistake shared by encode_samples and decode_samples would
// cancel out there, but not against text from elsewhere.
TEST(Samples, DecodeReadsAnotherEncodersText) {
  // Written by another gzip implementation (operating system 3).
  const char* text =
      "H4sIAAAAAAAAA1WN0QrDIAxF/8XnIFEQyn5llODawApWRe36MPbvS/ow2Esg597DfZtB3dzuCG4GU8vJjU75HSJ4RGFLXDkvTK3uwieESZu9"
      "Mq+0qxosQrBB4Lr1EbWrTfzhVo7B9BfmIyVw3uoAJ37FsZV8JU49OV7NJ8c2qEXRH9e88wjqzp8vBZ4WtrkAAAA=";
  auto got = decode_samples(text);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, two_samples());
}

TEST(Samples, RoundTrips) {
  RideSamples many;
  // The columns repeat at different periods, so a shifted or swapped column would not compare
  // equal. Power stays within 0 to 699 and heart rate within 60 to 209. The sine values and the
  // tiny route distances (1.0e-7 at t = 1) need doubles to survive the text form without losing a
  // digit.
  for (std::uint32_t t = 0; t < 5000; ++t) {
    many.t_s.push_back(t);
    many.power_w.push_back(static_cast<std::uint16_t>(t % 700));
    many.cadence_rpm.push_back(static_cast<std::uint16_t>(t % 130));
    many.speed_ms.push_back(t * 0.1);
    many.distance_m.push_back(t * 3.3);
    many.route_distance_m.push_back(t % 7 == 0 ? std::nullopt : std::optional<double>(t * 1.0e-7));
    many.elevation_m.push_back(-3.0 + std::sin(t));
    many.heart_rate_bpm.push_back(t % 5 == 0 ? std::nullopt : std::optional<std::uint16_t>(60 + t % 150));
  }
  // The empty ride counts as valid: eight empty columns are of one length. Equality is exact, with
  // no tolerance on the doubles.
  for (const RideSamples& s : {RideSamples{}, two_samples(), many}) {
    auto back = decode_samples(encode_samples(s));
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, s);
  }
}

// JSON has no way to write NaN or infinity, so encoding such a ride succeeds but its text can't be
// read back. A caller that needs the ride later must keep these values out before encoding.
TEST(Samples, NonFiniteIsWrittenAsNullAndRefusedOnReading) {
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    // Columns 0, 1 and 2 stand for speed_ms, distance_m and elevation_m, where a null is refused.
    // route_distance_m is left out because null is a legal value there.
    for (int column = 0; column < 3; ++column) {
      RideSamples s = two_samples();
      (column == 0 ? s.speed_ms : column == 1 ? s.distance_m : s.elevation_m)[1] = bad;
      const std::string text = encode_samples(s);
      EXPECT_NE(inflate_member(from_base64(text)).find("null]"), std::string::npos);
      auto got = decode_samples(text);
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), "the samples are not the columnar JSON of a ride");
    }
  }
}

TEST(Samples, EachRefusalFromItsCase) {
  const std::string good = samples_gz_of(kTwoSamplesJson);
  std::string flipped_crc = gzip_member(kTwoSamplesJson);
  // The CRC takes the bytes from size - 8 to size - 5, so size - 6 is its third byte. One flipped
  // bit there leaves the header, the deflate body and the length intact, and only the CRC check
  // can fail.
  flipped_crc[flipped_crc.size() - 6] = static_cast<char>(flipped_crc[flipped_crc.size() - 6] ^ 0x01);
  std::string short_member = gzip_member(kTwoSamplesJson);
  // Takes off just the four length bytes; the body and the CRC are still complete.
  short_member.resize(short_member.size() - 4);
  std::string other_member = gzip_member(kTwoSamplesJson);
  other_member[3] = '\x01';  // a text flag: still one valid member
  std::string wrong_length = gzip_member(kTwoSamplesJson);
  // The last byte is the highest of the length. The JSON is far below 16 MiB, so that byte was
  // zero and any other value makes the length wrong.
  wrong_length.back() = '\x7f';
  std::string trailing = gzip_member(kTwoSamplesJson) + "not a second member";
  std::string unpadded = good;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  // Whether the text ends in '=' depends on the compressed length modulo 3. If another zlib gave a
  // multiple of three, the "no padding" case would hold good text, so the test stops here instead.
  ASSERT_NE(unpadded, good) << "the fixture needs padding";

  struct Case {
    const char* name;
    std::string text;
    const char* error;  // nullptr: reads
  };
  // The error names the first layer that fails: base64, then gzip, then the JSON and its column
  // lengths. "" and "QUI=" are proper base64 and get as far as gzip. In "QR==" the R is 17
  // (010001), whose low four bits encode nothing and must be zero; in "QUJ=" the J is 9 (001001),
  // with its low two bits unused. In the last case kTwoSamplesJson + 1 skips the opening brace so
  // that another key can go in front.
  const Case cases[] = {
      {"empty text", "", "the samples are not valid gzip"},
      {"line break", good.substr(0, 8) + "\n" + good.substr(8), "the samples are not valid base64"},
      {"line break at the end", good + "\n", "the samples are not valid base64"},
      {"no padding", unpadded, "the samples are not valid base64"},
      {"extra padding", good + "====", "the samples are not valid base64"},
      {"padding inside", "QQ==QUFB", "the samples are not valid base64"},
      {"canonical, one pad", "QUI=", "the samples are not valid gzip"},
      {"unused bits set, two pads", "QR==", "the samples are not valid base64"},
      {"unused bits set after one pad", "QUJ=", "the samples are not valid base64"},
      {"url alphabet", "ab-_", "the samples are not valid base64"},
      {"space", "QUFB QUFB", "the samples are not valid base64"},
      {"only padding", "====", "the samples are not valid base64"},
      {"not gzip", to_base64("plain text, no gzip header"), "the samples are not valid gzip"},
      {"crc flipped", to_base64(flipped_crc), "the samples are not valid gzip"},
      {"length wrong", to_base64(wrong_length), "the samples are not valid gzip"},
      {"member cut short", to_base64(short_member), "the samples are not valid gzip"},
      {"another header", to_base64(other_member), nullptr},
      {"bytes after the member", to_base64(trailing), nullptr},
      {"ragged power_w",
       samples_gz_of(R"({"t_s":[0],"power_w":[1,2],"cadence_rpm":[0],"speed_ms":[0],"distance_m":[0],)"
                     R"("route_distance_m":[null],"elevation_m":[0],"heart_rate_bpm":[null]})"),
       "the sample columns are not all of one length"},
      {"ragged heart rate",
       samples_gz_of(R"({"t_s":[0],"power_w":[1],"cadence_rpm":[0],"speed_ms":[0],"distance_m":[0],)"
                     R"("route_distance_m":[null],"elevation_m":[0],"heart_rate_bpm":[]})"),
       "the sample columns are not all of one length"},
      {"heart rate 70000",
       samples_gz_of(R"({"t_s":[0],"power_w":[1],"cadence_rpm":[0],"speed_ms":[0],"distance_m":[0],)"
                     R"("route_distance_m":[null],"elevation_m":[0],"heart_rate_bpm":[70000]})"),
       "the samples are not the columnar JSON of a ride"},
      {"t_s -1",
       samples_gz_of(R"({"t_s":[-1],"power_w":[1],"cadence_rpm":[0],"speed_ms":[0],"distance_m":[0],)"
                     R"("route_distance_m":[null],"elevation_m":[0],"heart_rate_bpm":[null]})"),
       "the samples are not the columnar JSON of a ride"},
      {"a column missing",
       samples_gz_of(R"({"t_s":[],"power_w":[],"cadence_rpm":[],"speed_ms":[],"distance_m":[],)"
                     R"("route_distance_m":[],"elevation_m":[]})"),
       "the samples are not the columnar JSON of a ride"},
      {"text after the object", samples_gz_of(std::string(kTwoSamplesJson) + " x"),
       "the samples are not the columnar JSON of a ride"},
      {"not JSON", samples_gz_of("\x89PNG"), "the samples are not the columnar JSON of a ride"},
      {"unknown key and whitespace",
       samples_gz_of(std::string(R"( {"extra":{"a":[1]},)") + (kTwoSamplesJson + 1) + "\n\t"), nullptr},
  };
  for (const auto& c : cases) {
    auto got = decode_samples(c.text);
    if (c.error == nullptr) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a result that holds a value.
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
    } else {
      // Ends the whole test at the first case that wrongly reads, because error() on the next line
      // needs a refusal. Mismatched texts only mark a failure and let the loop go on.
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().text(), c.error) << c.name;
    }
  }
}

TEST(Samples, InflateCapIsExact) {
  // The closing brace is left off so that padding can go inside the object.
  const std::string head = R"({"t_s":[],"power_w":[],"cadence_rpm":[],"speed_ms":[],"distance_m":[],)"
                           R"("route_distance_m":[],"elevation_m":[],"heart_rate_bpm":[])";
  std::string json = head;
  // Spaces fill the text to one byte below the cap and the brace takes the last byte. The JSON is
  // valid and exactly 64 * 1024 * 1024 = 67108864 bytes long.
  json.resize(MAX_SAMPLES_JSON_BYTES - 1, ' ');
  json += '}';
  ASSERT_EQ(json.size(), 67'108'864U);
  // Level 1 is enough here: a long run of spaces shrinks well at any level, and the cap applies to
  // the inflated size.
  auto at_cap = decode_samples(to_base64(gzip_member(json, 1)));
  EXPECT_TRUE(at_cap.has_value()) << at_cap.error().text();

  // The extra space goes before the brace, so the text is still valid JSON at 67108865 bytes and
  // the size is the only reason left to refuse it.
  json.insert(json.size() - 1, " ");
  auto over = decode_samples(to_base64(gzip_member(json, 1)));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text(), "the samples inflate past 67108864 bytes");
}

// ---------------------------------------------------------------- records

template <class T>
expected<T, wire::Error> read_value(std::string_view json) {
  auto value = wire::parse_value(json);
  // The JSON in these tests is meant to parse. Without this check a typo in a fixture could pass
  // for the refusal a test is waiting for, since both come back as an error.
  EXPECT_TRUE(value.has_value()) << json;
  if (!value) return unexpected(value.error());
  return wire::from_value<T>(*value);
}

// Folds success and failure into one string, so a table can hold "ok" or the exact error text in
// the same column.
template <class T>
std::string stored_ride_outcome(std::string_view json) {
  auto got = read_value<T>(json);
  return got ? std::string("ok") : got.error().text();
}

// The fields every entry needs, in a JSON object's body.
constexpr const char* kEntryKeys =
    R"("uid":"u-1","sample_count":3600,"uploaded_at_unix_s":1700000100,"analysis":null,)"
    R"("name":"Morning","started_at_unix_s":1700000000,"duration_s":3600,"distance_m":30000.5,"elevation_gain_m":120)";

// Takes the inside of an object, without braces, and adds the comma only when there is something
// to add. The extra keys come after the required ones, so repeating a key overrides it: with
// "duration_s":3600.0 the object holds duration_s twice and the second one is read.
std::string entry_with(std::string_view extra) {
  return "{" + std::string(kEntryKeys) + (extra.empty() ? "" : ",") + std::string(extra) + "}";
}

TEST(StoredRideEntry, ReadsItsDefaults) {
  auto e = read_value<StoredRideEntry>(entry_with(""));
  ASSERT_TRUE(e.has_value()) << e.error().text();
  EXPECT_EQ(e->uid, "u-1");
  EXPECT_EQ(e->kind, "indoor");
  EXPECT_EQ(e->source, "app");
  EXPECT_EQ(default_ride_kind(), "indoor");
  EXPECT_EQ(default_ride_source(), "app");
  EXPECT_TRUE(e->has_power);
  EXPECT_TRUE(e->analysis.is_null());
  EXPECT_EQ(e->sample_count, 3600U);
  EXPECT_EQ(e->summary.name, "Morning");
  EXPECT_EQ(e->summary.elevation_gain_m, 120.0);
  EXPECT_EQ(e->summary.average_power_w, std::nullopt);
}

// Entry and summary keys share one flat JSON object and are sorted out on reading: rider_kg ends
// up in the entry itself, normalised_power_w in its summary.
TEST(StoredRideEntry, ReadsEveryField) {
  auto e = read_value<StoredRideEntry>(entry_with(
      R"("kind":"outdoor","source":"import","has_power":false,"duplicate_of":"u-0","ftp_w":250,"rider_kg":71.5,)"
      R"("lease":"opaque","average_power_w":201,"max_power_w":900,"average_cadence_rpm":88,"normalised_power_w":215,)"
      R"("average_heart_rate_bpm":140,"max_heart_rate_bpm":181,"workout_name":"Ramp","workout_ftp_w":240,)"
      R"("workout_plan":{"blocks":[1,2]},"ride_sha256":"ab","ftp_test_protocol":"ramp","ftp_test_ftp_w":260,)"
      R"("ftp_test_effort_w":347,"ftp_test_effort_s":1140,"ftp_test_invalid":"anything","ftp_offer":"kept")"));
  ASSERT_TRUE(e.has_value()) << e.error().text();
  EXPECT_EQ(e->kind, "outdoor");
  EXPECT_FALSE(e->has_power);
  EXPECT_EQ(e->rider_kg, 71.5);
  EXPECT_EQ(e->summary.normalised_power_w, 215);
  EXPECT_EQ(e->summary.workout_plan->find("blocks")->size(), 2U);
  // Free text: a word with no special meaning is kept as it is, not refused.
  EXPECT_EQ(e->summary.ftp_test_invalid, "anything");
  EXPECT_EQ(e->summary.ftp_offer, "kept");
}

TEST(StoredRideEntry, EdgeCases) {
  // Every required key but analysis. A null analysis is accepted elsewhere, so for this key absent
  // and null are different things, whereas average_power_w may be either.
  const std::string no_analysis =
      R"({"uid":"u","sample_count":1,"uploaded_at_unix_s":1,"name":"n","started_at_unix_s":1,"duration_s":1,)"
      R"("distance_m":1,"elevation_gain_m":0})";
  struct Case {
    std::string json;
    const char* result;
  };
  // Most rows override a key from kEntryKeys. An integer is accepted for a double (12000), but a
  // double is refused for an integer even when whole (3600.0). Numbers out of range, such as 70000
  // for a u16 that ends at 65535, are reported as a bad value and not as a bad type. A start
  // before 1970 is allowed, and unknown keys are skipped.
  const Case cases[] = {
      {no_analysis, "missing field `analysis`"},
      {entry_with(R"("analysis":{"zones":[1]})"), "ok"},  // the last of two wins
      {R"({"uid":"u","uploaded_at_unix_s":1,"analysis":null,"name":"n","started_at_unix_s":1,"duration_s":1,)"
       R"("distance_m":1,"elevation_gain_m":0})",
       "missing field `sample_count`"},
      {entry_with(R"("duration_s":3600.0)"), "invalid type: floating point `3600.0`, expected u32"},
      {entry_with(R"("distance_m":12000)"), "ok"},
      {entry_with(R"("average_power_w":70000)"), "invalid value: integer `70000`, expected u16"},
      {entry_with(R"("average_power_w":null)"), "ok"},
      {entry_with(R"("started_at_unix_s":-86400)"), "ok"},
      {entry_with(R"("sample_count":-1)"), "invalid value: integer `-1`, expected u32"},
      {entry_with(R"("weather":{"rain":true})"), "ok"},
      {entry_with(R"("kind":5)"), "invalid type: integer `5`, expected a string"},
      {entry_with(R"("has_power":"yes")"), "invalid type: string \"yes\", expected a boolean"},
      // Of two bad values in one level, the first in key order.
      {entry_with(R"("max_power_w":"b","average_power_w":"a")"), "invalid type: string \"a\", expected u16"},
      // The entry's own fault comes before the summary's, whatever the keys.
      {entry_with(R"("average_power_w":"a","uploaded_at_unix_s":"z")"), "invalid type: string \"z\", expected i64"},
      {R"({"uid":"u","sample_count":1,"uploaded_at_unix_s":1,"analysis":null,"average_power_w":"a"})",
       "invalid type: string \"a\", expected u16"},
      {R"({"uid":"u","sample_count":1,"uploaded_at_unix_s":1,"analysis":null})", "missing field `name`"},
      {"[1,2]", "invalid type: sequence, expected struct StoredRideEntry"},
      {R"("u")", "invalid type: string \"u\", expected struct StoredRideEntry"},
  };
  for (const auto& c : cases) EXPECT_EQ(stored_ride_outcome<StoredRideEntry>(c.json), c.result) << c.json;
  // The integer must also arrive as the double 12000.0, which "ok" alone does not show.
  EXPECT_EQ(read_value<StoredRideEntry>(entry_with(R"("distance_m":12000)"))->summary.distance_m, 12000.0);
}

// One bad entry refuses the whole list, even after two good ones; no partial list is returned. The
// error names the field but not the position of the entry.
TEST(StoredRideEntry, ListsReadWholeOrNotAtAll) {
  EXPECT_TRUE(read_value<std::vector<StoredRideEntry>>("[]")->empty());
  const std::string good = entry_with("");
  auto two = read_value<std::vector<StoredRideEntry>>("[" + good + "," + good + "]");
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->size(), 2U);
  const std::string no_uid = R"({"sample_count":1,"uploaded_at_unix_s":1,"analysis":null,"name":"n",)"
                             R"("started_at_unix_s":1,"duration_s":1,"distance_m":1,"elevation_gain_m":0})";
  EXPECT_EQ(stored_ride_outcome<std::vector<StoredRideEntry>>("[" + good + "," + good + "," + no_uid + "]"),
            "missing field `uid`");
}

// The keys are in the order the writer uses, because RideBlock.ReadsAndWrites expects this same
// text back byte for byte.
constexpr const char* kBlock =
    R"({"block_index":0,"started_t_s":0,"extent_s":300,"pedalled_s":290,"in_target_s":250,"average_power_w":180,)"
    R"("target_from_w":150,"target_to_w":200,"intensity_pct":60,"skipped":false,"resting":true})";

TEST(StoredRide, ReadsBlocksAndSamples) {
  const std::string samples = encode_samples(two_samples());
  // blocks and samples_gz sit beside the entry's keys in one object. Base64 has no character that
  // JSON must escape, so the text can be pasted between quotes.
  auto ride = read_value<StoredRide>(entry_with(std::string(R"("blocks":[)") + kBlock + R"(],"samples_gz":")" +
                                                samples + "\""));
  ASSERT_TRUE(ride.has_value()) << ride.error().text();
  ASSERT_EQ(ride->blocks.size(), 1U);
  // Positional values in the order of kBlock's keys: the 180 is average_power_w, followed by the
  // target range 150 to 200.
  const RideBlock want{0, 0, 300, 290, 250, 180, 150, 200, 60, false, true};
  EXPECT_EQ(ride->blocks[0], want);
  EXPECT_EQ(ride->entry.uid, "u-1");
  EXPECT_EQ(ride->entry.kind, "indoor");
  EXPECT_EQ(*decode_samples(ride->samples_gz), two_samples());

  // An empty samples_gz is accepted here, although decode_samples refuses "". Reading a ride keeps
  // the samples as text, so bad samples show up only when a caller decodes them.
  auto empty = read_value<StoredRide>(entry_with(R"("blocks":[],"samples_gz":"")"));
  ASSERT_TRUE(empty.has_value()) << empty.error().text();
  EXPECT_TRUE(empty->blocks.empty());
}

TEST(StoredRide, TheOuterLevelFailsFirst) {
  struct Case {
    std::string json;
    const char* result;
  };
  // blocks and samples_gz are settled before any entry key is looked at. With uid 5 and no
  // samples_gz the missing field is reported; with blocks of the wrong type, that type is; the uid
  // is named only once both outer fields are good.
  const Case cases[] = {
      {entry_with(R"("blocks":[])"), "missing field `samples_gz`"},
      {R"({"uid":5,"blocks":[]})", "missing field `samples_gz`"},
      {entry_with(R"("samples_gz":"")"), "missing field `blocks`"},
      {entry_with(R"("blocks":[{"block_index":0,"started_t_s":0,"extent_s":300,"pedalled_s":290,"in_target_s":250,)"
                  R"("target_from_w":150,"target_to_w":200,"intensity_pct":60,"resting":true}],"samples_gz":"")"),
       "missing field `skipped`"},
      {R"({"blocks":{},"samples_gz":"","uid":5})", "invalid type: map, expected a sequence"},
      {R"({"blocks":[],"samples_gz":"","uid":5})", "invalid type: integer `5`, expected a string"},
      {"[]", "invalid type: sequence, expected struct StoredRide"},
  };
  for (const auto& c : cases) EXPECT_EQ(stored_ride_outcome<StoredRide>(c.json), c.result) << c.json;
}

TEST(RideBlock, ReadsAndWrites) {
  auto block = read_value<RideBlock>(kBlock);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(wire::to_json_text(*block), kBlock);
  // average_power_w is left out altogether. Absent reads as nullopt and is written back as null,
  // so a block read and written again may gain a key.
  auto no_average = read_value<RideBlock>(
      R"({"block_index":1,"started_t_s":300,"extent_s":60,"pedalled_s":60,"in_target_s":0,)"
      R"("target_from_w":100,"target_to_w":300,"intensity_pct":90,"skipped":true,"resting":false})");
  ASSERT_TRUE(no_average.has_value());
  EXPECT_EQ(no_average->average_power_w, std::nullopt);
  EXPECT_NE(wire::to_json_text(*no_average).find(R"("average_power_w":null)"), std::string::npos);
  // The array form gives the values in order.
  auto array = read_value<RideBlock>("[1,300,60,60,0,null,100,300,90,true,false]");
  ASSERT_TRUE(array.has_value());
  // The positions follow the key order of the object form: the null at index 5 is average_power_w,
  // which makes this the same block as the one without that key.
  EXPECT_EQ(*array, *no_average);
  EXPECT_EQ(stored_ride_outcome<RideBlock>("[1,300]"), "invalid length 2, expected struct RideBlock with 11 elements");
}

// Unset options are written as null and not dropped, so the number of keys is the same for every
// ride.
TEST(RideSummary, WritesAll21KeysInOrder) {
  RideSummary s;
  s.name = "Evening";
  s.started_at_unix_s = -5;
  s.duration_s = 60;
  // The field is a double, so the whole number 500 comes out as 500.0 in the text.
  s.distance_m = 500;
  s.elevation_gain_m = 2.5;
  s.average_power_w = 150;
  EXPECT_EQ(wire::to_json_text(s),
            R"({"name":"Evening","started_at_unix_s":-5,"duration_s":60,"distance_m":500.0,"elevation_gain_m":2.5,)"
            R"("average_power_w":150,"max_power_w":null,"average_cadence_rpm":null,"normalised_power_w":null,)"
            R"("average_heart_rate_bpm":null,"max_heart_rate_bpm":null,"workout_name":null,"workout_ftp_w":null,)"
            R"("workout_plan":null,"ride_sha256":null,"ftp_test_protocol":null,"ftp_test_ftp_w":null,)"
            R"("ftp_test_effort_w":null,"ftp_test_effort_s":null,"ftp_test_invalid":null,"ftp_offer":null})");
}

}  // namespace
}  // namespace kestrun::protocol

namespace kestrun::protocol {
namespace {

TEST(StoredRideEntry, OnlyTheRequiredKeysLeaveEverySummaryOptionAbsent) {
  auto e = read_value<StoredRideEntry>(entry_with(""));
  ASSERT_TRUE(e.has_value()) << e.error().text();
  RideSummary want;
  want.name = "Morning";
  want.started_at_unix_s = 1700000000;
  want.duration_s = 3600;
  want.distance_m = 30000.5;
  want.elevation_gain_m = 120.0;
  // Comparing the whole summary also catches an option that reads as zero or as an empty string
  // instead of absent.
  EXPECT_EQ(e->summary, want);
  EXPECT_EQ(e->duplicate_of, std::nullopt);
  EXPECT_EQ(e->lease, std::nullopt);
}

// The plan is not checked for shape: a string and a list are both kept as they came. Only null is
// special and becomes an absent plan, not a plan holding a null value.
TEST(StoredRideEntry, APlanIsTakenAsWhateverValueItIs) {
  auto text = read_value<StoredRideEntry>(entry_with(R"("workout_plan":"steady")"));
  ASSERT_TRUE(text.has_value()) << text.error().text();
  EXPECT_EQ(text->summary.workout_plan, wire::Value("steady"));
  auto list = read_value<StoredRideEntry>(entry_with(R"("workout_plan":[{"kind":"free"}])"));
  ASSERT_TRUE(list.has_value()) << list.error().text();
  EXPECT_EQ(wire::to_json_text(*list->summary.workout_plan), R"([{"kind":"free"}])");
  EXPECT_EQ(read_value<StoredRideEntry>(entry_with(R"("workout_plan":null)"))->summary.workout_plan, std::nullopt);
}

// Too few and too many values give different texts, each with the count found. The 70000 sits at
// index 7, target_to_w, and is refused by the same u16 range as in the object form. In a list,
// object and array forms may be mixed; there the second element is the short one.
TEST(RideBlock, TheArrayFormHoldsExactlyElevenValues) {
  EXPECT_EQ(stored_ride_outcome<RideBlock>("[1,300,60,60,0,null,100,300,90,true]"),
            "invalid length 10, expected struct RideBlock with 11 elements");
  EXPECT_EQ(stored_ride_outcome<RideBlock>("[1,300,60,60,0,null,100,300,90,true,false,7]"),
            "invalid length 12, expected fewer elements in array");
  EXPECT_EQ(stored_ride_outcome<RideBlock>("[1,300,60,60,0,null,100,70000,90,true,false]"),
            "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(stored_ride_outcome<std::vector<RideBlock>>(std::string("[") + kBlock + ",[1,300]]"),
            "invalid length 2, expected struct RideBlock with 11 elements");
}

// The 27 keys of a ride without heart rate, workout, FTP test or blocks.
constexpr const char* kBareUploadText =
    R"({"uid":"u-1","name":"Evening","started_at_unix_s":1700000000,"duration_s":1800,"distance_m":15000.0,)"
    R"("elevation_gain_m":42.5,"average_power_w":180,"max_power_w":410,"average_cadence_rpm":86,)"
    R"("normalised_power_w":null,"average_heart_rate_bpm":null,"max_heart_rate_bpm":null,"workout_name":null,)"
    R"("workout_ftp_w":null,"workout_plan":null,"ride_sha256":null,"ftp_test_protocol":null,"ftp_test_ftp_w":null,)"
    R"("ftp_test_effort_w":null,"ftp_test_effort_s":null,"ftp_test_invalid":null,"ftp_offer":null,"ftp_w":null,)"
    R"("rider_kg":null,"lease":null,"blocks":[],"samples_gz":"H4s"})";

// The ride behind kBareUploadText; a change to one needs the same change in the other. "H4s" is
// three characters and so not a complete base64 group, which is fine here: the writer copies
// samples_gz without decoding it.
RideUploadSummary bare_upload() {
  RideUploadSummary u;
  u.uid = "u-1";
  u.summary.name = "Evening";
  u.summary.started_at_unix_s = 1700000000;
  u.summary.duration_s = 1800;
  u.summary.distance_m = 15000.0;
  u.summary.elevation_gain_m = 42.5;
  u.summary.average_power_w = 180;
  u.summary.max_power_w = 410;
  u.summary.average_cadence_rpm = 86;
  u.samples_gz = "H4s";
  return u;
}

TEST(RideUploadSummary, TheCompactTextHoldsEveryKeyInOrder) {
  const std::string text = wire::to_json_text(bare_upload());
  EXPECT_EQ(text, kBareUploadText);
  auto parsed = wire::parse_value(text);
  ASSERT_TRUE(parsed.has_value());
  // One uid, 21 summary keys, then ftp_w, rider_kg, lease, blocks and samples_gz make 27. Counting
  // after parsing shows that no key is written twice.
  EXPECT_EQ(parsed->size(), 27U);
}

// Writing the struct directly keeps the declared key order, but going through to_value sorts the
// keys, so the two texts differ for the same upload. Code that compares or hashes the text has to
// stay with one form.
TEST(RideUploadSummary, TheValueFormIsKeySortedAtEveryLevel) {
  RideUploadSummary u = bare_upload();
  // The plan is given with kind before duration_s and must come out the other way round, which
  // shows that the sorting reaches nested values too.
  u.summary.workout_plan = *wire::parse_value(R"([{"kind":"power","duration_s":60}])");
  u.summary.ftp_test_invalid = "too_short";
  u.ftp_w = 250;
  // A NaN weight becomes null in the value form, the same as a weight that was never set.
  u.rider_kg = std::numeric_limits<double>::quiet_NaN();
  u.lease = "opaque";
  u.blocks.push_back(RideBlock{0, 0, 300, 290, 250, std::nullopt, 150, 200, 60, false, true});
  // The order is by byte: '_' comes before letters, so ride_sha256 precedes rider_kg, and
  // ftp_test_ftp_w precedes ftp_w because 't' is less than 'w'.
  EXPECT_EQ(wire::to_json_text(wire::to_value(u)),
            R"({"average_cadence_rpm":86,"average_heart_rate_bpm":null,"average_power_w":180,)"
            R"("blocks":[{"average_power_w":null,"block_index":0,"extent_s":300,"in_target_s":250,"intensity_pct":60,)"
            R"("pedalled_s":290,"resting":true,"skipped":false,"started_t_s":0,"target_from_w":150,"target_to_w":200}],)"
            R"("distance_m":15000.0,"duration_s":1800,"elevation_gain_m":42.5,"ftp_offer":null,"ftp_test_effort_s":null,)"
            R"("ftp_test_effort_w":null,"ftp_test_ftp_w":null,"ftp_test_invalid":"too_short","ftp_test_protocol":null,)"
            R"("ftp_w":250,"lease":"opaque","max_heart_rate_bpm":null,"max_power_w":410,"name":"Evening",)"
            R"("normalised_power_w":null,"ride_sha256":null,"rider_kg":null,"samples_gz":"H4s",)"
            R"("started_at_unix_s":1700000000,"uid":"u-1","workout_ftp_w":null,)"
            R"("workout_name":null,"workout_plan":[{"duration_s":60,"kind":"power"}]})");
}

}  // namespace
}  // namespace kestrun::protocol
