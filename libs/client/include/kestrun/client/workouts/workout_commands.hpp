// The workouts room's lists, import and removal, each workout as the list
// item the page shows, built with no rider FTP.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/expected.hpp"
#include "kestrun/workout/summary.hpp"

namespace kestrun::client {

// The built-in library in its order (its own featured and ramp-test flags),
// then the folder's imported workouts.
std::vector<workout::WorkoutListItem> workout_list(const std::filesystem::path& workouts_dir);

// Every road's workouts, roads in their fixed order.
std::vector<workout::WorkoutListItem> road_workout_list();

// Keeps the ZWO text in the folder (once per content) and answers its item
// with the reader's warnings, or the reader's or the file's failure text.
expected<workout::WorkoutImport, std::string> import_workout(const std::filesystem::path& workouts_dir,
                                                             std::string_view xml);

// Deletes an imported workout's file; other ids are refused.
expected<void, std::string> remove_workout(const std::filesystem::path& workouts_dir, std::string_view workout_id);

}  // namespace kestrun::client
