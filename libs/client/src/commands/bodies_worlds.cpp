#include "commands/bodies_worlds.hpp"

#include "kestrun/client/app/asset_scope.hpp"
#include "kestrun/client/app/upload_hook.hpp"
#include "kestrun/client/online/filmed_route_service.hpp"
#include "kestrun/client/worlds/filmed.hpp"
#include "kestrun/client/worlds/video_host.hpp"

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

// The catalogue route's video; the folders of its local files are opened
// to the page on the way.
asio::awaitable<Answer> load_filmed_route_body(webshell::AppHandle app, std::string route_id) {
  auto task = on_pool([app, route_id = std::move(route_id)] {
    const AllowAssetFolder allow = [&app](const std::filesystem::path& folder) {
      return allow_asset_directory(app, folder, true);
    };
    return load_filmed_route(installed_catalogue_loader(), route_id, allow, video_host());
  });
  auto joined = co_await task.join();
  if (!joined) {
    co_return Answer::of_error(wire::to_value(start_failure("load_filmed_route did not finish: " + joined.error().text())));
  }
  co_return answer_of(std::move(*joined));
}

// The still's bytes as they are stored, zero bytes for none.
asio::awaitable<Answer> load_filmed_still_body(std::string route_id) {
  auto task = on_pool([route_id = std::move(route_id)] { return load_filmed_still(installed_catalogue_loader(), route_id); });
  auto joined = co_await task.join();
  if (!joined) co_return failure("load_filmed_still did not finish: " + joined.error().text());
  if (!*joined) co_return failure(std::move(joined->error()));
  co_return Answer::of_bytes(std::move(**joined));
}

// The route maker's route on the video host. The network reads wait on the
// HTTPS client's own blocking pool, never on an io thread.
asio::awaitable<Answer> load_server_filmed_route_body(webshell::AppHandle app, std::string slug) {
  ServerVideoSources sources;
  sources.fetch_route_video = [app](std::string route_id) { return fetch_route_video_for_task(app, std::move(route_id)); };
  sources.http = application_http();
  auto task = runtime::Runtime::shared().spawn(server_route_video_task(std::move(sources), std::move(slug)));
  auto joined = co_await task.join();
  if (!joined) co_return Answer::of_error(wire::to_value(error_sentence(ROUTE_BUSY_SENTENCE, joined.error().text())));
  co_return answer_of(std::move(*joined));
}

}  // namespace kestrun::client::command_bodies
