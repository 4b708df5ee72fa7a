// The JSON writer: numbers and strings in their one written form, the
// compact and file layouts, and the writers record tables write through.
#pragma once

#include <cstdint>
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
// A JSON string: quotation mark and backslash escaped, \b \t \n \f \r, other
// controls as \u00xx; everything else (U+007F, non-ASCII) as it is.
void append_json_string(std::string& out, std::string_view text);

// A Value as text; objects come out in key order at every level (the form
// of a record first turned into a generic object).
std::string to_json_text(const Value& value, Layout layout = Layout::compact);

namespace detail {

// Writes into a string in one of the two layouts.
class TextWriter {
 public:
  TextWriter(std::string& out, Layout layout) noexcept
      : out_(out), pretty_(layout == Layout::file) {}

  void null() { out_ += "null"; }
  void boolean(bool b) { out_ += b ? "true" : "false"; }
  void integer(std::uint64_t v);
  void integer(std::int64_t v);
  void number(double v) { append_f64(out_, v); }
  void number(float v) { append_f32(out_, v); }
  void string(std::string_view s) { append_json_string(out_, s); }

  void begin_object() {
    out_ += '{';
    ++depth_;
  }
  void key(std::string_view k, bool first) {
    separator(first);
    append_json_string(out_, k);
    if (pretty_) {
      out_ += ": ";
    } else {
      out_ += ':';
    }
  }
  void end_object(bool empty) { close('}', empty); }
  void begin_array() {
    out_ += '[';
    ++depth_;
  }
  void element(bool first) { separator(first); }
  void end_array(bool empty) { close(']', empty); }

 private:
  void separator(bool first) {
    if (pretty_) {
      out_ += first ? "\n" : ",\n";
      out_.append(2 * static_cast<std::size_t>(depth_), ' ');
    } else if (!first) {
      out_ += ',';
    }
  }
  void close(char c, bool empty) {
    --depth_;
    if (pretty_ && !empty) {
      out_ += '\n';
      out_.append(2 * static_cast<std::size_t>(depth_), ' ');
    }
    out_ += c;
  }

  std::string& out_;
  bool pretty_;
  int depth_ = 0;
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

  void begin_object() { open(Value::object()); }
  void key(std::string_view k, bool) { key_.assign(k); }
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
};

void write_value(TextWriter& out, const Value& value);
void write_value(ValueWriter& out, const Value& value);

}  // namespace detail
}  // namespace kestrun::wire
