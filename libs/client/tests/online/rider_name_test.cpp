// The rider-name check, read as the directory's replies carry a name, and
// the country list it checks against.
#include "kestrun/client/online/rider_name.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kestrun/testing/record_cases.hpp"

namespace kestrun::client {
namespace {

using kestrun::testing::expect_reads;
using kestrun::testing::expect_text_reads;

std::string raw(const std::string& given, const std::string& family = "Lee", const std::string& country = "NZ") {
  return R"({"given_name":")" + given + R"(","family_name":")" + family + R"(","country":")" + country + R"("})";
}

std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

TEST(RiderName, NamesAreTrimmedAndCheckedByCharacter) {
  // The limit of 40 counts characters, not bytes: 40 of these take 80 bytes in UTF-8 and pass, and
  // one more is refused. Spaces around a name are trimmed before counting, as the padded a40 case
  // shows.
  const std::string e40 = repeated("\u00e9", 40);
  const std::string a40 = repeated("a", 40);
  const std::string refused = "refused";
  // The name read, or "refused" when the check fails it.
  const std::pair<std::string, std::string> cases[] = {
      {raw("  Ann "), raw("Ann")},
      {raw(R"(\u3000Ann\u2028\t)"), raw("Ann")},
      {raw(e40), raw(e40)},
      {raw(e40 + "\u00e9"), refused},
      {raw("  " + a40 + " "), raw(a40)},
      {raw(a40 + "a"), refused},
      // A no-break space inside a name is no control character; U+0085 is,
      // though at either end it is trimmed as white space.
      {raw(R"(Ann\u00a0Marie)"), raw("Ann\u00a0Marie")},
      {raw(R"(Ann\u0085Marie)"), refused},
      {raw(R"(\u0085Ann\u0085)"), raw("Ann")},
      {raw(R"(Ann\tMarie)"), refused},
      {raw(R"(Ann\u007fMarie)"), refused},
      {raw("Ann", "   "), refused},
      {raw("Ann", ""), refused},
      {raw(""), refused},
      {raw("Ann", "Lee", "nz"), refused},
      {raw("Ann", "Lee", "XK"), refused},
      {raw("Ann", "Lee", "NZL"), refused},
      {raw("Ann", "Lee", " NZ"), refused},
  };
  // The column is the length of the JSON in bytes, since the check runs once the closing brace is
  // read. For raw("") that is column 52.
  for (const auto& [json, result] : cases) {
    // The failure stands where the name's object ends.
    const std::string expected =
        result == refused ? "not a valid rider name at line 1 column " + std::to_string(json.size()) : result;
    EXPECT_EQ(kestrun::testing::read_text_back<RiderName>(json), expected) << json;
  }
}

TEST(RiderName, ReadsThroughRawInEitherForm) {
  // An array must hold the three values in order, while an object may hold them in any order and
  // with unknown members. Both are written back in the same member order. A duplicate is reported
  // right after the second key, at column 32, before its value is read.
  expect_text_reads<RiderName>({
      {R"(["Ann","Lee","NZ"])", R"({"given_name":"Ann","family_name":"Lee","country":"NZ"})"},
      {R"({"country":"NZ","family_name":"Lee","given_name":"Ann","alias":"A. Lee"})",
       R"({"given_name":"Ann","family_name":"Lee","country":"NZ"})"},
      {R"(["Ann","Lee"])", "invalid length 2, expected struct Raw with 3 elements at line 1 column 13"},
      {R"({"given_name":"Ann","family_name":"Lee"})", "missing field `country` at line 1 column 40"},
      {R"({"given_name":"Ann","given_name":"Bo"})", "duplicate field `given_name` at line 1 column 32"},
      {R"({"given_name":"Ann","family_name":null,"country":"NZ"})",
       "invalid type: null, expected a string at line 1 column 38"},
      {R"("Ann Lee")", "invalid type: string \"Ann Lee\", expected struct Raw at line 1 column 9"},
      {R"({"given_name":"Ann")", "EOF while parsing an object at line 1 column 19"},
  });
  // These expected messages carry no line or column. A fourth element is an error and is not
  // ignored, and "nz" has the right shape but fails the name check.
  expect_reads<RiderName>({
      {R"(["Ann","Lee","NZ","x"])", "invalid length 4, expected fewer elements in array"},
      {R"(["Ann","Lee","nz"])", "not a valid rider name"},
  });
}

TEST(CountryCodes, TheOfficiallyAssignedCodesInOrder) {
  auto codes = country_codes();
  ASSERT_EQ(codes.size(), 249u);
  EXPECT_EQ(codes.front(), "AD");
  EXPECT_EQ(codes.back(), "ZW");
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const auto& code = codes[i];
    EXPECT_TRUE(code.size() == 2 && code[0] >= 'A' && code[0] <= 'Z' && code[1] >= 'A' && code[1] <= 'Z') << code;
    if (i > 0) {
      // Strictly less than the next code means the list is sorted and also free of duplicates.
      EXPECT_LT(codes[i - 1], code);
    }
  }
  EXPECT_TRUE(is_country_code("NZ"));
  EXPECT_TRUE(is_country_code("AX"));
  // Two capital letters are not enough: the code must be in the list, and the match is
  // case-sensitive.
  EXPECT_FALSE(is_country_code("XK"));
  EXPECT_FALSE(is_country_code("UK"));
  EXPECT_FALSE(is_country_code("nz"));
  EXPECT_FALSE(is_country_code(""));
}

}  // namespace
}  // namespace kestrun::client
