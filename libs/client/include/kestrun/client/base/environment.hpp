// The process environment as a replaceable lookup, and the cache folders
// found through it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrun::client {

// An environment variable's value, or none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

std::optional<std::string> process_environment(std::string_view name);

// XDG_CACHE_HOME when set (even empty), else $HOME/.cache, else .kestrun-cache.
std::filesystem::path cache_root(const EnvLookup& env);
// frames.log in the application's cache folder.
std::filesystem::path frames_log_path(const EnvLookup& env);

}  // namespace kestrun::client
