// What the ble_payloads fuzz target checks of one input, as a plain function:
// libFuzzer calls it, and a test replays the committed corpus through it.
#pragma once

#include <cstdint>
#include <span>

namespace kestrun::hardware::fuzzing {

// The first byte picks a decoder (indoor bike data, cycling power, control
// point answers, power and inclination ranges, feature, weight, device
// text, heart rate, the Click's notifications); the rest is its payload.
// True when each decodes or refuses without reading past the bytes, and
// every refusal has its text.
bool ble_payloads_body(std::span<const std::uint8_t> data);

}  // namespace kestrun::hardware::fuzzing
