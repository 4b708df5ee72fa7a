// The frame-stats log: the page's timing notes, one line per call, appended
// to frames.log in the application's cache folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "kestrun/client/base/environment.hpp"
#include "kestrun/expected.hpp"
#include "kestrun/webshell/call.hpp"

namespace kestrun::client {

// Appends the line and a line feed, creating the folder when missing.
kestrun::expected<void, std::string> append_frame_stats(const std::filesystem::path& file, std::string_view line);

// The command log_frame_stats {line}: answers null, or its failure text.
void answer_log_frame_stats(webshell::Call& call, const EnvLookup& env = process_environment);

}  // namespace kestrun::client
