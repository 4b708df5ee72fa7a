#include "commands/bodies_worlds.hpp"

namespace kestrun::client::command_bodies {

asio::awaitable<Answer> list_routes_body(RideSessionState* state) {
  auto task = on_pool([state] { return list_routes(*state, installed_catalogue_loader(), wall_now()); });
  co_return joined_answer("list_routes", co_await task.join());
}

asio::awaitable<Answer> group_board_body(RideSessionState* state) {
  auto task = on_pool([state] { return group_board(*state, installed_catalogue_loader(), wall_now()); });
  co_return joined_answer("group_board", co_await task.join());
}

// The world's bytes as they are stored, zero bytes for none; a failure as
// the rider's sentence.
asio::awaitable<Answer> load_world_body(RideSessionState*, std::string route_id) {
  auto task = on_pool([route_id = std::move(route_id)] { return load_world(installed_catalogue_loader(), route_id); });
  auto joined = co_await task.join();
  if (!joined) {
    co_return Answer::of_error(wire::to_value(start_failure("load_world did not finish: " + joined.error().text())));
  }
  if (!*joined) co_return Answer::of_error(wire::to_value(start_failure(joined->error())));
  co_return Answer::of_bytes(std::move(**joined).value_or(std::string()));
}

}  // namespace kestrun::client::command_bodies
