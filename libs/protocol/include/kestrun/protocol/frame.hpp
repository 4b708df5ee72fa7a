// The message frame of the ride protocol: a u32 little-endian length (the
// payload plus the kind byte), the kind, then the payload.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kestrun/expected.hpp"
#include "kestrun/protocol/errors.hpp"
#include "kestrun/protocol/messages.hpp"

namespace kestrun::protocol {

// What a frame's payload holds.
enum class FrameKind : std::uint8_t {
  Json = 0,      // one message as UTF-8 JSON text
  Snapshot = 1,  // a binary snapshot, server to client
};

// The frame bytes: the length field, the kind, the payload as given. The
// payload must be at most 0xFFFFFFFE bytes.
std::vector<std::uint8_t> encode_frame(std::uint8_t kind, std::span<const std::uint8_t> payload);

// A JSON frame (kind 0) holding the message's compact JSON text.
std::vector<std::uint8_t> encode_message_frame(const ClientMessage& message);

// A frame's kind byte and payload, viewing the bytes given.
struct FrameView {
  std::uint8_t kind = 0;
  std::span<const std::uint8_t> payload;
};

// Checks one whole frame's header (length field included) against the
// bytes present and the size limit. Bytes past the declared length are
// ignored.
expected<FrameView, DecodeError> split_frame(std::span<const std::uint8_t> bytes);

// One whole frame as a server message.
expected<ServerMessage, DecodeError> decode_frame(std::span<const std::uint8_t> bytes);

}  // namespace kestrun::protocol
