// The route step: a processed route as riders will meet it, its axis and
// its filmed video, from the route folder or from the route's package on
// the video host, with when to ask again for fresh signed addresses.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "kestrun/client/online/directory.hpp"
#include "kestrun/client/worlds/filmed.hpp"
#include "kestrun/expected.hpp"
#include "kestrun/footage/route_step.hpp"
#include "kestrun/webshell/app.hpp"
#include "kestrun/wire/record.hpp"

namespace kestrun::client {

// The route_step command's answer.
struct RouteStepReply {
  footage::RoutePreviewReply axis;
  std::optional<RouteVideo> filmed;        // null without the processed video
  std::optional<std::uint64_t> renew_in_s;  // left out when the addresses do not expire
  friend bool operator==(const RouteStepReply&, const RouteStepReply&) = default;
  using S = RouteStepReply;
  static constexpr auto json = wire::record("RouteStepReply",                 //
                                            wire::field("axis", &S::axis),      //
                                            wire::field("filmed", &S::filmed),  //
                                            wire::field("renew_in_s", &S::renew_in_s, wire::omit_absent));
};

// What a preview of an uploaded route is fetched for.
struct PreviewRouteInputs {
  std::filesystem::path data;    // the application data directory
  std::filesystem::path recipe;  // the route project's recipe
  std::string route_id;          // the directory's route id
};

// The route step from the route folder: its package files and, when both
// the master playlist and the layers video are there, the filmed video
// under asset addresses, its folder opened to the page through `allow`.
expected<RouteStepReply, std::string> route_step_from_folder(const std::filesystem::path& recipe,
                                                             const AllowAssetFolder& allow);

// The route step from the video host: the directory's signed address, the
// package kept in the data directory, the master's levels (none when it
// does not read), the layers beside the playlist; `now_s` in Unix seconds.
asio::awaitable<expected<RouteStepReply, std::string>> fetch_route_package_for_preview(PreviewRouteInputs inputs,
                                                                                       DirectoryLink link,
                                                                                       std::optional<std::uint64_t> now_s);
// The same with the application's identity and session, at the system
// clock's time; "unreachable" when no identity is managed.
asio::awaitable<expected<RouteStepReply, std::string>> fetch_layers_for_task(webshell::AppHandle app,
                                                                             PreviewRouteInputs inputs);

// The route_step command after its gate: from the route folder, or from the
// video host when the route's local camera track is missing and it was
// uploaded. `allow` opens the route's video folder to the page.
asio::awaitable<expected<RouteStepReply, std::string>> route_step(webshell::AppHandle app, std::filesystem::path recipe,
                                                                  AllowAssetFolder allow);

}  // namespace kestrun::client
