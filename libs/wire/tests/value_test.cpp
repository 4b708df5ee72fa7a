// Value: kinds, key order, one value per key.
#include "kestrun/wire/value.hpp"

#include <gtest/gtest.h>

namespace kestrun::wire {
namespace {

// The kind of an integer follows its value, not its C++ type: a signed 64-bit zero is stored as
// unsigned. An integer and a float are never equal here, even for 5 and 5.0, though the integer
// can be read as a double.
TEST(Value, IntegersKeepTheirSignKindAndFloatsStayFloats) {
  EXPECT_EQ(Value(5).kind(), Value::Kind::unsigned_integer);
  EXPECT_EQ(Value(-5).kind(), Value::Kind::signed_integer);
  EXPECT_EQ(Value(std::int64_t{0}).kind(), Value::Kind::unsigned_integer);
  EXPECT_EQ(Value(5.0).kind(), Value::Kind::floating);
  EXPECT_NE(Value(5), Value(5.0));
  EXPECT_EQ(Value(5), Value(std::uint8_t{5}));
  EXPECT_EQ(Value(5).as_f64(), 5.0);
  EXPECT_EQ(Value(-5).as_i64(), -5);
  EXPECT_EQ(Value(7u).as_i64(), 7);
}

TEST(Value, AFloatFromA32BitNumberRemembersIt) {
  const Value f(0.1f);
  EXPECT_EQ(f.kind(), Value::Kind::floating);
  EXPECT_TRUE(f.is_f32());
  EXPECT_FALSE(Value(0.1).is_f32());
  EXPECT_FALSE(Value(1).is_f32());
  EXPECT_EQ(f.as_f64(), static_cast<double>(0.1f));
  // The same number as the double it widens to; only its text differs.
  EXPECT_EQ(f, Value(static_cast<double>(0.1f)));
  // The 32-bit mark must survive copying, moving and being held in an array, and it must vanish
  // once a double is assigned.
  Value copy = f;
  Value moved = std::move(copy);
  EXPECT_TRUE(moved.is_f32());
  const Value list = Value::array({f, 2.5});
  const Value list_copy = list;
  EXPECT_TRUE(list_copy.as_array()[0].is_f32());
  EXPECT_FALSE(list_copy.as_array()[1].is_f32());
  moved = 0.5;
  EXPECT_FALSE(moved.is_f32());
}

// Keys sort by their bytes: B is 42, a is 61, b is 62, and é starts with C3, so it comes last.
TEST(Value, ObjectsSortByKeyBytesAndTheLastOfEqualKeysStays) {
  Value v = Value::object({{"b", 1}, {"a", 2}, {"B", 3}, {"b", 4}, {"é", 5}});
  const auto& m = v.as_object();
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].key, "B");
  EXPECT_EQ(m[1].key, "a");
  EXPECT_EQ(m[2].key, "b");
  EXPECT_EQ(m[2].value, Value(4));
  EXPECT_EQ(m[3].key, "é");
  ASSERT_NE(v.find("a"), nullptr);
  EXPECT_EQ(*v.find("a"), Value(2));
  EXPECT_EQ(v.find("c"), nullptr);
  // Looking up a key in something other than an object gives a null pointer, the same answer as
  // for a missing key.
  EXPECT_EQ(Value(1).find("a"), nullptr);
}

// A default value turns into an object on the first insert. The second insert for "m" replaces 1
// by true, so erasing "c" leaves one member.
TEST(Value, InsertReplacesOrAddsInOrder) {
  Value v;
  v.insert("m", 1);
  v.insert("c", "x");
  v.insert("m", true);
  EXPECT_EQ(v, Value::object({{"c", "x"}, {"m", true}}));
  EXPECT_TRUE(v.erase("c"));
  EXPECT_FALSE(v.erase("c"));
  EXPECT_EQ(v.size(), 1u);
}

TEST(Value, ArraysAndCopies) {
  Value a = Value::array({1, "two", nullptr, Value::object({{"k", 3.5}})});
  Value b = a;
  EXPECT_EQ(a, b);
  // The copy owns its elements, so adding to b leaves a as it was.
  b.push_back(false);
  EXPECT_NE(a, b);
  EXPECT_EQ(b.size(), 5u);
  EXPECT_TRUE(b.as_array()[2].is_null());
  EXPECT_EQ(b.as_array()[3].find("k")->as_f64(), 3.5);
}

// This form skips sorting and keeps repeated keys, so all three members are still there. Calling
// normalize_object on the released members restores the usual rule: "a" first, then "b" with its
// last value, 3.
TEST(Value, InOrderObjectsKeepWhatTheyAreGiven) {
  Value v = in_order_object({{"b", 1}, {"a", 2}, {"b", 3}});
  EXPECT_EQ(v.size(), 3u);
  EXPECT_EQ(v.as_object()[0].key, "b");
  Value::Object members = release_object(std::move(v));
  EXPECT_EQ(members.size(), 3u);
  normalize_object(members);
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[1].value, Value(3));
}

}  // namespace
}  // namespace kestrun::wire
