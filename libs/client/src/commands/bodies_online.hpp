// The command bodies of the sign-in, the linked services, usage analytics,
// feedback, the leaderboard, progression and the social rows: each takes its
// row's decoded parameters and answers as the page gets it.
#pragma once

#include "commands/parameters.hpp"
#include "kestrun/client/app/initial_state.hpp"
#include "kestrun/client/app/setup.hpp"
#include "kestrun/client/app/upload_hook.hpp"
#include "kestrun/client/online/feedback.hpp"
#include "kestrun/client/online/footfall.hpp"
#include "kestrun/client/online/garmin.hpp"
#include "kestrun/client/online/identity.hpp"
#include "kestrun/client/online/identity_commands.hpp"
#include "kestrun/client/online/leaderboards.hpp"
#include "kestrun/client/online/progression.hpp"
#include "kestrun/client/online/social_commands.hpp"
#include "kestrun/client/online/social_feed.hpp"
#include "kestrun/client/online/strava.hpp"
#include "kestrun/client/ride/ride_session.hpp"
#include "kestrun/client/store/revealed.hpp"

namespace kestrun::client::command_bodies {

// The footfall rows answer directly, without a coroutine, so they run on the caller's thread and
// should not be given work that waits. Of the four, only this one can answer with a failure.
Answer set_footfall_sharing_body(Footfall* footfall, bool on);
Answer footfall_sharing_body(Footfall* footfall);
// The report is taken by value and moved onward, as is the client below, so the caller may hand
// over a temporary.
Answer report_footfall_body(Footfall* footfall, FootfallReport report);
Answer begin_footfall_body(Footfall* footfall, FootfallClient client);
// From here on the rows are coroutines that start only when awaited or spawned. The raw pointers
// are borrowed and dereferenced without a null test, so the application's state must outlive every
// pending call.
asio::awaitable<Answer> identity_status_body(IdentityState* identity);
// The window is shared rather than borrowed, because it could otherwise close and be destroyed
// during the wait.
asio::awaitable<Answer> begin_sign_in_body(std::shared_ptr<ShellWindow> window, IdentityState* identity);
asio::awaitable<Answer> cancel_sign_in_body(IdentityState* identity);
asio::awaitable<Answer> end_sign_in_body(IdentityState* identity);
asio::awaitable<Answer> open_session_body(webshell::AppHandle app, IdentityState* identity, RideSessionState*);
asio::awaitable<Answer> open_download_body(webshell::AppHandle, IdentityState* identity);
asio::awaitable<Answer> strava_status_body(IdentityState* identity);
// The handle is not used by the body; the identity alone is enough to connect. The same goes for
// Garmin.
asio::awaitable<Answer> connect_strava_body(webshell::AppHandle, IdentityState* identity);
asio::awaitable<Answer> disconnect_strava_body(IdentityState* identity);
asio::awaitable<Answer> garmin_status_body(IdentityState* identity);
asio::awaitable<Answer> connect_garmin_body(webshell::AppHandle, IdentityState* identity);
asio::awaitable<Answer> disconnect_garmin_body(IdentityState* identity);
asio::awaitable<Answer> social_search_body(IdentityState* identity, std::string prefix);
asio::awaitable<Answer> social_request_body(IdentityState* identity, SocialFeed* feed, RequestTarget target);
// One row serves both replies: `accept` true takes the request, false turns it down.
asio::awaitable<Answer> social_respond_body(IdentityState* identity, SocialFeed* feed, std::string public_id,
                                            bool accept);
asio::awaitable<Answer> social_remove_body(IdentityState* identity, SocialFeed* feed, std::string public_id);
asio::awaitable<Answer> social_set_handle_body(IdentityState* identity, SocialFeed* feed, std::string handle);
asio::awaitable<Answer> social_invite_body(IdentityState* identity);
asio::awaitable<Answer> social_redeem_body(IdentityState* identity, SocialFeed* feed, std::string code);
// Three texts of the same type follow each other, so a caller that swaps them still compiles; the
// order is given name, family name, country.
asio::awaitable<Answer> save_rider_name_body(IdentityState* identity, std::string given_name, std::string family_name,
                                             std::string country);
asio::awaitable<Answer> social_stop_body(SocialFeed* feed);
asio::awaitable<Answer> leaderboard_body(IdentityState* identity, LeaderboardQuery query);
asio::awaitable<Answer> progress_status_body(IdentityState* identity);
asio::awaitable<Answer> items_status_body(IdentityState* identity, RevealedItems* revealed);
asio::awaitable<Answer> mark_revealed_body(IdentityState* identity, RevealedItems* revealed, std::string item_id);
// The item's id comes last and is moved into the purchase.
asio::awaitable<Answer> purchase_item_body(IdentityState* identity, ItemPurchases* purchases, RevealedItems* revealed,
                                           std::string item_id);
// Reads the last ride from the session and the progress from the directory, and therefore needs
// both states.
asio::awaitable<Answer> ride_earned_body(RideSessionState* ride, IdentityState* identity, RideEarnedState* earned);
// Road and trainer are optional, and an absent one is passed on as absent, not as an empty text.
asio::awaitable<Answer> send_feedback_body(IdentityState* identity, FeedbackKind kind, std::string text,
                                           std::string screen, std::optional<std::string> road,
                                           std::optional<std::string> trainer);
// The feed is shared here, unlike in the other social rows: what is started goes on after the
// answer, so a borrowed pointer would not do.
asio::awaitable<Answer> social_start_body(webshell::AppHandle app, std::shared_ptr<SocialFeed> feed,
                                          std::string name);
// Answers null while there is no snapshot, and does so without waiting for one.
asio::awaitable<Answer> social_snapshot_body(SocialFeed* feed);

}  // namespace kestrun::client::command_bodies
