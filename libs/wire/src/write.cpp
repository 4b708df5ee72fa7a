#include "kestrun/wire/write.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "float_digits.hpp"

namespace kestrun::wire {

namespace {

// Lays out shortest digits: plain while the decimal point falls within
// (min_point, max_point], exponent form outside.
template <class F>
void append_float(std::string& out, F value, int max_point, int min_point) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  F magnitude = std::fabs(value);
  if (magnitude == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  char buf[48];
  char* p = buf;
  if (std::signbit(value)) *p++ = '-';
  detail::Digits d = detail::shortest_digits(magnitude);
  const int length = d.count;
  const int point = d.point;
  auto put = [&](const char* from, int n) {
    std::memcpy(p, from, static_cast<std::size_t>(n));
    p += n;
  };
  auto zeros = [&](int n) {
    std::memset(p, '0', static_cast<std::size_t>(n));
    p += n;
  };
  if (point >= length && point <= max_point) {
    put(d.digits, length);
    zeros(point - length);
    put(".0", 2);
  } else if (point > 0 && point <= max_point) {
    put(d.digits, point);
    *p++ = '.';
    put(d.digits + point, length - point);
  } else if (point > min_point && point <= 0) {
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
    p = std::to_chars(p, buf + sizeof buf, point - 1).ptr;
  }
  out.append(buf, static_cast<std::size_t>(p - buf));
}

constexpr std::array<bool, 256> make_escape_table() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}
constexpr std::array<bool, 256> kNeedsEscape = make_escape_table();

template <class Writer>
void write_any(Writer& out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::null: out.null(); return;
    case Value::Kind::boolean: out.boolean(value.as_bool()); return;
    case Value::Kind::unsigned_integer: out.integer(value.as_u64()); return;
    case Value::Kind::signed_integer: out.integer(value.as_i64()); return;
    case Value::Kind::floating:
      if (value.is_f32()) {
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

void append_f64(std::string& out, double value) { append_float(out, value, 16, -5); }
void append_f32(std::string& out, float value) { append_float(out, value, 13, -6); }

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
  static constexpr char kHex[] = "0123456789abcdef";
  const char* p = text.data();
  const char* end = p + text.size();
  while (p != end && !kNeedsEscape[static_cast<unsigned char>(*p)]) ++p;
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  if (p == end) {
    out.append(text);
    out += '"';
    return;
  }
  const char* start = text.data();
  for (; p != end; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (!kNeedsEscape[c]) continue;
    out.append(start, p);
    start = p + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
  }
  out.append(start, p);
  out += '"';
}

std::string to_json_text(const Value& value, Layout layout) {
  std::string out;
  detail::TextWriter writer(out, layout);
  write_any(writer, value);
  return out;
}

namespace detail {

void TextWriter::integer(std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void TextWriter::integer(std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

namespace {

// NaN and infinities become null here already, as the text writer writes them.
template <class F>
Value finite_or_null(F v) {
  return std::isfinite(v) ? Value(v) : Value();
}

}  // namespace

void ValueWriter::number(double v) { put(finite_or_null(v)); }
void ValueWriter::number(float v) { put(finite_or_null(v)); }

Value& ValueWriter::put(Value v) {
  if (stack_.empty()) {
    root_ = std::move(v);
    return root_;
  }
  Value& top = *stack_.back();
  if (top.is_array()) {
    top.push_back(std::move(v));
    return top.as_array().back();
  }
  return top.insert(std::move(key_), std::move(v));
}

void write_value(TextWriter& out, const Value& value) { write_any(out, value); }
void write_value(ValueWriter& out, const Value& value) { write_any(out, value); }

}  // namespace detail
}  // namespace kestrun::wire
