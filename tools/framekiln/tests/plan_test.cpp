#include <gtest/gtest.h>

#include "framekiln_support.hpp"
#include "kestrun/footage/bake_settings.hpp"
#include "kestrun/footage/bake_state.hpp"
#include "kestrun/footage/heavy_key.hpp"
#include "kestrun/wire/write.hpp"

namespace framekiln_test {
namespace {

using kestrun::footage::BakeSettings;
using kestrun::footage::HeavyPlan;
using kestrun::footage::is_plain_plan_path;
using kestrun::footage::is_plain_unit_key;
namespace wire = kestrun::wire;

// Ran holds lines without their ends, so the text is joined again before parsing. A plan that does
// not read marks the test as failed and comes back empty, so the caller can go on without touching
// a missing value.
HeavyPlan read_plan(const Ran& run) {
  std::string text;
  for (const std::string& line : run.out) text += line + "\n";
  auto plan = HeavyPlan::from_json(text);
  EXPECT_TRUE(plan.has_value()) << (plan ? "" : plan.error().text()) << text;
  return plan ? *plan : HeavyPlan{};
}

TEST(FramekilnPlan, PrintsThePlanOfTheBakesOwnKey) {
  Route route;
  const Ran run = framekiln(route.plan_args());
  ASSERT_EQ(run.status, 0) << run.last;
  ASSERT_EQ(run.out.size(), 1u) << "the plan alone goes to stdout";
  const HeavyPlan plan = read_plan(run);
  // plan_args gives no --settings, so the key has to be the one for the default settings.
  const std::string key = kestrun::footage::heavy_key(route.value, BakeSettings::default_settings());
  EXPECT_EQ(plan.heavy_key, key);
  EXPECT_EQ(plan.heavy, "heavy/" + key);
  EXPECT_EQ(plan.footage_sha256s, std::vector<std::string>{route.value.footage.parts[0].sha256});

  std::vector<std::string> outputs;
  for (const auto& unit : plan.units) {
    EXPECT_TRUE(is_plain_unit_key(unit.key)) << unit.key;
    EXPECT_TRUE(fs::is_regular_file(route.out / unit.manifest)) << unit.manifest;
    // The manifest path follows from the key alone: key k1 gives plan-units/k1.json.
    EXPECT_EQ(unit.manifest, "plan-units/" + unit.key + ".json");
    for (const auto& path : unit.outputs) {
      EXPECT_TRUE(is_plain_plan_path(path)) << path;
      outputs.push_back(path);
    }
  }
  // The outputs of all units are pooled first, so this checks that some unit makes each file, not
  // which one. The paths start with a slash because they are appended to plan.heavy.
  for (const char* path : {"/video/master.m3u8", "/video/1080p/index.m3u8", "/video/1080p/seg0.ts",
                           "/video/720p/index.m3u8", "/video/720p/seg0.ts", "/layers.mp4"}) {
    EXPECT_NE(std::find(outputs.begin(), outputs.end(), plan.heavy + path), outputs.end()) << path;
  }
  // An ASSERT, because the lines below index up to units[6].
  ASSERT_EQ(plan.units.size(), 7u);
  EXPECT_EQ(plan.units[0].what, "the camera path");
  ASSERT_TRUE(plan.units[0].progress.has_value());
  EXPECT_EQ(plan.units[0].progress->file, "progress/" + plan.units[0].key + ".txt");
  EXPECT_EQ(plan.units[0].progress->frames, 40u);
  // Ties units together by position: unit 2 takes in exactly what unit 0 puts out, and unit 6, the
  // master playlist, waits for units 4 and 5.
  EXPECT_EQ(plan.units[2].inputs, plan.units[0].outputs) << "fuse reads the camera path";
  EXPECT_EQ(plan.units[6].what, "the master playlist");
  EXPECT_EQ(plan.units[6].needs, (std::vector<std::string>{plan.units[4].key, plan.units[5].key}));

  // The second run meets the store the first one filled, so the printed plan must not depend on
  // what is already there.
  const Ran again = framekiln(route.plan_args());
  EXPECT_EQ(again.out, run.out) << "two runs print the same bytes";
}

TEST(FramekilnPlan, KeysWithTheSettingsGiven) {
  Route route;
  auto tree = parsed(kestrun::footage::quality_preset_text());
  // find returns a pointer to const, but tree itself is not const, so the cast lets the strength
  // be changed in place.
  const_cast<wire::Value*>(tree.find("privacy")->find("blur"))->insert("strength", 0.75);
  const auto settings = route.dir.write("settings.json", wire::to_json_text(tree));
  auto args = route.plan_args();
  // Position 5 is just before --footage: plan, --recipe, its path, --out and its path come first.
  // After --footage the option would no longer be among the leading ones with a value.
  args.insert(args.begin() + 5, {"--settings", settings.string()});
  const Ran run = framekiln(args);
  ASSERT_EQ(run.status, 0) << run.last;
  const auto read = BakeSettings::from_json(read_text(settings));
  ASSERT_TRUE(read.has_value());
  const std::string key = kestrun::footage::heavy_key(route.value, *read);
  // Guards the test itself: if the changed strength gave the default key, the last check would
  // pass even for a plan that ignored --settings.
  EXPECT_NE(key, kestrun::footage::heavy_key(route.value, BakeSettings::default_settings()));
  EXPECT_EQ(read_plan(run).heavy_key, key);
}

TEST(FramekilnPlan, RecordsItsCall) {
  Route route;
  route.dir.write("work/a", "a");
  route.dir.write("work/b", "b");
  route.dir.write("work/r", route.recipe_text);
  const auto work = route.dir / "work";
  // Each word has its place: --quiet precedes the subcommand and is leading, a and b are footage,
  // and --x ends that list and becomes a heavy argument. The relative paths resolve in work, the
  // child's folder, so the store is work/o.
  Ran run = framekiln({"--quiet", "plan", "--recipe", "r", "--out", "o", "--footage", "a", "b", "--x"},
                      Environment::inherit().set("FRAMEKILN_CPUS", "3"), work);
  ASSERT_EQ(run.status, 0) << run.last;
  auto call = parsed(read_text(work / "o/standin/plan-call.json"));
  EXPECT_EQ(*call.find("leading"), parsed(R"(["--quiet"])"));
  EXPECT_EQ(*call.find("footage"), parsed(R"(["a","b"])"));
  EXPECT_EQ(*call.find("heavy_args"), parsed(R"(["--x"])"));
  EXPECT_EQ(*call.find("arguments"), parsed(R"(["--recipe","r","--out","o","--footage","a","b","--x"])"));
  // The child reports its folder with symbolic links resolved, and a temporary folder may be
  // reached through one, so the expected path is resolved too.
  EXPECT_EQ(call.find("cwd")->as_string(), fs::canonical(work).string());
  EXPECT_EQ(call.find("FRAMEKILN_CPUS")->as_string(), "3");

  // --x follows --footage directly, so the list is given but empty and must be recorded as [], not
  // null. The call file is the same one as before, now replaced.
  run = framekiln({"plan", "--recipe", "r", "--out", "o", "--footage", "--x"},
                  Environment::inherit().unset("FRAMEKILN_CPUS"), work);
  ASSERT_EQ(run.status, 0) << run.last;
  call = parsed(read_text(work / "o/standin/plan-call.json"));
  EXPECT_EQ(*call.find("footage"), parsed("[]"));
  EXPECT_EQ(*call.find("heavy_args"), parsed(R"(["--x"])"));
  EXPECT_TRUE(call.find("FRAMEKILN_CPUS")->is_null());
}

// Tries one knobs file per case and checks the status, then whatever the case's own function looks
// at. The route is shared, so the store keeps files from earlier cases.
TEST(FramekilnPlan, KnobsMisbehaveOnCue) {
  Route route;
  struct Case {
    const char* knobs;
    int status;
    std::function<void(const Ran&)> check;
  };
  // A child ended by a signal is expected as 128 plus the signal's number, so SIGKILL, 9, gives
  // 137.
  const std::vector<Case> cases = {
      {R"({"exit":3})", 3, [](const Ran& r) { EXPECT_TRUE(r.out.empty() && r.err.empty()) << r.last; }},
      {R"({"kill_self":true})", 128 + 9, [](const Ran& r) { EXPECT_TRUE(r.out.empty()); }},
      {R"({"stderr_mb":8})", 0,
       [](const Ran& r) {
         // Lines arrive without their newline, so one byte is added for each. The bound 8u << 20
         // is 8 MiB, or 8388608 bytes.
         std::size_t bytes = 0;
         for (const auto& line : r.err) bytes += line.size() + 1;
         EXPECT_GE(bytes, 8u << 20);
         EXPECT_EQ(r.out.size(), 1u) << "the plan still follows";
       }},
      {R"({"stdout":"not a plan\n{"})", 0,
       [](const Ran& r) { EXPECT_EQ(r.out, (std::vector<std::string>{"not a plan", "{"})); }},
      {R"({"heavy_key":"0123"})", 0,
       [](const Ran& r) { EXPECT_NE(r.out.at(0).find(R"("heavy_key":"0123")"), std::string::npos); }},
      {R"({"units":[{"kind":"fuse","key":"k1","what":"w","manifest":"plan-units/k1.json","outputs":["x"]}],
          "unit_knobs":{"w":{"refuse":"no road"}}})",
       0,
       [&](const Ran& r) {
         // The knob lists kind before key, while the printed unit starts with key, so this looks
         // for the plan's own order of members.
         EXPECT_NE(r.out.at(0).find(R"("units":[{"key":"k1")"), std::string::npos) << r.out.at(0);
         // unit_knobs is looked up by the unit's what, here "w", and its knobs must arrive in that
         // unit's manifest, where the unit run reads them.
         const auto manifest = parsed(read_text(route.out / "plan-units/k1.json"));
         EXPECT_EQ(manifest.find("knobs")->find("refuse")->as_string(), "no road");
       }},
      {R"({"exit":3,"exits":4})", 1,
       [](const Ran& r) { EXPECT_EQ(r.last, "framekiln stand-in: unknown plan knob exits"); }},
  };
  for (const Case& c : cases) {
    const auto knobs = route.dir.write("knobs.json", c.knobs);
    const Ran run = framekiln(route.plan_args(), Environment::inherit().set("FRAMEKILN_STANDIN_PLAN", knobs.string()));
    EXPECT_EQ(run.status, c.status) << c.knobs << ": " << run.last;
    c.check(run);
  }

  // A sleeping plan is still running when looked at, then ends as usual.
  const auto knobs = route.dir.write("knobs.json", R"({"sleep_s":1.5})");
  // The plan sleeps 1.5 s and is looked at after 0.5 s, which leaves about a second for a slow
  // machine before the check could find it ended.
  auto child = start_framekiln(route.plan_args(), Environment::inherit().set("FRAMEKILN_STANDIN_PLAN", knobs.string()));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(child->running());
  EXPECT_EQ(child->wait(std::chrono::seconds(30)), 0);
  child->stop();
}

// Each case must end with status 1, print nothing on stdout and name the cause in its last line.
// The bad inputs differ in kind: the recipe and knobs are cut-off JSON, while the settings are
// valid JSON but an array.
TEST(FramekilnPlan, RefusesWhatDoesNotRead) {
  Route route;
  const auto bad_recipe = route.dir.write("bad.recipe.json", "{\"version\": 10");
  const auto bad_settings = route.dir.write("bad.settings.json", "[]");
  const auto bad_knobs = route.dir.write("bad.knobs.json", "{");
  // knobs works as a switch: any text that is not null points the run at bad_knobs, and the text
  // itself is not used. last_starts is a prefix, because the reader's own error may follow it.
  struct Case {
    std::vector<std::string> args;
    const char* knobs;
    std::string last_starts;
  };
  const std::vector<Case> cases = {
      {{"plan", "--recipe", bad_recipe.string(), "--out", route.out.string(), "--footage"}, nullptr,
       "framekiln stand-in: " + bad_recipe.string() + ": "},
      {{"plan", "--recipe", route.recipe.string(), "--out", route.out.string(), "--settings", bad_settings.string(),
        "--footage"},
       nullptr, "framekiln stand-in: " + bad_settings.string() + ": "},
      {{"plan", "--recipe", route.recipe.string(), "--footage"}, nullptr,
       "framekiln stand-in: plan needs --recipe, --out and --footage"},
      {{"plan", "--recipe"}, nullptr, "framekiln stand-in: --recipe needs a value"},
      {{"--quiet"}, nullptr, "framekiln stand-in: no subcommand: plan, unit or proxy"},
      {route.plan_args(), "x", "framekiln stand-in: the plan knobs " + bad_knobs.string() + " does not read"},
  };
  for (const Case& c : cases) {
    // A fresh environment per case, so the bad knobs set for one do not reach another.
    auto env = Environment::inherit();
    if (c.knobs != nullptr) env.set("FRAMEKILN_STANDIN_PLAN", bad_knobs.string());
    const Ran run = framekiln(c.args, env);
    EXPECT_EQ(run.status, 1) << c.last_starts;
    EXPECT_TRUE(run.last.starts_with(c.last_starts)) << run.last;
    EXPECT_TRUE(run.out.empty());
  }
}

}  // namespace
}  // namespace framekiln_test
