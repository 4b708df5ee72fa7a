// What each fuzz target checks of one input, as plain functions: libFuzzer
// calls them, and a test replays the committed corpus through them.
#pragma once

#include <cstdint>
#include <span>

namespace kestrun::protocol::fuzzing {

// decode_frame never fails without a text, and a binary snapshot it reads
// encodes back to the same bytes and decodes to the same value.
bool frame_body(std::span<const std::uint8_t> data);

// The same for decode_snapshot over a bare payload.
bool snapshot_body(std::span<const std::uint8_t> data);

}  // namespace kestrun::protocol::fuzzing
