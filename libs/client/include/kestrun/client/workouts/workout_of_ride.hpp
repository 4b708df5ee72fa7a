// The workout of a ride: found by its id among the built-in, road and
// imported workouts, and turned into the list item the page shows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestrun/expected.hpp"
#include "kestrun/workout/summary.hpp"
#include "kestrun/workout/zwo.hpp"

namespace kestrun::client {

// The built-in workout of exactly this id, else the road workout, else an
// "imported:{hex}" file of `workouts_dir` that reads and parses; otherwise
// 'unknown workout id "{}"'. Only an imported id reaches the folder.
expected<workout::Workout, std::string> workout_by_id(std::string_view id, const std::filesystem::path& workouts_dir);

// Whether the id names the built-in FTP test; false with no id.
bool has_builtin_workouts(const std::optional<std::string>& id);

// The list item of `workout` under `id`: its plan as the ramp test when
// `ftp_test`, else as compiled.
workout::WorkoutListItem workout_for_ride(std::string_view id, bool featured, const workout::Workout& workout,
                                          std::uint16_t rider_ftp_w, bool ftp_test);

}  // namespace kestrun::client
