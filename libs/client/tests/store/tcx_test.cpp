// The TCX document: its layout, laps from workout blocks, heart-rate
// figures, escaping, numbers and times.
#include "kestrun/client/store/tcx.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>

namespace kestrun::client {
namespace {

// Each sample gets the same power, cadence and elevation, so the track point text expected below
// differs only in time, distance and heart rate.
RideSample tcx_sample(std::uint32_t t_s, double distance_m, std::optional<std::uint8_t> heart = std::nullopt) {
  RideSample s;
  s.t_s = t_s;
  s.power_w = 200;
  s.cadence_rpm = 90;
  s.distance_m = distance_m;
  s.elevation_m = 12.5;
  s.heart_rate_bpm = heart;
  return s;
}

RideBlock tcx_block(std::int64_t started_t_s, std::int64_t extent_s, bool resting = false) {
  RideBlock b;
  b.started_t_s = started_t_s;
  b.extent_s = extent_s;
  b.resting = resting;
  return b;
}

// Matches on the start of a line and returns whole lines in document order, without their newline.
// It relies on the writer putting each element being checked at the start of its own line, so a
// change to the line breaks would empty these results.
std::vector<std::string> lines_with(const std::string& document, std::string_view start) {
  std::vector<std::string> out;
  std::istringstream in(document);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(start)) out.push_back(line);
  }
  return out;
}

// The distance line of every lap, in order.
std::vector<std::string> lap_distances(const std::string& document) {
  std::vector<std::string> out;
  std::istringstream in(document);
  // The flag is set by the previous line, so what gets pushed is the line right after each lap's
  // total time. Searching for <DistanceMeters> instead would also collect the distance of each
  // track point.
  bool next = false;
  for (std::string line; std::getline(in, line);) {
    if (next) out.push_back(line);
    next = line.starts_with("<TotalTimeSeconds>");
  }
  return out;
}

// Stops just before the activity's Id, the first element that depends on the ride's start.
const char* const head =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<TrainingCenterDatabase xmlns=\"http://www.garmin.com/xmlschemas/TrainingCenterDatabase/v2\" "
    "xmlns:ns3=\"http://www.garmin.com/xmlschemas/ActivityExtension/v2\">\n"
    "<Activities>\n<Activity Sport=\"Biking\">\n";

// Compares the whole document, so it pins the element order and the final newline as well as the
// values. Without samples there is still one lap with an empty track, and the heart-rate elements
// are absent rather than zero.
TEST(Tcx, AnEmptyRideIsOneEmptyLap) {
  std::string expected = head;
  expected +=
      "<Id>1970-01-01T00:00:00Z</Id>\n<Notes>Empty</Notes>\n"
      "<Lap StartTime=\"1970-01-01T00:00:00Z\">\n<TotalTimeSeconds>0</TotalTimeSeconds>\n"
      "<DistanceMeters>0</DistanceMeters>\n<Calories>0</Calories>\n<Intensity>Active</Intensity>\n"
      "<TriggerMethod>Manual</TriggerMethod>\n<Track>\n</Track>\n</Lap>\n"
      "</Activity>\n</Activities>\n</TrainingCenterDatabase>\n";
  EXPECT_EQ(write_tcx("Empty", 0, {}, {}), expected);
}

TEST(Tcx, TrackPointsWithAndWithoutHeartRate) {
  // The first sample has a heart rate and the second has none. In the second expected text the
  // cadence therefore follows the distance directly, with no empty heart-rate element between
  // them. A point's time is the ride's start plus its t_s, so t_s 1 gives 22:13:21 from a start of
  // 22:13:20.
  const RideSample samples[] = {tcx_sample(0, 0.0, 120), tcx_sample(1, 7.25)};
  const std::string document = write_tcx("R", 1'700'000'000, samples, {});
  EXPECT_NE(document.find("<Trackpoint>\n<Time>2023-11-14T22:13:20Z</Time>\n<AltitudeMeters>12.5</AltitudeMeters>\n"
                          "<DistanceMeters>0</DistanceMeters>\n<HeartRateBpm><Value>120</Value></HeartRateBpm>\n"
                          "<Cadence>90</Cadence>\n<Extensions>\n<ns3:TPX>\n<ns3:Watts>200</ns3:Watts>\n</ns3:TPX>\n"
                          "</Extensions>\n</Trackpoint>\n"),
            std::string::npos)
      << document;
  EXPECT_NE(document.find("<Time>2023-11-14T22:13:21Z</Time>\n<AltitudeMeters>12.5</AltitudeMeters>\n"
                          "<DistanceMeters>7.25</DistanceMeters>\n<Cadence>90</Cadence>\n"),
            std::string::npos)
      << document;
  // The lap's time is the span between its samples, 1 - 0 = 1, and not the number of samples,
  // which is 2.
  EXPECT_EQ(lines_with(document, "<TotalTimeSeconds>"), std::vector<std::string>{"<TotalTimeSeconds>1</TotalTimeSeconds>"});
}

TEST(Tcx, HeartRateAverageRoundsHalfUp) {
  // 201 / 2 = 100.5 goes up to 101, while 301 / 3 = 100.33 goes down to 100. The pair of 255s adds
  // up to 510, which would wrap if the sum were kept in the 8 bits of a single rate.
  const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases{
      {{100, 101}, "101"}, {{100, 100, 101}, "100"}, {{255, 255}, "255"}};
  for (const auto& [rates, average] : cases) {
    std::vector<RideSample> samples;
    for (std::size_t i = 0; i < rates.size(); ++i) samples.push_back(tcx_sample(static_cast<std::uint32_t>(i), 0, rates[i]));
    samples.push_back(tcx_sample(99, 0));  // a sample without a rate does not count
    const std::string document = write_tcx("R", 0, samples, {});
    EXPECT_EQ(lines_with(document, "<AverageHeartRateBpm>"),
              std::vector<std::string>{"<AverageHeartRateBpm><Value>" + average + "</Value></AverageHeartRateBpm>"});
  }
}

TEST(Tcx, WorkoutBlocksBecomeLapsAndEmptyOnesAreLeftOut) {
  std::vector<RideSample> samples;
  // Twelve samples, 100 s and 200 m apart, ending at t = 1100 with 2200 m. Regular steps make each
  // lap's figures easy to work out by hand.
  for (std::uint32_t t = 0; t <= 1100; t += 100) samples.push_back(tcx_sample(t, t * 2.0));
  // The first block starts at 300, so the samples before it have no block of their own. They join
  // the first lap and take its resting flag, which is why that lap starts at the ride's start.
  const RideBlock blocks[] = {tcx_block(300, 300, true), tcx_block(600, 300)};
  const std::string document = write_tcx("R", 1000, samples, blocks);
  // [0, 600) resting as its block, [600, 900), then the rest of the ride.
  EXPECT_EQ(lines_with(document, "<Lap "),
            (std::vector<std::string>{"<Lap StartTime=\"1970-01-01T00:16:40Z\">",
                                      "<Lap StartTime=\"1970-01-01T00:26:40Z\">",
                                      "<Lap StartTime=\"1970-01-01T00:31:40Z\">"}));
  // A lap's time runs from its first to its last sample, not to the block's end. The first lap
  // holds 0 to 500, the second 600 to 800 and the last 900 to 1100, giving 500, 200 and 200.
  EXPECT_EQ(lines_with(document, "<TotalTimeSeconds>"),
            (std::vector<std::string>{"<TotalTimeSeconds>500</TotalTimeSeconds>",
                                      "<TotalTimeSeconds>200</TotalTimeSeconds>",
                                      "<TotalTimeSeconds>200</TotalTimeSeconds>"}));
  EXPECT_EQ(lines_with(document, "<Intensity>"),
            (std::vector<std::string>{"<Intensity>Resting</Intensity>", "<Intensity>Active</Intensity>",
                                      "<Intensity>Active</Intensity>"}));
  // Lap distances add up to the ride's.
  EXPECT_EQ(lap_distances(document),
            (std::vector<std::string>{"<DistanceMeters>1000</DistanceMeters>", "<DistanceMeters>600</DistanceMeters>",
                                      "<DistanceMeters>600</DistanceMeters>"}));

  // A block holding no samples gives no lap; the next counts from the last written.
  const RideSample sparse[] = {tcx_sample(0, 0.0), tcx_sample(100, 50.0), tcx_sample(700, 400.0)};
  // The first block holds the samples at 0 and 100, and the next two hold none. The sample at 700
  // lies past the last block, at 600, so it forms the closing lap alone: its time is 0 and its
  // distance is 400 - 50 = 350.
  const RideBlock gap[] = {tcx_block(0, 200), tcx_block(200, 300), tcx_block(500, 100)};
  const std::string skipped = write_tcx("R", 0, sparse, gap);
  EXPECT_EQ(lines_with(skipped, "<Lap ").size(), 2u);
  EXPECT_EQ(lines_with(skipped, "<TotalTimeSeconds>"),
            (std::vector<std::string>{"<TotalTimeSeconds>100</TotalTimeSeconds>",
                                      "<TotalTimeSeconds>0</TotalTimeSeconds>"}));
  EXPECT_EQ(lap_distances(skipped), (std::vector<std::string>{"<DistanceMeters>50</DistanceMeters>",
                                                               "<DistanceMeters>350</DistanceMeters>"}));
}

TEST(Tcx, NamesAreEscapedAndNumbersAndTimesWrittenPlainly) {
  // Covers the five characters XML reserves, and shows that the bytes of a non-ASCII letter pass
  // through unchanged.
  EXPECT_EQ(xml_escape("\"Tom & Jerry's\" <ride> é"), "&quot;Tom &amp; Jerry&apos;s&quot; &lt;ride&gt; é");
  EXPECT_NE(write_tcx("a<b", 0, {}, {}).find("<Notes>a&lt;b</Notes>\n"), std::string::npos);

  // The less usual times are one second before the epoch, where the day must round down and not
  // towards zero, the leap day of a century year that does have one, and the last second with a
  // four-digit year.
  const std::vector<std::pair<std::int64_t, std::string>> times{
      {0, "1970-01-01T00:00:00Z"},
      {1'700'000'000, "2023-11-14T22:13:20Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {951'825'600, "2000-02-29T12:00:00Z"},
      {253'402'300'799, "9999-12-31T23:59:59Z"}};
  for (const auto& [at, text] : times) EXPECT_EQ(tcx_timestamp(at), text) << at;

  // Whole numbers lose their decimal point and tiny ones are written out without an exponent.
  const std::vector<std::pair<double, std::string>> numbers{
      {12.5, "12.5"},
      {100.0, "100"},
      {0.0000001, "0.0000001"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"}};
  for (const auto& [value, text] : numbers) {
    const RideSample one[] = {tcx_sample(0, value)};
    // The first match is the lap's own distance, because it is written ahead of the track. With a
    // single sample the lap distance equals that sample's distance, so the value reaches the text
    // without arithmetic that could change it.
    EXPECT_EQ(lines_with(write_tcx("R", 0, one, {}), "<DistanceMeters>").front(),
              "<DistanceMeters>" + text + "</DistanceMeters>");
  }
}

}  // namespace
}  // namespace kestrun::client
