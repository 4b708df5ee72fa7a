/*
 * Copies the player's block records and replaces their start seconds with those noted on the ride
 * clock, the same clock that stamps the samples.
 */
#include "kestrun/client/ride/core/core_workout.hpp"

#include <algorithm>
#include <limits>

namespace kestrun::client {

std::vector<protocol::RideBlock> core_rows_with_overrides(const WorkoutPlayer* player,
                                                          std::span<const std::uint64_t> start_ticks) {
  if (player == nullptr) return {};
  std::vector<protocol::RideBlock> rows = player->block_records();
  // Rows beyond the noted ticks keep the start the player gave them.
  for (std::size_t i = 0; i < rows.size() && i < start_ticks.size(); ++i) {
    // The records count seconds; the core noted ride-clock ticks.
    const std::uint64_t second = start_ticks[i] / 20;
    rows[i].started_t_s =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(second, std::numeric_limits<std::uint32_t>::max()));
  }
  return rows;
}

}  // namespace kestrun::client
