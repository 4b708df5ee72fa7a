// The directory's answers about felt effort and goals, read from the
// parsed reply.
#include <gtest/gtest.h>

#include "kestrun/client/sync/felt_effort.hpp"
#include "kestrun/client/sync/goal.hpp"
#include "kestrun/testing/record_cases.hpp"

namespace kestrun::client {
namespace {

using kestrun::testing::expect_reads;

// Each table pairs a reply's text with what reading it must give. That is either the value written
// back as JSON, which shows defaults, dropped fields and field order, or the exact error text. The
// three answer types differ mainly in which fields may be absent: some read as null when missing,
// while others must be present even if their value is null.
TEST(FeltAnswer, Reads) {
  // `change` may be missing and reads as null, but `recomputed` is required. Inside a change,
  // `from` is optional and `to` is not, and the unknown `extra` is dropped. Integers are accepted
  // for levels, so 3 comes back as 3.0.
  expect_reads<FeltAnswer>({
      {R"({"recomputed":true})", R"({"change":null,"recomputed":true})"},
      {R"({"change":null,"recomputed":false})", R"({"change":null,"recomputed":false})"},
      {R"({"change":{"focus":"threshold","to":4.5,"reason":"raised","extra":1},"recomputed":true})",
       R"({"change":{"focus":"threshold","from":null,"to":4.5,"reason":"raised"},"recomputed":true})"},
      {R"({"change":{"focus":"tempo","from":3,"to":2.5,"reason":"lowered"},"recomputed":false})",
       R"({"change":{"focus":"tempo","from":3.0,"to":2.5,"reason":"lowered"},"recomputed":false})"},
      {R"({"change":null})", "missing field `recomputed`"},
      {R"({"change":{"focus":"tempo","reason":"raised"},"recomputed":true})", "missing field `to`"},
      {R"({"change":"raised","recomputed":true})", "invalid type: string \"raised\", expected struct LevelChangeWire"},
      {R"({"change":{"focus":7,"to":1,"reason":"raised"},"recomputed":true})",
       "invalid type: integer `7`, expected a string"},
      {R"({"recomputed":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {"[]", "invalid length 0, expected struct FeltAnswer with 2 elements"},
      {"null", "invalid type: null, expected struct FeltAnswer"},
  });
}

TEST(SetAnswer, Reads) {
  // Unlike `change` above, `plan` must be present even when it is null. Fields come back in a
  // fixed order, so the second row's leading `plan` is written last.
  expect_reads<SetAnswer>({
      {R"({"answered_at":1700000000123,"plan":null})", R"({"answered_at":1700000000123,"plan":null})"},
      {R"({"plan":{"weeks":[1,2]},"answered_at":0})", R"({"answered_at":0,"plan":{"weeks":[1,2]}})"},
      {R"({"answered_at":1})", "missing field `plan`"},
      {R"({"answered_at":-1,"plan":null})", "invalid value: integer `-1`, expected u64"},
      {R"({"answered_at":1.5,"plan":null})", "invalid type: floating point `1.5`, expected u64"},
      {R"("set")", "invalid type: string \"set\", expected struct SetAnswer"},
  });
}

TEST(HeldGoal, Reads) {
  // `goal` and `availability` may be null but not missing, whereas a missing `answered_at` reads
  // as null. The number 1 does not pass for true.
  expect_reads<HeldGoal>({
      {R"({"answered":false,"goal":null,"availability":null})",
       R"({"answered":false,"goal":null,"availability":null,"answered_at":null})"},
      {R"({"answered":true,"goal":{"kind":"event"},"availability":[1,0],"answered_at":5})",
       R"({"answered":true,"goal":{"kind":"event"},"availability":[1,0],"answered_at":5})"},
      {R"({"answered":true,"goal":null})", "missing field `availability`"},
      {R"({"goal":null,"availability":null})", "missing field `answered`"},
      {R"({"answered":1,"goal":null,"availability":null})", "invalid type: integer `1`, expected a boolean"},
      {R"({"answered":true,"goal":null,"availability":null,"answered_at":"now"})",
       "invalid type: string \"now\", expected u64"},
  });
}

}  // namespace
}  // namespace kestrun::client
