// Footage reading on real files: the chapter files of a recording, the box
// walk with its size limits (sparse files where a limit needs length), and
// the reading that turns every failure into one refusal.
#include "kestrun/footage_bake/footage_reading.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "footage_files.hpp"
#include "kestrun/testing/temp_dir.hpp"

namespace kestrun::footage_bake {
namespace {

namespace fs = std::filesystem;
using kestrun::testing::TempDir;
using namespace testing;

// The constant must stay constexpr: `{8 * MiB}` fills a vector of 32-bit sizes, and braces accept
// that narrowing from 64 bits only for a constant whose value fits.
constexpr std::uint64_t MiB = 1 << 20;

// Runs in another working folder for the life of the object.
class WorkingFolder {
 public:
  explicit WorkingFolder(const fs::path& folder) : before_(fs::current_path()) { fs::current_path(folder); }
  ~WorkingFolder() { fs::current_path(before_); }

 private:
  fs::path before_;
};

// Keeps the refusals' order, so one comparison checks both their texts and their number. An empty
// list means the video was accepted.
std::vector<std::string> reasons(const footage::VideoReading& reading) {
  std::vector<std::string> out;
  for (const footage::Refused& refused : reading.refusals) out.push_back(refused.reason);
  return out;
}

// Writes a box header whose size field need not match the bytes that follow. `with_size("moov",
// 4096, 100)` claims 4096 bytes but yields 100: the 8-byte header and 92 zeros. `length` counts
// the header, so it must be at least 8.
fx::Bytes with_size(std::string_view type, std::uint32_t size, std::size_t length) {
  fx::Bytes out;
  fx::put32(out, size);
  fx::put_text(out, type);
  out.resize(length, 0);
  return out;
}

struct WalkCase {
  const char* what;
  std::function<void(const fs::path&)> write;
  const char* error;  // after "x.mp4: "; nullptr when the part reads
  // Compared only when `error` is null. The default ride carries 20 telemetry samples.
  std::size_t samples = 0;
};

TEST(ReadMp4Boxes, WalksTheTopLevelBoxesWithinTheirLimits) {
  const fx::Written ride = fx::write_movie(fx::ride_movie({}));
  const fx::Written fragmented = fx::write_movie(fx::ride_movie({.fragmented = true}));
  const fx::Bytes fragmented_moov = fx::box("moov", fragmented.moov);
  // The moof's own size is honest, so the box walk can step over it. The fault lies inside: the
  // traf holds just four bytes, a size field claiming 99.
  const fx::Bytes broken_moof = fx::box("moof", fx::box("traf", fx::Bytes{0, 0, 0, 99}));

  const std::vector<WalkCase> cases = {
      {"an empty file", [](auto& p) { write_bytes(p, {}); }, "it is not an MP4 or MOV video (no moov box)"},
      {"7 bytes", [](auto& p) { write_bytes(p, fx::Bytes(7, 0)); }, "it is not an MP4 or MOV video (no moov box)"},
      {"boxes without a moov",
       [](auto& p) {
         // Both boxes are well formed, so the walk reaches the end of the file and the missing
         // moov is the only reason to refuse it.
         write_bytes(p, fx::join({fx::box("ftyp", fx::Bytes(8, 1)), fx::box("free", {})}));
       },
       "it is not an MP4 or MOV video (no moov box)"},
      {"a box smaller than its header", [](auto& p) { write_bytes(p, with_size("free", 7, 8)); },
       "it is not an MP4 or MOV video"},
      {"a 64-bit size smaller than its header", [](auto& p) { write_bytes(p, with_size("moov", 1, 12)); },
       "it is not an MP4 or MOV video"},
      {"a moov declared at 300 MiB in a file that long",
       [](auto& p) { write_sparse(p, with_size("moov", 300 * MiB, 8), 300 * MiB); },
       "its moov box is too large to be a camera's"},
      {"a moov past the end", [](auto& p) { write_bytes(p, with_size("moov", 4096, 100)); },
       "its boxes run past the end of the file"},
      {"a moov that does not parse", [](auto& p) { write_bytes(p, fx::box("moov", {})); },
       "this video cannot be made into a route: it has no movie header (mvhd)"},
      {"a ride", [&](auto& p) { write_bytes(p, ride.file); }, nullptr, 20},
      {"a moov running to the end (size 0)",
       [&](auto& p) {
         // Edits a copy, because later cases use the same `ride` through their reference captures.
         fx::Bytes file = ride.file;
         std::fill_n(file.begin() + 24, 4, 0);  // the moov's size field, after the ftyp
         write_bytes(p, file);
       },
       nullptr, 20},
      {"an mdat of 64-bit size before the moov, skipped unread",
       [&](auto& p) {
         // A size field of 1 says that the real size follows the type as 64 bits. The header is
         // therefore 16 bytes, and the hole stretches the box to exactly 64 MiB.
         fx::Bytes mdat = fx::Bytes{0, 0, 0, 1, 'm', 'd', 'a', 't'};
         fx::put64(mdat, 64 * MiB);
         write_sparse(p, mdat, 64 * MiB);
         // Must follow the sparse write, which truncates the file and sets its length. The moov
         // then starts at byte 67108864, right where the mdat ends.
         append_bytes(p, fx::box("moov", ride.moov));
       },
       nullptr, 20},
      {"nothing after an unfragmented moov",
       [&](auto& p) {
         // Either trailing box would fail if it were walked: one claims 3 bytes, less than its
         // header, the other 99 bytes where 8 are left. Reading 20 samples shows that the walk
         // stops at an unfragmented moov.
         write_bytes(p, fx::join({ride.file, with_size("moof", 3, 8), with_size("moov", 99, 8)}));
       },
       nullptr, 20},
      {"every moof after a fragmented moov", [&](auto& p) { write_bytes(p, fragmented.file); }, nullptr, 20},
      {"an mdat past the end after a fragmented moov",
       [&](auto& p) {
         // The mdat claims 1 GiB with 64 bytes present. After a fragmented moov the walk goes on
         // to look for moofs, yet an mdat cut off by the end of the file is accepted, unlike a
         // moof in the same place.
         write_bytes(p, fx::join({fragmented.file, with_size("mdat", 1 << 30, 64)}));
       },
       nullptr, 20},
      {"a broken moof before the moov",
       [&](auto& p) {
         // The moof ahead of the moov is passed over without being parsed, and this moov alone
         // yields no samples. The next case swaps the same two boxes and is refused.
         write_bytes(p, fx::join({broken_moof, fragmented_moov}));
       },
       nullptr, 0},
      {"a broken moof after a fragmented moov",
       [&](auto& p) {
         write_bytes(p, fx::join({fragmented_moov, broken_moof}));
       },
       "this video cannot be made into a route: a movie fragment (moof) is cut short"},
      {"a moof past the end after a fragmented moov",
       [&](auto& p) {
         write_bytes(p, fx::join({fragmented_moov, with_size("moof", 4096, 64)}));
       },
       "its boxes run past the end of the file"},
      {"a moof declared over 256 MiB after a fragmented moov",
       [&](auto& p) {
         // The claim is one byte over the limit and also runs past the end of this short file. The
         // expected text shows that the limit is checked before the end of the file.
         write_bytes(p, fx::join({fragmented_moov, with_size("moof", 256 * MiB + 1, 64)}));
       },
       "its moov box is too large to be a camera's"},
      {"a sample of exactly 8 MiB", [](auto& p) { write_telemetry_file(p, {8 * MiB}); }, nullptr, 1},
      {"a fourth sample of 8 MiB and one byte",
       [](auto& p) {
         // Samples are numbered from 0 in the message, so the fourth is sample 3. The limit
         // applies to one sample at a time: the two of exactly 8388608 bytes pass, and 8388609
         // does not.
         write_telemetry_file(p, {8 * MiB, 8 * MiB, 16, 8 * MiB + 1});
       },
       "its telemetry sample 3 claims 8388609 bytes, more than a camera writes"},
      {"a sample past the end",
       [](auto& p) {
         // Built only to learn the moov's size, which is also the whole file's length. The second
         // sample starts 15 bytes before the end and is 16 long, so it ends one byte too far.
         const fx::Bytes moov = telemetry_moov({16, 16}, {0, 0});
         write_bytes(p, fx::join({telemetry_moov({16, 16}, {0, moov.size() - 15})}));
       },
       "its telemetry sample 1 lies past the end of the file"},
  };
  const TempDir dir("walk");
  for (const WalkCase& c : cases) {
    // Every case writes the same file name, so only this trace tells which one failed.
    SCOPED_TRACE(c.what);
    const fs::path path = dir / "x.mp4";
    c.write(path);
    auto part = read_mp4_boxes(path);
    if (c.error) {
      ASSERT_FALSE(part);
      EXPECT_EQ(part.error(), std::string("x.mp4: ") + c.error);
    } else {
      ASSERT_TRUE(part) << part.error();
      EXPECT_EQ(part->file_name, "x.mp4");
      EXPECT_EQ(part->telemetry.size(), c.samples);
      // The sample bytes and the movie's sample table are parallel lists, so their lengths must
      // agree.
      ASSERT_EQ(part->telemetry.size(), part->movie.telemetry_samples.size());
    }
  }
}

TEST(ReadMp4Boxes, GivesEachSampleItsOwnBytes) {
  const TempDir dir("samples");
  const fx::Ride ride;
  write_ride(dir / "GX011234.MP4", ride);
  auto part = read_mp4_boxes(dir / "GX011234.MP4");
  ASSERT_TRUE(part) << part.error();
  ASSERT_EQ(part->telemetry.size(), 20u);
  // Checks the first, a middle and the last sample against the fixture's bytes. The size assertion
  // above keeps index 19 in range.
  for (int s : {0, 7, 19}) EXPECT_EQ(part->telemetry[s], fx::ride_telemetry(ride, s)) << s;
}

TEST(ReadMp4Boxes, NamesTheFileInSystemFailures) {
  const TempDir dir("unopened");
  auto missing = read_mp4_boxes(dir / "GX011234.MP4");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "GX011234.MP4: No such file or directory (os error 2)");
  fs::create_directory(dir / "folder.mp4");
  auto folder = read_mp4_boxes(dir / "folder.mp4");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "folder.mp4: Is a directory (os error 21)");
  // A name that is not UTF-8 shows with U+FFFD.
  write_bytes(dir / "ride\xff.mp4", {});
  // The single byte 0xFF becomes the three UTF-8 bytes of U+FFFD in the message, while the file
  // itself is still opened by its raw name.
  EXPECT_EQ(read_mp4_boxes(dir / "ride\xff.mp4").error(),
            "ride\xEF\xBF\xBD.mp4: it is not an MP4 or MOV video (no moov box)");
}

TEST(ReadFootageParts, FindsTheRecordingsChaptersInTheFolder) {
  const TempDir dir("parts");
  for (const char* name : {"GX021234.MP4", "GX011234.MP4", "GX031234.MP4", "GX015555.MP4", "notes.txt"})
    write_bytes(dir / name, {});
  // The files are empty, so the parts are found by name alone. GX021234 is chapter 02 of recording
  // 1234: its siblings 01 and 03 join it in chapter order, while GX015555 belongs to another
  // recording.
  auto parts = read_footage_parts(dir / "GX021234.MP4");
  ASSERT_TRUE(parts);
  EXPECT_EQ(*parts, (std::vector<fs::path>{dir / "GX011234.MP4", dir / "GX021234.MP4", dir / "GX031234.MP4"}));

  EXPECT_EQ(*read_footage_parts(dir / "notes.txt"), std::vector<fs::path>{dir / "notes.txt"});
  // The chosen file need not exist to be listed first.
  EXPECT_EQ(*read_footage_parts(dir / "ride.mp4"), std::vector<fs::path>{dir / "ride.mp4"});

  // With chapters 1 and 3 left, the highest number present gives the total, hence "Part 2 of 3".
  fs::remove(dir / "GX021234.MP4");
  auto missing = read_footage_parts(dir / "GX031234.MP4");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().user_message(),
            "Part 2 of 3 is missing (GX021234.MP4). Copy all the parts into one folder.");
}

TEST(ReadFootageParts, TakesTheChosenFileAloneWhenItsFolderCannotBeListed) {
  const TempDir dir("unlisted");
  write_ride(dir / "GX011234.MP4");
  write_ride(dir / "GX021234.MP4");
  // Both chapters lie in this folder, so a successful listing would return two parts. Getting one
  // shows the fallback at work.
  const WorkingFolder here(dir.path());
  // A bare name's folder is the empty path, which no listing opens.
  EXPECT_EQ(*read_footage_parts("GX011234.MP4"), std::vector<fs::path>{"GX011234.MP4"});
  const footage::VideoReading reading = read_footage_video("GX011234.MP4", 0);
  EXPECT_EQ(reasons(reading), std::vector<std::string>{});
  ASSERT_EQ(reading.parts.size(), 1u);
  EXPECT_EQ(reading.parts[0].file_name, "GX011234.MP4");
}

TEST(ReadFootageVideo, TurnsEveryFailureIntoOneRefusal) {
  const TempDir dir("video");
  write_bytes(dir / "x.mp4", fx::Bytes(7, 0));
  const footage::VideoReading unreadable = read_footage_video(dir / "x.mp4", 1440);
  EXPECT_EQ(reasons(unreadable), std::vector<std::string>{"This file isn't a video we can read: x.mp4: it is not "
                                                          "an MP4 or MOV video (no moov box)"});
  EXPECT_TRUE(unreadable.parts.empty());

  // The missing chapter is told before any part is opened, so the broken
  // first chapter says nothing.
  write_bytes(dir / "GX011234.MP4", fx::Bytes(7, 0));
  // Chapters 1 and 3 exist and 2 does not.
  write_ride(dir / "GX031234.MP4");
  EXPECT_EQ(reasons(read_footage_video(dir / "GX011234.MP4", 1440)),
            std::vector<std::string>{"Part 2 of 3 is missing (GX021234.MP4). Copy all the parts into one folder."});

  // The first part that can't be read is the one named.
  write_ride(dir / "GX011234.MP4");
  // A folder under the missing chapter's name closes the gap in the numbering, so the failure now
  // comes from reading it. Chapter 3 is the chosen file, but reading still goes in chapter order.
  fs::create_directory(dir / "GX021234.MP4");
  EXPECT_EQ(
      reasons(read_footage_video(dir / "GX031234.MP4", 1440)),
      std::vector<std::string>{"This file isn't a video we can read: GX021234.MP4: Is a directory (os error 21)"});
}

TEST(ReadFootageVideo, ReadsEveryChapterAndChecksTheHeight) {
  const TempDir dir("chapters");
  for (const char* name : {"GX011234.MP4", "GX021234.MP4"}) write_ride(dir / name);
  const footage::VideoReading reading = read_footage_video(dir / "GX011234.MP4", 1440);
  EXPECT_EQ(reasons(reading), std::vector<std::string>{});
  ASSERT_EQ(reading.parts.size(), 2u);
  EXPECT_EQ(reading.parts[1].file_name, "GX021234.MP4");
  EXPECT_EQ(reading.height, 2160);

  // A different recording number keeps this ride apart from the two chapters of 1234 in the same
  // folder.
  write_ride(dir / "GX015555.MP4", {.video_lines = {1080}});
  EXPECT_EQ(reasons(read_footage_video(dir / "GX015555.MP4", 1440)),
            std::vector<std::string>{"This video is 1080 lines high. Routes need 1440 or more: film in 2.7K or 4K."});
  // A minimum height of 0 accepts the same 1080-line video that 1440 refused.
  EXPECT_EQ(reasons(read_footage_video(dir / "GX015555.MP4", 0)), std::vector<std::string>{});
}

}  // namespace
}  // namespace kestrun::footage_bake
