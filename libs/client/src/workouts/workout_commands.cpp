// The workout commands over the library, the road workouts and the folder.
#include "kestrun/client/workouts/workout_commands.hpp"

#include "kestrun/client/workouts/workout_of_ride.hpp"
#include "kestrun/client/workouts/workouts.hpp"
#include "kestrun/workout/library.hpp"
#include "kestrun/workout/road.hpp"

namespace kestrun::client {

// Built-in workouts come first, then the imported ones in the order of their sorted paths.
// ride_report_plan takes the first match by name, so this order decides which of two equal names
// it finds. The rider's FTP is passed as 0 here.
std::vector<workout::WorkoutListItem> workout_list(const std::filesystem::path& workouts_dir) {
  std::vector<workout::WorkoutListItem> items;
  for (const auto& entry : workout::builtin_workouts()) {
    items.push_back(workout_for_ride(entry.id.text(), entry.featured, entry.workout, 0, entry.ftp_test));
  }
  for (const auto& imported : list_imported_workouts(workouts_dir)) {
    items.push_back(workout_for_ride(imported.id.text(), false, imported.workout, 0, false));
  }
  return items;
}

// Road workouts have a list of their own and are not part of workout_list, so a search by name
// there does not find them.
std::vector<workout::WorkoutListItem> road_workout_list() {
  std::vector<workout::WorkoutListItem> items;
  for (const auto& road : workout::all_road_workouts()) {
    items.push_back(workout_for_ride(road.id, false, road.workout, 0, false));
  }
  return items;
}

// The list item is built from the parsed workout that the import hands back, so the saved file is
// not read again. The warnings are those of the parser, already turned into text.
expected<workout::WorkoutImport, std::string> import_workout(const std::filesystem::path& workouts_dir,
                                                             std::string_view xml) {
  auto imported = import_workout_file(workouts_dir, xml);
  if (!imported) return unexpected(imported.error().text());
  return workout::WorkoutImport{workout_for_ride(imported->id.text(), false, imported->workout, 0, false),
                                std::move(imported->warnings)};
}

expected<void, std::string> remove_workout(const std::filesystem::path& workouts_dir, std::string_view workout_id) {
  auto removed = remove_imported_workout(workouts_dir, workout_id);
  if (!removed) return unexpected(removed.error().text());
  return {};
}

}  // namespace kestrun::client
