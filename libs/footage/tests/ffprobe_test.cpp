// Another reader's view of the fixture files: ffprobe's packet offsets and
// sizes of the data stream must be the telemetry samples the box reader
// lists. Under CI a missing ffprobe fails; elsewhere the test is skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kestrun/fixtures/footage.hpp"
#include "kestrun/footage/mp4.hpp"
#include "kestrun/testing/child_process.hpp"
#include "kestrun/testing/paths.hpp"
#include "kestrun/testing/temp_dir.hpp"

namespace kestrun::footage {
namespace {

// Compares two independent readings of the same generated video files. One side walks the boxes
// with the library's reader and lists each telemetry sample as "size,offset"; the other runs
// ffprobe and takes its packet lines in that form, so the two lists can be compared as they are.
// This search through PATH decides first whether the comparison can run. A second test runs the
// fixture program itself and checks its files and exit codes.
bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  std::size_t from = 0;
  // With "a:b" the pieces are "a" and "b": the last search finds no colon, the end is set to the
  // length 3, and from becomes 4, which ends the loop.
  while (from <= dirs.size()) {
    const std::size_t to = std::min(dirs.find(':', from), dirs.size());
    const std::filesystem::path dir = dirs.substr(from, to - from);
    // An empty piece, as from an unset PATH or a double colon, is skipped; joined with the
    // program's name it would mean the current folder.
    if (!dir.empty() && std::filesystem::exists(dir / program)) return true;
    from = to + 1;
  }
  return false;
}

std::vector<std::string> reader_packets(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  std::span<const std::uint8_t> all(bytes);
  std::optional<MovieReading> reading;
  std::uint64_t at = 0;
  while (at < all.size()) {
    // 16 bytes hold the longest plain header, the one with a 64-bit size. Near the file's end the
    // view is cut to what is left.
    const auto header = box_header(all.subspan(at, std::min<std::size_t>(16, all.size() - at)));
    if (!header) break;
    // A box without a size of its own runs to the end of the file.
    const std::uint64_t size = header->size.value_or(all.size() - at);
    const auto payload = all.subspan(at + header->header_length, size - header->header_length);
    // The movie box must come before its fragments: read_moof adds to the reading made here, so a
    // moof met earlier is passed over.
    if (header->type == fourcc("moov")) {
      auto r = read_mp4_telemetry(payload);
      EXPECT_TRUE(r);
      if (r) reading = std::move(*r);
    } else if (header->type == fourcc("moof") && reading) {
      // The moof's place in the file is handed over because sample offsets in a fragment can count
      // from it, while the list needs offsets in the file.
      EXPECT_TRUE(read_moof(*reading, at, payload));
    }
    at += size;
  }
  std::vector<std::string> out;
  // Size goes first because ffprobe prints a packet's size before its pos, whatever order they
  // were asked for in.
  if (reading)
    for (const TelemetrySample& s : reading->telemetry_samples)
      out.push_back(std::to_string(s.size) + "," + std::to_string(s.offset));
  return out;
}

std::vector<std::string> ffprobe_packets(const std::filesystem::path& file) {
  // The d selects data streams, and p=0 drops the section name, which leaves bare "size,pos"
  // lines.
  auto child = testing::ChildProcess::start({"ffprobe", "-v", "error", "-select_streams", "d", "-show_entries",
                                             "packet=pos,size", "-of", "csv=p=0", file.string()});
  const auto status = child->wait(std::chrono::seconds(60));
  EXPECT_EQ(status, 0) << file;
  std::vector<std::string> out;
  // Error output is kept out, or a warning would be counted as a packet.
  for (const testing::OutputLine& line : child->lines())
    if (line.stream == testing::Stream::Out && !line.text.empty()) out.push_back(line.text);
  return out;
}

TEST(Mp4Ffprobe, AgreesOnTheTelemetryPackets) {
  if (!on_path("ffprobe")) {
    const char* ci = std::getenv("CI");
    // FAIL and GTEST_SKIP both leave the test at once, so ffprobe is not started when it is
    // missing.
    if (ci && std::string(ci) == "true") FAIL() << "ffprobe is missing (Debian's ffmpeg); scripts/setup installs it";
    GTEST_SKIP() << "ffprobe is not installed (Debian's ffmpeg), so the fixture files are not checked against it";
  }
  const testing::TempDir dir("footage-ffprobe");
  for (const std::string scenario : {"good", "chapters", "fragmented", "variants"}) {
    const auto folder = dir / scenario;
    for (const std::string& name : fixtures::footage::write_scenario(scenario, folder)) {
      const auto file = folder / name;
      const auto ours = reader_packets(file);
      // Without a fixed count, two empty lists would agree and pass. The variants files are left
      // out of the count and just compared.
      if (scenario != "variants") {
        EXPECT_EQ(ours.size(), 20U) << scenario << "/" << name;
      }
      EXPECT_EQ(ffprobe_packets(file), ours) << scenario << "/" << name;
    }
  }
}

TEST(FootageFixtureCli, WritesTheChapterFilesAndRefusesAnUnknownScenario) {
  const testing::TempDir dir("footage-cli");
  const std::string cli = (testing::bin_dir() / "footage-fixture").string();
  auto chapters = testing::ChildProcess::start({cli, "chapters", (dir / "out").string()});
  ASSERT_EQ(chapters->wait(std::chrono::seconds(30)), 0);
  for (const char* name : {"GX010042.MP4", "GX020042.MP4", "GX030042.MP4"})
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "out" / name)) << name;
  // Exactly three entries: a stray extra file fails too.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "out"), {}), 3);

  auto unknown = testing::ChildProcess::start({cli, "nothing", (dir / "none").string()});
  // Exit code 1 means a scenario that does not exist, and 2 below means a missing argument.
  EXPECT_EQ(unknown->wait(std::chrono::seconds(30)), 1);
  EXPECT_NE(unknown->output().find("unknown scenario \"nothing\""), std::string::npos) << unknown->output();
  // The name must be refused before the output folder is made.
  EXPECT_FALSE(std::filesystem::exists(dir / "none"));
  auto usage = testing::ChildProcess::start({cli, "good"});
  EXPECT_EQ(usage->wait(std::chrono::seconds(30)), 2);
}

}  // namespace
}  // namespace kestrun::footage
