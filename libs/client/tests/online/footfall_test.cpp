// The page's usage-analytics arguments: the client and the reports, as
// objects and as arrays, and what each broken one is told.
#include "kestrun/client/online/footfall.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kestrun/testing/record_cases.hpp"
#include "kestrun/wire/text.hpp"

namespace kestrun::client {
namespace {

using kestrun::testing::expect_reads;

// Each row pairs an input with what reading it must give: the value written back as JSON, or the
// text of the error.
TEST(FootfallClient, ThreeTextsByKeyOrInOrder) {
  // Written back in the order user agent, screen, language, however the input was ordered. The
  // array form takes its places in this same order.
  const std::string client = R"({"userAgent":"x","screen":"800x600","language":"en-GB"})";
  // Keys match by exact case, so "useragent" counts as unknown and the real key as missing. With
  // several missing, the first in field order is named: {"screen":...} is told about `userAgent`,
  // not `language`. A null is a wrong type and not a missing key. Arrays need exactly three items,
  // and too few and too many are told apart.
  expect_reads<FootfallClient>({
      {R"({"language":"en-GB","screen":"800x600","userAgent":"x"})", client},
      {R"({"userAgent":"x","screen":"800x600","language":"en-GB","platform":"linux"})", client},
      {R"(["x","800x600","en-GB"])", client},
      {R"({"userAgent":"x","screen":"800x600"})", "missing field `language`"},
      {R"({"screen":"800x600"})", "missing field `userAgent`"},
      {R"({"useragent":"x","screen":"800x600","language":"en-GB"})", "missing field `userAgent`"},
      {R"({"userAgent":5,"screen":"800x600","language":"en-GB"})", "invalid type: integer `5`, expected a string"},
      {R"({"userAgent":"x","screen":null,"language":"en-GB"})", "invalid type: null, expected a string"},
      {R"(["x","800x600"])", "invalid length 2, expected struct FootfallClient with 3 elements"},
      {R"(["x","800x600","en-GB","linux"])", "invalid length 4, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct FootfallClient"},
      {R"("x")", "invalid type: string \"x\", expected struct FootfallClient"},
  });
}

TEST(FootfallReport, APageViewOrAnEventWithItsDetailsInKeyOrder) {
  // Name and data are optional and read back as null when absent, so leaving them out and sending
  // null give the same report.
  const std::string view = R"({"url":"/hub","title":"Hub","name":null,"data":null})";
  // Keys inside "data" come out sorted at every depth, so {"b":2,"a":1} turns into {"a":1,"b":2},
  // while arrays keep their order and a null inside the details stays. The array form may stop
  // after the title or after the name.
  expect_reads<FootfallReport>({
      {R"({"url":"/hub","title":"Hub"})", view},
      {R"({"url":"/hub","title":"Hub","name":null,"data":null})", view},
      {R"({"title":"Hub","url":"/hub","name":"ride-started","data":{"road":"alpine","minutes":12}})",
       R"({"url":"/hub","title":"Hub","name":"ride-started","data":{"minutes":12,"road":"alpine"}})"},
      {R"({"url":"/","title":"","name":"click","data":{"n":[1,{"b":2,"a":1}],"z":null},"extra":true})",
       R"({"url":"/","title":"","name":"click","data":{"n":[1,{"a":1,"b":2}],"z":null}})"},
      {R"(["/hub","Hub"])", view},
      {R"(["/hub","Hub","click"])", R"({"url":"/hub","title":"Hub","name":"click","data":null})"},
      {R"(["/hub","Hub","click",{"k":1}])", R"({"url":"/hub","title":"Hub","name":"click","data":{"k":1}})"},
  });
}

TEST(FootfallReport, BrokenReportsFailWithTheFirstFaultInKeyOrder) {
  // Values are checked first, in sorted key order, and missing keys only afterwards. The missing
  // ones are named in field order instead, so "{}" is told about `url` although "title" sorts
  // before it. An array that is too short names the full four elements, even though two are
  // enough, and its items are checked by type just like named ones.
  expect_reads<FootfallReport>({
      {R"({"url":"/hub","title":"Hub","data":[]})", "invalid type: sequence, expected a map"},
      {R"({"url":"/hub","title":"Hub","data":"x"})", "invalid type: string \"x\", expected a map"},
      {R"({"url":7,"title":"Hub"})", "invalid type: integer `7`, expected a string"},
      // "title" sorts before "url", so its fault is the one reported.
      {R"({"url":7,"title":true})", "invalid type: boolean `true`, expected a string"},
      {R"({"url":"/hub","title":"Hub","name":3.5})", "invalid type: floating point `3.5`, expected a string"},
      // A fault in a value comes before a missing key.
      {R"({"title":"Hub","name":1})", "invalid type: integer `1`, expected a string"},
      {R"({"title":"Hub"})", "missing field `url`"},
      {R"({"url":"/hub"})", "missing field `title`"},
      {"{}", "missing field `url`"},
      {R"(["/hub"])", "invalid length 1, expected struct FootfallReport with 4 elements"},
      {"[]", "invalid length 0, expected struct FootfallReport with 4 elements"},
      {R"(["/hub","Hub","click",{},1])", "invalid length 5, expected fewer elements in array"},
      {R"(["/hub","Hub","click",[]])", "invalid type: sequence, expected a map"},
      {"1", "invalid type: integer `1`, expected struct FootfallReport"},
  });
}

TEST(FootfallReport, ARepeatedKeyArrivesOnceWithItsLastValue) {
  // The repeated "url" is settled by the JSON reader, not refused: "/b" replaces "/a" before the
  // report is read from the value.
  auto value = wire::parse_value(R"({"url":"/a","title":"A","url":"/b"})");
  ASSERT_TRUE(value.has_value());
  auto report = wire::from_value<FootfallReport>(*value);
  ASSERT_TRUE(report.has_value()) << report.error().text();
  EXPECT_EQ(report->url, "/b");
}

}  // namespace
}  // namespace kestrun::client
