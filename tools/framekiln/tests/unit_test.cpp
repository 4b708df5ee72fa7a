/*
 * Runs the framekiln program as a child process and checks what its unit command leaves behind:
 * exit status, output lines, output files, the record file and the progress file. Each test builds
 * its own Route, a directory tree holding footage and a store, then gets a manifest either from
 * the plan command or from a handwritten one with knobs. The runs then share state only through
 * files in that store, such as the attempt count, so two runs on one Route see each other and two
 * Routes do not.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "framekiln_support.hpp"
#include "kestrun/footage/bake_state.hpp"
#include "kestrun/wire/record.hpp"

namespace framekiln_test {
namespace {

using namespace std::chrono_literals;
using kestrun::footage::HeavyPlan;
using kestrun::footage::UnitStep;
namespace wire = kestrun::wire;

// The EXPECT macros are used here because ASSERT cannot return from a function with a result. On
// failure the caller gets a default plan, so it has to check that units is not empty before using
// them.
HeavyPlan plan_of(const Route& route) {
  const Ran run = framekiln(route.plan_args());
  EXPECT_EQ(run.status, 0) << run.last;
  auto plan = HeavyPlan::from_json(run.out.empty() ? "" : run.out[0]);
  EXPECT_TRUE(plan.has_value());
  return plan ? *plan : HeavyPlan{};
}

// The manifest is relative to route.out, which also serves as the store. The six strings matter to
// the argv count checked in the first test.
std::vector<std::string> unit_args(const Route& route, const std::string& manifest) {
  return {"unit", (route.out / manifest).string(), "--store", route.out.string(), "--footage", route.footage.string()};
}

// The record every output carries: the whole file, or a playlist's "#{" line.
wire::Value output_record(const std::string& text) {
  // The match starts at the newline, so at + 2 skips "\n#" and lands on the brace. For
  // "A\n#{}\nB", at is 1 and the next newline is at 5, so 5 - 1 - 2 = 2 characters are taken:
  // "{}". When no newline follows, the length is huge and substr stops at the end of the text.
  const auto at = text.find("\n#{");
  if (at == std::string::npos) return parsed(text);
  return parsed(text.substr(at + 2, text.find('\n', at + 1) - at - 2));
}

// The record file's layout: start_s and end_s numbers, cpu_s a number or
// null, steps a list of {step, s}.
void expect_record_file(const fs::path& file) {
  const auto record = parsed(read_text(file));
  // A failed ASSERT leaves only this helper; the calling test goes on with its next line.
  ASSERT_TRUE(record.is_object()) << file;
  EXPECT_TRUE(record.find("start_s")->is_number());
  EXPECT_TRUE(record.find("end_s")->is_number());
  EXPECT_LE(record.find("start_s")->as_f64(), record.find("end_s")->as_f64());
  // A missing cpu_s and an explicit null are both accepted, while the other fields must be present
  // because their pointers are used directly.
  const wire::Value* cpu = record.find("cpu_s");
  EXPECT_TRUE(cpu == nullptr || cpu->is_null() || cpu->is_number());
  auto steps = wire::from_value<std::vector<UnitStep>>(*record.find("steps"));
  EXPECT_TRUE(steps.has_value() && !steps->empty());
}

std::string last_frame_line(const fs::path& file) {
  std::string last;
  std::istringstream lines(read_text(file));
  for (std::string line; std::getline(lines, line);) {
    // Each match replaces the one before, so the final progress report wins. A file without such a
    // line gives an empty string.
    if (line.starts_with("frame=")) last = line;
  }
  return last;
}

// Plays the whole plan in its own order in one store, checks each unit straight after its run,
// then the finished playlists, and last runs one unit again with other inputs.
TEST(FramekilnUnit, EveryUnitOfThePlanLeavesItsFiles) {
  Route route;
  const HeavyPlan plan = plan_of(route);
  ASSERT_FALSE(plan.units.empty());
  for (const auto& unit : plan.units) {
    // The value is set explicitly so that the record can be compared with it, whatever the
    // environment of the test run holds.
    const Ran run = framekiln(unit_args(route, unit.manifest), Environment::inherit().set("FRAMEKILN_CPUS", "8"));
    ASSERT_EQ(run.status, 0) << unit.what << ": " << run.last;
    EXPECT_TRUE(run.out.empty()) << unit.what;
    for (const auto& output : unit.outputs) {
      const auto record = output_record(read_text(route.out / output));
      ASSERT_TRUE(record.is_object()) << output;
      EXPECT_EQ(record.find("FRAMEKILN_CPUS")->as_string(), "8") << output;
      // The count belongs to the unit and not to the store: it is still 1 for units that run after
      // others have finished.
      EXPECT_EQ(record.find("attempt")->as_u64(), 1u);
      // The extra one is the program name, so six arguments give an argv of 7.
      EXPECT_EQ(record.find("argv")->as_array().size(), unit_args(route, unit.manifest).size() + 1);
    }
    expect_record_file(route.out / kestrun::footage::unit_record_path(unit.key));
    if (unit.progress) {
      EXPECT_EQ(last_frame_line(route.out / unit.progress->file), "frame=" + std::to_string(unit.progress->frames));
    }
  }
  // Checked after the loop, so leftovers from whichever unit made them are caught.
  for (const auto& file : files_below(route.out)) EXPECT_EQ(file.find(".part-"), std::string::npos) << file;

  const std::string master = read_text(route.out / plan.heavy / "video/master.m3u8");
  EXPECT_TRUE(master.starts_with("#EXTM3U\n"));
  EXPECT_NE(master.find("RESOLUTION=1920x1080\n1080p/index.m3u8\n"), std::string::npos) << master;
  EXPECT_NE(master.find("RESOLUTION=1280x720\n720p/index.m3u8\n"), std::string::npos) << master;
  const std::string index = read_text(route.out / plan.heavy / "video/720p/index.m3u8");
  // The end marker has to follow seg0.ts directly, so a second segment would fail this match.
  EXPECT_NE(index.find("#EXTINF:6.0,\nseg0.ts\n#EXT-X-ENDLIST\n"), std::string::npos) << index;

  // Without FRAMEKILN_CPUS, and through a proxy in place of the footage.
  const auto proxy = route.dir.write("out/proxy/p.bin", "proxy");
  // This unit has already run once in the loop. Its second run must rewrite the output, which is
  // why the record below says attempt 2.
  const auto& unit = plan.units[1];
  const Ran run = framekiln({"unit", (route.out / unit.manifest).string(), "--store", route.out.string(), "--proxy",
                             proxy.string(), "--y"});
  ASSERT_EQ(run.status, 0) << run.last;
  const auto record = output_record(read_text(route.out / unit.outputs[0]));
  EXPECT_TRUE(record.find("FRAMEKILN_CPUS")->is_null());
  EXPECT_EQ(record.find("attempt")->as_u64(), 2u);
  // The trailing argument shows that what follows the proxy path reaches the program and is
  // recorded unchanged.
  EXPECT_EQ(record.find("argv")->as_array().back().as_string(), "--y");
}

// A unit of two outputs and a progress file, with the knobs given.
std::string knob_unit(const Route& route, std::string_view knobs) {
  // The knobs text is pasted in as it stands, so it must be a complete JSON object. The file is
  // written relative to route.dir with the "out/" prefix, but the returned path lacks it because
  // unit_args joins it to route.out.
  route.dir.write("out/plan-units/k.json",
                  R"({"unit":{"kind":"fuse","key":"k","what":"the test","manifest":"plan-units/k.json",
                      "outputs":["heavy/h/a.json","heavy/h/b.json"],
                      "progress":{"file":"progress/k.txt","frames":12}},"knobs":)" +
                      std::string(knobs) + "}");
  return "plan-units/k.json";
}

// A table of knobs, each run once in a fresh Route, with the exit status compared first and the
// details left to the case's own check.
TEST(FramekilnUnit, KnobsMisbehaveOnCue) {
  struct Case {
    const char* knobs;
    // Null means that FRAMEKILN_CPUS is absent from the child's environment, not that it is empty.
    const char* cpus;
    // Death by a signal is expected as 128 plus the signal number, so kill_self gives 128 + 9 =
    // 137.
    int status;
    std::function<void(const Route&, const Ran&)> check;
  };
  // Checks absence as strictly as presence: wrote(r, true, false) fails if b.json turns up.
  auto wrote = [](const Route& route, bool a, bool b) {
    EXPECT_EQ(fs::exists(route.out / "heavy/h/a.json"), a);
    EXPECT_EQ(fs::exists(route.out / "heavy/h/b.json"), b);
  };
  const std::vector<Case> cases = {
      {R"({"refuse":"no road"})", nullptr, 2,
       [&](const Route& r, const Ran& run) {
         EXPECT_EQ(run.last, "refused: no road");
         EXPECT_EQ(run.out.back(), "refused: no road");
         wrote(r, false, false);
       }},
      {R"({"exit":5})", nullptr, 5, [&](const Route& r, const Ran&) { wrote(r, false, false); }},
      {R"({"kill_self":true})", nullptr, 128 + 9, [&](const Route& r, const Ran&) { wrote(r, false, false); }},
      {R"({"fail_when_cpus":"8"})", "8", 1,
       [&](const Route& r, const Ran& run) {
         // This case and the next use the same knob with 8 and 4 CPUs; only the matching value may
         // fail.
         EXPECT_EQ(run.last, "framekiln stand-in: failing with FRAMEKILN_CPUS 8");
         wrote(r, false, false);
       }},
      {R"({"fail_when_cpus":"8"})", "4", 0, [&](const Route& r, const Ran&) { wrote(r, true, true); }},
      {R"({"skip_outputs":["heavy/h/b.json"]})", nullptr, 0,
       [&](const Route& r, const Ran&) { wrote(r, true, false); }},
      {R"({"skip_outputs":true})", nullptr, 0, [&](const Route& r, const Ran&) { wrote(r, false, false); }},
      {R"({"record":"none"})", nullptr, 0,
       [](const Route& r, const Ran&) { EXPECT_FALSE(fs::exists(r.out / "records/k.json")); }},
      {R"({"record":"malformed"})", nullptr, 0,
       [](const Route& r, const Ran&) {
         EXPECT_FALSE(kestrun::wire::parse_value(read_text(r.out / "records/k.json")).has_value());
       }},
      {R"({"record":"null_steps"})", nullptr, 0,
       [](const Route& r, const Ran&) {
         EXPECT_TRUE(parsed(read_text(r.out / "records/k.json")).find("steps")->is_null());
       }},
      {R"({"sleep_s":0.6,"chatter_every_s":0.1,"chatter_to":"stdout"})", nullptr, 0,
       [](const Route&, const Ran& run) {
         // Chatter every 0.1 s during 0.6 s leaves room for about five lines. Asking for three
         // keeps the test steady on a slow machine.
         EXPECT_GE(std::count(run.out.begin(), run.out.end(), "framekiln stand-in: still working"), 3);
       }},
      {R"({"sleep_s":0.6,"chatter_every_s":0.1})", nullptr, 0,
       [](const Route&, const Ran& run) {
         // Without chatter_to the lines belong on stderr, so stdout has to stay empty.
         EXPECT_TRUE(run.out.empty());
         EXPECT_GE(std::count(run.err.begin(), run.err.end(), "framekiln stand-in: still working"), 3);
       }},
      {R"({"chatter_to":"stdin"})", nullptr, 1,
       [](const Route&, const Ran& run) {
         EXPECT_EQ(run.last, "framekiln stand-in: the knob chatter_to must be stdout or stderr");
       }},
      {R"({"record":"some"})", nullptr, 1,
       [&](const Route& r, const Ran& run) {
         // A wrong knob value must be found before the outputs are written, so neither file may
         // exist.
         EXPECT_EQ(run.last, "framekiln stand-in: the knob record must be none, malformed or null_steps");
         wrote(r, false, false);
       }},
      {R"({"refuses":"x"})", nullptr, 1,
       [](const Route&, const Ran& run) { EXPECT_EQ(run.last, "framekiln stand-in: unknown unit knob refuses"); }},
  };
  for (const Case& c : cases) {
    Route route;
    const std::string manifest = knob_unit(route, c.knobs);
    // An inherited FRAMEKILN_CPUS would change the fail_when_cpus cases, so it is removed before
    // the case's own value is set.
    auto env = Environment::inherit().unset("FRAMEKILN_CPUS");
    if (c.cpus != nullptr) env.set("FRAMEKILN_CPUS", c.cpus);
    const Ran run = framekiln(unit_args(route, manifest), env);
    EXPECT_EQ(run.status, c.status) << c.knobs << ": " << run.last;
    c.check(route, run);
  }
}

// Both runs use one Route because the attempt count lives in its store. With fail_attempts at 1,
// attempt 1 fails and attempt 2 succeeds.
TEST(FramekilnUnit, FailsItsFirstAttemptsThenSucceeds) {
  Route route;
  const std::string manifest = knob_unit(route, R"({"fail_attempts":1,"fail_line":"boom"})");
  Ran run = framekiln(unit_args(route, manifest));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.last, "boom");
  EXPECT_FALSE(fs::exists(route.out / "heavy/h/a.json"));
  run = framekiln(unit_args(route, manifest));
  EXPECT_EQ(run.status, 0) << run.last;
  EXPECT_EQ(output_record(read_text(route.out / "heavy/h/a.json")).find("attempt")->as_u64(), 2u);
  EXPECT_EQ(read_text(route.out / "standin/attempts/k.txt"), "2\n");
}

TEST(FramekilnUnit, TellsItsPidsAndLeavesAHelperInItsGroup) {
  Route route;
  const auto pid_file = route.dir / "unit.pid";
  const auto helper_file = route.dir / "helper.pid";
  const std::string manifest = knob_unit(route, R"({"pid_to":")" + pid_file.string() + R"(","helper_pid_to":")" +
                                                    helper_file.string() + R"(","silent_s":0.5})");
  // The child is started without waiting, so that its silence can be observed while it runs.
  auto child = start_framekiln(unit_args(route, manifest));
  // The 300 ms wait ends well inside the 0.5 s of silence asked for by silent_s.
  EXPECT_FALSE(child->wait_for_line("", 300ms).has_value()) << "silent at first";
  // The exit must come before the checks below: the pid files are then written, and a live helper
  // proves that it outlived the unit.
  EXPECT_EQ(child->wait(30s), 0);
  EXPECT_EQ(std::stoi(read_text(pid_file)), child->pid());
  const pid_t helper = std::stoi(read_text(helper_file));
  // Signal 0 delivers nothing; kill only reports whether the process exists and may be signalled.
  EXPECT_EQ(::kill(helper, 0), 0) << "the helper outlives the unit";
  // The group id equals the unit's pid, so the unit leads its group and a signal sent to that
  // group would reach the helper too.
  EXPECT_EQ(::getpgid(helper), child->pid());
  ::kill(helper, SIGKILL);
  child->stop();
}

TEST(FramekilnUnit, SelfChecksRefuseAndWriteNothing) {
  Route route;
  const std::string manifest = knob_unit(route, "{}");
  // The folder name stands for the expected SHA-256, and these bytes hash to something else.
  const auto other = route.dir.write("footage/" + std::string(64, 'a') + "/GX020042.MP4", "other bytes");
  // A copy of the valid manifest, so its place outside the store is the only thing wrong with it.
  const auto outside = route.dir.write("elsewhere/k.json", read_text(route.out / manifest));
  const auto broken = route.dir.write("out/plan-units/broken.json", "{\"unit\":");
  const auto missing = route.dir / "nowhere.MP4";
  struct Case {
    std::vector<std::string> args;
    std::string last;
  };
  const std::string store = route.out.string();
  const std::string in_store = (route.out / manifest).string();
  // Each entry breaks one rule. The "../elsewhere" path begins with the store's own text yet leads
  // out of it, so comparing the paths as plain prefixes would not be enough to refuse it.
  const std::vector<Case> cases = {
      {{"unit", in_store, "--store", store, "--footage", route.footage.string(), missing.string()},
       "framekiln stand-in: footage " + missing.string() + " does not exist"},
      {{"unit", in_store, "--store", store, "--footage", other.string()},
       "framekiln stand-in: " + other.string() + " has SHA-256 " + sha256_hex("other bytes") + ", not " +
           std::string(64, 'a')},
      {{"unit", outside.string(), "--store", store, "--footage", route.footage.string()},
       "framekiln stand-in: the manifest " + outside.string() + " is not inside the store " + store},
      {{"unit", (route.out / "../elsewhere/k.json").string(), "--store", store, "--footage", route.footage.string()},
       "framekiln stand-in: the manifest " + (route.out / "../elsewhere/k.json").string() +
           " is not inside the store " + store},
      {{"unit", broken.string(), "--store", store, "--footage", route.footage.string()},
       "framekiln stand-in: the manifest " + broken.string() + " does not read: "},
      {{"unit", in_store, "--store", store, "--proxy", missing.string()},
       "framekiln stand-in: the proxy " + missing.string() + " does not exist"},
      {{"unit", in_store, "--store", store}, "framekiln stand-in: unit needs --footage or --proxy"},
      {{"unit", "--store", store}, "framekiln stand-in: the manifest path comes first"},
      {{"proxy", in_store, "--store", store, "--footage", missing.string()},
       "framekiln stand-in: footage " + missing.string() + " does not exist"},
      {route.plan_args(), ""},  // the plan checks its footage too
  };
  // Taken after all the inputs are in place and over the whole tree, so even a new attempt count
  // file would show as a difference.
  const auto before = files_below(route.dir.path());
  for (Case c : cases) {
    // The plan entry is completed here, on the copy: it gets the mismatched footage and the
    // message of the second case. Its empty text would otherwise match as a prefix of whatever was
    // printed.
    if (c.args[0] == "plan") {
      c.args.push_back(other.string());
      c.last = cases[1].last;
    }
    const Ran run = framekiln(c.args);
    EXPECT_EQ(run.status, 1) << c.last;
    // Only the start is compared, because the message for the broken manifest goes on with the
    // parser's reason.
    EXPECT_TRUE(run.last.starts_with(c.last)) << run.last;
    EXPECT_EQ(files_below(route.dir.path()), before) << "nothing written: " << c.last;
  }
}

}  // namespace
}  // namespace framekiln_test
