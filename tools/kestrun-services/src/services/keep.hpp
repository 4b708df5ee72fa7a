// What the stand-in keeps across starts when told to (--keep FILE): the
// accounts and the refresh tokens it issued, so that a client signed in
// against an earlier run stays signed in with its records. Codes, ID
// tokens, scripts and the request log live for one run only.
#pragma once

#include <filesystem>
#include <string>

#include "kestrun/expected.hpp"
#include "kestrun/wire/value.hpp"
#include "services/state.hpp"

namespace kestrun::services {

// {"format_version": 1, "accounts": {...}, "refresh_tokens": {...}, "invites": {...}}
wire::Value kept_value(const State& state);

// Takes the kept parts into `state`; the error names what did not read and
// leaves `state` as it was.
expected<void, std::string> restore_kept(State& state, const wire::Value& kept);

// Reads `path` into `state`. A missing file is an empty keep; one that does
// not read is an error naming the file, and the file is left as it is.
expected<void, std::string> load_kept(State& state, const std::filesystem::path& path);

// Writes the kept parts to `path` by an atomic replace.
expected<void, std::string> save_kept(const State& state, const std::filesystem::path& path);

}  // namespace kestrun::services
