// The ride controls: go, a gear shift, a ride-on, the difficulty, the
// workout's controls while a ride runs, and the rider's answer to a new
// FTP after it.
#pragma once

#include <cstdint>
#include <string>

#include "kestrun/client/ride/core/core_control.hpp"
#include "kestrun/client/ride/ride_session.hpp"
#include "kestrun/expected.hpp"
#include "kestrun/hardware/readings.hpp"
#include "kestrun/workout/ftp_test.hpp"

namespace kestrun::client {

inline constexpr std::string_view DIFFICULTY_NOT_FINITE = "difficulty must be a finite number";

expected<void, std::string> ride_go(RideSessionState& state);
expected<void, std::string> shift(RideSessionState& state, hardware::Shift direction);
expected<void, std::string> ride_on(RideSessionState& state, std::uint64_t target);
// Answers the clamped fraction; with no ride it is only clamped.
expected<float, std::string> set_difficulty(RideSessionState& state, float fraction);
expected<void, std::string> workout_control(RideSessionState& state, WorkoutControlWire control);
expected<void, std::string> record_ftp_offer(RideSessionState& state, std::int64_t ride_id, workout::FtpOfferWire offer);

}  // namespace kestrun::client
