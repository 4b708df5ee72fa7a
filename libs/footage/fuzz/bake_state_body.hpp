// The bake state reader's fuzz body: any bytes either read as a state that
// writes back and reads again the same, or fail with a message.
#pragma once

#include <cstdint>
#include <span>

namespace kestrun::footage::fuzzing {

// False when a property breaks; the libFuzzer target aborts on it.
bool bake_state_body(std::span<const std::uint8_t> data);

}  // namespace kestrun::footage::fuzzing
