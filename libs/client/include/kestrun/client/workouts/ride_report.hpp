// Everything the page draws for one past ride: its row, samples, blocks,
// plan and power bests, from the ride database for a ride stored here or
// fetched from the directory for a ride only the directory keeps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrun/client/online/rides_directory.hpp"
#include "kestrun/client/store/store.hpp"
#include "kestrun/client/store/your_rides.hpp"
#include "kestrun/expected.hpp"
#include "kestrun/protocol/stored_ride.hpp"

namespace kestrun::client {

class IdentityState;

inline constexpr std::string_view REPORT_NOT_REACHED =
    "This ride is not on this machine, and your account could not be reached to fetch it.";
inline constexpr std::string_view REPORT_NAMELESS = "a ride is named by its id or its uid";

// A block of the ride record in the store's form, every field copied.
RideBlock stored_block(const protocol::RideBlock& block);

// The ride's bests against the rides before it, read under the store lock.
expected<std::vector<PowerBestReport>, std::string> power_bests(const RideStore& store, std::int64_t ride_id);

// The plan the ride was ridden to: the one kept with it, else the library
// workout of its name while every recorded block fits it, else none.
std::pair<std::optional<wire::Value>, std::optional<PlanSource>> ride_report_plan(
    const std::filesystem::path& workouts_dir, const RideRecord& record, std::span<const RideBlock> blocks);

expected<RideReport, std::string> ride_report_from_store(const RideStore& store,
                                                         const std::filesystem::path& workouts_dir,
                                                         std::int64_t ride_id);

// A directory ride's report; `earlier` are the stored bests (duration,
// watts) of rides that started before it.
expected<RideReport, std::string> ride_report_from_directory(
    const protocol::StoredRide& ride, std::span<const std::pair<std::uint32_t, std::uint16_t>> earlier);

// The ride with that uid: from the store when it is here, else fetched.
expected<RideReport, std::string> ride_report_body(const RideStore& store, const std::filesystem::path& workouts_dir,
                                                   std::string_view uid, RidesDirectory& directory);

// By id when given (a uid beside it is ignored), else by uid.
expected<RideReport, std::string> ride_report_named(const RideStore& store, const std::filesystem::path& workouts_dir,
                                                    RidesDirectory& directory, std::optional<std::int64_t> ride_id,
                                                    const std::optional<std::string>& uid);

// The command over the directory of the signed-in rider. Blocks.
expected<RideReport, std::string> ride_report(const RideStore& store, const std::filesystem::path& workouts_dir,
                                              IdentityState& identity, std::optional<std::int64_t> ride_id,
                                              std::optional<std::string> uid);

}  // namespace kestrun::client
