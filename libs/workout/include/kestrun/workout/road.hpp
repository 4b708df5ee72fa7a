// Road workouts: structured workouts laid along one road of the world
// catalogue, whose blocks begin and end at distances along it. The program
// carries one JSON file of them per road.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/expected.hpp"
#include "kestrun/workout/zwo.hpp"

namespace kestrun::workout {

struct RoadWorkout {
  // The workout id "road:{road_id}:{the file's id of the workout}".
  std::string id;
  std::string road_id;
  // Every block a distance block, filler blocks included.
  Workout workout;
  bool filmed = false;

  friend bool operator==(const RoadWorkout&, const RoadWorkout&) = default;
};

// Why a road workout file gives no workouts.
struct RoadWorkoutError {
  enum class Kind : std::uint8_t {
    unreadable,  // not JSON of the road workout form
    refused,     // a workout failed a check
  };
  enum class Reason : std::uint8_t { repeated_id, unknown_category, no_blocks, no_distance, overlap };

  Kind kind = Kind::unreadable;
  std::string message;     // unreadable: the JSON reader's words
  std::string workout_id;  // refused: the id as the file writes it, not the full id
  Reason reason = Reason::no_blocks;
  std::string category;      // unknown_category: as written
  std::uint32_t from_m = 0;  // no_distance, overlap
  std::uint32_t to_m = 0;    // no_distance
  std::uint32_t end_m = 0;   // overlap: where the block before ends

  std::string text() const;

  friend bool operator==(const RoadWorkoutError&, const RoadWorkoutError&) = default;
};

// The workouts of one road workout file, in its order.
expected<std::vector<RoadWorkout>, RoadWorkoutError> parse_road_workout_file(std::string_view text);

// Every road workout the program carries: the roads in their fixed order,
// each road's workouts in its file's order. Read afresh on every call; a
// carried file that does not read ends the program, as a fault of the build.
std::vector<RoadWorkout> all_road_workouts();

// The road workout of a workout id text; reads only that road's file.
std::optional<RoadWorkout> road_workout_by_id(std::string_view id);

}  // namespace kestrun::workout
