// What the zwo fuzz target checks of one input, as a plain function:
// libFuzzer calls it, and a test replays the committed corpus through it.
#pragma once

#include <cstdint>
#include <span>

namespace kestrun::workout::fuzzing {

// Arbitrary bytes as a ZWO file: a workout with its warnings, or an error
// whose text says why; every warning has a text too.
bool zwo_body(std::span<const std::uint8_t> data);

}  // namespace kestrun::workout::fuzzing
