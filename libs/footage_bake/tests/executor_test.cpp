// The tool's command lines, the plan step and local units, run against the
// framekiln stand-in; the output readers on pipes of the test's own.
#include "kestrun/footage_bake/executor.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "kestrun/footage/heavy_key.hpp"
#include "kestrun/footage/recipe.hpp"
#include "kestrun/footage_bake/route_files.hpp"
#include "kestrun/footage_bake/ssh.hpp"
#include "kestrun/runtime/stderr_lines.hpp"
#include "kestrun/testing/paths.hpp"
#include "kestrun/testing/temp_dir.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/text.hpp"
#include "kestrun/wire/write.hpp"
#include "unit_runs.hpp"

namespace kestrun::footage_bake {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using footage::BakeStage;
using footage::WorkUnit;
using runtime::ExitStatus;
using Kind = UnitOutcome::Kind;

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Text that does not parse marks the test as failed but still returns a default value, so the
// caller goes on without reading an empty result.
wire::Value executor_parsed(std::string_view text) {
  auto value = wire::parse_value(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : wire::Value();
}

// Takes the pointer that find() returns, so a missing member gives an empty list. An entry that is
// no string becomes "?" and keeps its place, which makes a comparison fail at the right position.
std::vector<std::string> texts_of(const wire::Value* list) {
  std::vector<std::string> out;
  if (list == nullptr || !list->is_array()) return out;
  for (const wire::Value& v : list->as_array()) out.push_back(v.is_string() ? v.as_string() : "?");
  return out;
}

LocalConfig local(std::string name, std::vector<BakeStage> takes, std::optional<std::uint32_t> cpus = std::nullopt) {
  LocalConfig record;
  record.name = std::move(name);
  record.takes = std::move(takes);
  record.cpus = cpus;
  return record;
}

// Paths as the file system resolves them, so that a "dir/../x" matches "x".
std::vector<std::string> resolved(std::vector<std::string> paths) {
  for (std::string& p : paths) {
    // Options such as "--out" are not absolute and pass through unchanged. weakly_canonical also
    // accepts paths whose last parts do not exist.
    if (fs::path(p).is_absolute()) p = fs::weakly_canonical(p).string();
  }
  return paths;
}

fs::path standin() { return kestrun::testing::bin_dir() / "framekiln"; }

// A killed process whose parent is gone lingers until init reaps it, so
// "gone" allows that a moment, and counts a zombie as gone.
bool pid_exists(pid_t pid) {
  // A process that has gone is noticed within about 20 ms, while one that stays alive costs the
  // full ten seconds before the answer is true.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (process_is_alive(static_cast<std::uint32_t>(pid))) {
    if (std::chrono::steady_clock::now() > deadline) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Sets a variable of ours for the test's span, as the children inherit it.
class ScopedEnv {
 public:
  // The old value is copied into a string, because a later setenv may invalidate the pointer from
  // getenv. The name is kept as a bare pointer and has to outlive this object, which string
  // literals do.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    // An empty optional removes the variable, which a child can tell apart from one set to an
    // empty string.
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that did not exist before is removed again, not left behind empty.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A route with a recipe, two footage parts and the unit store `out`.
struct Route {
  kestrun::testing::TempDir dir{"executor"};
  std::vector<fs::path> footage;
  fs::path recipe;
  fs::path out;
  fs::path settings;
  std::string heavy_key;
  BakeConfig config;

  Route() {
    for (const char* name : {"GX010042.MP4", "GX020042.MP4"}) {
      footage.push_back(dir.write(std::string("parts/") + name, std::string("bytes of ") + name));
    }
    footage::Recipe value;
    // Has the length of a SHA-256 in hex but is not the digest of the file written above. The
    // recipe also lists one part where two files exist; the plan tests hand the files over by
    // path.
    const std::string sha(64, 'a');
    value.footage = {"GX010042.MP4", {{"GX010042.MP4", sha}}, "CC BY 4.0", "Ana", footage::Projection::rectilinear};
    value.keep = {{10, 100}};
    value.road = {{0, 0, 3}};
    value.lighting = {{0, 180, 30, 2.6, 0.5, 5500, 1.4}};
    value.draw_range = {{0, 60, 8}};
    value.segments = {{10, "Start"}, {50, "Climb"}};
    value.name = "Col";
    recipe = dir.write("Col/Col.recipe.json", footage::Recipe::to_json(value));
    settings = dir.write("settings.json", footage::BakeSettings::default_settings().to_json());
    // Computed from the same recipe value and default settings that were just written to disk. A
    // plan has to come back with this key, or run_plan reports a disagreement, so the files and
    // this call must change together.
    heavy_key = footage::heavy_key(value, footage::BakeSettings::default_settings());
    out = dir / "out";
    config.framekiln = {standin().string()};
    config.out = out;
    config.executors.clear();
  }

  // Makes a fresh state at each call, with this process as the runner, and puts the state file
  // beside the recipe. The heartbeat test reads the runner back from that file.
  BakeRun run() const {
    return BakeRun{footage::BakeState::create({}, heavy_key, footage::BakeSettings::default_settings(), 1,
                                              {1, 1, 1, 1, 1, 1, 1}, nullptr, static_cast<std::uint32_t>(::getpid())),
                   dir / "Col" / "Col.bake.json"};
  }

  // The stand-in's plan misbehaves as the knobs say.
  fs::path plan_knobs(const wire::Value& knobs) const {
    // Writing the file has no effect until FRAMEKILN_STANDIN_PLAN names it. The file name is
    // fixed, so a second call on the same route replaces the earlier knobs.
    return dir.write("plan-knobs.json", wire::to_json_text(knobs));
  }

  // Reads the record anew each time, so call it after the run_plan it is meant to describe and
  // before the next one.
  wire::Value plan_call() const { return executor_parsed(contents(out / "standin" / "plan-call.json")); }

  std::string plan_text(std::string_view key, std::string_view units = "[]") const {
    // Doubled braces are literal braces to fmt. The key fills both heavy_key and the folder under
    // heavy/, and units is spliced in as raw JSON, so it has to be a complete array.
    return fmt::format(R"({{"heavy_key":"{}","footage_sha256s":[],"heavy":"heavy/{}","units":{}}})", key, key, units);
  }
};

// ------------------------------------------------------------ command lines

TEST(FramekilnCommandTest, TheWordsTheSubcommandAndTheArgumentsInOrderInTheWorkdir) {
  const std::vector<std::string> args{"--a", "b"};
  // Words after the program in the configured command come before the subcommand, so "--quiet"
  // precedes "plan". Without a workdir the command's folder stays unset, and the child starts in
  // the caller's folder.
  runtime::Command on_path = framekiln_command({{"framekiln", "--quiet"}, std::nullopt}, "plan", args);
  EXPECT_EQ(on_path.program, "framekiln");
  EXPECT_EQ(on_path.args, (std::vector<std::string>{"--quiet", "plan", "--a", "b"}));
  EXPECT_FALSE(on_path.folder.has_value());

  runtime::Command in_folder = framekiln_command({{"/opt/fk"}, fs::path("/w")}, "unit", {});
  EXPECT_EQ(in_folder.program, "/opt/fk");
  EXPECT_EQ(in_folder.args, std::vector<std::string>{"unit"});
  EXPECT_EQ(in_folder.folder, fs::path("/w"));

  // A file name may hold bytes that are not UTF-8. The byte 0xFF turns into U+FFFD, whose three
  // UTF-8 bytes are EF BF BD, so the argument list stays valid text.
  const std::vector<fs::path> parts{"a.mp4", std::string("b\xff.mp4")};
  EXPECT_EQ(footage_args(parts), (std::vector<std::string>{"--footage", "a.mp4", "b\xEF\xBF\xBD.mp4"}));
  // The flag is written even when there are no parts to follow it.
  EXPECT_EQ(footage_args({}), std::vector<std::string>{"--footage"});
}

// ------------------------------------------------------------ the plan step

TEST(RunPlanTest, PassesRecipeOutFootageAndHeavyArgsAsTheBakeHasThem) {
  // Removes any value from the shell that runs the tests. The child would inherit it, and the
  // check for null below would fail.
  ScopedEnv cpus("FRAMEKILN_CPUS", std::nullopt);
  Route route;
  route.config.framekiln = {standin().string(), "--quiet"};
  // Typed with a detour, so a path that was tidied up would show.
  const fs::path typed = route.dir / "Col" / ".." / "Col" / "Col.recipe.json";
  BakeRun run = route.run();

  auto plan = run_plan(run, typed, route.config, route.footage);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_EQ(plan->heavy_key, route.heavy_key);
  wire::Value call = route.plan_call();
  EXPECT_EQ(texts_of(call.find("leading")), std::vector<std::string>{"--quiet"});
  // With no settings configured there is no --settings at all, and the typed path arrives with its
  // ".." intact.
  EXPECT_EQ(texts_of(call.find("arguments")),
            (std::vector<std::string>{"--recipe", typed.string(), "--out", route.out.string(), "--footage",
                                      route.footage[0].string(), route.footage[1].string()}));
  EXPECT_TRUE(call.find("FRAMEKILN_CPUS")->is_null());

  // The second run fills in the optional pieces: settings go between --out and --footage, and the
  // heavy arguments come last. With no footage given, --footage is followed directly by "--fast".
  route.config.framekiln = {standin().string()};
  route.config.settings = route.settings;
  route.config.heavy_args = {"--fast", "--footage-x"};
  ASSERT_TRUE(run_plan(run, route.recipe, route.config, {}).has_value());
  EXPECT_EQ(texts_of(route.plan_call().find("arguments")),
            (std::vector<std::string>{"--recipe", route.recipe.string(), "--out", route.out.string(), "--settings",
                                      route.settings.string(), "--footage", "--fast", "--footage-x"}));
}

TEST(RunPlanTest, InAWorkdirEveryPathIsAbsolute) {
  Route route;
  const fs::path here = fs::current_path();
  // These paths are relative to the test's own folder. The child runs in the workdir, where the
  // same words would point somewhere else, so run_plan has to make them absolute before it starts
  // the tool.
  auto relative = [&](const fs::path& p) { return fs::relative(p, here); };
  route.config.workdir = route.dir / "work";
  fs::create_directories(*route.config.workdir);
  route.config.out = relative(route.out);
  route.config.settings = relative(route.settings);
  BakeRun run = route.run();

  const std::vector<fs::path> parts{relative(route.footage[0])};
  ASSERT_TRUE(run_plan(run, relative(route.recipe), route.config, parts).has_value());
  wire::Value call = route.plan_call();
  EXPECT_EQ(call.find("cwd")->as_string(), route.config.workdir->string());
  const std::vector<std::string> arguments = texts_of(call.find("arguments"));
  EXPECT_TRUE(
      std::ranges::all_of(arguments, [](const std::string& a) { return a.starts_with("-") || a.starts_with("/"); }));
  // Making a relative path absolute may leave ".." inside it, so the arguments are resolved before
  // they are compared with the plain paths.
  EXPECT_EQ(resolved(arguments),
            (std::vector<std::string>{"--recipe", route.recipe.string(), "--out", route.out.string(), "--settings",
                                      route.settings.string(), "--footage", route.footage[0].string()}));
}

TEST(RunPlanTest, FailuresOfTheToolAndOfItsPlan) {
  Route route;
  // The same hex digits in upper case count as another key, because the comparison is by exact
  // text.
  std::string upper = route.heavy_key;
  std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return std::toupper(c); });
  // The braces stay open for the key that the tool reports. The finished text is no compile-time
  // constant, which is why the cases wrap it in fmt::runtime.
  const std::string mismatch = "the framekiln keys these heavy outputs {}, and this build " + route.heavy_key +
                               ": they disagree about what the heavy key is";
  auto knobs = [](std::string_view text) { return executor_parsed(text); };
  struct Case {
    std::string name;
    wire::Value knobs;
    std::string text;
    // False where the message ends in a parser's or checker's own wording. Then the known
    // beginning has to match and some detail has to follow it.
    bool exact = true;
  };
  const std::vector<Case> cases = {
      {"silent exit 3", knobs(R"({"exit":3})"), "framekiln plan failed (exit status: 3): "},
      {"killed", knobs(R"({"kill_self":true})"), "framekiln plan failed (signal: 9 (SIGKILL)): "},
      {"another key", knobs(R"({"heavy_key":"0123"})"), fmt::format(fmt::runtime(mismatch), "0123")},
      {"upper-cased key", wire::Value::object({{"heavy_key", wire::Value(upper)}}),
       fmt::format(fmt::runtime(mismatch), upper)},
      {"garbage", knobs(R"({"stdout":"plan: none"})"), "framekiln plan: not readable as JSON of this shape: ", false},
      {"a unit key that climbs", wire::Value::object({{"stdout", wire::Value(route.plan_text(route.heavy_key, R"([
         {"kind":"fuse","key":"../k","what":"W","manifest":"m.json","outputs":["o"]}])"))}}),
       "framekiln plan: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one turn of the loop, so the knobs of one case are withdrawn before the next case
    // sets its own.
    ScopedEnv env("FRAMEKILN_STANDIN_PLAN", route.plan_knobs(c.knobs).string());
    BakeRun run = route.run();
    auto plan = run_plan(run, route.recipe, route.config, route.footage);
    ASSERT_FALSE(plan.has_value());
    if (c.exact) {
      EXPECT_EQ(plan.error(), c.text);
    } else {
      EXPECT_TRUE(plan.error().starts_with(c.text)) << plan.error();
      EXPECT_GT(plan.error().size(), c.text.size()) << plan.error();
    }
  }
}

TEST(RunPlanTest, AMissingProgramIsTheSystemsText) {
  Route route;
  // A path to nothing, a bare name that is not on PATH and an empty command all give the text for
  // ENOENT. The empty list matters because there is no first word to take as the program.
  for (std::vector<std::string> framekiln :
       {std::vector<std::string>{(route.dir / "none").string()},
        std::vector<std::string>{"kestrun-framekiln-not-on-path"}, std::vector<std::string>{}}) {
    route.config.framekiln = framekiln;
    BakeRun run = route.run();
    auto plan = run_plan(run, route.recipe, route.config, route.footage);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error(), "could not start framekiln plan: No such file or directory (os error 2)");
  }
}

TEST(RunPlanTest, APlanAmidBlankLinesReads) {
  Route route;
  // Blank lines here include spaces, a tab and a carriage return, before and after the one line
  // that holds the plan.
  const std::string text = "\n \r\n" + route.plan_text(route.heavy_key) + "\n\n\t\n";
  ScopedEnv env("FRAMEKILN_STANDIN_PLAN",
                route.plan_knobs(wire::Value::object({{"stdout", wire::Value(text)}})).string());
  BakeRun run = route.run();
  auto plan = run_plan(run, route.recipe, route.config, route.footage);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_EQ(plan->heavy, "heavy/" + route.heavy_key);
}

// Eight megabytes are far more than a pipe holds. If the parent waited for the exit before
// reading, the child would block in its write and neither would finish.
TEST(RunPlanTest, EightMegabytesOnStandardErrorAreDrainedAndPassedOn) {
  Route route;
  ScopedEnv env("FRAMEKILN_STANDIN_PLAN", route.plan_knobs(executor_parsed(R"({"stderr_mb":8,"exit":1})")).string());
  BakeRun run = route.run();
  std::vector<std::string> lines;
  expected<footage::HeavyPlan, std::string> plan;
  {
    // The capture covers the run alone, and the lines have to be copied out before it goes out of
    // scope.
    runtime::CapturedLines captured;
    plan = run_plan(run, route.recipe, route.config, route.footage);
    lines = captured.lines();
  }
  const std::string line(1023, 'e');
  // A line is 1023 letters and a line feed, 1024 bytes in all, so 8 MiB make 8 * 1024 = 8192
  // lines.
  ASSERT_EQ(lines.size(), 8u * 1024u);
  EXPECT_TRUE(std::ranges::all_of(lines, [&](const std::string& l) { return l == line; }));
  ASSERT_FALSE(plan.has_value());
  // Although all the lines are passed on, the error carries just the last one.
  EXPECT_EQ(plan.error(), "framekiln plan failed (exit status: 1): " + line);
}

TEST(RunPlanTest, TheHeartbeatStaysFreshWhileThePlanRuns) {
  Route route;
  ScopedEnv env("FRAMEKILN_STANDIN_PLAN", route.plan_knobs(executor_parsed(R"({"sleep_s":2})")).string());
  BakeRun run = route.run();
  // The flag is atomic because both threads use it while they run. The vector and the set are left
  // to the watcher until it has been joined.
  std::atomic<bool> done = false;
  std::vector<double> beats;
  std::set<std::uint32_t> pids;
  std::thread watcher([&] {
    while (!done) {
      // The state file may not exist yet or may hold no runner, and such a look is skipped, not
      // counted as a failure.
      if (auto state = footage::BakeState::from_json(contents(run.path)); state && state->runner) {
        // A time is added when it differs from the one before, so beats counts refreshes and not
        // looks at the file. Looking every 50 ms would otherwise fill it with repeats.
        if (beats.empty() || beats.back() != state->runner->at_s) beats.push_back(state->runner->at_s);
        pids.insert(state->runner->pid);
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  auto plan = run_plan(run, route.recipe, route.config, route.footage);
  done = true;
  // The join has to come before the assertion. A failed ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the whole process.
  watcher.join();
  ASSERT_TRUE(plan.has_value()) << plan.error();
  // Three different times mean at least two refreshes after the first one seen, during a plan that
  // sleeps for two seconds.
  EXPECT_GE(beats.size(), 3u);
  EXPECT_TRUE(std::ranges::is_sorted(beats));
  // The runner in the state is the process that called run_plan, not the child it started.
  EXPECT_EQ(pids, std::set<std::uint32_t>{static_cast<std::uint32_t>(::getpid())});
}

// ------------------------------------------------------------ outcomes

TEST(UnitOutcomeTest, DoneRefusedOrFailedWithTheLastLineAsDetail) {
  struct Case {
    ExitStatus status;
    std::string out, err;
    UnitOutcome outcome;
  };
  const std::string l = "framekiln fuse W";
  // The exit status decides: 0 is done whatever was printed, 2 is a refusal, and anything else
  // here is a failure even if the output says "refused:". The detail is the last line of standard
  // output that is not blank, or else that of standard error. For a refusal a leading "refused: "
  // is cut, space included, so "refused:" alone stays and gives "refused: refused:". Line ends are
  // dropped, but other spaces in the chosen line are kept.
  const std::vector<Case> cases = {
      {ExitStatus::exited(0), "error\n", "boom\n", UnitOutcome::done()},
      {ExitStatus::exited(2), "refused: no road\n", "", UnitOutcome::refused(l + " refused: no road")},
      {ExitStatus::exited(1), "refused: no road\n", "",
       UnitOutcome::failed(l + " failed (exit status: 1): refused: no road")},
      {ExitStatus::exited(2), "refused:\n", "", UnitOutcome::refused(l + " refused: refused:")},
      {ExitStatus::exited(2), "refused: \n", "", UnitOutcome::refused(l + " refused: ")},
      {ExitStatus::exited(2), "", "", UnitOutcome::refused(l + " refused: ")},
      {ExitStatus::exited(1), " \n", "first\nlast error\r\n",
       UnitOutcome::failed(l + " failed (exit status: 1): last error")},
      {ExitStatus::exited(1), "  kept as it is \nnot this\n \t \n\n", "",
       UnitOutcome::failed(l + " failed (exit status: 1): not this")},
      {ExitStatus::exited(1), "  kept as it is ", "e",
       UnitOutcome::failed(l + " failed (exit status: 1):   kept as it is ")},
      {ExitStatus::signalled(9), "", "", UnitOutcome::failed(l + " failed (signal: 9 (SIGKILL)): ")},
      {ExitStatus::signalled(11, true), "x\n", "",
       UnitOutcome::failed(l + " failed (signal: 11 (SIGSEGV) (core dumped)): x")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out + "|" + c.err + "|" + c.status.text());
    EXPECT_EQ(unit_outcome_message(l, c.status, c.out, c.err), c.outcome);
  }
}

// ------------------------------------------------------------ readers

// A pipe the test writes and a reader reads.
struct Pipe {
  // The read end is moved into the reader under test. The test keeps the write end and has to
  // reset it, since a reader sees the end of the stream once no write end is open.
  runtime::OwnedFd read, write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read = runtime::OwnedFd(fds[0]);
    write = runtime::OwnedFd(fds[1]);
  }
  void put(std::string_view bytes) {
    // Expects the pipe to take everything in one write. A short count fails the test here, before
    // it could look like a fault of the reader.
    EXPECT_EQ(::write(write.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
};

TEST(ReaderTest, LinesAreEchoedBehindThePrefixAndKeptUpToTheFirstThatIsNotText) {
  runtime::CapturedLines captured;
  Pipe pipe;
  auto activity = std::make_shared<ActivityClock>();
  const auto before = activity->last();
  auto reader = read_unit_output(std::move(pipe.read), "box: ", activity);
  // Has to come out as one line, even if the reader needs several reads to collect it.
  const std::string long_line(20000, 'x');
  pipe.put("one\r\ntwo\n\n" + long_line + "\n");
  // The bytes FF FE are not valid UTF-8. Neither this line nor "after", which is good text, is
  // kept or echoed from here on.
  pipe.put("\xff\xfe broken\nafter\n");
  pipe.write.reset();
  // The carriage return is gone and the empty line is kept. The kept text has no prefix, whereas
  // the echoed lines below do, down to a bare "box: " for the empty line.
  EXPECT_EQ(reader.join(), "one\ntwo\n\n" + long_line + "\n");
  EXPECT_EQ(captured.lines(), (std::vector<std::string>{"box: one", "box: two", "box: ", "box: " + long_line}));
  EXPECT_GT(activity->last(), before);

  // A last line without a line feed still counts and gets one added. This reader is given no
  // activity clock.
  Pipe last;
  auto unterminated = read_unit_output(std::move(last.read), "");
  last.put("no line feed");
  last.write.reset();
  EXPECT_EQ(unterminated.join(), "no line feed\n");
}

TEST(ReaderTest, WholePipesAsBytesOrAsText) {
  for (PipeForm form : {PipeForm::bytes, PipeForm::text}) {
    Pipe good, bad;
    auto good_reader = read_pipe_bytes(std::move(good.read), form);
    auto bad_reader = read_pipe_bytes(std::move(bad.read), form);
    good.put("a\nb");
    bad.put("a\xff");
    good.write.reset();
    bad.write.reset();
    EXPECT_EQ(good_reader.join(), "a\nb");
    // One bad byte empties the whole result in the text form, even though "a" came before it; the
    // bytes form returns the input unchanged.
    EXPECT_EQ(bad_reader.join(), form == PipeForm::bytes ? "a\xff" : "");
  }
}

// ------------------------------------------------------------ local units

struct Store : Route {
  // A unit whose manifest, written to the store, carries the knobs.
  WorkUnit unit(BakeStage kind, const wire::Value& knobs, std::string manifest = {}) const {
    WorkUnit u;
    u.kind = kind;
    // The counter is mutable so that this const method can hand out a new key each time. The first
    // unit is k0, with manifest units/k0.json and output done/k0.txt, so units of one store do not
    // overwrite each other.
    u.key = "k" + std::to_string(next++);
    u.what = "W";
    u.manifest = manifest.empty() ? "units/" + u.key + ".json" : manifest;
    u.outputs = {"done/" + u.key + ".txt"};
    wire::Value document = wire::Value::object({{"unit", wire::to_value(u)}, {"knobs", knobs}});
    // An absolute manifest is used as it stands, and a relative one belongs under the store.
    const fs::path file = fs::path(u.manifest).is_absolute() ? fs::path(u.manifest) : out / u.manifest;
    fs::create_directories(file.parent_path());
    // The temporary stream is closed at the end of this statement, so the manifest is complete
    // before a unit can be started with it.
    std::ofstream(file) << wire::to_json_text(document);
    return u;
  }
  // The command line the unit ran with, from its output.
  wire::Value ran(const WorkUnit& u) const { return executor_parsed(contents(out / u.outputs[0])); }

  // Uses the config as it stands at the call, so a test sets arguments or a workdir first.
  LocalExecutor executor(LocalConfig record = local("this machine", {BakeStage::fuse, BakeStage::light})) const {
    return LocalExecutor(record, config, out, footage);
  }
  mutable int next = 0;
};

// A failed start is turned into a failed outcome marked "start: ", so a comparison shows the
// reason and the caller needs no separate check.
UnitOutcome run_unit(Executor& executor, const WorkUnit& unit) {
  auto running = executor.start(unit);
  if (!running) return UnitOutcome::failed("start: " + running.error());
  return run_to_end(**running);
}

TEST(LocalExecutorTest, OutcomesOfTheStandIn) {
  Store store;
  LocalExecutor executor = store.executor();
  struct Case {
    const char* knobs;
    UnitOutcome outcome;
  };
  const std::vector<Case> cases = {
      {R"({})", UnitOutcome::done()},
      {R"({"refuse":"no road"})", UnitOutcome::refused("framekiln fuse W refused: no road")},
      {R"({"fail_attempts":1,"fail_line":"refused: no road"})",
       UnitOutcome::failed("framekiln fuse W failed (exit status: 1): refused: no road")},
      {R"({"exit":2})", UnitOutcome::refused("framekiln fuse W refused: ")},
      {R"({"kill_self":true})", UnitOutcome::failed("framekiln fuse W failed (signal: 9 (SIGKILL)): ")},
  };
  // One executor runs all the cases in turn, so it has to stay usable after a unit that was
  // refused or killed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.knobs);
    EXPECT_EQ(run_unit(executor, store.unit(BakeStage::fuse, executor_parsed(c.knobs))), c.outcome);
  }
}

TEST(LocalExecutorTest, ArgumentsEnvironmentAndFolder) {
  ScopedEnv cpus("FRAMEKILN_CPUS", std::nullopt);
  Store store;
  store.config.heavy_args = {"--heavy"};
  store.config.light_args = {"--light", "x"};
  const std::string s = store.out.string();
  const std::vector<std::string> parts{"--footage", store.footage[0].string(), store.footage[1].string()};
  // Drops the program itself, whose path depends on where the tests were built. The record has to
  // hold at least that one word.
  auto argv_after = [](const wire::Value& ran) {
    std::vector<std::string> argv = texts_of(ran.find("argv"));
    return std::vector<std::string>(argv.begin() + 1, argv.end());
  };
  auto joined = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };

  LocalExecutor plain = store.executor();
  const WorkUnit fuse = store.unit(BakeStage::fuse, wire::Value::object());
  ASSERT_EQ(run_unit(plain, fuse), UnitOutcome::done());
  // A fuse unit gets the heavy arguments, and the light unit further down gets the light ones in
  // the same place, after the footage.
  EXPECT_EQ(argv_after(store.ran(fuse)),
            joined(joined({"unit", s + "/" + fuse.manifest, "--store", s}, parts), {"--heavy"}));
  EXPECT_TRUE(store.ran(fuse).find("FRAMEKILN_CPUS")->is_null());

  LocalConfig eight = local("eight", {BakeStage::light}, 8);
  // Shows that the gpu class does not keep the CPU count from being passed on: the child still
  // sees "8".
  eight.resource_class = ResourceClass::gpu;
  LocalExecutor with_cpus = store.executor(eight);
  const WorkUnit light = store.unit(BakeStage::light, wire::Value::object());
  ASSERT_EQ(run_unit(with_cpus, light), UnitOutcome::done());
  EXPECT_EQ(argv_after(store.ran(light)),
            joined(joined({"unit", s + "/" + light.manifest, "--store", s}, parts), {"--light", "x"}));
  EXPECT_EQ(store.ran(light).find("FRAMEKILN_CPUS")->as_string(), "8");

  // An absolute manifest path has to reach the tool unchanged and not be joined to the store. The
  // executor without footage checks at the same time that a bare --footage is still passed.
  const WorkUnit absolute =
      store.unit(BakeStage::fuse, wire::Value::object(), (store.out / "elsewhere" / "m.json").string());
  LocalExecutor no_footage(local("bare", {BakeStage::fuse}), store.config, store.out, {});
  ASSERT_EQ(run_unit(no_footage, absolute), UnitOutcome::done());
  EXPECT_EQ(argv_after(store.ran(absolute)),
            (std::vector<std::string>{"unit", absolute.manifest, "--store", s, "--footage", "--heavy"}));

  // In a workdir of its own the tool gets absolute paths.
  const fs::path here = fs::current_path();
  store.config.workdir = store.dir / "work";
  fs::create_directories(*store.config.workdir);
  // Store and footage are given relative to the test's folder, while the manifest in the unit is
  // relative to the store. All three have to arrive as absolute paths.
  LocalExecutor in_workdir(local("w", {BakeStage::fuse}), store.config, fs::relative(store.out, here),
                           {fs::relative(store.footage[0], here)});
  const WorkUnit there = store.unit(BakeStage::fuse, wire::Value::object());
  ASSERT_EQ(run_unit(in_workdir, there), UnitOutcome::done());
  EXPECT_EQ(store.ran(there).find("cwd")->as_string(), store.config.workdir->string());
  EXPECT_EQ(resolved(argv_after(store.ran(there))),
            (std::vector<std::string>{"unit", s + "/" + there.manifest, "--store", s, "--footage",
                                      store.footage[0].string(), "--heavy"}));
}

TEST(LocalExecutorTest, AMissingProgramStartsNothing) {
  Store store;
  store.config.framekiln = {(store.dir / "no-framekiln").string()};
  auto running = store.executor().start(store.unit(BakeStage::fuse, wire::Value::object()));
  // The missing program shows up as an error from start itself, so there is no running unit to
  // poll or stop.
  ASSERT_FALSE(running.has_value());
  EXPECT_EQ(running.error(), "could not start framekiln fuse W: No such file or directory (os error 2)");
}

// contents gives an empty string both for a file that does not exist and for one still empty, so
// either means waiting on. After 30 seconds the test is marked as failed and -1 is returned.
pid_t pid_in(const fs::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = contents(file);
    if (!text.empty()) return static_cast<pid_t>(std::stol(text));
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << file << " was never written";
  return -1;
}

TEST(LocalExecutorTest, PollsDoNotWaitAndAStopEndsTheUnitAndItsHelper) {
  Store store;
  LocalExecutor executor = store.executor();
  auto running = executor.start(
      store.unit(BakeStage::fuse, executor_parsed(R"({"pid_to":"unit.pid","helper_pid_to":"helper.pid","sleep_s":300})")));
  ASSERT_TRUE(running.has_value()) << running.error();
  // Reading both ids first makes sure that the unit and its helper are running before the stop;
  // otherwise the checks at the end would prove nothing.
  const pid_t unit = pid_in(store.out / "unit.pid");
  const pid_t helper = pid_in(store.out / "helper.pid");
  // The unit sleeps for 300 seconds, so a poll that waited for it would hang here. An empty result
  // means it is still running, and asking twice changes nothing.
  EXPECT_FALSE((*running)->poll().has_value());
  EXPECT_FALSE((*running)->poll().has_value());
  (*running)->stop();
  EXPECT_FALSE(pid_exists(unit));
  EXPECT_FALSE(pid_exists(helper));
}

TEST(LocalExecutorTest, AHelperHoldingThePipesOfAnEndedUnitIsBoundedAndKilled) {
  Store store;
  LocalExecutor executor = store.executor();
  auto running = executor.start(store.unit(BakeStage::fuse, executor_parsed(R"({"helper_pid_to":"helper.pid"})")));
  ASSERT_TRUE(running.has_value()) << running.error();
  const pid_t helper = pid_in(store.out / "helper.pid");
  // The helper outlives the unit and keeps the write ends of its pipes open, so the readers would
  // not see an end by themselves. The outcome has to arrive all the same, and the helper has to be
  // gone afterwards.
  EXPECT_EQ(run_to_end(**running), UnitOutcome::done());
  EXPECT_FALSE(pid_exists(helper));
}

TEST(LocalExecutorTest, StoppingAUnitThatEndedReturns) {
  Store store;
  LocalExecutor executor = store.executor();
  const WorkUnit unit = store.unit(BakeStage::fuse, executor_parsed(R"({"pid_to":"unit.pid"})"));
  auto running = executor.start(unit);
  ASSERT_TRUE(running.has_value()) << running.error();
  const pid_t pid = pid_in(store.out / "unit.pid");
  // Ended, unreaped: the id stays taken until the stop reaps it.
  while (!fs::exists(store.out / "records" / (unit.key + ".json"))) std::this_thread::sleep_for(10ms);
  // The record shows how far the unit got, not that its process has exited. The pause gives it
  // time to end, and no poll is made that could reap it before the stop.
  std::this_thread::sleep_for(200ms);
  (*running)->stop();
  EXPECT_FALSE(pid_exists(pid));
}

// ------------------------------------------------------------ the list

TEST(BuildExecutorsTest, OnePerRecordInOrderWithFootagePairedToItsDigests) {
  Route route;
  // Three files meet two digests on purpose. Pairing stops at the shorter list, so a.mp4 goes with
  // da, b.mp4 with db, and c.mp4 is left out.
  const std::vector<fs::path> files{"a.mp4", "b.mp4", "c.mp4"};
  const std::vector<std::string> digests{"da", "db"};
  SshConfig remote;
  remote.name = "box";
  remote.takes = {BakeStage::reconstruct};
  remote.host = "box.local";
  remote.framekiln = {"framekiln"};
  remote.work = "/srv/bake";
  route.config.heavy_args = {"--h"};
  const std::vector<ExecutorConfig> records{local("one", {BakeStage::fuse}), remote,
                                            local("two", {BakeStage::light, BakeStage::encode}, 4)};
  auto executors = build_executors(records, route.config, route.out, files, digests);
  // Has to hold before the indexing below, so a wrong count ends the test here.
  ASSERT_EQ(executors.size(), 3u);
  EXPECT_EQ(executors[0]->name(), "one");
  EXPECT_EQ(executors[1]->name(), "box");
  EXPECT_EQ(executors[2]->name(), "two");
  EXPECT_TRUE(executors[0]->takes(BakeStage::fuse));
  EXPECT_FALSE(executors[0]->takes(BakeStage::light));
  EXPECT_TRUE(executors[2]->takes(BakeStage::encode));

  // A cast to a reference throws std::bad_cast if the object is of another type, so this line also
  // checks that the remote record became an SshExecutor.
  const auto& ssh = dynamic_cast<const SshExecutor&>(*executors[1]);
  EXPECT_EQ(ssh.record(), remote);
  EXPECT_EQ(ssh.store(), route.out);
  EXPECT_EQ(ssh.parts(), (std::vector<std::pair<fs::path, std::string>>{{"a.mp4", "da"}, {"b.mp4", "db"}}));
  EXPECT_EQ(ssh.framekiln().argv, route.config.framekiln);
  EXPECT_EQ(ssh.heavy_args(), std::vector<std::string>{"--h"});
  EXPECT_TRUE(ssh.takes(BakeStage::reconstruct));
}

}  // namespace
}  // namespace kestrun::footage_bake
