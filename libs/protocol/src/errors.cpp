/*
 * Turns decoding and transport errors into one-line messages. An error carries a kind plus a few
 * generic values, and the kind decides which of them text() reads and what they mean in the
 * sentence.
 */
#include "kestrun/protocol/errors.hpp"

#include <fmt/format.h>

#include "kestrun/wire/display.hpp"

namespace kestrun::protocol {

// Writes all eight bits, highest first, so 5 gives 0b00000101.
std::string binary_byte(std::uint8_t byte) {
  std::string out = "0b";
  for (int bit = 7; bit >= 0; --bit) out += ((byte >> bit) & 1U) != 0 ? '1' : '0';
  return out;
}

std::string DecodeError::text() const {
  switch (kind_) {
    case Kind::TooLarge: return fmt::format("frame of {} bytes exceeds the {} byte maximum", first_, second_);
    case Kind::Truncated:
      return fmt::format("frame is truncated: header declares {} bytes, buffer holds {}", first_, second_);
    case Kind::Invalid: return fmt::format("could not decode frame: {}", detail_);
    case Kind::UnknownKind: return fmt::format("frame kind {} is not one this build speaks", first_);
    case Kind::NotFinite:
      return fmt::format("a {} of {} is not a finite number", detail_, wire::plain_number(value_));
    case Kind::NameTooLong:
      return fmt::format("a rider name of {} bytes exceeds the {} byte maximum", first_, second_);
    // first_ is narrowed back to the one byte that was read from the wire.
    case Kind::UnknownSecondFlags:
      return fmt::format("second flags byte bits {} are not ones this build speaks",
                         binary_byte(static_cast<std::uint8_t>(first_)));
    case Kind::TrailingBytes: return fmt::format("{} byte(s) follow the declared riders", first_);
  }
  // Reached only when kind_ matches none of the cases above.
  return "could not decode frame";
}

std::string TransportError::text() const {
  switch (kind_) {
    case Kind::Closed: return "the peer closed the connection";
    case Kind::TooLarge:
      return fmt::format("frame of {} bytes exceeds the {} byte maximum", declared_, MAX_FRAME_BYTES);
    // A message of its own wins; the error code's text is used only when message_ is empty.
    case Kind::Io: return fmt::format("I/O error: {}", message_.empty() ? error_.message() : message_);
  }
  return "I/O error";
}

}  // namespace kestrun::protocol
