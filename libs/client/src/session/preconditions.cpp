// The start's last checks and the trainer claim of a ride.
#include "kestrun/client/session/preconditions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "kestrun/client/devices/ride_devices.hpp"
#include "kestrun/client/workouts/workout_of_ride.hpp"
#include "kestrun/workout/zwo.hpp"

namespace kestrun::client {

namespace {

std::string preconditions_poisoned() { return std::string(RIDE_SESSION_LOCK_POISONED); }

// Infinity is refused along with NaN, zero and negatives; a bare comparison with 0 would let it
// through.
bool positive(double v) { return std::isfinite(v) && v > 0.0; }

std::string not_the_chosen_trainer(std::string_view id) {
  return fmt::format(
      "cannot start a ride: trainer \"{}\" is not the chosen trainer — choose it in the Devices room; real hardware "
      "is not silently substituted",
      id);
}

}  // namespace

// Without a default label a compiler can warn when a new error has no name here. The return after
// the switch answers for a value outside the enum.
std::string_view rider_profile_error_name(RiderProfileError error) {
  switch (error) {
    case RiderProfileError::Mass: return "Mass";
    case RiderProfileError::Cda: return "Cda";
    case RiderProfileError::Crr: return "Crr";
    case RiderProfileError::DrivetrainEff: return "DrivetrainEff";
    case RiderProfileError::Ftp: return "Ftp";
  }
  return "Mass";
}

// The first failing check is the one reported, in the order mass, Cda, FTP. A Cda of 0 passes,
// while a mass of 0 does not. The FTP range, 50 to 1000 with both ends allowed, binds just a value
// the rider set: 49 is refused then, but passes when ftp_set_by_rider is false.
expected<protocol::RiderProfileWire, RiderProfileError> rider_profile(std::string name, double rider_kg, double bike_kg,
                                                                      double cda, std::uint16_t ftp_w,
                                                                      bool ftp_set_by_rider,
                                                                      const protocol::KitChoiceWire& kit) {
  if (!positive(rider_kg) || !positive(bike_kg)) return unexpected(RiderProfileError::Mass);
  if (!std::isfinite(cda) || cda < 0.0) return unexpected(RiderProfileError::Cda);
  if (ftp_set_by_rider && (ftp_w < 50 || ftp_w > 1000)) return unexpected(RiderProfileError::Ftp);
  return protocol::RiderProfileWire{std::move(name), rider_kg, bike_kg, cda, 0.005, 1.0, ftp_w, kit};
}

// May be called more than once for a hold, since ride_watch_task and end_ride both do so. The
// claim decides: the first call finds it true, turns it false and sends the trainer to the flat,
// and a later call finds it false and leaves without sending anything.
void release_trainer_hold(const TrainerHold& hold) {
  if (!hold.claim) return;
  const bool released = hold.claim->update([&](bool& riding) {
    if (!riding) return false;
    riding = false;
    // Grade 0 %, the packed value 0: the trainer is left on the flat.
    if (hold.session) hold.session->send_demand(hardware::TrainerDemand::of_grade(0.0F));
    return true;
  });
  if (!released || !hold.claim_slot) return;
  // The mark is cleared only while it is still this hold's claim. Between the two updates another
  // start may see the false claim and put its own mark in the slot; clearing that one would free a
  // trainer that is being ridden.
  hold.claim_slot->update([&](RideMark& held) {
    if (held == hold.claim) held.reset();
  });
}

// The result of the wait is dropped, so a signal that changes and a signal whose sender is gone
// both release the trainer. This frees it after a ride that stops without a call to end_ride.
asio::awaitable<void> ride_watch_task(runtime::WatchReceiver<bool> ended, TrainerHold hold) {
  (void)co_await ended.changed();
  release_trainer_hold(hold);
}

// A refusal before the claim in step 6 has no trainer to give back. From the claim on, a path that
// fails has to call release_trainer_hold, or the trainer stays marked as riding and later starts
// are refused. The watcher takes over that duty only once the runner has accepted the ride.
asio::awaitable<expected<StartedRide, std::string>> start_ride_preconditions(RideSessionState& state,
                                                                             RideStartRequest request,
                                                                             RideRunner run,
                                                                             asio::any_io_executor executor) {
  // 1. No ride in the slot.
  {
    // The lock ends with this block. The ride controls take the same one, so it must not be held
    // across the waits further down.
    auto slot = ride_slot_lock(state);
    if (!slot) co_return unexpected(std::move(slot.error()));
    if ((*slot)->handle) co_return unexpected(std::string(RIDE_ALREADY_RUNNING));
  }

  // 2. Whatever happens next, the last ride's lease and end are gone.
  *lock_anyway(state.lease) = std::nullopt;
  *lock_anyway(state.ride_ended_at) = std::nullopt;

  // 3. The workout.
  std::optional<WorkoutChoice> choice;
  // Without a workout id the choice stays empty and the ride starts with no workout; an id that
  // cannot be loaded refuses the start.
  if (request.workout_id) {
    auto found = workout_by_id(*request.workout_id, state.workouts_dir);
    if (!found) co_return unexpected(std::move(found.error()));
    choice = WorkoutChoice{std::nullopt, std::make_shared<const workout::Workout>(std::move(*found))};
  }

  // 4. The difficulty.
  if (!std::isfinite(request.difficulty)) co_return unexpected(std::string("difficulty must be a finite number"));
  // The finite check has to come first, because std::clamp hands a NaN back unchanged.
  const float difficulty = std::clamp(request.difficulty, 0.0F, 1.0F);

  // 5. The rider.
  auto rider = rider_profile(request.rider_name, request.rider_mass_kg, request.bike_mass_kg, request.cda,
                             request.ftp_w, request.ftp_set_by_rider, request.kit);
  if (!rider) {
    co_return unexpected(fmt::format("invalid rider profile: {}", rider_profile_error_name(rider.error())));
  }

  // 6. The trainer, claimed under the held trainer's lock so that two
  // starts that overlap cannot both have it.
  if (request.trainer_id == SIMULATED_DEVICE_ID) co_return unexpected(std::string(NO_TRAINER_PAIRED));
  std::optional<TrainerHold> hold;
  {
    std::shared_ptr<DeviceSession> devices = state.devices;
    if (!devices) co_return unexpected(not_the_chosen_trainer(request.trainer_id));
    auto keepers = co_await devices->trainer_keepers.lock();
    if (!*keepers || (*keepers)->slot.id != request.trainer_id) {
      co_return unexpected(not_the_chosen_trainer(request.trainer_id));
    }
    const TrainerSlot& slot = (*keepers)->slot;
    auto session = current_trainer_session(slot);
    if (!session) co_return unexpected(fmt::format("{} not found — is it awake?", slot.name->get()));
    // A new claim starts as true, meaning riding. The same cell is shared by the slot's mark, the
    // hold and the trainer control given to the runner, so one update ends the claim for them all.
    auto claim = std::make_shared<Cell<bool>>(true);
    const bool taken = slot.ride_mark->update([&](RideMark& held) {
      // A mark whose claim has turned false does not block: it belongs to a ride that is over, and
      // the new claim replaces it.
      if (held && held->get()) return false;
      held = claim;
      return true;
    });
    if (!taken) co_return unexpected(fmt::format("{} is already riding", slot.name->get()));
    hold = TrainerHold{std::move(session), std::move(claim), slot.ride_mark};
  }

  // 7. The trainer's device report, for its export.
  {
    auto reports = state.device_reports.lock();
    if (!reports) {
      release_trainer_hold(*hold);
      co_return unexpected(preconditions_poisoned());
    }
    (**reports)[request.trainer_id] = hold->session->report();
  }

  // 8. The runner.
  RideRequest ride(RemoteServer(request.target.server));
  ride.rider = std::move(*rider);
  ride.ftp_w = request.ftp_w;
  ride.difficulty = difficulty;
  ride.gearing = request.gears.on;
  ride.shift_hint_shown = request.gears.hint_shown;
  ride.pacers = std::move(request.pacers);
  ride.pacer_id = request.target.pacer_id;
  ride.workout = RideWorkoutRequest{request.workout_id, std::move(choice), request.ftp_w};
  ride.ride_name = std::move(request.route_name);
  ride.trainer = std::make_shared<HeldTrainerControl>(hold->session, hold->claim);
  ride.observer = std::move(request.view);
  // Made before it is awaited: g++ 12 may destroy a temporary made inside
  // a co_await expression twice.
  auto running = run(state, std::move(ride));
  auto started = co_await std::move(running);

  // 10. A refusal frees the trainer for the next start at once.
  if (!started) {
    // The watcher is not running yet, so nothing else would free the trainer after a refusal.
    release_trainer_hold(*hold);
    co_return unexpected(std::move(started.error()));
  }

  // 9. The hold is kept for the end of the ride, and watched.
  *lock_anyway(state.ride_trainer_hold) = std::make_shared<TrainerHold>(*hold);
  // The watcher gets its own copy of the hold, beside the one stored for end_ride. Both copies
  // share one claim, so whichever comes first releases the trainer and the other does nothing.
  runtime::spawn(executor, ride_watch_task(started->done, *hold));
  co_return started;
}

}  // namespace kestrun::client
