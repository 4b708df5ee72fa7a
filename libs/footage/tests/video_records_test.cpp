// The video reading's records read back from a command argument (a parsed
// value) with their complaints, and written compact, with the camera
// track's records and the check lines.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "footage_files.hpp"
#include "kestrun/footage/camera_track.hpp"
#include "kestrun/footage/process_check.hpp"
#include "kestrun/footage/video.hpp"
#include "kestrun/wire/text.hpp"

namespace kestrun::footage {
namespace {

// These tests pin exact JSON text in both directions. The reading half parses a text into a value
// tree, deserializes it into a record and writes it out again, so a good read and a complaint both
// come back as one string that a table row can hold. `kReading` is the sound base: `read_with`
// changes one key of it and `refusal` replaces its refusals list, so whatever differs in the
// result comes from that one change. The writing half serializes records built in code, and the
// last test joins both halves for one refusal of each kind.
constexpr const char* kReading =
    R"({"parts":[{"file_name":"GX010042.MP4","duration_s":20.0}],"duration_s":20.0,"width":3840,"height":2160,)"
    R"("frame_rate":59.94005994005994,"model":"HERO12","gps":true,"orientation":true,)"
    R"("gps_coverage":{"covered":0.45,"gaps":[{"from_s":9.0,"to_s":20.0}]},"gps_lock":{"from_s":0.0,"to_s":12.5},)"
    R"("stops":[{"from_s":8.0,"to_s":12.0}],"refusals":[]})";

// The reading with `key` set to the JSON `value` (or left out when null),
// read back: the reading written compact, or the complaint.
std::string read_with(const char* key, const char* value) {
  auto tree = wire::parse_value(kReading);
  EXPECT_TRUE(tree);
  // A null pointer removes the key, while the text "null" stores a JSON null. The two must stay
  // apart: without `stops` the complaint is a missing field, with a null `stops` it is an invalid
  // type.
  if (value == nullptr) {
    tree->erase(key);
  } else {
    auto v = wire::parse_value(value);
    EXPECT_TRUE(v) << value;
    tree->insert(key, std::move(*v));
  }
  auto got = VideoReading::deserialize(*tree);
  return got ? VideoReading::to_json_value(*got) : got.error().text();
}

// Takes the whole text instead of a change to `kReading`, for roots that are a list or a bare
// number. The text must be well-formed JSON, since the complaints compared here come from
// `deserialize` and not from the parser.
std::string read_json(const char* json) {
  auto tree = wire::parse_value(json);
  EXPECT_TRUE(tree) << json;
  auto got = VideoReading::deserialize(*tree);
  return got ? VideoReading::to_json_value(*got) : got.error().text();
}

// One refusal read back inside the reading: it written compact, or the
// complaint.
std::string refusal(const char* json) {
  auto tree = wire::parse_value(kReading);
  // `refusals` is a list, so the single refusal is wrapped in brackets and found again at index 0
  // after the read.
  auto v = wire::parse_value(std::string("[") + json + "]");
  EXPECT_TRUE(v) << json;
  tree->insert("refusals", std::move(*v));
  auto got = VideoReading::deserialize(*tree);
  if (!got) return got.error().text();
  std::string out;
  Refused::serialize(got->refusals.at(0), out);
  return out;
}

// Besides opening the expected complaints, this prefix tells the loop in `Keys` which rows expect
// a failure.
const std::string kVideoRecordsShape = "not readable as JSON of this shape: ";

// `kReading` is already in the written form (key order, no spaces, `20.0` rather than `20`), so
// comparing whole strings pins the order of the keys and the digits of each number,
// 59.94005994005994 included.
TEST(VideoReadingBack, TheWrittenFormReadsAsItStands) { EXPECT_EQ(read_json(kReading), kReading); }

TEST(VideoReadingBack, Keys) {
  struct Case {
    const char* key;
    const char* value;   // null: left out
    std::string result;  // a complaint, or a text the reading written back holds
  };
  // `model` and `gps_lock` may be absent or null and are written as null either way, while `stops`
  // and `refusals` have to be lists. 70000 is over the u16 limit of 65535, and 3840.0 is refused
  // because a whole-number field takes no floating point, yet 20 is accepted for a floating-point
  // field and written 20.0. An unknown key is dropped at the top level (`source`) but refused
  // inside `gps_lock` (`at`). Parts and coverage may also come as lists of their fields in order.
  const Case cases[] = {
      {"model", nullptr, R"("model":null,)"},
      {"model", "null", R"("model":null,)"},
      {"gps_lock", nullptr, R"("gps_lock":null,)"},
      {"gps_lock", "null", R"("gps_lock":null,)"},
      {"gps_lock", R"({"from_s":1,"to_s":2,"at":3})", kVideoRecordsShape + "unknown field `at`, expected `from_s` or `to_s`"},
      {"stops", nullptr, kVideoRecordsShape + "missing field `stops`"},
      {"stops", "null", kVideoRecordsShape + "invalid type: null, expected a sequence"},
      {"height", "70000", kVideoRecordsShape + "invalid value: integer `70000`, expected u16"},
      {"width", "3840.0", kVideoRecordsShape + "invalid type: floating point `3840.0`, expected u16"},
      {"duration_s", "20", R"("duration_s":20.0,)"},
      {"frame_rate", "60", R"("frame_rate":60.0,)"},
      {"source", R"("a camera")", R"("parts":[{"file_name":"GX010042.MP4","duration_s":20.0}])"},
      {"parts", R"([["GX010042.MP4", 531.5]])", R"("parts":[{"file_name":"GX010042.MP4","duration_s":531.5}])"},
      {"parts", R"([["GX010042.MP4"]])", kVideoRecordsShape + "invalid length 1, expected struct VideoPart with 2 elements"},
      {"parts", R"([{"file_name":"GX010042.MP4"}])", kVideoRecordsShape + "missing field `duration_s`"},
      {"gps_coverage", R"("all")", kVideoRecordsShape + "invalid type: string \"all\", expected struct GpsCoverage"},
      {"gps_coverage", R"([1.0])", kVideoRecordsShape + "invalid length 1, expected struct GpsCoverage with 2 elements"},
      {"gps_coverage", R"([1.0, []])", R"("gps_coverage":{"covered":1.0,"gaps":[]})"},
      {"refusals", "[]", R"("refusals":[]})"},
      {"refusals", "null", kVideoRecordsShape + "invalid type: null, expected a sequence"},
  };
  for (const Case& c : cases) {
    const std::string got = read_with(c.key, c.value);
    // Complaints are compared whole. A successful read is only searched for the changed fragment,
    // as the rest is still `kReading`. The comma in `"duration_s":20.0,` matters: the part's own
    // duration is followed by a brace, so only the reading's duration can match.
    if (c.result.starts_with(kVideoRecordsShape)) {
      EXPECT_EQ(got, c.result) << c.key;
    } else {
      EXPECT_NE(got.find(c.result), std::string::npos) << c.key << ": " << got;
    }
  }
  EXPECT_EQ(read_json("7"), kVideoRecordsShape + "invalid type: integer `7`, expected struct VideoReading");
}

TEST(VideoReadingBack, ListForm) {
  // One value for each field in written order, from `parts` to `stops`, with `refusals` left off
  // the end.
  const std::string eleven = R"([[],0,0,0,0,null,false,false,{"covered":0,"gaps":[]},null,[]])";
  // Cuts the closing bracket and appends an empty `refusals` list, giving the full twelve
  // elements.
  const std::string twelve = eleven.substr(0, eleven.size() - 1) + ",[]]";
  EXPECT_EQ(
      read_json(twelve.c_str()),
      R"({"parts":[],"duration_s":0.0,"width":0,"height":0,"frame_rate":0.0,"model":null,"gps":false,)"
      R"("orientation":false,"gps_coverage":{"covered":0.0,"gaps":[]},"gps_lock":null,"stops":[],"refusals":[]})");
  EXPECT_EQ(read_json(eleven.c_str()), kVideoRecordsShape + "invalid length 11, expected struct VideoReading with 12 elements");
  // One element too many gets another wording than one too few: it no longer names the record.
  const std::string thirteen = twelve.substr(0, twelve.size() - 1) + ",1]";
  EXPECT_EQ(read_json(thirteen.c_str()), kVideoRecordsShape + "invalid length 13, expected fewer elements in array");
  // model and gps_lock must stand in the list, as null for none.
  EXPECT_EQ(read_json(R"([[],0,0,0,0,false,false,{"covered":0,"gaps":[]},null,[],[]])"),
            kVideoRecordsShape + "invalid type: boolean `false`, expected a string");
}

TEST(VideoReadingBack, Refusals) {
  // The names stand in index order, which is what ties them to the numeric kinds below: 0 is
  // `unreadable`, 2 is `no_gps` and 7 is `footage`.
  const std::string eight =
      "unknown variant `x`, expected one of `unreadable`, `not_go_pro`, `no_gps`, `no_gps_lock`, `resolution`, "
      "`missing_part`, `parts_disagree`, `footage`";
  struct Case {
    const char* json;
    std::string result;
  };
  // A kind may be given by name or by index 0 to 7. 8 is out of range, while -1 and 2.0 are not
  // taken as an index at all. The kind decides which other keys are read: `why` is dropped for
  // `resolution`, and under `no_gps_lock` even a `why` of the wrong type passes. Fields the kind
  // does need, and `reason`, must be there. Unlike the reading itself, a refusal cannot be given
  // as a list.
  const Case cases[] = {
      {R"({"kind":"no_gps","reason":"r"})", R"({"kind":"no_gps","reason":"r"})"},
      {R"({"kind":2,"reason":"r"})", R"({"kind":"no_gps","reason":"r"})"},
      {R"({"kind":0,"why":"w","reason":"r"})", R"({"kind":"unreadable","why":"w","reason":"r"})"},
      {R"({"kind":7,"why":"w","reason":"r"})", R"({"kind":"footage","why":"w","reason":"r"})"},
      {R"({"kind":8,"reason":"r"})", kVideoRecordsShape + "invalid value: integer `8`, expected variant index 0 <= i < 8"},
      {R"({"kind":-1,"reason":"r"})", kVideoRecordsShape + "invalid type: integer `-1`, expected variant identifier"},
      {R"({"kind":2.0,"reason":"r"})", kVideoRecordsShape + "invalid type: floating point `2.0`, expected variant identifier"},
      {R"({"kind":null,"reason":"r"})", kVideoRecordsShape + "invalid type: null, expected variant identifier"},
      {R"({"kind":"x","reason":"r"})", kVideoRecordsShape + eight},
      {R"({"reason":"r"})", kVideoRecordsShape + "missing field `kind`"},
      {R"({"kind":"resolution","lines":1080,"needed":1440,"why":"w","reason":"r"})",
       R"({"kind":"resolution","lines":1080,"needed":1440,"reason":"r"})"},
      {R"({"kind":"resolution","lines":1080,"reason":"r"})", kVideoRecordsShape + "missing field `needed`"},
      {R"({"kind":"resolution","lines":1080})", kVideoRecordsShape + "missing field `reason`"},
      {R"({"kind":"resolution","lines":-5,"reason":"r"})", kVideoRecordsShape + "invalid value: integer `-5`, expected u32"},
      {R"({"kind":"no_gps_lock","lines":1080,"why":7,"reason":"r"})", R"({"kind":"no_gps_lock","reason":"r"})"},
      {R"({"kind":"no_gps","reason":5})", kVideoRecordsShape + "invalid type: integer `5`, expected a string"},
      {R"({"kind":"missing_part","part":2,"of":3,"file_name":"GX020042.MP4","reason":"r"})",
       R"({"kind":"missing_part","part":2,"of":3,"file_name":"GX020042.MP4","reason":"r"})"},
      {R"({"kind":"parts_disagree","what":"the camera","file_name":"b","first":"c","reason":"r"})",
       kVideoRecordsShape + "missing field `theirs`"},
      {R"(["no_gps","r"])", kVideoRecordsShape + "invalid type: sequence, expected struct Refused"},
      {R"("no_gps")", kVideoRecordsShape + "invalid type: string \"no_gps\", expected struct Refused"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.json), c.result) << c.json;
}

// ---------------------------------------------------------------- writing

TEST(VideoRecordsWritten, RefusalsAndCheckLines) {
  std::string no_gps;
  // `Refused::of` fills in the reason from the refusal's own user message; the braces further down
  // set the reason by hand.
  Refused::serialize(Refused::of(refusals::NoGps{}), no_gps);
  EXPECT_EQ(no_gps, R"({"kind":"no_gps","reason":")" + VideoRefusal(refusals::NoGps{}).user_message() + R"("})");
  std::string missing;
  Refused::serialize({refusals::MissingPart{2, 3, "GX020042.MP4"}, "r"}, missing);
  EXPECT_EQ(missing, R"({"kind":"missing_part","part":2,"of":3,"file_name":"GX020042.MP4","reason":"r"})");

  std::string line;
  // With neither detail nor fix, the two are written differently: `detail` is left out altogether,
  // while `fix` stays as null.
  FootageCheckLine::serialize({FootageCheck::kept_length, CheckVerdict::ok, "1:05 of 2:00 kept", {}, {}}, line);
  EXPECT_EQ(line, R"({"check":"kept_length","verdict":"ok","reason":"1:05 of 2:00 kept","fix":null})");
  // The string is used again, so it is emptied to let the second check line be compared by itself.
  line.clear();
  FootageCheckLine::serialize(
      {FootageCheck::bottom_crop, CheckVerdict::warning, "a", std::string("b"), CheckFix::bottom_crop}, line);
  EXPECT_EQ(line, R"({"check":"bottom_crop","verdict":"warning","reason":"a","detail":"b","fix":"bottom_crop"})");
}

TEST(VideoRecordsWritten, CameraTrack) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  CameraTrack track;
  // Whole numbers given for the focal lengths and centre come out as 1800.0 and 1920.0, while the
  // pixel sizes stay without a decimal point.
  track.lens = PinholeLens{3840, 2160, 1800, 1800, 1920, 1080, -0.1, 0.01, 0, 0};
  track.layer_size = {1920, 1080};
  track.frames.push_back({0, 0, {1, 2, 3}, {0, 0, 0, 1}, -1.5, 0.25, 6});
  // JSON has no NaN, so each one is written as null. Inside an array it keeps its place, so the
  // position is still three long and the rotation four: `[1.0,2.0,null]`.
  track.frames.push_back({0.5, 4, {1, 2, nan}, {0, nan, 0, 1}, -1.5, 0.25, nan});
  std::string out;
  CameraTrack::serialize(track, out);
  // The version, view, lighting and draw range are not set above, so this text also pins what an
  // untouched track writes for them.
  EXPECT_EQ(out, R"({"version":4,"lens":{"kind":"pinhole","width_px":3840,"height_px":2160,"fx":1800.0,"fy":1800.0,)"
                 R"("cx":1920.0,"cy":1080.0,"k1":-0.1,"k2":0.01,"p1":0.0,"p2":0.0},"layer_size":{"width_px":1920,)"
                 R"("height_px":1080},"view":{"kind":"fixed"},"lighting":[],"draw_range":[],"frames":[)"
                 R"({"t_s":0.0,"distance_m":0.0,"position_m":[1.0,2.0,3.0],"rotation":[0.0,0.0,0.0,1.0],)"
                 R"("road_height_m":-1.5,"road_centre_offset_m":0.25,"road_width_m":6.0},)"
                 R"({"t_s":0.5,"distance_m":4.0,"position_m":[1.0,2.0,null],"rotation":[0.0,null,0.0,1.0],)"
                 R"("road_height_m":-1.5,"road_centre_offset_m":0.25,"road_width_m":null}]})");
  std::string view;
  ViewDirection::serialize(ViewDirection{}, view);
  EXPECT_EQ(view, R"({"kind":"fixed"})");
}

// One reading of each refusal kind written and read back.
TEST(VideoRecordsWritten, EveryRefusalKindReadsBackAsWritten) {
  // The list is kept by hand: a new refusal kind is covered here only once it is added.
  const VideoRefusal kinds[] = {refusals::Unreadable{"w"},
                                refusals::NotGoPro{},
                                refusals::NoGps{},
                                refusals::NoGpsLock{},
                                refusals::Resolution{1080, 1440},
                                refusals::MissingPart{2, 3, "GX020042.MP4"},
                                refusals::PartsDisagree{"the camera", "GX020042.MP4", "HERO12", "HERO11"},
                                refusals::Footage{"it has no picture"}};
  for (const VideoRefusal& kind : kinds) {
    const VideoReading reading = VideoReading::refused(kind);
    const std::string text = VideoReading::to_json_value(reading);
    auto back = VideoReading::deserialize(*wire::parse_value(text));
    // Has to stop the test on failure, because the next line dereferences `back`.
    ASSERT_TRUE(back) << text << ": " << back.error().text();
    EXPECT_EQ(*back, reading) << text;
  }
}

}  // namespace
}  // namespace kestrun::footage
