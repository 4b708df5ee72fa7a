// The command bodies of the route list, the group board, the world files
// and the filmed routes:
// each takes its row's decoded parameters and answers as the page gets it.
#pragma once

#include "commands/parameters.hpp"
#include "kestrun/client/ride/ride_session.hpp"
#include "kestrun/client/ride/start_failure.hpp"
#include "kestrun/client/worlds/route_catalogue.hpp"

namespace kestrun::client::command_bodies {

asio::awaitable<Answer> list_routes_body(RideSessionState* state);
asio::awaitable<Answer> group_board_body(RideSessionState* state);
asio::awaitable<Answer> load_world_body(RideSessionState*, std::string route_id);
asio::awaitable<Answer> load_filmed_route_body(webshell::AppHandle app, std::string route_id);
asio::awaitable<Answer> load_filmed_still_body(std::string route_id);
asio::awaitable<Answer> load_server_filmed_route_body(webshell::AppHandle app, std::string slug);

}  // namespace kestrun::client::command_bodies
