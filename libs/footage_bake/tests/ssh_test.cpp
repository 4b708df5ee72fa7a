// Remote steps without a remote machine: the command line, the words and
// paths of the scripts, the scripts run by a local `sh`, the waits and
// pipelines on local children, and the SSH executor's start and run thread.
#include "kestrun/footage_bake/ssh.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <fstream>
#include <sstream>
#include <thread>

#include "kestrun/runtime/stderr_lines.hpp"
#include "kestrun/testing/temp_dir.hpp"
#include "unit_runs.hpp"

namespace kestrun::footage_bake {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using footage::BakeStage;
using footage::WorkUnit;
using runtime::Command;
using runtime::ExitStatus;
using runtime::Process;
using runtime::Stdio;

SshConfig record(std::string work = "/srv/bake") {
  SshConfig config;
  config.name = "box";
  config.takes = {BakeStage::reconstruct};
  config.host = "box";
  // The tool is a list of words, here a program with a leading argument, so the expected scripts
  // show each word quoted by itself.
  config.framekiln = {"/opt/fk", "--gpu"};
  config.work = std::move(work);
  return config;
}

WorkUnit unit(std::string key = "k1") {
  WorkUnit u;
  u.kind = BakeStage::reconstruct;
  u.key = std::move(key);
  u.what = "W";
  // Manifest and output both follow from the key, so units with different keys don't collide in
  // the store.
  u.manifest = "units/" + u.key + ".json";
  u.outputs = {"out/" + u.key + ".txt"};
  return u;
}

SshRun run_of(SshConfig config = record()) {
  SshRun run;
  run.config = std::move(config);
  run.store = "/local/store";
  // Sixty-four equal letters take the place of a digest, so the expected remote paths can be
  // spelled out in the tests.
  run.parts = {{"/footage/GX010042.MP4", std::string(64, 'a')}, {"/footage/GX020042.MP4", std::string(64, 'b')}};
  run.unit = unit();
  run.label = "framekiln reconstruct W on box";
  // A fixed tag in place of the one the executor makes for each run. It turns up in the names of
  // the pid file, the markers and the temporary folders, which the script tests compare word for
  // word.
  run.run_tag = "77-0-123";
  return run;
}

Command sh(std::string script) {
  Command command;
  command.program = "sh";
  command.args = {"-c", std::move(script)};
  return command;
}

// Runs the script to its end and returns its status. By default it gets an empty standard input;
// the script tests hand in an open file instead, as ssh would hand over its stream.
ExitStatus run_sh(const std::string& script, Stdio in = Stdio::empty()) {
  Command command = sh(script);
  command.in = in;
  auto process = Process::spawn(command);
  EXPECT_TRUE(process.has_value());
  auto status = process->wait();
  EXPECT_TRUE(status.has_value());
  return *status;
}

std::string ssh_contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// ------------------------------------------------------------ words and paths

TEST(SshCommandTest, OptionsThenTheFixedOnesThenTheHostThenTheScript) {
  SshConfig config = record();
  config.ssh_options = {"-p", "2222"};
  // ssh joins the words of a remote command with blanks and leaves them to the login shell. The
  // script therefore travels as one quoted word for an sh of its own, whatever the login shell is.
  const Command command = ssh_command(config, "echo it's");
  EXPECT_EQ(command.program, "ssh");
  // ssh keeps the first value it meets for an option, so the configured ones stand in front and
  // win over the fixed ones. BatchMode prevents prompts nobody could answer, and four unanswered
  // probes 15 s apart end a dead connection after about a minute.
  EXPECT_EQ(command.args,
            (std::vector<std::string>{"-p", "2222", "-o", "BatchMode=yes", "-o", "ConnectTimeout=15", "-o",
                                      "ServerAliveInterval=15", "-o", "ServerAliveCountMax=4", "box",
                                      "exec sh -c 'echo it'\\''s'"}));
}

TEST(ShellWordsTest, QuotingAndTheHomeFolder) {
  struct Case {
    std::string_view text, quoted, home;
  };
  // A tilde within quotes isn't expanded, so the home folder is written as "$HOME" in double
  // quotes with the rest in single quotes right behind it; the shell joins both into one word.
  // That holds for "~" and "~/" alone: "~bob" stays literal text. A single quote closes the word,
  // adds an escaped quote and opens it again.
  const Case cases[] = {
      {"it's", "'it'\\''s'", "'it'\\''s'"},
      {"", "''", "''"},
      {"~", "'~'", "\"$HOME\""},
      {"~/w/store", "'~/w/store'", "\"$HOME\"'/w/store'"},
      {"~bob/w", "'~bob/w'", "'~bob/w'"},
      {"/srv/w", "'/srv/w'", "'/srv/w'"},
      {"a $b `c` \\d", "'a $b `c` \\d'", "'a $b `c` \\d'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shell_quote(c.text), c.quoted) << c.text;
    EXPECT_EQ(remote_home_path(c.text), c.home) << c.text;
    // The local shell reads the word back as the text.
    if (!c.text.starts_with('~')) {
      const fs::path out = fs::temp_directory_path() / fmt::format("kestrun-quote-{}", ::getpid());
      run_sh(fmt::format("printf %s {} > '{}'", c.quoted, out.string()));
      EXPECT_EQ(ssh_contents(out), c.text);
      fs::remove(out);
    }
  }
}

TEST(RemoteLayoutTest, TheRootLosesItsTrailingSlashes) {
  EXPECT_EQ(remote_store_path(record("/srv/bake///"), "units/a.json"), "/srv/bake/store/units/a.json");
  // A root of "/" loses its one slash too and becomes empty, which still gives an absolute path
  // once "/store" is added.
  EXPECT_EQ(remote_store_path(record("/"), "a"), "/store/a");
  // Only the root is trimmed. The path inside the store is added behind a slash as it is, so its
  // own leading slash shows up doubled.
  EXPECT_EQ(remote_store_path(record("~/w"), "/a"), "~/w/store//a");
  const SshRun run = run_of(record("/srv/bake/"));
  EXPECT_EQ(remote_footage_path(run, 1), "/srv/bake/footage/" + std::string(64, 'b') + "/GX020042.MP4");
}

TEST(PresenceTest, TheScriptAndItsAnswer) {
  const std::vector<std::string> paths{"~/w/store/a", "/x y"};
  // The script answers with the index of each path it finds and not with the path, so names with
  // blanks or odd characters never have to be parsed back.
  EXPECT_EQ(remote_exists_script(paths),
            "if [ -e \"$HOME\"'/w/store/a' ]; then echo 0; fi\n"
            "if [ -e '/x y' ]; then echo 1; fi\n");
  // The order of the answer doesn't matter: 2 and 0 out of three paths set the first and the last.
  EXPECT_EQ(present_paths("2\n0\n", 3), (std::vector<bool>{true, false, true}));
  // Blanks, a carriage return and a plus sign around a number are accepted. Text, a negative
  // number and an index beyond the list (7 of 2) are skipped without spoiling the rest.
  EXPECT_EQ(present_paths(" 1 \r\n+0\nx\n-1\n7\n", 2), (std::vector<bool>{true, true}));
  // A lone plus, an empty line and 2 to the power of 64, one more than 64 bits can hold, are
  // skipped. Naming the same index twice does no harm.
  EXPECT_EQ(present_paths("+\n\n18446744073709551616\n1\n1", 2), (std::vector<bool>{false, true}));
  EXPECT_EQ(present_paths("", 0), std::vector<bool>{});

  // What a local shell answers for a real folder.
  kestrun::testing::TempDir dir("presence");
  dir.write("here", "");
  // The missing file comes first, so an answer that counted hits instead of giving positions would
  // be caught.
  const std::vector<std::string> asked{(dir / "gone").string(), (dir / "here").string()};
  Command command = sh(remote_exists_script(asked));
  command.out = Stdio::pipe();
  auto process = Process::spawn(command);
  ASSERT_TRUE(process.has_value());
  std::string out = read_pipe_bytes(process->take_stdout(), PipeForm::bytes).join();
  (void)process->wait();
  EXPECT_EQ(present_paths(out, 2), (std::vector<bool>{false, true}));
}

TEST(PresenceTest, AnEmptyListConnectsToNothing) {
  SshRun run = run_of();
  // With this proxy command any real connection would fail at once. A successful empty answer
  // therefore shows that ssh wasn't needed.
  run.config.ssh_options = {"-o", "ProxyCommand=false"};
  auto answer = list_remote_store(run, {});
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->empty());
}

TEST(StepFailedTest, TheStatusInWordsAndTheLastLineWithText) {
  const SshRun run = run_of();
  struct Case {
    ExitStatus status;
    std::string_view err, text;
  };
  // Lines of nothing but white space are passed over, and the last one with text is quoted. Its
  // line ending goes, carriage return included, but its own blanks stay. With no such line the
  // message ends after the colon.
  const Case cases[] = {
      {ExitStatus::exited(255), "warn\nssh: connect refused\r\n  \n\n",
       "framekiln reconstruct W on box: sending x failed (exit status: 255): ssh: connect refused"},
      {ExitStatus::stopped(19), "  indented  \n",
       "framekiln reconstruct W on box: sending x failed (stopped (not terminated) by signal: 19 (SIGSTOP)):   "
       "indented  "},
      {ExitStatus::continued(), " \n\t\n", "framekiln reconstruct W on box: sending x failed (continued (WIFCONTINUED)): "},
      {ExitStatus::signalled(9), "", "framekiln reconstruct W on box: sending x failed (signal: 9 (SIGKILL)): "},
  };
  for (const Case& c : cases) EXPECT_EQ(ssh_step_failed(run, "sending x", c.status, c.err), c.text);
}

TEST(SecondsTextTest, ShortestPlainDecimal) {
  EXPECT_EQ(seconds_text(900), "900");
  EXPECT_EQ(seconds_text(90.5), "90.5");
  EXPECT_EQ(seconds_text(0.5), "0.5");
  EXPECT_EQ(seconds_text(600), "600");
  // Large values are written out in full, not with an exponent; whole ones carry no decimal point.
  EXPECT_EQ(seconds_text(1e20), "100000000000000000000");
}

// ------------------------------------------------------------ the scripts

TEST(ScriptsTest, TheRemoteRunLineForLine) {
  // The trailing slash of the root must not show in any path of the script.
  SshRun run = run_of(record("~/w/"));
  // The extra arguments are quoted as plain text: "~x" isn't a path of ours and reaches the tool
  // unexpanded.
  run.config.args = {"--fast", "~x"};
  // A shell gives background jobs an empty standard input, so the connection's is first copied to
  // descriptor 3 for the watchdog. When it ends, the client is gone and the watchdog kills group
  // $$. The main shell closes its copy so the tool doesn't inherit it. The old record is removed
  // before the tool starts, so it can't pass for a new one; the tool's status is saved before the
  // cleanup.
  EXPECT_EQ(remote_unit_script(run, ""),
            "exec 3<&0\n"
            "mkdir -p \"$HOME\"'/w/running' && echo $$ > \"$HOME\"'/w/running/k1-77-0-123.pid' && "
            "rm -f \"$HOME\"'/w/store/records/k1.json' || exit 1\n"
            "{ while read -r _; do :; done; kill -s KILL -- -$$; } <&3 >/dev/null 2>&1 &\n"
            "w=$!\n"
            "exec 3<&-\n"
            "'/opt/fk' '--gpu' unit \"$HOME\"'/w/store/units/k1.json' --store \"$HOME\"'/w/store' --footage "
            "\"$HOME\"'/w/footage/" +
                std::string(64, 'a') + "/GX010042.MP4' \"$HOME\"'/w/footage/" + std::string(64, 'b') +
                "/GX020042.MP4' '--fast' '~x' </dev/null &\n"
                "wait $!\n"
                "s=$?\n"
                "kill $w 2>/dev/null\n"
                "rm -f \"$HOME\"'/w/running/k1-77-0-123.pid'\n"
                "exit $s\n");

  run.config.args.clear();
  run.config.cpus = 8;
  run.config.workdir = "~/bench";
  // A proxy takes the place of the footage on the command line. The folder change is tied to the
  // tool with "&&", so a missing folder means that the tool isn't started somewhere else.
  const std::string with_proxy = remote_unit_script(run, "proxy/p.bin");
  EXPECT_NE(with_proxy.find("exec 3<&-\n"
                            "export FRAMEKILN_CPUS=8\n"
                            "cd \"$HOME\"'/bench' && '/opt/fk' '--gpu' unit \"$HOME\"'/w/store/units/k1.json' "
                            "--store \"$HOME\"'/w/store' --proxy \"$HOME\"'/w/store/proxy/p.bin' </dev/null &\n"
                            "wait $!\n"),
            std::string::npos)
      << with_proxy;
}

TEST(ScriptsTest, TheKillAndFetchScripts) {
  const SshRun run = run_of();
  // Without a pid file cat fails and the kill is skipped, so a unit that already ended is no
  // problem. The minus in front of the pid addresses the whole process group, the tool's children
  // included.
  EXPECT_EQ(kill_unit_script(run),
            "p=$(cat '/srv/bake/running/k1-77-0-123.pid' 2>/dev/null) && kill -s KILL -- -\"$p\"\n"
            "rm -f '/srv/bake/running/k1-77-0-123.pid'\n");
  const std::vector<std::string> items{"out/a b.txt", "records/k1.json"};
  // The empty marker is the last name given to tar, so its arrival proves that everything before
  // it arrived. The variable keeps macOS tar from adding files of its own. tar's status is saved
  // because rm would replace it.
  EXPECT_EQ(send_outputs_script(run.config, run.run_tag, items),
            "cd '/srv/bake/store' || exit 1\n"
            ": > .sending-77-0-123\n"
            "COPYFILE_DISABLE=1 tar -cf - 'out/a b.txt' 'records/k1.json' .sending-77-0-123\n"
            "s=$?\n"
            "rm -f .sending-77-0-123\n"
            "exit $s\n");
  // Everything is unpacked into a folder of the run's own, and the check for the marker ends the
  // script before anything moves if the archive was cut. A file already in the store is kept. The
  // trap clears the folder on success and failure alike.
  EXPECT_EQ(receive_inputs_script(run.config, run.run_tag, std::vector<std::string>{"units/k1.json"}),
            "set -e\n"
            "i='/srv/bake/store/.incoming-77-0-123'\n"
            "trap 'rm -rf \"$i\"' EXIT\n"
            "mkdir -p \"$i\"\n"
            "tar -xf - -C \"$i\"\n"
            "[ -e \"$i\"/.sending-77-0-123 ]\n"
            "cd '/srv/bake/store'\n"
            "mkdir -p \"$(dirname 'units/k1.json')\"\n"
            "[ -e 'units/k1.json' ] || mv \"$i\"/'units/k1.json' 'units/k1.json'\n");
  // The bytes go to a temporary name, are counted, and get the final name only if the count fits.
  // The arithmetic around wc drops the blanks that some versions print before the number.
  EXPECT_EQ(send_footage_script("~/f/a.sending-1", "~/f", 12, "~/f/a"),
            "set -e\n"
            "t=\"$HOME\"'/f/a.sending-1'\n"
            "trap 'rm -f \"$t\"' EXIT\n"
            "mkdir -p \"$HOME\"'/f'\n"
            "cat > \"$t\"\n"
            "[ $(($(wc -c < \"$t\"))) -eq 12 ]\n"
            "mv \"$t\" \"$HOME\"'/f/a'\n");
}

TEST(ScriptsUnderShTest, AFootagePartArrivesWholeOrNotAtAll) {
  kestrun::testing::TempDir dir("footage-script");
  const fs::path part = dir.write("part.mp4", "0123456789");
  const fs::path final_name = dir / "remote" / "sha" / "part.mp4";
  // In the same folder as the final name, so that the mv is a rename and no half-copied file is
  // ever seen under that name.
  const std::string temporary = final_name.string() + ".sending-1-0-2";
  // The wrong size goes first: 11 announced for a file of 10 bytes has to leave nothing behind.
  // Run the other way round, the part placed by the good round would hide that.
  for (const auto& [size, whole] : {std::pair{std::uintmax_t{11}, false}, std::pair{std::uintmax_t{10}, true}}) {
    // Opened anew in each round, because the child shares the read position and the first round
    // has already read to the end.
    const runtime::OwnedFd file(::open(part.c_str(), O_RDONLY | O_CLOEXEC));
    const std::string script =
        send_footage_script(temporary, final_name.parent_path().string(), size, final_name.string());
    const ExitStatus status = run_sh(script, Stdio::descriptor(file.get()));
    EXPECT_EQ(status.success(), whole) << size;
    EXPECT_EQ(fs::exists(final_name), whole) << size;
    EXPECT_FALSE(fs::exists(temporary)) << size;
  }
  EXPECT_EQ(ssh_contents(final_name), "0123456789");
}

TEST(ScriptsUnderShTest, AnInputsArchiveWithoutItsMarkerPlacesNothing) {
  kestrun::testing::TempDir dir("inputs-script");
  const fs::path local = dir / "local";
  dir.write("local/units/k1.json", "{}");
  dir.write("local/.sending-1-0-2", "");
  fs::create_directories(dir / "remote" / "store");
  SshConfig config = record((dir / "remote").string());
  const std::vector<std::string> items{"units/k1.json"};
  // Again the failing case is first, while the store is still empty, so the file found after the
  // second round can only come from the marked archive.
  for (const bool marked : {false, true}) {
    const fs::path archive = dir / "inputs.tar";
    std::string tar = fmt::format("tar --no-xattrs -cf '{}' -C '{}' units/k1.json", archive.string(), local.string());
    if (marked) tar += " .sending-1-0-2";
    ASSERT_TRUE(run_sh(tar).success());
    const runtime::OwnedFd file(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    const ExitStatus status = run_sh(receive_inputs_script(config, "1-0-2", items), Stdio::descriptor(file.get()));
    // Both archives are sound for tar. The unmarked one fails at the script's test for the marker,
    // which "set -e" turns into the end of the script.
    EXPECT_EQ(status.success(), marked);
    EXPECT_EQ(fs::exists(dir / "remote" / "store" / "units" / "k1.json"), marked);
    for (const auto& entry : fs::directory_iterator(dir / "remote" / "store")) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".incoming-")) << entry.path();
    }
  }
}

// ------------------------------------------------------------ waits and pipelines

expected<std::vector<ExitStatus>, Stopped> wait_sh(const SshRun& run, std::vector<std::string> scripts,
                                                  const ActivityClock* clock = nullptr,
                                                  std::chrono::milliseconds settle = 0ms) {
  std::vector<Process> started;
  for (std::string& script : scripts) {
    auto process = Process::spawn(sh(std::move(script)));
    EXPECT_TRUE(process.has_value());
    started.push_back(std::move(*process));
  }
  // The pointers are taken after the last push_back, since a growing vector moves its elements and
  // would leave earlier pointers dangling.
  std::vector<Process*> pointers;
  for (Process& p : started) pointers.push_back(&p);
  // Lets short scripts end before the wait looks at them for the first time.
  std::this_thread::sleep_for(settle);
  return wait_for_children(run, pointers, clock);
}

TEST(WaitTest, StatusesInOrderOrAStop) {
  SshRun run = run_of();
  // The first script fails at once while the second still runs: both are waited for, and the
  // statuses come in the order of the scripts.
  auto ended = wait_sh(run, {"exit 3", "sleep 0.2; exit 0"});
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(*ended, (std::vector<ExitStatus>{ExitStatus::exited(3), ExitStatus::exited(0)}));

  // Processes that ended before the first look finish the step.
  run.stop->store(true);
  // The stop flag is already set, but after 300 ms the child has ended. Its status wins over the
  // flag, so finished work isn't reported as stopped.
  ended = wait_sh(run, {"exit 0"}, nullptr, 300ms);
  EXPECT_EQ(ended, (std::vector<ExitStatus>{ExitStatus::exited(0)}));

  const auto before = std::chrono::steady_clock::now();
  // exec makes sleep the child itself, so killing the child leaves no sleep behind. The false in
  // the result says that the stop was asked for and not caused by silence; returning within 5 s
  // shows the children weren't waited out.
  ended = wait_sh(run, {"exec sleep 30", "exec sleep 30"});
  EXPECT_EQ(ended, unexpected(Stopped{false}));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

TEST(WaitTest, SilenceStopsOnlyWithAClock) {
  SshRun run = run_of();
  run.config.silent_after_s = 0.2;
  ActivityClock clock(*run.clock);
  EXPECT_EQ(wait_sh(run, {"exec sleep 30"}, &clock), unexpected(Stopped{true}));
  // Half a second without output is over the limit of 0.2 s, but with no clock passed in, silence
  // isn't watched.
  ASSERT_TRUE(wait_sh(run, {"sleep 0.5"}).has_value());
  // A limit too long for a duration is never reached.
  run.config.silent_after_s = 1e300;
  ActivityClock fresh(*run.clock);
  ASSERT_TRUE(wait_sh(run, {"sleep 0.1"}, &fresh).has_value());
}

TEST(PipelineTest, TheProducersFailureComesFirst) {
  const SshRun run = run_of();
  // Both ends fail here. The producer's failure is the one reported, as trouble at the receiving
  // end often just follows from it.
  auto piped = run_ssh_pipeline(run, sh("echo bad >&2; exit 3"), sh("cat >/dev/null; echo worse >&2; exit 4"),
                                "sending the inputs");
  EXPECT_EQ(piped, unexpected(StepFailure(std::string(
                       "framekiln reconstruct W on box: sending the inputs failed (exit status: 3): bad"))));
  // With a producer that succeeds, the consumer's status and last line are used.
  piped = run_ssh_pipeline(run, sh("echo data"), sh("cat >/dev/null; echo worse >&2; exit 4"), "x");
  EXPECT_EQ(piped, unexpected(StepFailure(std::string("framekiln reconstruct W on box: x failed (exit status: 4): worse"))));
  EXPECT_TRUE(run_ssh_pipeline(run, sh("echo data"), sh("grep -q data"), "x").has_value());

  Command missing;
  // A program that can't be started has no exit status, so the message carries the system's error
  // behind the name of the step.
  missing.program = "/nonexistent/tar";
  piped = run_ssh_pipeline(run, sh("echo data"), missing, "bringing back the outputs");
  EXPECT_EQ(piped, unexpected(StepFailure(std::string("framekiln reconstruct W on box: bringing back the outputs: No "
                                                      "such file or directory (os error 2)"))));
}

// ------------------------------------------------------------ the executor

struct ExecutorFixture {
  BakeConfig config;
  // Must stay ahead of executor, which is built from it. A test that needs other settings changes
  // box or config and then builds an executor of its own.
  SshConfig box = record();
  SshExecutor executor{box, config, "/local/store", {}, {}};
};

TEST(SshExecutorTest, AManifestOutsideTheStoreSendsNothing) {
  ExecutorFixture f;
  bool ran = false;
  f.executor.replace_runner([&](const SshRun&) -> StepResult<UnitOutcome> {
    ran = true;
    return UnitOutcome::done();
  });
  // An absolute path, one that climbs out of the store by its second "..", and the parent folder
  // itself. All are refused by start(), so there is no running unit and the runner isn't reached.
  for (std::string manifest : {"/etc/units/a.json", "units/../../a.json", ".."}) {
    WorkUnit u = unit();
    u.manifest = manifest;
    auto started = f.executor.start(u);
    ASSERT_FALSE(started.has_value()) << manifest;
    EXPECT_EQ(started.error(), fmt::format("framekiln reconstruct W on box: its manifest {} is not a path inside "
                                           "the store, which a unit run over SSH needs",
                                           manifest));
  }
  EXPECT_FALSE(ran);
}

// "<pid>-<counter>-<random digits>" of every unit started so far.
std::vector<std::string> run_tags_of_two_units() {
  ExecutorFixture f;
  std::mutex mutex;
  std::vector<std::string> tags;
  f.executor.replace_runner([&](const SshRun& run) -> StepResult<UnitOutcome> {
    // The runner is called on the unit's thread and not on the test's, hence the lock around the
    // shared list.
    std::lock_guard lock(mutex);
    tags.push_back(run.run_tag);
    return UnitOutcome::done();
  });
  for (int i = 0; i < 2; ++i) {
    auto started = f.executor.start(unit());
    if (started) run_to_end(**started);
  }
  return tags;
}

TEST(SshExecutorTest, AProcesssFirstTwoRunsCarryCountersZeroAndOne) {
  // In a fresh process of its own, whatever ran before in this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The counter belongs to the process and goes up with every start, so 0 and 1 can be expected
  // only where no unit has run before. The threadsafe style starts the test binary afresh for this
  // block; the pid is read inside it because the tags carry the child's.
  EXPECT_EXIT(
      {
        const std::vector<std::string> tags = run_tags_of_two_units();
        const std::string pid = std::to_string(::getpid());
        const bool right = tags.size() == 2 && tags[0].starts_with(pid + "-0-") && tags[1].starts_with(pid + "-1-") &&
                           tags[0].find_first_not_of("0123456789-") == std::string::npos &&
                           tags[1].find_first_not_of("0123456789-") == std::string::npos;
        std::fprintf(stderr, "%s\n", right ? "counted" : "miscounted");
        std::_Exit(right ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "counted");
}

TEST(SshExecutorTest, EveryEndOfTheRunBecomesOneOutcome) {
  struct Case {
    double silent_after_s;
    std::function<StepResult<UnitOutcome>(const SshRun&)> runner;
    UnitOutcome outcome;
  };
  // Stopped{true} stands for silence and names the limit, Stopped{false} for a stop that was asked
  // for. A refusal returned by the runner comes out as a failure with the same text. An exception
  // must not leave the thread, as that would end the process: a standard one gives its message,
  // anything else a fixed sentence.
  const Case cases[] = {
      {900, [](const SshRun&) -> StepResult<UnitOutcome> { return unexpected(StepFailure(Stopped{true})); },
       UnitOutcome::failed("framekiln reconstruct W on box was silent for 900 s, so it was stopped there")},
      {90.5, [](const SshRun&) -> StepResult<UnitOutcome> { return unexpected(StepFailure(Stopped{true})); },
       UnitOutcome::failed("framekiln reconstruct W on box was silent for 90.5 s, so it was stopped there")},
      {900, [](const SshRun&) -> StepResult<UnitOutcome> { return unexpected(StepFailure(Stopped{false})); },
       UnitOutcome::failed("framekiln reconstruct W on box was stopped")},
      {900, [](const SshRun&) -> StepResult<UnitOutcome> { return UnitOutcome::refused("it refused: no"); },
       UnitOutcome::failed("it refused: no")},
      {900, [](const SshRun&) -> StepResult<UnitOutcome> { return unexpected(StepFailure(std::string("broke"))); },
       UnitOutcome::failed("broke")},
      {900, [](const SshRun&) -> StepResult<UnitOutcome> { throw std::runtime_error("out of threads"); },
       UnitOutcome::failed("framekiln reconstruct W on box: out of threads")},
      {900, [](const SshRun&) -> StepResult<UnitOutcome> { throw 7; },
       UnitOutcome::failed("framekiln reconstruct W on box: the run ended abnormally")},
  };
  for (const Case& c : cases) {
    ExecutorFixture f;
    f.box.silent_after_s = c.silent_after_s;
    // The fixture's own executor was built before the limit was changed, so each case makes a new
    // one.
    SshExecutor executor(f.box, f.config, "/local/store", {}, {});
    executor.replace_runner(c.runner);
    auto started = executor.start(unit());
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(run_to_end(**started), c.outcome);
    // An outcome is handed out once; asking again gives nothing, so it can't be counted twice.
    EXPECT_EQ((*started)->poll(), std::nullopt);
  }
}

TEST(SshExecutorTest, AStopWaitsForTheRunToSeeTheFlag) {
  ExecutorFixture f;
  // Atomic because the unit's thread sets it while the test reads it. It is declared before the
  // unit, so it outlives the thread that refers to it.
  std::atomic<bool> ended = false;
  f.executor.replace_runner([&](const SshRun& run) -> StepResult<UnitOutcome> {
    while (!run.stop->load()) std::this_thread::sleep_for(5ms);
    ended = true;
    return unexpected(StepFailure(Stopped{false}));
  });
  auto started = f.executor.start(unit());
  ASSERT_TRUE(started.has_value());
  // The runner is still in its loop, so there is no outcome yet.
  EXPECT_EQ((*started)->poll(), std::nullopt);
  (*started)->stop();
  // Holds only if stop() waited for the runner to return; merely setting the flag would let this
  // line run first.
  EXPECT_TRUE(ended);
}

TEST(SshExecutorTest, OnlyReconstructUnitsOfAProxyRecordMakeTheProxy) {
  ExecutorFixture f;
  f.box.reconstruction_proxy = true;
  f.config.framekiln = {"fk"};
  f.config.heavy_args = {"--q"};
  SshExecutor executor(f.box, f.config, "/local/store", {}, {});
  std::vector<bool> proxied;
  executor.replace_runner([&](const SshRun& run) -> StepResult<UnitOutcome> {
    // True needs both a proxy request and the configured heavy arguments in it. No lock is needed,
    // as the units run one after the other and the list is read when both are done.
    proxied.push_back(run.proxy.has_value() && run.proxy->heavy_args == std::vector<std::string>{"--q"});
    return UnitOutcome::done();
  });
  WorkUnit fuse = unit();
  fuse.kind = BakeStage::fuse;
  // The record and settings are the same for both units, so the differing answers can only come
  // from the kind of unit: reconstruct asks for the proxy, fuse doesn't.
  for (const WorkUnit& u : {unit(), fuse}) {
    auto started = executor.start(u);
    ASSERT_TRUE(started.has_value());
    run_to_end(**started);
  }
  EXPECT_EQ(proxied, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace kestrun::footage_bake
