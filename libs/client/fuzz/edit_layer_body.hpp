// What the edit_layer fuzz target checks of one input, as a plain function:
// libFuzzer calls it, and a test replays the committed corpus through it.
#pragma once

#include <cstdint>
#include <span>

namespace kestrun::client::fuzzing {

// Arbitrary bytes as JSON, read as a world edit layer the way a command
// argument is: a layer that reads writes back and reads the same; one that
// fails, fails with a message.
bool edit_layer_body(std::span<const std::uint8_t> data);

}  // namespace kestrun::client::fuzzing
