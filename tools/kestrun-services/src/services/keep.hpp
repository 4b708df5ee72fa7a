// What the stand-in keeps across starts when told to (--keep FILE): the
// accounts with their filmed routes, and the refresh and ID tokens it
// issued, so that a client signed in against an earlier run stays signed
// in with its records and carries on with an upload. The routes' pieces are
// kept in FILE.pieces/, a file a piece; the certificate authority in
// FILE.tls/ (tls_files.hpp). Codes, scripts and the request log live for
// one run only.
#pragma once

#include <filesystem>
#include <string>

#include "kestrun/expected.hpp"
#include "kestrun/wire/value.hpp"
#include "services/state.hpp"

namespace kestrun::services {

// {"format_version": 1, "accounts": {...}, "refresh_tokens": {...}, "invites": {...},
//  "id_tokens": {...}, "route_count": N, "clock_forward_ms": N}; a piece by its size only.
wire::Value kept_value(const State& state);

// Takes the kept parts into `state`; the error names what did not read and
// leaves `state` as it was.
expected<void, std::string> restore_kept(State& state, const wire::Value& kept);

// Reads `path` and its pieces into `state`. A missing file is an empty
// keep; one that does not read, or a piece that is not there, is an error
// naming the file, and the file and `state` are left as they are.
expected<void, std::string> load_kept(State& state, const std::filesystem::path& path);

// Writes the kept parts to `path` by an atomic replace, and each piece not
// yet kept to its file.
expected<void, std::string> save_kept(const State& state, const std::filesystem::path& path);

}  // namespace kestrun::services
