// The test that leaves an unset progress record out of the snapshot.
#include "kestrun/client/ride/ride_events.hpp"

namespace kestrun::client {

bool snapshot_flags_empty(const protocol::RideProgressWire& progress) {
  return progress.ride_xp == 0 && progress.ride_cols == 0 && progress.boost_percent == 0 &&
         progress.boost_remaining_s == 0 && !progress.earning_paused && !progress.earning_capped &&
         progress.tow_remaining_s == 0;
}

}  // namespace kestrun::client
