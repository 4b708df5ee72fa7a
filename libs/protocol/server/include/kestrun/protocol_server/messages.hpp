// The ride server's side of the JSON messages: it reads what clients send
// and writes what they read. Only the server stand-in and tests link this.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/expected.hpp"
#include "kestrun/protocol/errors.hpp"
#include "kestrun/protocol/messages.hpp"

namespace kestrun::protocol_server {

// A client message from a JSON payload; only whitespace may follow it. A
// failure is `Invalid` with the reader's message and place.
expected<protocol::ClientMessage, protocol::DecodeError> parse_client_message(std::string_view payload);

// One whole frame from a client: a JSON frame holding a client message.
expected<protocol::ClientMessage, protocol::DecodeError> decode_client_frame(std::span<const std::uint8_t> bytes);

// The compact JSON text of a server message.
std::string server_message_json(const protocol::ServerMessage& message);

// A JSON frame (kind 0) holding the message.
std::vector<std::uint8_t> encode_server_message_frame(const protocol::ServerMessage& message);

}  // namespace kestrun::protocol_server
