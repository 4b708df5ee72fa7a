// The last checks of a ride start before the runner: the ride slot, the
// workout, the difficulty, the rider's numbers and the held trainer, whose
// claim is put on for the ride and taken off again when the ride ends or
// the runner refuses it.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/client/devices/device_commands.hpp"
#include "kestrun/client/devices/devices.hpp"
#include "kestrun/client/online/directory_services.hpp"
#include "kestrun/client/ride/ride_session.hpp"
#include "kestrun/client/ride/ride_start.hpp"
#include "kestrun/client/ride/remote_ride.hpp"
#include "kestrun/client/ride/runner.hpp"
#include "kestrun/expected.hpp"
#include "kestrun/hardware/ftms_trainer.hpp"
#include "kestrun/protocol/messages.hpp"
#include "kestrun/runtime/channels.hpp"

namespace kestrun::client {

inline constexpr std::string_view RIDE_ALREADY_RUNNING = "a ride is already running — finish it before starting another";
inline constexpr std::string_view RIDE_DRAFT_REFUSAL =
    "Ride it is a development tool, and this build is not a development build.";

// What the start-ride flow asks of the last step.
struct RideStartRequest {
  RemoteRide target;
  std::string trainer_id{};
  std::string rider_name{};
  std::vector<std::string> pacers{};
  std::optional<std::string> route_name{};
  std::optional<std::string> workout_id{};
  float difficulty = 1.0F;
  GearsSetting gears{};
  ViewCallback view{};
  double rider_mass_kg = 0.0;
  double bike_mass_kg = 0.0;
  double cda = 0.0;
  std::uint16_t ftp_w = 0;
  protocol::KitChoiceWire kit{};
  bool ftp_set_by_rider = false;
};

// The rider field that failed, in the order the fields are tested.
enum class RiderProfileError : std::uint8_t { Mass, Cda, Crr, DrivetrainEff, Ftp };
std::string_view rider_profile_error_name(RiderProfileError error);

// The rider as the ride server is told: masses finite and above 0, CdA
// finite and not negative, crr 0.005, drivetrain 1.0, and an FTP of 50 to
// 1000 W when the rider set it.
expected<protocol::RiderProfileWire, RiderProfileError> rider_profile(std::string name, double rider_kg, double bike_kg,
                                                                      double cda, std::uint16_t ftp_w,
                                                                      bool ftp_set_by_rider,
                                                                      const protocol::KitChoiceWire& kit);

// What a started ride holds of the trainer: the live session, the ride's
// claim, and the held trainer's claim slot it sits in.
struct TrainerHold {
  std::shared_ptr<hardware::FtmsTrainer> session;
  RideMark claim;
  SharedCell<RideMark> claim_slot;
};

// Clears the claim and leaves the trainer on the flat (the all-zero
// demand, grade 0 %), then empties the slot if it still holds this claim.
// A claim already cleared is left alone.
void release_trainer_hold(const TrainerHold& hold);

// Waits for the ride's end (a change, or its sender gone), then releases.
asio::awaitable<void> ride_watch_task(runtime::WatchReceiver<bool> ended, TrainerHold hold);

// The runner as the last step calls it; tests give a double.
using RideRunner = std::function<asio::awaitable<expected<StartedRide, std::string>>(RideSessionState&, RideRequest)>;

// Tests the request and hands it to `run`; on success the hold is stored
// and its watch task spawned on `executor`. Refusals are plain texts; the
// runner's error passes through unchanged.
// The runner is taken by value: the coroutine outlives a caller's temporaries.
asio::awaitable<expected<StartedRide, std::string>> start_ride_preconditions(RideSessionState& state,
                                                                             RideStartRequest request,
                                                                             RideRunner run,
                                                                             asio::any_io_executor executor);

}  // namespace kestrun::client
