// What the ride-step fuzz target checks of one input, as a plain function:
// libFuzzer calls it, and a test replays the committed corpus through it.
#pragma once

#include <cstdint>
#include <span>

namespace kestrun::client::fuzzing {

// The first byte picks the ride (gearing, go, a workout, the trainer's
// answer to demands); the rest is a stream of frames, each decoded and,
// when it decodes, handled by the core as the ride loop would. True when
// every Input written numbers the snapshots that listed the own rider, one
// each and in order.
bool ride_step_body(std::span<const std::uint8_t> data);

}  // namespace kestrun::client::fuzzing
