// The strict JSON reader: the error type of every read, `parse_value`, and
// the text cursor that record reading walks (syntax errors and their
// positions live here).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrun/expected.hpp"
#include "kestrun/wire/value.hpp"

namespace kestrun::wire {

// Where an error was found: lines from 1, columns count bytes of the line.
struct Position {
  std::size_t line = 0;
  std::size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// A failed read: the message and, for text, where it was found.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, std::optional<Position> position = std::nullopt)
      : message_(std::move(message)), position_(position) {}

  const std::string& message() const noexcept { return message_; }
  const std::optional<Position>& position() const noexcept { return position_; }
  // The message, with " at line L column C" when it has a position.
  std::string text() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  std::optional<Position> position_;
};

// Reads one complete JSON text into a Value.
expected<Value, Error> parse_value(std::string_view text);

// The rules a read follows, chosen where the read starts. `general` is the
// form every record of the app and the directory reads in; `footage` is that
// of the footage documents, which differ in a few places: internally tagged
// unions also come as a list (the tag first), a tag is a position only in a
// record that takes in the union's keys, a fixed-length list that runs long
// fails as a record's list form does, a name's one-key object is stricter in
// text (and may hold {} in buffered content), a list or object found where
// another kind belongs is placed at its bracket, and a value skipped in text
// is passed over without counting its levels.
enum class Profile : std::uint8_t { general, footage };

namespace detail {

// What stands next in the input.
enum class Tok : std::uint8_t { error, null, boolean, number, string, array, object };

// A JSON number as read: integers kept apart from floats.
struct Number {
  enum class Kind : std::uint8_t { unsigned_integer, signed_integer, floating };
  Kind kind = Kind::unsigned_integer;
  std::uint64_t u = 0;  // unsigned_integer
  std::int64_t i = 0;   // signed_integer (always negative)
  double f = 0;         // floating
  bool single = false;  // floating, from a generic object's 32-bit number
};

// Texts of errors, shared by the readers.
std::string invalid_type_message(std::string_view found, std::string_view expected);
// "invalid value: {found}, expected {expected}".
std::string invalid_value_message(std::string_view found, std::string_view expected);
// "string \"text\"" as a found value.
std::string found_string(std::string_view text);
// "integer `7`" or "floating point `1.5`".
std::string found_number(const Number& n);

// A cursor over JSON text. Every method returns false once an error is set;
// the first error ends the read. Arrays and objects nest at most 127 deep.
class TextReader {
 public:
  static constexpr bool is_text = true;
  struct ArrayIter {
    bool first = true;
  };
  struct ObjectIter {
    bool first = true;
  };

  explicit TextReader(std::string_view text) noexcept
      : begin_(text.data()), cur_(text.data()), end_(text.data() + text.size()) {}

  // Skips whitespace and tells what the next value is; at the end of the
  // input or before a byte that starts no value it sets the syntax error.
  Tok peek() {
    skip_whitespace();
    if (cur_ == end_) return syntax_error_at_next("EOF while parsing a value"), Tok::error;
    switch (*cur_) {
      case 'n': return Tok::null;
      case 't':
      case 'f': return Tok::boolean;
      case '"': return Tok::string;
      case '[': return Tok::array;
      case '{': return Tok::object;
      case '-':
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9': return Tok::number;
      default: return syntax_error_at_next("expected value"), Tok::error;
    }
  }

  // Each take_ reads the value peek() announced.
  bool take_null() { ++cur_; return ident("ull"); }
  bool take_bool(bool& out);
  bool take_number(Number& out);
  // The view stays valid until the next string is read.
  bool take_string(std::string_view& out);
  // in_order: keep object members as met (buffered content), else a Value.
  bool take_value(Value& out, bool in_order);
  // Under the footage rules a loop that counts no levels, so a skipped value
  // may nest as deep as it likes.
  bool skip_value();
  // Reads the next value for its description and fails with
  // "invalid type: {found}, expected {expected}".
  bool invalid_type(std::string_view expected);

  bool begin_array(ArrayIter& it);
  // more = false when "]" is next.
  bool next_element(ArrayIter& it, bool& more);
  // Closes the array; fails when elements are left over. With ok false it
  // only places the pending error.
  bool end_array(ArrayIter& it, bool ok);

  bool begin_object(ObjectIter& it);
  bool next_key(ObjectIter& it, std::string_view& key, bool& more);
  // The ":" between a key and its value.
  bool value_start(ObjectIter& it);
  // Whether another member follows, without reading it.
  bool object_has_more(ObjectIter& it, bool& more);
  // Only the closing brace may follow: anything else is "expected value".
  bool object_must_end(ObjectIter& it);
  bool end_object(ObjectIter& it, bool ok);

  // An error of the value being read; its position is set where the
  // enclosing array or object ends (or at the top, where the value ends).
  bool fail(std::string message);
  // An error placed just after what was read last.
  bool fail_here(std::string message);
  bool syntax_error_at_next(std::string_view message);

  // After the top-level value: only whitespace may follow. With ok false it
  // only places a pending error.
  bool finish(bool ok);

  bool failed() const noexcept { return failed_; }
  Error error() const;

  void mark_used(ObjectIter&) noexcept {}
  // Integer kinds name u64 "usize" while set.
  bool usize_names = false;
  // Null is named "unit value" in messages while set.
  bool null_as_unit = false;
  Profile profile = Profile::general;

 private:
  void skip_whitespace() noexcept {
    while (cur_ != end_ && (*cur_ == ' ' || *cur_ == '\n' || *cur_ == '\t' || *cur_ == '\r')) ++cur_;
  }
  bool ident(std::string_view rest);
  bool set_error(std::string_view message, const char* at);
  bool syntax_error_here(std::string_view message) { return set_error(message, cur_); }
  bool scan_string(std::string* into, std::string_view* out);
  bool parse_escape(std::string* into);
  bool hex_escape(unsigned& out);
  bool skip_counted();
  bool skip_uncounted();
  bool read_value(Value& out, bool in_order);
  void settle_error(char closer);

  const char* begin_;
  const char* cur_;
  const char* end_;
  int remaining_depth_ = 128;
  std::string scratch_;

  bool failed_ = false;
  bool positioned_ = false;
  std::string message_;
  std::size_t error_offset_ = 0;
};

}  // namespace detail
}  // namespace kestrun::wire
