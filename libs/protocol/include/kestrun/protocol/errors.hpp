// The two error types of the frame layer: a frame that cannot be understood
// (`DecodeError`) and a failed connection, write or frame read
// (`TransportError`), each with its display text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace kestrun::protocol {

// The largest length a received frame may declare.
inline constexpr std::uint32_t MAX_FRAME_BYTES = 4'194'304;
// The longest rider name a binary snapshot carries.
inline constexpr std::uint8_t MAX_NAME_BYTES = 32;

// One kind and its fields. (Not a std::variant: g++ 12 warns falsely about
// variants of strings moved through expected.)
class DecodeError {
 public:
  enum class Kind : std::uint8_t {
    TooLarge,            // declared length, maximum
    Truncated,           // bytes needed, bytes available
    Invalid,             // a ready-made text
    UnknownKind,         // the kind byte
    NotFinite,           // field name, value
    NameTooLong,         // name length, maximum
    UnknownSecondFlags,  // the second flags byte
    TrailingBytes,       // bytes left over
  };

  static DecodeError too_large(std::uint32_t declared) { return {Kind::TooLarge, declared, MAX_FRAME_BYTES}; }
  // Every short read: `needed` is the width of what was being read (or the
  // frame's declared length, or the room the declared riders need).
  static DecodeError truncated(std::uint64_t needed, std::uint64_t available) {
    return {Kind::Truncated, needed, available};
  }
  // The JSON reader's message, a UTF-8 error in a rider name, or one of the
  // snapshot's own refusals.
  static DecodeError invalid(std::string text) { return {Kind::Invalid, 0, 0, std::move(text)}; }
  static DecodeError unknown_kind(std::uint8_t kind) { return {Kind::UnknownKind, kind, 0}; }
  static DecodeError not_finite(std::string_view field, double value) {
    return {Kind::NotFinite, 0, 0, std::string(field), value};
  }
  static DecodeError name_too_long(std::uint8_t length) { return {Kind::NameTooLong, length, MAX_NAME_BYTES}; }
  static DecodeError unknown_second_flags(std::uint8_t flags) { return {Kind::UnknownSecondFlags, flags, 0}; }
  static DecodeError trailing_bytes(std::size_t count) { return {Kind::TrailingBytes, count, 0}; }

  Kind kind() const noexcept { return kind_; }
  // The numbers of the kind, in the order its text shows them.
  std::uint64_t first() const noexcept { return first_; }
  std::uint64_t second() const noexcept { return second_; }
  // Invalid's text, or the field that NotFinite names.
  const std::string& detail() const noexcept { return detail_; }
  // NotFinite's value.
  double value() const noexcept { return value_; }

  std::string text() const;

  friend bool operator==(const DecodeError& a, const DecodeError& b) {
    // Two NaNs of one field are the same refusal.
    const bool same_value = a.value_ == b.value_ || (a.value_ != a.value_ && b.value_ != b.value_);
    return a.kind_ == b.kind_ && a.first_ == b.first_ && a.second_ == b.second_ && a.detail_ == b.detail_ &&
           same_value;
  }

 private:
  DecodeError(Kind kind, std::uint64_t first, std::uint64_t second, std::string detail = {}, double value = 0.0)
      : kind_(kind), first_(first), second_(second), detail_(std::move(detail)), value_(value) {}

  Kind kind_;
  std::uint64_t first_;
  std::uint64_t second_;
  std::string detail_;
  double value_;
};

class TransportError {
 public:
  enum class Kind : std::uint8_t { Closed, TooLarge, Io };

  static TransportError closed() { return {Kind::Closed, 0, {}}; }
  static TransportError too_large(std::uint32_t declared) { return {Kind::TooLarge, declared, {}}; }
  static TransportError io(std::error_code error) { return {Kind::Io, 0, error}; }
  // An I/O failure in our own words where the system's text would not say
  // what happened ("connecting took longer than 5000 ms"); `error` keeps its kind.
  static TransportError io(std::error_code error, std::string message) {
    return {Kind::Io, 0, error, std::move(message)};
  }

  Kind kind() const noexcept { return kind_; }
  // TooLarge's declared length; the maximum is always MAX_FRAME_BYTES.
  std::uint32_t declared() const noexcept { return declared_; }
  const std::error_code& error() const noexcept { return error_; }
  // Io's own text, when it has one; empty where the system's text is shown.
  const std::string& message() const noexcept { return message_; }

  std::string text() const;

  friend bool operator==(const TransportError&, const TransportError&) = default;

 private:
  TransportError(Kind kind, std::uint32_t declared, std::error_code error, std::string message = {})
      : kind_(kind), declared_(declared), error_(error), message_(std::move(message)) {}

  Kind kind_;
  std::uint32_t declared_;
  std::error_code error_;
  std::string message_;
};

// "0b" and all eight binary digits, most significant first.
std::string binary_byte(std::uint8_t byte);

}  // namespace kestrun::protocol
