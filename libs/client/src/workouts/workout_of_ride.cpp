// Lookup of a ride's workout and its list item.
#include "kestrun/client/workouts/workout_of_ride.hpp"

#include <fmt/format.h>

#include "kestrun/client/workouts/workouts.hpp"
#include "kestrun/workout/ftp_test.hpp"
#include "kestrun/workout/library.hpp"
#include "kestrun/workout/road.hpp"

namespace kestrun::client {

// Tries the built-in workouts, then the road workouts, then the imported files, so the folder is
// read only for an id that neither list knows. An imported file that is missing, unreadable or
// does not parse ends in the same "unknown workout id" error.
expected<workout::Workout, std::string> workout_by_id(std::string_view id, const std::filesystem::path& workouts_dir) {
  for (auto& entry : workout::builtin_workouts()) {
    if (entry.id.text() == id) return std::move(entry.workout);
  }
  if (auto road = workout::road_workout_by_id(id)) return std::move(road->workout);
  // Checks the id's form before it names a file.
  if (auto imported = load_imported_workout(workouts_dir, id)) return std::move(*imported);
  return unexpected(fmt::format("unknown workout id \"{}\"", id));
}

// True only if the id belongs to a built-in workout that is marked as an FTP test. Another
// built-in gives false, as do an unknown id and no id.
bool has_builtin_workouts(const std::optional<std::string>& id) {
  if (!id) return false;
  for (const auto& entry : workout::builtin_workouts()) {
    if (entry.id.text() == *id) return entry.ftp_test;
  }
  return false;
}

workout::WorkoutListItem workout_for_ride(std::string_view id, bool featured, const workout::Workout& plan,
                                          std::uint16_t rider_ftp_w, bool ftp_test) {
  // An FTP test takes its figures from ramp_test_plan, and the length class and duration below
  // follow from whichever summary was chosen.
  const auto summary = ftp_test ? workout::ramp_test_plan(plan) : workout::workout_summary(plan);
  workout::WorkoutListItem item;
  item.id = std::string(id);
  item.name = plan.name;
  item.category = workout::workout_category(plan.category);
  item.featured = featured;
  item.length = workout::workout_length(summary.duration_s);
  item.duration_s = summary.duration_s;
  item.intensity_factor_permille = summary.intensity_factor_permille;
  item.training_stress = summary.training_stress;
  item.partial = summary.partial;
  item.rider_ftp_w = rider_ftp_w;
  item.blocks = workout::block_view(plan.blocks);
  if (ftp_test) item.ftp_test = workout::FtpTestProtocol::ramp;
  return item;
}

}  // namespace kestrun::client
