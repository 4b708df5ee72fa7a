// What the signin_callback fuzz target checks of one input, as a plain function:
// libFuzzer calls it, and a test replays the committed corpus through it.
#pragma once

#include <cstdint>
#include <span>

namespace kestrun::identity::fuzzing {

// The first byte picks the reader (the redirect's query, the ID token's
// claims); the rest is its text. True when each reads or fails with its
// error text.
bool signin_callback_body(std::span<const std::uint8_t> data);

}  // namespace kestrun::identity::fuzzing
