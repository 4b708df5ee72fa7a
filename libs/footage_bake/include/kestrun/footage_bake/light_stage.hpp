// The last stage of a bake: the light and review units that make the
// route's package and review sheet, their manifests in the unit store, the
// light run kept in the bake state, and the copy of a finished package.
#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kestrun/expected.hpp"
#include "kestrun/footage/bake_state.hpp"
#include "kestrun/footage_bake/config.hpp"
#include "kestrun/footage_bake/route_files.hpp"
#include "kestrun/footage_bake/run_record.hpp"
#include "kestrun/wire/value.hpp"
#include "kestrun/wire/digest.hpp"

namespace kestrun::footage_bake {

// What the light stage hands to each of its units.
struct LightUnitInputs {
  std::string_view recipe_sha256;  // of the recipe file's bytes
  std::string_view heavy_key;
  const RouteFiles& route;
  std::string_view heavy_root;
  const UnitStore& store;
};

// Writes `units/<key>.json` (the key digests the kind, the recipe and the
// heavy key) and answers the unit the scheduler runs. `extras` is an
// object; its members under the manifest's own keys are replaced.
expected<footage::WorkUnit, std::string> make_light_unit(const LightUnitInputs& inputs, std::string_view kind,
                                                         std::string_view what, std::vector<std::string> needs,
                                                         wire::Value extras);

// The lower-case hexadecimal SHA-256 of the bytes.
using wire::sha256_hex;

// Runs the light unit (and the review unit when the configuration asks for
// it), reads the light report they left and records the light run: its
// inputs, or the failure as its refusal and the light stage failed.
footage::RunnerStatus run_light_package_review(BakeRun& run, const RouteFiles& route, const BakeConfig& config,
                                               const std::string& heavy_root,
                                               std::span<const std::filesystem::path> footage);

// One file of a package: its path inside the package folder ("/" between
// the parts) and where it comes from.
struct PackageFile {
  std::string name;
  std::filesystem::path source;
  friend bool operator==(const PackageFile&, const PackageFile&) = default;
};

// The seven side files, the master playlist, every rendition's files (both
// in name order) and the layers video; every source must be a regular file.
expected<std::vector<PackageFile>, std::string> package_outputs(const RouteFiles& route,
                                                                const std::filesystem::path& heavy_root);

// Puts a file in place without copying its bytes (a hard link).
using LinkFile = std::function<std::error_code(const std::filesystem::path& source, const std::filesystem::path& target)>;
std::error_code hard_link(const std::filesystem::path& source, const std::filesystem::path& target);

// Copies the package into the folder, `<folder>/<name>` cleared first;
// sources under the heavy root are linked when `link` can. Answers the
// package names in copy order; stops at the first failure.
expected<std::vector<std::string>, std::string> copy_package(const RouteFiles& route,
                                                             const std::filesystem::path& heavy_root,
                                                             const std::filesystem::path& package_folder,
                                                             const LinkFile& link);

}  // namespace kestrun::footage_bake
