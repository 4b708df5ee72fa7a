// What the bake_settings fuzz target checks of one input, as a plain
// function: libFuzzer calls it, and a test replays the committed corpus
// through it.
#pragma once

#include <cstdint>
#include <span>

namespace kestrun::footage::fuzzing {

// Arbitrary bytes as a settings document and as the settings inside a bake
// state: what reads is version 11 (as a document), writes and reads back the
// same; what fails, fails with a message.
bool bake_settings_body(std::span<const std::uint8_t> data);

}  // namespace kestrun::footage::fuzzing
