// The command bodies of the route preview, its footage times and the
// route step.
#pragma once

#include "commands/parameters.hpp"
#include "kestrun/client/route_editor/editor.hpp"
#include "kestrun/client/route_editor/preview.hpp"

namespace kestrun::client::command_bodies {

// Fails without starting anything when the data directory cannot be resolved or path is not
// accepted as a project's recipe.
asio::awaitable<Answer> start_preview_body(webshell::AppHandle app, EditorState*, RoutePreview* preview, std::string path,
                                           double speed_kmh);
asio::awaitable<Answer> set_preview_speed_body(RoutePreview* preview, double speed_kmh);
// Like the speed, check and stop commands, this dereferences preview in the calling coroutine, so
// the pointer must not be null.
asio::awaitable<Answer> seek_preview_body(RoutePreview* preview, double distance_m);
asio::awaitable<Answer> set_preview_check_body(RoutePreview* preview, bool on);
asio::awaitable<Answer> stop_preview_body(RoutePreview* preview);
// Takes the recipe beside its path, so the range is worked out from the value passed in.
asio::awaitable<Answer> profile_range_body(webshell::AppHandle app, EditorState*, std::string path, Value recipe,
                                           double from_m, double to_m);
asio::awaitable<Answer> route_step_body(webshell::AppHandle app, EditorState*, std::string path);

}  // namespace kestrun::client::command_bodies
