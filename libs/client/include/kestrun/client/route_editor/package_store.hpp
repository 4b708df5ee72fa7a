// Where a route's package files come from for its preview and route step:
// the route folder itself, or a copy of the route's package from the video
// host kept in "server-packages" of the data directory.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kestrun/client/online/filmed_routes.hpp"
#include "kestrun/expected.hpp"
#include "kestrun/transport/http.hpp"

namespace kestrun::client {

// Camera track, light report and ride profile, in that order.
using PackageFiles = std::array<std::filesystem::path, 3>;

inline constexpr char PREVIEW_UNAVAILABLE[] = "preview_unavailable";
inline constexpr char PREVIEW_PUBLISHED[] = "preview_published";

// The route folder's files, unless its camera track is missing and the
// route's newest downloaded package stands in; a recipe path that does not
// split answers its text.
expected<PackageFiles, std::string> locate_preview_package(const std::filesystem::path& data,
                                                           const std::filesystem::path& recipe);
// The uploaded route whose package stands in for the route folder's
// missing camera track; none when the track is there, the route was never
// uploaded or the path does not split.
std::optional<std::string> server_package_route_id(const std::filesystem::path& recipe);
// The newest complete package of the route kept in the data directory.
std::optional<PackageFiles> cached_server_package(const std::filesystem::path& data, std::string_view route_id);
// (route id, version) of a package's master playlist address, or
// "preview_published" (a published route's address) or "preview_unavailable".
expected<std::pair<std::string, std::string>, std::string> route_package_paths(std::string_view url);
// Makes sure the route's package named by the directory's video answer is
// kept, fetching its three files beside the playlist; "preview_unavailable"
// or "preview_published" otherwise. Downloads of one route take turns.
asio::awaitable<expected<PackageFiles, std::string>> download_route_package(transport::HttpRuntime http,
                                                                            std::filesystem::path data,
                                                                            std::string route_id,
                                                                            FilmedVideoAnswer answer);

}  // namespace kestrun::client
