// Any JSON value, the form of "any JSON value" keys and of generic objects:
// integers and floats kept apart, object members sorted by key bytes, one
// value per key (a repeated key keeps its last value). A float that came
// from a 32-bit number is written in that number's own shortest form.
#pragma once

#include <bit>
#include <cassert>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrun::wire {

struct Member;

class Value {
 public:
  using Array = std::vector<Value>;
  // Sorted by key bytes, keys unique.
  using Object = std::vector<Member>;

  enum class Kind : std::uint8_t {
    null,
    boolean,
    unsigned_integer,  // every integer from 0 up
    signed_integer,    // negative integers only
    floating,
    string,
    array,
    object,
  };

  Value() noexcept {}
  Value(std::nullptr_t) noexcept {}  // NOLINT: null converts implicitly
  Value(bool b) noexcept : kind_(Kind::boolean) { data_.u = b ? 1 : 0; }
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Value(I i) noexcept {  // NOLINT
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) {
        kind_ = Kind::signed_integer;
        data_.u = static_cast<std::uint64_t>(static_cast<std::int64_t>(i));
        return;
      }
    }
    kind_ = Kind::unsigned_integer;
    data_.u = static_cast<std::uint64_t>(i);
  }
  Value(double d) noexcept : kind_(Kind::floating) { data_.u = std::bit_cast<std::uint64_t>(d); }
  // Widened exactly; remembered as 32-bit so that it writes as "0.1", not
  // as the double it widens to.
  Value(float f) noexcept : kind_(Kind::floating), single_(true) {
    data_.u = std::bit_cast<std::uint64_t>(static_cast<double>(f));
  }
  Value(std::string s) noexcept;
  Value(std::string_view s);
  Value(const char* s);
  Value(Array a) noexcept;

  // An object from members in any order; of equal keys the last one stays.
  static Value object();
  static Value object(Object members);
  static Value array();
  static Value array(Array items);

  Value(const Value& other);
  Value(Value&& other) noexcept {
    if (other.kind_ < Kind::string) {
      kind_ = other.kind_;
      single_ = other.single_;
      data_.u = other.data_.u;
    } else {
      move_from(other);
    }
  }
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value() {
    if (kind_ >= Kind::string) destroy();
  }

  Kind kind() const noexcept { return kind_; }
  bool is_null() const noexcept { return kind_ == Kind::null; }
  bool is_bool() const noexcept { return kind_ == Kind::boolean; }
  bool is_integer() const noexcept {
    return kind_ == Kind::unsigned_integer || kind_ == Kind::signed_integer;
  }
  bool is_float() const noexcept { return kind_ == Kind::floating; }
  // A float made from a 32-bit number. It equals the double of the same
  // value; only its written form differs.
  bool is_f32() const noexcept { return kind_ == Kind::floating && single_; }
  bool is_number() const noexcept { return is_integer() || is_float(); }
  bool is_string() const noexcept { return kind_ == Kind::string; }
  bool is_array() const noexcept { return kind_ == Kind::array; }
  bool is_object() const noexcept { return kind_ == Kind::object; }

  // Accessors; each expects the value to be of its kind.
  bool as_bool() const {
    assert(is_bool());
    return data_.u != 0;
  }
  std::uint64_t as_u64() const {
    assert(kind_ == Kind::unsigned_integer);
    return data_.u;
  }
  std::int64_t as_i64() const;  // either integer kind, when it fits
  double as_f64() const;        // any number
  const std::string& as_string() const {
    assert(is_string());
    return data_.s;
  }
  const Array& as_array() const {
    assert(is_array());
    return data_.a;
  }
  Array& as_array() {
    assert(is_array());
    return data_.a;
  }
  const Object& as_object() const {
    assert(is_object());
    return data_.o;
  }

  // Object members: the value under `key`, or nullptr.
  const Value* find(std::string_view key) const;
  // Sets `key` to `value` (a null value becomes an empty object first).
  Value& insert(std::string key, Value value);
  bool erase(std::string_view key);
  // Number of array elements or object members.
  std::size_t size() const;

  void push_back(Value v) { as_array().push_back(std::move(v)); }

  friend bool operator==(const Value& a, const Value& b);

 private:
  friend Value in_order_object(Object members);
  friend Object release_object(Value&& value);

  // A tagged union: std::variant here draws false maybe-uninitialized
  // warnings from g++ 12 wherever its moves are inlined.
  // Scalars are stored through `u` as well, so one word copies any of them.
  union Storage {
    Storage() noexcept : u(0) {}
    ~Storage() {}
    std::uint64_t u;
    std::string s;
    Array a;
    Object o;
  };

  void destroy() noexcept;
  void copy_from(const Value& other);
  void move_from(Value& other) noexcept;

  Kind kind_ = Kind::null;
  bool single_ = false;  // with Kind::floating: see is_f32()
  Storage data_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

// An object that keeps its members as given: the buffered content that
// unions and flattened members are read from (text order, repeats kept).
Value in_order_object(Value::Object members);

// The members of an object, moved out (empty for other kinds).
Value::Object release_object(Value&& value);

// Sorts by key bytes; of equal keys the last one stays.
void normalize_object(Value::Object& members);

}  // namespace kestrun::wire
