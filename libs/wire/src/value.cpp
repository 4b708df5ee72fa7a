/*
 * Stores a JSON-like value as a kind tag beside shared storage that holds a string, an array, an
 * object or one 64-bit word for the scalar kinds. Copying, moving and destroying must keep the tag
 * in step with what lives in that storage. Objects are member lists sorted by key without
 * duplicates. normalize_object sets up that order, in_order_object takes it as given, and find,
 * insert and erase depend on it for their binary search.
 */
#include "kestrun/wire/value.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <new>

namespace kestrun::wire {

namespace {

bool key_less(const Member& a, const Member& b) { return a.key < b.key; }

// Comparing against a string_view lets a lookup run without building a std::string for the key.
Value::Object::const_iterator lower_bound_key(const Value::Object& members,
                                              std::string_view key) {
  return std::lower_bound(members.begin(), members.end(), key,
                          [](const Member& m, std::string_view k) { return m.key < k; });
}

}  // namespace

// The storage holds no live string yet, so one is constructed in place; assigning to it would be
// undefined.
Value::Value(std::string s) noexcept : kind_(Kind::string) { new (&data_.s) std::string(std::move(s)); }
Value::Value(std::string_view s) : kind_(Kind::string) { new (&data_.s) std::string(s); }
Value::Value(const char* s) : kind_(Kind::string) { new (&data_.s) std::string(s); }
Value::Value(Array a) noexcept : kind_(Kind::array) { new (&data_.a) Array(std::move(a)); }

Value::Value(const Value& other) { copy_from(other); }

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // The copy comes first: if it throws, this value is unchanged, and the source may be an
    // element inside this value, which destroy would free.
    Value copy(other);
    destroy();
    move_from(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    destroy();
    move_from(other);
  }
  return *this;
}


// The storage is raw, so the destructor has to be called by hand for the three kinds that own
// memory. Setting the kind to null makes a second call do nothing.
void Value::destroy() noexcept {
  switch (kind_) {
    case Kind::string: data_.s.~basic_string(); break;
    case Kind::array: data_.a.~Array(); break;
    case Kind::object: data_.o.~Object(); break;
    default: break;
  }
  kind_ = Kind::null;
}

// Builds into storage that must hold no live string, array or object; assignment therefore calls
// destroy before it refills a value.
void Value::copy_from(const Value& other) {
  switch (other.kind_) {
    case Kind::string: new (&data_.s) std::string(other.data_.s); break;
    case Kind::array: new (&data_.a) Array(other.data_.a); break;
    case Kind::object: new (&data_.o) Object(other.data_.o); break;
    // The scalar kinds share this word, a double being kept as its bits, so copying it covers them
    // all.
    default: data_.u = other.data_.u; break;
  }
  kind_ = other.kind_;
  single_ = other.single_;
}

// Leaves `other` null.
void Value::move_from(Value& other) noexcept {
  switch (other.kind_) {
    case Kind::string: new (&data_.s) std::string(std::move(other.data_.s)); break;
    case Kind::array: new (&data_.a) Array(std::move(other.data_.a)); break;
    case Kind::object: new (&data_.o) Object(std::move(other.data_.o)); break;
    default: data_.u = other.data_.u; break;
  }
  kind_ = other.kind_;
  single_ = other.single_;
  // A moved-from string or container still needs its destructor; destroy runs it and leaves the
  // source null.
  other.destroy();
}

void normalize_object(Value::Object& members) {
  if (members.size() < 2) return;
  bool sorted = true;
  for (std::size_t i = 1; i < members.size(); ++i) {
    // Equal neighbours fail this test too, so a list with duplicates goes on to the removal below.
    if (!(members[i - 1].key < members[i].key)) {
      sorted = false;
      break;
    }
  }
  if (sorted) return;
  if (members.size() <= 16) {
    // Small objects, the usual ones: a stable insertion sort allocates nothing.
    for (std::size_t i = 1; i < members.size(); ++i) {
      if (!(members[i].key < members[i - 1].key)) continue;
      Member m = std::move(members[i]);
      std::size_t j = i;
      // The strict comparison keeps equal keys in input order, which the removal of duplicates
      // relies on.
      for (; j > 0 && m.key < members[j - 1].key; --j) members[j] = std::move(members[j - 1]);
      members[j] = std::move(m);
    }
  } else {
    std::stable_sort(members.begin(), members.end(), key_less);
  }
  // Of a run of equal keys keep the last: it came last in the input.
  std::size_t out = 0;
  // With a=1, b=2, a=3 the sort gives a=1, a=3, b=2, and this pass leaves a=3, b=2. Since out
  // never passes i, the next key is still in place when it is compared.
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
    if (out != i) members[out] = std::move(members[i]);
    ++out;
  }
  members.resize(out);
}

Value Value::object() { return in_order_object({}); }
Value Value::array() { return Value(Array{}); }
Value Value::array(Array items) { return Value(std::move(items)); }

Value Value::object(Object members) {
  normalize_object(members);
  return in_order_object(std::move(members));
}

// The caller must pass members already sorted by key and without duplicates, since nothing is
// checked here; otherwise find may miss a key.
Value in_order_object(Value::Object members) {
  Value v;
  new (&v.data_.o) Value::Object(std::move(members));
  v.kind_ = Value::Kind::object;
  return v;
}

Value::Object release_object(Value&& value) {
  // A value of another kind stays as it was; an object is left null after its members are taken.
  if (!value.is_object()) return {};
  Value::Object members = std::move(value.data_.o);
  value.destroy();
  return members;
}

std::int64_t Value::as_i64() const {
  // Negative numbers are kept as their two's complement bits, so the cast brings the sign back.
  if (kind_ == Kind::signed_integer) return static_cast<std::int64_t>(data_.u);
  assert(kind_ == Kind::unsigned_integer &&
         data_.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  return static_cast<std::int64_t>(data_.u);
}

double Value::as_f64() const {
  switch (kind_) {
    case Kind::unsigned_integer: return static_cast<double>(data_.u);
    case Kind::signed_integer: return static_cast<double>(static_cast<std::int64_t>(data_.u));
    default: assert(kind_ == Kind::floating); return std::bit_cast<double>(data_.u);
  }
}

// The pointer leads into the member list, so a later insert or erase may invalidate it.
const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  auto it = lower_bound_key(data_.o, key);
  if (it == data_.o.end() || it->key != key) return nullptr;
  return &it->value;
}

Value& Value::insert(std::string key, Value value) {
  // A null value turns into an empty object on its first insert; other kinds than object are a
  // caller's error.
  if (is_null()) *this = object();
  assert(is_object());
  Object& members = data_.o;
  auto it = std::lower_bound(members.begin(), members.end(), key,
                             [](const Member& m, const std::string& k) { return m.key < k; });
  // An existing key keeps its place and only its value is replaced; a new one goes in at the
  // position found, which keeps the list sorted.
  if (it != members.end() && it->key == key) {
    it->value = std::move(value);
    return it->value;
  }
  it = members.insert(it, Member{std::move(key), std::move(value)});
  return it->value;
}

bool Value::erase(std::string_view key) {
  if (!is_object()) return false;
  auto it = lower_bound_key(data_.o, key);
  if (it == data_.o.end() || it->key != key) return false;
  data_.o.erase(it);
  return true;
}

std::size_t Value::size() const {
  if (is_array()) return data_.a.size();
  if (is_object()) return data_.o.size();
  return 0;
}

bool operator==(const Value& a, const Value& b) {
  // Kinds must match first, so an unsigned 1 differs from a floating 1.0.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::null: return true;
    case Value::Kind::boolean: return a.as_bool() == b.as_bool();
    case Value::Kind::unsigned_integer: return a.as_u64() == b.as_u64();
    case Value::Kind::signed_integer: return a.as_i64() == b.as_i64();
    case Value::Kind::floating: return a.as_f64() == b.as_f64();
    case Value::Kind::string: return a.as_string() == b.as_string();
    case Value::Kind::array: return a.as_array() == b.as_array();
    // Comparing in list order is enough, because sorted keys make equal objects line up whatever
    // order they were built in.
    case Value::Kind::object: return a.as_object() == b.as_object();
  }
  return false;
}

}  // namespace kestrun::wire
