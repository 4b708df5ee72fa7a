// Today's ride as the directory sends it and as the page gets it back.
#include "kestrun/client/online/todays_ride.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "kestrun/testing/record_cases.hpp"

namespace kestrun::client {
namespace {

using kestrun::testing::expect_reads;

// Reads today's ride and a level change from their object and array forms and compares the JSON
// written back, or the error, with the expected text. Leaving a key out and giving it as null are
// separate cases: the first is accepted for each field of today's ride, the second only for some.
TEST(TodaysRideWire, ReadsAndWritesBack) {
  // These seven keys are written even when nothing was given. `rest`, `tomorrow`, `fatigue` and
  // `instead_of` are left out, and the third row shows that `false` and null count as nothing to
  // write.
  const std::string empty =
      R"({"workout_id":null,"workout_name":"","focus":null,"difficulty":null,"duration_s":0,"reason":null,)"
      R"("place":null})";
  // `workout_name`, `duration_s` and `rest` may be missing but not null. A duration of 60.0 is
  // refused too, since a whole number with a fraction part is still a floating value.
  expect_reads<TodaysRideWire>({
      {"{}", empty},
      {"[]", empty},
      {R"({"workout_id":null,"focus":null,"difficulty":null,"place":null,"tomorrow":null,"rest":false})", empty},
      {R"({"workout_id":"builtin:sst","workout_name":"Sweet spot","focus":"sweet_spot","difficulty":3,)"
       R"("duration_s":3600,"reason":{"kind":"plan"},"place":{"road_id":"r"},"rest":true,"tomorrow":{"a":1},)"
       R"("fatigue":"high","instead_of":{"workout_name":"Z"},"unknown":[1]})",
       R"({"workout_id":"builtin:sst","workout_name":"Sweet spot","focus":"sweet_spot","difficulty":3.0,)"
       R"("duration_s":3600,"reason":{"kind":"plan"},"place":{"road_id":"r"},"rest":true,"tomorrow":{"a":1},)"
       R"("fatigue":"high","instead_of":{"workout_name":"Z"}})"},
      // The array form takes the values in order; the trailing ones may be left off.
      {R"(["w","Tempo",null,1.5,60])",
       R"({"workout_id":"w","workout_name":"Tempo","focus":null,"difficulty":1.5,"duration_s":60,"reason":null,)"
       R"("place":null})"},
      {R"(["w",null])", "invalid type: null, expected a string"},
      {R"({"duration_s":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"duration_s":60.0})", "invalid type: floating point `60.0`, expected u32"},
      {R"({"workout_name":null})", "invalid type: null, expected a string"},
      {R"({"duration_s":null})", "invalid type: null, expected u32"},
      {R"({"rest":null})", "invalid type: null, expected a boolean"},
      {R"({"difficulty":"hard"})", "invalid type: string \"hard\", expected f64"},
      {R"("today")", "invalid type: string \"today\", expected struct TodaysRideWire"},
  });
}

TEST(LevelChangeWire, WritesFromAsNullWhenAbsent) {
  // `from` and `to` both end as null, for different reasons: the first is absent, the second is
  // infinite and has no JSON number.
  LevelChangeWire change{"vo2max", std::nullopt, std::numeric_limits<double>::infinity(), "first_workout"};
  EXPECT_EQ(wire::to_json_text(change), R"({"focus":"vo2max","from":null,"to":null,"reason":"first_workout"})");
  // The second row also leaves out `from`, yet the error names `reason`, so only the latter is
  // required.
  expect_reads<LevelChangeWire>({
      {R"(["sprint",1,2,"held_hard"])", R"({"focus":"sprint","from":1.0,"to":2.0,"reason":"held_hard"})"},
      {R"({"focus":"sprint","to":2})", "missing field `reason`"},
  });
}

}  // namespace
}  // namespace kestrun::client
