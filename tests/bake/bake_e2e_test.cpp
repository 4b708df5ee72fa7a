// Local bakes through the real `dovozudi footage-bake`, run as a child on
// the video tool's stand-in: the command line, the lock, a whole bake and
// a second one, the light stage's failures, light-only runs and the
// package copy (hard links here, copies onto /dev/shm).
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "kestrun/footage/bake_state.hpp"
#include "kestrun/footage_bake/driver.hpp"
#include "kestrun/footage_bake/light_stage.hpp"
#include "kestrun/testing/child_process.hpp"
#include "kestrun/testing/paths.hpp"
#include "kestrun/testing/temp_dir.hpp"

namespace kestrun::baketest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using footage::BakeStage;
using footage::BakeState;
using testing::ChildProcess;
using testing::Environment;
using testing::Stream;
using ::testing::HasSubstr;
using ::testing::Not;

// Reads the file as raw bytes. A file that cannot be opened gives an empty string and no error, so
// a process that ends while /proc is being listed reads as an empty command line, and a missing
// lock fails a comparison with a pid.
std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// `status` stays at -1 until `finish` fills it in. The lines are kept without their newlines, and
// `stderr_text` puts one after each, so a substring that ends in "\n" has to match up to the end
// of a line.
struct Ran {
  int status = -1;
  std::vector<std::string> out;
  std::vector<std::string> err;
  std::string stderr_text() const {
    std::string text;
    for (const auto& line : err) text += line + "\n";
    return text;
  }
};

// The wait allows 120 s and fails softly, so a bake that hangs is still stopped and its output
// still collected. `stop` on a child that has already ended hands back its exit status. Order is
// kept within each stream, but the interleaving of the two is lost.
Ran finish(ChildProcess& child) {
  Ran ran;
  EXPECT_TRUE(child.wait(120s).has_value()) << "the bake did not end: " << child.output();
  ran.status = child.stop();
  for (const auto& line : child.lines()) (line.stream == Stream::Out ? ran.out : ran.err).push_back(line.text);
  return ran;
}

// Processes whose command line names the folder: what a bake left running.
std::vector<std::string> processes_naming(const std::string& needle) {
  std::vector<std::string> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    // Entries of /proc that are not all digits, such as "self", are no processes, and `std::stoi`
    // would throw on them.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (std::stoi(name) == ::getpid()) continue;
    std::string cmdline = contents(fs::path("/proc") / name / "cmdline");
    // The kernel separates the arguments in cmdline with NUL bytes. Spaces in their place make the
    // failure message readable.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(needle) != std::string::npos) found.push_back(name + ": " + cmdline);
  }
  ::closedir(proc);
  return found;
}

// The recipe's digest is computed from these same bytes, so the text can change without breaking
// the match between the footage file and its recipe.
constexpr std::string_view kFootage = "a small stand-in for a GoPro chapter";

// A route folder with one footage part, its recipe (600 s kept) and a
// configuration whose store is `store/`.
class LocalBake : public ::testing::Test {
 protected:
  // Declared first because the paths below are built from it: members are initialised in the order
  // of declaration. It is also destroyed last of them, after `TearDown` has looked inside the
  // folder.
  testing::TempDir dir{"local-bake"};
  fs::path folder = dir / "Col";
  fs::path recipe = folder / "Col.recipe.json";
  fs::path footage_file = dir / "videos/GX010123.MP4";
  fs::path store = dir / "store";
  fs::path config = dir / "bake-runner.json";
  std::string sha = footage_bake::sha256_hex(kFootage);

  void SetUp() override {
    dir.write("videos/GX010123.MP4", kFootage);
    write_recipe(sha);
    write_config();
  }
  // Runs after a fatal assertion too, so a test that stops early is still checked for leftovers.
  // The search by folder works because `bake_args` passes absolute paths below `dir`, which then
  // show in the child's command line.
  void TearDown() override {
    EXPECT_THAT(processes_naming(dir.path().string()), ::testing::IsEmpty());
    EXPECT_FALSE(fs::exists(folder / "Col.bake.lock"));
  }

  // Replaces the recipe, with `digest` as the part's sha256; an empty one stands for a video that
  // has not been hashed yet. The keep range of 10 s to 610 s is where the 600 kept seconds come
  // from.
  void write_recipe(const std::string& digest) {
    // The raw string is cut in two around the digest. The quote just before the first closing
    // bracket and the one just after the second opening bracket belong to the JSON, not to C++.
    dir.write("Col/Col.recipe.json", R"({
  "version": 10,
  "footage": {
    "source": "GX010123.MP4",
    "parts": [{"file_name": "GX010123.MP4", "sha256": ")" + digest + R"("}],
    "licence": "CC BY 4.0",
    "filmer": "Ana",
    "projection": "rectilinear"
  },
  "keep": [{"from_s": 10.0, "to_s": 610.0}],
  "road": [{"at_s": 0.0, "centre_offset_m": 0.0, "width_m": 3.0}],
  "keep_side": "right",
  "lighting": [{"at_s": 0.0, "azimuth_deg": 180.0, "elevation_deg": 30.0, "intensity": 2.6,
                "shadow_strength": 0.5, "temperature_k": 5500.0, "ambient": 1.4}],
  "draw_range": [{"at_s": 0.0, "ahead_m": 60.0, "max_riders": 8}],
  "segments": [{"at_s": 10.0, "name": "Start"}, {"at_s": 50.0, "name": "Climb"}],
  "name": "Col"
}
)");
  }

  // `members` goes after framekiln and out, each with its leading comma.
  void write_config(const std::string& members = "") {
    // The text is pasted in just before the closing brace: `, "review": false` gives {"framekiln":
    // [...], "out": "...", "review": false}. The whole file is rewritten, so members given in an
    // earlier call are gone after the next one.
    dir.write("bake-runner.json", "{\"framekiln\": [\"" + (testing::bin_dir() / "framekiln").string() +
                                      "\"], \"out\": \"" + store.string() + "\"" + members + "}");
  }

  // `more` goes after the three option pairs, so a caller can add flags but does not replace the
  // recipe, configuration or footage given here.
  std::vector<std::string> bake_args(std::vector<std::string> more = {}) const {
    std::vector<std::string> args = {"--recipe", recipe.string(), "--config", config.string(), "--footage",
                                     footage_file.string()};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  std::unique_ptr<ChildProcess> start(std::vector<std::string> args, Environment env = Environment::inherit()) const {
    args.insert(args.begin(), {(testing::bin_dir() / "dovozudi").string(), "footage-bake"});
    return ChildProcess::start(std::move(args), env.unset("FRAMEKILN_CPUS").unset("FRAMEKILN_STANDIN_PLAN"),
                               dir.path());
  }
  // The temporary that owns the child lives until the full expression ends, so the reference
  // passed to `finish` stays valid throughout.
  Ran bake(std::vector<std::string> args) const { return finish(*start(std::move(args))); }

  // No state file is an ordinary answer here, nullopt. A file that does not parse also gives
  // nullopt but fails the test, and the error text is read only in that case.
  std::optional<BakeState> state() const {
    if (!fs::exists(folder / "Col.bake.json")) return std::nullopt;
    auto read = BakeState::from_json(contents(folder / "Col.bake.json"));
    EXPECT_TRUE(read.has_value()) << read.error().text();
    return read ? std::optional<BakeState>(std::move(*read)) : std::nullopt;
  }
  // Falls back to a default state when there is none to read, so a caller can go straight to its
  // own expectations without checking first.
  BakeState state_now() const {
    auto read = state();
    return read ? *read : BakeState{};
  }
};

// A stage in any state other than failed gives an empty string, so an expectation on some text in
// the reason also checks that the stage failed.
std::string failure_of(const BakeState& state, BakeStage stage) {
  const auto* failed = std::get_if<footage::progress::Failed>(&state.stage(stage).state);
  return failed ? failed->reason : "";
}

// The first case lacks the recipe and the configuration as well, yet the footage rule is what gets
// reported: one complaint, not a list. In the third case `--footage` has no value after it and
// counts as not given.
TEST_F(LocalBake, UsageErrorsExitWithTwoAndOneLine) {
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{}, "kestrun-footage-bake: one of --footage and --footage-dir is required"},
      {{"--footage", "a.mp4", "--footage-dir", "d", "--recipe", "r", "--config", "c"},
       "kestrun-footage-bake: one of --footage and --footage-dir is required"},
      {{"--recipe", "r.recipe.json", "--config", "c.json", "--footage"},
       "kestrun-footage-bake: one of --footage and --footage-dir is required"},
      {{"--footage", "a.mp4", "--recipe", "r.recipe.json"}, "kestrun-footage-bake: --config is required"},
  };
  for (const auto& c : cases) {
    // Started without `bake` because the single line is checked together with its stream: a usage
    // error goes to stderr and leaves stdout empty.
    auto child = start(c.args);
    ASSERT_TRUE(child->wait(30s).has_value());
    EXPECT_EQ(child->stop(), 2) << c.line;
    const auto lines = child->lines();
    ASSERT_EQ(lines.size(), 1u) << child->output();
    EXPECT_EQ(lines[0].stream, Stream::Err);
    EXPECT_EQ(lines[0].text, c.line);
  }
}

TEST_F(LocalBake, ARecipeThatCannotBeBakedStopsBeforeTheLock) {
  // No routes/alps.json is written in this test, and the complaint is still about the name, so the
  // name is judged before a missing file would be noticed.
  Ran not_recipe = bake({"--recipe", "routes/alps.json", "--config", config.string(), "--footage", "a.mp4"});
  EXPECT_EQ(not_recipe.status, 1);
  EXPECT_EQ(not_recipe.err, std::vector<std::string>{"kestrun-footage-bake: \"routes/alps.json\" is not a recipe: a "
                                                     "recipe file's name ends in .recipe.json"});

  // The recipe is well formed this time; just the digest is blank.
  write_recipe("");
  Ran unhashed = bake(bake_args());
  EXPECT_EQ(unhashed.status, 1);
  EXPECT_TRUE(unhashed.out.empty());
  EXPECT_EQ(unhashed.err, std::vector<std::string>{"kestrun-footage-bake: footage part GX010123.MP4 has no sha256 yet: "
                                                   "the video is still being read, and is saved once it has been"});
  // Neither run got as far as recording a stage, unlike a broken configuration, which leaves a
  // failed plan stage behind.
  EXPECT_FALSE(fs::exists(folder / "Col.bake.json"));
}

TEST_F(LocalBake, ABrokenConfigurationFailsThePlanStageInAFreshBakeState) {
  dir.write("settings-bad.json", "{\"version\": ");
  const std::string path = config.string();
  const struct {
    std::string config;  // empty: no file
    std::string reason_begins;
  } cases[] = {
      {R"({"out": "o", "remotes": []})",
       "the bake runner's configuration " + path +
           ": `remotes` is no longer read: another machine is an executor of type ssh now, so remove it"},
      {"", "the bake runner's configuration " + path + ": No such file or directory (os error 2)"},
      {R"({"out": "o", "executors": [{"type": "local", "name": "m", "takes": ["fuse"], "cpus": 0}]})",
       "the bake runner's configuration " + path + ": "},
      {R"({"out": "o", "framekiln": []})", "the bake runner's configuration names no framekiln command"},
      {R"({"out": "o", "settings": ")" + (dir / "settings-bad.json").string() + "\"}",
       "the bake settings " + (dir / "settings-bad.json").string() + ": "},
  };
  for (const auto& c : cases) {
    // `config` is the fixture's path while `c.config` is the text to put there. Removing the file
    // first is what makes the empty case a missing file rather than the previous case's text.
    fs::remove(config);
    if (!c.config.empty()) dir.write("bake-runner.json", c.config);
    Ran ran = bake(bake_args());
    EXPECT_EQ(ran.status, 1) << ran.stderr_text();
    EXPECT_TRUE(ran.out.empty());
    ASSERT_FALSE(ran.err.empty());
    const BakeState written = state_now();
    const std::string reason = failure_of(written, BakeStage::plan);
    EXPECT_THAT(reason, ::testing::StartsWith(c.reason_begins));
    // The expected line is built from the reason found in the state file, so what the terminal
    // shows and what is stored have to agree to the letter.
    EXPECT_EQ(ran.err.back(), "kestrun-footage-bake: " + footage_bake::debug_text(footage::runner_status::Failed{
                                                             BakeStage::plan, reason}));
    // Spells the format out by hand, so a change inside `debug_text` does not slip through by
    // altering both sides of the comparison above.
    EXPECT_THAT(ran.err.back(),
                ::testing::StartsWith("kestrun-footage-bake: Failed { stage: Plan, reason: \"the bake "));
    EXPECT_FALSE(fs::exists(folder / "Col.bake.lock"));
    if (c.config.empty()) {
      // Default stage times for 600 kept seconds.
      std::vector<double> expected;
      for (const auto& stage : written.stages) expected.push_back(stage.expected_s);
      // Compared exactly and in the order the stages have in the file, so a reordered stage fails
      // as surely as a changed estimate.
      EXPECT_EQ(expected, (std::vector<double>{36, 2700, 150, 1860, 6060, 630, 480}));
    }
  }
}

TEST_F(LocalBake, AWholeBakeThenASecondThatRunsNoHeavyUnit) {
  Ran first = bake(bake_args({"--verbose"}));
  ASSERT_EQ(first.status, 0) << first.stderr_text();
  EXPECT_TRUE(first.out.empty());
  EXPECT_THAT(first.stderr_text(), HasSubstr("bake runner: reconstruct the camera path on this machine\n"));

  const BakeState done = state_now();
  EXPECT_TRUE(std::holds_alternative<footage::runner_status::Done>(done.status(false, done.updated_at_s)));
  for (const auto& stage : done.stages) {
    const auto* finished = std::get_if<footage::progress::Done>(&stage.state);
    ASSERT_NE(finished, nullptr) << static_cast<int>(stage.stage);
    // The plan stage is left out of the check on where the work ran; the other stages must name
    // this machine and no other.
    if (stage.stage != BakeStage::plan) {
      EXPECT_EQ(finished->on, std::vector<std::string>{"this machine"});
    }
  }
  EXPECT_EQ(done.unit_records.size(), 9u);  // seven heavy units, the package and the review sheet
  ASSERT_TRUE(done.heavy_root.has_value());
  EXPECT_EQ(*done.heavy_root, (store / "heavy" / done.heavy_key).string());
  ASSERT_TRUE(done.light && done.light->inputs);
  EXPECT_FALSE(done.light->refused);
  // The digest is recomputed from the recipe on disk. With the heavy key below, it ties the light
  // result to the exact recipe and heavy outputs it was made from.
  EXPECT_EQ(done.light->inputs->recipe_sha256, footage_bake::sha256_hex(contents(recipe)));
  EXPECT_EQ(done.light->inputs->heavy_key, done.heavy_key);

  // The light unit's manifest in the store.
  std::vector<std::string> manifests;
  for (const auto& entry : fs::directory_iterator(store / "units")) manifests.push_back(contents(entry.path()));
  ASSERT_EQ(manifests.size(), 2u);
  // A directory is listed in no particular order. Sorting by text gives the two manifests fixed
  // places, which the indexes below depend on.
  std::sort(manifests.begin(), manifests.end());
  const std::string light_begins = "{\n  \"catalogue\": \"" + (folder / "manifest.json").string() +
                                   "\",\n  \"footage_verified\": true,\n  \"heavy\": ";
  // A comparison of the opening text pins the two-space indentation and the order of the keys, not
  // just their values.
  EXPECT_TRUE(manifests[0].starts_with(light_begins)) << manifests[0];
  EXPECT_THAT(manifests[1], HasSubstr("\"kind\": \"review\""));

  Ran second = bake(bake_args());
  ASSERT_EQ(second.status, 0) << second.stderr_text();
  EXPECT_THAT(second.stderr_text(), Not(HasSubstr("bake runner: reconstruct")));
  EXPECT_THAT(second.stderr_text(), Not(HasSubstr("bake runner: encode")));
  EXPECT_TRUE(std::holds_alternative<footage::runner_status::Done>(state_now().status(false, 0)));
}

TEST_F(LocalBake, TheLockKeepsASecondBakeOutAndADeadOneStopsNothing) {
  // The three seconds of sleep hold the first bake in its plan stage, long enough for the second
  // one to meet the lock.
  dir.write("plan-knobs.json", R"({"sleep_s": 3})");
  auto args = bake_args();
  args.insert(args.begin(), {(testing::bin_dir() / "dovozudi").string(), "footage-bake"});
  // Goes round the fixture's `start`, which would remove the plan variable set here.
  auto first = ChildProcess::start(
      args, Environment::inherit().unset("FRAMEKILN_CPUS").set("FRAMEKILN_STANDIN_PLAN", (dir / "plan-knobs.json").string()),
      dir.path());
  const fs::path lock = folder / "Col.bake.lock";
  for (int i = 0; i < 200 && !fs::exists(store / "standin/plan-call.json"); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(store / "standin/plan-call.json")) << first->output();
  // The lock holds the bare decimal pid with no newline; the second bake's message quotes the same
  // number.
  EXPECT_EQ(contents(lock), std::to_string(first->pid()));

  Ran second = bake(bake_args());
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, std::vector<std::string>{"kestrun-footage-bake: a bake of Col is already running (process " +
                                                 std::to_string(first->pid()) + ")"});
  // A bake that is turned away must leave the running one's lock as it found it.
  EXPECT_EQ(contents(lock), std::to_string(first->pid()));
  Ran ended = finish(*first);
  EXPECT_EQ(ended.status, 0) << ended.stderr_text();
  EXPECT_FALSE(fs::exists(lock));

  // A lock left by a bake that is gone.
  auto gone = ChildProcess::start({"/bin/true"});
  // Waiting for the child to end before its pid is used makes the lock below name a process that
  // has finished.
  ASSERT_TRUE(gone->wait(10s).has_value());
  const pid_t dead = gone->pid();
  gone->stop();
  dir.write("Col/Col.bake.lock", std::to_string(dead));
  Ran after_dead = bake(bake_args());
  // `TearDown` adds the other half: the stale lock must be gone once this bake is over.
  EXPECT_EQ(after_dead.status, 0) << after_dead.stderr_text();
}

TEST_F(LocalBake, TheLightStageFailsOnAMissingOrBrokenLightReport) {
  write_config(R"(, "light_args": ["--standin-skip", ".light.json"])");
  Ran skipped = bake(bake_args({"--package-to", "pkg"}));
  EXPECT_EQ(skipped.status, 1);
  ASSERT_FALSE(skipped.err.empty());
  EXPECT_EQ(skipped.err.back(),
            "kestrun-footage-bake: Failed { stage: Light, reason: \"No such file or directory (os error 2)\" }");
  BakeState failed = state_now();
  ASSERT_TRUE(failed.light.has_value());
  // The light record carries either the reason it was refused or the inputs it was made from;
  // after a failure the inputs stay empty.
  EXPECT_EQ(failed.light->refused, "No such file or directory (os error 2)");
  EXPECT_FALSE(failed.light->inputs.has_value());
  EXPECT_EQ(failure_of(failed, BakeStage::light), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir / "pkg"));  // nothing is copied after a failed stage

  write_config(R"(, "light_args": ["--standin-bad-light"])");
  Ran bad = bake(bake_args());
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(failure_of(state_now(), BakeStage::light), ::testing::StartsWith("the light report: "));

  // Clears any review sheet from the two runs above, so its absence at the end says something
  // about the run with the review switched off.
  fs::remove_all(folder / "Col.review");
  // Rewriting the configuration also drops `light_args`, which is what lets the light stage
  // succeed this time.
  write_config(R"(, "review": false)");
  Ran no_review = bake(bake_args());
  EXPECT_EQ(no_review.status, 0) << no_review.stderr_text();
  EXPECT_FALSE(fs::exists(folder / "Col.review"));
  std::size_t light_records = 0;
  // The comparison adds 0 or 1. Three bakes have gone over this folder by now, and the failed ones
  // must not leave extra light records behind.
  for (const auto& record : state_now().unit_records) light_records += record.kind == BakeStage::light;
  EXPECT_EQ(light_records, 1u);
}

// The keyword `struct` is needed because `stat` is also the name of the function. If the call
// fails, the test is marked as failed and the fields stay zero.
struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// Listed in the byte order that `files_below` sorts by: "Col." comes before "Col/" because '.' is
// 0x2E and '/' is 0x2F. There are 13 entries, the number the bake reports as copied, so a new
// package file changes both places.
const std::vector<std::string> kPackage = {
    "Col.bake.json", "Col.blurs.json", "Col.camera.json", "Col.light.json", "Col.line.json", "Col.ride.json",
    "Col.still.jpg", "Col/hls/1080p/index.m3u8", "Col/hls/1080p/seg0.ts", "Col/hls/720p/index.m3u8",
    "Col/hls/720p/seg0.ts", "Col/hls/master.m3u8", "Col/layers.mp4"};

// Paths are relative to `folder`, so packages in different places compare equal. Directories are
// left out, so an empty one goes unnoticed.
std::vector<std::string> files_below(const fs::path& folder) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_directory()) files.push_back(fs::relative(entry.path(), folder).string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST_F(LocalBake, ThePackageIsCopiedAfterADoneBake) {
  Ran ran = bake(bake_args({"--package-to", "out"}));
  ASSERT_EQ(ran.status, 0) << ran.stderr_text();
  ASSERT_FALSE(ran.err.empty());
  EXPECT_EQ(ran.err.back(), "bake runner: 13 files of the package copied to out");
  const fs::path out = dir / "out";
  EXPECT_EQ(files_below(out), kPackage);
  const fs::path heavy = *state_now().heavy_root;
  // Equal inode numbers on one file system mean one file under two names, so this tells a hard
  // link from a copy with the same bytes.
  EXPECT_EQ(stat_of(out / "Col/layers.mp4").st_ino, stat_of(heavy / "layers.mp4").st_ino);
  // The renditions change folders on the way: video/720p in the heavy outputs becomes hls/720p in
  // the package.
  EXPECT_EQ(stat_of(out / "Col/hls/720p/seg0.ts").st_ino, stat_of(heavy / "video/720p/seg0.ts").st_ino);

  // A later copy drops what the heavy outputs no longer hold.
  dir.write("out/Col/hls/480p/seg0.ts", "an older rendition");
  Ran again = bake(bake_args({"--package-to", "out"}));
  ASSERT_EQ(again.status, 0) << again.stderr_text();
  EXPECT_EQ(files_below(out), kPackage);

  // The check for the folder comes first, so `stat_of` is not asked about a missing path. Hard
  // links cannot cross file systems, so a different device is what forces a real copy. The skip
  // comes after the hard link checks have already run.
  if (!fs::is_directory("/dev/shm") || stat_of("/dev/shm").st_dev == stat_of(dir.path()).st_dev) {
    GTEST_SKIP() << "/dev/shm is absent or on the same file system: no copy across file systems";
  }
  testing::TempDir shm{"/dev/shm/local-bake"};
  Ran across = bake(bake_args({"--package-to", shm.path().string()}));
  ASSERT_EQ(across.status, 0) << across.stderr_text();
  EXPECT_EQ(files_below(shm.path()), kPackage);
  for (const char* name : {"Col/layers.mp4", "Col/hls/1080p/seg0.ts"}) {
    EXPECT_NE(stat_of(shm / name).st_ino, stat_of(out / name).st_ino);
    EXPECT_EQ(contents(shm / name), contents(out / name));
    // A link shares its mode with the source, but a copy has to carry it over, so the mode is
    // compared as well as the bytes.
    EXPECT_EQ(stat_of(shm / name).st_mode, stat_of(out / name).st_mode);
  }
}

TEST_F(LocalBake, AnUnfinishedPackageIsNotCopied) {
  // Without the still the error comes from gathering the package, not from a stage: the message
  // below has no "Failed { stage: ... }" in it, unlike the one for a missing light report.
  write_config(R"(, "light_args": ["--standin-skip", ".still.jpg"])");
  dir.write("out/kept.txt", "untouched");
  Ran ran = bake(bake_args({"--package-to", "out"}));
  EXPECT_EQ(ran.status, 1);
  ASSERT_FALSE(ran.err.empty());
  EXPECT_EQ(ran.err.back(), "kestrun-footage-bake: the package has no " + (folder / "Col.still.jpg").string() +
                                ": the bake is not done");
  // The old file being the sole content shows that the refusal comes before anything in the target
  // is removed or added.
  EXPECT_EQ(files_below(dir / "out"), std::vector<std::string>{"kept.txt"});
}

TEST_F(LocalBake, LightOnlyRedoesTheLightStageOfAFinishedRouteAlone) {
  const std::string refusal =
      "kestrun-footage-bake: Col has not been processed yet, so there is nothing to update: process it first";
  Ran never = bake(bake_args({"--light-only"}));
  EXPECT_EQ(never.status, 1);
  EXPECT_EQ(never.err, std::vector<std::string>{refusal});

  dir.write("plan-knobs.json", R"({"unit_knobs": {"the master playlist": {"refuse": "no room"}}})");
  auto args = bake_args();
  args.insert(args.begin(), {(testing::bin_dir() / "dovozudi").string(), "footage-bake"});
  Ran encode_failed = finish(*ChildProcess::start(
      args, Environment::inherit().set("FRAMEKILN_STANDIN_PLAN", (dir / "plan-knobs.json").string()), dir.path()));
  EXPECT_EQ(encode_failed.status, 1);
  EXPECT_THAT(failure_of(state_now(), BakeStage::encode), HasSubstr("no room"));
  // A state file exists by now, but a route whose encode failed counts as unprocessed just like
  // one that was never baked.
  EXPECT_EQ(bake(bake_args({"--light-only"})).err, std::vector<std::string>{refusal});

  Ran whole = bake(bake_args());
  ASSERT_EQ(whole.status, 0) << whole.stderr_text();
  const BakeState before = state_now();
  // Removes the record of the whole bake's plan call, so if the file is there again after the next
  // run, the plan ran again.
  fs::remove(store / "standin/plan-call.json");

  // The flag stands before the options here and after them in the calls above; both orders are
  // accepted.
  Ran light = bake({"--light-only", "--recipe", recipe.string(), "--config", config.string(), "--footage",
                    footage_file.string()});
  ASSERT_EQ(light.status, 0) << light.stderr_text();
  EXPECT_FALSE(fs::exists(store / "standin/plan-call.json")) << "the plan ran";
  const BakeState after = state_now();
  for (const BakeStage stage : {BakeStage::plan, BakeStage::reconstruct, BakeStage::fuse, BakeStage::layers,
                                BakeStage::privacy, BakeStage::encode}) {
    // Compares whole stage records rather than just their outcome, so a heavy stage that was
    // redone with the same result but new details would show.
    EXPECT_EQ(after.stage(stage), before.stage(stage));
  }
  EXPECT_EQ(after.heavy_root, before.heavy_root);
  EXPECT_GE(after.unit_records.size(), before.unit_records.size());
  // Both records must exist before the lines below look inside them.
  ASSERT_TRUE(after.light && before.light);
  // The later finish time shows that the light stage really was redone and its old record not
  // simply kept.
  EXPECT_GT(after.light->finished_at_s, before.light->finished_at_s);
  EXPECT_TRUE(after.light->inputs.has_value());
}

}  // namespace
}  // namespace kestrun::baketest
