// What the catalogue_manifest fuzz target checks of one input, as a plain
// function: libFuzzer calls it, and a test replays the committed corpus
// through it.
#pragma once

#include <cstdint>
#include <span>

namespace kestrun::client::fuzzing {

// Arbitrary bytes as a world catalogue's manifest.json, read as the
// catalogue's load reads it, then checked as the load checks it. A manifest
// that fails says why and names its file; one that reads writes back to
// text that reads the same. Of one that passes the checks, every road's
// pacers this turn are among its pacers at all, at any time.
bool catalogue_manifest_body(std::span<const std::uint8_t> data);

}  // namespace kestrun::client::fuzzing
