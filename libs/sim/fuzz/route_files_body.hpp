// What the route_files fuzz target checks of one input, as a plain function:
// libFuzzer calls it, and a test replays the committed corpus through it.
#pragma once

#include <cstdint>
#include <span>

namespace kestrun::sim::fuzzing {

// The first byte picks the reader (GPX, a ride file); the rest is the
// file. True when each reads or fails with a message.
bool route_files_body(std::span<const std::uint8_t> data);

}  // namespace kestrun::sim::fuzzing
