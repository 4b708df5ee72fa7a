// What the json_reader fuzz target checks of one input, as a plain function:
// libFuzzer calls it, and a test replays the committed corpus through it.
#pragma once

#include <cstdint>
#include <span>

namespace kestrun::wire::fuzzing {

// Arbitrary bytes through the JSON reader on every read path and both sets
// of rules: what reads writes and reads back the same; what fails, fails
// with a message (a position wherever text was read).
bool json_reader_body(std::span<const std::uint8_t> data);

}  // namespace kestrun::wire::fuzzing
