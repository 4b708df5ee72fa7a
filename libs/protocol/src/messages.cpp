/*
 * Converts client messages to JSON text and server messages from it, using the wire library for
 * both directions and turning a parse failure into DecodeError::invalid with the parser's own
 * text.
 */
#include "kestrun/protocol/messages.hpp"

#include "kestrun/wire/text.hpp"

namespace kestrun::protocol {

void ClientMessage::serialize(std::string& out) const { wire::append_json_text(out, *this); }

expected<ServerMessage, DecodeError> parse_server_message(std::string_view payload) {
  auto message = wire::from_json_text<ServerMessage>(payload);
  if (!message) return unexpected(DecodeError::invalid(message.error().text()));
  return std::move(*message);
}

// Views the bytes as characters without copying them.
expected<ServerMessage, DecodeError> parse_server_message(std::span<const std::uint8_t> payload) {
  return parse_server_message(
      std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

}  // namespace kestrun::protocol
