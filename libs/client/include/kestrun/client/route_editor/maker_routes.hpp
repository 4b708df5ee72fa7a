// The route maker's routes at the directory, steered from the route
// editor: the list joined with this computer's projects by their upload
// side files, one action on a route, and a project's recipe sent again.
// Each runs its directory work to the end on the calling thread.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kestrun/client/online/directory.hpp"
#include "kestrun/client/online/filmed_route_service.hpp"
#include "kestrun/expected.hpp"
#include "kestrun/runtime/runtime.hpp"

namespace kestrun::client {

// Route id to recipe path of every project whose upload side file reads;
// of two projects naming one route, the later in folder order.
std::map<std::string, std::string> uploaded_route_paths(const std::filesystem::path& data);

// The action's own word; "malformed" for any other text.
expected<RouteAction, std::string> route_action_of(std::string_view text);

expected<ServerRoutesView, std::string> list_server_routes(const std::filesystem::path& data, const DirectoryLink& link,
                                                           runtime::Runtime& runtime);

expected<ServerRouteView, std::string> act_on_server_route(const DirectoryLink& link, std::string route_id,
                                                           RouteAction action, std::optional<std::string> path,
                                                           runtime::Runtime& runtime);

// "unknown_route" for a project never uploaded and "unreadable" for a
// recipe that does not read, both before any request.
expected<ServerRouteView, std::string> update_server_route(const DirectoryLink& link,
                                                           const std::filesystem::path& recipe,
                                                           runtime::Runtime& runtime);

}  // namespace kestrun::client
