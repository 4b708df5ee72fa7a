// The rides room's list of every ride the rider has (this machine's and the
// directory's, joined), and the delete of one ride here and at the
// directory.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/client/store/pending_deletes.hpp"
#include "kestrun/client/online/rides_directory.hpp"
#include "kestrun/client/store/store.hpp"
#include "kestrun/client/store/your_rides.hpp"
#include "kestrun/expected.hpp"
#include "kestrun/protocol/stored_ride.hpp"

namespace kestrun::client {

class IdentityState;

inline constexpr std::uint32_t RIDE_LIST_PAGE = 200;
inline constexpr std::size_t MAX_DIRECTORY_RIDES = 5000;

// A stored ride's row and whether the directory has been given it.
struct LocalRideRow {
  RideRow row;
  bool uploaded = false;
};

// The directory's rides as the paging loop collected them, no uid twice.
struct DirectoryRideList {
  std::vector<protocol::StoredRideEntry> rides;
  bool complete = false;  // the list was read to its end
};

// The row of a ride that only the directory keeps.
RideRow ride_list_row(const protocol::StoredRideEntry& ride);

// Every stored ride in increasing id, with its uploaded flag.
expected<std::vector<LocalRideRow>, std::string> local_ride_rows(const RideStore& store);

// Pages through the directory's list; the first failing page fails all.
expected<DirectoryRideList, DirectoryError> collect_directory_rides(RidesDirectory& directory);

// The joined list, newest first: rides uploaded and since deleted
// elsewhere are left out when the directory's list is complete, hidden
// uids hide directory rides only.
std::vector<RideRow> merge_ride_lists(std::vector<LocalRideRow> local, const DirectoryRideList& directory,
                                      const std::set<std::string>& hidden);

expected<YourRidesList, std::string> list_your_rides_merged(const RideStore& store, RidesDirectory& directory,
                                                            const std::set<std::string>& hidden);

// The command: the account's queued deletes hidden, the directory of the
// signed-in rider. Blocks; run it on the blocking pool.
expected<YourRidesList, std::string> list_your_rides(const RideStore& store, IdentityState& identity,
                                                     PendingDeletes& pending);

// Queues the directory's delete, removes the stored ride, then asks the
// directory; the uid stays queued while it cannot be reached.
expected<DeleteOutcome, std::string> delete_ride_local_and_remote(const RideStore& store, std::string_view uid,
                                                                  RidesDirectory& directory, PendingDeletes& pending,
                                                                  std::string_view account);

expected<DeleteOutcome, std::string> delete_ride_everywhere(const RideStore& store, IdentityState& identity,
                                                            PendingDeletes& pending, std::string_view uid);

}  // namespace kestrun::client
