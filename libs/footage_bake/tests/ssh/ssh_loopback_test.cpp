// Units over SSH against an sshd of the test's own on 127.0.0.1, with the
// video tool's stand-in as the remote tool; and, with a stand-in `ssh`
// first on PATH, the fetch stream cut short.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "kestrun/footage_bake/route_files.hpp"
#include "kestrun/footage_bake/scheduler.hpp"
#include "kestrun/footage_bake/ssh.hpp"
#include "kestrun/runtime/stderr_lines.hpp"
#include "kestrun/testing/loopback_sshd.hpp"
#include "kestrun/testing/paths.hpp"
#include "kestrun/testing/temp_dir.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/text.hpp"
#include "kestrun/wire/write.hpp"
#include "../unit_runs.hpp"

namespace kestrun::footage_bake {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using footage::BakeStage;
using footage::WorkUnit;
using Lines = std::vector<std::string>;

// The suite's wall time, for CI's budget.
class WallTime final : public ::testing::Environment {
 public:
  void SetUp() override { begun_ = std::chrono::steady_clock::now(); }
  void TearDown() override {
    // A duration of double counts in seconds with a fraction, so no cast is needed for the one
    // decimal printed below.
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun_).count();
    std::fprintf(stderr, "SSH suite wall time: %.1f s\n", s);
  }

 private:
  std::chrono::steady_clock::time_point begun_;
};
// The initialiser runs before main, which is how the environment gets registered without a main of
// the suite's own. googletest takes ownership of the object, so nothing here deletes it.
const auto* const wall_time = ::testing::AddGlobalTestEnvironment(new WallTime);

// A file that is missing or can't be opened gives an empty string, just as an empty one does.
// wait_for_file counts on that while the file isn't there yet.
std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string sha256_of(const fs::path& file) {
  runtime::Command command;
  command.program = "sha256sum";
  command.args = {file.string()};
  command.out = runtime::Stdio::pipe();
  auto process = runtime::Process::spawn(command);
  EXPECT_TRUE(process.has_value());
  // The output is read to its end before the wait, so the child can't hang on a full pipe that
  // nobody empties.
  std::string out = read_pipe_bytes(process->take_stdout(), PipeForm::text).join();
  (void)process->wait();
  // sha256sum prints 64 hex digits, then blanks and the file name; the digits alone are the
  // digest. If the tool printed less, substr returns what there is.
  return out.substr(0, 64);
}

// Polls every 20 ms for up to 20 s, because a kill on the remote side takes effect some time after
// the call that asked for it has returned. False means the process outlived the deadline.
bool gone(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (process_is_alive(static_cast<std::uint32_t>(pid))) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Waits for a file a remote process writes; its text, or empty.
std::string wait_for_file(const fs::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = contents(file);
    // The closing newline marks a finished write. A file caught half written lacks it and is read
    // again on the next turn, so a pid is never taken with digits missing.
    if (!text.empty() && text.ends_with('\n')) return text;
    std::this_thread::sleep_for(20ms);
  }
  return {};
}

std::vector<fs::path> entries(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  // With the error code a missing folder yields an empty list instead of an exception, the same
  // answer as for an empty folder. The names come in no fixed order, so compare them as a whole
  // only when at most one is expected.
  for (const auto& entry : fs::directory_iterator(folder, ec)) out.push_back(entry.path().filename());
  return out;
}

std::vector<std::string> texts_of(const wire::Value* list) {
  std::vector<std::string> out;
  if (list == nullptr || !list->is_array()) return out;
  // An element that isn't a string becomes "?" and keeps its place, so the later positions still
  // line up and the comparison shows where it differs.
  for (const wire::Value& v : list->as_array()) out.push_back(v.is_string() ? v.as_string() : "?");
  return out;
}

// A folder of ours under the home folder, for "~/…" paths; removed after.
struct HomeFolder {
  // The pid keeps test processes running side by side apart, the random number keeps folders
  // within one process apart. name must stay declared before path, whose initialiser reads it.
  std::string name = fmt::format("kestrun-ssh-test-{}-{}", ::getpid(), std::rand());
  // HOME has to be set in the environment: a path can't be built from a null pointer.
  fs::path path = fs::path(std::getenv("HOME")) / name;
  HomeFolder() { fs::create_directories(path); }
  ~HomeFolder() {
    // The error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The local store, two footage parts and the executor record "box".
struct Remote {
  kestrun::testing::LoopbackSshd sshd;
  // dir has to come before out and work, as members are initialised in the order of their
  // declaration and both are built from it.
  kestrun::testing::TempDir dir{"ssh-units"};
  fs::path out = dir / "out";
  fs::path work = dir / "remote";
  std::vector<fs::path> footage;
  std::vector<std::string> digests;
  BakeConfig config;
  SshConfig box;
  runtime::CapturedLines lines;
  // Numbers the keys k0, k1 and so on. Tests rely on the count when they name a record such as
  // records/k0.json, or a store by the number of the unit to come.
  int next = 0;

  Remote() {
    // The size is chosen for the log line: 1,300,000 bytes print as 1.3 MB, while the twelve bytes
    // of the second part print as 0.0 MB.
    footage.push_back(dir.write("parts/GX010042.MP4", std::string(1'300'000, 'v')));
    footage.push_back(dir.write("parts/GX020042.MP4", "a short part"));
    // digests runs parallel to footage: the digest at an index belongs to the part at that index,
    // and it names the part's folder on the remote side.
    for (const fs::path& part : footage) digests.push_back(sha256_of(part));
    config.framekiln = {standin().string()};
    config.out = out;
    box.name = "box";
    box.takes = {BakeStage::reconstruct, BakeStage::fuse};
    box.host = sshd.host();
    box.ssh_options = sshd.ssh_options();
    box.framekiln = {standin().string()};
    box.work = work.string();
  }

  static fs::path standin() { return kestrun::testing::bin_dir() / "framekiln"; }

  // The remote root as this machine sees it (it is this machine).
  fs::path root() const {
    std::string w = box.work;
    // Does here what the remote shell does with "~/": substr(1) drops the tilde and keeps the
    // slash, so "~/a/w" with HOME=/home/u becomes /home/u/a/w.
    if (w.starts_with("~/")) w = std::string(std::getenv("HOME")) + w.substr(1);
    return w;
  }
  fs::path remote_store() const { return root() / "store"; }

  // A unit whose manifest, written to `store`, carries the stand-in's knobs.
  WorkUnit unit(std::string_view knobs = "{}", std::vector<std::string> outputs = {},
                std::vector<std::string> inputs = {}, const fs::path& store = {}) {
    WorkUnit u;
    u.kind = BakeStage::reconstruct;
    // Each call uses up a number, so two units of one fixture never share a manifest, a record or
    // a default output.
    u.key = "k" + std::to_string(next++);
    u.what = "W";
    u.manifest = "units/" + u.key + ".json";
    u.outputs = outputs.empty() ? std::vector<std::string>{"done/" + u.key + ".txt"} : std::move(outputs);
    u.inputs = std::move(inputs);
    // Written last, because the manifest holds the whole unit as JSON and so needs the outputs and
    // inputs already filled in.
    write_manifest(u, knobs, store.empty() ? out : store);
    return u;
  }
  static void write_manifest(const WorkUnit& u, std::string_view knobs, const fs::path& store) {
    const fs::path file = store / u.manifest;
    fs::create_directories(file.parent_path());
    // Doubled braces are fmt's way to print one. The knobs are pasted in as they are and must be
    // valid JSON. The temporary stream closes at the end of the statement, so the manifest is
    // complete on return.
    std::ofstream(file) << fmt::format(R"({{"unit": {}, "knobs": {}}})", wire::to_json_text(u), knobs);
  }

  // Change box and config before calling this, as the tests here do; the executor is built from
  // what they hold at this moment.
  std::unique_ptr<SshExecutor> executor(const fs::path& store = {}) const {
    return std::make_unique<SshExecutor>(box, config, store.empty() ? out : store, footage, digests);
  }

  UnitOutcome run(SshExecutor& executor, const WorkUnit& u) {
    auto started = executor.start(u);
    // A refused start is turned into a failed outcome with its own prefix, so a test comparing
    // outcomes shows the reason and can't mistake it for a failure of the run.
    if (!started) return UnitOutcome::failed("start: " + started.error());
    return run_to_end(**started);
  }

  // The command line, folder and FRAMEKILN_CPUS the stand-in ran with.
  static wire::Value ran(const fs::path& output) {
    auto value = wire::parse_value(contents(output));
    EXPECT_TRUE(value.has_value()) << output;
    return value ? std::move(*value) : wire::Value();
  }

  // A unit that runs a minute, started, and the stand-in's pid once it runs.
  std::pair<std::unique_ptr<RunningUnit>, pid_t> start_slow(SshExecutor& executor) {
    // Sixty seconds is well beyond the 20 s that gone() waits, so a process that disappears in
    // time was killed and didn't just finish.
    const WorkUnit slow = unit(R"({"sleep_s": 60, "pid_to": "pids/slow"})");
    auto started = executor.start(slow);
    if (!started) return {};
    const std::string pid = wait_for_file(remote_store() / "pids/slow");
    return {std::move(*started), pid.empty() ? 0 : std::stoi(pid)};
  }

  Lines box_lines() const {
    Lines got;
    for (const std::string& line : lines.lines()) {
      if (line.starts_with("box: ") && !line.starts_with("box: framekiln stand-in")) got.push_back(line);
    }
    return got;
  }
  bool printed(std::string_view part) const {
    for (const std::string& line : lines.lines()) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

// No temporary names left in a store.
void expect_clean(const fs::path& store) {
  // Looks at the top level of the store alone, which is where the scripts put their marker files
  // and unpacking folders; entries() doesn't descend.
  for (const fs::path& name : entries(store)) {
    const std::string text = name.string();
    EXPECT_FALSE(text.starts_with(".sending-") || text.starts_with(".fetching-") || text.starts_with(".incoming-"))
        << store / name;
  }
}

TEST(SshUnitRunTest, FootageAndInputsGoOutOnceAndOutputsComeBack) {
  // Declared before the fixture so that it is destroyed after it: the remote root of this test
  // lies inside this folder.
  HomeFolder home;
  fs::create_directories(home.path / "bench");
  Remote remote;
  // The trailing slash is part of the test: the paths expected further down have no doubled slash.
  remote.box.work = "~/" + home.name + "/w/";
  remote.box.workdir = "~/" + home.name + "/bench";
  remote.box.cpus = 8;
  auto executor = remote.executor();

  const WorkUnit first = remote.unit("{}", {"a/1.txt", "a/2.txt"});
  ASSERT_EQ(remote.run(*executor, first), UnitOutcome::done());
  std::ofstream(remote.out / "b.in") << "an input";
  const WorkUnit second = remote.unit(R"({"record": "none"})", {"b/out.txt"}, {"a/1.txt", "b.in", "missing.in"});
  ASSERT_EQ(remote.run(*executor, second), UnitOutcome::done());

  const fs::path rstore = remote.remote_store();
  // Traced: the first unit sends its manifest (1 input) and returns a/1.txt, a/2.txt and
  // records/k0.json (3 outputs). The second sends its manifest and b.in; a/1.txt is there already
  // from the first run and missing.in doesn't exist here, so neither is counted. Without a record,
  // b/out.txt is all that returns. The footage isn't sent again.
  EXPECT_EQ(remote.box_lines(),
            (Lines{fmt::format("box: sending {} (1.3 MB)", remote.footage[0].string()),
                   fmt::format("box: sending {} (0.0 MB)", remote.footage[1].string()), "box: sending 1 input for W",
                   "box: bringing back 3 outputs of W", "box: sending 2 inputs for W",
                   "box: bringing back 1 output of W"}));
  EXPECT_EQ(contents(rstore / "b.in"), "an input");
  EXPECT_TRUE(fs::exists(remote.out / "records/k0.json"));
  EXPECT_FALSE(fs::exists(remote.out / "records/k1.json"));

  const wire::Value call = Remote::ran(remote.out / "a/1.txt");
  const std::vector<std::string> argv = texts_of(call.find("argv"));
  // Footage lies in a folder named by its digest, so a part with the same name but other contents
  // gets another path and can't be taken for this one.
  const std::string footage0 = (remote.root() / "footage" / remote.digests[0] / "GX010042.MP4").string();
  const std::string footage1 = (remote.root() / "footage" / remote.digests[1] / "GX020042.MP4").string();
  EXPECT_EQ(argv, (std::vector<std::string>{Remote::standin().string(), "unit", (rstore / first.manifest).string(),
                                            "--store", rstore.string(), "--footage", footage0, footage1}));
  EXPECT_EQ(contents(footage0), contents(remote.footage[0]));
  EXPECT_EQ(call.find("cwd")->as_string(), (home.path / "bench").string());
  EXPECT_EQ(call.find("FRAMEKILN_CPUS")->as_string(), "8");
  // A unit that ended by itself has removed its pid file.
  EXPECT_EQ(entries(remote.root() / "running"), std::vector<fs::path>{});
  expect_clean(remote.out);
  expect_clean(rstore);

  // A second bake into a fresh store finds everything there already.
  const fs::path fresh = remote.dir / "fresh";
  Remote::write_manifest(first, "{}", fresh);
  auto again = remote.executor(fresh);
  // Remembers how many lines there were, so that the sends of the first executor don't count
  // against the second. The new executor has seen none of them and must learn from the remote side
  // that nothing is missing.
  const std::size_t before = remote.lines.lines().size();
  ASSERT_EQ(remote.run(*again, first), UnitOutcome::done());
  const Lines all = remote.lines.lines();
  for (std::size_t i = before; i < all.size(); ++i) EXPECT_EQ(all[i].find("sending"), std::string::npos) << all[i];
  EXPECT_TRUE(fs::exists(fresh / "a/2.txt"));
}

TEST(SshUnitRunTest, SilenceStopsTheRemoteUnitButOutputOnStandardErrorKeepsItAlive) {
  Remote remote;
  // The silence is counted from the start of `ssh`: the limit leaves a
  // loaded machine time to connect and start the unit.
  remote.box.silent_after_s = 8;
  auto executor = remote.executor();
  const WorkUnit quiet = remote.unit(R"({"silent_s": 60, "pid_to": "pids/quiet"})");
  // The unit would stay quiet for 60 s against a limit of 8 s, so this outcome can come from the
  // limit alone. The reason names the limit, not the time that has really passed.
  EXPECT_EQ(remote.run(*executor, quiet),
            UnitOutcome::failed("framekiln reconstruct W on box was silent for 8 s, so it was stopped there"));
  EXPECT_TRUE(remote.printed("box: W silent for 8 s: stopping it"));
  const std::string pid = wait_for_file(remote.remote_store() / "pids/quiet");
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(gone(std::stoi(pid)));
  EXPECT_EQ(entries(remote.root() / "running"), std::vector<fs::path>{});

  // The unit runs for 12 s, longer than the limit of 8 s, with a line on standard error every 0.2
  // s. It can finish only if those lines restart the count of silence.
  const WorkUnit chatty = remote.unit(R"({"sleep_s": 12, "chatter_every_s": 0.2, "chatter_to": "stderr"})");
  EXPECT_EQ(remote.run(*executor, chatty).text, "");
  EXPECT_TRUE(remote.printed("box: framekiln stand-in: still working"));
}

TEST(SshUnitRunTest, AStopKillsTheRemoteUnitThroughTheKillScript) {
  Remote remote;
  auto executor = remote.executor();
  auto [started, pid] = remote.start_slow(*executor);
  ASSERT_TRUE(started && pid > 0);
  const auto before = std::chrono::steady_clock::now();
  started->stop();
  // stop() returns once the run has ended. Ten seconds is far below the unit's sleep of sixty, so
  // the unit wasn't simply waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  EXPECT_TRUE(gone(pid));
  EXPECT_FALSE(remote.printed("silent for"));
  // Unlike after a lost client, the pid file is gone: the kill script runs outside the unit's
  // group and removes it.
  EXPECT_EQ(entries(remote.root() / "running"), std::vector<fs::path>{});
}

// The `ssh` children of this process.
std::vector<pid_t> own_ssh_children() {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // In /proc, names made of digits alone are processes; the rest is skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = contents(entry.path() / "stat");
    // The command name stands in parentheses and may itself contain one, so the last closing one
    // is the end. A process that vanished since the listing reads as empty text and is passed over
    // by the npos check.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || stat.substr(stat.find('(') + 1, close - stat.find('(') - 1) != "ssh") continue;
    // Traced on "123 (ssh) S 45": the closing parenthesis is at 8, the name is the three
    // characters from 5, and the rest from 10 reads "S 45", the state and then the parent's pid.
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid()) found.push_back(std::stoi(name));
  }
  return found;
}

TEST(SshUnitRunTest, ALostClientEndsTheRemoteUnitThroughTheWatchdog) {
  Remote remote;
  auto executor = remote.executor();
  auto [started, pid] = remote.start_slow(*executor);
  ASSERT_TRUE(started && pid > 0);
  const std::vector<pid_t> clients = own_ssh_children();
  // With exactly one client the signal is sure to hit the connection that carries the unit.
  ASSERT_EQ(clients.size(), 1U);
  ::kill(clients[0], SIGKILL);
  // SIGKILL leaves the client no chance to send a kill script. What remains is the end of the
  // remote script's standard input, on which its watchdog kills the whole group.
  const UnitOutcome outcome = run_to_end(*started);
  EXPECT_TRUE(outcome.text.starts_with("framekiln reconstruct W on box failed (signal: 9 (SIGKILL))")) << outcome.text;
  EXPECT_TRUE(gone(pid));
  // The script went with its group, so its pid file stays.
  EXPECT_EQ(entries(remote.root() / "running").size(), 1U);
}

TEST(SshUnitRunTest, NoListenerIsTheClientsOwnLastLine) {
  Remote remote;
  remote.sshd.stop();
  auto executor = remote.executor();
  // The question of what is already there is the first step to connect, so it is the one that
  // fails. ssh uses status 255 for errors of its own, and the last line it printed ends the
  // message.
  EXPECT_EQ(remote.run(*executor, remote.unit()),
            UnitOutcome::failed(fmt::format("framekiln reconstruct W on box: looking for what is there failed (exit "
                                            "status: 255): ssh: connect to host 127.0.0.1 port {}: Connection refused",
                                            remote.sshd.port())));
}

TEST(SshUnitRunTest, OutputsTheRemoteDidNotWritePlainlyAreNotPlaced) {
  struct Case {
    std::string_view knobs;
    std::string outcome;  // empty: Done
    std::vector<std::string> placed;
  };
  // A missing output is noticed before anything is placed, so that store stays empty. A missing
  // record is no failure. A link is refused when its turn comes, so a/1.txt, placed before it,
  // stays.
  const Case cases[] = {
      {R"({"skip_outputs": ["a/2.txt"]})", "framekiln reconstruct W on box ended without writing a/2.txt there", {}},
      {R"({"record": "none"})", "", {"a/1.txt", "a/2.txt"}},
      {R"({"link_outputs": ["a/2.txt"]})", "framekiln reconstruct W on box: placing a/2.txt: not a plain file or folder",
       {"a/1.txt"}},
  };
  Remote remote;
  auto executor = remote.executor();
  for (const Case& c : cases) {
    // The name uses the number of the unit about to be made, which gives each case a fresh store.
    const fs::path store = remote.dir / fmt::format("store-{}", remote.next);
    auto on = remote.executor(store);
    const WorkUnit u = remote.unit(c.knobs, {"a/1.txt", "a/2.txt"}, {}, store);
    const UnitOutcome outcome = remote.run(*on, u);
    EXPECT_EQ(outcome, c.outcome.empty() ? UnitOutcome::done() : UnitOutcome::failed(c.outcome)) << c.knobs;
    std::vector<std::string> placed;
    for (const char* output : {"a/1.txt", "a/2.txt"}) {
      // symlink_status looks at the name itself and doesn't follow it, so a link placed by mistake
      // would be seen even if its target were missing.
      if (fs::exists(fs::symlink_status(store / output))) placed.emplace_back(output);
    }
    EXPECT_EQ(placed, c.placed) << c.knobs;
    expect_clean(store);
    // Nothing of the remote store is fetched twice: wipe it between cases.
    fs::remove_all(remote.remote_store() / "a");
  }
}

TEST(SshUnitRunTest, ARefusalOverSshRunsAgain) {
  Remote remote;
  const WorkUnit u = remote.unit(R"({"refuse_attempts": 1})");
  BakeRun run{footage::BakeState::create({"ab"}, "k", footage::BakeSettings::default_settings(), now_unix_s(),
                                         {20, 100, 50, 50, 400, 10, 5}, nullptr,
                                         static_cast<std::uint32_t>(::getpid())),
              remote.dir / "r.bake.json"};
  std::vector<std::unique_ptr<Executor>> executors;
  executors.push_back(remote.executor());
  const std::vector<BakeStage> stages{BakeStage::reconstruct};
  EXPECT_TRUE(schedule_units(run, stages, std::vector{u}, executors, UnitStore{remote.out}, 1));
  Lines runner;
  for (const std::string& line : remote.lines.lines()) {
    // The executor's lines go to the same place; the prefix picks out the scheduler's, which show
    // the order of start, refusal and second start.
    if (line.starts_with("bake runner: ")) runner.push_back(line);
  }
  EXPECT_EQ(runner, (Lines{"bake runner: reconstruct W on box",
                           "bake runner: framekiln reconstruct W on box refused: not on attempt 1; running it again",
                           "bake runner: reconstruct W on box"}));
  EXPECT_TRUE(fs::exists(remote.out / u.outputs[0]));
}

TEST(SshUnitRunTest, TheProxyIsMadeHereOnceAndSentInPlaceOfTheFootage) {
  Remote remote;
  remote.box.reconstruction_proxy = true;
  remote.config.heavy_args = {"--quality", "draft"};
  auto executor = remote.executor();
  const WorkUnit first = remote.unit();
  const WorkUnit second = remote.unit();
  ASSERT_EQ(remote.run(*executor, first), UnitOutcome::done());
  ASSERT_EQ(remote.run(*executor, second), UnitOutcome::done());
  Lines proxy_lines;
  for (const std::string& line : remote.box_lines()) {
    // Catches lines about the proxy as well as lines with a size in MB, as printed when footage is
    // sent. The single line expected below thus shows both that the proxy was made once for two
    // units and that no footage went out.
    if (line.find("proxy") != std::string::npos || line.find("MB)") != std::string::npos) proxy_lines.push_back(line);
  }
  EXPECT_EQ(proxy_lines, Lines{"box: making the reconstruction proxy here"});
  const std::vector<std::string> argv = texts_of(Remote::ran(remote.out / second.outputs[0]).find("argv"));
  // The seven words are the program, "unit", the manifest, "--store", the store, "--proxy" and the
  // proxy's path, which puts the last two at 5 and 6.
  ASSERT_EQ(argv.size(), 7U);
  EXPECT_EQ(argv[5], "--proxy");
  EXPECT_TRUE(argv[6].starts_with((remote.remote_store() / "proxy/").string())) << argv[6];
  EXPECT_EQ(std::ranges::count(argv, "--footage"), 0);

  Remote named;
  named.box.reconstruction_proxy = true;
  auto other = named.executor();
  EXPECT_EQ(named.run(*other, named.unit(R"({"proxy_name": "proxy/x"})")),
            UnitOutcome::failed("framekiln reconstruct W on box: making the reconstruction proxy named no proxy in "
                                "the store: \"proxy/x\""));
}

// A stand-in `ssh` that runs the script here, cutting the fetch stream on cue.
// The cut falls just after the first member (its header, then its data in
// whole blocks, the size read from the header): the first output holds the
// build's paths, so a fixed byte count landed inside it on some builds.
TEST(SshFakeClientTest, AFetchStreamCutShortIsNoted) {
  kestrun::testing::TempDir bin("fake-ssh");
  // The loop leaves the last argument, the remote command, in $last; "tar -cf - " occurs in the
  // fetch script. The size stands in octal at byte 124 of the tar header, and the leading 0 makes
  // the shell read it so: 1000 bytes give 512 + 1024 = 1536. setsid gives the script a group of
  // its own, which its kill of group $$ needs.
  const fs::path fake = bin.write("ssh",
                                  "#!/bin/sh\n"
                                  "for last; do :; done\n"
                                  "case \"$last\" in *'tar -cf - '*)\n"
                                  "  f=\"$0.stream\"\n"
                                  "  setsid -w sh -c \"$last\" > \"$f\"\n"
                                  "  n=$(dd if=\"$f\" bs=1 skip=124 count=11 2>/dev/null)\n"
                                  "  head -c $((512 + (0$n + 511) / 512 * 512)) \"$f\"; exit 0;;\n"
                                  "esac\n"
                                  "exec setsid -w sh -c \"$last\"\n");
  fs::permissions(fake, fs::perms::owner_all);
  // Copied into a string before setenv, which may invalidate the pointer that getenv returned.
  // PATH is put back right after the run, ahead of the checks.
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (bin.path().string() + ":" + path).c_str(), 1);
  Remote remote;
  auto executor = remote.executor();
  const UnitOutcome outcome = remote.run(*executor, remote.unit("{}", {"a/1.txt", "a/2.txt"}));
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(outcome, UnitOutcome::failed("framekiln reconstruct W on box: the outputs came back cut short"));
  // The first output did arrive whole, yet it isn't placed: nothing is moved into the store until
  // the archive is known to be complete.
  EXPECT_FALSE(fs::exists(remote.out / "a/1.txt"));
  expect_clean(remote.out);
}

TEST(SshExecutorStartTest, AnAbsoluteManifestIsRefusedWithNothingSent) {
  Remote remote;
  auto executor = remote.executor();
  WorkUnit u = remote.unit();
  // The absolute path does point into the local store, but the remote store lies elsewhere, so it
  // is refused all the same.
  u.manifest = (remote.out / u.manifest).string();
  auto started = executor->start(u);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), fmt::format("framekiln reconstruct W on box: its manifest {} is not a path inside the "
                                         "store, which a unit run over SSH needs",
                                         u.manifest));
  // The scripts would create the remote root on first use; its absence shows that none has run.
  EXPECT_FALSE(fs::exists(remote.work));
}

}  // namespace
}  // namespace kestrun::footage_bake
