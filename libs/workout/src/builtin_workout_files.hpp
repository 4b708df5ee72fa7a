// The built-in workouts' ZWO texts, carried in the library at build time as
// "{slug}.zwo" (libs/workout/data/workouts).
#pragma once

#include <span>

#include "kestrun/embedded_file.hpp"

namespace kestrun::workout::detail {

std::span<const EmbeddedFile> builtin_workout_files();

}  // namespace kestrun::workout::detail
