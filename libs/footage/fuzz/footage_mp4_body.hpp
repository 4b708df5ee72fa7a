// What the footage_mp4 fuzz target checks of one input, as a plain function:
// libFuzzer calls it, and a test replays the committed seeds through it.
#pragma once

#include <cstdint>
#include <span>

namespace kestrun::footage::fuzzing {

// The bytes as a file (its moov read, then every moof applied, then every
// telemetry sample inside the file decoded), as a moov payload and as one
// telemetry sample. Every failure must be a Footage error with its text;
// no reading may hold more telemetry samples than a part allows.
bool footage_mp4_body(std::span<const std::uint8_t> data);

}  // namespace kestrun::footage::fuzzing
