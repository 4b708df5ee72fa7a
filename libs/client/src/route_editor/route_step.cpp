/*
 * Builds the reply for a recipe's route step, with the filmed video where there is one. route_step
 * checks the recipe path and then takes one of two ways. A path without a server route id is read
 * from its folder by route_step_from_folder, off the coroutine's thread. A path with one goes
 * through fetch_layers_for_task, which gathers the identity and the time, to
 * fetch_route_package_for_preview, which downloads and parses the package. Both ways end in a
 * RouteStepReply or an error text.
 */
#include "kestrun/client/route_editor/route_step.hpp"

#include <chrono>
#include <utility>

#include "kestrun/client/online/filmed_route_service.hpp"
#include "kestrun/client/route_editor/package_store.hpp"
#include "kestrun/client/route_editor/project.hpp"
#include "kestrun/footage_bake/bake_report.hpp"
#include "kestrun/footage_bake/route_files.hpp"
#include "kestrun/runtime/runtime.hpp"

namespace kestrun::client {

namespace fs = std::filesystem;

// The last field of the reply, the renewal time, stays empty on this way; the server way fills it.
// A folder with just one of master and layers counts as not filmed, and the reply then carries the
// route step alone.
expected<RouteStepReply, std::string> route_step_from_folder(const fs::path& recipe, const AllowAssetFolder& allow) {
  auto baked = footage_bake::route_bake_status(recipe);
  if (!baked) return unexpected(std::move(baked.error()));
  auto route = footage_bake::recipe_stem(recipe);
  if (!route) return unexpected(std::move(route.error()));
  RouteStepReply reply{std::move(baked->package.route_step), std::nullopt, std::nullopt};
  if (baked->master && baked->layers) {
    // The folder has to be allowed before its asset URLs go out. A refusal fails the whole reply,
    // route step included.
    if (auto allowed = allow(baked->master->parent_path()); !allowed) return unexpected(std::move(allowed.error()));
    reply.filmed = RouteVideo{route->name, std::move(baked->package.camera_track), asset_url(*baked->master),
                              asset_url(*baked->layers), std::move(baked->heights)};
  }
  return reply;
}

asio::awaitable<expected<RouteStepReply, std::string>> fetch_route_package_for_preview(PreviewRouteInputs inputs,
                                                                                       DirectoryLink link,
                                                                                       std::optional<std::uint64_t> now_s) {
  auto asking = fetch_route_video(link, inputs.route_id);
  auto answer = co_await std::move(asking);
  if (!answer) co_return unexpected(std::move(answer.error()));
  auto downloading = download_route_package(link.http, inputs.data, inputs.route_id, *answer);
  auto files = co_await std::move(downloading);
  if (!files) co_return unexpected(std::move(files.error()));
  auto package = footage_bake::read_route_package(inputs.recipe, (*files)[0], (*files)[1]);
  if (!package) co_return unexpected(std::move(package.error()));

  auto listing = fetch_video_host_text(link.http, answer->url, MASTER_PLAYLIST_BYTE_LIMIT, std::chrono::seconds(120));
  auto master = co_await std::move(listing);
  std::vector<std::uint32_t> levels;
  // A playlist that could not be fetched is no error: levels stays empty and the video is still
  // offered.
  if (master) levels = footage_bake::read_hls_resolution(*master);

  // The stem is tested for its error alone. The video takes its name from the route id here, where
  // the folder way uses the stem's name.
  if (auto route = footage_bake::recipe_stem(inputs.recipe); !route) co_return unexpected(std::move(route.error()));
  RouteVideo filmed{inputs.route_id, std::move(package->camera_track), answer->url,
                    filmed_sibling_url(answer->url, "layers.mp4"), std::move(levels)};
  co_return RouteStepReply{std::move(package->route_step), std::move(filmed),
                           renew_in_s(answer->expires_at_s, now_s.value_or(0))};
}

asio::awaitable<expected<RouteStepReply, std::string>> fetch_layers_for_task(webshell::AppHandle app,
                                                                             PreviewRouteInputs inputs) {
  auto* identity = app.state().try_get<IdentityState>();
  if (identity == nullptr) co_return unexpected(std::string("unreachable"));
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  std::optional<std::uint64_t> now_s;
  // A clock before the epoch leaves now_s empty, since a negative count cast to unsigned would
  // turn into a huge time.
  if (since_epoch.count() >= 0) {
    now_s = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  }
  auto fetching =
      fetch_route_package_for_preview(std::move(inputs), DirectoryLink{*identity, session_url(), identity->http()}, now_s);
  co_return co_await std::move(fetching);
}

asio::awaitable<expected<RouteStepReply, std::string>> route_step(webshell::AppHandle app, fs::path recipe,
                                                                  AllowAssetFolder allow) {
  if (auto checked = check_recipe_path(recipe); !checked) co_return unexpected(std::move(checked.error()));
  auto route_id = server_package_route_id(recipe);
  if (!route_id) {
    auto reading = runtime::Runtime::shared().spawn_blocking(
        [recipe, allow = std::move(allow)] { return route_step_from_folder(recipe, allow); });
    auto joined = co_await reading.join();
    // Two layers can fail: the join, when the task did not finish, and the result inside it, which
    // carries the folder's own error.
    if (!joined) co_return unexpected("route_step did not finish: " + joined.error().text());
    co_return std::move(*joined);
  }
  auto data = app.paths().app_data_dir();
  if (!data) co_return unexpected(data.error().text());
  auto fetching = fetch_layers_for_task(app, PreviewRouteInputs{*data, std::move(recipe), std::move(*route_id)});
  co_return co_await std::move(fetching);
}

}  // namespace kestrun::client
