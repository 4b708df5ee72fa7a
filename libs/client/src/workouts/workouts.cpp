// The workouts folder: listing, importing, removing and loading imported
// ZWO files.
#include "kestrun/client/workouts/workouts.hpp"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/core.h>

#include "kestrun/wire/text_file.hpp"
#include "kestrun/runtime/log.hpp"

namespace kestrun::client {

namespace {

constexpr std::string_view kWorkoutsTarget = "kestrun_client::workouts";
constexpr std::string_view kExtension = ".zwo";

// Two imports of one text share one temporary file name: the second's
// truncation must not reach the first's file after its rename.
std::mutex save_mutex;

// Compares plain character ranges, so the locale has no say and a negative char is simply no
// digit.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The empty text needs its own check: all_of is true for it, and the file name would then be just
// ".zwo".
bool is_content_hex(std::string_view hex) { return !hex.empty() && std::ranges::all_of(hex, is_hex_digit); }

// Only hexadecimal digits reach a file name, so an id never names a path
// outside the folder.
std::filesystem::path file_of(const std::filesystem::path& folder, std::string_view hex) {
  std::string name(hex);
  name += kExtension;
  return folder / name;
}

}  // namespace

// The kind decides which fields count: zwo for unreadable, folder and system for create_folder,
// and system alone for save.
std::string WorkoutImportError::text() const {
  switch (kind) {
    case Kind::unreadable:
      return zwo.text();
    case Kind::create_folder:
      return fmt::format("could not create the workouts directory {}: {}", folder, system);
    case Kind::save:
      return fmt::format("could not save the imported workout: {}", system);
  }
  return {};
}

std::string WorkoutRemoveError::text() const {
  switch (kind) {
    case Kind::not_imported:
      return fmt::format("cannot remove workout id \"{}\": it is not an imported workout", id);
    case Kind::not_content_id:
      return fmt::format("cannot remove workout id \"{}\": not a valid content id", id);
    case Kind::unknown_id:
      return fmt::format("unknown workout id \"{}\"", id);
  }
  return {};
}

// A folder that cannot be opened, such as one not made yet, gives an empty list and no error. One
// bad file is logged and skipped, so it does not hide the others.
std::vector<ImportedWorkout> list_imported_workouts(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return {};
  std::vector<std::filesystem::path> paths;
  // If increment fails, the iterator becomes the end iterator, so the loop stops and the paths
  // gathered so far are still listed.
  for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    // The extension as text: "x.ZWO" and "x.zwo.tmp" are not workouts.
    if (entries->path().extension().native() == kExtension) paths.push_back(entries->path());
  }
  // Directory order is unspecified; sorting gives the same list each time for the same files.
  std::ranges::sort(paths);

  std::vector<ImportedWorkout> listed;
  for (const auto& path : paths) {
    auto text = wire::read_text_file(path);
    if (!text.has_value()) {
      log::warn(kWorkoutsTarget, "an imported workout file could not be read; skipping it",
                {{"path", path}, {"err", text.error()}});
      continue;
    }
    auto parsed = workout::parse_zwo(*text);
    if (!parsed.has_value()) {
      log::warn(kWorkoutsTarget, "an imported workout file failed to parse; skipping it",
                {{"path", path}, {"err", parsed.error()}});
      continue;
    }
    // The id is made from the file's text, as it is on import, and not from its name.
    listed.push_back(ImportedWorkout{workout::WorkoutId::imported(*text), std::move(parsed->first)});
  }
  return listed;
}

// Parses before it touches the folder, so a text that is no workout leaves nothing behind.
// Importing the same text twice succeeds both times with the same id, and the second call writes
// no file while the first one's is there.
expected<WorkoutImport, WorkoutImportError> import_workout_file(const std::filesystem::path& folder,
                                                                std::string_view text, wire::FileOps& ops) {
  auto parsed = workout::parse_zwo(text);
  if (!parsed.has_value()) {
    return unexpected(WorkoutImportError{.kind = WorkoutImportError::Kind::unreadable,
                                         .zwo = std::move(parsed.error()),
                                         .folder = {},
                                         .system = {}});
  }
  workout::WorkoutId id = workout::WorkoutId::imported(text);
  const std::filesystem::path file = file_of(folder, *id.content_hex());

  // Same name, same bytes: a file that is there already is this text. A
  // failed look counts as absent, and the write then tells what is wrong.
  std::error_code error;
  // Held over both the look and the write, so a second import of the same text waits and then
  // finds the finished file.
  const std::lock_guard lock(save_mutex);
  if (!std::filesystem::exists(file, error)) {
    std::filesystem::create_directories(folder, error);
    if (error) {
      return unexpected(WorkoutImportError{.kind = WorkoutImportError::Kind::create_folder,
                                           .zwo = {},
                                           .folder = wire::display_path(folder),
                                           .system = error.message()});
    }
    auto written = wire::write_atomically(file, text, 0666, ops);
    if (!written.has_value()) {
      return unexpected(WorkoutImportError{.kind = WorkoutImportError::Kind::save,
                                           .zwo = {},
                                           .folder = {},
                                           .system = written.error().error.message()});
    }
  }

  std::vector<std::string> warnings;
  // The warnings are returned whether or not the file had to be written, since they come from this
  // call's own parse.
  warnings.reserve(parsed->second.size());
  for (const workout::ZwoWarning& warning : parsed->second) warnings.push_back(warning.text());
  return WorkoutImport{std::move(id), std::move(parsed->first), std::move(warnings)};
}

// Tells three failures apart: an id with no content part, such as that of a workout that was not
// imported, a content part that is not hexadecimal, and a file that could not be unlinked. The
// first two are found before the folder is touched.
expected<void, WorkoutRemoveError> remove_imported_workout(const std::filesystem::path& folder,
                                                           std::string_view id) {
  const workout::WorkoutId workout_id{std::string(id)};
  const auto hex = workout_id.content_hex();
  if (!hex.has_value()) {
    return unexpected(WorkoutRemoveError{WorkoutRemoveError::Kind::not_imported, std::string(id)});
  }
  if (!is_content_hex(*hex)) {
    return unexpected(WorkoutRemoveError{WorkoutRemoveError::Kind::not_content_id, std::string(id)});
  }
  // unlink, not remove: a folder of that name is no workout to delete.
  if (::unlink(file_of(folder, *hex).c_str()) != 0) {
    return unexpected(WorkoutRemoveError{WorkoutRemoveError::Kind::unknown_id, std::string(id)});
  }
  return {};
}

// Gives nothing for a malformed id, an unreadable file or a failed parse, without saying which.
// The hexadecimal check has to come before file_of, which puts the text into a file name as it is.
std::optional<workout::Workout> load_imported_workout(const std::filesystem::path& folder, std::string_view id) {
  const workout::WorkoutId workout_id{std::string(id)};
  const auto hex = workout_id.content_hex();
  if (!hex.has_value() || !is_content_hex(*hex)) return std::nullopt;
  auto text = wire::read_text_file(file_of(folder, *hex));
  if (!text.has_value()) return std::nullopt;
  auto parsed = workout::parse_zwo(*text);
  if (!parsed.has_value()) return std::nullopt;
  return std::move(parsed->first);
}

}  // namespace kestrun::client
