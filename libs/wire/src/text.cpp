/*
 * Parses JSON text held in memory, either into a Value tree or step by step through calls that
 * walk arrays and objects. The reading methods advance one shared cursor and return false on
 * failure, and the first error recorded is the one kept. Once begin_array or begin_object has
 * succeeded, the matching end call has to follow, since it restores the depth count and gives a
 * still unplaced error its position. After the last value finish has to run, to refuse trailing
 * text and place what is left unplaced; error then turns the byte offset into a line and column.
 */
#include "kestrun/wire/text.hpp"
#include "kestrun/wire/utf8.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>
#include <vector>

#include "kestrun/wire/display.hpp"
#include "kestrun/wire/write.hpp"

namespace kestrun::wire {

std::string Error::text() const {
  if (!position_) return message_;
  std::string out = message_;
  out += " at line ";
  out += std::to_string(position_->line);
  out += " column ";
  out += std::to_string(position_->column);
  return out;
}

expected<Value, Error> parse_value(std::string_view text) {
  detail::TextReader reader(text);
  Value value;
  bool ok = reader.take_value(value, false);
  // finish runs after a failure too, since it gives an unplaced error its position; on success it
  // refuses text after the value.
  if (!reader.finish(ok)) return unexpected(reader.error());
  return value;
}


namespace detail {

namespace {

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Bytes a string scan passes over without a closer look: printable ASCII
// other than the quotation mark and the backslash.
constexpr std::array<bool, 256> make_plain_table() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}
// Bytes from 0x80 up stay false, so scan_string stops on them and checks them as UTF-8; bytes
// below 0x20 stop it as control characters.
constexpr std::array<bool, 256> kPlain = make_plain_table();

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}



// Whether the number in [p, end) has its magnitude at or above 1: an
// out-of-range conversion is then an overflow, otherwise an underflow.
bool magnitude_at_least_one(const char* p, const char* end) {
  if (*p == '-') ++p;
  long long digits_before_point = 0;
  bool seen_nonzero = false;
  long long zeros_after_point = 0;
  while (p != end && is_digit(*p)) {
    if (*p != '0') seen_nonzero = true;
    if (seen_nonzero) ++digits_before_point;
    ++p;
  }
  if (p != end && *p == '.') {
    ++p;
    while (p != end && is_digit(*p)) {
      if (!seen_nonzero) {
        if (*p == '0') {
          ++zeros_after_point;
        } else {
          seen_nonzero = true;
        }
      }
      ++p;
    }
  }
  long long exponent = 0;
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    while (p != end && is_digit(*p)) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (*p - '0');
      ++p;
    }
    if (negative) exponent = -exponent;
  }
  long long point = digits_before_point > 0 ? digits_before_point : -zeros_after_point;
  return point + exponent > 0;
}

}  // namespace

// The first error wins, so one met while unwinding does not replace it. Returns false so that a
// caller can report and leave in one statement.
bool TextReader::set_error(std::string_view message, const char* at) {
  if (failed_) return false;
  failed_ = true;
  positioned_ = true;
  message_.assign(message);
  error_offset_ = static_cast<std::size_t>(at - begin_);
  return false;
}

// Places the error just behind the byte the cursor stands on, so the column counts that byte; at
// the end of the text there is none to count.
bool TextReader::syntax_error_at_next(std::string_view message) {
  return set_error(message, cur_ == end_ ? cur_ : cur_ + 1);
}

// Leaves the error unplaced: settle_error sets the position when the enclosing array or object is
// closed, or finish does if there is none.
bool TextReader::fail(std::string message) {
  if (failed_) return false;
  failed_ = true;
  positioned_ = false;
  message_ = std::move(message);
  return false;
}

bool TextReader::fail_here(std::string message) {
  if (failed_) return false;
  failed_ = true;
  positioned_ = true;
  message_ = std::move(message);
  error_offset_ = static_cast<std::size_t>(cur_ - begin_);
  return false;
}

bool TextReader::finish(bool ok) {
  if (!ok) {
    if (failed_ && !positioned_) {
      positioned_ = true;
      error_offset_ = static_cast<std::size_t>(cur_ - begin_);
    }
    return false;
  }
  skip_whitespace();
  if (cur_ != end_) return syntax_error_at_next("trailing characters");
  return true;
}

Error TextReader::error() const {
  if (!positioned_) return Error(message_);
  Position pos{1, 0};
  const char* line_start = begin_;
  const char* stop = begin_ + error_offset_;
  for (const char* p = begin_; p != stop; ++p) {
    if (*p == '\n') {
      ++pos.line;
      line_start = p + 1;
    }
  }
  pos.column = static_cast<std::size_t>(stop - line_start);
  return Error(message_, pos);
}

// An error met inside an array or object whose end has not been read yet is
// placed after the closing bracket, or before what follows instead of it.
void TextReader::settle_error(char closer) {
  if (!failed_ || positioned_) return;
  skip_whitespace();
  if (cur_ != end_) {
    if (*cur_ == closer) {
      ++cur_;
    } else if (closer == ']' && *cur_ == ',') {
      ++cur_;
      skip_whitespace();
    }
  }
  positioned_ = true;
  error_offset_ = static_cast<std::size_t>(cur_ - begin_);
}

bool TextReader::ident(std::string_view rest) {
  for (char c : rest) {
    if (cur_ == end_) return syntax_error_here("EOF while parsing a value");
    if (*cur_++ != c) return syntax_error_here("expected ident");
  }
  return true;
}

bool TextReader::take_bool(bool& out) {
  if (*cur_ == 't') {
    ++cur_;
    out = true;
    return ident("rue");
  }
  ++cur_;
  out = false;
  return ident("alse");
}

// Checks the grammar by hand while collecting digits, then picks the kind: a literal without
// fraction or exponent stays an integer if it fits 64 bits, with "-0" as the exception, and
// otherwise becomes a double. Needs at least one byte at the cursor.
bool TextReader::take_number(Number& out) {
  const char* start = cur_;
  bool negative = false;
  if (*cur_ == '-') {
    negative = true;
    ++cur_;
  }
  if (cur_ == end_) return syntax_error_here("EOF while parsing a value");
  char c = *cur_++;
  std::uint64_t significand = 0;
  bool is_float = false;
  if (c == '0') {
    // Only one leading zero.
    if (cur_ != end_ && is_digit(*cur_)) return set_error("invalid number", cur_ + 1);
  } else if (c >= '1' && c <= '9') {
    significand = static_cast<std::uint64_t>(c - '0');
    while (cur_ != end_ && is_digit(*cur_)) {
      auto d = static_cast<std::uint64_t>(*cur_ - '0');
      // Tests before multiplying, so the sum cannot wrap. 18446744073709551615 still fits; with a
      // last digit of 6 the bound drops to 1844674407370955160, the collected 1844674407370955161
      // exceeds it, and the number becomes a float.
      if (significand > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        // Beyond 64 bits: the literal is taken as a float.
        is_float = true;
        while (cur_ != end_ && is_digit(*cur_)) ++cur_;
        break;
      }
      significand = significand * 10 + d;
      ++cur_;
    }
  } else {
    return syntax_error_here("invalid number");
  }
  if (cur_ != end_ && *cur_ == '.') {
    ++cur_;
    if (cur_ == end_) return syntax_error_here("EOF while parsing a value");
    if (!is_digit(*cur_)) return set_error("invalid number", cur_ + 1);
    while (cur_ != end_ && is_digit(*cur_)) ++cur_;
    is_float = true;
  }
  if (cur_ != end_ && (*cur_ == 'e' || *cur_ == 'E')) {
    ++cur_;
    if (cur_ != end_ && (*cur_ == '+' || *cur_ == '-')) ++cur_;
    if (cur_ == end_) return syntax_error_here("EOF while parsing a value");
    if (!is_digit(*cur_++)) return syntax_error_here("invalid number");
    while (cur_ != end_ && is_digit(*cur_)) ++cur_;
    is_float = true;
  }
  if (!is_float) {
    // The negative range reaches one further than the positive one: -9223372036854775808 has
    // magnitude 2^63 and stays an integer, while -9223372036854775809 becomes a float.
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    if (!negative) {
      out.kind = Number::Kind::unsigned_integer;
      out.u = significand;
    } else if (significand == 0 || significand > kMinMagnitude) {
      // "-0" keeps its sign as a float; below the 64-bit range is a float.
      out.kind = Number::Kind::floating;
      out.f = -static_cast<double>(significand);
    } else {
      out.kind = Number::Kind::signed_integer;
      // Unsigned subtraction wraps to the two's complement pattern, which also covers 2^63, where
      // negating a signed value would overflow.
      out.i = static_cast<std::int64_t>(0 - significand);
    }
    return true;
  }
  double value = 0;
  auto result = std::from_chars(start, cur_, value);
  // from_chars leaves value alone in this case, so the result is chosen here: 1e400 is an error,
  // 1e-400 becomes 0.0 and -1e-400 becomes -0.0.
  if (result.ec == std::errc::result_out_of_range) {
    if (magnitude_at_least_one(start, cur_)) return syntax_error_here("number out of range");
    value = negative ? -0.0 : 0.0;
  }
  out.kind = Number::Kind::floating;
  out.f = value;
  return true;
}

bool TextReader::hex_escape(unsigned& out) {
  if (end_ - cur_ < 4) {
    cur_ = end_;
    return syntax_error_here("EOF while parsing a string");
  }
  out = 0;
  for (int i = 0; i < 4; ++i) {
    int h = hex_value(*cur_++);
    if (h < 0) return syntax_error_here("invalid escape");
    out = out * 16 + static_cast<unsigned>(h);
  }
  return true;
}

// Starts behind the backslash. With into null it makes the same checks but stores nothing, which
// is how skipped strings are validated.
bool TextReader::parse_escape(std::string* into) {
  if (cur_ == end_) return syntax_error_here("EOF while parsing a string");
  char c = *cur_++;
  char plain;
  switch (c) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': {
      unsigned n = 0;
      if (!hex_escape(n)) return false;
      if (n >= 0xDC00 && n <= 0xDFFF) return syntax_error_here("lone leading surrogate in hex escape");
      if (n >= 0xD800 && n <= 0xDBFF) {
        for (char want : {'\\', 'u'}) {
          if (cur_ == end_) return syntax_error_here("EOF while parsing a string");
          if (*cur_++ != want) return syntax_error_here("unexpected end of hex escape");
        }
        unsigned low = 0;
        if (!hex_escape(low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) {
          return syntax_error_here("lone leading surrogate in hex escape");
        }
        // Each half of the pair carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
        // 0x1F600.
        n = 0x10000 + ((n - 0xD800) << 10) + (low - 0xDC00);
      }
      if (into) append_utf8(*into, n);
      return true;
    }
    default: return syntax_error_here("invalid escape");
  }
  if (into) *into += plain;
  return true;
}

// Reads a string whose opening quote is behind the cursor. With `into`
// null only checks it; `out` then stays untouched.
bool TextReader::scan_string(std::string* into, std::string_view* out) {
  const char* start = cur_;
  bool copied = false;
  bool bad_utf8 = false;
  for (;;) {
    // Eight bytes at a time while none of them needs a look: no control
    // byte, quotation mark, backslash or non-ASCII byte.
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    while (end_ - cur_ >= 8) {
      std::uint64_t x;
      std::memcpy(&x, cur_, 8);
      // XOR turns a matching byte into zero, and subtracting 1 from zero sets its high bit: 0x22
      // gives 0x00 and then 0xFF, while 0x41 gives 0x63 and then 0x62. A borrow may flag a
      // neighbour by mistake, which merely hands the block to the byte loop below.
      std::uint64_t quote = x ^ (ones * '"');
      std::uint64_t slash = x ^ (ones * '\\');
      std::uint64_t control = (x - ones * 0x20) & ~x;
      std::uint64_t quotes = (quote - ones) & ~quote;
      std::uint64_t slashes = (slash - ones) & ~slash;
      if ((control | quotes | slashes | x) & highs) break;
      cur_ += 8;
    }
    while (cur_ != end_ && kPlain[static_cast<unsigned char>(*cur_)]) ++cur_;
    if (cur_ == end_) return set_error("EOF while parsing a string", end_);
    auto c = static_cast<unsigned char>(*cur_);
    if (c == '"') {
      // Bad UTF-8 is held back until the closing quote, so a missing quote, a bad escape or a
      // control character later in the string is reported instead.
      if (bad_utf8) {
        ++cur_;
        return syntax_error_here("invalid unicode code point");
      }
      if (out) {
        if (!copied) {
          *out = std::string_view(start, static_cast<std::size_t>(cur_ - start));
        } else {
          into->append(start, cur_);
          *out = *into;
        }
      }
      ++cur_;
      return true;
    }
    if (c == '\\') {
      if (into) into->append(start, cur_);
      copied = true;
      ++cur_;
      if (!parse_escape(into)) return false;
      start = cur_;
      continue;
    }
    if (c < 0x20) {
      ++cur_;
      return syntax_error_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
    const int len = utf8_sequence(std::string_view(cur_, static_cast<std::size_t>(end_ - cur_)), 0);
    if (len < 0) {
      bad_utf8 = true;
      ++cur_;
    } else {
      cur_ += len;
    }
  }
}

// The view may point into scratch_, which the next take_string clears, so a caller has to copy the
// text before taking another string.
bool TextReader::take_string(std::string_view& out) {
  ++cur_;
  scratch_.clear();
  return scan_string(&scratch_, &out);
}

// Reads a scalar in order to name it, and returns false in each case. If that value is itself
// malformed, its syntax error is reported in place of the type error.
bool TextReader::invalid_type(std::string_view expected) {
  std::string found;
  switch (*cur_) {
    case 'n':
      if (!take_null()) return false;
      found = null_as_unit ? "unit value" : "null";
      break;
    case 't':
    case 'f': {
      bool b = false;
      if (!take_bool(b)) return false;
      found = b ? "boolean `true`" : "boolean `false`";
      break;
    }
    case '"': {
      std::string_view s;
      if (!take_string(s)) return false;
      found = found_string(s);
      break;
    }
    case '[':
    case '{':
      // The footage documents place the fault at the bracket, read or not.
      found = *cur_ == '[' ? "sequence" : "map";
      if (profile == Profile::footage) return set_error(invalid_type_message(found, expected), cur_ + 1);
      break;
    default: {
      Number n;
      if (!take_number(n)) return false;
      found = found_number(n);
    }
  }
  return fail_here(invalid_type_message(found, expected));
}

// The counter must be above 1 on entry: with 2 left, one level opens and a second inside it is
// refused. When this returns false the callers here leave without calling end_array.
bool TextReader::begin_array(ArrayIter& it) {
  if (--remaining_depth_ == 0) return syntax_error_at_next("recursion limit exceeded");
  ++cur_;
  it.first = true;
  return true;
}

// When more is false the cursor still stands on the closing bracket, which end_array consumes. In
// "[1,]" the bracket comes after a comma and is refused as a trailing comma.
bool TextReader::next_element(ArrayIter& it, bool& more) {
  skip_whitespace();
  if (cur_ == end_) return syntax_error_at_next("EOF while parsing a list");
  if (*cur_ == ']') {
    more = false;
    return true;
  }
  if (!it.first) {
    if (*cur_ != ',') return syntax_error_at_next("expected `,` or `]`");
    ++cur_;
    skip_whitespace();
  }
  it.first = false;
  if (cur_ == end_) return syntax_error_at_next("EOF while parsing a value");
  if (*cur_ == ']') return syntax_error_at_next("trailing comma");
  more = true;
  return true;
}

bool TextReader::end_array(ArrayIter&, bool ok) {
  ++remaining_depth_;
  if (!ok) {
    settle_error(']');
    return false;
  }
  skip_whitespace();
  if (cur_ == end_) return syntax_error_at_next("EOF while parsing a list");
  if (*cur_ == ']') {
    ++cur_;
    return true;
  }
  if (*cur_ == ',') {
    ++cur_;
    skip_whitespace();
    if (cur_ != end_ && *cur_ == ']') return syntax_error_at_next("trailing comma");
  }
  return syntax_error_at_next("trailing characters");
}

bool TextReader::begin_object(ObjectIter& it) {
  if (--remaining_depth_ == 0) return syntax_error_at_next("recursion limit exceeded");
  ++cur_;
  it.first = true;
  return true;
}

bool TextReader::next_key(ObjectIter& it, std::string_view& key, bool& more) {
  skip_whitespace();
  if (cur_ == end_) return syntax_error_at_next("EOF while parsing an object");
  if (*cur_ == '}') {
    more = false;
    return true;
  }
  if (!it.first) {
    if (*cur_ != ',') return syntax_error_at_next("expected `,` or `}`");
    ++cur_;
    skip_whitespace();
  }
  it.first = false;
  if (cur_ == end_) return syntax_error_at_next("EOF while parsing a value");
  if (*cur_ == '"') {
    more = true;
    // key may live in scratch_, so it is valid until the next string is taken, such as the
    // member's value.
    return take_string(key);
  }
  if (*cur_ == '}') return syntax_error_at_next("trailing comma");
  return syntax_error_at_next("key must be a string");
}

bool TextReader::value_start(ObjectIter&) {
  skip_whitespace();
  if (cur_ == end_) return syntax_error_at_next("EOF while parsing an object");
  if (*cur_ != ':') return syntax_error_at_next("expected `:`");
  ++cur_;
  return true;
}

// Looks for another member without consuming the comma, which next_key expects to find.
bool TextReader::object_has_more(ObjectIter&, bool& more) {
  skip_whitespace();
  if (cur_ == end_) return syntax_error_at_next("EOF while parsing an object");
  if (*cur_ == '}') {
    more = false;
    return true;
  }
  if (*cur_ != ',') return syntax_error_at_next("expected `,` or `}`");
  more = true;
  return true;
}

bool TextReader::object_must_end(ObjectIter&) {
  skip_whitespace();
  if (cur_ == end_) return syntax_error_at_next("EOF while parsing an object");
  if (*cur_ != '}') return syntax_error_at_next("expected value");
  return true;
}

bool TextReader::end_object(ObjectIter&, bool ok) {
  ++remaining_depth_;
  if (!ok) {
    settle_error('}');
    return false;
  }
  skip_whitespace();
  if (cur_ == end_) return syntax_error_at_next("EOF while parsing an object");
  if (*cur_ == '}') {
    ++cur_;
    return true;
  }
  if (*cur_ == ',') return syntax_error_at_next("trailing comma");
  return syntax_error_at_next("trailing characters");
}

// The footage profile skips nested values without a depth limit, so it walks with a stack on the
// heap; other profiles recurse and are bounded by remaining_depth_.
bool TextReader::skip_value() { return profile == Profile::footage ? skip_uncounted() : skip_counted(); }

bool TextReader::skip_counted() {
  switch (peek()) {
    case Tok::error: return false;
    case Tok::null: return take_null();
    case Tok::boolean: {
      bool b = false;
      return take_bool(b);
    }
    case Tok::number: {
      Number n;
      return take_number(n);
    }
    case Tok::string:
      ++cur_;
      return scan_string(nullptr, nullptr);
    case Tok::array: {
      ArrayIter it;
      if (!begin_array(it)) return false;
      bool more = false;
      bool ok = true;
      while ((ok = next_element(it, more)) && more) {
        // Breaking with ok false lets end_array restore the depth and place the error, which a
        // direct return would miss.
        if (!(ok = skip_counted())) break;
      }
      return end_array(it, ok);
    }
    case Tok::object: {
      ObjectIter it;
      if (!begin_object(it)) return false;
      bool more = false;
      bool ok = true;
      std::string_view key;
      while ((ok = next_key(it, key, more)) && more) {
        if (!(ok = value_start(it) && skip_counted())) break;
      }
      return end_object(it, ok);
    }
  }
  return false;
}

// The same walk with the open lists and objects on a stack of its own: one
// byte a level, whether it is an object.
bool TextReader::skip_uncounted() {
  std::vector<bool> open;
  bool first = true;  // of the innermost open list or object
  for (;;) {
    switch (peek()) {
      case Tok::error: return false;
      case Tok::null:
        if (!take_null()) return false;
        break;
      case Tok::boolean: {
        bool b = false;
        if (!take_bool(b)) return false;
        break;
      }
      case Tok::number: {
        Number n;
        if (!take_number(n)) return false;
        break;
      }
      case Tok::string:
        ++cur_;
        if (!scan_string(nullptr, nullptr)) return false;
        break;
      case Tok::array:
      case Tok::object:
        open.push_back(*cur_ == '{');
        ++cur_;
        first = true;
        break;
    }
    // Close what ends here, then stand before the next value.
    for (;;) {
      if (open.empty()) return true;
      bool more = false;
      if (open.back()) {
        ObjectIter it{first};
        std::string_view key;
        if (!next_key(it, key, more)) return false;
        if (more && !value_start(it)) return false;
      } else {
        ArrayIter it{first};
        if (!next_element(it, more)) return false;
      }
      // Once an inner list is closed its parent has had an element, so false is right for the
      // parent too. In [[],1] the outer list then demands the comma before the 1.
      first = false;
      if (more) break;
      ++cur_;  // the closing bracket next_key or next_element stopped at
      open.pop_back();
    }
  }
}

bool TextReader::take_value(Value& out, bool in_order) { return read_value(out, in_order); }

// Apart from null, out is assigned once the value is complete, so a malformed array leaves the
// caller's object as it was. in_order is handed down to nested objects.
bool TextReader::read_value(Value& out, bool in_order) {
  switch (peek()) {
    case Tok::error: return false;
    case Tok::null:
      out = Value();
      return take_null();
    case Tok::boolean: {
      bool b = false;
      if (!take_bool(b)) return false;
      out = Value(b);
      return true;
    }
    case Tok::number: {
      Number n;
      if (!take_number(n)) return false;
      switch (n.kind) {
        case Number::Kind::unsigned_integer: out = Value(n.u); break;
        case Number::Kind::signed_integer: out = Value(n.i); break;
        case Number::Kind::floating: out = Value(n.f); break;
      }
      return true;
    }
    case Tok::string: {
      std::string_view s;
      if (!take_string(s)) return false;
      out = Value(std::string(s));
      return true;
    }
    case Tok::array: {
      ArrayIter it;
      if (!begin_array(it)) return false;
      Value::Array items;
      bool more = false;
      bool ok = true;
      while ((ok = next_element(it, more)) && more) {
        items.emplace_back();
        // Filled in place; the nested call grows containers of its own, so the reference to the
        // last item stays valid.
        if (!(ok = read_value(items.back(), in_order))) break;
      }
      if (!end_array(it, ok)) return false;
      out = Value(std::move(items));
      return true;
    }
    case Tok::object: {
      ObjectIter it;
      if (!begin_object(it)) return false;
      Value::Object members;
      bool more = false;
      bool ok = true;
      std::string_view key;
      while ((ok = next_key(it, key, more)) && more) {
        // The key is copied now because reading the value can overwrite scratch_. A repeated key
        // is pushed again, so the object builder below gets both.
        members.push_back(Member{std::string(key), Value()});
        if (!(ok = value_start(it) && read_value(members.back().value, in_order))) break;
      }
      if (!end_object(it, ok)) return false;
      out = in_order ? in_order_object(std::move(members)) : Value::object(std::move(members));
      return true;
    }
  }
  return false;
}

}  // namespace detail
}  // namespace kestrun::wire
