/*
 * Turns client bytes into typed messages and server messages into JSON frames; inbound data passes
 * the frame split, the kind check and the JSON reader in that order, and the first failure is
 * returned as a `DecodeError`.
 */
#include "kestrun/protocol_server/messages.hpp"

#include "kestrun/protocol/frame.hpp"
#include "kestrun/wire/text.hpp"
#include "kestrun/wire/write.hpp"

namespace kestrun::protocol_server {

using protocol::ClientMessage;
using protocol::DecodeError;

expected<ClientMessage, DecodeError> parse_client_message(std::string_view payload) {
  auto message = wire::from_json_text<ClientMessage>(payload);
  if (!message) return unexpected(DecodeError::invalid(message.error().text()));
  return std::move(*message);
}

expected<ClientMessage, DecodeError> decode_client_frame(std::span<const std::uint8_t> bytes) {
  auto frame = protocol::split_frame(bytes);
  // The splitter's error goes up unchanged; only JSON faults are rewrapped, as `Invalid`.
  if (!frame) return unexpected(std::move(frame.error()));
  // Clients send JSON only.
  if (frame->kind != static_cast<std::uint8_t>(protocol::FrameKind::Json)) {
    // A snapshot frame, kind 1, stops here before its payload is read as text.
    return unexpected(DecodeError::unknown_kind(frame->kind));
  }
  return parse_client_message(
      std::string_view(reinterpret_cast<const char*>(frame->payload.data()), frame->payload.size()));
}

std::string server_message_json(const protocol::ServerMessage& message) { return wire::to_json_text(message); }

std::vector<std::uint8_t> encode_server_message_frame(const protocol::ServerMessage& message) {
  // The span below views this string's bytes, so it must live until `encode_frame` returns.
  const std::string json = server_message_json(message);
  return protocol::encode_frame(static_cast<std::uint8_t>(protocol::FrameKind::Json),
                                std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
}

}  // namespace kestrun::protocol_server
