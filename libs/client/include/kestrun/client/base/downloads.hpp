// Files the rider saves for use outside the application: where they go
// (the Downloads folder), how a display name becomes a file stem, and the
// write that never follows a link planted at or beside the target.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "kestrun/expected.hpp"
#include "kestrun/wire/state_file.hpp"

namespace kestrun::client {

// HOME/Downloads, else USERPROFILE/Downloads, whichever is a directory;
// else the temporary folder (TMPDIR, or "/tmp"). Never fails.
std::filesystem::path downloads_dir();

// ASCII letters, digits, "_" and "-" kept; every other character (a
// whole UTF-8 sequence) becomes one "-"; "-" trimmed from both ends;
// `fallback` when nothing is left.
std::string file_stem_slug(std::string_view name, std::string_view fallback);

// Writes `bytes` as `folder`/`file_name`, replacing a file of that name:
// through a fresh temporary file beside it (created exclusively, never
// through a link), flushed, then renamed over the target, so a reader sees
// the old file or the whole new one. Answers the path, or
// "could not save PATH: ERROR".
expected<std::filesystem::path, std::string> save_export_file(const std::filesystem::path& folder,
                                                              std::string_view file_name, std::string_view bytes,
                                                              wire::FileOps& ops = wire::system_file_ops());

}  // namespace kestrun::client
