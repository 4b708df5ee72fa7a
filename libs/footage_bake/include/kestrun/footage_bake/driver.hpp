// The `footage-bake` command line: its options, one bake of one recipe with
// the optional package copy, and the exit status with the failure line.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestrun/expected.hpp"
#include "kestrun/footage/bake_state.hpp"

namespace kestrun::footage_bake {

// Where the footage files are: one file, the other parts found beside it
// by their names, or a folder holding every part under its digest.
struct FootageInput {
  enum class Kind : std::uint8_t { File, Dir };
  Kind kind = Kind::File;
  std::filesystem::path path;
  friend bool operator==(const FootageInput&, const FootageInput&) = default;
};

struct BakeArgs {
  std::filesystem::path recipe;
  std::filesystem::path config;
  FootageInput footage;
  bool light_only = false;
  std::optional<std::filesystem::path> package_to;
  friend bool operator==(const BakeArgs&, const BakeArgs&) = default;
};

// The arguments after "footage-bake"; a usage message when they do not
// name the footage, the recipe and the configuration.
expected<BakeArgs, std::string> parse_bake_args(std::span<const std::string> args);

// The stage loop, then, for a bake that ended done, the package copy.
expected<footage::RunnerStatus, std::string> run_bake(const BakeArgs& args);

// The whole bake mode: 0 done, 1 failed, 2 a usage message.
int footage_bake_main(std::vector<std::string> args);

// `Failed { stage: Plan, reason: "…" }`, `Done`.
std::string debug_text(const footage::RunnerStatus& status);

}  // namespace kestrun::footage_bake
