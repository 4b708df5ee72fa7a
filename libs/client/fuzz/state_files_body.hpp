// What the state_files fuzz target checks of one input, as a plain
// function: libFuzzer calls it, and a test replays the committed corpus
// through it.
#pragma once

#include <cstdint>
#include <span>

namespace kestrun::client::fuzzing {

// The first byte picks a state file (devices, revealed items, kept ride
// answers and plan, unsent felt efforts, goals, rider numbers, ride
// deletes); the rest is the file, written into a data folder of the
// process's own. The file is read as its holder reads it, then as its
// record: what reads writes back to a file that reads the same, and what
// fails is no missing file and says why.
bool state_files_body(std::span<const std::uint8_t> data);

}  // namespace kestrun::client::fuzzing
