/*
 * Answers the page's route preview, footage time and route step commands by calling the route
 * editor and turning each result into an Answer. Starting a preview and reading a footage range
 * run as pool tasks, since both resolve the data directory and check the recipe path before the
 * real work; the coroutine only awaits the join. Speed, seek, check and stop act directly on the
 * RoutePreview they are handed. A path from the page passes check_project_recipe before anything
 * else uses it.
 */
#include "commands/bodies_preview.hpp"

#include "kestrun/client/app/asset_scope.hpp"
#include "kestrun/client/base/app_events.hpp"
#include "kestrun/client/route_editor/route_step.hpp"

namespace kestrun::client::command_bodies {

asio::awaitable<Answer> start_preview_body(webshell::AppHandle app, EditorState*, RoutePreview* preview, std::string path,
                                           double speed_kmh) {
  // The task owns its path and speed but holds preview as a bare pointer, so the RoutePreview must
  // outlive the task.
  auto task = on_pool([app, preview, path = std::move(path), speed_kmh]() -> expected<void, std::string> {
    auto data = app.paths().app_data_dir();
    if (!data) return unexpected(data.error().text());
    if (auto mine = check_project_recipe(*data, path); !mine) return unexpected(std::move(mine.error()));
    return start_preview(*preview, *data, path, speed_kmh, application_event_sink(app));
  });
  co_return joined_answer("start_preview", co_await task.join());
}

asio::awaitable<Answer> set_preview_speed_body(RoutePreview* preview, double speed_kmh) {
  co_return answer_of(set_preview_speed(*preview, speed_kmh));
}

asio::awaitable<Answer> seek_preview_body(RoutePreview* preview, double distance_m) {
  co_return answer_of(seek_preview(*preview, distance_m));
}

asio::awaitable<Answer> set_preview_check_body(RoutePreview* preview, bool on) {
  co_return answer_of(set_preview_check(*preview, on));
}

asio::awaitable<Answer> stop_preview_body(RoutePreview* preview) { co_return answer_of(stop_preview(*preview)); }

asio::awaitable<Answer> profile_range_body(webshell::AppHandle app, EditorState*, std::string path, Value recipe,
                                           double from_m, double to_m) {
  auto task = on_pool([app, path = std::move(path), recipe = std::move(recipe), from_m,
                       to_m]() -> expected<footage::TimeRange, std::string> {
    auto data = app.paths().app_data_dir();
    if (!data) return unexpected(data.error().text());
    if (auto mine = check_project_recipe(*data, path); !mine) return unexpected(std::move(mine.error()));
    // The recipe is the caller's own value, not one read from path here; only the path is checked
    // above.
    return profile_range(*data, path, recipe, from_m, to_m);
  });
  co_return joined_answer("profile_range", co_await task.join());
}

asio::awaitable<Answer> route_step_body(webshell::AppHandle app, EditorState*, std::string path) {
  // This must come before route_step, which takes path by move and leaves nothing to check.
  if (auto mine = check_project_recipe(app, path); !mine) co_return failure(std::move(mine.error()));
  // app is captured by value, so the callback stays usable while route_step is suspended.
  auto allow = [app](const std::filesystem::path& folder) { return allow_asset_directory(app, folder, true); };
  auto stepping = route_step(app, std::move(path), std::move(allow));
  co_return answer_of(co_await std::move(stepping));
}

}  // namespace kestrun::client::command_bodies
