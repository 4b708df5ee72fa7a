// The command bodies of the ride history and the rides room: each takes its
// row's decoded parameters and answers as the page gets it.
#pragma once

#include "commands/parameters.hpp"
#include "kestrun/client/online/identity.hpp"
#include "kestrun/client/ride/ride_session.hpp"
#include "kestrun/client/store/pending_deletes.hpp"
#include "kestrun/client/store/ride_history.hpp"
#include "kestrun/client/store/ride_import.hpp"
#include "kestrun/client/store/ride_list.hpp"

namespace kestrun::client::command_bodies {

asio::awaitable<Answer> list_rides_body(RideSessionState* state);
asio::awaitable<Answer> ride_samples_body(RideSessionState* state, std::int64_t ride_id);
asio::awaitable<Answer> save_tcx_body(RideSessionState* state, std::int64_t ride_id);
asio::awaitable<Answer> list_your_rides_body(RideSessionState* state, IdentityState* identity,
                                             PendingDeletes* deletes);
asio::awaitable<Answer> delete_ride_everywhere_body(RideSessionState* state, IdentityState* identity,
                                                    PendingDeletes* deletes, std::string uid);
asio::awaitable<Answer> import_ride_body(webshell::AppHandle app, IdentityState* identity, std::string path);

}  // namespace kestrun::client::command_bodies
