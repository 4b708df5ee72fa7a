/*
 * Words the errors met while reading records, fits parsed numbers to integer ranges, and reads
 * records out of a Value tree. integer_key, to_unsigned and to_signed return an empty string on
 * success and the message otherwise. TreeReader works on the value at cur_: begin_array and
 * begin_object point an iterator at its children, next_key gives a key and leaves that member's
 * value in pending_, and fail keeps the first message.
 */
#include "kestrun/wire/record.hpp"

#include "kestrun/wire/display.hpp"

namespace kestrun::wire::detail {

namespace {

// "{what}: {found}, expected {expected}".
std::string found_expected(std::string_view what, std::string_view found, std::string_view expected) {
  std::string out(what);
  out += ": ";
  out.append(found);
  out += ", expected ";
  out.append(expected);
  return out;
}

}  // namespace

std::string invalid_type_message(std::string_view found, std::string_view expected) {
  return found_expected("invalid type", found, expected);
}

std::string invalid_value_message(std::string_view found, std::string_view expected) {
  return found_expected("invalid value", found, expected);
}

namespace {

// A found float as it would have been written.
std::string float_text(double f, bool single) {
  // A single-precision value is held as a double and must be narrowed again first, so that 0.1f
  // reads "0.1" and not "0.10000000149011612".
  return single ? f32_to_json_text(static_cast<float>(f)) : f64_to_json_text(f);
}

}  // namespace

std::string found_string(std::string_view text) { return "string " + debug_text(text); }

std::string found_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::unsigned_integer: return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::signed_integer: return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::floating: break;
  }
  return "floating point `" + float_text(n.f, n.single) + "`";
}

std::string found_value(const Value& v, bool null_as_unit) {
  switch (v.kind()) {
    case Value::Kind::null: return null_as_unit ? "unit value" : "null";
    case Value::Kind::boolean: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::unsigned_integer: return "integer `" + std::to_string(v.as_u64()) + "`";
    case Value::Kind::signed_integer: return "integer `" + std::to_string(v.as_i64()) + "`";
    case Value::Kind::floating: return "floating point `" + float_text(v.as_f64(), v.is_f32()) + "`";
    case Value::Kind::string: return found_string(v.as_string());
    case Value::Kind::array: return "sequence";
    case Value::Kind::object: return "map";
  }
  return {};
}

std::string missing_field_message(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}

std::string duplicate_field_message(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}

// Two names are joined by "or", three or more are listed with commas after "one of". With no
// names, the text in none goes in by itself, without the word "expected".
void append_expected_names(std::string& out, std::span<const std::string_view> names,
                           std::string_view none) {
  auto quoted = [&](std::string_view name) {
    out += '`';
    out.append(name);
    out += '`';
  };
  switch (names.size()) {
    case 0: out.append(none); break;
    case 1:
      out += "expected ";
      quoted(names[0]);
      break;
    case 2:
      out += "expected ";
      quoted(names[0]);
      out += " or ";
      quoted(names[1]);
      break;
    default:
      out += "expected one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        quoted(names[i]);
      }
  }
}

std::string unknown_field_message(std::string_view key, std::span<const std::string_view> keys) {
  std::string out = "unknown field `";
  out.append(key);
  out += "`, ";
  append_expected_names(out, keys, "there are no fields");
  return out;
}

std::string struct_expecting(std::string_view name) {
  bool variant = name.find("::") != std::string_view::npos;
  return (variant ? "struct variant " : "struct ") + std::string(name);
}

std::string struct_length_message(std::size_t position, std::string_view name, std::size_t count) {
  return "invalid length " + std::to_string(position) + ", expected " + struct_expecting(name) +
         " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
}

std::string fixed_expecting(Fixed wording, std::size_t size) {
  return (wording == Fixed::array ? "an array of length " : "a tuple of size ") + std::to_string(size);
}

std::string fixed_length_message(std::size_t length, Fixed wording, std::size_t size) {
  return "invalid length " + std::to_string(length) + ", expected " + fixed_expecting(wording, size);
}

// The whole key has to be one number: "12" passes, while "", " 12" and "+12" fail the first test.
// Whether the number is an integer, or in range for some type, is not tested here.
std::string integer_key(std::string_view key, Number& out) {
  static constexpr std::string_view not_a_number = "invalid value: expected key to be a number in quotes";
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // Every JSON number ends in a digit, so white space after one is caught
  // here (the reader would pass over it).
  if (key.empty() || (key.front() != '-' && !digit(key.front())) || !digit(key.back())) {
    return std::string(not_a_number);
  }
  TextReader reader(key);
  // A key such as "1 2" begins and ends with a digit, so it is left to finish to refuse what
  // remains after the number.
  if (reader.peek() != Tok::number || !reader.take_number(out) || !reader.finish(true)) {
    return std::string(not_a_number);
  }
  return {};
}

std::string decimal_text(std::int64_t v) { return std::to_string(v); }
std::string decimal_text(std::uint64_t v) { return std::to_string(v); }

namespace {

std::string integer_value_message(const Number& n, std::string_view kind) {
  std::string text = n.kind == Number::Kind::signed_integer ? std::to_string(n.i) : std::to_string(n.u);
  return "invalid value: integer `" + text + "`, expected " + std::string(kind);
}

}  // namespace

// out is written on success only. With max 255, 255 is stored, 256 and -1 are invalid values, and
// 1.0 is an invalid type: floats are refused even when whole.
std::string to_unsigned(const Number& n, std::uint64_t max, std::string_view kind, std::uint64_t& out) {
  switch (n.kind) {
    case Number::Kind::unsigned_integer:
      if (n.u > max) return integer_value_message(n, kind);
      out = n.u;
      return {};
    case Number::Kind::signed_integer: return integer_value_message(n, kind);
    case Number::Kind::floating: break;
  }
  return invalid_type_message(found_number(n), kind);
}

std::string to_signed(const Number& n, std::int64_t min, std::int64_t max, std::string_view kind,
                      std::int64_t& out) {
  switch (n.kind) {
    case Number::Kind::unsigned_integer:
      // Comparing as unsigned keeps large values from turning negative, and needs a max that is
      // not negative itself.
      if (n.u > static_cast<std::uint64_t>(max)) return integer_value_message(n, kind);
      out = static_cast<std::int64_t>(n.u);
      return {};
    case Number::Kind::signed_integer:
      // Only the lower bound is tested, which rests on signed_integer being used for negative
      // numbers; to_unsigned rests on the same when it refuses that kind outright.
      if (n.i < min) return integer_value_message(n, kind);
      out = n.i;
      return {};
    case Number::Kind::floating: break;
  }
  return invalid_type_message(found_number(n), kind);
}

namespace {

// A Value as a parsed Value has it: objects sorted, last of equal keys kept.
Value normalized(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::array: {
      Value::Array items;
      items.reserve(v.size());
      for (const Value& item : v.as_array()) items.push_back(normalized(item));
      return Value(std::move(items));
    }
    case Value::Kind::object: {
      Value::Object members;
      members.reserve(v.size());
      for (const Member& m : v.as_object()) members.push_back(Member{m.key, normalized(m.value)});
      return Value::object(std::move(members));
    }
    default: return v;
  }
}

}  // namespace

bool TreeReader::take_number(Number& out) noexcept {
  switch (cur_->kind()) {
    case Value::Kind::unsigned_integer:
      out.kind = Number::Kind::unsigned_integer;
      out.u = cur_->as_u64();
      break;
    case Value::Kind::signed_integer:
      out.kind = Number::Kind::signed_integer;
      out.i = cur_->as_i64();
      break;
    // Any kind but the two integer ones is read as floating, so the caller must already know that
    // a number stands here. Only the fields for the kind found are set in out.
    default:
      out.kind = Number::Kind::floating;
      out.f = cur_->as_f64();
      out.single = cur_->is_f32();
  }
  return true;
}

bool TreeReader::take_value(Value& out, bool in_order) {
  // Sorting and dropping equal keys costs a rebuild of the whole value, so it is done only for a
  // buffered tree whose caller did not ask for the members in order.
  if (buffered_ && !in_order) {
    out = normalized(*cur_);
  } else {
    out = *cur_;
  }
  return true;
}

bool TreeReader::invalid_type(std::string_view expected) {
  return fail(invalid_type_message(found_value(*cur_, null_as_unit), expected));
}

bool TreeReader::begin_array(ArrayIter& it) {
  const Value::Array& items = cur_->as_array();
  it.items = items.data();
  it.size = items.size();
  it.index = 0;
  // The offset applies once, to the array it was set for: 5 items with start_from_ 2 leave 3,
  // counted from index 0. Clearing the pointer makes a later read of the same array begin at its
  // first item. start_from_ must not exceed the size, or the subtraction wraps.
  if (cur_ == started_array_) {
    it.items += start_from_;
    it.size -= start_from_;
    started_array_ = nullptr;
  }
  return true;
}

bool TreeReader::end_array(ArrayIter& it, bool ok) {
  // A false ok means that reading has already failed, so no length message is made.
  if (!ok) return false;
  if (it.index == it.size) return true;
  // With 3 items of which 2 were taken, a buffered tree gives "invalid length 3, expected 2
  // elements in sequence"; otherwise the message does not tell how many were taken.
  std::string message = "invalid length " + std::to_string(it.size) + ", expected ";
  if (!buffered_) {
    message += "fewer elements in array";
  } else if (it.index == 1) {
    message += "1 element in sequence";
  } else {
    message += std::to_string(it.index) + " elements in sequence";
  }
  return fail(std::move(message));
}

bool TreeReader::begin_object(ObjectIter& it) {
  const Value::Object& members = cur_->as_object();
  it.members = members.data();
  it.size = members.size();
  it.index = 0;
  // Objects are compared by address, so the flags are set for that one object and not for an equal
  // one elsewhere in the tree.
  it.excluding = cur_ == excluded_object_;
  it.tracking = cur_ == tracked_object_;
  return true;
}

bool TreeReader::next_key(ObjectIter& it, std::string_view& key, bool& more) {
  // Excluded members are passed over before the test, so that more never promises a key when only
  // excluded ones are left.
  skip_excluded(it);
  more = it.index < it.size;
  if (more) {
    const Member& m = it.members[it.index++];
    key = m.key;
    // The value has to be taken up before the next call, which puts another member's value in
    // pending_.
    pending_ = &m.value;
  }
  return true;
}

bool TreeReader::object_has_more(ObjectIter& it, bool& more) {
  skip_excluded(it);
  more = it.index < it.size;
  return true;
}

bool TreeReader::fail(std::string message) {
  // Later failures, met while the callers unwind, do not replace the first message. The result is
  // false either way, so a caller can return it directly.
  if (failed_) return false;
  failed_ = true;
  message_ = std::move(message);
  return false;
}

expected<Value, Error> buffer_text(std::string_view text) {
  TextReader reader(text);
  Value content;
  bool ok = reader.take_value(content, true);
  // finish runs even when take_value failed, so one test covers a bad value and a failure at the
  // end of the text.
  if (!reader.finish(ok)) return unexpected(reader.error());
  return content;
}

}  // namespace kestrun::wire::detail
