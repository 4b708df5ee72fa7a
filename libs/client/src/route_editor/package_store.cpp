/*
 * Finds the three package files a route preview reads, and downloads them from the server into a
 * store under the data folder. Lookup takes the route's own side files first, then the newest
 * complete version stored for the uploaded route's id, and falls back to the local paths. A
 * download waits for the route's lock, fills a partial folder, renames it to its version and then
 * clears the rest of that route's store. Lookup and download share one test of completeness, so a
 * folder lacking a file is never answered as a stored package.
 */
#include "kestrun/client/route_editor/package_store.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "kestrun/client/route_editor/project.hpp"
#include "kestrun/client/worlds/filmed.hpp"
#include "kestrun/footage/package.hpp"
#include "kestrun/footage_bake/route_files.hpp"
#include "kestrun/runtime/locks.hpp"
#include "kestrun/wire/text_file.hpp"

namespace kestrun::client {

namespace fs = std::filesystem;

namespace {

// package_in fills PackageFiles by these positions, and fetch_into uses the same names for the
// addresses it asks for and the files it writes, so a change here reaches all of them.
constexpr std::array<std::string_view, 3> PACKAGE_NAMES{"camera.json", "light.json", "ride.json"};
constexpr std::chrono::seconds PACKAGE_TIME_LIMIT{120};
// is_package_name refuses dots, so no version name accepted by route_package_paths can contain
// this and be mistaken for an unfinished download.
constexpr std::string_view PARTIAL = ".partial";

// 1 to 64 ASCII letters, digits, '-' or '_': safe as one folder name.
bool is_package_name(std::string_view text) {
  // all_of answers true for an empty range, so empty text needs its own refusal. Dots and slashes
  // fail the test below, which keeps ".." or "a/b" from leading out of the store once joined to a
  // path.
  if (text.empty() || text.size() > 64) return false;
  return std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

fs::path route_store(const fs::path& data, std::string_view route_id) {
  return data / "server-packages" / std::string(route_id);
}

PackageFiles package_in(const fs::path& folder) {
  return {folder / PACKAGE_NAMES[0], folder / PACKAGE_NAMES[1], folder / PACKAGE_NAMES[2]};
}

// The folder's entries; none when it cannot be listed.
std::vector<fs::path> listed(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  // A failed increment sets ec, which ends the loop and keeps the entries read so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  return out;
}

// Tests only that the three names are regular files, not what they hold; a lookup that fails
// counts as a missing file.
bool complete(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return false;
  return std::ranges::all_of(package_in(folder), [](const fs::path& file) {
    std::error_code missing;
    return fs::is_regular_file(file, missing);
  });
}

// A download's own folder: the version, ".partial", then a suffix no other
// download of this process or another shares.
fs::path partial_folder(const fs::path& store, std::string_view version) {
  // For version "v2" in process 41 the first folder is "v2.partial-41-0" and the next ends in 1.
  static std::atomic<std::uint64_t> next{0};
  return store / fmt::format("{}{}-{}-{}", version, PARTIAL, ::getpid(), next.fetch_add(1));
}

// One lock per route id, so that a second download of a route waits for the
// first and then finds its package.
std::shared_ptr<runtime::Mutex<int>> route_lock(const std::string& route_id) {
  static std::mutex guard;
  static std::map<std::string, std::shared_ptr<runtime::Mutex<int>>> locks;
  // Guards only the map and is released on return; the wait for a route happens later, on the
  // returned mutex. Slots are never erased, so callers with the same id share one mutex.
  std::lock_guard lock(guard);
  auto& slot = locks[route_id];
  if (!slot) slot = std::make_shared<runtime::Mutex<int>>();
  return slot;
}

expected<void, std::string> write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Pushes buffered bytes out before the last check, so a write that fails late, as on a full
  // disk, is reported here.
  if (out) out.flush();
  if (!out) return unexpected(fmt::format("{}: could not be written", wire::display_path(path)));
  return {};
}

// Fetches the files one after another, each with its own size limit and 120 seconds, and writes
// each before asking for the next. The first failure ends it with the folder left as it is;
// download_route_package removes it.
asio::awaitable<expected<void, std::string>> fetch_into(transport::HttpRuntime http, const fs::path& partial,
                                                         const std::string& url) {
  std::error_code ec;
  fs::remove_all(partial, ec);
  if (fs::create_directories(partial, ec); ec) {
    co_return unexpected(fmt::format("{}: {}", wire::display_path(partial), ec.message()));
  }
  for (std::string_view name : PACKAGE_NAMES) {
    auto fetching = fetch_video_host_text(http, filmed_sibling_url(url, name), footage::package_file_limit(name),
                                          PACKAGE_TIME_LIMIT);
    auto text = co_await std::move(fetching);
    if (!text) co_return unexpected(fmt::format("{}: {}", name, text.error()));
    if (auto written = write_file(partial / std::string(name), *text); !written) co_return written;
  }
  co_return expected<void, std::string>{};
}

}  // namespace

// Gives an id only when the route's first side file is absent and the upload record beside the
// recipe holds a non-empty id. A route baked here therefore keeps using its own files even after
// an upload.
std::optional<std::string> server_package_route_id(const fs::path& recipe) {
  auto route = footage_bake::recipe_stem(recipe);
  if (!route) return std::nullopt;
  std::error_code ec;
  if (fs::exists(footage_bake::route_side_files(*route)[0], ec)) return std::nullopt;
  auto route_id = read_upload_state_summary(recipe);
  if (!route_id || route_id->empty()) return std::nullopt;
  return route_id;
}

expected<PackageFiles, std::string> locate_preview_package(const fs::path& data, const fs::path& recipe) {
  auto route = footage_bake::recipe_stem(recipe);
  if (!route) return unexpected(std::move(route.error()));
  const PackageFiles local = footage_bake::route_side_files(*route);
  auto route_id = server_package_route_id(recipe);
  // The local paths are answered even when no file is there, so a caller learns of a missing
  // package when it reads them.
  if (!route_id) return local;
  if (auto cached = cached_server_package(data, *route_id)) return *cached;
  return local;
}

std::optional<PackageFiles> cached_server_package(const fs::path& data, std::string_view route_id) {
  if (!is_package_name(route_id)) return std::nullopt;
  std::optional<fs::path> newest;
  fs::file_time_type newest_time{};
  for (const fs::path& entry : listed(route_store(data, route_id))) {
    if (entry.filename().string().find(PARTIAL) != std::string::npos) continue;
    if (!complete(entry)) continue;
    // A folder whose write time cannot be read is passed over, since it could not be ranked
    // against the others.
    std::error_code ec;
    const auto written = fs::last_write_time(entry, ec);
    if (ec) continue;
    // Of two written at the same moment, the greater name wins, so the
    // choice does not follow the listing's order.
    if (!newest || written > newest_time || (written == newest_time && entry > *newest)) {
      newest = entry;
      newest_time = written;
    }
  }
  if (!newest) return std::nullopt;
  return package_in(*newest);
}

expected<std::pair<std::string, std::string>, std::string> route_package_paths(std::string_view url) {
  std::string_view base = url.substr(0, url.find('?'));
  constexpr std::string_view master = "hls/master.m3u8";
  if (!base.ends_with(master)) return unexpected(std::string(PREVIEW_UNAVAILABLE));
  base.remove_suffix(master.size());
  while (base.ends_with('/')) base.remove_suffix(1);
  std::array<std::string_view, 3> parts;  // version, route id, the folder above
  for (auto& part : parts) {
    const auto slash = base.rfind('/');
    if (slash == std::string_view::npos) return unexpected(std::string(PREVIEW_UNAVAILABLE));
    part = base.substr(slash + 1);
    base = base.substr(0, slash);
  }
  // Tested before the package form so that a published route gets its own message instead of the
  // general one.
  if (parts[2] == "routes") return unexpected(std::string(PREVIEW_PUBLISHED));
  if (parts[2] == "package" && is_package_name(parts[0]) && is_package_name(parts[1])) {
    return std::pair{std::string(parts[1]), std::string(parts[0])};
  }
  return unexpected(std::string(PREVIEW_UNAVAILABLE));
}

asio::awaitable<expected<PackageFiles, std::string>> download_route_package(transport::HttpRuntime http, fs::path data,
                                                                            std::string route_id,
                                                                            FilmedVideoAnswer answer) {
  auto named = route_package_paths(answer.url);
  if (!named) co_return unexpected(std::move(named.error()));
  const auto& [found_id, version] = *named;
  // The address must name the route that was asked for, or another route's package would be stored
  // under this id.
  if (found_id != route_id || !is_package_name(route_id)) co_return unexpected(std::string(PREVIEW_UNAVAILABLE));

  const fs::path store = route_store(data, route_id);
  const fs::path folder = store / version;
  auto lock = route_lock(route_id);
  // Held until the coroutine ends, so the completeness check, the rename and the clearing below
  // run for one download of a route at a time in this process.
  auto turn = co_await lock->lock();
  if (complete(folder)) co_return package_in(folder);

  const fs::path partial = partial_folder(store, version);
  auto fetching = fetch_into(http, partial, answer.url);
  auto fetched = co_await std::move(fetching);
  std::error_code ec;
  if (fetched) {
    // An incomplete folder of this version may be in the way, and a rename onto a directory with
    // entries fails. The removal's own error is not read: the rename sets ec anew and fails if the
    // folder is still in its way.
    fs::remove_all(folder, ec);
    fs::rename(partial, folder, ec);
    if (ec) fetched = unexpected(fmt::format("{}: {}", wire::display_path(folder), ec.message()));
  }
  if (!fetched) {
    std::error_code ignored;
    fs::remove_all(partial, ignored);
    // The detail goes to stderr only; the caller gets the fixed sentence.
    std::fprintf(stderr, "kestrun: the route's package could not be fetched: %s\n", fetched.error().c_str());
    co_return unexpected(std::string(PREVIEW_UNAVAILABLE));
  }
  // The new version replaces the older ones and whatever was left half-made.
  for (const fs::path& entry : listed(store)) {
    if (entry == folder) continue;
    std::error_code ignored;
    fs::remove_all(entry, ignored);
  }
  co_return package_in(folder);
}

}  // namespace kestrun::client
