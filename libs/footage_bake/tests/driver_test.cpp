// The bake tool's command line, the debug form of a status, and the
// footage paths a recipe's parts give.
#include "kestrun/footage_bake/driver.hpp"

#include <gtest/gtest.h>

#include "kestrun/footage_bake/stage_loop.hpp"

namespace kestrun::footage_bake {
namespace {

namespace fs = std::filesystem;
namespace status = footage::runner_status;
using footage::BakeStage;

// Checks how the tool reads its arguments, how a runner status prints and which paths a recipe's
// footage parts give, mostly with tables of inputs and expected results. Failures come back as
// text inside an expected, and the tests check which side it holds before they read it. The parse
// helper gives a braced list of strings a vector to live in for the call.
expected<BakeArgs, std::string> parse(std::vector<std::string> args) { return parse_bake_args(args); }

// Footage is checked first, then the recipe, then the config, so an empty command line complains
// about footage alone. Both footage options together are the same error as neither. An option in
// last place has no value and counts as missing.
TEST(ParseBakeArgs, UsageMessagesComeInTheirOrder) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "one of --footage and --footage-dir is required"},
      {{"--recipe", "r", "--config", "c", "--footage", "a.mp4", "--footage-dir", "parts"},
       "one of --footage and --footage-dir is required"},
      {{"--recipe", "r.recipe.json", "--config", "c.json", "--footage"}, "one of --footage and --footage-dir is required"},
      {{"--footage", "a.mp4", "--config", "c.json"}, "--recipe is required"},
      {{"--footage", "a.mp4", "--recipe", "r.recipe.json"}, "--config is required"},
      {{"--footage-dir", "d", "--recipe", "r", "--config"}, "--config is required"},
      {{"--footage=a.mp4", "--recipe", "r", "--config", "c"}, "one of --footage and --footage-dir is required"},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.args);
    ASSERT_FALSE(parsed.has_value()) << c.message;
    EXPECT_EQ(parsed.error(), c.message);
  }
}

TEST(ParseBakeArgs, AValueIsTheNextArgumentAndOnlyTheFirstOptionCounts) {
  // An option is found by its first occurrence, and the next word is its value whatever it looks
  // like. Here --recipe takes "--config", yet that word is still found as the option whose value
  // is c.json. The later --recipe b is ignored.
  auto parsed = parse({"--verbose", "--recipe", "--config", "c.json", "--recipe", "b", "--footage-dir", "/store",
                       "--package-to", "out", "--package-to", "later"});
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(*parsed, (BakeArgs{"--config", "c.json", {FootageInput::Kind::Dir, "/store"}, false, fs::path("out")}));

  // One word can serve twice: --light-only is the value of --config and also switches light_only
  // on.
  auto light = parse({"--recipe", "a", "--config", "--light-only", "--footage", "f.mp4"});
  ASSERT_TRUE(light.has_value()) << light.error();
  EXPECT_EQ(light->config, "--light-only");
  EXPECT_TRUE(light->light_only);
  EXPECT_EQ(light->footage, (FootageInput{FootageInput::Kind::File, "f.mp4"}));
  EXPECT_FALSE(light->package_to.has_value());
}

TEST(RunnerStatusDebug, WritesVariantsFieldsAndEscapedReasons) {
  const struct {
    footage::RunnerStatus status;
    std::string text;
  } cases[] = {
      {status::Done{}, "Done"},
      {status::Running{BakeStage::encode, 0.5, 120.0}, "Running { stage: Encode, fraction: 0.5, time_left_s: 120.0 }"},
      {status::Stalled{BakeStage::light, footage::StallWhy::NoHeartbeat}, "Stalled { stage: Light, why: NoHeartbeat }"},
      {status::Stalled{BakeStage::fuse, footage::StallWhy::PastExpectedTime},
       "Stalled { stage: Fuse, why: PastExpectedTime }"},
      {status::Failed{BakeStage::plan, "a \"b\" \\ c\nd\te\x01"},
       R"(Failed { stage: Plan, reason: "a \"b\" \\ c\nd\te\u{1}" })"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_text(c.status), c.text);
}

footage::Recipe with_parts(std::vector<footage::FootagePart> parts) {
  footage::Recipe recipe;
  recipe.footage.parts = std::move(parts);
  return recipe;
}

// A single part takes the typed path even if its recorded name differs, as OTHER.MP4 does. With
// several parts, the recorded names are put in the typed file's folder. Paths compare by element,
// so "./GX010123.MP4" differs from "GX010123.MP4".
TEST(FootagePaths, PartsAreFoundBesideTheFileOrByDigestInTheFolder) {
  const auto three = with_parts({{"GX010123.MP4", "a1"}, {"GX020123.MP4", "b2"}, {"GX030123.MP4", "c3"}});
  const auto one = with_parts({{"OTHER.MP4", "a1"}});
  const struct {
    const footage::Recipe& recipe;
    FootageInput input;
    std::vector<fs::path> paths;
  } cases[] = {
      {three,
       {FootageInput::Kind::File, "/videos/GX010123.MP4"},
       {"/videos/GX010123.MP4", "/videos/GX020123.MP4", "/videos/GX030123.MP4"}},
      {three, {FootageInput::Kind::File, "GX010123.MP4"}, {"GX010123.MP4", "GX020123.MP4", "GX030123.MP4"}},
      {three, {FootageInput::Kind::File, "/"}, {"./GX010123.MP4", "./GX020123.MP4", "./GX030123.MP4"}},
      {one, {FootageInput::Kind::File, "/videos/GX010123.MP4"}, {"/videos/GX010123.MP4"}},
      {three, {FootageInput::Kind::Dir, "/store"}, {"/store/a1", "/store/b2", "/store/c3"}},
  };
  for (const auto& c : cases) {
    auto paths = footage_paths(c.recipe, c.input);
    ASSERT_TRUE(paths.has_value()) << paths.error();
    EXPECT_EQ(*paths, c.paths) << c.input.path;
  }
}

TEST(FootagePaths, ANameThatIsNoBareFileNameIsRefused) {
  // The first part is valid in both recipes, so the check has to reach the later ones. A name or
  // digest with ".." would lead out of the footage folder.
  const auto climbing = with_parts({{"GX010123.MP4", "a1"}, {"../GX020123.MP4", "b2"}});
  auto refused = footage_paths(climbing, {FootageInput::Kind::File, "/videos/GX010123.MP4"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("../GX020123.MP4"), std::string::npos) << refused.error();
  const auto bad_digest = with_parts({{"GX010123.MP4", "a1"}, {"GX020123.MP4", "../x"}});
  EXPECT_FALSE(footage_paths(bad_digest, {FootageInput::Kind::Dir, "/store"}).has_value());
}

}  // namespace
}  // namespace kestrun::footage_bake
