// Heart Rate Measurement frames, and the simulated monitor that plays its
// captured script one frame a step.
#include "kestrun/hardware/simulated.hpp"

#include "kestrun/hardware/heart_rate_measurement.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kestrun::hardware {
namespace {

using ::testing::ElementsAre;

// The defaults describe a bare frame: no intervals, no energy, no contact information. The
// intervals come before the energy here, but after it in the struct.
HeartRateMeasurement measured(std::uint16_t simulated_bpm, std::vector<std::uint16_t> rr = {},
                              std::optional<std::uint16_t> energy = std::nullopt,
                              SensorContact contact = SensorContact::NotSupported) {
  return HeartRateMeasurement{simulated_bpm, energy, std::move(rr), contact};
}

// ------------------------------------------------------------ the parser

TEST(HeartRateMeasurementFrames, WellFormedFramesDecode) {
  struct Case {
    const char* what;
    Bytes frame;
    HeartRateMeasurement expected;
  };
  // Numbers are little-endian and intervals keep the units of the frame: 0x0e, 0x04 is 0x040e, or
  // 1038. With flags 0x18 the energy comes first, 0x34, 0x12 being 0x1234, and the pairs after it
  // are 1024 and 1023. A rate of 0 decodes as well, since the parser does not judge whether a rate
  // is usable.
  const std::vector<Case> cases = {
      {"the script's first frame", {0x10, 0x40, 0x0e, 0x04}, measured(64, {1038})},
      {"8-bit rate alone", {0x00, 72}, measured(72)},
      {"16-bit rate", {0x01, 0x2C, 0x01}, measured(300)},
      {"energy then two RR intervals", {0x18, 90, 0x34, 0x12, 0x00, 0x04, 0xff, 0x03},
       measured(90, {1024, 1023}, 0x1234)},
      {"RR flag with no intervals", {0x10, 70}, measured(70)},
      {"bytes after the rate without the RR flag are ignored", {0x00, 70, 1, 2, 3}, measured(70)},
      {"contact supported and detected", {0x06, 80}, measured(80, {}, std::nullopt, SensorContact::Detected)},
      {"contact supported, not detected", {0x04, 80},
       measured(80, {}, std::nullopt, SensorContact::SupportedNotDetected)},
      {"bit 1 without bit 2 means no contact information", {0x02, 80}, measured(80)},
      {"a rate of 0", {0x00, 0}, measured(0)},
  };
  for (const auto& c : cases) {
    auto parsed = parse_heart_rate_measurement(c.frame);
    ASSERT_TRUE(parsed) << c.what << ": " << parsed.error().text();
    EXPECT_EQ(*parsed, c.expected) << c.what;
  }
}

TEST(HeartRateMeasurementFrames, BrokenFramesAreRefusedWithTheirError) {
  struct Case {
    const char* what;
    Bytes frame;
    HeartRateFrameError::Kind kind;
  };
  using K = HeartRateFrameError::Kind;
  // Each field that the flags announce must be there in full. The odd-byte error concerns only
  // what is left after the rate when the RR flag is set: in {0x11, 0x48, 0x00, 0x01, 0x02, 0x03}
  // two bytes are the rate and three remain. Without that flag, three trailing bytes are accepted,
  // as the test above shows.
  const std::vector<Case> cases = {
      {"empty", {}, K::TooShort},
      {"flags alone", {0x00}, K::TooShort},
      {"16-bit rate cut short", {0x01, 0x48}, K::TooShort},
      {"energy flag with two bytes in all", {0x08, 0x48}, K::TooShort},
      {"energy cut short", {0x08, 0x48, 0x01}, K::TooShort},
      {"16-bit rate and three RR bytes", {0x11, 0x48, 0x00, 0x01, 0x02, 0x03}, K::OddRrIntervalBytes},
      {"one RR byte", {0x10, 0x48, 0x01}, K::OddRrIntervalBytes},
  };
  for (const auto& c : cases) {
    auto parsed = parse_heart_rate_measurement(c.frame);
    ASSERT_FALSE(parsed) << c.what;
    EXPECT_EQ(parsed.error().kind, c.kind) << c.what;
  }
  // The strap's notification task logs these same texts in its warnings, so a change of wording
  // breaks the tests of both.
  EXPECT_EQ(HeartRateFrameError::too_short().text(), "heart rate measurement frame is shorter than its flags declare");
  EXPECT_EQ(HeartRateFrameError::odd_rr_interval_bytes().text(),
            "heart rate measurement frame has an odd number of RR-interval bytes");
  EXPECT_EQ(HeartRateFrameError::too_short().debug_name(), "TooShort");
  EXPECT_EQ(HeartRateFrameError::odd_rr_interval_bytes().debug_name(), "OddRrIntervalBytes");
}

TEST(HeartRateMeasurementFrames, OnlyARateOfOneTo255WithContactOrNoContactInformationIsUsable) {
  EXPECT_EQ(usable_heart_rate(measured(64)), 64);
  EXPECT_EQ(usable_heart_rate(measured(1)), 1);
  EXPECT_EQ(usable_heart_rate(measured(255)), 255);
  // A reading keeps the rate in one byte, so 256 has to be refused and not cut down to 0.
  EXPECT_EQ(usable_heart_rate(measured(256)), std::nullopt);
  EXPECT_EQ(usable_heart_rate(measured(0)), std::nullopt);
  EXPECT_EQ(usable_heart_rate(measured(80, {}, std::nullopt, SensorContact::Detected)), 80);
  // The same 80 that passes with contact detected is refused once the sensor reports that it has
  // lost the skin.
  EXPECT_EQ(usable_heart_rate(measured(80, {}, std::nullopt, SensorContact::SupportedNotDetected)), std::nullopt);
}

// ------------------------------------------------------ captured frames

TEST(CapturedFrames, HexadecimalBytesSeparatedByWhiteSpace) {
  EXPECT_EQ(captured_frame_bytes("10 40 0e 04"), (Bytes{0x10, 0x40, 0x0e, 0x04}));
  // Split at white space, this is FF, +0a, 0 and 00ff. Either letter case, one leading plus, a
  // single digit and leading zeros are all accepted.
  EXPECT_EQ(captured_frame_bytes("  FF\t+0a\n0 00ff "), (Bytes{0xff, 0x0a, 0x00, 0xff}));
  EXPECT_EQ(captured_frame_bytes(""), Bytes{});
  EXPECT_EQ(captured_frame_bytes("   "), Bytes{});
  // It is the value and not the length that rules out "100": it is 256, while the longer "00ff"
  // above still fits a byte. A second plus, a minus sign and a 0x prefix are refused too.
  for (const char* broken : {"1g", "100", "-1", "+", "++1", "0x10", "10,40", "ÿ"}) {
    auto bytes = captured_frame_bytes(broken);
    ASSERT_FALSE(bytes) << broken;
    EXPECT_EQ(bytes.error().text(), "valid hex byte in a captured frame");
  }
}

TEST(CapturedFrames, EveryScriptedFrameIsAValidMeasurementOfTheRecordedKind) {
  for (std::size_t step = 0; step < captured_heart_rate_frames.size(); ++step) {
    auto bytes = captured_frame_bytes(captured_heart_rate_frames[step]);
    ASSERT_TRUE(bytes) << step;
    ASSERT_FALSE(bytes->empty());
    // Flags 0x10 mean an 8-bit rate with RR intervals and nothing else, which is why the energy
    // and contact checks below expect nothing.
    EXPECT_EQ(bytes->front(), 0x10) << step;
    auto parsed = parse_heart_rate_measurement(*bytes);
    ASSERT_TRUE(parsed) << step << ": " << parsed.error().text();
    EXPECT_GE(parsed->heart_rate_bpm, 62) << step;
    EXPECT_LE(parsed->heart_rate_bpm, 73) << step;
    EXPECT_THAT(parsed->rr_intervals.size(), ::testing::AllOf(::testing::Ge(1u), ::testing::Le(2u))) << step;
    EXPECT_EQ(parsed->energy_expended_kj, std::nullopt);
    EXPECT_EQ(parsed->sensor_contact, SensorContact::NotSupported);
  }
  // Ties three steps to exact rates, so that a reordered script is noticed. Steps 0 and 20 are
  // played again by the simulated source below.
  EXPECT_EQ(parse_heart_rate_measurement(*captured_frame_bytes(captured_heart_rate_frames[0])), measured(64, {1038}));
  EXPECT_EQ(parse_heart_rate_measurement(*captured_frame_bytes(captured_heart_rate_frames[3]))->heart_rate_bpm, 62);
  EXPECT_EQ(parse_heart_rate_measurement(*captured_frame_bytes(captured_heart_rate_frames[20]))->heart_rate_bpm, 73);
}

// ------------------------------------------------------ the simulated source

std::vector<HeartRateReading> simulated_drain(runtime::BroadcastReceiver<HeartRateReading>& receiver) {
  // Any error ends the loop, a lag notice included, so a test that expects to lag has to take that
  // notice off first.
  std::vector<HeartRateReading> out;
  while (auto r = receiver.try_recv()) out.push_back(*r);
  return out;
}

HeartRateReading simulated_bpm(std::uint8_t value) { return HeartRateReading{value}; }

TEST(SimulatedHeartRate, EachNewStepPlaysOneFrameAndTheScriptWraps) {
  auto source = simulated_heart_rate_frames();
  auto readings = source.subscribe();
  // Step 0 must play although it is the lowest number: before the first frame the last step is
  // unset, not 0.
  source.next_frame(0);
  EXPECT_THAT(simulated_drain(readings), ElementsAre(simulated_bpm(64)));

  source.next_frame(5);
  source.next_frame(5);
  EXPECT_THAT(simulated_drain(readings), ElementsAre(simulated_bpm(63))) << "a repeated step plays once";

  // Steps may jump ahead or go back. Step 20 plays after 65, and 5 plays again after 20, because a
  // step is skipped only when it equals the one just before it.
  source.next_frame(65);
  source.next_frame(20);
  source.next_frame(5);
  EXPECT_THAT(simulated_drain(readings), ElementsAre(simulated_bpm(63), simulated_bpm(73), simulated_bpm(63)));
  EXPECT_EQ(source.last_step(), 5u);
}

TEST(SimulatedHeartRate, WithNobodySubscribedTheStepStillAdvances) {
  auto source = simulated_heart_rate_frames();
  EXPECT_EQ(source.last_step(), std::nullopt);
  // Nobody receives this frame, yet the step counts as played.
  source.next_frame(7);
  EXPECT_EQ(source.last_step(), 7u);

  // A later subscriber sees only what is played after it came.
  auto readings = source.subscribe();
  // Step 7 is already the last step, so the new subscriber does not get it replayed and hears
  // nothing before step 8.
  source.next_frame(7);
  EXPECT_TRUE(simulated_drain(readings).empty());
  source.next_frame(8);
  EXPECT_THAT(simulated_drain(readings), ElementsAre(simulated_bpm(64)));
}

TEST(SimulatedHeartRate, AReceiverFarBehindLosesTheOldestReadings) {
  auto source = simulated_heart_rate_frames();
  auto readings = source.subscribe();
  // Nothing is received during these 70 steps, so the receiver falls behind. The 6 oldest readings
  // are overwritten and the 64 that fit the capacity remain.
  for (std::uint64_t step = 0; step < 70; ++step) source.next_frame(step);
  auto first = readings.try_recv();
  // The loss is reported before any reading is handed out. That one error carries the count, and
  // the receiver then goes on with the oldest reading still kept.
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), runtime::RecvError::lagged(6));
  EXPECT_EQ(simulated_drain(readings).size(), simulated_readings_capacity);
}

TEST(SimulatedHeartRate, ScriptedFramesGiveReadingsAsAStrapsWould) {
  // A source over frames of its own shows the same reading rule as the strap.
  SimulatedHeartRate source({{0x06, 80}, {0x04, 80}, {0x00, 0}, {0x01, 0x2C, 0x01}});
  auto readings = source.subscribe();
  // Only the first frame has a usable rate. The others fail for three different reasons, contact
  // lost, a rate of 0 and a rate of 300, and each still plays as an empty reading, so there is one
  // reading for each step.
  for (std::uint64_t step = 0; step < 4; ++step) source.next_frame(step);
  EXPECT_THAT(simulated_drain(readings), ElementsAre(simulated_bpm(80), HeartRateReading{}, HeartRateReading{}, HeartRateReading{}));
}

}  // namespace
}  // namespace kestrun::hardware
