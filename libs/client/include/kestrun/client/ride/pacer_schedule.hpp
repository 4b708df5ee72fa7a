// The built-in pacers' rota: the checks a manifest's pacer groups and
// schedule must pass, and which pacers ride a road, ever or this turn.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/client/ride/world_catalogue.hpp"
#include "kestrun/expected.hpp"
#include "kestrun/runtime/clock.hpp"

namespace kestrun::client {

// The day number (days since 1970-01-01) of a "YYYY-MM-DD" date, or the
// date reader's reason ("the 'month' component could not be parsed", …).
expected<std::int64_t, std::string> schedule_day(std::string_view text);

// Groups first (a pacer twice, then an unknown id or no roads, in manifest
// order), then the schedule (0 days per turn, then the `from` date). The
// first failure is the answer.
expected<void, CatalogueError> validate_manifest_pacers(const Manifest& manifest);

// The pacer ids of every group listing `road`, in pacer-table order.
std::vector<std::string> pacers_on_road(const Manifest& manifest, std::string_view road);

// The pacer ids whose group rides `road` in the turn of `now`, in
// pacer-table order. A time before 1970 counts as day 0.
std::vector<std::string> pacers_this_turn(const Manifest& manifest, std::string_view road, runtime::WallTime now);

}  // namespace kestrun::client
