// Filmed routes for the page: the camera track, video and layers addresses
// and quality levels of a catalogue route or of a route maker's route on
// the video host, and a catalogue route's still picture.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/client/online/filmed_routes.hpp"
#include "kestrun/client/ride/world_catalogue.hpp"
#include "kestrun/client/ride/ride_start.hpp"
#include "kestrun/expected.hpp"
#include "kestrun/footage/camera_track.hpp"
#include "kestrun/transport/http.hpp"
#include "kestrun/wire/record.hpp"

namespace kestrun::client {

// Where the page plays a filmed route from.
struct RouteVideo {
  std::string route_id;
  footage::CameraTrack camera_track;
  std::string video_url;
  std::string layers_url;
  std::vector<std::uint32_t> levels;  // rendition heights, largest first

  static constexpr auto json = wire::record(
      "RouteVideo", wire::field("route_id", &RouteVideo::route_id),
      wire::field("camera_track", &RouteVideo::camera_track), wire::field("video_url", &RouteVideo::video_url),
      wire::field("layers_url", &RouteVideo::layers_url), wire::field("levels", &RouteVideo::levels));

  friend bool operator==(const RouteVideo&, const RouteVideo&) = default;
};

// The same for a route on the video host, whose signed addresses expire:
// the page asks again after `renew_in_s`.
struct ServerRouteVideo {
  std::string route_id;  // "filmed/{slug}"
  footage::CameraTrack camera_track;
  std::string video_url;
  std::string layers_url;
  std::vector<std::uint32_t> levels;
  std::uint64_t renew_in_s = 0;

  static constexpr auto json = wire::record(
      "ServerRouteVideo", wire::field("route_id", &ServerRouteVideo::route_id),
      wire::field("camera_track", &ServerRouteVideo::camera_track),
      wire::field("video_url", &ServerRouteVideo::video_url),
      wire::field("layers_url", &ServerRouteVideo::layers_url), wire::field("levels", &ServerRouteVideo::levels),
      wire::field("renew_in_s", &ServerRouteVideo::renew_in_s));

  friend bool operator==(const ServerRouteVideo&, const ServerRouteVideo&) = default;
};

// The byte limits of the video host's reads; each read has 20 s.
inline constexpr std::size_t CAMERA_TRACK_BYTE_LIMIT = 67'108'864;
inline constexpr std::size_t MASTER_PLAYLIST_BYTE_LIMIT = 262'144;
inline constexpr std::chrono::seconds VIDEO_HOST_TIME_LIMIT{20};

// A path beginning with exactly one '/' is a file here: its asset address.
// Any other path goes under the host: the host without its trailing '/',
// one '/', the path without its leading ones.
std::string media_url(std::string_view host, std::string_view path);

// The file `name` beside a playlist: the address without its query, cut
// before "hls/master.m3u8" (or after its last '/'), trailing '/' removed,
// then '/', the name and the query as it was.
std::string filmed_sibling_url(std::string_view url, std::string_view name);

// The catalogue; nothing when none is installed, any other failure as its
// message.
expected<std::optional<SharedCatalogue>, std::string> filmed_catalogue(const CatalogueLoader& load);

// The first entry of `route_id` with its camera track and its addresses on
// `host`; nothing for no entry, no footage or no camera track.
expected<std::optional<RouteVideo>, CatalogueError> filmed_route_urls(const Catalogue& catalogue,
                                                                      std::string_view route_id,
                                                                      std::string_view host);

// The still picture's bytes; nothing for no entry or no footage. A file
// that does not read is the world missing.
expected<std::optional<std::string>, CatalogueError> read_filmed_still(const Catalogue& catalogue,
                                                                       std::string_view route_id);

// Opens one folder and everything below it to the page; its refusal's text.
using AllowAssetFolder = std::function<expected<void, std::string>(const std::filesystem::path&)>;

// The load_filmed_route command: nothing when no catalogue is installed or
// it has no such filmed route, or when the footage's video or layers file
// lies outside the catalogue folder (logged, and no folder is opened). The
// folders of local files are opened to the page first.
expected<std::optional<RouteVideo>, ErrorSentence> load_filmed_route(const CatalogueLoader& load,
                                                                     std::string_view route_id,
                                                                     const AllowAssetFolder& allow,
                                                                     std::string_view host);

// The load_filmed_still command: the still's bytes, empty for none; a
// failure as the catalogue's message.
expected<std::string, std::string> load_filmed_still(const CatalogueLoader& load, std::string_view route_id);

// One GET of the video host with a time limit and a byte limit: "the video
// host could not be reached", "the video host answered {status}", "the
// video host's answer could not be read", "the video host's answer ran
// past {limit} bytes", "the video host's answer is not text".
asio::awaitable<expected<std::string, std::string>> fetch_video_host_text(transport::HttpRuntime http,
                                                                          std::string url, std::size_t limit,
                                                                          std::chrono::seconds time_limit);

// Seconds until the page asks again: 300 s before the expiry when 601 s or
// more remain, else half of what remains, never below 5.
std::uint64_t renew_in_s(std::uint64_t expires_at_s, std::uint64_t now_s);

// The server route's camera track and addresses from the directory's video
// answer; the levels from its master playlist when that reads.
asio::awaitable<expected<ServerRouteVideo, std::string>> build_server_route_video(transport::HttpRuntime http,
                                                                                  std::string slug,
                                                                                  FilmedVideoAnswer answer,
                                                                                  std::uint64_t now_s);

// The sentence of a directory that gave no video, by its failure code.
ErrorSentence video_failure_sentence(std::string_view code);

// What the server route's video is fetched through; tests replace each.
struct ServerVideoSources {
  std::function<asio::awaitable<expected<FilmedVideoAnswer, std::string>>(std::string slug)> fetch_route_video;
  transport::HttpRuntime http;  // for the video host
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

// The load_server_filmed_route command's work.
asio::awaitable<expected<ServerRouteVideo, ErrorSentence>> server_route_video_task(ServerVideoSources sources,
                                                                                   std::string slug);

}  // namespace kestrun::client
