// What a workout looks like before it is ridden: its length and estimated
// load, and one drawable record per block.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kestrun/workout/zwo.hpp"

namespace kestrun::workout {

struct WorkoutSummary {
  std::uint32_t duration_s = 0;  // time blocks only, saturating
  std::uint16_t intensity_factor_permille = 0;
  std::uint16_t training_stress = 0;
  // The estimate leaves part of the ride out: over 300 s without a power
  // target, or a block measured by distance.
  bool partial = false;

  friend bool operator==(const WorkoutSummary&, const WorkoutSummary&) = default;
};

// Estimated from the planned targets, smoothed over 30 s.
WorkoutSummary workout_summary(const Workout& workout);

// The target of a block as the front end names it.
enum class BlockViewKind : std::uint8_t { power, free, max_effort };

// The training zone of a permille of FTP, by the thresholds of power_zone.
enum class ZoneName : std::uint8_t { recovery, endurance, tempo, threshold, vo2_max, anaerobic };

ZoneName zone_name_of_permille(std::uint32_t permille);
// "power", "free", "max_effort".
std::string_view block_view_kind_word(BlockViewKind kind);
// "recovery", "endurance", "tempo", "threshold", "vo2_max", "anaerobic".
std::string_view zone_word(ZoneName zone);

struct WorkoutBlockView {
  BlockViewKind kind = BlockViewKind::free;
  std::optional<std::uint32_t> duration_s{};  // a time block
  std::optional<std::uint32_t> distance_m{};  // a distance block
  std::optional<std::uint16_t> from_permille{};
  std::optional<std::uint16_t> to_permille{};
  std::optional<ZoneName> zone{};  // of to_permille, power blocks only
  std::optional<SetPosition> set_position{};
  std::optional<CadenceCue> cadence_cue{};

  friend bool operator==(const WorkoutBlockView&, const WorkoutBlockView&) = default;
};

std::vector<WorkoutBlockView> block_view(std::span<const WorkoutBlock> blocks);

}  // namespace kestrun::workout
