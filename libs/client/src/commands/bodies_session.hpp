// The command bodies of the start of a ride, its end and its controls: each
// takes its row's decoded parameters and answers as the page gets it.
#pragma once

#include "commands/parameters.hpp"
#include "kestrun/client/app/upload_hook.hpp"
#include "kestrun/client/online/identity.hpp"
#include "kestrun/client/online/social_feed.hpp"
#include "kestrun/client/ride/ride_session.hpp"
#include "kestrun/client/session/ride_controls.hpp"
#include "kestrun/client/session/ride_end.hpp"
#include "kestrun/client/session/shell.hpp"

namespace kestrun::client::command_bodies {

// Parameters follow the order of StartRideArgs, so a change to one needs the same change in the
// other. gears, pacer_id, workout_id and join_friend may be absent and are handed on that way. Any
// route preview is stopped through a callback given to the start flow.
asio::awaitable<Answer> start_ride_body(webshell::AppHandle app, RideSessionState* ride, IdentityState* identity,
                                        std::string route_id, float difficulty, std::optional<GearsSetting> gears,
                                        std::string trainer_id, std::string rider_name, double rider_mass_kg,
                                        double bike_mass_kg, double cda, std::uint16_t ftp_w, bool ftp_set_by_rider,
                                        protocol::KitChoiceWire kit, std::optional<std::string> pacer_id,
                                        std::optional<std::string> workout_id, std::optional<std::string> join_friend);
// Needs no identity, and works without a social feed; the upload is kicked through a callback in
// either case.
asio::awaitable<Answer> finish_ride_body(webshell::AppHandle app, RideSessionState* ride);
// This and the controls below dereference ride untested and run in the calling coroutine, so the
// pointer must be valid.
asio::awaitable<Answer> ride_go_body(RideSessionState* ride);
asio::awaitable<Answer> shift_body(RideSessionState* ride, hardware::Shift direction);
asio::awaitable<Answer> ride_on_body(RideSessionState* ride, std::uint64_t target);
asio::awaitable<Answer> set_difficulty_body(RideSessionState* ride, float fraction);
asio::awaitable<Answer> workout_control_body(RideSessionState* ride, WorkoutControlWire control);
// Takes an explicit ride_id, unlike the other controls, which name no ride.
asio::awaitable<Answer> record_ftp_offer_body(RideSessionState* ride, std::int64_t ride_id,
                                              workout::FtpOfferWire offer);

}  // namespace kestrun::client::command_bodies
