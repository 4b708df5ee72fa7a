// What the update_manifest fuzz target checks of one input, as a plain
// function: libFuzzer calls it, and a test replays the committed corpus
// through it.
#pragma once

#include <cstdint>
#include <span>

namespace kestrun::client::fuzzing {

// Arbitrary bytes as the update endpoint's answer, read as the update step
// reads it. A manifest that fails says why; a release that reads, written
// back in either manifest form, reads the same, and its version, when it
// is one, compares with the running version both ways alike.
bool update_manifest_body(std::span<const std::uint8_t> data);

}  // namespace kestrun::client::fuzzing
