// A recipe's route folder: the recipe path turned into the route, the side
// files named after it, the bake lock with its liveness test, the atomic
// writes of the files other processes read, and the unit store's writes.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/expected.hpp"
#include "kestrun/footage/bake_state.hpp"
#include "kestrun/wire/state_file.hpp"

namespace kestrun::footage_bake {

// A recipe's route: every side file is `<folder>/<name><suffix>`.
struct RouteFiles {
  std::filesystem::path recipe;  // as passed in
  std::filesystem::path folder;  // the recipe's parent, "." when it has none
  std::string name;              // the file name without ".recipe.json"
  friend bool operator==(const RouteFiles&, const RouteFiles&) = default;
};

// The route of a recipe path; refused when its file name does not end in
// ".recipe.json" or leaves no usable name ("", "." or "..").
expected<RouteFiles, std::string> recipe_stem(const std::filesystem::path& recipe);

std::filesystem::path bake_state_path(const RouteFiles& route);      // <name>.bake.json
std::filesystem::path bake_lock_path(const RouteFiles& route);       // <name>.bake.lock
std::filesystem::path hashing_record_path(const RouteFiles& route);  // <name>.hashing.json
std::filesystem::path light_report_path(const RouteFiles& route);    // <name>.light.json
std::filesystem::path ride_profile_path(const RouteFiles& route);    // <name>.ride.json
std::filesystem::path review_marker_path(const RouteFiles& route);   // <name>.review
// <name>.camera.json, <name>.light.json and <name>.ride.json, in that order.
std::array<std::filesystem::path, 3> route_side_files(const RouteFiles& route);

// Whether the process exists and is not a zombie, as `ps` (found on PATH)
// tells it; without `ps`, or when it fails, no process is alive.
bool process_is_alive(std::uint32_t pid);

// The id of the live process that holds the route's bake lock, or none (no
// lock file, not a number, or its process gone).
std::optional<std::uint32_t> read_bake_lock(const RouteFiles& route);

// The answer of a take: the lock is ours, or a live other process holds it
// (its file left as it was).
struct BakeLockTake {
  std::optional<std::uint32_t> held_by;
  bool taken() const { return !held_by.has_value(); }
};

// Takes the route's bake lock for `own` (this process's id unless told):
// a new lock file, a stale one replaced, or our own taken over. The whole
// take runs under an exclusive flock of the route folder, so that two
// takers never both win. A failure is "writing <lock>: <system's text>".
expected<BakeLockTake, std::string> take_bake_lock(const RouteFiles& route,
                                                   std::optional<std::uint32_t> own = std::nullopt);
// Removes the lock file; a failure is ignored.
void release_bake_lock(const RouteFiles& route);

// Replaces `target` through the given temporary file: written, flushed,
// renamed. "writing <temporary>: …" or "replacing <target>: …"; after a
// failed rename the temporary file stays, whole.
expected<void, std::string> replace_through(const std::filesystem::path& target, const std::filesystem::path& temporary,
                                            std::string_view bytes, wire::FileOps& ops = wire::system_file_ops());

// Replaces `target` through "<target without its last extension>.json.writing":
// written, flushed, renamed. "writing <temporary>: …" or "replacing <target>: …";
// after a failed rename the temporary file stays, whole.
expected<void, std::string> write_json_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                  wire::FileOps& ops = wire::system_file_ops());

// The folder where work units find and leave their files.
class UnitStore {
 public:
  explicit UnitStore(std::filesystem::path folder, wire::FileOps& ops = wire::system_file_ops())
      : folder_(std::move(folder)), ops_(&ops) {}

  const std::filesystem::path& folder() const { return folder_; }
  // The store folder joined with a relative name such as "units/<key>.json".
  std::filesystem::path path(std::string_view name) const;
  // Makes the folders above the file ("making <folder>: …"), then replaces
  // it through "<name without its last extension>.writing-<our id>".
  expected<void, std::string> write(std::string_view name, std::string_view bytes) const;
  // Whether the joined path leads to a file or a folder.
  bool exists(std::string_view name) const;
  // Removes the file; a failure is ignored.
  void remove(std::string_view name) const;
  // Every output of the unit is here; a unit without outputs never counts
  // as finished in advance.
  bool has_outputs(const footage::WorkUnit& unit) const;

 private:
  std::filesystem::path folder_;
  wire::FileOps* ops_;
};

// `<name>.hashing.json`: the footage parts whose digests the recipe still
// lacks, in chapter order.
struct HashingRecord {
  std::vector<std::filesystem::path> parts;
  friend bool operator==(const HashingRecord&, const HashingRecord&) = default;

  // Pretty-printed, two-space indent, no final line feed; a path that is not
  // UTF-8 gives "path contains invalid UTF-8 characters".
  expected<std::string, std::string> to_json() const;
};

// Writes the record beside the recipe with write_json_atomically; nothing
// is written when the record cannot be.
expected<void, std::string> write_hashing_record(const RouteFiles& route, const HashingRecord& record);

// The bake state beside the recipe: none when there is no readable file,
// "The bake state beside the recipe: …" when it does not parse.
expected<std::optional<footage::BakeState>, std::string> read_bake_state_beside_recipe(const RouteFiles& route);

}  // namespace kestrun::footage_bake
