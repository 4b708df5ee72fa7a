// The ride controls: each looks at the slot and queues without waiting.
#include "kestrun/client/session/ride_controls.hpp"

#include <algorithm>
#include <cmath>

#include "kestrun/client/ride/core/core_relays.hpp"
#include "kestrun/client/session/ride_end.hpp"

namespace kestrun::client {

namespace {

// The control for the running ride, sent under the slot lock.
expected<void, std::string> send_to_ride(RideSessionState& state, RideControl control) {
  // One lock covers the look at the handle and the send. end_ride takes the handle out under the
  // same lock, so the ride cannot leave the slot in between. An empty slot and a handle without
  // commands give different errors: no ride running, or a ride that has already ended.
  auto slot = ride_slot_lock(state);
  if (!slot) return unexpected(std::move(slot.error()));
  const std::optional<RideHandle>& handle = (*slot)->handle;
  if (!handle) return unexpected(std::string(NO_RIDE_RUNNING));
  if (!handle->commands) return unexpected(std::string("the ride has already ended"));
  return send_ride_control(*handle->commands, handle->has_workout, std::move(control));
}

}  // namespace

// A missing go channel or went flag is passed over and the call still succeeds; only a bad lock or
// an empty slot is an error.
expected<void, std::string> ride_go(RideSessionState& state) {
  auto slot = ride_slot_lock(state);
  if (!slot) return unexpected(std::move(slot.error()));
  const std::optional<RideHandle>& handle = (*slot)->handle;
  if (!handle) return unexpected(std::string(NO_RIDE_RUNNING));
  if (handle->go) handle->go->send(true);
  // The slot lock, then the cells: the session's lock order.
  auto guard = lock_anyway(state.ride_cells);
  if (guard->went) guard->went->store(true);
  return {};
}

expected<void, std::string> shift(RideSessionState& state, hardware::Shift direction) {
  return send_to_ride(state, RideControl::shift_gear(direction));
}

expected<void, std::string> ride_on(RideSessionState& state, std::uint64_t target) {
  return send_to_ride(state, RideControl::ride_on(target));
}

// Answers with the value after clamping, so 1.4 gives 1.0 and -0.2 gives 0.0. With no ride in the
// slot that value is still the answer, where shift and ride_on would report an error.
expected<float, std::string> set_difficulty(RideSessionState& state, float fraction) {
  // Infinity is refused here too, although the clamp would have turned it into 1.0 or 0.0.
  if (!std::isfinite(fraction)) return unexpected(std::string(DIFFICULTY_NOT_FINITE));
  const float clamped = std::clamp(fraction, 0.0F, 1.0F);
  auto slot = ride_slot_lock(state);
  if (!slot) return unexpected(std::move(slot.error()));
  const std::optional<RideHandle>& handle = (*slot)->handle;
  if (!handle) return clamped;
  if (!handle->commands) return unexpected(std::string("the ride has already ended"));
  auto sent = send_ride_control(*handle->commands, handle->has_workout, RideControl::set_difficulty(clamped));
  if (!sent) return unexpected(std::move(sent.error()));
  return clamped;
}

expected<void, std::string> workout_control(RideSessionState& state, WorkoutControlWire control) {
  return send_to_ride(state, RideControl::workout_control(control));
}

// Works on a stored ride by its id and does not look at the slot, so no ride has to be running.
// The store stays locked through the write.
expected<void, std::string> record_ftp_offer(RideSessionState& state, std::int64_t ride_id,
                                             workout::FtpOfferWire offer) {
  auto db = state.store->lock();
  if (!db) return unexpected(std::string(RIDE_SESSION_LOCK_POISONED));
  // Any offer other than used is stored as "kept".
  const std::string_view word = offer == workout::FtpOfferWire::used ? "used" : "kept";
  auto written = set_ftp_offer(**db, ride_id, word);
  if (!written) return unexpected(written.error().text());
  return {};
}

}  // namespace kestrun::client
