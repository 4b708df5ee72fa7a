// The ride's payloads as the page reads them: key order, the keys left out
// and the ones written as null, numbers, the rider maps' keys, the coaching
// cues, and a whole snapshot against a checked-in text.
#include "kestrun/client/session/ride_events.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "kestrun/testing/paths.hpp"

namespace kestrun::client {
namespace {

namespace cue = workout::cue;

// JSON has no way to spell NaN or infinity, so the writer puts null for them. These constants feed
// that path; the float one is for the 32-bit members, such as gradient and trainer_limit_pct.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

// A ride without workout, gears, earnings, tow, ride-ons or levels.
RideSnapshot bare() {
  // Only these four members are set and the rest keep their defaults. The tests that start from
  // here rely on that, so a default that stops being absent, empty or false changes bare_text and
  // each text built on it.
  RideSnapshot s;
  s.t = 1.5;
  s.tick = 40;
  s.self_id = 9;
  s.distance_ridden_m = 12.25;
  return s;
}

// Absence shows in three ways here. A missing average power, draft value or heart rate is written
// as null, an empty list or map as [] or {}, and the workout, gears, progress, trainer limit,
// ride-ons, levels and reached level get no key at all.
const std::string bare_text =
    R"({"t":1.5,"tick":40,"self_id":9,"distance_ridden_m":12.25,"average_power_w":null,"draft_cut":null,)"
    R"("draft_saved_w":null,"riders":[],"names":{},"ftps":{},"kits":{},"zones":{},"heart_rate_bpm":null,)"
    R"("heart_rate_monitor_paired":false})";

// Sets the plain numbers and leaves country, w_per_kg, distance_ridden_m and set_mark absent, so
// those four come out as null unless the test fills them.
RiderView rider(std::uint64_t id) {
  RiderView r;
  r.id = id;
  r.distance_m = 100.5;
  r.speed_ms = 8.25;
  r.gradient = 2.5F;
  r.power_w = 210;
  r.cadence_rpm = 88;
  r.offset = -0.25F;
  return r;
}

// Reads from the source tree, so the tests need it at run time. A file that can't be opened raises
// no error here: nothing is inserted, the result is empty, and the caller's comparison fails.
std::string read_fixture(const char* name) {
  // Binary mode keeps the bytes as stored, with no line-end translation on any platform, because
  // the callers compare byte for byte.
  std::ifstream in(testing::source_dir() / "libs/client/tests/ride/fixtures" / name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // A checked-in file may end in a line break and the writer adds none, so trailing breaks are
  // cut: "}\r\n" becomes "}". Breaks inside the text stay and would fail the comparison, so a
  // fixture has to be a single line.
  std::string s = text.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

TEST(RideSnapshotPayload, BareRideLeavesOutWhatItLacksAndWritesNulls) {
  // Comparing the whole text, not searching in it, is what proves that the absent keys are really
  // gone.
  EXPECT_EQ(wire::to_json_text(bare()), bare_text);
}

// Values that were null change in place, while the keys that were missing follow
// heart_rate_monitor_paired in a fixed order. The order of the assignments below has no influence
// on that.
TEST(RideSnapshotPayload, KeysLeftOutWhenAbsentAppearInOrderOnceSet) {
  RideSnapshot s = bare();
  s.average_power_w = 180;
  s.draft_cut = 255;
  s.draft_saved_w = 31;
  s.heart_rate_bpm = 142;
  s.heart_rate_monitor_paired = true;
  s.trainer_limit_pct = 12.5F;
  // The empty fourth value is the gear limit. Inside gears an absent limit drops its key, so no
  // at_limit appears in the expected text.
  s.gears = GearsView{7, false, true, std::nullopt};
  // One non-zero value brings in the whole progress object: the other six members are then written
  // too, as 0 or false.
  s.ride_progress.progress.tow_remaining_s = 3;
  s.ride_ons_received = {4, 5};
  s.levels = {{9, 12}};
  s.rider_level_reached = 13;
  EXPECT_EQ(wire::to_json_text(s),
            R"({"t":1.5,"tick":40,"self_id":9,"distance_ridden_m":12.25,"average_power_w":180,"draft_cut":255,)"
            R"("draft_saved_w":31,"riders":[],"names":{},"ftps":{},"kits":{},"zones":{},"heart_rate_bpm":142,)"
            R"("heart_rate_monitor_paired":true,"trainer_limit_pct":12.5,)"
            R"("gears":{"gear":7,"erg":false,"hint":true},)"
            R"("ride_progress":{"ride_xp":0,"ride_cols":0,"boost_percent":0,"boost_remaining_s":0,)"
            R"("earning_paused":false,"earning_capped":false,"tow_remaining_s":3},)"
            R"("ride_ons_received":[4,5],"levels":{"9":12},"rider_level_reached":13})");
}

TEST(RideSnapshotPayload, ProgressIsWrittenWhenAnyOneValueIsSet) {
  using P = protocol::RideProgressWire;
  // One case for each of the seven members, with the others at their defaults. A member added to
  // the struct needs a case of its own, since the loop can't notice an emptiness check that
  // overlooks it.
  const std::vector<P> cases = {
      {.ride_xp = 1},           {.ride_cols = 1},         {.boost_percent = 1}, {.boost_remaining_s = 1},
      {.earning_paused = true}, {.earning_capped = true}, {.tow_remaining_s = 1},
  };
  // The counterpart of the loop: without it, a check that called every progress non-empty would
  // still pass.
  EXPECT_TRUE(snapshot_flags_empty(P{}));
  for (const P& progress : cases) {
    EXPECT_FALSE(snapshot_flags_empty(progress));
    RideSnapshot s = bare();
    s.ride_progress.progress = progress;
    // The object starts with ride_xp even where that is 0, as in the case that sets only
    // ride_cols. The leading comma shows that the key follows others in the snapshot.
    EXPECT_NE(wire::to_json_text(s).find(R"(,"ride_progress":{"ride_xp":)"), std::string::npos);
  }
}

TEST(RideSnapshotPayload, NumbersFollowTheirWidthAndNonFiniteIsNull) {
  // The expected piece spans three neighbouring keys, so one search checks their values and their
  // order together.
  struct Case {
    double distance_m;
    double speed_ms;
    float gradient;
    std::string json;
  };
  // Zero in a floating-point member is written 0.0, not 0, and both infinities lose their sign and
  // become null. In the last row, 0.1F widened to a double first would come out as
  // 0.10000000149011612.
  const std::vector<Case> cases = {
      {0.0, kNaN, 0.0F, R"("distance_m":0.0,"speed_ms":null,"gradient":0.0,)"},
      {kInf, -kInf, kNaNf, R"("distance_m":null,"speed_ms":null,"gradient":null,)"},
      // A 32-bit number keeps its own shortest digits, not those of a double.
      {0.1, 1e-7, 0.1F, R"("distance_m":0.1,"speed_ms":1e-7,"gradient":0.1,)"},
  };
  for (const auto& c : cases) {
    RiderView r = rider(1);
    r.distance_m = c.distance_m;
    r.speed_ms = c.speed_ms;
    r.gradient = c.gradient;
    const std::string text = wire::to_json_text(r);
    EXPECT_NE(text.find(c.json), std::string::npos) << text;
  }

  // The offset is a 32-bit number as well and follows the same digit rule. The whole rider is
  // compared here, which also shows that its absent members are written as null and not left out.
  RiderView r = rider(1);
  r.offset = 0.1F;
  EXPECT_EQ(wire::to_json_text(r),
            R"({"id":1,"distance_m":100.5,"speed_ms":8.25,"gradient":2.5,"power_w":210,"cadence_rpm":88,)"
            R"("offset":0.1,"country":null,"w_per_kg":null,"distance_ridden_m":null,"set_mark":null})");

  // The same null rule on the snapshot itself. A trainer limit that is set to NaN still counts as
  // present, so its key is written with null, while an absent limit has no key.
  RideSnapshot s = bare();
  s.t = kNaN;
  s.distance_ridden_m = kInf;
  s.trainer_limit_pct = kNaNf;
  const std::string text = wire::to_json_text(s);
  // A reverse search from position 0 can only match at the very start, so this checks that t is
  // the first key.
  EXPECT_EQ(text.rfind(R"({"t":null,"tick":40,)", 0), 0U) << text;
  EXPECT_NE(text.find(R"("distance_ridden_m":null,)"), std::string::npos);
  EXPECT_NE(text.find(R"("trainer_limit_pct":null)"), std::string::npos);
}

TEST(RideSnapshotPayload, RiderMapKeysArePlainDecimalIds) {
  RideSnapshot s = bare();
  // The largest id is 2^64 - 1, which would turn into -1 if it passed through a signed 64-bit
  // number and would be rounded as a double. The ids also come out as 7 before 10; sorted as text,
  // "10" would precede "7".
  s.names = {{0, "Zero"}, {7, "Seven"}, {10, "Ten"}, {18446744073709551615ULL, "Max"}};
  s.ftps = {{7, 250}};
  // The nine values are positional, in the order of the written keys. Different values at the two
  // ends, 1 for jersey and 2 for bike, would reveal a reversed order, and the zeros between them
  // are written, not dropped.
  s.kits = {{7, protocol::KitChoiceWire{1, 0, 0, 0, 0, 0, 0, 0, 2}}};
  s.zones = {{7, ZoneName::vo2_max}, {10, ZoneName::recovery}};
  const std::string text = wire::to_json_text(s);
  EXPECT_NE(text.find(R"("names":{"0":"Zero","7":"Seven","10":"Ten","18446744073709551615":"Max"})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("ftps":{"7":250})"), std::string::npos);
  EXPECT_NE(text.find(R"("kits":{"7":{"jersey":1,"shorts":0,"sock":0,"shoe":0,"helmet":0,"glasses":0,)"
                      R"("skin":0,"frame":0,"bike":2}})"),
            std::string::npos);
  EXPECT_NE(text.find(R"("zones":{"7":"vo2_max","10":"recovery"})"), std::string::npos);
}

// Unlike the snapshot, a workout leaves no key out: what is absent is null. Three defaults are not
// zero or null: erg is "on", the intensity is 100 percent, and coaching is an object of kind
// "none".
TEST(RideSnapshotPayload, WorkoutWithNothingToShowWritesEveryKey) {
  EXPECT_EQ(wire::to_json_text(WorkoutState{}),
            R"({"clock_ticks":0,"total_ticks":null,"block_index":0,"block_time_left_ticks":0,)"
            R"("block_distance_left_m":null,"target_w":null,"zone":null,"set_position":null,"cadence_cue":null,)"
            R"("next_target_w":null,"next_duration_ticks":null,"next_distance_m":null,)"
            R"("time_in_target_permille":null,"band":null,"erg":"on","commanded_watts":null,"held":false,)"
            R"("intensity_percent":100,"easier_offered":false,"coaching":{"kind":"none"},"complete":false,)"
            R"("ftp_test":null})");
}

TEST(RideSnapshotPayload, WorkoutFullyFilled) {
  // Each member differs from its default, so a value the writer failed to pick up would show.
  // Designated initializers must follow the declaration order, so a reordered struct stops this
  // from compiling. The cadence cue has equal bounds, 90 and 90, and is still written as a range.
  WorkoutState w{
      .clock_ticks = 1200, .total_ticks = 36000, .block_index = 3, .block_time_left_ticks = 400,
      .block_distance_left_m = 250, .target_w = 275, .zone = ZoneName::threshold,
      .set_position = SetPosition{2, 5, workout::SetPart::off}, .cadence_cue = CadenceCue{90, 90},
      .next_target_w = 150, .next_duration_ticks = 1200, .next_distance_m = 500,
      .time_in_target_permille = 875, .band = PowerBand::over, .erg = ErgShown::unavailable,
      .commanded_watts = 270, .held = true, .intensity_percent = 95, .easier_offered = true,
      .coaching = cue::Countdown{5, 300}, .complete = true,
      .ftp_test = RampTestView{4, 14, 30000, false, true, std::nullopt}
  };
  EXPECT_EQ(wire::to_json_text(w),
            R"({"clock_ticks":1200,"total_ticks":36000,"block_index":3,"block_time_left_ticks":400,)"
            R"("block_distance_left_m":250,"target_w":275,"zone":"threshold",)"
            R"("set_position":{"repeat":2,"of":5,"part":"off"},"cadence_cue":{"low_rpm":90,"high_rpm":90},)"
            R"("next_target_w":150,"next_duration_ticks":1200,"next_distance_m":500,)"
            R"("time_in_target_permille":875,"band":"over","erg":"unavailable","commanded_watts":270,"held":true,)"
            R"("intensity_percent":95,"easier_offered":true,)"
            R"("coaching":{"kind":"countdown","seconds_left":5,"next_watts":300},"complete":true,)"
            R"("ftp_test":{"ramp_block":4,"shown_ramp_blocks":14,"shown_ticks":30000,"can_skip":false,)"
            R"("can_end":true,"ended":null}})");

  // The full state is reused and only the band changes. The search includes the closing quote, so
  // "in" can't match the start of a longer word.
  const std::vector<std::pair<PowerBand, std::string>> bands = {
      {PowerBand::under, "under"}, {PowerBand::in, "in"}, {PowerBand::over, "over"}};
  for (const auto& [band, word] : bands) {
    w.band = band;
    EXPECT_NE(wire::to_json_text(w).find(R"("band":")" + word + R"(")"), std::string::npos) << word;
  }
  // The same check for the ERG words; "on" is needed here because the filled state above uses
  // "unavailable".
  const std::vector<std::pair<ErgShown, std::string>> ergs = {
      {ErgShown::on, "on"}, {ErgShown::off, "off"}, {ErgShown::unavailable, "unavailable"}};
  for (const auto& [erg, word] : ergs) {
    w.erg = erg;
    EXPECT_NE(wire::to_json_text(w).find(R"("erg":")" + word + R"(")"), std::string::npos) << word;
  }
}

TEST(RideSnapshotPayload, EveryCoachingCueWritesItsTagFirst) {
  // The member has the general cue type, so each row's specific cue is converted on the way in and
  // the kind has to be found from what it holds.
  struct Case {
    CoachingCue cue;
    std::string json;
  };
  // Cues without values write the kind alone. The countdown uses the largest 32-bit and 16-bit
  // unsigned numbers, 4294967295 and 65535, which must come out neither negative nor cut. In the
  // block cue the input holds a real quote and line break, while the raw expected text holds a
  // backslash followed by a character.
  const std::vector<Case> cases = {
      {cue::SpiralReleaseEasing{180, 70}, R"({"kind":"spiral_release_easing","eased_w":180,"recovery_rpm":70})"},
      {cue::SpiralReleaseRampingBack{}, R"({"kind":"spiral_release_ramping_back"})"},
      {cue::NearRelease{60, 55}, R"({"kind":"near_release","trigger_rpm":60,"cadence_rpm":55})"},
      {cue::UnderTargetErgOff{240}, R"({"kind":"under_target_erg_off","target_w":240})"},
      {cue::Countdown{4294967295U, 65535}, R"({"kind":"countdown","seconds_left":4294967295,"next_watts":65535})"},
      {cue::CadenceCueMissed{85, 95, 70},
       R"({"kind":"cadence_cue_missed","low_rpm":85,"high_rpm":95,"cadence_rpm":70})"},
      {cue::RampStartsIn{30, 120}, R"({"kind":"ramp_starts_in","seconds":30,"first_w":120})"},
      {cue::RampEnded{workout::RampEnd::cadence_collapse}, R"({"kind":"ramp_ended","end":"cadence_collapse"})"},
      {cue::RampEnded{workout::RampEnd::ride_ended}, R"({"kind":"ramp_ended","end":"ride_ended"})"},
      {cue::BlockCue{"Spin \"easy\"\n"}, R"({"kind":"block_cue","message":"Spin \"easy\"\n"})"},
      {cue::MaxEffort{}, R"({"kind":"max_effort"})"},
      {cue::FreeRide{}, R"({"kind":"free_ride"})"},
      {cue::Complete{}, R"({"kind":"complete"})"},
      {cue::None{}, R"({"kind":"none"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(wire::to_json_text(c.cue), c.json);
}

TEST(RideSnapshotPayload, RampGearsAndTraceRecords) {
  // A default ramp view already shows 14 blocks, not 0. Absent values are written as null here, so
  // "ended" is present before the test has ended, unlike the limit in the gears below.
  const std::vector<std::pair<RampTestView, std::string>> ramps = {
      {RampTestView{},
       R"({"ramp_block":null,"shown_ramp_blocks":14,"shown_ticks":0,"can_skip":false,"can_end":false,"ended":null})"},
      {RampTestView{std::nullopt, 19, 22800, true, false, workout::RampEnd::stopped},
       R"({"ramp_block":null,"shown_ramp_blocks":19,"shown_ticks":22800,"can_skip":true,"can_end":false,)"
       R"("ended":"stopped"})"},
      {RampTestView{1, 14, 1, false, true, workout::RampEnd::done},
       R"({"ramp_block":1,"shown_ramp_blocks":14,"shown_ticks":1,"can_skip":false,"can_end":true,"ended":"done"})"},
  };
  for (const auto& [view, json] : ramps) EXPECT_EQ(wire::to_json_text(view), json);

  // The default gear is 12. Only at_limit is left out when absent; the other three keys are always
  // there, even when false.
  const std::vector<std::pair<GearsView, std::string>> gears = {
      {GearsView{}, R"({"gear":12,"erg":false,"hint":false})"},
      {GearsView{24, true, false, GearLimit::NoHarder},
       R"({"gear":24,"erg":true,"hint":false,"at_limit":"no_harder"})"},
      {GearsView{1, false, true, GearLimit::NoEasier}, R"({"gear":1,"erg":false,"hint":true,"at_limit":"no_easier"})"},
  };
  for (const auto& [view, json] : gears) EXPECT_EQ(wire::to_json_text(view), json);

  // The trace carries six of the workout's values, and its absent ones are null as well.
  EXPECT_EQ(wire::to_json_text(TraceWorkout{}),
            R"({"block_index":0,"block_time_left_ticks":0,"target_w":null,"zone":null,"next_target_w":null,)"
            R"("time_in_target_permille":null})");
  // The values are positional: block 2, 60 ticks left, 200 W in tempo, then 250 W, with 1000
  // permille being the whole time in target.
  EXPECT_EQ(wire::to_json_text(TraceWorkout{2, 60, 200, ZoneName::tempo, 250, 1000}),
            R"({"block_index":2,"block_time_left_ticks":60,"target_w":200,"zone":"tempo","next_target_w":250,)"
            R"("time_in_target_permille":1000})");
  EXPECT_EQ(wire::to_json_text(TraceRider{3, 1234.5, 10.0}), R"({"id":3,"distance_m":1234.5,"speed_ms":10.0})");
  // The null rule for non-finite numbers holds for trace riders too, with their keys kept.
  EXPECT_EQ(wire::to_json_text(TraceRider{3, kNaN, kInf}), R"({"id":3,"distance_m":null,"speed_ms":null})");
}

TEST(RideSnapshotPayload, RiderViewFullyFilled) {
  // As a member the largest id is a bare number, whereas the same id as a map key is quoted.
  RiderView r = rider(18446744073709551615ULL);
  r.country = "NL";
  r.w_per_kg = 3.4;
  // This is 2^32 - 1. The member holds whole metres and is written without ".0", unlike the
  // snapshot's value of the same name, which is a double.
  r.distance_ridden_m = 4294967295U;
  r.set_mark = progression::Rarity::grand_tour;
  EXPECT_EQ(wire::to_json_text(r),
            R"({"id":18446744073709551615,"distance_m":100.5,"speed_ms":8.25,"gradient":2.5,"power_w":210,)"
            R"("cadence_rpm":88,"offset":-0.25,"country":"NL","w_per_kg":3.4,"distance_ridden_m":4294967295,)"
            R"("set_mark":"grand_tour"})");
}

// A ride of three riders with a workout and gears, as the page's fixture
// of a snapshot is checked against.
TEST(RideSnapshotPayload, WorkoutGearsAndThreeRidersMatchTheCheckedInText) {
  RideSnapshot s;
  s.t = 754.35;
  s.tick = 15387;
  s.self_id = 17;
  s.distance_ridden_m = 6021.75;
  s.average_power_w = 203;
  s.draft_cut = 64;
  s.draft_saved_w = 38;
  const RiderView own{
      .id = 17, .distance_m = 6021.75, .speed_ms = 10.125, .gradient = 3.2F, .power_w = 262, .cadence_rpm = 91,
      .offset = 0.0F, .country = "DE", .w_per_kg = 3.5, .distance_ridden_m = 6021
  };
  // A pacer without country, watts per kilo or ridden distance, so those three are null beside a
  // set mark.
  const RiderView pacer{
      .id = 1000001, .distance_m = 6040.0, .speed_ms = 10.0, .gradient = 3.2F, .power_w = 250,
      .cadence_rpm = 90, .offset = 0.35F, .set_mark = progression::Rarity::pro
  };
  const RiderView other{
      .id = 42, .distance_m = 5980.5, .speed_ms = 9.5, .gradient = 2.9F, .power_w = 231, .cadence_rpm = 84,
      .offset = -0.4F, .country = "NL", .w_per_kg = 3.1, .distance_ridden_m = 12040,
      .set_mark = progression::Rarity::club
  };
  // The ids are not ascending here (17, 1000001, 42), so the text would change if the riders were
  // ever sorted on the way out.
  s.riders = {own, pacer, other};
  s.names = {{17, "Anna"}, {42, "Bram"}, {1000001, "Steady Eddie"}};
  s.ftps = {{17, 250}, {42, 230}};
  s.kits = {{17, protocol::KitChoiceWire{3, 4, 5, 6, 7, 8, 0, 9, 2}}};
  s.zones = {{17, ZoneName::threshold}, {42, ZoneName::tempo}, {1000001, ZoneName::threshold}};
  s.heart_rate_bpm = 151;
  s.heart_rate_monitor_paired = true;
  // The block runs on time, so the two distance members stay absent and are written as null. The
  // members not named here keep their defaults and still appear in the text.
  s.workout = WorkoutState{
      .clock_ticks = 15000, .total_ticks = 72000, .block_index = 4, .block_time_left_ticks = 3600,
      .target_w = 262, .zone = ZoneName::threshold, .set_position = SetPosition{2, 3, workout::SetPart::on},
      .cadence_cue = CadenceCue{85, 95}, .next_target_w = 150, .next_duration_ticks = 2400,
      .time_in_target_permille = 912, .band = PowerBand::in, .erg = ErgShown::on, .commanded_watts = 262,
      .intensity_percent = 100, .coaching = cue::CadenceCueMissed{85, 95, 78}
  };
  // The limit is given, not worked out from the gear: here it is NoHarder at gear 14, and in the
  // test above at gear 24.
  s.gears = GearsView{14, true, false, GearLimit::NoHarder};
  // In order: 120 XP, 35 cols, a boost of 50 percent with 90 s remaining, not paused, not capped,
  // and no tow.
  s.ride_progress.progress = protocol::RideProgressWire{120, 35, 50, 90, false, false, 0};
  s.ride_ons_received = {42};
  s.levels = {{17, 8}, {42, 21}};

  // The whole text is compared, so a change of key, order or number format in the writer needs the
  // checked-in file changed along with it.
  EXPECT_EQ(wire::to_json_text(s), read_fixture("snapshot_workout_three_riders.json"));
}

// The page's heads-up display is tested with these checked-in snapshots;
// written here by the core's own writer, they cannot drift from it.
RiderView on_road(std::uint64_t id, double distance_m, float offset) {
  // Leaves country, w_per_kg, distance_ridden_m and set_mark absent. Callers overwrite what a
  // rider needs, and what they leave is written as null.
  return RiderView{.id = id, .distance_m = distance_m, .speed_ms = 9.8, .gradient = 2.4F, .power_w = 220,
                   .cadence_rpm = 87, .offset = offset};
}

// Two riders on an open road: no workout, gears, earnings, heart rate or draft.
TEST(PageSnapshotFixtures, FreeRideOfTwoRiders) {
  RideSnapshot s;
  s.t = 95.5;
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
  // Rider 77 has a name but no FTP or zone. The maps need not cover each rider in the list, so a
  // reader has to look up by id and accept a miss.
  s.ftps = {{5, 240}};
  s.zones = {{5, ZoneName::endurance}};

  EXPECT_EQ(wire::to_json_text(s), read_fixture("snapshot_free_ride_two_riders.json"));
}

// Eight riders with a pacer, a workout, gears with the shift hint, earnings
// and a ride-on: the fullest screen the display draws.
TEST(PageSnapshotFixtures, WorkoutGearsAndEightRiders) {
  RideSnapshot s;
  s.t = 1204.6;
  s.tick = 24092;
  s.self_id = 17;
  // The ridden distance, 10250.5, differs on purpose-built numbers from the own rider's distance_m
  // of 4250.5, so a reader that mixed up the two would show it.
  s.distance_ridden_m = 10250.5;
  s.average_power_w = 214;
  s.draft_cut = 141;
  s.draft_saved_w = 46;
  RiderView own = on_road(17, 4250.5, 0.0F);
  own.speed_ms = 10.125;
  own.power_w = 268;
  own.cadence_rpm = 79;
  own.country = "DE";
  RiderView pacer = on_road(1000001, 4352.0, 0.35F);
  pacer.set_mark = progression::Rarity::pro;
  // From here on the riders differ in which optional values they have: some lack a country, others
  // a set mark, so the page meets nulls in several combinations.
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
  // Rider 47 is in the list but has no name here, and the FTPs, zones and levels cover still fewer
  // riders.
  s.names = {{17, "Anna"},   {42, "Bram"},  {43, "Chiara"}, {44, "Dmitri"},
             {45, "Emi"},    {46, "Farid"}, {1000001, "Steady Eddie"}};
  s.ftps = {{17, 250}, {42, 230}};
  s.zones = {{17, ZoneName::threshold}, {42, ZoneName::tempo}};
  s.heart_rate_bpm = 156;
  s.heart_rate_monitor_paired = true;
  // The coaching cue repeats the range of the cadence cue, 85 to 95, and its 79 rpm is the own
  // rider's cadence set above, which lies below that range.
  s.workout = WorkoutState{
      .clock_ticks = 15000, .total_ticks = 48000, .block_index = 3, .block_time_left_ticks = 2400,
      .target_w = 262, .zone = ZoneName::threshold, .set_position = SetPosition{2, 3, workout::SetPart::on},
      .cadence_cue = CadenceCue{85, 95}, .next_target_w = 150, .next_duration_ticks = 1200,
      .time_in_target_permille = 745, .band = PowerBand::under, .erg = ErgShown::on, .commanded_watts = 262,
      .intensity_percent = 100, .coaching = cue::CadenceCueMissed{85, 95, 79}};
  s.gears = GearsView{9, false, true, std::nullopt};
  s.ride_progress.progress = protocol::RideProgressWire{340, 85, 50, 125, false, false, 0};
  s.ride_ons_received = {42};
  s.levels = {{17, 8}, {42, 21}, {43, 3}, {44, 14}};

  EXPECT_EQ(wire::to_json_text(s), read_fixture("snapshot_workout_eight_riders.json"));
}

}  // namespace
}  // namespace kestrun::client
