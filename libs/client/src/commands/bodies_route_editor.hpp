// The command bodies of route-maker access, the recipe commands, new
// routes from footage and the world editor's refusal: each takes its row's
// decoded parameters and answers as the page gets it.
#pragma once

#include "commands/parameters.hpp"
#include "kestrun/client/online/identity.hpp"
#include "kestrun/client/route_editor/edit_layer.hpp"
#include "kestrun/client/route_editor/editor.hpp"

namespace kestrun::client::command_bodies {

// Both pointers are dereferenced without a test, so the caller must pass managed state.
asio::awaitable<Answer> route_editor_available_body(EditorState* editor, IdentityState* identity);
asio::awaitable<Answer> editor_available_body(EditorState* editor);

// Drafting and editing work on values alone and run in the calling coroutine; neither takes a path
// or the app.
asio::awaitable<Answer> draft_recipe_body(EditorState*, Value reading);
asio::awaitable<Answer> edit_recipe_body(EditorState*, Value recipe, Value edit);
asio::awaitable<Answer> save_recipe_body(webshell::AppHandle app, EditorState*, std::string path, Value recipe);
// Besides the project, loading opens files to the page through the asset scope, which is why it
// needs the app.
asio::awaitable<Answer> load_recipe_body(webshell::AppHandle app, EditorState*, std::string path);

// For this command, video_parts and new_route, path is the video the rider picked. From hash_route
// down to footage_upload_progress it is the project's recipe instead.
asio::awaitable<Answer> read_video_body(webshell::AppHandle app, EditorState*, std::string path);
asio::awaitable<Answer> video_parts_body(webshell::AppHandle app, EditorState*, std::string path);
asio::awaitable<Answer> new_route_body(webshell::AppHandle app, EditorState*, std::string path);
asio::awaitable<Answer> hash_route_body(webshell::AppHandle app, EditorState*, std::string path);
// path names the recipe and chosen the video; swapping them compiles but fails the checks.
asio::awaitable<Answer> find_video_body(webshell::AppHandle app, EditorState*, std::string path, std::string chosen);
asio::awaitable<Answer> upload_route_footage_body(webshell::AppHandle app, EditorState*, std::string path);
// Answers with an empty value, not a failure, when there is no progress to report.
asio::awaitable<Answer> footage_upload_progress_body(webshell::AppHandle app, EditorState*, std::string path);

asio::awaitable<Answer> server_routes_body(webshell::AppHandle app, EditorState*);
asio::awaitable<Answer> server_route_body(webshell::AppHandle app, EditorState*, std::string route_id,
                                          std::optional<std::string> path);
// action is text from the page; a name that is not known fails before any work is queued.
asio::awaitable<Answer> server_route_action_body(webshell::AppHandle app, EditorState*, std::string route_id,
                                                 std::string action, std::optional<std::string> path);
// Needs an accepted recipe path and a managed identity, checked in that order.
asio::awaitable<Answer> update_server_route_body(webshell::AppHandle app, EditorState*, std::string path);

// Needs the data directory but no identity, unlike server_routes.
asio::awaitable<Answer> your_routes_body(webshell::AppHandle app, EditorState*);
asio::awaitable<Answer> process_check_body(webshell::AppHandle app, EditorState*, Value recipe, Value reading);
// Also opens the finish still to the page before answering, and fails if that is refused.
asio::awaitable<Answer> finish_state_body(webshell::AppHandle app, EditorState*, std::string path);

// After the world editor's arguments decoded: the catalogue's sentence
// when it does not load, else `refusal`.
asio::awaitable<Answer> world_editor_refusal(std::string_view refusal);

}  // namespace kestrun::client::command_bodies
