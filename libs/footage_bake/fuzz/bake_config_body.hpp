// What the bake_config fuzz target checks of one input, as a plain
// function: libFuzzer calls it, and a test replays the committed corpus
// through it.
#pragma once

#include <cstdint>
#include <span>

namespace kestrun::footage_bake::fuzzing {

// Arbitrary bytes as a runner configuration: what reads writes and reads
// back the same; what fails, fails with a message.
bool bake_config_body(std::span<const std::uint8_t> data);

}  // namespace kestrun::footage_bake::fuzzing
