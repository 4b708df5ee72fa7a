// Display forms for error texts and log fields: numbers without exponent,
// quoted text as in `Parse("…")`, and `Name { a: 1, b: "x" }` records.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun::wire {

// Shortest round-trip digits, never an exponent, no ".0" for integral
// values: "250", "0.1", "10000000000000000", "-0"; "NaN", "inf", "-inf".
std::string plain_number(double value);
std::string plain_number(float value);
template <std::integral I>
  requires(!std::same_as<I, bool>)
std::string plain_number(I value) {
  return std::to_string(value);
}

// `decimals` digits after the point, the nearest such decimal (an exact
// tie goes to the even digit): (0.125, 2) "0.12", (2.5, 0) "2"; "NaN",
// "inf", "-inf".
std::string fixed_decimals(double value, int decimals);

// A time as m:ss: whole seconds (halves away from zero), negative and NaN
// as 0, minutes as many as it takes: 75 "1:15", 3725 "62:05".
std::string minutes_seconds(double seconds);

// Text between double quotes with quote, backslash, \t \r \n \0 escaped and
// other unprintable characters as \u{hex}; a byte that is not UTF-8 as \xHH.
std::string debug_text(std::string_view text);

// A number as a debug field shows it: "1.0", "0.1", exponent form below
// 1e-4 and from 1e16 ("1e16", "1.5e-7"); "NaN", "inf".
std::string debug_number(double value);
std::string debug_number(float value);

namespace detail {
inline std::string debug_value(std::string_view v) { return debug_text(v); }
inline std::string debug_value(const std::string& v) { return debug_text(v); }
inline std::string debug_value(const char* v) { return debug_text(v); }
inline std::string debug_value(bool v) { return v ? "true" : "false"; }
inline std::string debug_value(double v) { return debug_number(v); }
inline std::string debug_value(float v) { return debug_number(v); }
template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>)
std::string debug_value(I v) {
  return std::to_string(v);
}
template <class T>
std::string debug_value(const std::optional<T>& v) {
  if (!v) return "None";
  return "Some(" + debug_value(*v) + ")";
}
template <class T>
std::string debug_value(const std::vector<T>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += debug_value(v[i]);
  }
  out += ']';
  return out;
}
}  // namespace detail

// Builds `Name { a: 1, b: "x" }` (just `Name` without fields).
class DebugStruct {
 public:
  explicit DebugStruct(std::string_view name) : out_(name) {}

  template <class T>
  DebugStruct& field(std::string_view name, const T& value) {
    return field_raw(name, detail::debug_value(value));
  }
  // A field whose text is already formed: a nested struct, a word.
  DebugStruct& field_raw(std::string_view name, std::string_view text);

  std::string finish() const { return has_fields_ ? out_ + " }" : out_; }

 private:
  std::string out_;
  bool has_fields_ = false;
};

}  // namespace kestrun::wire
