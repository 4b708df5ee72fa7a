// Whether a package is up to date, what the route editor shows of it, a
// route's status in the route lists, and the package files' size limits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrun/footage/heavy_key.hpp"
#include "kestrun/footage/package.hpp"
#include "kestrun/wire/record.hpp"

namespace kestrun::footage {
namespace {

using enum BakeStage;
namespace ps = package_status_kind;

// Sixty-four characters is the length of a SHA-256 in hex. The tests only need two recipe hashes
// that differ, so the letters themselves carry no meaning.
const std::string kRecipeSha(64, 'a');
const std::string kOtherSha(64, 'b');

// The part's hash is the same string of 64 c's that `bake` hands to `BakeState::create`, so the
// recipe and the bake made from it name the same footage. Keep the two in step.
Recipe recipe() {
  Recipe r;
  r.footage.source = "GX010001.MP4";
  r.footage.parts = {{"GX010001.MP4", std::string(64, 'c')}};
  r.keep = {{0, 100}};
  return r;
}

// The heavy key is worked out from the recipe passed in, so two bakes of one recipe share a key
// and a report carrying that key matches both. The seven numbers are seconds for plan,
// reconstruct, fuse, layers, privacy, encode and light, 635 in all; the route status test below
// works its fraction and time left out from them.
BakeState bake(const Recipe& r, double now = 0) {
  BakeSettings settings = BakeSettings::default_settings();
  return BakeState::create({std::string(64, 'c')}, heavy_key(r, settings), settings, now,
                           {20, 100, 50, 50, 400, 10, 5}, nullptr, 9);
}

// Finishes every stage at second 5 and then clears the runner, which leaves a completed bake that
// nothing is working on any more.
BakeState done(const Recipe& r) {
  BakeState s = bake(r);
  for (BakeStage stage : bake_stages()) s.finish_stage(stage, 5);
  s.runner.reset();
  return s;
}

// The two hashes are what the freshness checks compare: one with the current recipe, one with the
// bake's heavy key. The distance only fills the report.
LightReport report_of(std::string recipe_sha, std::string key) {
  LightReport l;
  l.inputs.recipe_sha256 = std::move(recipe_sha);
  l.inputs.heavy_key = std::move(key);
  l.distance_m = 1000;
  return l;
}

// Several reasons can hold at once and the caller gets one, so the order of the checks is part of
// the behaviour: no bake, bake unfinished, no light report, recipe changed, heavy outputs changed.
TEST(PackageFreshness, FirstReasonThatApplies) {
  const Recipe r = recipe();
  BakeState pending = bake(r);
  BakeState failed = bake(r);
  // A failed bake does not count as running. With no report the answer is that none was made, and
  // with a matching report the package is up to date in spite of the failure.
  failed.finish_stage(plan, 1);
  failed.fail_stage(reconstruct, "too few features", 2);
  BakeState finished = done(r);
  const LightReport fresh = report_of(kRecipeSha, finished.heavy_key);
  // Both hashes are wrong here, so getting the recipe's reason shows that the recipe is compared
  // before the heavy key.
  const LightReport old_recipe = report_of(kOtherSha, "0000");
  const LightReport other_heavy = report_of(kRecipeSha, "0000");

  // A null pointer stands for a bake or a report that does not exist, and an empty `freshness` for
  // a package that is up to date.
  struct Case {
    const BakeState* bake;
    const LightReport* light;
    std::optional<std::string> freshness;
  };
  const Case cases[] = {
      {nullptr, &fresh, "not processed yet: there is no package"},
      {&pending, &fresh, "the bake is still running"},
      {&failed, nullptr, "the bake made no light report"},
      {&failed, &fresh, std::nullopt},
      {&finished, nullptr, "the bake made no light report"},
      {&finished, &old_recipe, "the recipe changed after the package was made: Update to make it again"},
      {&finished, &other_heavy,
       "the package was made from other heavy outputs than the bake's: Update to make it again"},
      {&finished, &fresh, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(package_freshness(kRecipeSha, c.bake, c.light), c.freshness) << c.freshness.value_or("up to date");
  }
}

TEST(PackageStatus, UpdatingReadyStaleFailed) {
  const Recipe r = recipe();
  BakeState finished = done(r);
  const LightReport fresh = report_of(kRecipeSha, finished.heavy_key);
  EXPECT_EQ(package_status(kRecipeSha, "", &finished, &fresh, false), PackageStatus(ps::Ready{}));
  EXPECT_EQ(package_status(kRecipeSha, "", &finished, &fresh, true), PackageStatus(ps::Updating{}))
      << "a live bake is updating even when the package is up to date";
  // The live flag alone is enough for Updating, even before there is any bake state to read.
  EXPECT_EQ(package_status(kRecipeSha, "", nullptr, nullptr, true), PackageStatus(ps::Updating{}));

  BakeState lighting = bake(r);
  for (BakeStage stage : {plan, reconstruct, fuse, layers, privacy, encode}) lighting.finish_stage(stage, 1);
  // Starting the light stage gives no share yet, so the status has no fraction. It gets one once
  // `set_fraction` has been called.
  lighting.start_stage(light, 2);
  EXPECT_EQ(package_status(kRecipeSha, "", &lighting, nullptr, true), PackageStatus(ps::Updating{}));
  lighting.set_fraction(light, 0.25, 3);
  EXPECT_EQ(package_status(kRecipeSha, "", &lighting, nullptr, true), PackageStatus(ps::Updating{0.25}));
  BakeState fusing = bake(r);
  fusing.start_stage(plan, 1);
  fusing.set_fraction(plan, 0.5, 2);
  EXPECT_EQ(package_status(kRecipeSha, "", &fusing, nullptr, true), PackageStatus(ps::Updating{}))
      << "only the light stage's share is shown";

  // Without the live flag, a bake that has neither finished nor failed is Stale, the same answer
  // as for no bake at all.
  BakeState pending = bake(r);
  EXPECT_EQ(package_status(kRecipeSha, "", &pending, nullptr, false), PackageStatus(ps::Stale{}));
  EXPECT_EQ(package_status(kRecipeSha, "", nullptr, nullptr, false), PackageStatus(ps::Stale{}));
  EXPECT_EQ(package_status(kOtherSha, "", &finished, &fresh, false), PackageStatus(ps::Stale{}));

  BakeState failed = bake(r);
  // Reconstruct and encode both fail, and the reason shown must be reconstruct's. The log's
  // closing newline ends the line "x" and adds no empty line after it.
  failed.finish_stage(plan, 1);
  failed.fail_stage(reconstruct, "too few features", 2);
  failed.fail_stage(encode, "disk full", 3);
  EXPECT_EQ(package_status(kRecipeSha, "x\n", &failed, nullptr, false),
            PackageStatus(ps::Failed{"too few features", {"x"}}))
      << "the first failed stage in stage order";
}

TEST(PackageStatus, LogTailKeepsTheLastFortyLines) {
  const Recipe r = recipe();
  BakeState failed = bake(r);
  failed.fail_stage(plan, "no plan", 1);
  // The bake has failed and there is no report, so the status is Failed whatever the log holds.
  // `std::get` throws if that stops being true, which fails the test instead of comparing a wrong
  // tail.
  auto tail = [&](std::string_view log) {
    PackageStatus s = package_status(kRecipeSha, log, &failed, nullptr, false);
    return std::get<ps::Failed>(s).log_tail;
  };
  std::string log;
  std::vector<std::string> last;
  for (int i = 1; i <= 45; ++i) {
    log += "line " + std::to_string(i) + "\n";
    if (i >= 6) last.push_back("line " + std::to_string(i));
  }
  EXPECT_EQ(tail(log), last);
  EXPECT_EQ(tail("a\r\nb\n"), (std::vector<std::string>{"a", "b"}));
  // An empty line inside the log is kept, and a last line without a newline still counts.
  EXPECT_EQ(tail("a\n\nb"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(tail("a\rb\n"), (std::vector<std::string>{"a\rb"})) << "a carriage return alone stays";
  EXPECT_EQ(tail(""), (std::vector<std::string>{}));
}

TEST(LibraryRouteStatus, FromTheManifestTheFootageAndTheBake) {
  using namespace bake_status;
  const Recipe r = recipe();
  Recipe edited = r;
  // Cutting the kept range from 100 s to 90 s is enough to make a finished or failed bake no
  // longer answer for the recipe, as the ProcessAgain cases below show.
  edited.keep = {{0, 90}};
  const BakeState finished = done(r);
  const std::string key = finished.heavy_key;
  // The defaults describe the plain case: not submitted, video present, and a clock at 1000, long
  // after the last event of the bakes used with it. `package` is the heavy key the light report
  // was made from, or empty when there is no report.
  auto status = [&](const Recipe& rec, const BakeState* b, std::optional<std::string_view> package, bool baking,
                    double now = 1000, bool submitted = false, bool present = true) {
    return library_route_status(rec, b, package, baking, now, submitted, present);
  };

  // The video is missing here as well, so Submitted comes before VideoMissing. Two lines down,
  // VideoMissing in turn comes before what a finished bake would give.
  EXPECT_EQ(status(r, &finished, key, false, 1000, true, false), BakeStatus(Submitted{}));
  EXPECT_EQ(status(r, nullptr, std::nullopt, false, 1000, true), BakeStatus(Submitted{}));
  EXPECT_EQ(status(r, &finished, key, false, 1000, false, false), BakeStatus(VideoMissing{}));
  EXPECT_EQ(status(r, nullptr, std::nullopt, false), BakeStatus(Draft{}));

  BakeState running = bake(r, 100);
  running.finish_stage(plan, 100);
  running.start_stage(reconstruct, 110);
  // Reconstruct has 90 s left, privacy beside it 400 s, then encode and light.
  const BakeStatus processing = Processing{20.0 / 635, 415.0, false};
  // Only plan is finished, so the fraction is its 20 s of 635; the 10 s already spent in
  // reconstruct are not counted. Reconstruct, fuse and layers need 90 + 50 + 50 = 190 s, less than
  // privacy's 400, so the time left is 400 + 10 + 5 = 415.
  EXPECT_EQ(status(r, &running, std::nullopt, true, 120), processing);
  EXPECT_EQ(status(edited, &running, std::nullopt, true, 120), processing) << "a keep edit does not stop it";
  EXPECT_EQ(status(r, &running, std::nullopt, true, 110 + 31), BakeStatus(Stalled{reconstruct}))
      << "a heartbeat 31 s old";
  // The heartbeat is only 10 s old, but nothing is baking, so the stage that was under way is
  // reported as stalled at once.
  EXPECT_EQ(status(r, &running, std::nullopt, false, 120), BakeStatus(Stalled{reconstruct}));

  BakeState failed = bake(r);
  failed.finish_stage(plan, 1);
  failed.fail_stage(reconstruct, "too few features", 2);
  failed.runner.reset();
  EXPECT_EQ(status(r, &failed, std::nullopt, false), BakeStatus(Failed{reconstruct, "too few features"}));
  // The failure belongs to the recipe as it was, so after an edit the route asks to be processed
  // again and the old reason is not shown.
  EXPECT_EQ(status(edited, &failed, std::nullopt, false), BakeStatus(ProcessAgain{}));

  EXPECT_EQ(status(r, &finished, key, false), BakeStatus(ReadyToFinish{}));
  EXPECT_EQ(status(r, &finished, std::nullopt, false), BakeStatus(ProcessAgain{})) << "no light report";
  // A report must carry the finished bake's own heavy key; one made from other outputs counts no
  // more than a missing one.
  EXPECT_EQ(status(r, &finished, "0123", false), BakeStatus(ProcessAgain{}));
  EXPECT_EQ(status(edited, &finished, key, false), BakeStatus(ProcessAgain{}));
}

TEST(BakeStatusForm, TagAndFieldsLeftOutWhenAbsent) {
  using namespace bake_status;
  struct Case {
    BakeStatus status;
    const char* json;
  };
  // An absent optional leaves its key out and is not written as null, while `taking_longer` is
  // written even when false. Whoever reads this JSON depends on these exact texts.
  const Case cases[] = {
      {Draft{}, R"({"is":"draft"})"},
      {Processing{0.4, std::nullopt, false}, R"({"is":"processing","fraction":0.4,"taking_longer":false})"},
      {Processing{0.4, 415.0, false}, R"({"is":"processing","fraction":0.4,"time_left_s":415.0,"taking_longer":false})"},
      {Stalled{reconstruct}, R"({"is":"stalled","stage":"reconstruct"})"},
      {Failed{light, "no report"}, R"({"is":"failed","stage":"light","reason":"no report"})"},
      {ReadyToFinish{}, R"({"is":"ready_to_finish"})"},
      {ProcessAgain{}, R"({"is":"process_again"})"},
      {Submitted{}, R"({"is":"submitted"})"},
      {VideoMissing{}, R"({"is":"video_missing"})"},
      {Uploading{0.5}, R"({"is":"uploading","fraction":0.5})"},
      {CheckingTheVideo{}, R"({"is":"checking_the_video"})"},
      {bake_status::Refused{"no GPS"}, R"({"is":"refused","reason":"no GPS"})"},
      {ReadyToProcess{}, R"({"is":"ready_to_process"})"},
      {Waiting{3}, R"({"is":"waiting","position":3})"},
      {JobFailed{"timeout"}, R"({"is":"job_failed","failure":"timeout"})"},
      {OutOfDate{}, R"({"is":"out_of_date"})"},
      {Updating{}, R"({"is":"updating"})"},
      {Updating{0.5}, R"({"is":"updating","fraction":0.5})"},
      {Expired{}, R"({"is":"expired"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(wire::to_json_text(c.status), c.json);
}

TEST(PackageFileLimit, ExactNamesThenExtensions) {
  struct Case {
    const char* name;
    std::uint64_t limit;
  };
  // Limits are in bytes, from 262144 (256 KiB) to 8589934592 (8 GiB), and 0 marks a name that has
  // no place in a package. Exact names cover the whole path, so "camera.json" has a limit and
  // "hls/camera.json" has none, while an extension counts in a folder too, as with "seg/1.ts".
  // Extensions are case-sensitive and need their dot: "x.JPG" and "mp4" both get 0.
  const Case cases[] = {
      {"bake.json", 1048576},         {"light.json", 4194304},      {"ride.json", 8388608},
      {"line.json", 8388608},         {"log.txt", 16777216},        {"blurs.json", 33554432},
      {"camera.json", 67108864},      {"hls/master.m3u8", 262144},  {"x.png", 16777216},
      {"x.jpg", 16777216},            {"seg/1.ts", 268435456},      {"seg/1.m4s", 268435456},
      {"a.mp4", 8589934592},          {"review.json", 0},           {"manifest.json", 0},
      {"x.JPG", 0},                   {"mp4", 0},                   {"", 0},
      {"x.", 0},                      {"hls/camera.json", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(package_file_limit(c.name), c.limit) << c.name;
}

}  // namespace
}  // namespace kestrun::footage
