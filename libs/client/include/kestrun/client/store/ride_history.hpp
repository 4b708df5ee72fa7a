// The rides kept on this computer as the rides room reads them: every ride
// as a list entry with its summary and power trace, one ride's samples,
// and a ride saved as a TCX file into the Downloads folder.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/client/store/store.hpp"
#include "kestrun/client/store/your_rides.hpp"
#include "kestrun/expected.hpp"

namespace kestrun::client {

// The list entry of a stored ride: a finished ride keeps its stored
// summary, an unfinished one gets the summary of `samples` (none without
// samples).
RideRow ride_record_from_row(RideRecord record, std::span<const RideSample> samples,
                             std::vector<std::uint16_t> power_trace);

// Every ride, highest id first, read under the store's lock; samples are
// read only for rides that did not finish.
expected<std::vector<RideRow>, std::string> list_rides(const RideStore& store);

// The ride's samples by time; none for an unknown id.
expected<std::vector<RideSample>, std::string> ride_samples(const RideStore& store, std::int64_t ride_id);

// The file stem of the ride's name ("ride" when nothing is left) + ".tcx".
std::string tcx_file_name(std::string_view ride_name);

// Writes the ride as TCX into the Downloads folder, replacing a file of the
// same name; answers the path as shown. The store is read under its lock,
// the document built and written after.
expected<std::string, std::string> save_tcx(const RideStore& store, std::int64_t ride_id);

}  // namespace kestrun::client
