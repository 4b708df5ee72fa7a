// The preview rider's seek and tick arithmetic, its gradient along the
// profile, and the snapshot's exact bytes.
#include "kestrun/client/worlds/preview_bridge.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kestrun/wire/write.hpp"

namespace kestrun::client {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// A level road at 100 m height from 0 to the given length; two points are enough for one segment.
PreviewPlayback route(double length_m) { return PreviewPlayback{{{0, 100}, {length_m, 100}}}; }

TEST(PreviewBridge, ThirtySixKmhIsOneMetreATickAndTheEndHoldsWhileTimeGoes) {
  PreviewPlayback state = route(100);
  // 36 km/h is 10 m/s, so a tick of 0.1 s covers 1 m.
  advance_playback(state, 0.1, 36);
  EXPECT_DOUBLE_EQ(state.distance, 1);
  EXPECT_DOUBLE_EQ(state.speed, 10);
  // Ninety-nine more ticks make a hundred. The sum of many steps is compared with a tolerance,
  // since rounding adds up.
  for (int tick = 1; tick < 100; ++tick) advance_playback(state, 0.1, 36);
  EXPECT_NEAR(state.distance, 100, 1e-9);
  // Twenty ticks past the end hold the distance at exactly 100 and set the speed to 0, while time
  // runs on: 120 ticks of 0.1 s are 12 s.
  for (int tick = 0; tick < 20; ++tick) advance_playback(state, 0.1, 36);
  EXPECT_EQ(state.distance, 100);
  EXPECT_EQ(state.speed, 0);
  EXPECT_NEAR(state.t, 12, 1e-9);
}

TEST(PreviewBridge, SpeedsThatAreNotAboveZeroOrNotFiniteStandStill) {
  for (double kmh : {-5.0, 0.0, NaN, INF, -INF}) {
    PreviewPlayback state = route(100);
    // Starts with a speed of 4, so the test sees it set to 0 and not merely left alone. The tick
    // still counts in t.
    state.distance = 30;
    state.speed = 4;
    advance_playback(state, 0.1, kmh);
    EXPECT_EQ(state.distance, 30) << kmh;
    EXPECT_EQ(state.speed, 0) << kmh;
    EXPECT_DOUBLE_EQ(state.t, 0.1) << kmh;
  }
}

TEST(PreviewBridge, ASeekIsClampedStopsAtTheEndAndIgnoresNaN) {
  struct Case {
    double to, distance, speed;
  };
  // Out of range is clamped: -5 becomes 0 and 200 becomes 100. Reaching the end stops the rider;
  // anywhere else the speed of 3 stays. Infinity is ignored as NaN is, leaving 50, and is not
  // clamped to the end.
  for (const Case& c : {Case{-5, 0, 3}, Case{40, 40, 3}, Case{200, 100, 0}, Case{100, 100, 0}, Case{NaN, 50, 3},
                        Case{INF, 50, 3}}) {
    PreviewPlayback state = route(100);
    state.distance = 50;
    state.speed = 3;
    seek_playback(state, c.to);
    EXPECT_EQ(state.distance, c.distance) << c.to;
    EXPECT_EQ(state.speed, c.speed) << c.to;
    EXPECT_EQ(state.t, 0) << c.to;
  }
}

TEST(PreviewBridge, AnEmptyProfileStaysAtZeroWithGradientZero) {
  PreviewPlayback state;
  // Without points there is no length to ride and no segment to take a gradient from; neither call
  // may move the rider or index into the list.
  advance_playback(state, 0.1, 36);
  seek_playback(state, 10);
  EXPECT_EQ(state.distance, 0);
  EXPECT_EQ(state.speed, 0);
  EXPECT_EQ(bridge_rider_json(state, 1, 0, 0).find("gradient")->as_f64(), 0);
}

TEST(PreviewBridge, TheGradientIsTheSegmentsAtThePlaybackDistance) {
  PreviewPlayback state{{{0, 100}, {100, 105}, {200, 105}}};
  struct Case {
    double at, gradient;
  };
  // A rise of 5 m over 100 m is a gradient of 5, so it is in per cent. At exactly 100 the next
  // segment counts, giving 0. Before the start the first segment is used, past the end the last.
  for (const Case& c : {Case{0, 5}, Case{50, 5}, Case{99.9, 5}, Case{100, 0}, Case{150, 0}, Case{200, 0}, Case{250, 0},
                        Case{-10, 5}}) {
    state.distance = c.at;
    // The rider's own distance does not matter: the playback's does.
    EXPECT_NEAR(bridge_rider_json(state, 3, 999, 0).find("gradient")->as_f64(), c.gradient, 1e-9) << c.at;
  }
  // One point makes no segment, so the gradient is 0.
  PreviewPlayback one{{{10, 100}}};
  EXPECT_EQ(bridge_rider_json(one, 1, 0, 0).find("gradient")->as_f64(), 0);
}

TEST(PreviewBridge, TheFirstSnapshotAtThirtySixKmhByteForByte) {
  PreviewPlayback state = route(100);
  advance_playback(state, 0.1, 36);
  // The text is compared whole, so the order of the keys and the form of numbers count too: 1.0
  // for a distance, 0 for a cadence.
  EXPECT_EQ(wire::to_json_text(bridge_snapshot(state, false)),
            R"({"average_power_w":null,"distance_ridden_m":1.0,"draft_cut":null,"draft_saved_w":null,)"
            R"("riders":[{"cadence_rpm":0,"distance_m":1.0,"gradient":0.0,"id":1,"offset":0.35,"power_w":0,)"
            R"("speed_ms":10.0}],"self_id":1,"t":0.1})");
}

TEST(PreviewBridge, CheckRidersStandAheadOnlyWithinTheRoute) {
  PreviewPlayback state{{{0, 100}, {200, 100}}};
  state.distance = 150;
  // With the check riders off, the snapshot holds the rider alone.
  const wire::Value off = bridge_snapshot(state, false);
  EXPECT_EQ(off.find("riders")->as_array().size(), 1u);
  const wire::Value on = bridge_snapshot(state, true);
  const auto& riders = on.find("riders")->as_array();
  // From 150 the two stand at 170 and 190, 20 m and 40 m ahead, and none is placed beyond the 200
  // m of the route.
  ASSERT_EQ(riders.size(), 3u);
  EXPECT_EQ(riders[1].find("id")->as_u64(), 2u);
  EXPECT_EQ(riders[1].find("distance_m")->as_f64(), 170);
  EXPECT_EQ(riders[1].find("speed_ms")->as_f64(), 0);
  EXPECT_EQ(riders[2].find("id")->as_u64(), 3u);
  EXPECT_EQ(riders[2].find("distance_m")->as_f64(), 190);
}

TEST(PreviewBridge, NumbersThatAreNotFiniteAreWrittenAsNull) {
  PreviewPlayback state = route(100);
  // JSON has no way to write NaN or infinity, so they must come out as null for the text to stay
  // readable. The "t" key is written last, which is why the end of the text is checked.
  state.t = NaN;
  state.speed = INF;
  const std::string text = wire::to_json_text(bridge_snapshot(state, false));
  EXPECT_NE(text.find(R"("speed_ms":null)"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(R"("t":null})")) << text;
}

}  // namespace
}  // namespace kestrun::client
