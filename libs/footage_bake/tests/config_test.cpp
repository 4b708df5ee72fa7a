// The bake runner's configuration and its executor records: reading in both
// forms with the first fault's message, the record checks, writing, the
// default file and the expected durations.
#include "kestrun/footage_bake/config.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <numeric>

#include "kestrun/testing/paths.hpp"
#include "kestrun/testing/temp_dir.hpp"
#include "kestrun/wire/text.hpp"
#include "kestrun/wire/text_file.hpp"

namespace kestrun::footage_bake {
namespace {

namespace fs = std::filesystem;

// One row of a table test: the JSON text to read and the exact string it must give. Whole messages
// are compared, so changing a word in an error text breaks the rows that quote it. In the executor
// reading test a successful row holds the record's compact JSON in `want`, not "read".
struct Case {
  std::string json;
  std::string want;  // "read" or the message
};

// The configuration's message, or "read".
std::string config_result(std::string_view json) {
  auto got = BakeConfig::from_json(json);
  return got ? "read" : got.error();
}

// For tests that need a JSON value and not a text. A gtest ASSERT needs a function returning void,
// so a parse failure is recorded with EXPECT and a default value is handed on; the test then keeps
// running but is already marked failed.
wire::Value parsed(std::string_view json) {
  auto value = wire::parse_value(json);
  EXPECT_TRUE(value.has_value()) << json;
  return value ? *value : wire::Value();
}

// The record written back compact, or the message.
std::string executor_result(std::string_view json) {
  auto got = read_executor_config(parsed(json));
  return got ? wire::to_json_text(*got) : got.error();
}

// Wraps an executors array in the smallest configuration that reads, `out` being the one field
// without a default. The argument must be the whole array with its brackets, and the result comes
// through `from_json`, so the checks on the finished records are covered as well as the reading.
std::string checks_result(std::string_view executors) {
  return config_result(std::string(R"({"out": "o", "executors": )") + std::string(executors) + "}");
}

// Retired keys win over every other fault: the second row also has a bad `retries`, an unknown
// `zzz` and no `out`, yet just `remotes` is reported. The message lists the keys alphabetically
// whatever their order in the text, and switches between "is ... remove it" and "are ... remove
// them" by their number.
TEST(BakeConfigTest, RetiredKeysAreRefusedBeforeAnythingElse) {
  const Case cases[] = {
      {R"({"out": "o", "remotes": []})",
       "`remotes` is no longer read: another machine is an executor of type ssh now, so remove it"},
      {R"({"remotes": 1, "retries": "x", "zzz": 0})",
       "`remotes` is no longer read: another machine is an executor of type ssh now, so remove it"},
      {R"({"seconds_per_section": 1, "name": "n"})",
       "`name` and `seconds_per_section` are no longer read: another machine is an executor of type ssh now, so "
       "remove them"},
      {R"({"seconds_per_section": 1, "remotes": [], "name": "n"})",
       "`name`, `remotes` and `seconds_per_section` are no longer read: another machine is an executor of type ssh "
       "now, so remove them"},
      // An array form is not looked into.
      {R"([[], null, "o", null, [], [], [], 1, [], {}, true])", "read"},
  };
  // EXPECT inside the loop lets the later rows run after a failure, and the streamed JSON tells
  // which row failed.
  for (const auto& c : cases) EXPECT_EQ(config_result(c.json), c.want) << c.json;
  // The search covers the keys of a top-level object and does not go down into nested values. That
  // matters because executor records have a `name` of their own, which must stay legal.
  EXPECT_TRUE(retired_config_keys(parsed(R"([{"name": 1}])")).empty());
}

// Keys are visited in sorted order, not in the order written. With `out`, `zzz`, `retries` in the
// text, the bad `retries` is reported since it sorts before `zzz`; `aaa` sorts before both and is
// reported first. Missing fields come after all present keys, so `{"retries": "x"}` complains
// about the type and not about the absent `out`.
TEST(BakeConfigTest, ObjectFormFaultsFollowTheKeyOrder) {
  // Null counts as "not set" for `workdir` and `settings`, but is refused for `out` and for lists.
  // `retries` takes whole numbers from 0 to 4294967295: an integer outside that is an invalid
  // value, while a number written as floating point is an invalid type even when whole, so `1.0`
  // fails and `1e2` is quoted as `100.0`.
  const Case cases[] = {
      {"{}", "missing field `out`"},
      {"null", "invalid type: unit value, expected struct BakeConfig"},
      {R"({"Out": "o"})",
       "unknown field `Out`, expected one of `framekiln`, `workdir`, `out`, `settings`, `heavy_args`, `light_args`, "
       "`executors`, `retries`, `publish_video`, `expected`, `review`"},
      {R"({"out": "o", "aaa": 1, "retries": "x"})",
       "unknown field `aaa`, expected one of `framekiln`, `workdir`, `out`, `settings`, `heavy_args`, `light_args`, "
       "`executors`, `retries`, `publish_video`, `expected`, `review`"},
      {R"({"out": "o", "zzz": 1, "retries": "x"})", "invalid type: string \"x\", expected u32"},
      {R"({"retries": "x"})", "invalid type: string \"x\", expected u32"},
      {R"({"out": "o", "retries": -1})", "invalid value: integer `-1`, expected u32"},
      {R"({"out": "o", "retries": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"out": "o", "retries": 1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"out": "o", "retries": 1e2})", "invalid type: floating point `100.0`, expected u32"},
      {R"({"out": "o", "retries": 0})", "read"},
      {R"({"out": "o", "retries": 4294967295})", "read"},
      {R"({"out": null})", "invalid type: unit value, expected path string"},
      {R"({"out": 3})", "invalid type: integer `3`, expected path string"},
      {R"({"out": "o", "workdir": null, "settings": null})", "read"},
      {R"({"out": "o", "settings": []})", "invalid type: sequence, expected path string"},
      {R"({"out": "o", "review": 1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"out": "o", "review": "yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"out": "o", "framekiln": [1]})", "invalid type: integer `1`, expected a string"},
      {R"({"out": "o", "heavy_args": null})", "invalid type: unit value, expected a sequence"},
      {R"({"out": "o", "executors": {}})", "invalid type: map, expected a sequence"},
      {R"({"out": "o", "executors": [null]})",
       "invalid type: unit value, expected internally tagged enum ExecutorConfig"},
      {R"({"out": "o", "expected": 5})", "invalid type: integer `5`, expected struct StageTimes"},
      {R"({"out": "o", "expected": {"plan": true}})", "invalid type: boolean `true`, expected struct ExpectedTime"},
      {R"({"out": "o", "expected": {"plan": {"fixed_s": null, "per_kept_s": 1}}})",
       "invalid type: unit value, expected f64"},
      {R"({"out": "o", "executors": []})", "read"},
  };
  for (const auto& c : cases) EXPECT_EQ(config_result(c.json), c.want) << c.json;
}

// Reads the smallest object and checks it twice. Equality with `default_for_app` shows that the
// two ways to a default configuration agree, but would still hold if both changed together, so the
// lines after it pin each value.
TEST(BakeConfigTest, OnlyOutGivesEveryDefault) {
  auto config = BakeConfig::from_json(R"({"out": "o"})");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(*config, BakeConfig::default_for_app("o"));
  EXPECT_EQ(config->framekiln, std::vector<std::string>{"framekiln"});
  EXPECT_FALSE(config->workdir);
  EXPECT_FALSE(config->settings);
  EXPECT_TRUE(config->heavy_args.empty());
  EXPECT_TRUE(config->light_args.empty());
  // ASSERT and not EXPECT, because the next line indexes the first element and would be undefined
  // on an empty list.
  ASSERT_EQ(config->executors.size(), 1u);
  const auto& local = std::get<LocalConfig>(config->executors[0]);
  EXPECT_EQ(local.name, "this machine");
  // Every stage except `plan`, which the record checks refuse for an executor. The comparison
  // includes the order of the list.
  EXPECT_EQ(local.takes, (std::vector<BakeStage>{BakeStage::reconstruct, BakeStage::fuse, BakeStage::layers,
                                                 BakeStage::privacy, BakeStage::encode, BakeStage::light}));
  EXPECT_EQ(local.resource_class, ResourceClass::cpu);
  EXPECT_FALSE(local.cpus);
  EXPECT_EQ(config->retries, 1u);
  EXPECT_EQ(config->publish_video, std::vector<std::string>{"kestrun-publish-video"});
  EXPECT_EQ(config->expected, StageTimes::default_times());
  EXPECT_TRUE(config->review);
}

// In array form the fields go by position, `out` being third. A short array is reported with the
// index of the first absent element that has no default, not with its own length: `[]` and `[[],
// null]` both give length 2, as the first two positions can be defaulted. An array that is too
// long is reported with its real length, 12.
TEST(BakeConfigTest, ArrayForms) {
  const Case cases[] = {
      {R"([[], null])", "invalid length 2, expected struct BakeConfig with 11 elements"},
      {R"([])", "invalid length 2, expected struct BakeConfig with 11 elements"},
      {R"([[], null, "o", null, [], [], [], 1, [], {}, true, 1])", "invalid length 12, expected fewer elements in array"},
      {R"([[], null, null])", "invalid type: unit value, expected path string"},
  };
  for (const auto& c : cases) EXPECT_EQ(config_result(c.json), c.want) << c.json;

  // Elements after `out` take their defaults, but an element that is present is kept as given. The
  // empty first list therefore stays empty and does not become the default command, which is why
  // `framekiln` is cleared in the expected value.
  auto config = BakeConfig::from_json(R"([[], null, "o"])");
  ASSERT_TRUE(config) << config.error();
  BakeConfig want = BakeConfig::default_for_app("o");
  want.framekiln.clear();
  EXPECT_EQ(*config, want);
}

TEST(BakeConfigTest, StageTimes) {
  const StageTimes defaults = StageTimes::default_times();
  // A stage left out keeps its default time, in either form, so an empty object and an empty array
  // both give the full default table.
  for (const char* json : {"{}", "[]"}) {
    auto got = StageTimes::deserialize_value(parsed(json));
    ASSERT_TRUE(got) << json;
    EXPECT_EQ(*got, defaults) << json;
  }
  StageTimes changed = defaults;
  changed.plan = {10, 0.5};
  // Three spellings of one change: objects throughout, an array for the stage's pair, and arrays
  // throughout, where `plan` is the first stage. The other six stages must stay at their defaults.
  for (const char* json : {R"({"plan": {"fixed_s": 10, "per_kept_s": 0.5}})", R"({"plan": [10, 0.5]})",
                           R"([[10, 0.5]])"}) {
    auto got = StageTimes::deserialize_value(parsed(json));
    ASSERT_TRUE(got) << json;
    EXPECT_EQ(*got, changed) << json;
  }
  // Reading puts no lower bound on the times: a negative number is taken as it is, and an integer
  // such as -3 is accepted where a double is stored.
  auto negative = ExpectedTime::deserialize_value(parsed(R"({"fixed_s": -3, "per_kept_s": 0})"));
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative->fixed_s, -3.0);

  // Unlike the stages, the two numbers within a stage have no default: once a stage is named, both
  // must be given. The last but one row has eight pairs for seven stages and so is too long.
  const Case cases[] = {
      {R"({"plan": {"fixed_s": 10}})", "missing field `per_kept_s`"},
      {R"({"plan": {"per_kept_s": 10}})", "missing field `fixed_s`"},
      {R"({"plan": [10]})", "invalid length 1, expected struct ExpectedTime with 2 elements"},
      {R"({"plan": []})", "invalid length 0, expected struct ExpectedTime with 2 elements"},
      {R"({"plan": [1, 2, 3]})", "invalid length 3, expected fewer elements in array"},
      {R"({"plan": {"fixed_s": 1, "per_kept_s": 2, "x": 0}})", "unknown field `x`, expected `fixed_s` or `per_kept_s`"},
      {R"({"Plan": {}})",
       "unknown field `Plan`, expected one of `plan`, `reconstruct`, `fuse`, `layers`, `privacy`, `encode`, `light`"},
      {"[[1,1],[1,1],[1,1],[1,1],[1,1],[1,1],[1,1],[1,1]]", "invalid length 8, expected fewer elements in array"},
      {R"({"fuse": {"fixed_s": "1", "per_kept_s": 2}})", "invalid type: string \"1\", expected f64"},
  };
  for (const auto& c : cases) {
    auto got = StageTimes::deserialize_value(parsed(c.json));
    EXPECT_EQ(got ? "read" : got.error(), c.want) << c.json;
  }
}

// Reads single records without a surrounding configuration. A successful row is compared through
// the writer, so it also shows what the writer drops: `cpus` when unset, `resource_class` when it
// is cpu, and empty `ssh_options`. `silent_after_s` is written even at its default of 900.
TEST(ExecutorConfigTest, Reading) {
  // The type is settled first, since it decides which fields are known. In array form it is the
  // first element and is not counted in lengths: `["local", "a"]` has length 1. The five-element
  // ssh row also says 5, but as the position of the missing `framekiln`, the absent `ssh_options`
  // before it being defaulted. A stage may be a string or a single-key map holding null or `{}`,
  // and its name is checked before its content, so `{"Fuse": 1}` is an unknown variant.
  const Case cases[] = {
      {R"({"type": "local", "name": "a", "takes": ["fuse"]})", R"({"type":"local","name":"a","takes":["fuse"]})"},
      {R"({"type": "local", "name": "a", "takes": [], "resource_class": "gpu", "cpus": 4294967295})",
       R"({"type":"local","name":"a","takes":[],"resource_class":"gpu","cpus":4294967295})"},
      {R"({"type": "local", "name": "a", "takes": [{"fuse": null}, {"light": {}}], "cpus": null})",
       R"({"type":"local","name":"a","takes":["fuse","light"]})"},
      {R"({"type": "ssh"})", "missing field `name`"},
      {R"({"name": "a"})", "missing field `type`"},
      {R"([])", "missing field `type`"},
      {R"(3)", "invalid type: integer `3`, expected internally tagged enum ExecutorConfig"},
      {R"({"type": "remote"})", "unknown variant `remote`, expected `local` or `ssh`"},
      {R"({"type": 1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"type": null})", "invalid type: unit value, expected variant identifier"},
      {R"({"type": "local", "name": "a", "takes": [], "silent_after_s": 1})",
       "unknown field `silent_after_s`, expected one of `name`, `takes`, `resource_class`, `cpus`"},
      {R"({"type": "local", "host": "h", "name": 1})",
       "unknown field `host`, expected one of `name`, `takes`, `resource_class`, `cpus`"},
      {R"({"type": "ssh", "zz": 1, "name": "a"})",
       "unknown field `zz`, expected one of `name`, `takes`, `resource_class`, `host`, `ssh_options`, `framekiln`, "
       "`workdir`, `work`, `args`, `silent_after_s`, `cpus`, `reconstruction_proxy`"},
      {R"({"type": "local", "name": "a", "takes": [], "cpus": 0})", "invalid value: integer `0`, expected a nonzero u32"},
      {R"({"type": "local", "name": "a", "takes": [], "cpus": -1})",
       "invalid value: integer `-1`, expected a nonzero u32"},
      {R"({"type": "local", "name": "a", "takes": [], "cpus": 4294967296})",
       "invalid value: integer `4294967296`, expected a nonzero u32"},
      {R"({"type": "local", "name": "a", "takes": [], "cpus": 2.5})",
       "invalid type: floating point `2.5`, expected a nonzero u32"},
      {R"({"type": "local", "name": "a", "takes": [], "cpus": "2"})",
       "invalid type: string \"2\", expected a nonzero u32"},
      {R"({"type": "local", "name": null, "takes": []})", "invalid type: unit value, expected a string"},
      {R"({"type": "local", "name": "a", "takes": null})", "invalid type: unit value, expected a sequence"},
      {R"({"type": "local", "name": "a", "takes": ["Fuse"]})",
       "unknown variant `Fuse`, expected one of `plan`, `reconstruct`, `fuse`, `layers`, `privacy`, `encode`, `light`"},
      {R"({"type": "local", "name": "a", "takes": [1]})", "invalid type: integer `1`, expected string or map"},
      {R"({"type": "local", "name": "a", "takes": [null]})", "invalid type: unit value, expected string or map"},
      {R"({"type": "local", "name": "a", "takes": [{"fuse": 1}]})", "invalid type: integer `1`, expected unit"},
      {R"({"type": "local", "name": "a", "takes": [{"Fuse": 1}]})",
       "unknown variant `Fuse`, expected one of `plan`, `reconstruct`, `fuse`, `layers`, `privacy`, `encode`, `light`"},
      {R"({"type": "local", "name": "a", "takes": [{"fuse": null, "light": null}]})",
       "invalid value: map, expected map with a single key"},
      {R"({"type": "local", "name": "a", "takes": [], "resource_class": "GPU"})",
       "unknown variant `GPU`, expected `cpu` or `gpu`"},
      {R"(["local", "a", ["fuse"]])", R"({"type":"local","name":"a","takes":["fuse"]})"},
      {R"(["local", "a", ["fuse"], "cpu", null, 1])", "invalid length 5, expected 4 elements in sequence"},
      {R"(["local", "a"])", "invalid length 1, expected struct variant ExecutorConfig::Local with 4 elements"},
      {R"(["ssh", "a", [], "cpu", "h"])", "invalid length 5, expected struct SshConfig with 12 elements"},
      {R"(["ssh", "a", [], "cpu", "h", [], ["fk"], null, "w"])",
       R"({"type":"ssh","name":"a","takes":[],"host":"h","framekiln":["fk"],"work":"w","silent_after_s":900.0})"},
      {R"({"type": "ssh", "name": "a", "takes": [], "host": "h", "framekiln": [], "work": "w",
          "silent_after_s": null})",
       "invalid type: unit value, expected f64"},
      {R"({"type": "ssh", "name": "a", "takes": [], "host": "h", "framekiln": [], "work": "w",
          "reconstruction_proxy": 1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"type": "ssh", "name": "a", "takes": [], "host": "h", "framekiln": [], "work": "w", "workdir": 2})",
       "invalid type: integer `2`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(executor_result(c.json), c.want) << c.json;
}

TEST(ExecutorConfigTest, SshRecordDefaultsAndRoundTrip) {
  // Gives just the fields an ssh record can't do without, plus `silent_after_s` as an integer,
  // which must arrive as the double 60.0. The expectations after it fix the defaults of the rest.
  auto minimal =
      read_executor_config(parsed(R"({"type": "ssh", "name": "b", "takes": ["fuse"], "host": "h",
                                     "framekiln": ["fk"], "work": "/w", "silent_after_s": 60})"));
  ASSERT_TRUE(minimal) << minimal.error();
  const auto& ssh = std::get<SshConfig>(*minimal);
  EXPECT_EQ(ssh.silent_after_s, 60.0);
  EXPECT_TRUE(ssh.ssh_options.empty());
  EXPECT_FALSE(ssh.workdir);
  EXPECT_TRUE(ssh.args.empty());
  EXPECT_FALSE(ssh.cpus);
  EXPECT_FALSE(ssh.reconstruction_proxy);
  EXPECT_EQ(ssh.resource_class, ResourceClass::cpu);

  // Every field is set to something other than its default, so none may be dropped by the writer
  // and the round trip covers them all. A new field in `SshConfig` should be set here too,
  // otherwise its writing goes untested.
  const ExecutorConfig full = SshConfig{.name = "g",
                                        .takes = {BakeStage::reconstruct},
                                        .resource_class = ResourceClass::gpu,
                                        .host = "h",
                                        .ssh_options = {"-p", "22"},
                                        .framekiln = {"fk", "--x"},
                                        .workdir = "/d",
                                        .work = "/w",
                                        .args = {"-v"},
                                        .silent_after_s = 0.5,
                                        .cpus = 8,
                                        .reconstruction_proxy = true};
  const std::string text = wire::to_json_text(full);
  // Fixes the order of the written keys: `type` first, then the fields in the order of the record,
  // not alphabetically.
  EXPECT_EQ(text,
            R"({"type":"ssh","name":"g","takes":["reconstruct"],"resource_class":"gpu","host":"h",)"
            R"("ssh_options":["-p","22"],"framekiln":["fk","--x"],"workdir":"/d","work":"/w","args":["-v"],)"
            R"("silent_after_s":0.5,"cpus":8,"reconstruction_proxy":true})");
  auto back = read_executor_config(parsed(text));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, full);
}

// Left without its closing brace on purpose: each case appends more fields and closes the object
// itself. A case may repeat a key already given here, such as `takes` or `framekiln`; the later
// one replaces the earlier.
constexpr const char* ssh_box = R"({"type": "ssh", "name": "box", "takes": ["fuse"], "host": "h",
                                    "framekiln": ["fk"], "work": "w")";

// Many rows break two rules at once, to show which is checked first. An ssh executor with `light`
// or a needless proxy is reported before its empty `framekiln`, and the empty `framekiln` before a
// bad `silent_after_s`. A repeated name is found before the second record's empty `framekiln`.
// Names are compared with case, so "Box" and "box" may stand together.
TEST(ExecutorConfigTest, ChecksInOrder) {
  const std::string box = ssh_box;
  const Case cases[] = {
      {R"([{"type": "local", "name": "gpu box", "takes": []}, {"type": "ssh", "name": "gpu box", "takes": [],
           "host": "h", "framekiln": [], "work": "w"}])",
       "two executors are named gpu box: the log names each by its name"},
      {R"([{"type": "local", "name": "Box", "takes": []}, {"type": "local", "name": "box", "takes": []}])", "read"},
      {R"([{"type": "local", "name": "box", "takes": ["plan"]}])",
       "executor box takes plan, which is the runner's own and not a work unit"},
      {R"([{"type": "local", "name": "box", "takes": ["light"]}])", "read"},
      {"[" + box + R"(, "takes": ["light"], "framekiln": []}])",
       "executor box takes light, which runs where the routes folder is: only a local executor takes it"},
      {"[" + box + R"(, "reconstruction_proxy": true, "framekiln": []}])",
       "executor box reads the reconstruction proxy but takes no reconstruct unit"},
      {"[" + box + R"(, "takes": ["reconstruct"], "reconstruction_proxy": true}])", "read"},
      {"[" + box + R"(, "framekiln": [], "silent_after_s": 0}])", "executor box names no framekiln command"},
      {"[" + box + R"(, "silent_after_s": 0}])", "executor box's silent_after_s is 0: it must be a time, above zero"},
      {"[" + box + R"(, "silent_after_s": -5}])",
       "executor box's silent_after_s is -5: it must be a time, above zero"},
      {"[" + box + R"(, "silent_after_s": -0.25}])",
       "executor box's silent_after_s is -0.25: it must be a time, above zero"},
      {"[" + box + R"(, "silent_after_s": 0.5}])", "read"},
      // The first failing record is reported, whatever later ones hold.
      {R"([{"type": "local", "name": "a", "takes": ["plan"]}, {"type": "local", "name": "a", "takes": []}])",
       "executor a takes plan, which is the runner's own and not a work unit"},
  };
  // Records are checked one after the other, each through all its rules. In the last row the
  // second `a` repeats a name, but the first record already fails on `plan`, and that is what is
  // reported.
  for (const auto& c : cases) EXPECT_EQ(checks_result(c.json), c.want) << c.json;
  // A reading fault comes before any check.
  EXPECT_EQ(checks_result(R"([{"type": "local", "name": "a", "takes": ["plan"]}, {"type": "x"}])"),
            "unknown variant `x`, expected `local` or `ssh`");
}

// Compares the default configuration with a stored file byte for byte. A change to a default
// value, to the key order or to the indentation fails here until bake-runner.json is changed to
// match.
TEST(BakeConfigTest, DefaultFileIsTheAppsListing) {
  auto fixture = wire::read_file_bytes(kestrun::testing::source_dir() / "libs/footage_bake/tests/data/bake-runner.json");
  ASSERT_TRUE(fixture) << fixture.error();
  const BakeConfig defaults = BakeConfig::default_for_app("DATA/footage-bake");
  EXPECT_EQ(defaults.serialize(), *fixture);

  kestrun::testing::TempDir dir;
  const fs::path path = dir / "bake-runner.json";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the file is loaded. Binary mode keeps the line ends as they were written.
  std::ofstream(path, std::ios::binary) << defaults.serialize().value();
  auto loaded = load_bake_config(path);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, defaults);
}

// Moves many fields away from their defaults, since a field the writer lost would come back as its
// default and go unnoticed if it had that value already.
TEST(BakeConfigTest, SerializedConfigurationsReadBack) {
  BakeConfig config = BakeConfig::default_for_app("/o");
  config.workdir = "/wd";
  config.settings = "s.json";
  config.heavy_args = {"-h"};
  // Reading back runs the record checks too, so this record has to pass them: a name other than
  // "this machine", a stage ssh may take, a non-empty command and a time above zero.
  SshConfig remote;
  remote.name = "r";
  remote.takes = {BakeStage::fuse};
  remote.host = "h";
  remote.framekiln = {"fk"};
  remote.work = "w";
  remote.silent_after_s = 12.5;
  config.executors.push_back(remote);
  config.retries = 0;
  // A negative number and a very small one, to show that the number writer loses neither the sign
  // nor the precision of a double.
  config.expected.light = {-1.0, 1e-7};
  config.review = false;
  const std::string text = config.serialize().value();
  // Checks the indented layout, and that `workdir` comes before `out`: the written order is that
  // of the fields, while reading goes by sorted keys.
  EXPECT_NE(text.find("\"workdir\": \"/wd\",\n  \"out\": \"/o\",\n  \"settings\": \"s.json\",\n"), std::string::npos) << text;
  auto back = BakeConfig::from_json(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, config);
}

TEST(BakeConfigTest, TheWriterLeavesOutWhatIsNotSet) {
  BakeConfig config = BakeConfig::default_for_app("/o");
  config.executors = {LocalConfig{"here", {BakeStage::reconstruct}, ResourceClass::cpu, std::nullopt}};
  std::string text = config.serialize().value();
  // The match runs from `takes` straight to the closing brace, which proves that neither
  // `resource_class` nor `cpus` was written for a local executor on cpu without a limit.
  EXPECT_NE(text.find("\"executors\": [\n    {\n      \"type\": \"local\",\n      \"name\": \"here\",\n"
                      "      \"takes\": [\n        \"reconstruct\"\n      ]\n    }\n  ],\n"),
            std::string::npos)
      << text;
  SshConfig remote;
  remote.name = "r";
  remote.takes = {BakeStage::reconstruct};
  remote.host = "h";
  remote.framekiln = {"fk"};
  remote.work = "w";
  remote.cpus = 8;
  remote.reconstruction_proxy = true;
  config.executors = {remote};
  text = config.serialize().value();
  // `silent_after_s` appears although it was never set here: the record's own default of 900 is
  // written out, so the file shows the limit in force.
  EXPECT_NE(text.find("      \"silent_after_s\": 900.0,\n      \"cpus\": 8,\n      \"reconstruction_proxy\": true\n    }"),
            std::string::npos)
      << text;
  config.executors.clear();
  // An empty list must be written and not left out. A configuration without `executors` reads as
  // one with the default local executor, so dropping the key would turn "none" into "this
  // machine".
  EXPECT_NE(config.serialize().value().find("\n  \"executors\": [],\n"), std::string::npos);
  BakeConfig broken = config;
  // The byte FF never occurs in UTF-8, though a path on Linux can hold it. JSON text can't carry
  // such a path, so writing returns an error and no text. The change is made on a copy, so
  // `config` keeps a valid `out` and the next check can fail on `workdir` alone.
  broken.out = "/o/\xFF";
  EXPECT_EQ(broken.serialize().error(), "path contains invalid UTF-8 characters");
  config.workdir = "/\xC0";
  EXPECT_EQ(config.serialize().error(), "path contains invalid UTF-8 characters");
}

// With nothing kept just the fixed part of each stage is left, so the two arrays together give the
// rates. The first goes from 30 to 36 over 600 kept seconds, 0.01 for each; the second from 300 to
// 2700, 4 for each. The sums, 690 and 11916, guard the table as a whole.
TEST(BakeConfigTest, ExpectedSeconds) {
  const StageTimes defaults = StageTimes::default_times();
  const auto kept600 = defaults.expected_seconds(600);
  EXPECT_EQ(kept600, (std::array<double, 7>{36, 2700, 150, 1860, 6060, 630, 480}));
  EXPECT_EQ(std::accumulate(kept600.begin(), kept600.end(), 0.0), 11916.0);
  const auto none = defaults.expected_seconds(0);
  EXPECT_EQ(none, (std::array<double, 7>{30, 300, 30, 60, 60, 30, 180}));
  EXPECT_EQ(std::accumulate(none.begin(), none.end(), 0.0), 690.0);

  footage::Recipe recipe;
  EXPECT_EQ(kept_seconds(recipe), 0.0);
  // Negative zero equals 0.0, so the comparison before this can't tell them apart. The sign is
  // checked on its own, because a negative zero would show as "-0" when printed.
  EXPECT_FALSE(std::signbit(kept_seconds(recipe)));
  // Each range adds its end minus its start: 10 from the first and 15 from the second.
  recipe.keep = {{10, 20}, {30, 45}};
  EXPECT_EQ(kept_seconds(recipe), 25.0);
}

// Whatever goes wrong, be it opening, decoding, parsing or a record's fault, the message must
// start with the same prefix naming the file, followed by the cause.
TEST(BakeConfigTest, LoadingWrapsEveryFault) {
  kestrun::testing::TempDir dir;
  const fs::path path = dir / "bake-runner.json";
  const std::string prefix = "the bake runner's configuration " + path.string() + ": ";
  // Writes the given bytes, loads them and returns the message or "read". The old file is removed
  // first, so that `nullopt` really means no file, as opposed to the empty string, which makes an
  // empty one.
  auto load = [&](std::optional<std::string> bytes) {
    fs::remove(path);
    if (bytes) std::ofstream(path, std::ios::binary) << *bytes;
    auto got = load_bake_config(path);
    return got ? std::string("read") : got.error();
  };
  EXPECT_EQ(load(std::nullopt), prefix + "No such file or directory (os error 2)");
  EXPECT_EQ(load(""), prefix + "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(load("  \n "), prefix + "EOF while parsing a value at line 2 column 1");
  // The bytes must be valid UTF-8 before they are parsed as JSON, so this is reported as a stream
  // fault without a line and column.
  EXPECT_EQ(load("{\"out\": \"\xff\"}"), prefix + "stream did not contain valid UTF-8");
  // The object takes up columns 1 to 12 and the space column 13, so the stray `x` is at 14.
  // Whitespace after the value is allowed, anything else is not.
  EXPECT_EQ(load(R"({"out": "o"} x)"), prefix + "trailing characters at line 1 column 14");
  EXPECT_EQ(load(R"({"out": "o", "executors": [{"type": "local", "name": "a", "takes": [], "cpus": 0}]})"),
            prefix + "invalid value: integer `0`, expected a nonzero u32");
  EXPECT_EQ(load(R"({"out": "o"})"), "read");
  // A folder exists, so this is not the missing-file case: on Linux reading it fails with error
  // 21, EISDIR. Just the error number is looked for, not the full message.
  fs::create_directory(dir / "folder");
  auto folder = load_bake_config(dir / "folder");
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().find("(os error 21)"), std::string::npos) << folder.error();
}

}  // namespace
}  // namespace kestrun::footage_bake
