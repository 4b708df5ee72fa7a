// The camera track read from text and checked: the cases in
// cases/camera_track.jsonl (a valid two-frame track mutated once a row),
// and the checks of numbers no JSON text can hold.
#include "kestrun/footage/camera_track.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "kestrun/testing/record_cases.hpp"

namespace kestrun::footage {
namespace {

using kestrun::testing::CaseRecord;
constexpr auto camera_track_footage = wire::Profile::footage;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// The loader's result: the track written back, or the error's text.
std::string loaded(std::string_view text) {
  // Either the track as JSON or the error's text. Callers tell them apart by the text itself, as
  // the huge value test does by its first character.
  auto got = CameraTrack::load(text);
  return got ? wire::to_json_text(*got) : got.error().text();
}

// The loader's entry goes through CameraTrack::load. The others read a record alone, so a fault in
// one part can be tested without a whole track around it.
constexpr CaseRecord kCameraTrackRecords[] = {
    {"CameraTrack::load", &loaded, &loaded},
    testing::case_record<CameraTrack, camera_track_footage>("CameraTrack"),
    testing::case_record<Lens, camera_track_footage>("Lens"),
    testing::case_record<ViewDirection, camera_track_footage>("ViewDirection"),
    testing::case_record<LayerSize, camera_track_footage>("LayerSize"),
    testing::case_record<TrackedFrame, camera_track_footage>("TrackedFrame"),
};

constexpr const char* kCameraTrackCases = "libs/footage/tests/cases/camera_track.jsonl";

KESTRUN_CASE_FILE_TESTS(CameraTrackReading, CameraTrackText, CameraTrackTree, kCameraTrackCases, kCameraTrackRecords);

// The smallest useful track: two frames, so that order between frames can be tested. Time goes
// from 0 to 0.5 and distance from 0 to 4, both strictly increasing, and both rotations have length
// 1. A change made to it should be the only fault.
CameraTrack valid() {
  CameraTrack t;
  t.lens = PinholeLens{1920, 1080, 1000, 1000, 960, 540, 0, 0, 0, 0};
  t.layer_size = {640, 360};
  t.lighting = {{0, 180, 30, 2.6, 0.5, 5500, 1.4}};
  t.draw_range = {{0, 60, 8}};
  t.frames = {{0, 0, {0, 0, 1.2}, {1, 0, 0, 0}, 0, 0, 3}, {0.5, 4, {4, 0, 1.2}, {1, 0, 0, 0}, 0.1, 0, 3}};
  return t;
}

// Each case changes a fresh valid track in memory and calls validate directly, because NaN and
// infinity have no JSON spelling. Where two faults are set at once, the expected text fixes which
// check speaks first.
TEST(CameraTrackValidate, NumbersNoTextHolds) {
  struct Case {
    const char* what;
    std::function<void(CameraTrack&)> change;
    std::string expect;
  };
  // The reference return type is needed: with a deduced type the lambda would return a copy and
  // the change would be lost. std::get throws if the lens is of another kind, so valid() must keep
  // giving a PinholeLens.
  auto lens = [](CameraTrack& t) -> PinholeLens& { return std::get<PinholeLens>(t.lens); };
  const Case cases[] = {
      {"valid", [](CameraTrack&) {}, "passes"},
      {"NaN road width", [](CameraTrack& t) { t.frames[1].road_width_m = nan; },
       "a width must be positive and finite, got NaN m (frame 1)"},
      {"infinite road width", [](CameraTrack& t) { t.frames[0].road_width_m = inf; },
       "a width must be positive and finite, got inf m (frame 0)"},
      {"subnormal road width",
       [](CameraTrack& t) { t.frames[0].road_width_m = std::numeric_limits<double>::denorm_min(); }, "passes"},
      {"NaN position", [](CameraTrack& t) { t.frames[1].position_m[2] = nan; },
       "a number is not finite (frame position)"},
      {"infinite rotation", [](CameraTrack& t) { t.frames[0].rotation[3] = -inf; },
       "a number is not finite (frame rotation)"},
      {"NaN time", [](CameraTrack& t) { t.frames[0].t_s = nan; }, "a number is not finite (frame)"},
      {"infinite road height", [](CameraTrack& t) { t.frames[0].road_height_m = inf; },
       "a number is not finite (frame)"},
      {"frame before position", [&](CameraTrack& t) {
         // The position and a plain number of the same frame are both NaN. The expected text says
         // frame and not frame position, so the frame's plain numbers are tested before its
         // position.
         t.frames[0].position_m[0] = nan;
         t.frames[0].road_centre_offset_m = nan;
       },
       "a number is not finite (frame)"},
      {"NaN in the lens", [&](CameraTrack& t) { lens(t).k2 = nan; }, "a number is not finite (lens)"},
      {"infinite focal length", [&](CameraTrack& t) { lens(t).fy = inf; }, "a number is not finite (lens)"},
      {"NaN lighting", [](CameraTrack& t) { t.lighting[0].intensity = nan; }, "a number is not finite (lighting)"},
      {"NaN lighting time", [](CameraTrack& t) { t.lighting[0].at_s = nan; }, "a number is not finite (lighting)"},
      {"infinite draw range", [](CameraTrack& t) { t.draw_range[0].ahead_m = inf; },
       "a number is not finite (draw range)"},
      {"NaN frame beside a later fault", [](CameraTrack& t) {
         // Frame 0 has the NaN and frame 1 a rotation of length 2. The NaN in the earlier frame is
         // the fault reported.
         t.frames[0].distance_m = nan;
         t.frames[1].rotation = {2, 0, 0, 0};
       },
       "a number is not finite (frame)"},
      {"rotation before order", [](CameraTrack& t) {
         // The rotation (2, 0, 0, 0) has length 2, and the time 0 does not come after frame 0's
         // time 0. The rotation is reported, so it is tested before the order of the times.
         t.frames[1].rotation = {2, 0, 0, 0};
         t.frames[1].t_s = 0;
       },
       "frame 1: the rotation is not a unit quaternion (length 2)"},
  };
  for (const Case& c : cases) {
    // A new track for each case, so that no change carries over into the next one.
    CameraTrack t = valid();
    c.change(t);
    auto ok = CameraTrack::validate(t);
    EXPECT_EQ(ok ? "passes" : ok.error().text(), c.expect) << c.what;
  }
  CameraTrack t = valid();
  // An equal distance is already refused, not just a smaller one. The error holds the frame's
  // index, its own value and the previous frame's: {1, 0, 0}.
  t.frames[1].distance_m = 0;
  EXPECT_EQ(CameraTrack::validate(t).error(), (FootageError{errors::DistanceNotIncreasing{1, 0, 0}}));
  // Starting again from valid() puts the distance back to 4, so the time is the only fault left.
  // Here {1, -1, 0} reads as frame 1 at -1 s after a frame at 0 s.
  t = valid();
  t.frames[1].t_s = -1;
  EXPECT_EQ(CameraTrack::validate(t).error(), (FootageError{errors::TimeNotIncreasing{1, -1, 0}}));
}

// All the opening brackets, then as many closing ones: nested(2) gives [[]], a valid JSON array
// inside an array.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// An unknown key holding a million nested arrays must not change the track. A reader that used one
// call per level could run out of stack here, so skipping must not depend on the depth.
TEST(CameraTrackReading, AHugeUnknownValueIsSkipped) {
  // The reference result, from a track with no unknown key and with both frames in array form.
  const std::string track = loaded(R"({"version": 4, "lens": {"kind": "pinhole", "width_px": 1920, "height_px": 1080,
    "fx": 1000, "fy": 1000, "cx": 960, "cy": 540, "k1": 0, "k2": 0, "p1": 0, "p2": 0},
    "layer_size": {"width_px": 640, "height_px": 360}, "view": {"kind": "fixed"},
    "lighting": [[0, 180, 30, 2.6, 0.5, 5500, 1.4]], "draw_range": [[0, 60, 8]],
    "frames": [[0, 0, [0, 0, 1.2], [1, 0, 0, 0], 0, 0, 3], [0.5, 4, [4, 0, 1.2], [1, 0, 0, 0], 0.1, 0, 3]]})");
  // loaded also returns error texts, and two equal errors would pass the comparison below. A first
  // character of { shows that the reference is a written track.
  ASSERT_EQ(track.front(), '{') << track;
  const std::string deep = nested(1'000'000);
  // Each entry ends at a point where another member follows, so a key and a comma can be put in.
  // The five places are the layer size, a frame, the top level, the lens and the view.
  for (const char* at : {R"("layer_size": {)", R"("frames": [{"t_s": 0, )", R"("version": 4, )",
                         R"("lens": {"kind": "pinhole", )", R"("view": {)"}) {
    // Frame 0 is in object form here because an unknown key needs an object to sit in. The values
    // equal the reference's, so both forms of a frame must load as the same track. The entries of
    // the list above must match this text character for character.
    std::string text = R"({"version": 4, "lens": {"kind": "pinhole", "width_px": 1920, "height_px": 1080,
      "fx": 1000, "fy": 1000, "cx": 960, "cy": 540, "k1": 0, "k2": 0, "p1": 0, "p2": 0},
      "layer_size": {"width_px": 640, "height_px": 360}, "view": {"kind": "fixed"},
      "lighting": [[0, 180, 30, 2.6, 0.5, 5500, 1.4]], "draw_range": [[0, 60, 8]],
      "frames": [{"t_s": 0, "distance_m": 0, "position_m": [0, 0, 1.2], "rotation": [1, 0, 0, 0],
        "road_height_m": 0, "road_centre_offset_m": 0, "road_width_m": 3},
        [0.5, 4, [4, 0, 1.2], [1, 0, 0, 0], 0.1, 0, 3]]})";
    std::string key = at;
    std::size_t place = text.find(key);
    // Stops if the text and the list no longer agree, because inserting at npos plus a length
    // would not hit the intended place.
    ASSERT_NE(place, std::string::npos) << at;
    // The inserted member ends in a comma and goes before the existing ones. The layer size, for
    // example, becomes {"deep": [[...]], "width_px": 640, ...}.
    text.insert(place + key.size(), R"("deep": )" + deep + ", ");
    EXPECT_EQ(loaded(text), track) << at;
  }
}

}  // namespace
}  // namespace kestrun::footage
