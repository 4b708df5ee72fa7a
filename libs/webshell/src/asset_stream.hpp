// A GInputStream over a byte range of an open file, so that an answer of
// the asset scheme streams from the disk and never holds the file.
#pragma once

#include <gio/gio.h>

#include <cstdint>

#include "kestrun/webshell/asset.hpp"

namespace kestrun::webshell::detail {

// Reads `length` bytes from `offset` of the file, which it takes; the reads
// are positioned, so nothing else moves. Asynchronous reads run on GLib's
// worker threads.
GInputStream* range_stream_new(OpenFile file, std::uint64_t offset, std::uint64_t length);

}  // namespace kestrun::webshell::detail
