// The JSON writer: numbers and strings in their one written form, the
// compact and file layouts, and the writers record tables write through.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/wire/value.hpp"

namespace kestrun::wire {

enum class Layout {
  compact,  // no whitespace at all: the front end, the directory, analytics
  file,     // a member per line, two spaces per level: state and queue files
};

// Shortest text that reads back as the same double; plain from 1e-5 up to
// 1e16 (integral values keep ".0"), exponent form otherwise ("1e16",
// "1.5e-7"); NaN and infinities are "null".
std::string f64_to_json_text(double value);
// The same for a float with its own shortest digits, plain from 1e-6 up to
// 1e13.
std::string f32_to_json_text(float value);

void append_f64(std::string& out, double value);
void append_f32(std::string& out, float value);
// The canonical form that digests are taken of (the one Python's repr
// writes): plain from 1e-4 up to 1e16 ("0.0001", "1000000000000000.0"),
// exponent form with a sign and two digits at least otherwise ("1e-05",
// "1e+16"); NaN and infinities as "NaN", "Infinity", "-Infinity".
void append_f64_canonical(std::string& out, double value);
// A JSON string: quotation mark and backslash escaped, \b \t \n \f \r, other
// controls as \u00xx; everything else (U+007F, non-ASCII) as it is.
void append_json_string(std::string& out, std::string_view text);

// A Value as text; objects come out in key order at every level (the form
// of a record first turned into a generic object).
std::string to_json_text(const Value& value, Layout layout = Layout::compact);

namespace detail {

// Writes at most `max` bytes at the end of `out` through `put`, which takes
// where to write and gives back the end of what it wrote.
template <class Put>
void append_with(std::string& out, std::size_t max, Put put) {
  const std::size_t size = out.size();
  out.resize_and_overwrite(size + max,
                           [&](char* p, std::size_t) { return static_cast<std::size_t>(put(p + size) - p); });
}

// The pieces the writers are made of, each written at `p` with room enough
// and giving back the end of what it wrote.
inline constexpr std::size_t kFloatRoom = 32;  // a sign, 17 digits, "0.", zeros or an exponent
char* put_f64(char* p, double value);
char* put_f32(char* p, float value);
// The room a text takes as a JSON string, quotation marks included.
std::size_t json_string_size(std::string_view text);
char* put_json_string(char* p, std::string_view text, std::size_t size);

// Copies bytes; up to 16 of them, as most keys and words are, in two
// overlapping moves of a fixed size rather than a library call.
inline char* put_bytes(char* p, const char* from, std::size_t n) {
  if (n >= 8 && n <= 16) {
    std::memcpy(p, from, 8);
    std::memcpy(p + n - 8, from + n - 8, 8);
  } else if (n >= 4 && n < 8) {
    std::memcpy(p, from, 4);
    std::memcpy(p + n - 4, from + n - 4, 4);
  } else if (n > 0 && n < 4) {
    p[0] = from[0];
    p[n / 2] = from[n / 2];
    p[n - 1] = from[n - 1];
  } else if (n > 16) {
    std::memcpy(p, from, n);
  }
  return p + n;
}

// A key that needs no escaping, written in advance as it stands after
// another member: ,"key":
struct QuotedKey {
  std::string_view text;
  std::string_view name() const { return text.substr(2, text.size() - 4); }
};

// Writes into a string in one of the two layouts. While it writes, the
// string runs past the text into room not yet written; the text is whole
// again once the writer is finished or gone.
class TextWriter {
 public:
  TextWriter(std::string& out, Layout layout);
  ~TextWriter() { finish(); }
  TextWriter(const TextWriter&) = delete;
  TextWriter& operator=(const TextWriter&) = delete;

  void finish() noexcept;

  void null() { put("null"); }
  void boolean(bool b) { put(b ? std::string_view("true") : std::string_view("false")); }
  void integer(std::uint64_t v) {
    char* p = room(20);
    cur_ = std::to_chars(p, p + 20, v).ptr;
  }
  void integer(std::int64_t v) {
    char* p = room(20);
    cur_ = std::to_chars(p, p + 20, v).ptr;
  }
  void number(double v) { cur_ = put_f64(room(kFloatRoom), v); }
  void number(float v) { cur_ = put_f32(room(kFloatRoom), v); }
  void string(std::string_view s) {
    const std::size_t size = json_string_size(s);
    cur_ = put_json_string(room(size), s, size);
  }
  // A path's bytes, written as they are; bytes that are not UTF-8 are
  // remembered, so a checked write can refuse the whole text.
  void path(std::string_view bytes);
  bool wrote_bad_path() const noexcept { return bad_path_; }

  void begin_object() {
    put('{');
    ++depth_;
  }
  void key(std::string_view k, bool first) {
    separator(first);
    string(k);
    put(pretty_ ? std::string_view(": ") : std::string_view(":"));
  }
  // A record's key, its length known when compiled.
  template <std::size_t N>
  void key(const std::array<char, N>& quoted, bool first) {
    if (pretty_) {
      key(QuotedKey{std::string_view(quoted.data(), N)}.name(), first);
    } else if (first) {
      cur_ = std::copy_n(quoted.data() + 1, N - 1, room(N - 1));
    } else {
      cur_ = std::copy_n(quoted.data(), N, room(N));
    }
  }
  void key(QuotedKey k, bool first) {
    if (pretty_) {
      key(k.name(), first);
    } else {
      const std::string_view text = first ? k.text.substr(1) : k.text;
      cur_ = put_bytes(room(text.size()), text.data(), text.size());
    }
  }
  // A key of decimal digits.
  void number_key(std::uint64_t digits, bool first) {
    if (pretty_) {
      char text[20];
      key(std::string_view(text, static_cast<std::size_t>(std::to_chars(text, text + 20, digits).ptr - text)), first);
      return;
    }
    char* p = room(24);
    if (!first) *p++ = ',';
    *p++ = '"';
    p = std::to_chars(p, p + 20, digits).ptr;
    *p++ = '"';
    *p++ = ':';
    cur_ = p;
  }
  void end_object(bool empty) { close('}', empty); }
  void begin_array() {
    put('[');
    ++depth_;
  }
  void element(bool first) { separator(first); }
  void end_array(bool empty) { close(']', empty); }

 private:
  char* room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - cur_) < n) grow(n);
    return cur_;
  }
  void grow(std::size_t n);
  void put(char c) {
    *room(1) = c;
    ++cur_;
  }
  void put(std::string_view s) { cur_ = put_bytes(room(s.size()), s.data(), s.size()); }
  void indent() { cur_ = std::fill_n(room(2 * static_cast<std::size_t>(depth_)), 2 * depth_, ' '); }
  void separator(bool first) {
    if (pretty_) {
      put(first ? std::string_view("\n") : std::string_view(",\n"));
      indent();
    } else if (!first) {
      put(',');
    }
  }
  void close(char c, bool empty) {
    --depth_;
    if (pretty_ && !empty) {
      put('\n');
      indent();
    }
    put(c);
  }

  std::string& out_;
  char* cur_ = nullptr;
  char* end_ = nullptr;
  bool pretty_;
  int depth_ = 0;
  bool bad_path_ = false;
};

// Builds a Value (a generic object) instead of text.
class ValueWriter {
 public:
  void null() { put(Value()); }
  void boolean(bool b) { put(Value(b)); }
  void integer(std::uint64_t v) { put(Value(v)); }
  void integer(std::int64_t v) { put(Value(v)); }
  void number(double v);
  void number(float v);
  void string(std::string_view s) { put(Value(s)); }
  void path(std::string_view bytes);
  bool wrote_bad_path() const noexcept { return bad_path_; }

  void begin_object() { open(Value::object()); }
  void key(std::string_view k, bool) { key_.assign(k); }
  void key(QuotedKey k, bool) { key_.assign(k.name()); }
  template <std::size_t N>
  void key(const std::array<char, N>& quoted, bool) {
    key_.assign(QuotedKey{std::string_view(quoted.data(), N)}.name());
  }
  void number_key(std::uint64_t digits, bool) { key_ = std::to_string(digits); }
  void end_object(bool) { stack_.pop_back(); }
  void begin_array() { open(Value::array()); }
  void element(bool) {}
  void end_array(bool) { stack_.pop_back(); }

  Value take() { return std::move(root_); }

 private:
  Value& put(Value v);
  void open(Value v) { stack_.push_back(&put(std::move(v))); }

  Value root_;
  std::vector<Value*> stack_;
  std::string key_;
  bool bad_path_ = false;
};

void write_value(TextWriter& out, const Value& value);
void write_value(ValueWriter& out, const Value& value);

}  // namespace detail
}  // namespace kestrun::wire
