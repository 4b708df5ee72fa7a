// The bake runner's configuration `bake-runner.json` and the executor
// records in it: how they read, are checked and are written, and the
// expected stage durations they carry. The bake tool and the app read it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kestrun/expected.hpp"
#include "kestrun/footage/bake_state.hpp"
#include "kestrun/footage/recipe.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/unions.hpp"
#include "kestrun/wire/value.hpp"

namespace kestrun::footage_bake {

using footage::BakeStage;

enum class ResourceClass : std::uint8_t { cpu, gpu };
constexpr auto json_words(ResourceClass) { return wire::words("ResourceClass", "cpu", "gpu"); }

// An executor on this machine.
struct LocalConfig {
  std::string name;
  std::vector<BakeStage> takes;
  ResourceClass resource_class = ResourceClass::cpu;
  std::optional<std::uint32_t> cpus;

  friend bool operator==(const LocalConfig&, const LocalConfig&) = default;
  using S = LocalConfig;
  static constexpr auto json = wire::record("ExecutorConfig::Local",  //
                                            wire::field("name", &S::name),
                                            wire::field("takes", &S::takes),
                                            wire::field("resource_class", &S::resource_class, wire::omit_initial),
                                            wire::field("cpus", &S::cpus, wire::omit_absent, wire::defaulted, wire::nonzero))
                                   .deny_unknown()
                                   .null_as_unit();
};

// A remote machine reached over SSH.
struct SshConfig {
  std::string name;
  std::vector<BakeStage> takes;
  ResourceClass resource_class = ResourceClass::cpu;
  std::string host;
  std::vector<std::string> ssh_options;
  std::vector<std::string> framekiln;
  std::optional<std::string> workdir;
  std::string work;
  std::vector<std::string> args;
  double silent_after_s = 900.0;
  std::optional<std::uint32_t> cpus;
  bool reconstruction_proxy = false;

  friend bool operator==(const SshConfig&, const SshConfig&) = default;
  using S = SshConfig;
  static constexpr auto json =
      wire::record("SshConfig",  //
                   wire::field("name", &S::name), wire::field("takes", &S::takes),
                   wire::field("resource_class", &S::resource_class, wire::omit_initial),
                   wire::field("host", &S::host), wire::field("ssh_options", &S::ssh_options, wire::omit_empty),
                   wire::field("framekiln", &S::framekiln), wire::field("workdir", &S::workdir, wire::omit_absent, wire::defaulted),
                   wire::field("work", &S::work), wire::field("args", &S::args, wire::omit_empty),
                   wire::field("silent_after_s", &S::silent_after_s, wire::defaulted),
                   wire::field("cpus", &S::cpus, wire::omit_absent, wire::defaulted, wire::nonzero),
                   wire::field("reconstruction_proxy", &S::reconstruction_proxy, wire::omit_false))
          .deny_unknown()
          .null_as_unit();
};

// One element of `executors`, tagged by its "type".
struct ExecutorConfig : std::variant<LocalConfig, SshConfig> {
  using variant::variant;
  using Local = LocalConfig;
  static constexpr auto json = wire::internally_tagged("ExecutorConfig", "type", "local", "ssh");

  const std::string& name() const;
  std::span<const BakeStage> takes() const;
};

// One record from a parsed value; the message carries no position.
expected<ExecutorConfig, std::string> read_executor_config(const wire::Value& value);
// The checks every list of records passes before a bake: the first
// failure's message.
expected<void, std::string> check_executor_records(std::span<const ExecutorConfig> executors);

struct ExpectedTime {
  double fixed_s = 0;
  double per_kept_s = 0;

  friend bool operator==(const ExpectedTime&, const ExpectedTime&) = default;
  using S = ExpectedTime;
  static constexpr auto json = wire::record("ExpectedTime",  //
                                            wire::field("fixed_s", &S::fixed_s),
                                            wire::field("per_kept_s", &S::per_kept_s))
                                   .deny_unknown()
                                   .null_as_unit();

  static expected<ExpectedTime, std::string> deserialize_value(wire::Value value);
};

// How long each stage is expected to take: a fixed part and a part per
// second of kept footage.
struct StageTimes {
  ExpectedTime plan{30.0, 0.01};
  ExpectedTime reconstruct{300.0, 4.0};
  ExpectedTime fuse{30.0, 0.2};
  ExpectedTime layers{60.0, 3.0};
  ExpectedTime privacy{60.0, 10.0};
  ExpectedTime encode{30.0, 1.0};
  ExpectedTime light{180.0, 0.5};

  friend bool operator==(const StageTimes&, const StageTimes&) = default;
  using S = StageTimes;
  static constexpr auto json = wire::record("StageTimes",  //
                                            wire::field("plan", &S::plan, wire::defaulted),
                                            wire::field("reconstruct", &S::reconstruct, wire::defaulted),
                                            wire::field("fuse", &S::fuse, wire::defaulted),
                                            wire::field("layers", &S::layers, wire::defaulted),
                                            wire::field("privacy", &S::privacy, wire::defaulted),
                                            wire::field("encode", &S::encode, wire::defaulted),
                                            wire::field("light", &S::light, wire::defaulted))
                                   .deny_unknown()
                                   .null_as_unit();

  // The built-in table (the member initialisers above).
  static StageTimes default_times() { return {}; }
  static expected<StageTimes, std::string> deserialize_value(wire::Value value);
  // Seconds per stage, in stage order, for so many kept seconds.
  std::array<double, 7> expected_seconds(double kept_seconds) const;
};

std::vector<std::string> default_framekiln_command();
std::vector<std::string> default_publish_video_command();
std::vector<ExecutorConfig> default_executors();

struct BakeConfig {
  std::vector<std::string> framekiln = default_framekiln_command();
  std::optional<std::filesystem::path> workdir;
  std::filesystem::path out;
  std::optional<std::filesystem::path> settings;
  std::vector<std::string> heavy_args;
  std::vector<std::string> light_args;
  std::vector<ExecutorConfig> executors = default_executors();
  std::uint32_t retries = 1;
  std::vector<std::string> publish_video = default_publish_video_command();
  StageTimes expected;
  bool review = true;

  friend bool operator==(const BakeConfig&, const BakeConfig&) = default;
  using S = BakeConfig;
  static constexpr auto json = wire::record("BakeConfig",  //
                                            wire::field("framekiln", &S::framekiln, wire::defaulted),
                                            wire::field("workdir", &S::workdir, wire::omit_absent, wire::defaulted),
                                            wire::field("out", &S::out),
                                            wire::field("settings", &S::settings, wire::omit_absent, wire::defaulted),
                                            wire::field("heavy_args", &S::heavy_args, wire::defaulted),
                                            wire::field("light_args", &S::light_args, wire::defaulted),
                                            wire::field("executors", &S::executors, wire::defaulted),
                                            wire::field("retries", &S::retries, wire::defaulted),
                                            wire::field("publish_video", &S::publish_video, wire::defaulted),
                                            wire::field("expected", &S::expected, wire::defaulted),
                                            wire::field("review", &S::review, wire::defaulted))
                                   .deny_unknown()
                                   .null_as_unit();

  // The configuration text: read, retired keys refused, executors checked.
  // (`expected` is a member here, hence the qualified name.)
  static kestrun::expected<BakeConfig, std::string> from_json(std::string_view text);
  // The record alone from a parsed value, in either form.
  static kestrun::expected<BakeConfig, std::string> deserialize_value(wire::Value value);
  static BakeConfig default_for_app(std::filesystem::path out);
  // The file text: two-space layout, no line feed at the end; a path that
  // is not UTF-8 fails the whole write.
  kestrun::expected<std::string, std::string> serialize() const;
};

// The retired top-level keys the value holds, each in backquotes.
std::vector<std::string> retired_config_keys(const wire::Value& value);

// The file read afresh; every fault behind "the bake runner's configuration <path>: ".
expected<BakeConfig, std::string> load_bake_config(const std::filesystem::path& path);

// Seconds of footage the recipe keeps.
double kept_seconds(const footage::Recipe& recipe);

}  // namespace kestrun::footage_bake
