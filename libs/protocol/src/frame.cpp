/*
 * Wraps payloads in frames and takes them apart again. A frame is a four-byte little-endian
 * length, a kind byte and the payload. split_frame checks the length and returns a view without
 * judging the kind; decode_frame builds on it and hands the payload to the JSON parser or to
 * decode_snapshot.
 */
#include "kestrun/protocol/frame.hpp"

#include <cassert>
#include <cstring>
#include <limits>
#include <string>

#include "kestrun/protocol/snapshot.hpp"

namespace kestrun::protocol {

namespace {

constexpr std::size_t kHeaderBytes = 4;
// Room for a whole Input and most other client messages.
constexpr std::size_t kMessageReserve = 128;

std::uint32_t read_le32(const std::uint8_t* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

std::vector<std::uint8_t> encode_frame(std::uint8_t kind, std::span<const std::uint8_t> payload) {
  assert(payload.size() < std::numeric_limits<std::uint32_t>::max() &&
         "a single message fits in a u32 byte count");
  // The length counts the kind byte but not itself: a two-byte payload gives length 3 in a frame
  // of 7 bytes. The assert above states the bound that keeps the + 1 from wrapping to 0.
  const auto length = static_cast<std::uint32_t>(payload.size() + 1);
  std::vector<std::uint8_t> frame(kHeaderBytes + 1 + payload.size());
  for (std::size_t i = 0; i < kHeaderBytes; ++i) frame[i] = static_cast<std::uint8_t>(length >> (8 * i));
  frame[kHeaderBytes] = kind;
  if (!payload.empty()) std::memcpy(frame.data() + kHeaderBytes + 1, payload.data(), payload.size());
  return frame;
}

std::vector<std::uint8_t> encode_message_frame(const ClientMessage& message) {
  std::string json;
  json.reserve(kMessageReserve);
  message.serialize(json);
  return encode_frame(static_cast<std::uint8_t>(FrameKind::Json),
                      std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
}

expected<FrameView, DecodeError> split_frame(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  if (n < kHeaderBytes) return unexpected(DecodeError::truncated(kHeaderBytes, n));
  const std::uint32_t length = read_le32(bytes.data());
  // The limit comes before the buffer's size: a hostile header is refused
  // from its four bytes alone.
  if (length > MAX_FRAME_BYTES) return unexpected(DecodeError::too_large(length));
  const std::size_t body = n - kHeaderBytes;
  if (body < length) return unexpected(DecodeError::truncated(length, body));
  // A frame without room for its kind byte. This must be caught here, as length - 1 below would
  // wrap.
  if (length == 0) return unexpected(DecodeError::truncated(0, body));
  // The payload points into the caller's bytes, so they must outlive the view. Bytes past the
  // declared length are left out of it.
  return FrameView{bytes[kHeaderBytes], bytes.subspan(kHeaderBytes + 1, length - 1)};
}

expected<ServerMessage, DecodeError> decode_frame(std::span<const std::uint8_t> bytes) {
  auto frame = split_frame(bytes);
  if (!frame) return unexpected(std::move(frame.error()));
  switch (static_cast<FrameKind>(frame->kind)) {
    case FrameKind::Json: return parse_server_message(frame->payload);
    case FrameKind::Snapshot: {
      auto snapshot = decode_snapshot(frame->payload);
      if (!snapshot) return unexpected(std::move(snapshot.error()));
      return ServerMessage(std::move(*snapshot));
    }
  }
  // A kind byte that matches no case above ends up here.
  return unexpected(DecodeError::unknown_kind(frame->kind));
}

}  // namespace kestrun::protocol
