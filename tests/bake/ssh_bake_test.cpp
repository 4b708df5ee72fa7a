// A whole bake through `dovozudi footage-bake` with its heavy stages on an
// SSH executor: an sshd of the test's own on 127.0.0.1 is the remote
// machine, the video tool's stand-in its tool.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "kestrun/footage/bake_state.hpp"
#include "kestrun/footage/recipe.hpp"
#include "kestrun/footage_bake/light_stage.hpp"
#include "kestrun/testing/child_process.hpp"
#include "kestrun/testing/loopback_sshd.hpp"
#include "kestrun/testing/paths.hpp"
#include "kestrun/testing/temp_dir.hpp"
#include "kestrun/wire/text.hpp"
#include "kestrun/wire/write.hpp"

namespace kestrun::baketest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using footage::BakeStage;
using ::testing::HasSubstr;

// Runs one bake twice against a remote "box" that is really this machine, reached through a
// loopback sshd. `SshBake` lays out the footage, the recipe and the remote directories, and each
// `bake` call writes its own config, runs the program as a child process and hands back its exit
// status and standard error. Both bakes share the fixture's remote `work` directory but get
// different local output directories, so the second can show what the remote store already holds.
// `state` reads a file that exists only once a bake has written it.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

wire::Value texts(const std::vector<std::string>& items) {
  wire::Value list = wire::Value::array();
  for (const std::string& item : items) list.push_back(wire::Value(item));
  return list;
}

// Members are initialised in the order they are declared: `footage_file`, `recipe` and `work` need
// `dir`, and `home` needs `home_name`, so keep that order when adding fields.
struct SshBake {
  testing::LoopbackSshd sshd;
  testing::TempDir dir{"ssh-bake"};
  fs::path footage_file = dir.write("videos/GX010123.MP4", "a stand-in for a GoPro chapter");
  fs::path recipe = dir / "Col" / "Col.recipe.json";
  // The process id keeps test processes running at the same time out of each other's directory
  // under HOME.
  std::string home_name = fmt::format("kestrun-ssh-bake-{}", ::getpid());
  fs::path home = fs::path(std::getenv("HOME")) / home_name;
  // The "remote" paths can be checked directly from the test because both ends share one file
  // system.
  fs::path work = dir / "remote";

  SshBake() {
    fs::create_directories(home / "bench");
    footage::Recipe value;
    // The hash is taken from the file just written, so the recipe matches the footage whatever its
    // text is.
    value.footage = {"GX010123.MP4",
                     {{"GX010123.MP4", footage_bake::sha256_hex(read_all(footage_file))}},
                     "CC BY 4.0",
                     "Ana",
                     footage::Projection::rectilinear};
    value.keep = {{10, 610}};
    value.road = {{0, 0, 3}};
    value.lighting = {{0, 180, 30, 2.6, 0.5, 5500, 1.4}};
    value.draw_range = {{0, 60, 8}};
    value.segments = {{10, "Start"}, {50, "Climb"}};
    value.name = "Col";
    dir.write("Col/Col.recipe.json", footage::Recipe::to_json(value));
  }
  ~SshBake() {
    // The `error_code` overload keeps a failed removal from throwing out of the destructor. `home`
    // lies outside `dir`, so it needs this removal of its own.
    std::error_code ec;
    fs::remove_all(home, ec);
  }

  // The heavy stages on "box", the light one here; units land in `out`.
  fs::path write_config(const fs::path& out) const {
    const std::string framekiln = (testing::bin_dir() / "framekiln").string();
    wire::Value box = wire::Value::object();
    box.insert("type", wire::Value("ssh"));
    box.insert("name", wire::Value("box"));
    box.insert("takes", texts({"reconstruct", "privacy", "fuse", "layers", "encode"}));
    box.insert("host", wire::Value(sshd.host()));
    box.insert("ssh_options", texts(sshd.ssh_options()));
    box.insert("framekiln", texts({framekiln}));
    // The tilde goes into the config unexpanded; the test later compares the tool's working
    // directory with `home / "bench"`.
    box.insert("workdir", wire::Value("~/" + home_name + "/bench"));
    box.insert("work", wire::Value(work.string()));
    box.insert("cpus", wire::Value(std::uint64_t{8}));
    wire::Value here = wire::Value::object();
    here.insert("type", wire::Value("local"));
    here.insert("name", wire::Value("here"));
    here.insert("takes", texts({"light"}));
    wire::Value executors = wire::Value::array();
    executors.push_back(std::move(box));
    executors.push_back(std::move(here));
    wire::Value config = wire::Value::object();
    config.insert("framekiln", texts({framekiln}));
    config.insert("out", wire::Value(out.string()));
    config.insert("executors", std::move(executors));
    // Named after the output directory, so "out" and "fresh" give `bake-runner-out.json` and
    // `bake-runner-fresh.json` side by side.
    const fs::path file = dir / ("bake-runner-" + out.filename().string() + ".json");
    // The temporary stream closes at the end of this statement, so the whole file is written
    // before the child reads it.
    std::ofstream(file) << wire::to_json_text(config);
    return file;
  }

  // The exit status and standard error of one bake into `out`.
  std::pair<int, std::string> bake(const fs::path& out) const {
    // Both variables are removed from the inherited environment, so the caller's shell cannot
    // supply the CPU count checked later.
    auto child = testing::ChildProcess::start(
        {(testing::bin_dir() / "dovozudi").string(), "footage-bake", "--recipe", recipe.string(), "--config",
         write_config(out).string(), "--footage", footage_file.string()},
        testing::Environment::inherit().unset("FRAMEKILN_CPUS").unset("FRAMEKILN_STANDIN_PLAN"), dir.path());
    EXPECT_TRUE(child->wait(240s).has_value()) << child->output();
    const int status = child->stop();
    std::string err;
    for (const auto& line : child->lines()) {
      if (line.stream == testing::Stream::Err) err += line.text + "\n";
    }
    return {status, err};
  }

  footage::BakeState state() const {
    auto read = footage::BakeState::from_json(read_all(dir / "Col" / "Col.bake.json"));
    EXPECT_TRUE(read.has_value());
    // A failed read is recorded above, and the empty state avoids dereferencing a missing value.
    return read ? *read : footage::BakeState{};
  }
};

TEST(SshBakeTest, TheHeavyStagesRunOnTheRemoteMachineAndItsCacheServesTheNextBake) {
  SshBake bake;
  const auto [status, err] = bake.bake(bake.dir / "out");
  ASSERT_EQ(status, 0) << err;
  const footage::BakeState done = bake.state();
  for (const auto& stage : done.stages) {
    const auto* finished = std::get_if<footage::progress::Done>(&stage.state);
    ASSERT_NE(finished, nullptr) << static_cast<int>(stage.stage) << "\n" << err;
    // `light` is taken by "here", and `plan` is in neither executor's `takes` list.
    if (stage.stage != BakeStage::plan && stage.stage != BakeStage::light) {
      EXPECT_EQ(finished->on, std::vector<std::string>{"box"});
    }
  }
  // The footage is 30 bytes of text, which rounds to 0.0 MB.
  EXPECT_THAT(err, HasSubstr(fmt::format("box: sending {} (0.0 MB)\n", bake.footage_file.string())));
  EXPECT_THAT(err, HasSubstr("box: sending 1 input for the camera path\n"));
  EXPECT_THAT(err, HasSubstr("box: sending 1 input for the fused path\n"));
  EXPECT_THAT(err, HasSubstr("box: bringing back 2 outputs of the camera path\n"));

  // The camera path's output shows how the stand-in ran there.
  const fs::path rstore = bake.work / "store";
  auto ran = wire::parse_value(read_all(bake.dir / "out" / "heavy" / done.heavy_key / "camera-path.json"));
  ASSERT_TRUE(ran.has_value());
  std::vector<std::string> argv;
  for (const auto& v : ran->find("argv")->as_array()) argv.push_back(v.as_string());
  // Guards the slice below, which reads arguments 3 to 6.
  ASSERT_GE(argv.size(), 7U);
  // On the box the footage sits in a directory named by its hash and keeps its file name.
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 3, argv.begin() + 7),
            (std::vector<std::string>{"--store", rstore.string(), "--footage",
                                      (bake.work / "footage" / done.footage_sha256s.at(0) / "GX010123.MP4").string()}));
  EXPECT_EQ(ran->find("cwd")->as_string(), (bake.home / "bench").string());
  // The config's number 8 reaches the tool as text in its environment.
  EXPECT_EQ(ran->find("FRAMEKILN_CPUS")->as_string(), "8");

  // A fresh local store, the same remote one: nothing goes out again.
  const auto [again, again_err] = bake.bake(bake.dir / "fresh");
  ASSERT_EQ(again, 0) << again_err;
  EXPECT_THAT(again_err, ::testing::Not(HasSubstr("sending")));
  // Outputs still come back, since the new local directory starts without them.
  EXPECT_THAT(again_err, HasSubstr("box: bringing back"));
}

}  // namespace
}  // namespace kestrun::baketest
