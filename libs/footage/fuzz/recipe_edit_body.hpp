// What the recipe_edit fuzz target checks of one input, as a plain
// function: libFuzzer calls it, and a test replays the committed corpus
// through it.
#pragma once

#include <cstdint>
#include <span>

namespace kestrun::footage::fuzzing {

// The first line as a recipe, the rest as an edit, both JSON: an edit that
// applies gives a recipe that writes and reads back the same, and a
// recipe that saves or fails with a message; what fails, fails with a
// message.
bool recipe_edit_body(std::span<const std::uint8_t> data);

}  // namespace kestrun::footage::fuzzing
