// The update step: the release check at the update endpoint, the package
// download racing the ride-running watch, and the hand-over to the install.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kestrun/client/update/install.hpp"
#include "kestrun/client/update/update_hook.hpp"
#include "kestrun/expected.hpp"

namespace kestrun::client {

inline constexpr std::string_view UPDATE_CHECK_STEP = "checking for an update";
inline constexpr std::string_view UPDATE_DOWNLOAD_STEP = "downloading the update";
inline constexpr std::string_view UPDATE_INSTALL_STEP = "installing the update";

// The largest answer of the update endpoint that is read.
inline constexpr std::size_t UPDATE_MANIFEST_MAX_BYTES = std::size_t{1} << 20;
// The largest package the build downloads (its KESTRUN_UPDATE_PACKAGE_MAX_MIB).
std::uint64_t built_update_package_max();

// This machine as the endpoint and the manifest name it.
inline constexpr std::string_view UPDATE_TARGET = "linux";
inline constexpr std::string_view UPDATE_ARCH = "x86_64";
inline constexpr std::string_view UPDATE_BUNDLE_TYPE = "appimage";

// The template with its variables filled in, braces plain or percent-encoded.
std::string fill_update_endpoint(std::string_view endpoint, std::string_view current_version);

// -1, 0 or 1: by major, minor and patch, then the pre-release identifiers
// (none ranks above any), then the build metadata.
int compare_update_versions(const UpdateVersion& a, const UpdateVersion& b);

// A release manifest: `version`, `notes`, `pub_date`, and the package of
// "linux-x86_64-appimage" or "linux-x86_64" under `platforms`, or a
// top-level `url` and `signature`.
kestrun::expected<UpdateRelease, std::string> parse_update_manifest(std::string_view body);

// GET of the filled endpoint: none for 204, the manifest's release for
// another success, else the error text. An answer larger than
// UPDATE_MANIFEST_MAX_BYTES is refused, before its body when its
// Content-Length says so, else once it has gone past.
asio::awaitable<kestrun::expected<std::optional<UpdateRelease>, std::string>> check_update_endpoint(
    const UpdaterSettings& settings, std::string_view current_version);

// Called for each piece of the package: its length and the Content-Length,
// none when absent or not an unsigned number.
using UpdateChunkCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

// GET of the release's package, written as it arrives into a new file in
// the AppImage's folder; the file goes with the last copy of the answer.
// A package larger than the settings' maximum is refused, before its body
// when its Content-Length says so, else once it has gone past.
asio::awaitable<kestrun::expected<PackageFile, std::string>> download_update(const UpdaterSettings& settings,
                                                                              const UpdateRelease& release,
                                                                              UpdateChunkCallback on_chunk);

// One update step; skipped at once while another holds the permit.
asio::awaitable<void> run_update_step(UpdaterHandle& handle);

}  // namespace kestrun::client
