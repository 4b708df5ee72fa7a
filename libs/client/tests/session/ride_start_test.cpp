// The ride start's arguments and replies, the workout controls and shifts
// the page sends during a ride, and the map tiles it asks about.
#include "kestrun/client/ride/ride_start.hpp"

#include <gtest/gtest.h>

#include "kestrun/client/ride/core/core_control.hpp"
#include "kestrun/client/worlds/map_tiles.hpp"
#include "kestrun/client/ride/road.hpp"
#include "kestrun/testing/record_cases.hpp"

namespace kestrun::client {
namespace {

using kestrun::testing::expect_reads;

// The ride start's arguments as far as the gears go.
struct GearsArgument {
  // A missing key and an explicit null both read as absent, and an absent value writes no key.
  // That is why {} and {"gears":null} both come back as {}.
  std::optional<GearsSetting> gears;
  static constexpr auto json = wire::record("Arguments", wire::field("gears", &GearsArgument::gears,
                                                                     wire::omit_absent, wire::missing_absent));
};

TEST(GearsSetting, Reads) {
  // Each row gives an input and either the text written back from the value read or the error.
  // Output follows the declared order, on before hint_shown, whatever the input order. Unknown
  // keys are skipped, names are case-sensitive, and an array is read by position and must have
  // exactly two elements.
  expect_reads<GearsSetting>({
      {R"({"on":true,"hint_shown":false})", R"({"on":true,"hint_shown":false})"},
      {R"({"hint_shown":true,"on":false,"mode":"x"})", R"({"on":false,"hint_shown":true})"},
      {"[true,false]", R"({"on":true,"hint_shown":false})"},
      {R"({"on":true})", "missing field `hint_shown`"},
      {"{}", "missing field `on`"},
      // The keys are visited in byte order: hint_shown before on.
      {R"({"on":1,"hint_shown":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"On":true,"hint_shown":true})", "missing field `on`"},
      {"1", "invalid type: integer `1`, expected struct GearsSetting"},
      {"[true]", "invalid length 1, expected struct GearsSetting with 2 elements"},
      {"[true,false,true]", "invalid length 3, expected fewer elements in array"},
  });
  // Only the setting as a whole may be missing. Once gears is given, both of its fields are
  // required.
  expect_reads<GearsArgument>({
      {"{}", "{}"},
      {R"({"gears":null})", "{}"},
      {R"({"gears":[false,true]})", R"({"gears":{"on":false,"hint_shown":true}})"},
      {R"({"gears":{"on":true}})", "missing field `hint_shown`"},
  });
}

TEST(RideStart, WritesTheRouteThePacersAndTheWorkout) {
  RideStart start;
  start.route = protocol::RouteWire{"Loop", {{0.0, 12.5, 45.0, 6.0}}, true};
  // The lap duration is given as the integer 1800 but held as a floating-point number, so the text
  // has 1800.0.
  start.pacers.push_back(protocol::PacerRosterEntryWire{3, "p-3", "Pia", 3.5, 1800});
  // An absent workout is written as null and admin as false; neither key is left out.
  EXPECT_EQ(wire::to_json_text(start),
            R"({"route":{"name":"Loop","points":[{"distance_m":0.0,"elevation_m":12.5,"lat":45.0,"lon":6.0}],)"
            R"("loops":true},"pacers":[{"id":3,"catalogue_id":"p-3","name":"Pia","w_per_kg":3.5,)"
            R"("lap_duration_s":1800.0}],"workout":null,"admin":false})");
  start.pacers.clear();
  start.route.points.clear();
  // The optional must hold an item before its id can be set. Everything except the id keeps its
  // default, so the text also fixes those defaults, such as the length "up_to_30".
  start.workout = workout::WorkoutListItem{};
  start.workout->id = "builtin:ramp";
  start.admin = true;
  EXPECT_EQ(wire::to_json_text(start),
            R"({"route":{"name":"Loop","points":[],"loops":true},"pacers":[],"workout":{"id":"builtin:ramp",)"
            R"("name":"","category":null,"featured":false,"length":"up_to_30","duration_s":0,)"
            R"("intensity_factor_permille":0,"training_stress":0,"partial":false,"rider_ftp_w":0,"blocks":[],)"
            R"("ftp_test":null},"admin":true})");
}

TEST(ErrorSentence, GoesOutWithItsKeysSorted) {
  // The members are declared sentence first, but going through a value sorts the keys, so detail
  // is written first. Records written directly keep their declared order.
  const ErrorSentence error{"S", "D"};
  EXPECT_EQ(wire::to_json_text(wire::to_value(error)), R"({"detail":"D","sentence":"S"})");
}

TEST(WorkoutControlWire, ReadsTheTaggedControl) {
  // The kind may stand anywhere in the input and is written first. Steps must fit a signed byte,
  // -128 to 127, so 127 passes and -129 fails, and 1.0 is refused although it is whole. A control
  // that takes no steps ignores them.
  expect_reads<WorkoutControlWire>({
      {R"({"kind":"step_intensity","steps":-1})", R"({"kind":"step_intensity","steps":-1})"},
      {R"({"steps":-1,"kind":"step_intensity"})", R"({"kind":"step_intensity","steps":-1})"},
      {R"({"kind":"step_intensity","steps":127})", R"({"kind":"step_intensity","steps":127})"},
      {R"({"kind":"end_effort"})", R"({"kind":"end_effort"})"},
      {R"({"kind":"skip_block","steps":3})", R"({"kind":"skip_block"})"},
      {R"({"kind":"toggle_erg"})", R"({"kind":"toggle_erg"})"},
      {R"({"kind":"step_intensity","steps":1.0})", "invalid type: floating point `1.0`, expected i8"},
      {R"({"kind":"step_intensity","steps":-129})", "invalid value: integer `-129`, expected i8"},
      {R"({"kind":"step_intensity"})", "missing field `steps`"},
      {R"({"steps":1})", "missing field `kind`"},
      {R"({"kind":"pause"})",
       "unknown variant `pause`, expected one of `toggle_erg`, `step_intensity`, `accept_easier`, "
       "`decline_easier`, `skip_block`, `end_effort`"},
      {R"("end_effort")", "invalid type: string \"end_effort\", expected internally tagged enum WorkoutControlWire"},
  });
}

TEST(WorkoutControlWire, HandsOnItsKindAndArgumentBytes) {
  const WorkoutControlWire easier = StepIntensityControl{-1};
  EXPECT_EQ(easier.kind(), WORKOUT_CONTROL_STEP_INTENSITY);
  // The signed step travels as a raw byte: -1 becomes 0xFF, that is 255, and has to be taken as
  // signed again to give -1.
  EXPECT_EQ(easier.argument(), 0xFF);
  const WorkoutControlWire skip = SkipBlockControl{};
  EXPECT_EQ(skip.kind(), WORKOUT_CONTROL_SKIP_BLOCK);
  EXPECT_EQ(skip.argument(), 0);
  // A control made without a value is not empty: it is the ERG toggle.
  EXPECT_EQ(WorkoutControlWire{}.kind(), WORKOUT_CONTROL_TOGGLE_ERG);
}

TEST(Shift, ReadsItsTwoWords) {
  // A word may also come as a map with that one key and null, and is written back as the plain
  // word. Null on its own is refused.
  expect_reads<hardware::Shift>({
      {R"("easier")", R"("easier")"},
      {R"("harder")", R"("harder")"},
      {R"({"harder":null})", R"("harder")"},
      {R"("up")", "unknown variant `up`, expected `easier` or `harder`"},
      {"null", "invalid type: null, expected string or map"},
  });
}

TEST(MapTiles, ReadsPairsOfSignedIntegers) {
  // Returns the tiles written back or the error's text, so one column of the table serves both
  // outcomes. The parse result is dereferenced unchecked, so each case must be well-formed JSON.
  auto read = [](std::string_view json) -> std::string {
    auto got = read_map_tiles(*wire::parse_value(json));
    return got ? wire::to_json_text(*got) : got.error().text();
  };
  struct Case {
    const char* json;
    const char* result;
  };
  // One bad pair fails the whole list: [[0,0],[1]] gives an error and not the first tile. Both
  // ends of the signed 32-bit range are accepted, and 2147483648 is one past the upper end.
  const Case cases[] = {
      {"[]", "[]"},
      {"[[1,-2],[2147483647,-2147483648]]", "[[1,-2],[2147483647,-2147483648]]"},
      {"[[0,0],[1]]", "invalid length 1, expected a tuple of size 2"},
      {"[[1,2,3]]", "invalid length 3, expected fewer elements in array"},
      {"[[1,2.5]]", "invalid type: floating point `2.5`, expected i32"},
      {"[[2147483648,0]]", "invalid value: integer `2147483648`, expected i32"},
      {R"([{"x":1,"y":2}])", "invalid type: map, expected a tuple of size 2"},
      {R"("tiles")", "invalid type: string \"tiles\", expected a sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.json), c.result) << c.json;
}

TEST(PacerBoardLine, WritesItsNineKeysInOrder) {
  // The values are positional and neighbours share types, so swapped members would still compile;
  // the distinct values make the text show it. Whole numbers such as 12000.0 keep their ".0".
  const PacerBoardLine line{"p-1", "Pia", 3.25, "r-1", "Havel", 12000.0, 85.5, 1500.0, 321.0};
  EXPECT_EQ(wire::to_json_text(line),
            R"({"pacer_id":"p-1","pacer_name":"Pia","w_per_kg":3.25,"route_id":"r-1","route_name":"Havel",)"
            R"("route_total_m":12000.0,"route_gain_m":85.5,"lap_duration_s":1500.0,"distance_now_m":321.0})");
}

}  // namespace
}  // namespace kestrun::client
