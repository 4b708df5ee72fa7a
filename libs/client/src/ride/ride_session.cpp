// The ride session's construction and its ride-slot lock.
#include "kestrun/client/ride/ride_session.hpp"

namespace kestrun::client {

// Sets up the state that rides in one session share, including clock cells that start out as not
// flagged, and hands out the ride slot behind its lock.
RideClock new_shared_flag() {
  return RideClock{std::make_shared<std::atomic<bool>>(false), std::make_shared<OnceInstant>()};
}

RideSessionState::RideSessionState(RideStore store, std::filesystem::path server_binary,
                                   std::filesystem::path workouts_dir, const DeviceSessionMaker& make_devices)
    : ride_cells(new_shared_flag()),
      ride_running(runtime::Watch<bool>::channel(false).first),
      store(store),
      upload(std::move(store)),
      server_binary(std::move(server_binary)),
      workouts_dir(std::move(workouts_dir)),
      heart_rate_relay(client::heart_rate_relay()),
      shifter_relay(client::shifter_relay()) {
  // Done in the body because the maker receives the session itself, whose members are all
  // initialised by now.
  if (make_devices) devices = make_devices(*this);
}

// The slot stays locked for as long as the returned guard lives.
expected<runtime::PoisonGuard<RideSlot>, std::string> ride_slot_lock(RideSessionState& state) {
  auto slot = state.ride.lock();
  if (!slot) return unexpected(std::string(RIDE_SESSION_LOCK_POISONED));
  return std::move(*slot);
}

}  // namespace kestrun::client
