// The frame-stats log: the page's timing notes, one line per call, appended
// to frames.log in the application's cache folder.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kestrun/expected.hpp"
#include "kestrun/webshell/call.hpp"

namespace kestrun::client {

// An environment variable's value, or none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

std::optional<std::string> process_environment(std::string_view name);

// XDG_CACHE_HOME when set (even empty), else $HOME/.cache, else .kestrun-cache.
std::filesystem::path cache_root(const EnvLookup& env);
std::filesystem::path frames_log_path(const EnvLookup& env);

// Appends the line and a line feed, creating the folder when missing.
kestrun::expected<void, std::string> append_frame_stats(const std::filesystem::path& file, std::string_view line);

// The command log_frame_stats {line}: answers null, or its failure text.
void answer_log_frame_stats(webshell::Call& call, const EnvLookup& env = process_environment);

}  // namespace kestrun::client
