// The light stage's unit manifests, the package list and the package copy
// (hard links on one file system, copies onto /dev/shm).
#include "kestrun/footage_bake/light_stage.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kestrun/testing/temp_dir.hpp"

namespace kestrun::footage_bake {
namespace {

namespace fs = std::filesystem;
using kestrun::testing::TempDir;

// A file that cannot be opened gives an empty string, so a missing file shows up as a failed
// comparison with the expected text.
std::string light_stage_contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// `dir` has to stay the first member: the route, the store and the heavy root are initialised from
// its path in declaration order. No recipe or heavy output is written, since making a manifest
// needs only their paths.
struct ManifestFixture {
  TempDir dir{"light-unit"};
  RouteFiles route{dir / "Col/Col.recipe.json", dir / "Col", "Col"};
  UnitStore store{dir / "out"};
  std::string heavy_root = (dir / "out/heavy/k1").string();

  // Only the recipe hash, the kind, the needs and the extras vary here. A test that changes the
  // heavy key builds its own LightUnitInputs.
  expected<footage::WorkUnit, std::string> make(std::string_view recipe_sha, std::string_view kind,
                                                std::vector<std::string> needs = {},
                                                wire::Value extras = wire::Value::object()) const {
    const LightUnitInputs inputs{recipe_sha, "k1", route, heavy_root, store};
    return make_light_unit(inputs, kind, kind == "light" ? "the package" : "the review sheet", std::move(needs),
                           std::move(extras));
  }
};

TEST(LightUnit, TheManifestsListTheirKeysInOrderAndEndAtTheBrace) {
  ManifestFixture f;
  const std::string sha = sha256_hex("{\"version\": 10}");
  wire::Value extras = wire::Value::object();
  extras.insert("catalogue", wire::Value((f.route.folder / "manifest.json").string()));
  extras.insert("footage_verified", wire::Value(true));
  // An extra that clashes with a key of the manifest itself loses: the text below has "light" as
  // its kind.
  extras.insert("kind", wire::Value("overwritten"));
  auto light = f.make(sha, "light", {}, extras);
  ASSERT_TRUE(light.has_value()) << light.error();
  EXPECT_EQ(light->key.size(), 24u);
  EXPECT_EQ(light->kind, footage::BakeStage::light);
  EXPECT_EQ(light->what, "the package");
  // The manifest path is relative to the store, so it has to go through `store.path` before it is
  // opened.
  EXPECT_EQ(light->manifest, "units/" + light->key + ".json");
  EXPECT_TRUE(light->outputs.empty() && light->inputs.empty() && light->needs.empty() && !light->progress);

  const std::string folder = f.route.folder.string();
  // Compares the whole text, which fixes the alphabetical key order, the two-space indent and the
  // missing final newline. The extras are sorted in among the manifest's own keys rather than put
  // at the end.
  EXPECT_EQ(light_stage_contents(f.store.path(light->manifest)),
            "{\n  \"catalogue\": \"" + folder + "/manifest.json\",\n  \"footage_verified\": true,\n  \"heavy\": \"" +
                f.heavy_root + "\",\n  \"key\": \"" + light->key + "\",\n  \"kind\": \"light\",\n  \"package\": \"" +
                folder + "\",\n  \"recipe\": \"" + f.route.recipe.string() +
                "\",\n  \"route\": \"Col\",\n  \"version\": 1,\n  \"what\": \"the package\"\n}");

  // The review unit names the light unit's key as its need. It gets no extras, so its manifest has
  // neither `catalogue` nor `footage_verified`.
  auto review = f.make(sha, "review", {light->key});
  ASSERT_TRUE(review.has_value()) << review.error();
  EXPECT_NE(review->key, light->key);
  EXPECT_EQ(review->needs, std::vector<std::string>{light->key});
  EXPECT_EQ(light_stage_contents(f.store.path(review->manifest)),
            "{\n  \"heavy\": \"" + f.heavy_root + "\",\n  \"key\": \"" + review->key +
                "\",\n  \"kind\": \"review\",\n  \"package\": \"" + folder + "\",\n  \"recipe\": \"" +
                f.route.recipe.string() + "\",\n  \"route\": \"Col\",\n  \"version\": 1,\n" +
                "  \"what\": \"the review sheet\"\n}");
}

TEST(LightUnit, KeysFollowTheRecipeBytesAndTheHeavyKey) {
  ManifestFixture f;
  const std::string sha = sha256_hex("{\"version\": 10}");
  // One trailing space leaves the JSON's meaning alone but changes the hash, so the keys follow
  // the recipe's bytes and not its parsed content.
  const std::string changed = sha256_hex("{\"version\": 10} ");
  auto light = f.make(sha, "light");
  auto again = f.make(sha, "light");
  auto other = f.make(changed, "light");
  auto review = f.make(sha, "review");
  auto other_review = f.make(changed, "review");
  ASSERT_TRUE(light && again && other && review && other_review);
  EXPECT_EQ(light->key, again->key);
  EXPECT_NE(light->key, other->key);
  EXPECT_NE(review->key, other_review->key);

  // The heavy root keeps its old text and only the heavy key goes from k1 to k2, so the new unit
  // key can come from nothing else.
  const LightUnitInputs new_heavy{sha, "k2", f.route, f.heavy_root, f.store};
  auto rekeyed = make_light_unit(new_heavy, "light", "the package", {}, wire::Value::object());
  ASSERT_TRUE(rekeyed.has_value());
  EXPECT_NE(rekeyed->key, light->key);
}

TEST(LightUnit, ARouteNameIsEscapedAndAStoreThatCannotBeMadeIsTheError) {
  TempDir dir{"light-unit"};
  const RouteFiles route{dir / "a/x\"y\\.recipe.json", dir / "a", "x\"y\\"};
  const UnitStore store{dir / "out"};
  const LightUnitInputs inputs{"00", "k1", route, "h", store};
  auto unit = make_light_unit(inputs, "review", "the review sheet", {}, wire::Value::object());
  ASSERT_TRUE(unit.has_value()) << unit.error();
  EXPECT_NE(light_stage_contents(store.path(unit->manifest)).find("\"route\": \"x\\\"y\\\\\""), std::string::npos);

  // A plain file takes the store's place, so the folder `units` cannot be made below it. The
  // failure comes back as an error naming that folder.
  dir.write("blocked", "a file where the store should be");
  const UnitStore blocked{dir / "blocked"};
  const LightUnitInputs no_store{"00", "k1", route, "h", blocked};
  auto refused = make_light_unit(no_store, "light", "the package", {}, wire::Value::object());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "making " + (dir / "blocked/units").string() + ": Not a directory (os error 20)");
}

// A finished route: the side files beside the recipe and the heavy
// outputs with two renditions.
struct Finished {
  TempDir dir{"package"};
  RouteFiles route{dir / "Col/Col.recipe.json", dir / "Col", "Col"};
  fs::path heavy = dir / "out/heavy/k1";

  // Each side file contains its own suffix and each rendition file its rendition's name, so a
  // copied file's content tells where it came from.
  Finished() {
    for (const char* suffix : {".ride.json", ".light.json", ".camera.json", ".bake.json", ".blurs.json", ".line.json",
                               ".still.jpg"}) {
      dir.write(std::string("Col/Col") + suffix, suffix);
    }
    dir.write("out/heavy/k1/video/master.m3u8", "#EXTM3U");
    // This file and the `nested` folders below must not turn up in the package: only the playlist
    // and the files directly inside a rendition are taken.
    dir.write("out/heavy/k1/video/stray.txt", "not part of the package");
    for (const char* rendition : {"720p", "1080p"}) {
      dir.write(std::string("out/heavy/k1/video/") + rendition + "/seg0.ts", rendition);
      dir.write(std::string("out/heavy/k1/video/") + rendition + "/index.m3u8", rendition);
      dir.write(std::string("out/heavy/k1/video/") + rendition + "/nested/skipped.ts", "deeper");
    }
    // The mode is set explicitly so that the copy tests can look for 0640 whatever the umask is.
    dir.write("out/heavy/k1/layers.mp4", "layers");
    ::chmod((heavy / "layers.mp4").c_str(), 0640);
  }
};

std::vector<std::string> names_of(const std::vector<PackageFile>& files) {
  std::vector<std::string> names;
  for (const auto& file : files) names.push_back(file.name);
  return names;
}

// The order matters, as the tests compare the whole list. Of the 13 names the first seven are side
// files and the last six are heavy outputs. 1080p precedes 720p because renditions sort as text,
// not as numbers.
const std::vector<std::string> kPackage = {
    "Col.ride.json",  "Col.light.json", "Col.camera.json", "Col.bake.json", "Col.blurs.json", "Col.line.json",
    "Col.still.jpg",  "Col/hls/master.m3u8", "Col/hls/1080p/index.m3u8", "Col/hls/1080p/seg0.ts",
    "Col/hls/720p/index.m3u8", "Col/hls/720p/seg0.ts", "Col/layers.mp4"};

TEST(PackageOutputs, ListsSideFilesPlaylistRenditionsInNameOrderAndLayers) {
  Finished f;
  auto files = package_outputs(f.route, f.heavy);
  ASSERT_TRUE(files.has_value()) << files.error();
  EXPECT_EQ(names_of(*files), kPackage);
  // Index 9 is the 1080p segment and shows the renaming: `video/` in the heavy outputs becomes
  // `Col/hls/` in the package.
  EXPECT_EQ((*files)[9].source, f.heavy / "video/1080p/seg0.ts");
  EXPECT_EQ((*files)[0].source, f.route.folder / "Col.ride.json");
}

TEST(PackageOutputs, AMissingSourceOrVideoFolderIsRefused) {
  Finished f;
  fs::remove(f.route.folder / "Col.still.jpg");
  EXPECT_EQ(package_outputs(f.route, f.heavy).error(),
            "the package has no " + (f.route.folder / "Col.still.jpg").string() + ": the bake is not done");
  // The still image is still missing at this point, yet the video folder is the one reported, so
  // that folder is listed before the side files are checked.
  EXPECT_EQ(package_outputs(f.route, f.dir / "nowhere").error(),
            "the heavy outputs' video " + (f.dir / "nowhere/video").string() +
                ": No such file or directory (os error 2)");
}

// The return type needs the word `struct`, because the function `stat` hides the type's plain
// name. A failed call is recorded by EXPECT, since ASSERT cannot be used in a function that
// returns a value; the caller then gets zeros.
struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(CopyPackage, LinksHeavyFilesOnOneFileSystemAndReplacesAnEarlierCopy) {
  Finished f;
  const fs::path out = f.dir / "pkg";
  // A rendition that the new bake does not have. It must vanish, so the old `Col` folder has to be
  // cleared and not just written over.
  f.dir.write("pkg/Col/hls/480p/seg0.ts", "from an older bake");
  f.dir.write("pkg/Col.ride.json", "older");
  auto names = copy_package(f.route, f.heavy, out, hard_link);
  ASSERT_TRUE(names.has_value()) << names.error();
  EXPECT_EQ(*names, kPackage);
  EXPECT_FALSE(fs::exists(out / "Col/hls/480p"));
  EXPECT_EQ(light_stage_contents(out / "Col.ride.json"), ".ride.json");
  // Equal inode numbers mean that both names are one file, hence a hard link and not a copy.
  EXPECT_EQ(stat_of(out / "Col/layers.mp4").st_ino, stat_of(f.heavy / "layers.mp4").st_ino);
  // Side files are not heavy outputs: always copies.
  EXPECT_NE(stat_of(out / "Col.still.jpg").st_ino, stat_of(f.route.folder / "Col.still.jpg").st_ino);
}

TEST(CopyPackage, CopiesBytesAndModesWhereNoLinkCanBeMade) {
  Finished f;
  const fs::path out = f.dir / "pkg";
  int links = 0;
  // Stands in for the link call, always failing as a link across file systems does, so the
  // fallback can be tested on one disk. The counter records how often a link was tried.
  auto failing = [&](const fs::path&, const fs::path&) {
    ++links;
    return std::make_error_code(std::errc::cross_device_link);
  };
  ASSERT_TRUE(copy_package(f.route, f.heavy, out, failing).has_value());
  // Six are the master playlist, two files in each of two renditions, and the layers. The seven
  // side files are copied without trying a link.
  EXPECT_EQ(links, 6);  // the heavy files only
  EXPECT_EQ(light_stage_contents(out / "Col/layers.mp4"), "layers");
  // The mask drops the file-type bits from `st_mode` and leaves the permissions.
  EXPECT_EQ(stat_of(out / "Col/layers.mp4").st_mode & 07777, 0640u);
  EXPECT_NE(stat_of(out / "Col/layers.mp4").st_ino, stat_of(f.heavy / "layers.mp4").st_ino);
}

TEST(CopyPackage, OntoAnotherFileSystemTheHardLinkFallsBackToACopy) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  Finished f;
  // On a shared file system the hard link would succeed and the fallback would go untested, so the
  // test skips.
  if (stat_of("/dev/shm").st_dev == stat_of(f.dir.path()).st_dev) GTEST_SKIP() << "/dev/shm is the same file system";
  const TempDir shm{"/dev/shm/kestrun-package"};
  auto names = copy_package(f.route, f.heavy, shm.path(), hard_link);
  ASSERT_TRUE(names.has_value()) << names.error();
  EXPECT_EQ(light_stage_contents(shm / "Col/hls/1080p/seg0.ts"), "1080p");
  EXPECT_EQ(stat_of(shm / "Col/layers.mp4").st_mode & 07777, 0640u);
}

TEST(CopyPackage, RefusesBeforeTouchingAnythingAndRemovesALinkInItsPlace) {
  Finished f;
  const fs::path out = f.dir / "pkg";
  f.dir.write("pkg/Col/old.txt", "kept");
  fs::remove(f.route.folder / "Col.still.jpg");
  // The missing still image is found before the old package is cleared, which is why `old.txt`
  // survives the refusal.
  ASSERT_FALSE(copy_package(f.route, f.heavy, out, hard_link).has_value());
  EXPECT_TRUE(fs::exists(out / "Col/old.txt"));

  f.dir.write("Col/Col.still.jpg", "still");
  f.dir.write("elsewhere/keep.txt", "not followed");
  fs::remove_all(out / "Col");
  // The package folder is now a link to a folder outside it. Clearing must remove the link itself;
  // following it would delete `keep.txt`.
  fs::create_directory_symlink(f.dir / "elsewhere", out / "Col");
  ASSERT_TRUE(copy_package(f.route, f.heavy, out, hard_link).has_value());
  EXPECT_TRUE(fs::exists(f.dir / "elsewhere/keep.txt"));
  EXPECT_FALSE(fs::is_symlink(out / "Col"));
}

// The light stage's failures before any unit runs: recorded as the light
// run's refusal and the light stage failed.
TEST(LightStage, AnUnreadableRecipeOrAFolderThatIsNoTextFailsTheStage) {
  TempDir dir{"light-stage"};
  // The byte 0xFF makes the folder's name invalid UTF-8. The recipe there exists and can be read,
  // so the refusal comes from the path alone.
  const fs::path odd = dir / "r\xff";
  dir.write("r\xff/Col.recipe.json", "{}");
  const struct {
    RouteFiles route;
    std::string reason;
  } cases[] = {
      {{dir / "none/Col.recipe.json", dir / "none", "Col"},
       "reading " + (dir / "none/Col.recipe.json").string() + ": No such file or directory (os error 2)"},
      {{odd / "Col.recipe.json", odd, "Col"}, "path contains invalid UTF-8 characters"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh run, so the refusal checked below cannot be left over from the
    // one before.
    BakeRun run{footage::BakeState::create({"a1"}, "k1", footage::BakeSettings::default_settings(), 1.0, {}, nullptr, 7),
                dir / "Col.bake.json"};
    BakeConfig config;
    config.out = dir / "out";
    const auto status = run_light_package_review(run, c.route, config, (dir / "out/heavy/k1").string(), {});
    // The same reason must appear twice: in the returned status and in the light run recorded in
    // the state.
    EXPECT_EQ(status, (footage::RunnerStatus{footage::runner_status::Failed{footage::BakeStage::light, c.reason}}));
    ASSERT_TRUE(run.state.light.has_value());
    EXPECT_EQ(run.state.light->refused, c.reason);
    EXPECT_FALSE(run.state.light->inputs.has_value());
    // No manifest may be written when the stage fails this early, so even the store's folder is
    // absent.
    EXPECT_FALSE(fs::exists(dir / "out/units"));
  }
}

TEST(CopyPackage, AFolderThatCannotBeMadeIsTheError) {
  Finished f;
  // A plain file stands where the package folder should go, and the error names that path.
  f.dir.write("pkg", "a file");
  EXPECT_EQ(copy_package(f.route, f.heavy, f.dir / "pkg", hard_link).error(),
            "making " + (f.dir / "pkg").string() + ": Not a directory (os error 20)");
}

}  // namespace
}  // namespace kestrun::footage_bake
