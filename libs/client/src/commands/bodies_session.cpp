/*
 * Starts, controls and ends a ride by passing the page's parameters to session functions that
 * share one RideSessionState. Start and finish are longer flows that suspend; each gets a set of
 * callbacks, built here from the app, through which it reaches the preview, the social feed and
 * the upload. The controls in between are single calls answered without suspending.
 */
#include "commands/bodies_session.hpp"

#include "kestrun/client/route_editor/preview.hpp"

namespace kestrun::client::command_bodies {

asio::awaitable<Answer> start_ride_body(webshell::AppHandle app, RideSessionState* ride, IdentityState* identity,
                                        std::string route_id, float difficulty, std::optional<GearsSetting> gears,
                                        std::string trainer_id, std::string rider_name, double rider_mass_kg,
                                        double bike_mass_kg, double cda, std::uint16_t ftp_w, bool ftp_set_by_rider,
                                        protocol::KitChoiceWire kit, std::optional<std::string> pacer_id,
                                        std::optional<std::string> workout_id, std::optional<std::string> join_friend) {
  // The values are matched by position. rider_mass_kg, bike_mass_kg and cda are all doubles, so
  // swapping two of them would still compile and give the ride wrong numbers.
  StartRideArgs args{std::move(route_id), difficulty,  std::move(gears),      std::move(trainer_id),
                     std::move(rider_name), rider_mass_kg, bike_mass_kg, cda, ftp_w, ftp_set_by_rider, kit,
                     std::move(pacer_id), std::move(workout_id), std::move(join_friend)};
  RideStartServices services = application_ride_start_services(app, *identity);
  // Set after the application's services are built, so it replaces any stop_preview they came
  // with. It copies app, so it does not depend on this body's parameter.
  services.stop_preview = [app] { stop_application_preview(app); };
  co_return answer_of(co_await start_ride_flow(*ride, std::move(args), services));
}

// The ride's end and controls.
asio::awaitable<Answer> finish_ride_body(webshell::AppHandle app, RideSessionState* ride) {
  FinishServices services;
  // With no feed managed, set_presence is left as FinishServices creates it and the finish still
  // goes ahead. The callback holds the feed as a bare pointer, so the feed must outlive the flow.
  if (auto* feed = app.state().try_get<SocialFeed>()) {
    services.set_presence = [feed](std::optional<OwnRide> place) { feed->set_presence(std::move(place)); };
  }
  services.kick_upload = [app] { kick_application_upload(app); };
  // services is declared before finishing and so destroyed after it, which keeps the callbacks
  // alive for the whole flow.
  auto finishing = finish_ride_flow(*ride, runtime::Runtime::shared().clock(), services);
  co_return answer_of(co_await std::move(finishing));
}

asio::awaitable<Answer> ride_go_body(RideSessionState* ride) { co_return answer_of(ride_go(*ride)); }

asio::awaitable<Answer> shift_body(RideSessionState* ride, hardware::Shift direction) {
  co_return answer_of(shift(*ride, direction));
}

asio::awaitable<Answer> ride_on_body(RideSessionState* ride, std::uint64_t target) {
  co_return answer_of(ride_on(*ride, target));
}

asio::awaitable<Answer> set_difficulty_body(RideSessionState* ride, float fraction) {
  co_return answer_of(set_difficulty(*ride, fraction));
}

asio::awaitable<Answer> workout_control_body(RideSessionState* ride, WorkoutControlWire control) {
  co_return answer_of(workout_control(*ride, control));
}

// The ride is named by ride_id along with the offer, so the caller must pass the id the offer
// belongs to.
asio::awaitable<Answer> record_ftp_offer_body(RideSessionState* ride, std::int64_t ride_id,
                                              workout::FtpOfferWire offer) {
  co_return answer_of(record_ftp_offer(*ride, ride_id, offer));
}

}  // namespace kestrun::client::command_bodies
