// Field tables: one declaration per record serves the reader and the
// writer. Kinds follow from the member types; marks give what a record
// table says beyond them (left out, defaults, flattened members, ...).
//
//   struct Friend {
//     std::string name;
//     std::optional<std::uint32_t> level;
//     std::uint8_t laps = 3;
//     bool online = false;
//     static constexpr auto json = wire::record("Friend",
//         wire::field("name", &Friend::name),
//         wire::field("level", &Friend::level, wire::omit_absent),
//         wire::field("laps", &Friend::laps, wire::defaulted),
//         wire::field("online", &Friend::online, wire::omit_false));
//   };
//
// A record is read from text (`from_json_text`), from a parsed Value
// (`from_value`) and, inside unions and flattened members, from buffered
// content; it is written compact, in the file layout or as a Value.
#pragma once

#include <array>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "kestrun/expected.hpp"
#include "kestrun/wire/text.hpp"
#include "kestrun/wire/value.hpp"
#include "kestrun/wire/write.hpp"

namespace kestrun::wire {

// ---------------------------------------------------------------- marks

enum class Mark : std::uint32_t {
  omit_absent = 1u << 0,     // left out when absent (an optional, a null Value)
  omit_empty = 1u << 1,      // left out when empty (text, list, set, map); missing reads empty
  omit_false = 1u << 2,      // left out when false; missing reads false
  missing_absent = 1u << 3,  // may be missing and then reads as absent (empty)
  defaulted = 1u << 4,       // missing reads as the member's initial value
  required = 1u << 5,        // missing fails, for an optional member too
  tag = 1u << 6,             // written before every other key
  usize = 1u << 7,           // a size: named "usize" rather than "u64" in errors
  flatten = 1u << 8,         // keys stand at the holder's level (see flatten())
  rest = 1u << 9,            // keeps the keys no other member declares (see rest())
  array_length = 1u << 10,   // a fixed array (or optional one) read as "an array of length N",
                             // a longer one failing with its length too
  omit_initial = 1u << 11,   // left out when equal to the member's initial value; missing reads it
  nonzero = 1u << 12,        // an unsigned integer (or optional one) above zero ("a nonzero u32")
};

inline constexpr Mark omit_absent = Mark::omit_absent;
inline constexpr Mark omit_empty = Mark::omit_empty;
inline constexpr Mark omit_false = Mark::omit_false;
inline constexpr Mark missing_absent = Mark::missing_absent;
inline constexpr Mark defaulted = Mark::defaulted;
inline constexpr Mark required = Mark::required;
inline constexpr Mark tag = Mark::tag;
inline constexpr Mark usize = Mark::usize;
inline constexpr Mark array_length = Mark::array_length;
inline constexpr Mark omit_initial = Mark::omit_initial;
inline constexpr Mark nonzero = Mark::nonzero;

// ---------------------------------------------------------------- tables

template <class C, class M>
struct Field {
  using Class = C;
  using Type = M;
  std::string_view key;
  M C::*member;
  std::uint32_t marks;
  constexpr bool has(Mark m) const { return (marks & static_cast<std::uint32_t>(m)) != 0; }
};

template <class C, class M, std::same_as<Mark>... Ms>
constexpr Field<C, M> field(std::string_view key, M C::*member, Ms... marks) {
  return {key, member, (0u | ... | static_cast<std::uint32_t>(marks))};
}

// A member whose keys stand among the holder's keys: a record, an optional
// record, an internally tagged union.
template <class C, class M, std::same_as<Mark>... Ms>
constexpr Field<C, M> flatten(M C::*member, Ms... marks) {
  return {{}, member, (static_cast<std::uint32_t>(Mark::flatten) | ... |
                       static_cast<std::uint32_t>(marks))};
}

// A map of text that keeps every key the record does not declare, written
// back in its place.
template <class C, class M>
constexpr Field<C, M> rest(M C::*member) {
  return {{}, member, static_cast<std::uint32_t>(Mark::flatten) | static_cast<std::uint32_t>(Mark::rest)};
}

template <class R, class... Fs>
struct RecordTable {
  using is_record_table = void;
  using Type = R;
  static constexpr std::size_t size = sizeof...(Fs);
  // Messages name it "struct {name}"; a name "Union::Variant" reads
  // "struct variant Union::Variant" (the fields of a union's variant).
  std::string_view name;
  std::tuple<Fs...> fields;
  // Set by deny_unknown().
  bool denies_unknown = false;
  // Set by null_as_unit().
  bool names_null_unit = false;

  // A key the record does not declare fails the read with "unknown field",
  // naming the keys it does declare; without this such keys are skipped.
  constexpr RecordTable deny_unknown() const {
    RecordTable strict = *this;
    strict.denies_unknown = true;
    return strict;
  }

  // A null found where another kind belongs is named "unit value" in the
  // messages of this record and of everything read inside it.
  constexpr RecordTable null_as_unit() const {
    RecordTable named = *this;
    named.names_null_unit = true;
    return named;
  }
};

namespace detail {
template <class F, class... Fs>
struct FirstClass {
  using type = typename F::Class;
};
}  // namespace detail

// wire::record("Name", fields...), or wire::record<R>("Name") for a record
// without fields.
template <class R = void, class... Fs>
constexpr auto record(std::string_view name, Fs... fields) {
  if constexpr (std::is_void_v<R>) {
    static_assert(sizeof...(Fs) > 0, "a record without fields names its type: wire::record<R>(name)");
    using Rec = typename detail::FirstClass<Fs...>::type;
    static_assert((std::is_same_v<typename Fs::Class, Rec> && ...),
                  "every field of a table is a member of the same record");
    return RecordTable<Rec, Fs...>{name, {fields...}, false, false};
  } else {
    return RecordTable<R, Fs...>{name, {fields...}, false, false};
  }
}

// Every kind reads and writes through its Codec.
template <class T>
struct Codec;

template <class T>
concept HasRecordTable =
    requires { typename std::remove_cvref_t<decltype(T::json)>::is_record_table; };

// ---------------------------------------------------------------- reading machinery

namespace detail {

// Messages of record reading.
std::string missing_field_message(std::string_view key);
std::string duplicate_field_message(std::string_view key);
// "unknown field `k`, expected one of `a`, `b`, `c`" ("`a` or `b`", "`a`";
// "there are no fields" for a record without keys).
std::string unknown_field_message(std::string_view key, std::span<const std::string_view> keys);
// Appends "expected `a`", "expected `a` or `b`" or "expected one of `a`, `b`,
// `c`" for the names, `none` when there are none.
void append_expected_names(std::string& out, std::span<const std::string_view> names,
                           std::string_view none);
// "struct X", or "struct variant X::Y" for a name with "::".
std::string struct_expecting(std::string_view name);
std::string struct_length_message(std::size_t position, std::string_view name, std::size_t count);
// How a fixed-length array names itself: "a tuple of size N" unless its
// field is marked array_length, then "an array of length N".
enum class Fixed : std::uint8_t { tuple, array };
std::string fixed_expecting(Fixed wording, std::size_t size);
std::string fixed_length_message(std::size_t length, Fixed wording, std::size_t size);
// Empty on success.
std::string to_unsigned(const Number& n, std::uint64_t max, std::string_view kind, std::uint64_t& out);
std::string to_signed(const Number& n, std::int64_t min, std::int64_t max, std::string_view kind,
                      std::int64_t& out);
// Null is "null", or "unit value" where `null_as_unit`.
std::string found_value(const Value& v, bool null_as_unit = false);

// Reads a parsed Value, or buffered content (objects in text order with
// repeated keys kept) when `buffered`: the two paths differ in a few
// messages and in that buffered content has repeats a record can see.
class TreeReader {
 public:
  static constexpr bool is_text = false;
  struct ArrayIter {
    const Value* items = nullptr;
    std::size_t size = 0;
    std::size_t index = 0;
  };
  struct ObjectIter {
    const Member* members = nullptr;
    std::size_t size = 0;
    std::size_t index = 0;
    bool excluding = false;
    bool tracking = false;
  };

  TreeReader(const Value& root, bool buffered) noexcept : cur_(&root), buffered_(buffered) {}

  Tok peek() const noexcept {
    switch (cur_->kind()) {
      case Value::Kind::null: return Tok::null;
      case Value::Kind::boolean: return Tok::boolean;
      case Value::Kind::string: return Tok::string;
      case Value::Kind::array: return Tok::array;
      case Value::Kind::object: return Tok::object;
      default: return Tok::number;
    }
  }
  bool take_null() noexcept { return true; }
  bool take_bool(bool& out) {
    out = cur_->as_bool();
    return true;
  }
  bool take_number(Number& out) noexcept;
  bool take_string(std::string_view& out) {
    out = cur_->as_string();
    return true;
  }
  bool take_value(Value& out, bool in_order);
  bool skip_value() noexcept { return true; }
  bool invalid_type(std::string_view expected);

  bool begin_array(ArrayIter& it);
  bool next_element(ArrayIter& it, bool& more) noexcept {
    more = it.index < it.size;
    if (more) cur_ = &it.items[it.index++];
    return true;
  }
  bool end_array(ArrayIter& it, bool ok);

  bool begin_object(ObjectIter& it);
  bool next_key(ObjectIter& it, std::string_view& key, bool& more);
  bool value_start(ObjectIter&) noexcept {
    cur_ = pending_;
    return true;
  }
  bool object_has_more(ObjectIter& it, bool& more);
  bool end_object(ObjectIter&, bool ok) noexcept { return ok; }

  bool fail(std::string message);
  bool fail_here(std::string message) { return fail(std::move(message)); }

  bool failed() const noexcept { return failed_; }
  const std::string& message() const noexcept { return message_; }
  Error error() const { return Error(message_); }
  void clear_error() noexcept {
    failed_ = false;
    message_.clear();
  }

  void mark_used(ObjectIter& it) noexcept {
    if (it.tracking) (*used_)[it.index - 1] = 1;
  }

  const Value& current() const noexcept { return *cur_; }
  void set_current(const Value& v) noexcept { cur_ = &v; }
  bool buffered() const noexcept { return buffered_; }
  void set_buffered(bool b) noexcept { buffered_ = b; }
  // The next object read at `object` passes over members named `key` (the
  // tag of an internally tagged union, read already).
  void exclude_key(const Value* object, std::string_view key) noexcept {
    excluded_object_ = object;
    excluded_key_ = key;
  }
  // Members of `object` that a record takes are marked in `used`.
  void track(const Value* object, std::vector<char>* used) noexcept {
    tracked_object_ = object;
    used_ = used;
  }
  // The next array read at `array` starts at its element `from` (the body
  // of a union's list form, behind its tag).
  void start_at(const Value* array, std::size_t from) noexcept {
    started_array_ = array;
    start_from_ = from;
  }
  // `object` holds the keys a record took in for its flattened member.
  void set_flattened(const Value* object) noexcept { flattened_object_ = object; }
  bool is_flattened(const Value& object) const noexcept { return &object == flattened_object_; }

  bool usize_names = false;
  // Null is named "unit value" in messages while set.
  bool null_as_unit = false;
  Profile profile = Profile::general;

 private:
  void skip_excluded(ObjectIter& it) const noexcept {
    if (!it.excluding) return;
    while (it.index < it.size && it.members[it.index].key == excluded_key_) ++it.index;
  }

  const Value* cur_;
  const Value* pending_ = nullptr;
  bool buffered_;
  const Value* excluded_object_ = nullptr;
  std::string_view excluded_key_;
  const Value* tracked_object_ = nullptr;
  std::vector<char>* used_ = nullptr;
  const Value* started_array_ = nullptr;
  std::size_t start_from_ = 0;
  const Value* flattened_object_ = nullptr;
  bool failed_ = false;
  std::string message_;
};

// The text read as buffered content.
expected<Value, Error> buffer_text(std::string_view text);

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <class T>
inline constexpr bool is_string_map = false;
template <class T, class C, class A>
inline constexpr bool is_string_map<std::map<std::string, T, C, A>> = true;

template <class T>
concept WireInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                      !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> &&
                      !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "i8";
    else if constexpr (sizeof(T) == 2) return "i16";
    else if constexpr (sizeof(T) == 4) return "i32";
    else return "i64";
  } else {
    if constexpr (sizeof(T) == 1) return "u8";
    else if constexpr (sizeof(T) == 2) return "u16";
    else if constexpr (sizeof(T) == 4) return "u32";
    else return "u64";
  }
}

// What "left out when absent / empty / false" looks at.
template <class T>
bool left_out(const std::optional<T>& v) {
  return !v.has_value();
}
inline bool left_out(bool v) { return !v; }
inline bool left_out(const Value& v) { return v.is_null(); }
template <class T>
  requires requires(const T& t) { t.empty(); }
bool left_out(const T& v) {
  return v.empty();
}

// Writes the elements of a list, set or fixed array in their order.
template <class T, class Sink, class Range>
void write_sequence(Sink& sink, const Range& items) {
  sink.begin_array();
  bool first = true;
  for (const auto& item : items) {
    sink.element(first);
    first = false;
    Codec<T>::write(sink, item);
  }
  sink.end_array(first);
}

// Reads a sequence of elements into `add` until the array ends.
template <class Src, class Add>
bool read_elements(Src& src, Add&& add) {
  typename Src::ArrayIter it;
  if (!src.begin_array(it)) return false;
  bool more = false;
  bool ok = true;
  while ((ok = src.next_element(it, more)) && more) {
    if (!(ok = add(src))) break;
  }
  return src.end_array(it, ok);
}

}  // namespace detail

// ---------------------------------------------------------------- scalar codecs

template <>
struct Codec<bool> {
  template <class Src>
  static bool read(Src& src, bool& out) {
    switch (src.peek()) {
      case detail::Tok::boolean: return src.take_bool(out);
      case detail::Tok::error: return false;
      default: return src.invalid_type("a boolean");
    }
  }
  template <class Sink>
  static void write(Sink& sink, bool v) {
    sink.boolean(v);
  }
};

template <>
struct Codec<std::string> {
  template <class Src>
  static bool read(Src& src, std::string& out) {
    switch (src.peek()) {
      case detail::Tok::string: break;
      case detail::Tok::error: return false;
      default: return src.invalid_type("a string");
    }
    std::string_view s;
    if (!src.take_string(s)) return false;
    out.assign(s);
    return true;
  }
  template <class Sink>
  static void write(Sink& sink, const std::string& v) {
    sink.string(v);
  }
};

template <class T>
  requires detail::WireInteger<T>
struct Codec<T> {
  template <class Src>
  static bool read(Src& src, T& out) {
    std::string_view kind = detail::integer_name<T>();
    if constexpr (std::is_unsigned_v<T> && sizeof(T) == 8) {
      if (src.usize_names) kind = "usize";
    }
    switch (src.peek()) {
      case detail::Tok::number: break;
      case detail::Tok::error: return false;
      default: return src.invalid_type(kind);
    }
    detail::Number n;
    if (!src.take_number(n)) return false;
    if constexpr (std::is_unsigned_v<T>) {
      std::uint64_t v = 0;
      std::string err = detail::to_unsigned(n, std::numeric_limits<T>::max(), kind, v);
      if (!err.empty()) return src.fail_here(std::move(err));
      out = static_cast<T>(v);
    } else {
      std::int64_t v = 0;
      std::string err = detail::to_signed(n, std::numeric_limits<T>::min(),
                                          std::numeric_limits<T>::max(), kind, v);
      if (!err.empty()) return src.fail_here(std::move(err));
      out = static_cast<T>(v);
    }
    return true;
  }
  template <class Sink>
  static void write(Sink& sink, T v) {
    if constexpr (std::is_signed_v<T>) {
      sink.integer(static_cast<std::int64_t>(v));
    } else {
      sink.integer(static_cast<std::uint64_t>(v));
    }
  }
};

template <std::floating_point F>
  requires(std::same_as<F, double> || std::same_as<F, float>)
struct Codec<F> {
  template <class Src>
  static bool read(Src& src, F& out) {
    switch (src.peek()) {
      case detail::Tok::number: break;
      case detail::Tok::error: return false;
      default: return src.invalid_type(std::same_as<F, double> ? "f64" : "f32");
    }
    detail::Number n;
    if (!src.take_number(n)) return false;
    switch (n.kind) {
      case detail::Number::Kind::unsigned_integer: out = static_cast<F>(n.u); break;
      case detail::Number::Kind::signed_integer: out = static_cast<F>(n.i); break;
      case detail::Number::Kind::floating:
        if constexpr (std::same_as<F, float>) {
          // Beyond the 32-bit range the number would read as an infinity,
          // which no JSON text can write back.
          if (std::isfinite(n.f) && !std::isfinite(static_cast<float>(n.f))) {
            return src.fail_here(detail::invalid_value_message(detail::found_number(n), "f32"));
          }
        }
        out = static_cast<F>(n.f);
        break;
    }
    return true;
  }
  template <class Sink>
  static void write(Sink& sink, F v) {
    sink.number(v);
  }
};

template <>
struct Codec<Value> {
  template <class Src>
  static bool read(Src& src, Value& out) {
    return src.take_value(out, false);
  }
  template <class Sink>
  static void write(Sink& sink, const Value& v) {
    detail::write_value(sink, v);
  }
};

// ---------------------------------------------------------------- containers

template <class T>
struct Codec<std::optional<T>> {
  template <class Src>
  static bool read(Src& src, std::optional<T>& out) {
    return read_or_null(src, out, [](Src& s, T& v) { return Codec<T>::read(s, v); });
  }
  // Null, or the value as `read_value` reads it.
  template <class Src, class ReadValue>
  static bool read_or_null(Src& src, std::optional<T>& out, ReadValue&& read_value) {
    switch (src.peek()) {
      case detail::Tok::null:
        out.reset();
        return src.take_null();
      case detail::Tok::error: return false;
      default: break;
    }
    T v{};
    if (!read_value(src, v)) return false;
    out = std::move(v);
    return true;
  }
  template <class Sink>
  static void write(Sink& sink, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(sink, *v);
    } else {
      sink.null();
    }
  }
  // Flattened: written only when present.
  template <class Sink>
  static void write_flat(Sink& sink, const std::optional<T>& v, bool& first) {
    if (v) Codec<T>::write_flat(sink, *v, first);
  }
};

template <class T, class A>
struct Codec<std::vector<T, A>> {
  template <class Src>
  static bool read(Src& src, std::vector<T, A>& out) {
    switch (src.peek()) {
      case detail::Tok::array: break;
      case detail::Tok::error: return false;
      default: return src.invalid_type("a sequence");
    }
    std::vector<T, A> items;
    bool ok = detail::read_elements(src, [&](Src& s) {
      if constexpr (std::same_as<T, bool>) {
        bool b = false;
        if (!Codec<bool>::read(s, b)) return false;
        items.push_back(b);
        return true;
      } else {
        items.emplace_back();
        return Codec<T>::read(s, items.back());
      }
    });
    if (!ok) return false;
    out = std::move(items);
    return true;
  }
  template <class Sink>
  static void write(Sink& sink, const std::vector<T, A>& v) {
    detail::write_sequence<T>(sink, v);
  }
};

template <class T, class C, class A>
struct Codec<std::set<T, C, A>> {
  template <class Src>
  static bool read(Src& src, std::set<T, C, A>& out) {
    switch (src.peek()) {
      case detail::Tok::array: break;
      case detail::Tok::error: return false;
      default: return src.invalid_type("a sequence");
    }
    std::set<T, C, A> items;
    bool ok = detail::read_elements(src, [&](Src& s) {
      T item{};
      if (!Codec<T>::read(s, item)) return false;
      items.insert(std::move(item));
      return true;
    });
    if (!ok) return false;
    out = std::move(items);
    return true;
  }
  template <class Sink>
  static void write(Sink& sink, const std::set<T, C, A>& v) {
    detail::write_sequence<T>(sink, v);
  }
};

// How a map's keys read and write: MapKey<K>::read(src, key text, K&)
// fails through the source as a value would, MapKey<K>::write(sink, K,
// first) writes the key. Text keys, integer keys and (unions.hpp) word keys
// share one map codec.
template <class K>
struct MapKey;

template <>
struct MapKey<std::string> {
  template <class Src>
  static bool read(Src&, std::string_view key, std::string& out) {
    out.assign(key);
    return true;
  }
  template <class Sink>
  static void write(Sink& sink, const std::string& key, bool first) {
    sink.key(key, first);
  }
};

namespace detail {
// The key text as one JSON number and nothing else, or the message that it
// is none ("expected key to be a number in quotes").
std::string integer_key(std::string_view key, Number& out);
std::string decimal_text(std::int64_t v);
std::string decimal_text(std::uint64_t v);
}  // namespace detail

// An integer in decimal digits: one JSON integer, nothing before or after,
// within the kind's range.
template <class I>
  requires detail::WireInteger<I>
struct MapKey<I> {
  template <class Src>
  static bool read(Src& src, std::string_view key, I& out) {
    detail::Number n;
    std::string err = detail::integer_key(key, n);
    if (err.empty()) {
      if constexpr (std::is_unsigned_v<I>) {
        std::uint64_t v = 0;
        err = detail::to_unsigned(n, std::numeric_limits<I>::max(), detail::integer_name<I>(), v);
        out = static_cast<I>(v);
      } else {
        std::int64_t v = 0;
        err = detail::to_signed(n, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                                detail::integer_name<I>(), v);
        out = static_cast<I>(v);
      }
    }
    return err.empty() || src.fail_here(std::move(err));
  }
  template <class Sink>
  static void write(Sink& sink, I key, bool first) {
    if constexpr (std::is_unsigned_v<I>) {
      sink.key(detail::decimal_text(static_cast<std::uint64_t>(key)), first);
    } else {
      sink.key(detail::decimal_text(static_cast<std::int64_t>(key)), first);
    }
  }
};

template <class K>
concept MapKeyed = requires { sizeof(MapKey<K>); };

// A JSON object read into a map, entries held in key order; of a key given
// twice the last value stays.
template <class K, class T, class C, class A>
  requires MapKeyed<K>
struct Codec<std::map<K, T, C, A>> {
  using Map = std::map<K, T, C, A>;
  template <class Src>
  static bool read(Src& src, Map& out) {
    switch (src.peek()) {
      case detail::Tok::object: break;
      case detail::Tok::error: return false;
      default: return src.invalid_type("a map");
    }
    typename Src::ObjectIter it;
    if (!src.begin_object(it)) return false;
    Map items;
    std::string_view key;
    bool more = false;
    bool ok = true;
    while ((ok = src.next_key(it, key, more)) && more) {
      K k{};
      if (!(ok = MapKey<K>::read(src, key, k))) break;
      src.mark_used(it);
      T v{};
      if (!(ok = src.value_start(it) && Codec<T>::read(src, v))) break;
      items.insert_or_assign(std::move(k), std::move(v));
    }
    if (!src.end_object(it, ok)) return false;
    out = std::move(items);
    return true;
  }
  template <class Sink>
  static void write(Sink& sink, const Map& v) {
    sink.begin_object();
    bool first = true;
    write_flat(sink, v, first);
    sink.end_object(v.empty());
  }
  template <class Sink>
  static void write_flat(Sink& sink, const Map& v, bool& first) {
    for (const auto& [k, item] : v) {
      MapKey<K>::write(sink, k, first);
      first = false;
      Codec<T>::write(sink, item);
    }
  }
};

namespace detail {

// After the N elements of an array of length N: more fail with the whole
// length, so the elements left are passed over to count them.
template <std::size_t N, class Src>
bool refuse_more(Src& src, typename Src::ArrayIter& it) {
  bool more = false;
  std::size_t length = N;
  while (src.next_element(it, more) && more) {
    ++length;
    if (!src.skip_value()) return false;
  }
  if (src.failed()) return false;
  if (length == N) return true;
  return src.fail(fixed_length_message(length, Fixed::array, N));
}

// Tuples and fixed arrays. A tuple's extra elements are left to end_array
// ("trailing characters" in text).
template <std::size_t N, class Src, class ReadAt>
bool read_fixed(Src& src, Fixed wording, ReadAt&& read_at) {
  switch (src.peek()) {
    case Tok::array: break;
    case Tok::error: return false;
    default: return src.invalid_type(fixed_expecting(wording, N));
  }
  typename Src::ArrayIter it;
  if (!src.begin_array(it)) return false;
  bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
    auto one = [&](auto index) {
      bool more = false;
      if (!src.next_element(it, more)) return false;
      if (!more) return src.fail(fixed_length_message(decltype(index)::value, wording, N));
      return read_at(src, index);
    };
    return (one(std::integral_constant<std::size_t, I>{}) && ...);
  }(std::make_index_sequence<N>{});
  // The footage documents leave extra elements to end_array, as a record's
  // list form does.
  if (ok && wording == Fixed::array && src.profile == Profile::general) ok = refuse_more<N>(src, it);
  return src.end_array(it, ok);
}

}  // namespace detail

template <class... Ts>
struct Codec<std::tuple<Ts...>> {
  template <class Src>
  static bool read(Src& src, std::tuple<Ts...>& out) {
    std::tuple<Ts...> tmp{};
    if (!detail::read_fixed<sizeof...(Ts)>(src, detail::Fixed::tuple, [&](Src& s, auto index) {
          constexpr std::size_t I = decltype(index)::value;
          return Codec<std::tuple_element_t<I, std::tuple<Ts...>>>::read(s, std::get<I>(tmp));
        })) {
      return false;
    }
    out = std::move(tmp);
    return true;
  }
  template <class Sink>
  static void write(Sink& sink, const std::tuple<Ts...>& v) {
    sink.begin_array();
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((sink.element(I == 0), Codec<Ts>::write(sink, std::get<I>(v))), ...);
    }(std::index_sequence_for<Ts...>{});
    sink.end_array(sizeof...(Ts) == 0);
  }
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
  template <class Src>
  static bool read(Src& src, std::pair<A, B>& out) {
    std::tuple<A, B> tmp{};
    if (!Codec<std::tuple<A, B>>::read(src, tmp)) return false;
    out = {std::move(std::get<0>(tmp)), std::move(std::get<1>(tmp))};
    return true;
  }
  template <class Sink>
  static void write(Sink& sink, const std::pair<A, B>& v) {
    sink.begin_array();
    sink.element(true);
    Codec<A>::write(sink, v.first);
    sink.element(false);
    Codec<B>::write(sink, v.second);
    sink.end_array(false);
  }
};

template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
  template <class Src>
  static bool read(Src& src, std::array<T, N>& out, detail::Fixed wording = detail::Fixed::tuple) {
    // The footage documents name every fixed array "an array of length N".
    if (src.profile == Profile::footage) wording = detail::Fixed::array;
    std::array<T, N> tmp{};
    if (!detail::read_fixed<N>(src, wording, [&](Src& s, auto index) {
          return Codec<T>::read(s, tmp[decltype(index)::value]);
        })) {
      return false;
    }
    out = std::move(tmp);
    return true;
  }
  template <class Sink>
  static void write(Sink& sink, const std::array<T, N>& v) {
    detail::write_sequence<T>(sink, v);
  }
};

// A path is its text; the path's bytes are written as they are (a checked
// write refuses bytes that are not UTF-8).
template <>
struct Codec<std::filesystem::path> {
  template <class Src>
  static bool read(Src& src, std::filesystem::path& out) {
    switch (src.peek()) {
      case detail::Tok::string: break;
      case detail::Tok::error: return false;
      default: return src.invalid_type("path string");
    }
    std::string_view s;
    if (!src.take_string(s)) return false;
    out = std::filesystem::path(std::string(s));
    return true;
  }
  template <class Sink>
  static void write(Sink& sink, const std::filesystem::path& v) {
    sink.path(v.native());
  }
};

// ---------------------------------------------------------------- records

namespace detail {

// What a field marked nonzero holds: an unsigned integer from 1 up.
template <class T, class Src>
  requires(WireInteger<T> && std::is_unsigned_v<T>)
bool read_nonzero(Src& src, T& out) {
  const std::string kind = "a nonzero " + std::string(integer_name<T>());
  switch (src.peek()) {
    case Tok::number: break;
    case Tok::error: return false;
    default: return src.invalid_type(kind);
  }
  Number n;
  if (!src.take_number(n)) return false;
  std::uint64_t v = 0;
  std::string err = to_unsigned(n, std::numeric_limits<T>::max(), kind, v);
  if (err.empty() && v == 0) err = "invalid value: integer `0`, expected " + kind;
  if (!err.empty()) return src.fail_here(std::move(err));
  out = static_cast<T>(v);
  return true;
}
template <class T, class Src>
bool read_nonzero(Src& src, std::optional<T>& out) {
  return Codec<std::optional<T>>::read_or_null(src, out,
                                              [](Src& s, T& v) { return read_nonzero(s, v); });
}

// What a field marked array_length holds.
template <class T, std::size_t N, class Src>
bool read_array_of_length(Src& src, std::array<T, N>& out) {
  return Codec<std::array<T, N>>::read(src, out, Fixed::array);
}
template <class T, std::size_t N, class Src>
bool read_array_of_length(Src& src, std::optional<std::array<T, N>>& out) {
  return Codec<std::optional<std::array<T, N>>>::read_or_null(
      src, out, [](Src& s, std::array<T, N>& v) { return read_array_of_length(s, v); });
}

template <class R>
struct RecordOps {
  using Table = std::remove_cvref_t<decltype(R::json)>;
  static constexpr const Table& table = R::json;
  static constexpr std::size_t N = Table::size;

  template <std::size_t I>
  static constexpr const auto& field() {
    return std::get<I>(R::json.fields);
  }
  template <std::size_t I>
  using MemberOf = typename std::tuple_element_t<I, decltype(Table::fields)>::Type;

  static constexpr std::array<bool, N> flat = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<bool, N>{field<I>().has(Mark::flatten)...};
  }(std::make_index_sequence<N>{});
  static constexpr std::array<std::string_view, N> keys =
      []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<std::string_view, N>{field<I>().key...};
      }(std::make_index_sequence<N>{});
  static constexpr bool has_flatten = [] {
    for (bool f : flat)
      if (f) return true;
    return false;
  }();
  static constexpr bool keys_unique = [] {
    for (std::size_t i = 0; i < N; ++i)
      for (std::size_t j = i + 1; j < N; ++j)
        if (!flat[i] && !flat[j] && keys[i] == keys[j]) return false;
    return true;
  }();
  static_assert(keys_unique, "a record table declares a key twice");
  static constexpr bool strict = R::json.denies_unknown;
  static_assert(!(strict && has_flatten),
                "a record that refuses unknown keys cannot also collect them for a flattened member");

  // A key the writer leaves out when empty or false reads as empty or
  // false when missing, as one with a default does.
  template <std::size_t I>
  static constexpr bool may_be_missing() {
    constexpr const auto& f = field<I>();
    return f.has(Mark::defaulted) || f.has(Mark::missing_absent) || f.has(Mark::omit_empty) ||
           f.has(Mark::omit_false) || f.has(Mark::omit_initial);
  }

  static int find_key(std::string_view key) noexcept {
    for (std::size_t i = 0; i < N; ++i) {
      if (!flat[i] && keys[i] == key) return static_cast<int>(i);
    }
    return -1;
  }

  template <std::size_t I, class Src>
  static bool read_field(Src& src, R& r) {
    constexpr const auto& f = field<I>();
    if constexpr (f.has(Mark::flatten)) {
      return false;  // read from the collected keys, never by key
    } else {
      [[maybe_unused]] const bool saved = src.usize_names;
      if constexpr (f.has(Mark::usize)) src.usize_names = true;
      bool ok = false;
      if constexpr (f.has(Mark::array_length)) {
        static_assert(requires { read_array_of_length(src, r.*(f.member)); },
                      "array_length is for a fixed array or an optional one");
        ok = read_array_of_length(src, r.*(f.member));
      } else if constexpr (f.has(Mark::nonzero)) {
        static_assert(requires { read_nonzero(src, r.*(f.member)); },
                      "nonzero is for an unsigned integer or an optional one");
        ok = read_nonzero(src, r.*(f.member));
      } else {
        ok = Codec<MemberOf<I>>::read(src, r.*(f.member));
      }
      if constexpr (f.has(Mark::usize)) src.usize_names = saved;
      return ok;
    }
  }

  template <class Src>
  static constexpr std::array<bool (*)(Src&, R&), N> readers =
      []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<bool (*)(Src&, R&), N>{&read_field<I, Src>...};
      }(std::make_index_sequence<N>{});

  template <class Src>
  static bool read(Src& src, R& out) {
    if constexpr (table.names_null_unit) {
      const bool saved = src.null_as_unit;
      src.null_as_unit = true;
      const bool ok = read_either_form(src, out);
      src.null_as_unit = saved;
      return ok;
    } else {
      return read_either_form(src, out);
    }
  }

  template <class Src>
  static bool read_either_form(Src& src, R& out) {
    switch (src.peek()) {
      case Tok::object: return read_object(src, out);
      case Tok::array:
        if constexpr (!has_flatten) return read_array(src, out);
        break;
      case Tok::error: return false;
      default: break;
    }
    return src.invalid_type(struct_expecting(table.name));
  }

  template <class Src>
  static bool read_object(Src& src, R& out) {
    typename Src::ObjectIter it;
    if (!src.begin_object(it)) return false;
    R tmp{};
    std::array<bool, N> seen{};
    [[maybe_unused]] Value::Object collected;
    std::string_view key;
    bool more = false;
    bool ok = true;
    while ((ok = src.next_key(it, key, more)) && more) {
      int index = find_key(key);
      if (index >= 0) {
        if (seen[static_cast<std::size_t>(index)]) {
          ok = src.fail(duplicate_field_message(keys[static_cast<std::size_t>(index)]));
          break;
        }
        seen[static_cast<std::size_t>(index)] = true;
        src.mark_used(it);
        if (!(ok = src.value_start(it) && readers<Src>[static_cast<std::size_t>(index)](src, tmp))) {
          break;
        }
      } else if constexpr (strict) {
        ok = src.fail_here(unknown_field_message(key, keys));
        break;
      } else if constexpr (has_flatten) {
        collected.push_back(Member{std::string(key), Value()});
        if (!(ok = src.value_start(it) && src.take_value(collected.back().value, true))) break;
      } else {
        if (!(ok = src.value_start(it) && src.skip_value())) break;
      }
    }
    if (!src.end_object(it, ok)) return false;
    // Then, in table order, the missing keys and the flattened members.
    if (!finish_object(src, tmp, seen, collected, std::make_index_sequence<N>{})) return false;
    out = std::move(tmp);
    return true;
  }

  template <class Src, std::size_t... I>
  static bool finish_object(Src& src, R& r, const std::array<bool, N>& seen, Value::Object& collected,
                            std::index_sequence<I...>) {
    if (!(check_field<I>(src, r, seen, collected) && ...)) return false;
    if constexpr (has_flatten) {
      // Rest maps last: they keep what nothing else took.
      return (read_rest<I>(src, r, collected) && ...);
    }
    return true;
  }

  template <std::size_t I, class Src>
  static bool check_field(Src& src, R& r, const std::array<bool, N>& seen,
                          [[maybe_unused]] Value::Object& collected) {
    constexpr const auto& f = field<I>();
    using M = MemberOf<I>;
    if constexpr (f.has(Mark::flatten)) {
      if constexpr (f.has(Mark::rest)) {
        return true;
      } else {
        return read_flattened<M>(src, r.*(f.member), collected);
      }
    } else {
      if (seen[I]) return true;
      if constexpr (may_be_missing<I>()) {
        return true;
      } else if constexpr (is_optional<M> && !f.has(Mark::required)) {
        (r.*(f.member)).reset();
        return true;
      } else {
        return src.fail_here(missing_field_message(f.key));
      }
    }
  }

  // A flattened member reads from the collected keys and takes those it
  // declares; an optional one that does not read stays absent.
  template <class M, class Src>
  static bool read_flattened(Src& src, M& member, Value::Object& collected) {
    Value content = in_order_object(std::move(collected));
    std::vector<char> used(content.size(), 0);
    TreeReader sub(content, true);
    sub.profile = src.profile;
    sub.track(&content, &used);
    sub.set_flattened(&content);
    bool ok = true;
    if constexpr (is_optional<M>) {
      typename M::value_type v{};
      if (Codec<typename M::value_type>::read(sub, v)) {
        member = std::move(v);
      } else {
        member.reset();
        used.assign(used.size(), 0);
      }
    } else {
      ok = Codec<M>::read(sub, member);
    }
    collected = release_object(std::move(content));
    if (!ok) return src.fail_here(sub.message());
    std::size_t out = 0;
    for (std::size_t i = 0; i < collected.size(); ++i) {
      if (used[i]) continue;
      if (out != i) collected[out] = std::move(collected[i]);
      ++out;
    }
    collected.resize(out);
    return true;
  }

  template <std::size_t I, class Src>
  static bool read_rest(Src& src, R& r, Value::Object& collected) {
    constexpr const auto& f = field<I>();
    if constexpr (f.has(Mark::rest)) {
      using M = MemberOf<I>;
      static_assert(is_string_map<M>, "wire::rest takes a map of text");
      Value content = in_order_object(std::move(collected));
      TreeReader sub(content, true);
      sub.profile = src.profile;
      bool ok = Codec<M>::read(sub, r.*(f.member));
      collected = release_object(std::move(content));
      if (!ok) return src.fail_here(sub.message());
    }
    return true;
  }

  // Array form: the values in table order; trailing defaulted ones may be
  // left off.
  template <class Src>
  static bool read_array(Src& src, R& out) {
    typename Src::ArrayIter it;
    if (!src.begin_array(it)) return false;
    R tmp{};
    bool ended = false;
    bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (read_element<I>(src, it, tmp, ended) && ...);
    }(std::make_index_sequence<N>{});
    if (!src.end_array(it, ok)) return false;
    out = std::move(tmp);
    return true;
  }

  template <std::size_t I, class Src>
  static bool read_element(Src& src, typename Src::ArrayIter& it, R& r, bool& ended) {
    if (!ended) {
      bool more = false;
      if (!src.next_element(it, more)) return false;
      ended = !more;
    }
    if (ended) {
      // The message gives the position of the first value left off that
      // has no default.
      if constexpr (may_be_missing<I>()) {
        return true;
      } else {
        return src.fail(struct_length_message(I, table.name, N));
      }
    }
    return read_field<I>(src, r);
  }

  template <class Sink>
  static void write(Sink& sink, const R& r) {
    sink.begin_object();
    bool first = true;
    write_fields(sink, r, first);
    sink.end_object(first);
  }

  // The record's keys into an object already open: tag keys first, then the
  // others in table order.
  template <class Sink>
  static void write_fields(Sink& sink, const R& r, bool& first) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (write_field<I, true>(sink, r, first), ...);
      (write_field<I, false>(sink, r, first), ...);
    }(std::make_index_sequence<N>{});
  }

  // A field's key as the compact layout writes it after another member,
  // made once at compile time; a key that needs escaping is written the
  // long way.
  template <std::size_t I>
  struct QuotedKeyText {
    static constexpr std::string_view key = field<I>().key;
    static constexpr bool plain = [] {
      for (const char c : key) {
        if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') return false;
      }
      return true;
    }();
    static constexpr std::array<char, key.size() + 4> text = [] {
      std::array<char, key.size() + 4> t{};
      t[0] = ',';
      t[1] = '"';
      for (std::size_t i = 0; i < key.size(); ++i) t[i + 2] = key[i];
      t[key.size() + 2] = '"';
      t[key.size() + 3] = ':';
      return t;
    }();
  };

  template <std::size_t I, bool TagPass, class Sink>
  static void write_field(Sink& sink, const R& r, bool& first) {
    constexpr const auto& f = field<I>();
    using M = MemberOf<I>;
    if constexpr (f.has(Mark::tag) == TagPass) {
      const M& v = r.*(f.member);
      if constexpr (f.has(Mark::omit_absent)) {
        static_assert(is_optional<M> || std::same_as<M, Value>, "omit_absent is for optional members");
        if (left_out(v)) return;
      }
      if constexpr (f.has(Mark::omit_empty)) {
        static_assert(requires { v.empty(); }, "omit_empty is for text, lists, sets and maps");
        if (left_out(v)) return;
      }
      if constexpr (f.has(Mark::omit_false)) {
        static_assert(std::same_as<M, bool>, "omit_false is for booleans");
        if (left_out(v)) return;
      }
      if constexpr (f.has(Mark::omit_initial)) {
        if (v == R{}.*(f.member)) return;
      }
      if constexpr (f.has(Mark::flatten)) {
        Codec<M>::write_flat(sink, v, first);
      } else {
        if constexpr (QuotedKeyText<I>::plain) {
          sink.key(QuotedKeyText<I>::text, first);
        } else {
          sink.key(f.key, first);
        }
        first = false;
        Codec<M>::write(sink, v);
      }
    }
  }
};

}  // namespace detail

template <HasRecordTable R>
struct Codec<R> : detail::RecordOps<R> {
  template <class Sink>
  static void write_flat(Sink& sink, const R& r, bool& first) {
    detail::RecordOps<R>::write_fields(sink, r, first);
  }
};

// ---------------------------------------------------------------- entry points

// Reads T from complete JSON text; errors end in " at line L column C".
template <class T>
expected<T, Error> from_json_text(std::string_view text, Profile profile = Profile::general) {
  detail::TextReader reader(text);
  reader.profile = profile;
  T value{};
  bool ok = Codec<T>::read(reader, value);
  if (!reader.finish(ok)) return unexpected(reader.error());
  return value;
}

// Reads T from a parsed Value (keys in key order, repeats already gone).
template <class T>
expected<T, Error> from_value(const Value& value, Profile profile = Profile::general) {
  detail::TreeReader reader(value, false);
  reader.profile = profile;
  T out{};
  if (!Codec<T>::read(reader, out)) return unexpected(reader.error());
  return out;
}

// Reads T the way a union or flattened member reads it: the text is
// buffered first (keys in text order, repeats kept), T read from that.
template <class T>
expected<T, Error> from_buffered(std::string_view text, Profile profile = Profile::general) {
  auto content = detail::buffer_text(text);
  if (!content) return unexpected(content.error());
  detail::TreeReader reader(*content, true);
  reader.profile = profile;
  T out{};
  if (!Codec<T>::read(reader, out)) return unexpected(reader.error());
  return out;
}

template <class T>
void append_json_text(std::string& out, const T& value, Layout layout = Layout::compact) {
  detail::TextWriter writer(out, layout);
  Codec<T>::write(writer, value);
}

template <class T>
std::string to_json_text(const T& value, Layout layout = Layout::compact) {
  std::string out;
  append_json_text(out, value, layout);
  return out;
}

// What a checked write of a record with a path that is not UTF-8 answers.
inline constexpr std::string_view INVALID_PATH_TEXT = "path contains invalid UTF-8 characters";

// The text, or INVALID_PATH_TEXT when a path member is not UTF-8; then
// nothing of the record is kept.
template <class T>
expected<std::string, std::string> to_checked_json_text(const T& value, Layout layout = Layout::compact) {
  std::string out;
  detail::TextWriter writer(out, layout);
  Codec<T>::write(writer, value);
  // The text is whole only once the writer is finished, and `out` is moved below.
  writer.finish();
  if (writer.wrote_bad_path()) return unexpected(std::string(INVALID_PATH_TEXT));
  return out;
}

// T as a generic object: writing it gives keys in byte order at every level.
template <class T>
Value to_value(const T& value) {
  detail::ValueWriter writer;
  Codec<T>::write(writer, value);
  return writer.take();
}

}  // namespace kestrun::wire
