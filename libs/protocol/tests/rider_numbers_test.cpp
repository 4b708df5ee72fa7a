// Rider numbers and their sources, and filmed route identifiers.
#include "kestrun/protocol/rider_numbers.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kestrun/testing/record_cases.hpp"
#include "kestrun/wire/text.hpp"

namespace kestrun::protocol {
namespace {

// The prefix is checked first and decides whether an id is filmed at all; only then is the slug
// judged. That is why "filmed/" is a malformed slug, while "filmed" without the slash is simply
// not filmed.
TEST(FilmedRouteId, ParsesIntoThreeAnswers) {
  using Kind = FilmedRouteId::Kind;
  struct Case {
    std::string id;
    Kind kind;
  };
  // The accepted slugs have 1 to 64 characters from lower-case letters, digits and hyphens, and a
  // hyphen may stand at either end. With 64 letters the id is accepted, with 65 it is malformed.
  // The prefix is case-sensitive, so "Filmed/a" is not filmed.
  const Case cases[] = {
      {"filmed/", Kind::MalformedSlug},
      {"filmed/a", Kind::Filmed},
      {"filmed/" + std::string(64, 'z'), Kind::Filmed},
      {"filmed/" + std::string(65, 'z'), Kind::MalformedSlug},
      {"filmed/col-du-galibier-2", Kind::Filmed},
      {"filmed/-edge-", Kind::Filmed},
      {"filmed/0123456789", Kind::Filmed},
      {"filmed/Col", Kind::MalformedSlug},
      {"filmed/col_du", Kind::MalformedSlug},
      {"filmed/col du", Kind::MalformedSlug},
      {"filmed/cöl", Kind::MalformedSlug},
      {"filmed/col/2", Kind::MalformedSlug},
      {"Filmed/a", Kind::NotFilmed},
      {"FILMED/a", Kind::NotFilmed},
      {"filmed", Kind::NotFilmed},
      {"films/a", Kind::NotFilmed},
      {"world/alps", Kind::NotFilmed},
      {"", Kind::NotFilmed},
  };
  for (const auto& c : cases) {
    const FilmedRouteId got = parse_filmed_route_id(c.id);
    EXPECT_EQ(got.kind, c.kind) << c.id;
    // A slug is handed out only for Filmed, so a caller cannot pick up a malformed one by skipping
    // the kind.
    EXPECT_EQ(got.slug().has_value(), c.kind == Kind::Filmed) << c.id;
  }
  EXPECT_EQ(parse_filmed_route_id("filmed/a").slug(), "a");
}

TEST(FilmedRouteId, ASlugRoundTrips) {
  EXPECT_EQ(filmed_route_id("alpe-d-huez"), "filmed/alpe-d-huez");
  for (const std::string& slug : {std::string("a"), std::string("alpe-d-huez"), std::string(64, '9')}) {
    EXPECT_EQ(parse_filmed_route_id(filmed_route_id(slug)).slug(), slug);
  }
  // Building an id only puts the prefix in front. This result would not parse as Filmed, because
  // of its capitals and its space, so a caller that needs a valid id has to pass a valid slug.
  EXPECT_EQ(filmed_route_id("Not Checked"), "filmed/Not Checked");
}

TEST(NumberSource, NamesAreExact) {
  // The two arrays are matched by index. A new source needs an entry at the same place in both,
  // and a higher loop bound.
  const NumberSource all[] = {NumberSource::Machine, NumberSource::Rider, NumberSource::Onboarding,
                              NumberSource::Test, NumberSource::Estimate};
  const char* names[] = {"machine", "rider", "onboarding", "test", "estimate"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(number_source_name(all[i]), names[i]);
    EXPECT_EQ(number_source_from_name(names[i]), all[i]);
  }
  EXPECT_EQ(number_source_from_name("Rider"), std::nullopt);
  EXPECT_EQ(number_source_from_name("ESTIMATE"), std::nullopt);
  EXPECT_EQ(number_source_from_name(""), std::nullopt);
  EXPECT_EQ(number_source_from_name("rider "), std::nullopt);
}

// Unset members are left out instead of being written as null, so empty numbers give "{}". The
// set_at members are signed, and -1 is written like any other time.
TEST(RiderNumbers, WritesOnlyWhatItHas) {
  EXPECT_EQ(wire::to_json_text(RiderNumbers{}), "{}");
  RiderNumbers ftp;
  ftp.ftp_w = 250;
  ftp.ftp_set_at = 1700000000;
  ftp.ftp_source = NumberSource::Test;
  EXPECT_EQ(wire::to_json_text(ftp), R"({"ftp_w":250,"ftp_set_at":1700000000,"ftp_source":"test"})");
  RiderNumbers all = ftp;
  all.rider_kg = 75;
  all.rider_kg_set_at = -1;
  EXPECT_EQ(wire::to_json_text(all),
            R"({"ftp_w":250,"ftp_set_at":1700000000,"ftp_source":"test","rider_kg":75.0,"rider_kg_set_at":-1})");
}

// Reading takes two steps, text to value and value to record. The error comes from the second
// step, which no longer knows the text, so these messages carry no line or column.
std::string rider_numbers_outcome(std::string_view json) {
  auto value = wire::parse_value(json);
  EXPECT_TRUE(value.has_value()) << json;
  auto got = wire::from_value<RiderNumbers>(*value);
  return got ? "ok" : got.error().text();
}

TEST(RiderNumbers, Reads) {
  // Both results are dereferenced unchecked, so this helper is only for texts that must read;
  // refusals go through rider_numbers_outcome.
  auto read = [](std::string_view json) { return *wire::from_value<RiderNumbers>(*wire::parse_value(json)); };
  EXPECT_EQ(read("{}"), RiderNumbers{});
  EXPECT_EQ(read("[]"), RiderNumbers{});
  EXPECT_EQ(read("[250]").ftp_w, 250);
  // A null counts as absent and does not stop the members after it from being read.
  EXPECT_EQ(read(R"({"ftp_source":null,"rider_kg":70})").rider_kg, 70.0);
  EXPECT_EQ(read(R"({"ftp_source":"estimate"})").ftp_source, NumberSource::Estimate);

  EXPECT_EQ(rider_numbers_outcome(R"({"ftp_source":"Rider"})"),
            "unknown variant `Rider`, expected one of `machine`, `rider`, `onboarding`, `test`, `estimate`");
  EXPECT_EQ(rider_numbers_outcome(R"({"ftp_source":5})"), "invalid type: integer `5`, expected string or map");
  // 65536 is one above the largest u16, so the value is refused and not wrapped to 0.
  EXPECT_EQ(rider_numbers_outcome(R"({"ftp_w":65536})"), "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(rider_numbers_outcome(R"({"ftp_set_at":1.5})"), "invalid type: floating point `1.5`, expected i64");
  // The third place is ftp_source, where a number would fail by type first. The null lets the five
  // members pass, so that only the sixth element is at fault.
  EXPECT_EQ(rider_numbers_outcome("[1,2,null,4,5,6]"), "invalid length 6, expected fewer elements in array");
  EXPECT_EQ(rider_numbers_outcome("true"), "invalid type: boolean `true`, expected struct RiderNumbers");
}

// This record has no ftp_source, so its array positions differ from RiderNumbers: the third value
// is rider_kg. [230,null,71.5] therefore gives ftp_w 230, no ftp_set_at and rider_kg 71.5, and a
// fifth value is already one too many. The results are compared as written text, where unset
// members and the unknown key do not appear.
TEST(MachineNumbers, ReadsTheCommandArgument) {
  kestrun::testing::expect_reads<MachineNumbers>({
      {"{}", "{}"},
      {"[]", "{}"},
      {R"({"ftp_w":250,"ftp_set_at":1700000000,"ignored":true})", R"({"ftp_w":250,"ftp_set_at":1700000000})"},
      {R"({"ftp_w":null,"rider_kg":75})", R"({"rider_kg":75.0})"},
      {"[230,null,71.5]", R"({"ftp_w":230,"rider_kg":71.5})"},
      {"[1,2,3,4,5]", "invalid length 5, expected fewer elements in array"},
      {R"({"rider_kg":"75"})", "invalid type: string \"75\", expected f64"},
      {R"({"ftp_w":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"rider_kg_set_at":2.5})", "invalid type: floating point `2.5`, expected i64"},
      {R"("machine")", "invalid type: string \"machine\", expected struct MachineNumbers"},
  });
}

}  // namespace
}  // namespace kestrun::protocol
