// The video reading: the fixture writer's recordings read as the route
// editor reads them (folder listing, chapter grouping, each grouped file
// walked), in-memory parts for the timeline's edge cases, the chapter
// names, and the reading written and read back.
#include "kestrun/footage/video.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "footage_files.hpp"
#include "kestrun/fixtures/footage.hpp"
#include "kestrun/wire/text.hpp"

namespace kestrun::footage {
namespace {

namespace fx = kestrun::fixtures::footage;

// Checks how a `VideoReading` is built from recording parts and which refusals it ends with.
// `read_folder` takes the long way, from file names through chapter grouping and generated movie
// bytes to parts, while `memory_part` fills a part directly where second-by-second control is
// needed; both then go through `VideoReading::read`. A refusal either ends the reading, leaving no
// parts, or is gathered beside the facts already found, and the tests tell the two apart.
// `expect_sound` adds a write-and-read-back check to many of them. The later tests call the
// picture check, the stop finder and the chapter naming on their own.
struct File {
  std::string name;
  fx::Ride ride;
};

// The reading flow over a folder of written files: the names listed, the
// chosen recording's chapters grouped, only those opened and walked.
VideoReading read_folder(const std::string& chosen, const std::vector<File>& folder, std::uint32_t needed = 1440,
                         int* opened = nullptr) {
  std::vector<std::string> names;
  for (const File& f : folder) names.push_back(f.name);
  // Grouping needs only the names, so a missing chapter returns here before a movie is built and
  // `opened` keeps its value.
  auto grouped = group_chapter_files(chosen, names);
  if (!grouped) return VideoReading::refused(grouped.error());
  std::vector<PartReading> parts;
  // The outer loop follows the grouped order and not the folder's, because the order of `parts`
  // sets the timeline: each part starts where the one before it ends.
  for (const std::string& name : *grouped) {
    for (const File& f : folder) {
      if (f.name != name) continue;
      if (opened) ++*opened;
      auto part = testing::part_reading(name, fx::write_movie(fx::ride_movie(f.ride)).file);
      // One part that cannot be walked refuses the whole recording. Its name goes in front of the
      // complaint so that the user can tell which chapter is meant.
      if (!part) return VideoReading::refused(refusals::Unreadable{name + ": " + refusal_from_error(part.error())});
      parts.push_back(std::move(*part));
    }
  }
  return VideoReading::read(parts, needed);
}

// `needed` is the least picture height in lines; the 2160 lines of a default ride pass the 1440
// asked for here.
VideoReading read_one(fx::Ride ride, std::uint32_t needed = 1440) {
  return read_folder("GX010042.MP4", {{"GX010042.MP4", ride}}, needed);
}

// Tests compare this whole list, so an unexpected extra refusal fails them as surely as a missing
// one, and so does a changed order.
std::vector<std::string> reasons(const VideoReading& reading) {
  std::vector<std::string> out;
  for (const Refused& r : reading.refusals) out.push_back(r.reason);
  return out;
}

using Ranges = std::vector<TimeRange>;

// Written compact, parsed and read back.
VideoReading round_trip(const VideoReading& reading) {
  std::string text;
  VideoReading::serialize(reading, text);
  auto value = wire::parse_value(text);
  EXPECT_TRUE(value) << text;
  auto back = VideoReading::deserialize(*value);
  EXPECT_TRUE(back) << (back ? "" : back.error().text()) << "\n" << text;
  // A failed read has already been reported above; the empty reading only lets the caller's
  // comparison go ahead.
  return back ? *back : VideoReading{};
}

// Two rules for a reading, refused ones included: part names are plain file names, and writing
// then reading back gives an equal value, floating-point fields included. With no parts, the first
// rule has nothing to check.
void expect_sound(const VideoReading& reading) {
  for (const VideoPart& part : reading.parts) EXPECT_TRUE(is_plain_file_name(part.file_name)) << part.file_name;
  EXPECT_EQ(round_trip(reading), reading);
}

// ---------------------------------------------------------------- fixture files

TEST(VideoReadingFiles, GoodRecording) {
  // A default ride lasts 20 seconds, has its GPS locked throughout and stands still from 8 to 12
  // s. Other tests override single fields of it.
  const VideoReading r = read_one({});
  EXPECT_TRUE(r.refusals.empty()) << ::testing::PrintToString(reasons(r));
  EXPECT_EQ(r.parts, (std::vector<VideoPart>{{"GX010042.MP4", 20.0}}));
  EXPECT_EQ(r.duration_s, 20.0);
  EXPECT_EQ(r.width, 3840);
  EXPECT_EQ(r.height, 2160);
  EXPECT_NEAR(r.frame_rate, 60000.0 / 1001, 1e-9);
  EXPECT_EQ(r.model, "HERO12");
  EXPECT_TRUE(r.gps);
  EXPECT_TRUE(r.orientation);
  EXPECT_EQ(r.gps_coverage, (GpsCoverage{1.0, {}}));
  EXPECT_EQ(r.gps_lock, (TimeRange{0, 20}));
  EXPECT_EQ(r.stops, (Ranges{{8, 12}}));
  expect_sound(r);
  // Its samples kept in movie fragments, the recording reads the same.
  EXPECT_EQ(read_one({.fragmented = true}), r);
}

TEST(VideoReadingFiles, ChaptersListedInReverseReadInPartOrder) {
  const std::vector<File> folder = {{"GX030042.MP4", {}}, {"GX020042.MP4", {}}, {"GX010042.MP4", {}}};
  const VideoReading r = read_folder("GX020042.MP4", folder);
  EXPECT_TRUE(r.refusals.empty()) << ::testing::PrintToString(reasons(r));
  EXPECT_EQ(r.parts, (std::vector<VideoPart>{{"GX010042.MP4", 20.0}, {"GX020042.MP4", 20.0}, {"GX030042.MP4", 20.0}}));
  EXPECT_EQ(r.duration_s, 60.0);
  EXPECT_EQ(r.gps_coverage, (GpsCoverage{1.0, {}}));
  EXPECT_EQ(r.gps_lock, (TimeRange{0, 60}));
  // Each chapter holds the same halt at 8 to 12 s, moved by its start on the joined timeline: by
  // 20 s for the second and 40 s for the third. The coverage and the lock run across the joins
  // without a gap.
  EXPECT_EQ(r.stops, (Ranges{{8, 12}, {28, 32}, {48, 52}}));
  expect_sound(r);
}

TEST(VideoReadingFiles, MissingMiddleChapterOpensNothing) {
  int opened = 0;
  const VideoReading r = read_folder("GX010042.MP4", {{"GX010042.MP4", {}}, {"GX030042.MP4", {}}}, 1440, &opened);
  // The total of 3 comes from the highest chapter number listed, and the missing name is built
  // from the chosen one.
  EXPECT_EQ(r, VideoReading::refused(refusals::MissingPart{2, 3, "GX020042.MP4"}));
  EXPECT_EQ(opened, 0);
  expect_sound(r);
}

TEST(VideoReadingFiles, PartsOfAnotherFrameRateDisagree) {
  // The timescale of 30000 gives 30000 / 1001 = 29.97 fps against 59.94 in the second file. The
  // first part is the yardstick, so the message names the second as the one that differs, and the
  // reading ends without parts.
  const VideoReading r =
      read_folder("GX010042.MP4", {{"GX010042.MP4", {.video_timescale = 30000}}, {"GX020042.MP4", {}}});
  EXPECT_EQ(reasons(r),
            std::vector<std::string>{
                "Its parts disagree on the frame rate: GX020042.MP4 is 59.94 fps, the first part 29.97 fps."});
  EXPECT_TRUE(r.parts.empty());
  expect_sound(r);
}

TEST(VideoReadingFiles, WithoutTelemetryIsNoGoPro) {
  const VideoReading r = read_one({.telemetry = false});
  // Exactly one refusal: missing telemetry does not also bring up the missing GPS or the missing
  // lock. The coverage still describes the video, as one gap over all 20 seconds.
  EXPECT_EQ(reasons(r),
            std::vector<std::string>{"This doesn't look like a GoPro video: it carries no GoPro telemetry (GPMF)."});
  EXPECT_FALSE(r.gps);
  EXPECT_FALSE(r.orientation);
  EXPECT_EQ(r.gps_coverage, (GpsCoverage{0.0, {{0, 20}}}));
  EXPECT_EQ(r.gps_lock, std::nullopt);
  EXPECT_TRUE(r.stops.empty());
  expect_sound(r);
}

TEST(VideoReadingFiles, GpsFixes) {
  // A fix value of 0 throughout counts as no GPS at all. With 2 the recording does have GPS, but
  // no second of it counts as locked, so the refusal changes from no GPS to no lock.
  const VideoReading none = read_one({.gpsf = 0});
  EXPECT_EQ(reasons(none), std::vector<std::string>{VideoRefusal(refusals::NoGps{}).user_message()});
  EXPECT_FALSE(none.gps);

  const std::string no_lock =
      "The GPS never held a position for 10 seconds in this video, so it can't become a route: wait for the GoPro's "
      "GPS to lock before you start recording.";
  const VideoReading two_d = read_one({.gpsf = 2});
  EXPECT_TRUE(two_d.gps);
  EXPECT_EQ(reasons(two_d), std::vector<std::string>{no_lock});

  const VideoReading nine = read_one({.locked_seconds = 9});
  // 9 of 20 seconds are located, so 9 / 20 = 0.45 is covered and the gap runs from 9 to 20.
  // Coverage counts a stretch of any length, but the lock needs 10 seconds in a row and stays
  // empty.
  EXPECT_EQ(nine.gps_coverage, (GpsCoverage{0.45, {{9, 20}}}));
  EXPECT_EQ(nine.gps_lock, std::nullopt);
  EXPECT_EQ(reasons(nine), std::vector<std::string>{no_lock});
  for (const VideoReading* r : {&none, &two_d, &nine}) expect_sound(*r);
}

TEST(VideoReadingFiles, GatheredRefusalsOfOnePicture) {
  const std::string cannot = "This video can't be made into a route: ";
  // Shared by three cases that reach the same answer by different signs: a MAX without a lens
  // mode, an sv3d box, and a second video track.
  const std::string flat = cannot + "it is 360 footage: only flat (rectilinear) footage is drawn today";
  struct Case {
    const char* what;
    fx::Ride ride;
    std::string reason;
  };
  // Each ride departs from the default in one respect, so one reason is expected and no more.
  const Case cases[] = {
      {"1080 lines",
       {.video_lines = {1080}},
       "This video is 1080 lines high. Routes need 1440 or more: film in 2.7K or 4K."},
      {"lens S",
       {.vfov = "S"},
       cannot +
           "it was filmed in the GoPro lens mode \"S\" (SuperView or HyperView), which stretches the picture: film in "
           "Wide or Linear"},
      {"MAX without lens", {.minf = "MAX", .vfov = std::nullopt}, flat},
      {"sv3d", {.sv3d = true}, flat},
      {"two video tracks", {.video_lines = {2160, 2160}}, flat},
      {"mp4v", {.codecs = {"mp4v"}}, cannot + "its picture is mp4v, not H.264 or HEVC"},
  };
  for (const Case& c : cases) {
    const VideoReading r = read_one(c.ride);
    EXPECT_EQ(reasons(r), std::vector<std::string>{c.reason}) << c.what;
    // These refusals are gathered and do not end the reading, so the part is still listed.
    EXPECT_EQ(r.parts.size(), 1U) << c.what;
    expect_sound(r);
  }
}

TEST(VideoReadingFiles, TelemetryCutShortEndsTheReading) {
  // The sample's outer DEVC item, at byte 0, claims more than is left.
  const VideoReading r = read_one({.cut_sample = 5});
  // The sentence is put together in three layers: the opening from the refusal's user message, the
  // file name from `read_folder`, and the complaint from walking the telemetry.
  EXPECT_EQ(reasons(r),
            std::vector<std::string>{
                "This file isn't a video we can read: GX010042.MP4: its GPMF telemetry is cut short at byte 0"});
  EXPECT_TRUE(r.parts.empty());
  expect_sound(r);
}

TEST(VideoReadingFiles, NoPartsIsWrittenExactly) {
  // An empty list gives only the `unreadable` refusal, with no remark on resolution or GPS. The
  // covered share is written as 0.0 although the length it would be a share of is zero.
  EXPECT_EQ(
      VideoReading::to_json_value(VideoReading::read({}, 1440)),
      R"({"parts":[],"duration_s":0.0,"width":0,"height":0,"frame_rate":0.0,"model":null,"gps":false,)"
      R"("orientation":false,"gps_coverage":{"covered":0.0,"gaps":[]},"gps_lock":null,"stops":[],"refusals":[)"
      R"({"kind":"unreadable","why":"there is no file","reason":"This file isn't a video we can read: there is no file"}]})");
}

// ---------------------------------------------------------------- in-memory parts

// One telemetry sample a second: 'L' with a locked GPS, 'u' with GPS but no
// lock; the part lasts `duration_s`, its picture 3840 x 2160 at 60 fps.
PartReading memory_part(std::string name, std::string_view samples, double duration_s) {
  PartReading part;
  part.file_name = std::move(name);
  part.movie.duration_s = duration_s;
  part.movie.model = "HERO12";
  part.movie.lens = 'W';
  // A picture that passes the checks with a needed height of up to 2160 lines, so a test has to
  // change only the property it is about.
  part.movie.videos.push_back(
      {.sample_count = 1, .frame_rate = 60, .codec = fourcc("avc1"), .width = 3840, .height = 2160});
  for (std::size_t s = 0; s < samples.size(); ++s) {
    // Fix value 3 counts as locked and 2 does not. Both stop bounds at -1 put the halt before the
    // first second, which keeps the default halt at 8 to 12 s out of these parts.
    const fx::Ride ride{.gpsf = samples[s] == 'L' ? 3U : 2U, .stop_from_s = -1, .stop_to_s = -1};
    // The two lists run in step: entry `s` here gives the sample's length, entry `s` of
    // `telemetry` its bytes. Offset and size can stay zero because the bytes are handed over
    // directly and not read from a file.
    part.movie.telemetry_samples.push_back({.offset = 0, .duration_s = 1, .size = 0});
    part.telemetry.push_back(fx::ride_telemetry(ride, static_cast<int>(s)));
  }
  return part;
}

// With `needed` at 0 no height is too low, so the timeline tests cannot pick up a resolution
// refusal.
VideoReading read_memory(std::vector<PartReading> parts, std::uint32_t needed = 0) {
  return VideoReading::read(parts, needed);
}

TEST(VideoReadingMemory, FirstPartWithoutPictureEndsTheReading) {
  PartReading blind = memory_part("GX010042.MP4", "LLLLLLLLLLLL", 12);
  blind.movie.videos.clear();
  // A first part without a picture leaves nothing to compare the others with, so it is refused for
  // itself. In a later part the same lack is reported as a disagreement on the resolution, as
  // `PartsCompared` shows.
  EXPECT_EQ(read_memory({blind, memory_part("GX020042.MP4", "LLLLLLLLLLLL", 12)}),
            VideoReading::refused(refusals::Footage{"it has no picture"}));
}

TEST(VideoReadingMemory, LockedStretches) {
  const VideoReading whole = read_memory({memory_part("a.MP4", "LLLLL", 5)});
  // Five seconds would be too short as a stretch within a longer video, but a video that is locked
  // from start to end counts whatever its length.
  EXPECT_EQ(whole.gps_lock, (TimeRange{0, 5}));
  EXPECT_TRUE(whole.refusals.empty());

  // 12 s, 4 s and 15 s locked, two unlocated seconds between each.
  const VideoReading three = read_memory({memory_part("a.MP4", "LLLLLLLLLLLLuuLLLLuuLLLLLLLLLLLLLLL", 35)});
  // The lock runs from the start of the first stretch that counts to the end of the last, across
  // what lies between: 0 to 12 and 20 to 35 give 0 to 35. The gaps stay in the coverage, which has
  // 12 + 4 + 15 = 31 seconds located.
  EXPECT_EQ(three.gps_lock, (TimeRange{0, 35}));
  EXPECT_EQ(three.gps_coverage.gaps, (Ranges{{12, 14}, {18, 20}}));
  EXPECT_DOUBLE_EQ(three.gps_coverage.covered, 31.0 / 35);

  // Only the stretches that count bound the lock.
  const VideoReading inner = read_memory({memory_part("a.MP4", "LLLuLLLLLLLLLLuLL", 17)});
  // The stretches are 0 to 3, 4 to 14 and 15 to 17. Only the middle one is long enough, and its
  // exact 10 seconds show that the limit itself counts.
  EXPECT_EQ(inner.gps_lock, (TimeRange{4, 14}));
}

TEST(VideoReadingMemory, SamplesPastTheEndAreCut) {
  // The fifth sample would run from 4 to 5 s, but the part ends at 4.5. Without the cut the
  // covered share would come out above 1.
  const VideoReading locked = read_memory({memory_part("a.MP4", "LLLLL", 4.5)});
  EXPECT_EQ(locked.gps_lock, (TimeRange{0, 4.5}));
  EXPECT_EQ(locked.gps_coverage, (GpsCoverage{1.0, {}}));
  const VideoReading unlocated = read_memory({memory_part("a.MP4", "LLLLu", 4.5)});
  // The cut applies to gaps too: the unlocated fifth sample leaves a gap of half a second, and 4
  // of 4.5 seconds are covered.
  EXPECT_EQ(unlocated.gps_coverage, (GpsCoverage{4 / 4.5, {{4, 4.5}}}));
  // A part's samples need not fill it: the next part starts at its length.
  const VideoReading short_part = read_memory({memory_part("a.MP4", "LLLLLL", 8), memory_part("b.MP4", "LLLLLL", 6)});
  // The first part has samples for 6 of its 8 seconds, so 6 to 8 is a gap and the second part
  // starts at 8, not at 6. That leaves two stretches of 6 seconds, and since they are not added
  // together there is no lock.
  EXPECT_EQ(short_part.gps_coverage.gaps, (Ranges{{6, 8}}));
  EXPECT_EQ(short_part.gps_lock, std::nullopt);
}

TEST(VideoReadingMemory, GatheredRefusalsInTheirOrder) {
  // One part with three things wrong: no telemetry samples, lens mode S and too few lines. The
  // refusals come in that order, and since they are gathered, the height is still reported.
  PartReading part = memory_part("a.MP4", "", 20);
  part.movie.lens = 'S';
  part.movie.videos[0].height = 1080;
  const VideoReading r = read_memory({part}, 1440);
  // Stops the test if the count is off, because the lines below index the list.
  ASSERT_EQ(r.refusals.size(), 3U);
  EXPECT_EQ(r.refusals[0].refusal, VideoRefusal(refusals::NotGoPro{}));
  EXPECT_TRUE(std::holds_alternative<refusals::Footage>(r.refusals[1].refusal));
  EXPECT_EQ(r.refusals[2].refusal, VideoRefusal(refusals::Resolution{1080, 1440}));
  EXPECT_EQ(r.height, 1080);
  expect_sound(r);

  PartReading low = memory_part("a.MP4", "LLLLLLLLLL", 10);
  // The same 1080 lines pass once the needed height is 0, so the refusal depends on the caller's
  // figure and not on a fixed limit.
  low.movie.videos[0].height = 1080;
  EXPECT_TRUE(read_memory({low}, 0).refusals.empty());
  EXPECT_TRUE(read_memory({memory_part("a.MP4", "LLLLLLLLLL", 10)}, 1440).refusals.empty());
}

TEST(VideoReadingMemory, PartsCompared) {
  PartReading first = memory_part("GX010042.MP4", "LLLLLLLLLL", 10);
  PartReading second = memory_part("GX020042.MP4", "LLLLLLLLLL", 10);
  // Two parts that both lack a model agree with each other. One unknown and one known model do
  // not, and the unknown one is then worded as "an unknown camera".
  first.movie.model.reset();
  second.movie.model.reset();
  EXPECT_TRUE(read_memory({first, second}).refusals.empty());

  second.movie.model = "HERO11";
  EXPECT_EQ(read_memory({first, second}), VideoReading::refused(refusals::PartsDisagree{
                                              "the camera", "GX020042.MP4", "an unknown camera", "HERO11"}));
  // Takes the camera difference away again, so that the comparison gets as far as the resolution.
  second.movie.model.reset();
  second.movie.videos.clear();
  EXPECT_EQ(read_memory({first, second}),
            VideoReading::refused(refusals::PartsDisagree{"the resolution", "GX020042.MP4",
                                                          "3840\u00D7"
                                                          "2160",
                                                          "no picture"}));
}

TEST(VideoPicture, Checks) {
  struct Case {
    const char* what;
    // Applied to a fresh, sound part for each case, so changes never add up from one case to the
    // next.
    void (*change)(PartReading&);
    const char* why;  // none when the picture can be drawn
  };
  // The unchanged part is a HERO12 with lens W and an avc1 picture. A MAX passes as long as it has
  // a lens letter and is refused as 360 footage without one, while a Fusion is refused even with
  // the letter. For other cameras a missing letter is no obstacle. A length that is not a number
  // is treated like a length of zero.
  const Case cases[] = {
      {"no video", [](PartReading& p) { p.movie.videos.clear(); }, "it has no picture"},
      {"MAX with a lens", [](PartReading& p) { p.movie.model = "MAX"; }, nullptr},
      {"MAX without a lens",
       [](PartReading& p) {
         p.movie.model = "MAX";
         p.movie.lens.reset();
       },
       "it is 360 footage: only flat (rectilinear) footage is drawn today"},
      {"Fusion", [](PartReading& p) { p.movie.model = "Fusion"; },
       "it is 360 footage: only flat (rectilinear) footage is drawn today"},
      {"spherical", [](PartReading& p) { p.movie.videos[0].spherical = true; },
       "it is 360 footage: only flat (rectilinear) footage is drawn today"},
      {"hev1", [](PartReading& p) { p.movie.videos[0].codec = fourcc("hev1"); }, nullptr},
      {"codec not UTF-8",
       [](PartReading& p) {
         // 0xFF cannot occur in UTF-8. The message shows U+FFFD in its place and keeps the three
         // readable letters, so it stays valid text; the lens letter 0xE9 is handled the same way.
         p.movie.videos[0].codec = {0xFF, 'a', 'b', 'c'};
       },
       "its picture is \uFFFD"
       "abc, not H.264 or HEVC"},
      {"no lens letter", [](PartReading& p) { p.movie.lens.reset(); }, nullptr},
      {"linear", [](PartReading& p) { p.movie.lens = 'L'; }, nullptr},
      {"lens letter not UTF-8", [](PartReading& p) { p.movie.lens = 0xE9; },
       "it was filmed in the GoPro lens mode \"\uFFFD\" (SuperView or HyperView), which stretches the picture: film "
       "in Wide or Linear"},
      {"no length", [](PartReading& p) { p.movie.duration_s = 0; }, "it has no length"},
      {"length not a number", [](PartReading& p) { p.movie.duration_s = std::numeric_limits<double>::quiet_NaN(); },
       "it has no length"},
  };
  for (const Case& c : cases) {
    // No telemetry samples are given: the picture check looks at the movie's own facts and passes
    // or refuses without them.
    PartReading part = memory_part("a.MP4", "", 10);
    c.change(part);
    auto drawn = check_video_picture(part);
    if (c.why == nullptr) {
      EXPECT_TRUE(drawn) << c.what << ": " << drawn.error().text();
    } else {
      ASSERT_FALSE(drawn) << c.what;
      EXPECT_EQ(drawn.error(), FootageError(errors::Footage{c.why})) << c.what;
    }
  }
}

TEST(VideoPicture, RefusalFromError) {
  // A footage error gives its bare reason, since the refusal adds its own opening sentence. Other
  // errors, such as `NoParts`, are passed on with their full text.
  EXPECT_EQ(refusal_from_error(errors::Footage{"it has no picture"}), "it has no picture");
  EXPECT_EQ(refusal_from_error(errors::NoParts{}), FootageError(errors::NoParts{}).text());
}

TEST(VideoStops, FoundFromTheSlowPoints) {
  auto slow_from = [](double from, double to, std::vector<StopPoint> after) {
    std::vector<StopPoint> track;
    // One point every half second at 0.1 m/s, well under the 1 km/h at which a point counts as
    // moving. The small allowance keeps the point at `to` itself in the track.
    for (double t = from; t <= to + 1e-9; t += 0.5) track.emplace_back(t, 0.1);
    track.insert(track.end(), after.begin(), after.end());
    return track;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    std::vector<StopPoint> track;
    Ranges stops;
  };
  // A stop runs from its first slow point to the first moving one, so slow points at 10 to 13
  // followed by a moving one at 13.5 give 3.5 seconds, which counts, while 10 to 12.5 is too
  // short. With no moving point after it, the stop ends at the last point. A speed of exactly 1 /
  // 3.6 m/s is moving, and so is NaN. Widely spaced slow points, such as 6 and 9, still make one
  // stop.
  const Case cases[] = {
      {"ends at the first moving point", slow_from(10, 13, {{13.5, 4}}), {{10, 13.5}}},
      {"too short", slow_from(10, 12, {{12.5, 4}}), {}},
      {"runs to the end", slow_from(60, 70, {}), {{60, 70}}},
      {"1 km/h is moving", slow_from(10, 13, {{13.5, 1 / 3.6}}), {{10, 13.5}}},
      {"no number is moving", slow_from(10, 13, {{13.5, nan}, {14, 0}}), {{10, 13.5}}},
      {"two stops", slow_from(0, 4, {{5, 3}, {6, 0}, {9, 0}, {9.5, 3}}), {{0, 5}, {6, 9.5}}},
  };
  for (const Case& c : cases) EXPECT_EQ(find_stops(c.track), c.stops) << c.what;
}

// ---------------------------------------------------------------- chapter files

TEST(VideoChapters, Keys) {
  EXPECT_EQ(chapter_key("gopr0042.mp4"), (ChapterKey{"0042", "mp4", 1, true, "GO"}));
  // After a GOPR file, which is part 1, the GP numbers start at 01 for part 2, so GP02 is part 3.
  // In GX and GH names the number is the part itself. The prefix is put in capitals, but the
  // extension keeps its case.
  EXPECT_EQ(chapter_key("GP020042.MP4"), (ChapterKey{"0042", "MP4", 3, true, "GP"}));
  EXPECT_EQ(chapter_key("GP000042.MP4"), (ChapterKey{"0042", "MP4", 1, true, "GP"}));
  EXPECT_EQ(chapter_key("GX010042.MP4"), (ChapterKey{"0042", "MP4", 1, false, "GX"}));
  EXPECT_EQ(chapter_key("gh070042.Mov"), (ChapterKey{"0042", "Mov", 7, false, "GH"}));
  // Refused are a GX part number of 00, too few digits, letters among the digits, a missing
  // extension or stem, other prefixes, and bytes outside ASCII. The literal with \xC3\xA9 is split
  // because a hex escape would otherwise take in the digits that follow it.
  for (const char* none :
       {"ride.mp4", "GX000042.MP4", "GX01042.MP4", "GXAB0042.MP4", "GX010042", ".MP4", "GOPX0042.MP4", "GL010042.LRV",
        "G\xC3\xA9"
        "10042.MP4",
        "GX01004\xC3.MP4", "GPAB0042.MP4"}) {
    EXPECT_EQ(chapter_key(none), std::nullopt) << none;
  }
}

TEST(VideoChapters, Grouping) {
  using Names = std::vector<std::string>;
  struct Case {
    const char* chosen;
    Names folder;
    // Either the chapter names in part order, or the first gap found.
    expected<Names, refusals::MissingPart> result;
  };
  // A name that is no chapter stands alone. Otherwise files join when prefix family and recording
  // number match, without regard to case, and GOPR leads its GP files. The chosen file counts even
  // if the folder does not list it: GP020042 with only GOPR0042 makes three parts with the second
  // missing. The missing name takes a capital prefix and the chosen file's extension, so
  // gx010042.mp4 leads to GX020042.mp4.
  const Case cases[] = {
      {"ride.mp4", {"ride.mp4", "GX010042.MP4", "other.mp4"}, Names{"ride.mp4"}},
      {"GX010042.MP4",
       {"GX030042.MP4", "GX010042.MP4", "GX020042.MP4"},
       Names{"GX010042.MP4", "GX020042.MP4", "GX030042.MP4"}},
      {"GX030042.MP4",
       {"GX020042.MP4", "GX030042.MP4", "GX010042.MP4"},
       Names{"GX010042.MP4", "GX020042.MP4", "GX030042.MP4"}},
      {"GX010042.MP4", {"GX010042.MP4", "GX030042.MP4"}, unexpected(refusals::MissingPart{2, 3, "GX020042.MP4"})},
      {"GP010042.MP4", {"GP010042.MP4", "GOPR0042.MP4"}, Names{"GOPR0042.MP4", "GP010042.MP4"}},
      {"GP010042.MP4", {"GP010042.MP4"}, unexpected(refusals::MissingPart{1, 2, "GOPR0042.MP4"})},
      {"GP020042.MP4", {"GOPR0042.MP4"}, unexpected(refusals::MissingPart{2, 3, "GP010042.MP4"})},
      {"gx010042.mp4", {"GX030042.MP4"}, unexpected(refusals::MissingPart{2, 3, "GX020042.mp4"})},
      {"GH010042.MP4", {"GH010042.MP4", "GX020042.MP4"}, Names{"GH010042.MP4"}},
      {"GX010042.MP4", {"GOPR0042.MP4", "GX010042.MP4", "GP010042.MP4"}, Names{"GX010042.MP4"}},
      {"GOPR0042.MP4", {"GX010042.MP4", "GX020042.MP4"}, Names{"GOPR0042.MP4"}},
      {"GX010042.MP4", {"GX010042.MP4", "GX010043.MP4", "GX020043.MP4"}, Names{"GX010042.MP4"}},
      // One stem, two extensions: the first listed stays, whichever was chosen.
      {"GX020042.MP4",
       {"GX010042.MOV", "GX020042.mov", "GX010042.MP4", "GX020042.MP4"},
       Names{"GX010042.MOV", "GX020042.mov"}},
  };
  for (const Case& c : cases) EXPECT_EQ(group_chapter_files(c.chosen, c.folder), c.result) << c.chosen;
  EXPECT_EQ(VideoRefusal(refusals::MissingPart{2, 3, "GX020042.mp4"}).user_message(),
            "Part 2 of 3 is missing (GX020042.mp4). Copy all the parts into one folder.");
}

}  // namespace
}  // namespace kestrun::footage
