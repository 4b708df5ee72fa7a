/*
 * Turns numbers, strings and whole values into JSON text. write_any walks a value recursively and
 * hands each node to a writer: TextWriter puts bytes into a string, while ValueWriter builds
 * another value tree. The low-level put functions write through a raw pointer and return the new
 * end, so the room must exist before they run. TextWriter keeps its string longer than the text
 * written so far, and finish must cut it before anyone reads it.
 */
#include "kestrun/wire/write.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "float_digits.hpp"
#include "kestrun/wire/text_file.hpp"
#include "kestrun/wire/digest.hpp"

namespace kestrun::wire {

namespace {

// How the exponent form writes its exponent: "e16" / "e-7", or with a sign
// and two digits at least ("e+16", "e-07").
enum class Exponent : bool { bare, signed_two_digits };

// Lays out shortest digits: plain while the decimal point falls within
// (min_point, max_point], exponent form outside.
template <class F>
char* put_float(char* p, F value, int max_point, int min_point, Exponent exponent) {
  auto put = [&](const char* from, int n) {
    std::memcpy(p, from, static_cast<std::size_t>(n));
    p += n;
  };
  // JSON has no NaN or infinity, so they are written as null.
  if (!std::isfinite(value)) {
    put("null", 4);
    return p;
  }
  const F magnitude = std::fabs(value);
  // The sign goes out before the test for zero, so negative zero reads -0.0.
  if (std::signbit(value)) *p++ = '-';
  if (magnitude == 0) {
    put("0.0", 3);
    return p;
  }
  detail::Digits d = detail::shortest_digits(magnitude);
  const int length = d.count;
  const int point = d.point;
  auto zeros = [&](int n) {
    std::memset(p, '0', static_cast<std::size_t>(n));
    p += n;
  };
  // The digits read as a fraction times ten to the power of point. For 250.0 they are 25 with
  // point 3: both digits, one zero, then ".0".
  if (point >= length && point <= max_point) {
    put(d.digits, length);
    zeros(point - length);
    put(".0", 2);
  } else if (point > 0 && point <= max_point) {
    // 12.75 has the digits 1275 and point 2, so the decimal point goes after the second digit.
    put(d.digits, point);
    *p++ = '.';
    put(d.digits + point, length - point);
  } else if (point > min_point && point <= 0) {
    // 0.001 has the digit 1 and point -2, which puts two zeros after "0.".
    put("0.", 2);
    zeros(-point);
    put(d.digits, length);
  } else {
    *p++ = d.digits[0];
    if (length > 1) {
      *p++ = '.';
      put(d.digits + 1, length - 1);
    }
    *p++ = 'e';
    // One digit stands before the decimal point here, so the exponent is one less than point: 1e16
    // has point 17.
    const int e = point - 1;
    if (exponent == Exponent::signed_two_digits) {
      *p++ = e < 0 ? '-' : '+';
      // Pads a single digit, so 7 becomes 07; longer exponents stay as they are.
      if (e > -10 && e < 10) *p++ = '0';
      p = std::to_chars(p, p + 8, e < 0 ? -e : e).ptr;
    } else {
      p = std::to_chars(p, p + 8, e).ptr;
    }
  }
  return p;
}

// How many bytes a byte's escape adds to it: \" and the like one, \u00xx five.
constexpr std::array<std::uint8_t, 256> make_escape_table() {
  std::array<std::uint8_t, 256> t{};
  // Every control character first gets the long form; the next loop then lowers those with a short
  // escape, so the order matters.
  for (int c = 0; c < 0x20; ++c) t[c] = 5;
  for (unsigned char c : {'"', '\\', '\b', '\t', '\n', '\f', '\r'}) t[c] = 1;
  return t;
}
constexpr std::array<std::uint8_t, 256> kEscapeExtra = make_escape_table();

// Recurses once for each level of nesting, so stack use grows with the depth of the value.
template <class Writer>
void write_any(Writer& out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::null: out.null(); return;
    case Value::Kind::boolean: out.boolean(value.as_bool()); return;
    case Value::Kind::unsigned_integer: out.integer(value.as_u64()); return;
    case Value::Kind::signed_integer: out.integer(value.as_i64()); return;
    case Value::Kind::floating:
      if (value.is_f32()) {
        // Narrowing first gives the shortest digits of the float: 0.1f prints as 0.1, where the
        // widened double would print 0.10000000149011612.
        out.number(static_cast<float>(value.as_f64()));
      } else {
        out.number(value.as_f64());
      }
      return;
    case Value::Kind::string: out.string(value.as_string()); return;
    case Value::Kind::array: {
      const auto& items = value.as_array();
      out.begin_array();
      bool first = true;
      for (const Value& item : items) {
        out.element(first);
        first = false;
        write_any(out, item);
      }
      out.end_array(items.empty());
      return;
    }
    case Value::Kind::object: {
      const auto& members = value.as_object();
      out.begin_object();
      bool first = true;
      for (const Member& m : members) {
        out.key(m.key, first);
        first = false;
        write_any(out, m.value);
      }
      out.end_object(members.empty());
      return;
    }
  }
}

}  // namespace

// put_f64 checks no bounds, so kFloatRoom has to cover the longest text it can write.
void append_f64(std::string& out, double value) {
  detail::append_with(out, detail::kFloatRoom, [&](char* p) { return detail::put_f64(p, value); });
}
void append_f32(std::string& out, float value) {
  detail::append_with(out, detail::kFloatRoom, [&](char* p) { return detail::put_f32(p, value); });
}

// Unlike append_f64, this spells out NaN and the infinities and writes signed exponents of at
// least two digits. It also leaves the plain form sooner: 0.00001 becomes 1e-05 here and stays
// 0.00001 there.
void append_f64_canonical(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value < 0 ? "-Infinity" : "Infinity";
  } else {
    detail::append_with(out, detail::kFloatRoom,
                        [&](char* p) { return put_float(p, value, 16, -4, Exponent::signed_two_digits); });
  }
}

std::string f64_to_json_text(double value) {
  std::string out;
  append_f64(out, value);
  return out;
}

std::string f32_to_json_text(float value) {
  std::string out;
  append_f32(out, value);
  return out;
}

void append_json_string(std::string& out, std::string_view text) {
  // Measuring first lets the string be written in one go at its exact size.
  const std::size_t size = detail::json_string_size(text);
  detail::append_with(out, size, [&](char* p) { return detail::put_json_string(p, text, size); });
}

std::string to_json_text(const Value& value, Layout layout) {
  std::string out;
  detail::TextWriter writer(out, layout);
  write_any(writer, value);
  // Cuts off the spare room behind the text; without it the result would carry extra bytes.
  writer.finish();
  return out;
}

namespace detail {

// Plain up to point 16 and down to point -4: 0.00001 stays plain, and 1e-6 takes the exponent
// form.
char* put_f64(char* p, double value) { return put_float(p, value, 16, -5, Exponent::bare); }
// The float limits differ: 1e12 is plain and 1e13 is not, 0.000001 is plain and 1e-7 is not.
char* put_f32(char* p, float value) { return put_float(p, value, 13, -6, Exponent::bare); }

std::size_t json_string_size(std::string_view text) {
  // The 2 is for the quotes. A three-byte text with one quote in it needs 3 + 2 + 1 = 6 bytes.
  std::size_t size = text.size() + 2;
  for (const char c : text) size += kEscapeExtra[static_cast<unsigned char>(c)];
  return size;
}

// The size must come from json_string_size for the same text. If it exceeds the text by the two
// quotes only, nothing needs an escape and one copy does it.
char* put_json_string(char* p, std::string_view text, std::size_t size) {
  *p++ = '"';
  if (size == text.size() + 2) {
    p = put_bytes(p, text.data(), text.size());
  } else {
    // Runs between escapes go in one copy each.
    const char* run = text.data();
    const char* end = run + text.size();
    for (const char* at = run; at != end; ++at) {
      const auto c = static_cast<unsigned char>(*at);
      // A plain byte just lengthens the current run. Bytes from 0x80 up are plain, so UTF-8 passes
      // through unchanged.
      if (kEscapeExtra[c] == 0) continue;
      p = put_bytes(p, run, static_cast<std::size_t>(at - run));
      run = at + 1;
      *p++ = '\\';
      switch (c) {
        case '"': *p++ = '"'; break;
        case '\\': *p++ = '\\'; break;
        case '\b': *p++ = 'b'; break;
        case '\t': *p++ = 't'; break;
        case '\n': *p++ = 'n'; break;
        case '\f': *p++ = 'f'; break;
        case '\r': *p++ = 'r'; break;
        default:
          p = std::copy_n("u00", 3, p);
          *p++ = hex_digit(c >> 4);
          *p++ = hex_digit(c);
      }
    }
    // Writes what follows the last escape, which may be nothing.
    p = put_bytes(p, run, static_cast<std::size_t>(end - run));
  }
  *p++ = '"';
  return p;
}

TextWriter::TextWriter(std::string& out, Layout layout) : out_(out), pretty_(layout == Layout::file) {
  // Text already in the string stays in front, and writing starts behind it.
  const std::size_t used = out_.size();
  // The room the string has already is written into first.
  out_.resize_and_overwrite(std::max(out_.capacity(), used + 64), [](char*, std::size_t n) { return n; });
  cur_ = out_.data() + used;
  end_ = out_.data() + out_.size();
}

void TextWriter::grow(std::size_t n) {
  // Resizing may move the buffer, so the position is kept as an offset and both pointers are set
  // anew afterwards.
  const auto used = static_cast<std::size_t>(cur_ - out_.data());
  // Doubling keeps the number of moves low for long output, and used + n covers a single large
  // request.
  out_.resize_and_overwrite(std::max(2 * out_.size(), used + n), [](char*, std::size_t size) { return size; });
  cur_ = out_.data() + used;
  end_ = out_.data() + out_.size();
}

void TextWriter::finish() noexcept {
  // A null cursor marks a finished writer, so a second call changes nothing.
  if (cur_ == nullptr) return;
  out_.resize(static_cast<std::size_t>(cur_ - out_.data()));
  cur_ = nullptr;
  end_ = nullptr;
}

namespace {

// NaN and infinities become null here already, as the text writer writes them.
template <class F>
Value finite_or_null(F v) {
  return std::isfinite(v) ? Value(v) : Value();
}

}  // namespace

void TextWriter::path(std::string_view bytes) {
  // The bytes are written either way; the flag only records that some path was not valid UTF-8.
  if (!is_utf8(bytes)) bad_path_ = true;
  string(bytes);
}

void ValueWriter::path(std::string_view bytes) {
  if (!is_utf8(bytes)) bad_path_ = true;
  put(Value(bytes));
}

void ValueWriter::number(double v) { put(finite_or_null(v)); }
void ValueWriter::number(float v) { put(finite_or_null(v)); }

Value& ValueWriter::put(Value v) {
  // With no container open the value becomes the root.
  if (stack_.empty()) {
    root_ = std::move(v);
    return root_;
  }
  // Only the innermost open container grows here, so the pointers to outer ones on the stack stay
  // valid.
  Value& top = *stack_.back();
  if (top.is_array()) {
    top.push_back(std::move(v));
    return top.as_array().back();
  }
  // The key is moved out, so one has to be set before each member. A repeated key replaces the
  // earlier value.
  return top.insert(std::move(key_), std::move(v));
}

void write_value(TextWriter& out, const Value& value) { write_any(out, value); }
void write_value(ValueWriter& out, const Value& value) { write_any(out, value); }

}  // namespace detail
}  // namespace kestrun::wire
