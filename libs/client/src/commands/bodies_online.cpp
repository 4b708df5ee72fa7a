/*
 * Connects the page's online calls to the functions that carry them out. The bodies borrow the
 * application's shared state, such as the identity, the social feed and the revealed items, and
 * hand it on by reference. Calls to the directory first get a link from the identity, then await
 * the request and wrap its result. Plain results go through `value_of`, outcomes passed on whole
 * through `answer_of`, and calls with nothing to report answer null.
 */
#include "commands/bodies_online.hpp"

#include "kestrun/client/session/ride_end.hpp"

namespace kestrun::client::command_bodies {

// The error is moved into the answer, so the page learns that the choice was not kept; success
// carries no value.
Answer set_footfall_sharing_body(Footfall* footfall, bool on) {
  auto kept = set_footfall_sharing(*footfall, on);
  if (!kept) return failure(std::move(kept.error()));
  return Answer::of_value(nullptr);
}

Answer footfall_sharing_body(Footfall* footfall) { return Answer::of_value(Value(footfall_sharing(*footfall))); }

Answer report_footfall_body(Footfall* footfall, FootfallReport report) {
  report_footfall(*footfall, std::move(report));
  return Answer::of_value(nullptr);
}

Answer begin_footfall_body(Footfall* footfall, FootfallClient client) {
  begin_footfall(*footfall, std::move(client));
  return Answer::of_value(nullptr);
}

// The failure is split off here, so `value_of` sees only a view that exists.
asio::awaitable<Answer> identity_status_body(IdentityState* identity) {
  auto view = co_await identity_status(*identity);
  if (!view) co_return failure(std::move(view.error()));
  co_return value_of(*view);
}

// The window is held by a shared pointer in the coroutine's frame, so it stays alive while the
// sign-in is awaited, even if its other owners let go.
asio::awaitable<Answer> begin_sign_in_body(std::shared_ptr<ShellWindow> window, IdentityState* identity) {
  co_return answer_of(co_await begin_sign_in(*window, *identity));
}

// There is nothing to await: the cancel call has returned before the answer is given.
asio::awaitable<Answer> cancel_sign_in_body(IdentityState* identity) {
  cancel_sign_in(*identity);
  co_return Answer::of_value(nullptr);
}

asio::awaitable<Answer> end_sign_in_body(IdentityState* identity) { co_return answer_of(co_await end_sign_in(*identity)); }

// The ride session is the row's, though the follow-ups reach it through
// the application.
asio::awaitable<Answer> open_session_body(webshell::AppHandle app, IdentityState* identity, RideSessionState*) {
  co_return value_of(co_await open_session(*identity, application_session_starts(app)));
}

// This does not suspend either; the handle is taken for the row's sake and left unused.
asio::awaitable<Answer> open_download_body(webshell::AppHandle, IdentityState* identity) {
  co_return answer_of(open_download(*identity));
}

// A status has no separate failure branch here: whatever the call returns is the value the page
// gets. Connecting and disconnecting use `answer_of` instead. The Garmin rows follow the same
// split.
asio::awaitable<Answer> strava_status_body(IdentityState* identity) {
  co_return value_of(co_await strava_status(*identity));
}

asio::awaitable<Answer> connect_strava_body(webshell::AppHandle, IdentityState* identity) {
  co_return answer_of(co_await connect_strava(*identity));
}

asio::awaitable<Answer> disconnect_strava_body(IdentityState* identity) {
  co_return answer_of(co_await disconnect_strava(*identity));
}

asio::awaitable<Answer> garmin_status_body(IdentityState* identity) {
  co_return value_of(co_await garmin_status(*identity));
}

asio::awaitable<Answer> connect_garmin_body(webshell::AppHandle, IdentityState* identity) {
  co_return answer_of(co_await connect_garmin(*identity));
}

asio::awaitable<Answer> disconnect_garmin_body(IdentityState* identity) {
  co_return answer_of(co_await disconnect_garmin(*identity));
}

// The link is asked of the identity at each call and not kept by the body, so no body carries one
// over from an earlier call.
asio::awaitable<Answer> progress_status_body(IdentityState* identity) {
  co_return value_of(co_await progress_status(directory_link(*identity)));
}

// Besides the directory link, this needs the local store and the revealed items, the same pair
// that `mark_revealed_body` passes on when an item has been shown.
asio::awaitable<Answer> items_status_body(IdentityState* identity, RevealedItems* revealed) {
  co_return value_of(co_await items_status(directory_link(*identity), *identity->store(), *revealed));
}

// Works on the store and the revealed items alone, without a directory link, so it does not wait
// for a request.
asio::awaitable<Answer> mark_revealed_body(IdentityState* identity, RevealedItems* revealed, std::string item_id) {
  mark_revealed(*identity->store(), *revealed, item_id);
  co_return Answer::of_value(nullptr);
}

// The purchases object is shared application state and not local to the call, so successive
// purchase calls work with the same one.
asio::awaitable<Answer> purchase_item_body(IdentityState* identity, ItemPurchases* purchases, RevealedItems* revealed,
                                           std::string item_id) {
  co_return value_of(co_await purchase_item(directory_link(*identity), purchases->purchases, *identity->store(),
                                            *revealed, std::move(item_id)));
}

// The waits run on the clock the directory's requests time out on: the
// runtime's.
asio::awaitable<Answer> ride_earned_body(RideSessionState* ride, IdentityState* identity, RideEarnedState* earned) {
  // The snapshot is taken before the first suspension, so the answer concerns the ride as it stood
  // at the call. Without one `last` stays empty, and that emptiness is passed on rather than
  // treated as an error.
  std::optional<LastRide> last;
  if (auto ended = ride_earned_snapshot(*ride)) last = LastRide{std::move(ended->first), ended->second};
  // The record is passed from the shared state, so it outlasts this call.
  co_return value_of(co_await ride_earned(directory_link(*identity), *identity->http().clock, std::move(last),
                                          earned->record));
}

asio::awaitable<Answer> social_search_body(IdentityState* identity, std::string prefix) {
  co_return answer_of(co_await social_search(directory_link(*identity), std::move(prefix)));
}

// Rows that can change the rider's connections, handle or invitations redeemed take the feed along
// with the link; searching and creating an invite take the link only.
asio::awaitable<Answer> social_request_body(IdentityState* identity, SocialFeed* feed, RequestTarget target) {
  co_return answer_of(co_await social_request(directory_link(*identity), *feed, std::move(target)));
}

asio::awaitable<Answer> social_respond_body(IdentityState* identity, SocialFeed* feed, std::string public_id,
                                            bool accept) {
  co_return answer_of(co_await social_respond(directory_link(*identity), *feed, std::move(public_id), accept));
}

asio::awaitable<Answer> social_remove_body(IdentityState* identity, SocialFeed* feed, std::string public_id) {
  co_return answer_of(co_await social_remove(directory_link(*identity), *feed, std::move(public_id)));
}

asio::awaitable<Answer> social_set_handle_body(IdentityState* identity, SocialFeed* feed, std::string handle) {
  co_return answer_of(co_await social_set_handle(directory_link(*identity), *feed, std::move(handle)));
}

asio::awaitable<Answer> social_invite_body(IdentityState* identity) {
  co_return answer_of(co_await social_invite(directory_link(*identity)));
}

asio::awaitable<Answer> social_redeem_body(IdentityState* identity, SocialFeed* feed, std::string code) {
  co_return answer_of(co_await social_redeem(directory_link(*identity), *feed, std::move(code)));
}

asio::awaitable<Answer> save_rider_name_body(IdentityState* identity, std::string given_name, std::string family_name,
                                             std::string country) {
  co_return answer_of(co_await save_rider_name(directory_link(*identity), std::move(given_name),
                                               std::move(family_name), std::move(country)));
}

// Stopping needs only the feed, neither the host nor the name that `social_start_body` was given.
asio::awaitable<Answer> social_stop_body(SocialFeed* feed) {
  social_stop(*feed);
  co_return Answer::of_value(nullptr);
}

asio::awaitable<Answer> leaderboard_body(IdentityState* identity, LeaderboardQuery query) {
  co_return value_of(co_await leaderboard(directory_link(*identity), std::move(query)));
}

// The feedback service is the build's, or the test setting's in the seams.
asio::awaitable<Answer> send_feedback_body(IdentityState* identity, FeedbackKind kind, std::string text,
                                           std::string screen, std::optional<std::string> road,
                                           std::optional<std::string> trainer) {
  // The braces fill the request by position, so this order must match the fields of
  // `FeedbackRequest`; three neighbouring texts could be swapped without a compile error.
  FeedbackRequest request{kind, std::move(text), std::move(screen), std::move(road), std::move(trainer)};
  // The settings are worked out at each call from the current seams' environment, and are a local
  // that lives in the frame until the delivery has been awaited.
  const FeedbackSettings settings = FeedbackSettings::built_in(current_seams().env);
  co_return value_of(co_await deliver_feedback(identity->http(), *identity->store(), std::move(request), settings));
}

// The poller outlives the call, so it holds shares of the feed and of the
// application's one host; a shell without a registered host gets its own.
asio::awaitable<Answer> social_start_body(webshell::AppHandle app, std::shared_ptr<SocialFeed> feed,
                                          std::string name) {
  // The registered host comes first; building another one is only the fallback when the share is
  // empty.
  auto host = app.state().share<SocialHost>();
  if (!host) host = application_social_host(app, runtime::Runtime::shared());
  social_start(feed, host, std::move(name));
  co_return Answer::of_value(nullptr);
}

// A feed without a snapshot is not a failure: the page gets null and has to expect it.
asio::awaitable<Answer> social_snapshot_body(SocialFeed* feed) {
  auto snapshot = social_snapshot(*feed);
  if (!snapshot) co_return Answer::of_value(nullptr);
  co_return value_of(*snapshot);
}

}  // namespace kestrun::client::command_bodies
