/*
 * Turns numbers, durations and strings into display text. plain and debug both start from the
 * shortest digits that read back: plain lays them out without an exponent, while debug borrows
 * plain for the middle range, adds ".0" to whole numbers and uses an exponent elsewhere.
 * debug_text quotes and escapes a string, and DebugStruct joins named fields into one line.
 */
#include "kestrun/wire/display.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "float_digits.hpp"
#include "kestrun/wire/utf8.hpp"
#include "kestrun/wire/digest.hpp"

namespace kestrun::wire {

namespace {

template <class F>
std::string plain(F value) {
  if (std::isnan(value)) return "NaN";
  std::string out;
  // signbit also sees the minus of a negative zero, which comes out as "-0".
  if (std::signbit(value)) out += '-';
  F magnitude = std::fabs(value);
  if (std::isinf(magnitude)) return out + "inf";
  if (magnitude == 0) return out + "0";
  // Zero, NaN and infinities must have returned by here, as shortest_digits cannot take them.
  // 0.0012 has digits 12 and point -2, so two zeros follow "0."; 1500 has 15 and point 4, so two
  // zeros follow the digits; 12.5 has 125 and point 2, so the point falls inside.
  detail::Digits d = detail::shortest_digits(magnitude);
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out.append(d.digits, static_cast<std::size_t>(d.count));
  } else if (d.point >= d.count) {
    out.append(d.digits, static_cast<std::size_t>(d.count));
    out.append(static_cast<std::size_t>(d.point - d.count), '0');
  } else {
    out.append(d.digits, static_cast<std::size_t>(d.point));
    out += '.';
    out.append(d.digits + d.point, static_cast<std::size_t>(d.count - d.point));
  }
  return out;
}

}  // namespace

std::string fixed_decimals(double value, int decimals) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // to_chars rounds the exact binary value, ties to even.
  if (decimals < 0) decimals = 0;
  // Room for the 309 integer digits of the largest double, sign and point.
  std::string out(312 + static_cast<std::size_t>(decimals), '\0');
  // A tie goes to the even digit: 0.125 with two decimals gives "0.12". The room is enough for any
  // double, so no error is looked for.
  auto result = std::to_chars(out.data(), out.data() + out.size(), value, std::chars_format::fixed, decimals);
  out.resize(static_cast<std::size_t>(result.ptr - out.data()));
  return out;
}

std::string minutes_seconds(double seconds) {
  std::uint64_t whole = 0;
  // This is 2^64, the first double too large for the integer; converting it or infinity would be
  // undefined, so the count is capped. NaN and negative input fail both tests and give "0:00".
  if (seconds >= 18446744073709551616.0) {
    whole = std::numeric_limits<std::uint64_t>::max();
  } else if (seconds > 0) {
    // Rounding before the split turns 59.6 into 60 and so "1:00", not "0:60".
    whole = static_cast<std::uint64_t>(std::round(seconds));
  }
  std::uint64_t s = whole % 60;
  return std::to_string(whole / 60) + ":" + (s < 10 ? "0" : "") + std::to_string(s);
}

namespace {

template <class F>
std::string debug(F value) {
  if (std::isnan(value)) return "NaN";
  F magnitude = std::fabs(value);
  if (std::isinf(magnitude) || magnitude == 0 ||
      (magnitude >= F(1e-4) && magnitude < F(1e16))) {
    std::string out = plain(value);
    if (std::isfinite(value) && out.find('.') == std::string::npos) out += ".0";
    return out;
  }
  std::string out = std::signbit(value) ? "-" : "";
  detail::Digits d = detail::shortest_digits(magnitude);
  out += d.digits[0];
  if (d.count > 1) {
    out += '.';
    out.append(d.digits + 1, static_cast<std::size_t>(d.count - 1));
  }
  out += 'e';
  // One digit stands before the point here and none in Digits, so the exponent is one less: 1.5e-7
  // has point -6.
  out += std::to_string(d.point - 1);
  return out;
}

// Characters a debug quote shows as \u{...}: controls, format characters
// and the combining marks that would join the quote or the character before.
bool unprintable(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x300 && c <= 0x36F) ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF ||
         (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xE0000 && c <= 0xE0FFF);
}

// Digits are found lowest first and written out in reverse; the loop runs at least once, so zero
// gives "0".
void append_hex(std::string& out, unsigned long v) {
  char buf[16];
  int n = 0;
  do {
    buf[n++] = hex_digit(static_cast<unsigned>(v));
    v >>= 4;
  } while (v);
  while (n) out += buf[--n];
}

}  // namespace

std::string plain_number(double value) { return plain(value); }
std::string plain_number(float value) { return plain(value); }
std::string debug_number(double value) { return debug(value); }
std::string debug_number(float value) { return debug(value); }

std::string debug_text(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  std::size_t i = 0;
  while (i < text.size()) {
    const auto decoded = decode_utf8(text, i);
    if (!decoded) {
      out += "\\x";
      auto b = static_cast<unsigned char>(text[i]);
      if (b < 0x10) out += '0';
      append_hex(out, b);
      // Only one byte is passed over, so a good character right after a bad byte is still decoded.
      ++i;
      continue;
    }
    const char32_t cp = decoded->code_point;
    const std::size_t len = decoded->length;
    switch (cp) {
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\\': out += "\\\\"; break;
      case U'"': out += "\\\""; break;
      default:
        if (unprintable(cp)) {
          out += "\\u{";
          append_hex(out, cp);
          out += '}';
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

DebugStruct& DebugStruct::field_raw(std::string_view name, std::string_view text) {
  out_ += has_fields_ ? ", " : " { ";
  has_fields_ = true;
  out_.append(name);
  out_ += ": ";
  out_.append(text);
  return *this;
}

}  // namespace kestrun::wire
