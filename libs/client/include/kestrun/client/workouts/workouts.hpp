// The rider's imported ZWO workouts: one file per text in the workouts
// folder, "{hex}.zwo" after the SHA-256 of its content, kept unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/expected.hpp"
#include "kestrun/wire/state_file.hpp"
#include "kestrun/workout/library.hpp"
#include "kestrun/workout/zwo.hpp"

namespace kestrun::client {

// A workout of the folder, named by its content rather than its file name.
struct ImportedWorkout {
  workout::WorkoutId id;
  workout::Workout workout;
};

struct WorkoutImport {
  workout::WorkoutId id;
  workout::Workout workout;
  // The reader's warnings as their display texts.
  std::vector<std::string> warnings;
};

struct WorkoutImportError {
  enum class Kind : std::uint8_t { unreadable, create_folder, save };
  Kind kind = Kind::unreadable;
  workout::ZwoError zwo{};  // unreadable
  std::string folder;       // create_folder: as displayed
  std::string system;       // create_folder, save: the system's text

  // The reader's error text; "could not create the workouts directory …: …";
  // "could not save the imported workout: …".
  std::string text() const;

  friend bool operator==(const WorkoutImportError&, const WorkoutImportError&) = default;
};

struct WorkoutRemoveError {
  enum class Kind : std::uint8_t { not_imported, not_content_id, unknown_id };
  Kind kind = Kind::unknown_id;
  std::string id;

  // cannot remove workout id "…": it is not an imported workout
  // cannot remove workout id "…": not a valid content id
  // unknown workout id "…"
  std::string text() const;

  friend bool operator==(const WorkoutRemoveError&, const WorkoutRemoveError&) = default;
};

// Every "*.zwo" file of the folder that reads and parses, in file-name
// order; the others are skipped with a logged event. A folder that cannot
// be listed gives none.
std::vector<ImportedWorkout> list_imported_workouts(const std::filesystem::path& folder);

// Parses `text` and, unless the folder holds it already, stores it as
// "{hex}.zwo", written atomically through "{hex}.zwo.tmp" so that a failed
// write never leaves a short file under the final name.
expected<WorkoutImport, WorkoutImportError> import_workout_file(const std::filesystem::path& folder,
                                                                std::string_view text,
                                                                wire::FileOps& ops = wire::system_file_ops());

// Deletes the file named by an "imported:{hex}" id.
expected<void, WorkoutRemoveError> remove_imported_workout(const std::filesystem::path& folder,
                                                           std::string_view id);

// The workout of an "imported:{hex}" id whose file reads and parses; the
// reader's warnings are dropped. Nothing for any other id.
std::optional<workout::Workout> load_imported_workout(const std::filesystem::path& folder, std::string_view id);

}  // namespace kestrun::client
