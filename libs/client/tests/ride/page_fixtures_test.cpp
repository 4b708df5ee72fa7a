// The snapshots the page's heads-up display is tested with are checked in
// as text; here they are written by the core's own snapshot writer, so the
// page's fixtures cannot drift from what the core sends.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "kestrun/client/ride/ride_events.hpp"
#include "kestrun/testing/paths.hpp"

namespace kestrun::client {
namespace {

namespace cue = workout::cue;

// Line ends at the close of the file are dropped, since an editor may add one. A missing fixture
// reads as an empty string, so it shows up as a mismatch with the snapshot and not as an error of
// its own.
std::string read_fixture(const char* name) {
  std::ifstream in(testing::source_dir() / "libs/client/tests/ride/fixtures" / name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Fills in what the riders have in common; the tests then overwrite the fields that should differ.
// Country, weight ratio and ridden distance are left unset here.
RiderView on_road(std::uint64_t id, double distance_m, float offset) {
  return RiderView{.id = id, .distance_m = distance_m, .speed_ms = 9.8, .gradient = 2.4F, .power_w = 220,
                   .cadence_rpm = 87, .offset = offset};
}

// Two riders on an open road: no workout, gears, earnings, heart rate or draft.
TEST(PageSnapshotFixtures, FreeRideOfTwoRiders) {
  RideSnapshot s;
  s.t = 95.5;
  // Time and tick agree at 20 ticks a second: 95.5 s makes 1910 here, and 1204.6 s makes 24092 in
  // the larger snapshot.
  s.tick = 1910;
  s.self_id = 5;
  s.distance_ridden_m = 930.25;
  RiderView own = on_road(5, 930.25, 0.1F);
  own.power_w = 185;
  own.cadence_rpm = 84;
  own.speed_ms = 8.5;
  RiderView other = on_road(77, 905.5, -0.3F);
  other.country = "FR";
  other.w_per_kg = 2.9;
  other.distance_ridden_m = 3400;
  s.riders = {own, other};
  s.names = {{5, "Noor"}, {77, "Lucas"}};
  // Only the own rider has an FTP and a zone in this snapshot; rider 77 is in neither map.
  s.ftps = {{5, 240}};
  s.zones = {{5, ZoneName::endurance}};

  // The comparison is of the whole text, so the order of the keys, the form of the numbers and the
  // way unset fields are written all count. A deliberate change to any of these needs the fixture
  // updated with it.
  EXPECT_EQ(wire::to_json_text(s), read_fixture("snapshot_free_ride_two_riders.json"));
}

// Eight riders with a pacer, a workout, gears with the shift hint, earnings
// and a ride-on: the fullest screen the display draws.
TEST(PageSnapshotFixtures, WorkoutGearsAndEightRiders) {
  RideSnapshot s;
  s.t = 1204.6;
  s.tick = 24092;
  s.self_id = 17;
  s.distance_ridden_m = 10250.5;
  s.average_power_w = 214;
  s.draft_cut = 141;
  s.draft_saved_w = 46;
  // The position on the road, 4250.5 m, is a different quantity from the 10250.5 m ridden in
  // total, so the two must not be swapped. In the free ride both are 930.25.
  RiderView own = on_road(17, 4250.5, 0.0F);
  own.speed_ms = 10.125;
  own.power_w = 268;
  own.cadence_rpm = 79;
  own.country = "DE";
  // The pacer is a rider in the same list, but without country, weight ratio or ridden distance.
  RiderView pacer = on_road(1000001, 4352.0, 0.35F);
  pacer.set_mark = progression::Rarity::pro;
  RiderView a = on_road(42, 4310.0, -0.4F);
  a.country = "NL";
  a.w_per_kg = 3.1;
  a.distance_ridden_m = 12040;
  a.set_mark = progression::Rarity::club;
  RiderView b = on_road(43, 4275.0, 0.2F);
  b.country = "IT";
  b.w_per_kg = 3.4;
  b.distance_ridden_m = 104300;
  RiderView c = on_road(44, 4236.0, -0.1F);
  c.w_per_kg = 2.7;
  c.distance_ridden_m = 5120;
  c.set_mark = progression::Rarity::legend;
  RiderView d = on_road(45, 4180.0, 0.5F);
  d.country = "JP";
  d.w_per_kg = 2.5;
  d.distance_ridden_m = 880;
  RiderView e = on_road(46, 4120.5, -0.6F);
  e.w_per_kg = 3.9;
  e.distance_ridden_m = 48200;
  RiderView f = on_road(47, 4050.0, 0.0F);
  f.country = "BR";
  f.w_per_kg = 2.2;
  f.distance_ridden_m = 20100;
  s.riders = {own, pacer, a, b, c, d, e, f};
  // Rider 47 is in the list of riders but has no name here, so the snapshot also covers a rider
  // whose name is unknown.
  s.names = {{17, "Anna"},   {42, "Bram"},  {43, "Chiara"}, {44, "Dmitri"},
             {45, "Emi"},    {46, "Farid"}, {1000001, "Steady Eddie"}};
  s.ftps = {{17, 250}, {42, 230}};
  s.zones = {{17, ZoneName::threshold}, {42, ZoneName::tempo}};
  s.heart_rate_bpm = 156;
  s.heart_rate_monitor_paired = true;
  // The cadence parts belong together: the cue asks for 85 to 95, the own rider turns 79, and the
  // coaching message repeats all three numbers.
  s.workout = WorkoutState{
      .clock_ticks = 15000, .total_ticks = 48000, .block_index = 3, .block_time_left_ticks = 2400,
      .target_w = 262, .zone = ZoneName::threshold, .set_position = SetPosition{2, 3, workout::SetPart::on},
      .cadence_cue = CadenceCue{85, 95}, .next_target_w = 150, .next_duration_ticks = 1200,
      .time_in_target_permille = 745, .band = PowerBand::under, .erg = ErgShown::on, .commanded_watts = 262,
      .intensity_percent = 100, .coaching = cue::CadenceCueMissed{85, 95, 79}};
  s.gears = GearsView{9, false, true, std::nullopt};
  s.ride_progress.progress = protocol::RideProgressWire{340, 85, 50, 125, false, false, 0};
  s.ride_ons_received = {42};
  // Levels are given for four of the eight riders, so the others are written without one.
  s.levels = {{17, 8}, {42, 21}, {43, 3}, {44, 14}};

  EXPECT_EQ(wire::to_json_text(s), read_fixture("snapshot_workout_eight_riders.json"));
}

}  // namespace
}  // namespace kestrun::client
