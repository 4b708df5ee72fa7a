/*
 * Checks where the frame log is placed and what the command that appends to it writes and answers.
 * The path tests pass a made-up environment straight to `frames_log_path`. The others run the
 * command on a fixture that points XDG_CACHE_HOME at a temporary folder of its own, then compare
 * the answer and the file's bytes. No test here reads or changes the process's real environment,
 * because the lookup is passed in as a function.
 */
#include "kestrun/client/commands/frame_stats.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

namespace kestrun::client {
namespace {

namespace fs = std::filesystem;

// The returned function owns its map, so it may outlive the caller's temporary. A name that is
// absent gives nullopt, while one set to "" gives an empty string; the cache root tests depend on
// that difference.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto found = vars.find(std::string(name));
    if (found == vars.end()) return std::nullopt;
    return found->second;
  };
}

// Binary mode keeps line ends as they were written, so the comparison is byte for byte. A file
// that can't be opened reads as an empty string.
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class FrameStats : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name is part of the folder's name, so the tests of this fixture don't share a
    // log.
    dir_ = fs::temp_directory_path() / ("frame-stats-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                        "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Removes what an interrupted run may have left, since the command appends and old lines would
    // spoil the comparison.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Calls the command with an argument object and answers what the page got.
  webshell::Answer call(webshell::Payload payload) {
    // The reply writes to this local by reference, so the command must answer before it returns,
    // and the reply must not be used after that.
    webshell::Answer got;
    webshell::Call c{"log_frame_stats", std::move(payload), "main", webshell::Reply("log_frame_stats", [&](webshell::Answer a) { got = std::move(a); })};
    answer_log_frame_stats(c, env_of({{"XDG_CACHE_HOME", dir_.string()}}));
    return got;
  }

  fs::path dir_;
};

TEST(CacheRoot, FollowsXdgThenHomeThenTheWorkingDirectory) {
  EXPECT_EQ(frames_log_path(env_of({{"XDG_CACHE_HOME", "/tmp/c"}, {"HOME", "/home/r"}})), fs::path("/tmp/c/kestrun/frames.log"));
  // A variable that is set but empty still wins over HOME: joining "" with `kestrun/frames.log`
  // leaves a path relative to the working directory.
  EXPECT_EQ(frames_log_path(env_of({{"XDG_CACHE_HOME", ""}, {"HOME", "/home/r"}})), fs::path("kestrun/frames.log"));
  EXPECT_EQ(frames_log_path(env_of({{"HOME", "/home/r"}})), fs::path("/home/r/.cache/kestrun/frames.log"));
  EXPECT_EQ(frames_log_path(env_of({})), fs::path(".kestrun-cache/kestrun/frames.log"));
}

TEST_F(FrameStats, AppendsWholeLinesAndMakesTheFolder) {
  EXPECT_EQ(call(wire::Value::object({{"line", "LOAD first_frame=812ms"}})).kind, webshell::Answer::Kind::Value);
  // An empty line is not refused. It adds only its line end, which is the blank line between the
  // two entries in the text expected below.
  EXPECT_EQ(call(wire::Value::object({{"line", ""}})).value, wire::Value(nullptr));
  EXPECT_EQ(call(wire::Value::object({{"line", "LONG 61ms"}})).kind, webshell::Answer::Kind::Value);
  EXPECT_EQ(read(dir_ / "kestrun" / "frames.log"), "LOAD first_frame=812ms\n\nLONG 61ms\n");
}

TEST_F(FrameStats, RefusesBrokenArgumentsWithTheCommandLayersWords) {
  const std::string head = "invalid args `line` for command `log_frame_stats`: ";
  struct Case {
    webshell::Payload payload;
    std::string error;
  };
  // The second case shows that key matching is case-sensitive: `Line` counts as missing. The last
  // sends a raw body instead of an object, so there are no keys to look up and the message
  // differs.
  const Case cases[] = {
      {wire::Value::object(), head + "command log_frame_stats missing required key line"},
      {wire::Value::object({{"Line", "x"}}), head + "command log_frame_stats missing required key line"},
      {wire::Value::object({{"line", 5}}), head + "invalid type: integer, expected a string"},
      {wire::Value::object({{"line", nullptr}}), head + "invalid type: null, expected a string"},
      {webshell::RawBody{"LOAD", {}}, head + "command log_frame_stats expected a value for key line but the IPC call used a bytes payload"},
  };
  for (const auto& c : cases) {
    const auto got = call(c.payload);
    EXPECT_EQ(got.kind, webshell::Answer::Kind::Error);
    EXPECT_EQ(got.value, wire::Value(c.error));
  }
  // No refused call may leave a log behind, so the arguments have to be checked before the file is
  // opened.
  EXPECT_FALSE(fs::exists(dir_ / "kestrun" / "frames.log"));
}

TEST_F(FrameStats, SaysWhyAFileCannotBeOpened) {
  // A plain file where the cache folder should be: neither root nor anyone else can open below it.
  std::ofstream(dir_ / "kestrun") << "not a folder";
  const auto got = call(wire::Value::object({{"line", "LOAD x=1ms"}}));
  EXPECT_EQ(got.kind, webshell::Answer::Kind::Error);
  // The message carries the log's full path followed by the system's text for the error.
  EXPECT_EQ(got.value, wire::Value("could not open " + (dir_ / "kestrun" / "frames.log").string() + ": Not a directory"));
}

}  // namespace
}  // namespace kestrun::client
