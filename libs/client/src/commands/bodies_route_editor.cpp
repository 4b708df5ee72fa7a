/*
 * Runs the route maker's commands: recipes, new routes from footage, uploads, and routes held by
 * the directory. Most bodies move their parameters into a pool task, which resolves the data
 * directory, checks the path, finds the identity where the directory is needed, and only then does
 * the work. The first failing step ends the task with its text as the error, and the coroutine
 * turns the joined result into an Answer. Paths come in two kinds: a project's recipe goes through
 * check_project_recipe, and a file the rider picked through check_chosen_file. A few short calls
 * run in the coroutine itself.
 */
#include "commands/bodies_route_editor.hpp"

#include "kestrun/client/app/asset_scope.hpp"
#include "kestrun/client/base/app_events.hpp"
#include "kestrun/client/ride/world_catalogue.hpp"
#include "kestrun/client/route_editor/footage_upload.hpp"
#include "kestrun/client/route_editor/new_route.hpp"
#include "kestrun/client/route_editor/project_status.hpp"
#include "kestrun/client/route_editor/maker_routes.hpp"
#include "kestrun/client/route_editor/recipe_commands.hpp"

namespace kestrun::client::command_bodies {

namespace fs = std::filesystem;

// Needs both the editor state and the identity and may suspend, unlike editor_available_body,
// which reads a single flag.
asio::awaitable<Answer> route_editor_available_body(EditorState* editor, IdentityState* identity) {
  co_return Answer::of_value(Value(co_await route_editor_available(*editor, *identity)));
}

// Reads the flag with one load() and answers at once; the identity plays no part.
asio::awaitable<Answer> editor_available_body(EditorState* editor) {
  co_return Answer::of_value(Value(editor->editor.load()));
}

asio::awaitable<Answer> draft_recipe_body(EditorState*, Value reading) { co_return answer_of(draft_recipe(reading)); }

// The recipe comes in as a value and the edited one goes back in the answer. No path is passed, so
// writing the result to a file is left to save_recipe_body.
asio::awaitable<Answer> edit_recipe_body(EditorState*, Value recipe, Value edit) {
  co_return answer_of(edit_recipe(recipe, edit));
}

asio::awaitable<Answer> save_recipe_body(webshell::AppHandle app, EditorState*, std::string path, Value recipe) {
  auto task = on_pool([app, path = std::move(path),
                       recipe = std::move(recipe)]() -> expected<footage::Recipe, std::string> {
    // The check comes first so that a refused path never reaches save_recipe.
    if (auto mine = check_project_recipe(app, path); !mine) return unexpected(std::move(mine.error()));
    return save_recipe(path, recipe);
  });
  co_return joined_answer("save_recipe", co_await task.join());
}

asio::awaitable<Answer> load_recipe_body(webshell::AppHandle app, EditorState*, std::string path) {
  auto task = on_pool([app, path = std::move(path)]() -> expected<RouteProject, std::string> {
    auto data = app.paths().app_data_dir();
    if (!data) return unexpected(data.error().text());
    if (auto mine = check_project_recipe(*data, path); !mine) return unexpected(std::move(mine.error()));
    // The callback borrows the task's own app by reference, which is valid only until the task
    // returns, so load_recipe must call it during the call and not keep it.
    return load_recipe(*data, path, [&app](const std::filesystem::path& file) { return allow_asset_file(app, file); });
  });
  co_return joined_answer("load_recipe", co_await task.join());
}

asio::awaitable<Answer> read_video_body(webshell::AppHandle app, EditorState*, std::string path) {
  auto task = on_pool([app, path = std::move(path)]() -> expected<footage::VideoReading, std::string> {
    // The video is not part of a project yet, so it is held to the rule for chosen files and not
    // the one for recipes.
    if (auto chosen = check_chosen_file(app, path); !chosen) return unexpected(std::move(chosen.error()));
    return read_new_route_video(path);
  });
  co_return joined_answer("read_video", co_await task.join());
}

asio::awaitable<Answer> video_parts_body(webshell::AppHandle app, EditorState*, std::string path) {
  // Only the video's folder is listed, so it runs here.
  if (auto chosen = check_chosen_file(app, path); !chosen) co_return failure(std::move(chosen.error()));
  // The callback refers to this coroutine's app; there is no suspension between here and the
  // result, so the reference holds.
  co_return answer_of(
      list_video_parts(path, [&app](const std::filesystem::path& file) { return allow_asset_file(app, file); }));
}

asio::awaitable<Answer> new_route_body(webshell::AppHandle app, EditorState*, std::string path) {
  auto task = on_pool([app, path = std::move(path)]() -> expected<NewRouteReply, std::string> {
    auto data = app.paths().app_data_dir();
    if (!data) return unexpected(data.error().text());
    // Uses the data directory resolved above, which new_route_task needs as well, so it is looked
    // up once.
    if (auto chosen = check_chosen_file(app.asset_scope(), *data, path); !chosen) {
      return unexpected(std::move(chosen.error()));
    }
    // The date is taken when the task runs and is in UTC, so it can differ from the rider's
    // calendar: at 20:00 in a zone five hours behind UTC it is already 01:00 the next day.
    return new_route_task(*data, path, today_utc_date());
  });
  co_return joined_answer("new_route", co_await task.join());
}

asio::awaitable<Answer> hash_route_body(webshell::AppHandle app, EditorState*, std::string path) {
  auto task = on_pool([app, path = std::move(path)]() -> expected<footage::Recipe, std::string> {
    auto data = app.paths().app_data_dir();
    if (!data) return unexpected(data.error().text());
    if (auto mine = check_project_recipe(*data, path); !mine) return unexpected(std::move(mine.error()));
    // The event sink gives the call a way to send application events while the page still waits
    // for the finished recipe.
    return hash_route_footage(*data, path, application_event_sink(app));
  });
  co_return joined_answer("hash_route", co_await task.join());
}

// Takes two paths under different rules: path must be a project's recipe, chosen a file the rider
// picked. The recipe is checked first, so when both are wrong the answer carries the recipe's
// error.
asio::awaitable<Answer> find_video_body(webshell::AppHandle app, EditorState*, std::string path, std::string chosen) {
  auto task = on_pool([app, path = std::move(path), chosen = std::move(chosen)]() -> expected<FileLink, std::string> {
    auto data = app.paths().app_data_dir();
    if (!data) return unexpected(data.error().text());
    if (auto mine = check_project_recipe(*data, path); !mine) return unexpected(std::move(mine.error()));
    if (auto picked = check_chosen_file(app.asset_scope(), *data, chosen); !picked) {
      return unexpected(std::move(picked.error()));
    }
    return find_route_video(*data, path, chosen, application_event_sink(app));
  });
  co_return joined_answer("find_video", co_await task.join());
}

asio::awaitable<Answer> upload_route_footage_body(webshell::AppHandle app, EditorState*, std::string path) {
  auto task = on_pool([app, path = std::move(path)]() -> expected<RouteUploadProgress, std::string> {
    auto data = app.paths().app_data_dir();
    if (!data) return unexpected(data.error().text());
    if (auto mine = check_project_recipe(*data, path); !mine) return unexpected(std::move(mine.error()));
    // try_get gives null when no identity is managed. That is reported as an upload failure's
    // text, not as the bare word route_maker_link returns, so the two sign-in errors are built
    // separately.
    auto* identity = app.state().try_get<IdentityState>();
    if (identity == nullptr) return unexpected(UploadFailure::directory(DirectoryError::sign_in()).text());
    return upload_route_footage(*data, path, directory_link(*identity), runtime::Runtime::shared(),
                                application_event_sink(app));
  });
  co_return joined_answer("upload_route_footage", co_await task.join());
}

asio::awaitable<Answer> footage_upload_progress_body(webshell::AppHandle app, EditorState*, std::string path) {
  // The optional sits inside the expected, so having no progress to report is a success with an
  // empty value, while a refused path is an error.
  auto task = on_pool([app, path = std::move(path)]() -> expected<std::optional<RouteUploadProgress>, std::string> {
    if (auto mine = check_project_recipe(app, path); !mine) return unexpected(std::move(mine.error()));
    return footage_upload_progress(path);
  });
  co_return joined_answer("footage_upload_progress", co_await task.join());
}

namespace {

// The directory as the route maker's task reaches it; "sign_in" with no
// identity managed.
expected<DirectoryLink, std::string> route_maker_link(const webshell::AppHandle& app) {
  auto* identity = app.state().try_get<IdentityState>();
  // This text becomes the error of each task that asks for the link, so changing it changes what
  // those commands report.
  if (identity == nullptr) return unexpected(std::string("sign_in"));
  return directory_link(*identity);
}

// The callback copies app, so it can outlive the reference passed in here, unlike the callbacks
// that capture app by reference.
AllowAsset page_asset_scope(const webshell::AppHandle& app) {
  return [app](const fs::path& path) { return allow_asset_file(app, path); };
}

}  // namespace

asio::awaitable<Answer> server_routes_body(webshell::AppHandle app, EditorState*) {
  auto task = on_pool([app]() -> expected<ServerRoutesView, std::string> {
    auto data = app.paths().app_data_dir();
    if (!data) return unexpected(data.error().text());
    // The link is asked for after the data directory, so a directory path error wins over a
    // missing identity.
    auto link = route_maker_link(app);
    if (!link) return unexpected(std::move(link.error()));
    return list_server_routes(*data, *link, runtime::Runtime::shared());
  });
  co_return joined_answer("server_routes", co_await task.join());
}

asio::awaitable<Answer> server_route_body(webshell::AppHandle app, EditorState*, std::string route_id,
                                          std::optional<std::string> path) {
  // The lambda is mutable because it moves its captured strings into the fetch; it can therefore
  // run only once with its values intact.
  auto task = on_pool([app, route_id = std::move(route_id), path = std::move(path)]() mutable {
    // block_on holds this thread until the fetch coroutine finishes, so it belongs in the pool
    // task and not in the body's own coroutine.
    return runtime::Runtime::shared().block_on(fetch_route_for_task(app, std::move(route_id), std::move(path)));
  });
  co_return joined_answer("server_route", co_await task.join());
}

asio::awaitable<Answer> server_route_action_body(webshell::AppHandle app, EditorState*, std::string route_id,
                                                 std::string action, std::optional<std::string> path) {
  // The action's name is resolved before any task starts, so an unknown name fails at once without
  // needing an identity. The task then carries the resolved action, not the text.
  auto chosen = route_action_of(action);
  if (!chosen) co_return failure(std::move(chosen.error()));
  auto task = on_pool([app, route_id = std::move(route_id), action = *chosen,
                       path = std::move(path)]() mutable -> expected<ServerRouteView, std::string> {
    auto link = route_maker_link(app);
    if (!link) return unexpected(std::move(link.error()));
    return act_on_server_route(*link, std::move(route_id), action, std::move(path), runtime::Runtime::shared());
  });
  co_return joined_answer("server_route_action", co_await task.join());
}

asio::awaitable<Answer> update_server_route_body(webshell::AppHandle app, EditorState*, std::string path) {
  auto task = on_pool([app, path = std::move(path)]() -> expected<ServerRouteView, std::string> {
    // Checks the recipe before looking for the identity, so a refused path is reported even when
    // nobody is signed in.
    if (auto mine = check_project_recipe(app, path); !mine) return unexpected(std::move(mine.error()));
    auto link = route_maker_link(app);
    if (!link) return unexpected(std::move(link.error()));
    return update_server_route(*link, path, runtime::Runtime::shared());
  });
  co_return joined_answer("update_server_route", co_await task.join());
}

asio::awaitable<Answer> your_routes_body(webshell::AppHandle app, EditorState*) {
  auto task = on_pool([app]() -> expected<std::vector<RouteBakeStatus>, std::string> {
    auto data = app.paths().app_data_dir();
    if (!data) return unexpected(data.error().text());
    return route_rows(*data);
  });
  auto joined = co_await task.join();
  // The join result has two layers: an error here means the task itself did not finish, while the
  // next line handles a finished task whose own result is an error.
  if (!joined) co_return failure("your_routes did not finish: " + joined.error().text());
  if (!*joined) co_return failure(std::move(joined->error()));
  // The first star opens the join, the second the task's result. Picture addresses are added after
  // the task has ended, with a callback that opens the picture files to the page.
  co_return value_of(route_picture_urls(std::move(**joined), page_asset_scope(app)));
}

// Runs in the coroutine with no pool task. Recipe and reading arrive as values, so there is no
// path to check, but the data directory is still required.
asio::awaitable<Answer> process_check_body(webshell::AppHandle app, EditorState*, Value recipe, Value reading) {
  auto data = app.paths().app_data_dir();
  if (!data) co_return failure(data.error().text());
  co_return answer_of(process_check(*data, recipe, reading));
}

asio::awaitable<Answer> finish_state_body(webshell::AppHandle app, EditorState*, std::string path) {
  auto task = on_pool([app, path = std::move(path)]() -> expected<FinishStateView, std::string> {
    auto data = app.paths().app_data_dir();
    if (!data) return unexpected(data.error().text());
    if (auto mine = check_project_recipe(*data, path); !mine) return unexpected(std::move(mine.error()));
    return read_finish_state(*data, path);
  });
  auto joined = co_await task.join();
  if (!joined) co_return failure("finish_state did not finish: " + joined.error().text());
  if (!*joined) co_return failure(std::move(joined->error()));
  // This must run before the view is moved into serialize below. Its failure replaces the whole
  // answer, so the page never gets a state whose still it was refused.
  if (auto allowed = allow_finish_still(**joined, page_asset_scope(app)); !allowed) {
    co_return failure(std::move(allowed.error()));
  }
  // An Answer carries a Value, so the view is written as text and parsed back into one. Either
  // step can fail, and each has its own error exit.
  auto text = FinishStateView::serialize(std::move(**joined));
  if (!text) co_return failure(std::move(text.error()));
  auto value = wire::parse_value(*text);
  if (!value) co_return failure(value.error().text());
  co_return Answer::of_value(std::move(*value));
}

// Every exit is a failure: the join's error, the catalogue's error, or the refusal itself. The
// refusal is a view read after the suspension, so the text behind it must live until the coroutine
// ends.
asio::awaitable<Answer> world_editor_refusal(std::string_view refusal) {
  // The catalogue is loaded only to learn whether it loads; its contents are dropped.
  auto task = on_pool([] { return editor_catalogue(); });
  auto joined = co_await task.join();
  if (!joined) co_return failure(joined.error().text());
  if (!*joined) co_return failure(std::move(joined->error()));
  co_return failure(std::string(refusal));
}

}  // namespace kestrun::client::command_bodies
