/*
 * Finds the video, camera track and still picture of filmed routes from two sources: a catalogue
 * on this computer, and a directory's answer that points to a video host. The catalogue path goes
 * from the loader to a footage entry and then to its URLs, and asks for asset folders to be opened
 * only after the files prove to lie inside the catalogue's folder. The server path fetches the
 * camera track and playlist from the host and works out when to renew the URLs. In the catalogue
 * path an empty result means no film and is kept apart from an error.
 */
#include "kestrun/client/worlds/filmed.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "kestrun/client/ride/start_failure.hpp"
#include "kestrun/footage_bake/bake_report.hpp"
#include "kestrun/protocol/rider_numbers.hpp"
#include "kestrun/runtime/log.hpp"
#include "kestrun/webshell/asset.hpp"
#include "kestrun/wire/text_file.hpp"

namespace kestrun::client {

namespace {

constexpr std::string_view kFilmedTarget = "kestrun_client::filmed";
constexpr std::string_view kPlaylist = "hls/master.m3u8";

// Calls that take a value are made before they are awaited: g++ 12 may
// destroy a temporary made inside a co_await expression twice.

bool is_local_file(std::string_view path) { return path.starts_with('/') && !path.starts_with("//"); }

// Shortens the caller's view only; the text behind it is not changed.
void drop_trailing_slashes(std::string_view& text) {
  while (text.ends_with('/')) text.remove_suffix(1);
}

// Brings a path to one form for comparing. Links are followed for the part that exists, and if
// that fails the path is used as given, with its dots still folded.
std::filesystem::path resolved(const std::filesystem::path& path) {
  std::error_code error;
  auto out = std::filesystem::weakly_canonical(path, error);
  if (error) out = path;
  out = out.lexically_normal();
  // "/a/b/" ends in an empty component. Left in, it would not match the next name of a file's
  // path, and inside_folder would refuse files that do lie in the folder.
  if (out.filename().empty() && out.has_parent_path()) out = out.parent_path();
  return out;
}

// Whether the file lies below the folder, links followed as far as they exist.
bool inside_folder(const std::filesystem::path& file, const std::filesystem::path& folder) {
  const auto f = resolved(file);
  const auto d = resolved(folder);
  // Compares whole components, not characters: "/data/cat/a.mp4" lies in "/data/cat", but
  // "/data/cat2/a.mp4" does not. The second condition rules out the folder itself.
  auto [at_d, at_f] = std::mismatch(d.begin(), d.end(), f.begin(), f.end());
  return at_d == d.end() && at_f != f.end();
}

}  // namespace

// An absolute path becomes an asset URL and the host is ignored. Anything else is joined to the
// host with exactly one slash, so host "h/" and path "//v/a.mp4" give "h/v/a.mp4".
std::string media_url(std::string_view host, std::string_view path) {
  if (is_local_file(path)) return webshell::asset_url(std::filesystem::path(std::string(path)));
  drop_trailing_slashes(host);
  while (path.starts_with('/')) path.remove_prefix(1);
  std::string out(host);
  out += '/';
  out += path;
  return out;
}

// Names a file beside the video and keeps the query, which may be needed to fetch it. For
// "h/r/hls/master.m3u8?t=1" and "camera.json" the playlist part is cut, leaving "h/r/", and the
// result is "h/r/camera.json?t=1". With another file, as in "h/r/x.mp4", the last component is cut
// instead.
std::string filmed_sibling_url(std::string_view url, std::string_view name) {
  const std::size_t mark = url.find('?');
  std::string_view base = url.substr(0, mark);
  if (base.ends_with(kPlaylist)) {
    base.remove_suffix(kPlaylist.size());
  } else if (const std::size_t slash = base.rfind('/'); slash != std::string_view::npos) {
    base = base.substr(0, slash);
  }
  drop_trailing_slashes(base);
  std::string out(base);
  out += '/';
  out += name;
  if (mark != std::string_view::npos) out += url.substr(mark);
  return out;
}

// Separates three outcomes: a catalogue, no catalogue at all, which is an empty optional and no
// error, and one that failed to load, which is an error.
expected<std::optional<SharedCatalogue>, std::string> filmed_catalogue(const CatalogueLoader& load) {
  auto catalogue = load();
  if (!catalogue) {
    if (catalogue.error().not_found) return std::optional<SharedCatalogue>{};
    return unexpected(std::move(catalogue.error().message));
  }
  return std::optional<SharedCatalogue>(std::move(*catalogue));
}

// Empty means the route is unknown, has scenery other than footage, or has no camera track. Only a
// track that fails to load is an error.
expected<std::optional<RouteVideo>, CatalogueError> filmed_route_urls(const Catalogue& catalogue,
                                                                      std::string_view route_id,
                                                                      std::string_view host) {
  const CatalogueEntry* entry = catalogue.find(route_id);
  const auto* footage = entry != nullptr ? std::get_if<FootageScenery>(&entry->scenery) : nullptr;
  if (footage == nullptr) return std::optional<RouteVideo>{};
  auto track = catalogue.camera_track(route_id);
  if (!track) return unexpected(std::move(track.error()));
  if (!*track) return std::optional<RouteVideo>{};
  return std::optional<RouteVideo>(RouteVideo{std::string(route_id), std::move(**track),
                                              media_url(host, footage->video), media_url(host, footage->layers),
                                              footage->levels});
}

expected<std::optional<std::string>, CatalogueError> read_filmed_still(const Catalogue& catalogue,
                                                                       std::string_view route_id) {
  const CatalogueEntry* entry = catalogue.find(route_id);
  const auto* footage = entry != nullptr ? std::get_if<FootageScenery>(&entry->scenery) : nullptr;
  if (footage == nullptr) return std::optional<std::string>{};
  // The string carries the raw bytes of the picture, not text.
  auto bytes = wire::read_file_bytes(catalogue.folder() / footage->still);
  if (!bytes) return unexpected(CatalogueError::world_missing(route_id, footage->still));
  return std::optional<std::string>(std::move(*bytes));
}

// Checks the files, opens their folders and only then builds the URLs. A missing catalogue or a
// file outside its folder gives an empty result, while a folder that cannot be opened is an error.
expected<std::optional<RouteVideo>, ErrorSentence> load_filmed_route(const CatalogueLoader& load,
                                                                     std::string_view route_id,
                                                                     const AllowAssetFolder& allow,
                                                                     std::string_view host) {
  auto found = filmed_catalogue(load);
  if (!found) return unexpected(join_failure_user_text(found.error()));
  if (!*found) return std::optional<RouteVideo>{};
  // The three stars go through the expected, the optional and the shared catalogue. The reference
  // relies on found, which has to live to the end of the function.
  const Catalogue& catalogue = ***found;
  const CatalogueEntry* entry = catalogue.find(route_id);
  if (const auto* footage = entry != nullptr ? std::get_if<FootageScenery>(&entry->scenery) : nullptr) {
    // Folders are gathered first and opened in a second loop, so that if the layers file lies
    // outside, the video's folder has not been opened either.
    std::vector<std::filesystem::path> folders;
    for (const std::string* path : {&footage->video, &footage->layers}) {
      // A path that is not local is played from the host and needs no folder opened.
      if (!is_local_file(*path)) continue;
      // A file elsewhere would open a folder of this computer that the
      // catalogue has no business with.
      const std::filesystem::path file(*path);
      if (!inside_folder(file, catalogue.folder())) {
        log::warn(kFilmedTarget, "a filmed route's file lies outside the catalogue folder, so it is not played",
                  {{"route_id", std::string(route_id)}, {"path", *path}});
        return std::optional<RouteVideo>{};
      }
      if (file.has_parent_path()) folders.push_back(file.parent_path());
    }
    for (const auto& folder : folders) {
      if (auto allowed = allow(folder); !allowed) return unexpected(join_failure_user_text(allowed.error()));
    }
  }
  auto video = filmed_route_urls(catalogue, route_id, host);
  if (!video) return unexpected(join_failure_user_text(video.error().message));
  return std::move(*video);
}

// An empty string stands for both no catalogue and no footage for the route.
expected<std::string, std::string> load_filmed_still(const CatalogueLoader& load, std::string_view route_id) {
  auto found = filmed_catalogue(load);
  if (!found) return unexpected(std::move(found.error()));
  if (!*found) return std::string();
  auto still = read_filmed_still(***found, route_id);
  if (!still) return unexpected(std::move(still.error().message));
  return std::move(*still).value_or(std::string());
}

// Parameters are taken by value because the coroutine may go on after the caller's own variables
// are gone.
asio::awaitable<expected<std::string, std::string>> fetch_video_host_text(transport::HttpRuntime http,
                                                                          std::string url, std::size_t limit,
                                                                          std::chrono::seconds time_limit) {
  const transport::HttpAgent agent = transport::http_agent(std::move(http), time_limit, true);
  transport::HttpRequest request;
  request.method = "GET";
  request.url = std::move(url);
  request.body_limit = limit;
  auto sending = agent.send(std::move(request));
  auto answer = co_await std::move(sending);
  if (!answer) {
    // A failed request may still have seen a status: 400 or more is reported as the host's answer,
    // another nonzero one as an unreadable answer, and 0 as a host not reached.
    const std::uint16_t status = answer.error().status_seen;
    if (status >= 400) co_return unexpected(fmt::format("the video host answered {}", status));
    if (status != 0) co_return unexpected(std::string("the video host's answer could not be read"));
    co_return unexpected(std::string("the video host could not be reached"));
  }
  if (answer->status >= 400) co_return unexpected(fmt::format("the video host answered {}", answer->status));
  // A body past the limit is refused whole, so a cut-off track or playlist does not reach the
  // parsers.
  if (answer->body_ran_past) co_return unexpected(fmt::format("the video host's answer ran past {} bytes", limit));
  if (!wire::is_utf8(answer->body)) co_return unexpected(std::string("the video host's answer is not text"));
  co_return std::move(answer->body);
}

// Renews 300 s before the end when more than 600 s remain, and otherwise at half time: 3600 gives
// 3300, 601 gives 301 and 600 gives 300, so the two rules meet without a jump. The floor of 5
// covers URLs that are nearly or already expired and keeps the caller from asking without a pause.
std::uint64_t renew_in_s(std::uint64_t expires_at_s, std::uint64_t now_s) {
  // Compared before subtracting, since an unsigned difference would wrap to a huge number for a
  // time already past.
  const std::uint64_t remaining = expires_at_s > now_s ? expires_at_s - now_s : 0;
  const std::uint64_t renew = remaining >= 601 ? remaining - 300 : remaining / 2;
  return std::max<std::uint64_t>(renew, 5);
}

// The camera track is required, so a failed fetch or parse ends the whole build. The playlist is
// optional, and without it levels stays empty.
asio::awaitable<expected<ServerRouteVideo, std::string>> build_server_route_video(transport::HttpRuntime http,
                                                                                  std::string slug,
                                                                                  FilmedVideoAnswer answer,
                                                                                  std::uint64_t now_s) {
  auto fetching = fetch_video_host_text(http, filmed_sibling_url(answer.url, "camera.json"),
                                        CAMERA_TRACK_BYTE_LIMIT, VIDEO_HOST_TIME_LIMIT);
  auto text = co_await std::move(fetching);
  if (!text) co_return unexpected(std::move(text.error()));
  auto track = footage::CameraTrack::load(*text);
  if (!track) co_return unexpected(std::string("the route's camera track is not one"));

  // Without the playlist the page plays whatever the host offers.
  auto listing = fetch_video_host_text(http, answer.url, MASTER_PLAYLIST_BYTE_LIMIT, VIDEO_HOST_TIME_LIMIT);
  auto master = co_await std::move(listing);
  std::vector<std::uint32_t> levels;
  if (master) levels = footage_bake::read_hls_resolution(*master);

  ServerRouteVideo out;
  out.route_id = protocol::filmed_route_id(slug);
  out.camera_track = std::move(*track);
  // Built before the next line moves answer.url away.
  out.layers_url = filmed_sibling_url(answer.url, "layers.mp4");
  out.video_url = std::move(answer.url);
  out.levels = std::move(levels);
  out.renew_in_s = renew_in_s(answer.expires_at_s, now_s);
  co_return out;
}

// Only these two codes mean that the route is gone for this rider. Any other code, also one not
// known here, gets the busy sentence.
ErrorSentence video_failure_sentence(std::string_view code) {
  if (code == "malformed" || code == "unknown_route") {
    return error_sentence(ROUTE_GONE_SENTENCE, "the directory gave no video: it knows no such route of this rider's");
  }
  return error_sentence(ROUTE_BUSY_SENTENCE, "the directory could not give the route's video");
}

// Failures of the directory and of the video host both end as an ErrorSentence. The slug is passed
// on first and moved only into the later build step.
asio::awaitable<expected<ServerRouteVideo, ErrorSentence>> server_route_video_task(ServerVideoSources sources,
                                                                                   std::string slug) {
  auto asking = sources.fetch_route_video(slug);
  auto answer = co_await std::move(asking);
  if (!answer) co_return unexpected(video_failure_sentence(answer.error()));
  // The clock is read after the answer has arrived, so the wait for it does not count towards the
  // renewal time. A clock set before the epoch counts as 0, as a negative value would turn huge
  // when made unsigned.
  const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(sources.now().time_since_epoch()).count();
  const std::uint64_t now_s = since_epoch > 0 ? static_cast<std::uint64_t>(since_epoch) : 0;
  auto building = build_server_route_video(sources.http, std::move(slug), std::move(*answer), now_s);
  auto video = co_await std::move(building);
  if (!video) co_return unexpected(error_sentence(ROUTE_BUSY_SENTENCE, video.error()));
  co_return std::move(*video);
}

}  // namespace kestrun::client
