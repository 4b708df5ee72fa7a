// Trainer bytes by tables: the two measurements and the cadence they give,
// the control-point encodings and answers, the power clamp, machine status,
// trainer recognition and the routing of notifications.
#include "kestrun/hardware/ftms.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace kestrun::hardware {
namespace {

using namespace std::chrono_literals;

// Base for the arrival times in the cadence tests. Lying an hour past the clock's epoch, it cannot
// be confused with a default-constructed Instant.
const runtime::Instant ftms_t0 = runtime::Instant{} + 1h;

struct IbdCase {
  const char* what;
  Bytes frame;
  std::optional<TrainerReading> reading;  // none: dropped
};

// Sets only the three fields that bike data can fill. The wheel and crank fields keep their
// defaults, and the test below checks separately that the parser leaves them empty.
TrainerReading reading_of(std::optional<double> speed, std::uint16_t power, std::uint8_t cadence) {
  TrainerReading r;
  r.speed_mps = speed;
  r.power_w = power;
  r.cadence_rpm = cadence;
  return r;
}

TEST(IndoorBikeData, FramesDecodeAsTheirFlagsSayOrAreDropped) {
  // Speed is present when bit 0 of the flags is clear, the other fields when their bit is set. In
  // 0x44 that gives speed, cadence and power: 0x0E10 is 3600 hundredths of a km/h, or 10 m/s;
  // 0x00B4 is 180 half revolutions, or 90 rpm; 0x00FA is 250 W. Flags 0x7B put 2 + 2 + 3 + 2 = 9
  // bytes before the power 0x012C, or 300 W, so one wrong field width would shift the result.
  const std::vector<IbdCase> cases = {
      {"flags only, more data set: nothing but the held cadence", {0x01, 0x00}, reading_of(std::nullopt, 0, 0)},
      {"speed announced but cut", {0x00, 0x00, 0x10}, std::nullopt},
      {"one byte", {0x44}, std::nullopt},
      {"speed 36 km/h", {0x00, 0x00, 0x10, 0x0E}, reading_of(10.0, 0, 0)},
      {"speed, cadence 90 rpm, 250 W", {0x44, 0x00, 0x10, 0x0E, 0xB4, 0x00, 0xFA, 0x00}, reading_of(10.0, 250, 90)},
      {"power of -5 W is 0", {0x41, 0x00, 0xFB, 0xFF}, reading_of(std::nullopt, 0, 0)},
      {"power cut short", {0x41, 0x00, 0xFB}, std::nullopt},
      {"every skipped field before power",
       {0x7B, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x05, 0x06, 0x2C, 0x01},
       reading_of(std::nullopt, 300, 0)},
      {"total distance cut", {0x11, 0x00, 0x00, 0x01}, std::nullopt},
      {"high flag byte is not read", {0x41, 0xFF, 0x64, 0x00}, reading_of(std::nullopt, 100, 0)},
  };
  for (const auto& c : cases) {
    // A new state for each frame, so a frame without cadence reads 0 and not the value of the case
    // before it.
    CadenceState cadence;
    auto got = parse_indoor_bike_frame(c.frame, cadence);
    ASSERT_EQ(got.has_value(), c.reading.has_value()) << c.what;
    if (!got) continue;
    EXPECT_EQ(got->power_w, c.reading->power_w) << c.what;
    EXPECT_EQ(got->cadence_rpm, c.reading->cadence_rpm) << c.what;
    ASSERT_EQ(got->speed_mps.has_value(), c.reading->speed_mps.has_value()) << c.what;
    if (got->speed_mps) {
      EXPECT_NEAR(*got->speed_mps, *c.reading->speed_mps, 1e-9) << c.what;
    }
    EXPECT_FALSE(got->wheel_revolutions || got->crank_revolutions || got->crank_event_time) << c.what;
  }
}

TEST(IndoorBikeData, CadenceRoundsHalfAwayClampsAndIsHeldWhenAbsent) {
  struct Case {
    std::uint16_t raw;
    std::uint8_t rpm;
  };
  // The raw value counts half revolutions per minute: 181 is 90.5 and rounds to 91, while 600 is
  // 300 and is cut to 255, the most the 8-bit field holds.
  for (auto [raw, rpm] : {Case{181, 91}, Case{180, 90}, Case{600, 255}, Case{0, 0}, Case{65535, 255}}) {
    CadenceState cadence;
    // Flags 0x05 announce cadence and no speed, so the raw value follows at once, low byte first:
    // 600 is sent as 0x58, 0x02.
    Bytes frame = {0x05, 0x00, static_cast<std::uint8_t>(raw & 0xFF), static_cast<std::uint8_t>(raw >> 8)};
    auto got = parse_indoor_bike_frame(frame, cadence);
    ASSERT_TRUE(got) << raw;
    EXPECT_EQ(got->cadence_rpm, rpm) << raw;
    // This flag in the state records that bike data has supplied a cadence; from then on crank
    // data no longer sets it.
    EXPECT_TRUE(cadence.cadence_from_bike_data);
    // A later frame without cadence repeats it.
    auto held = parse_indoor_bike_frame(Bytes{0x41, 0x00, 0x64, 0x00}, cadence);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->cadence_rpm, rpm) << raw;
  }
}

// Cycling Power Measurement with crank data only.
Bytes crank_frame(std::int16_t power, std::uint16_t revolutions, std::uint16_t time) {
  auto p = static_cast<std::uint16_t>(power);
  return {0x20, 0x00, static_cast<std::uint8_t>(p & 0xFF), static_cast<std::uint8_t>(p >> 8),
          static_cast<std::uint8_t>(revolutions & 0xFF), static_cast<std::uint8_t>(revolutions >> 8),
          static_cast<std::uint8_t>(time & 0xFF), static_cast<std::uint8_t>(time >> 8)};
}

TEST(CyclingPower, FieldsAreSkippedAsFlaggedAndShortFramesDropped) {
  struct Case {
    const char* what;
    Bytes frame;
    bool kept;
    std::uint16_t power;
    std::optional<WheelRevolutions> wheel;
    std::optional<std::uint16_t> revolutions;
  };
  // The power always follows the flags. Flags 0x35 then announce balance (1 byte), torque (2),
  // wheel data (4 + 2) and crank data (2 + 2), which makes the wheel count 0x12345678 and the
  // crank count 10. The cut frames are each one byte short of an announced field and are dropped
  // whole, although their power could be read.
  const std::vector<Case> cases = {
      {"power only", {0x00, 0x00, 0xC8, 0x00}, true, 200, std::nullopt, std::nullopt},
      {"three bytes", {0x00, 0x00, 0xC8}, false, 0, std::nullopt, std::nullopt},
      {"balance announced, missing", {0x01, 0x00, 0xC8, 0x00}, false, 0, std::nullopt, std::nullopt},
      {"negative power", {0x00, 0x00, 0xFB, 0xFF}, true, 0, std::nullopt, std::nullopt},
      {"balance, torque, wheel and crank",
       {0x35, 0x00, 0x2C, 0x01, 0x32, 0x10, 0x00, 0x78, 0x56, 0x34, 0x12, 0x00, 0x08, 0x0A, 0x00, 0x00, 0x04},
       true, 300, WheelRevolutions{0x12345678, 0x0800}, std::uint16_t{10}},
      {"wheel cut", {0x10, 0x00, 0x2C, 0x01, 0x01, 0x02, 0x03, 0x04, 0x05}, false, 0, std::nullopt, std::nullopt},
      {"crank cut", {0x20, 0x00, 0x2C, 0x01, 0x01, 0x02, 0x03}, false, 0, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    CadenceState cadence;
    auto got = parse_cycling_power_frame(c.frame, cadence, ftms_t0);
    ASSERT_EQ(got.has_value(), c.kept) << c.what;
    if (!got) continue;
    EXPECT_EQ(got->power_w, c.power) << c.what;
    EXPECT_EQ(got->wheel_revolutions, c.wheel) << c.what;
    EXPECT_EQ(got->crank_revolutions, c.revolutions) << c.what;
    // Crank count and crank time are either both present or both empty.
    EXPECT_EQ(got->crank_event_time.has_value(), got->crank_revolutions.has_value()) << c.what;
    EXPECT_FALSE(got->speed_mps) << c.what;
  }
}

TEST(CyclingPower, CadenceComesFromCrankRevolutionsAcrossWrapAround) {
  struct Step {
    std::uint16_t revolutions;
    std::uint16_t time;
    runtime::Duration at;
    std::uint8_t rpm;
  };
  struct Script {
    const char* what;
    std::vector<Step> steps;
  };
  // The rate is revolutions × 60 × 1024 / ticks, as the crank time runs at 1024 ticks a second.
  // Differences are taken modulo 65536: from 65000 to 488 is 1024 ticks and from 65535 to 0 is one
  // revolution, so 60 rpm. Ten revolutions in 512 ticks would be 1200 rpm and are cut to 255. The
  // first frame only sets the baseline and gives 0. A count that moves while the time stands still
  // offers no interval to divide by, so the old cadence stays.
  const std::vector<Script> scripts = {
      {"one revolution a second", {{100, 1024, 0s, 0}, {101, 2048, 1s, 60}}},
      {"both counters wrap", {{65535, 65000, 0s, 0}, {0, 488, 1s, 60}}},
      {"two revolutions in half a second", {{10, 0, 0s, 0}, {12, 512, 500ms, 240}}},
      {"fast enough to clamp", {{10, 0, 0s, 0}, {20, 512, 500ms, 255}}},
      {"count moved but time did not: unchanged", {{10, 0, 0s, 0}, {11, 1024, 1s, 60}, {12, 1024, 2s, 60}}},
      {"unchanged for 2.5 s exactly keeps it", {{10, 0, 0s, 0}, {11, 1024, 1s, 60}, {11, 1024, 3500ms, 60}}},
      {"one nanosecond more stops it", {{10, 0, 0s, 0}, {11, 1024, 1s, 60}, {11, 1024, 3500ms + 1ns, 0}}},
  };
  for (const auto& script : scripts) {
    // One state lasts for the whole script, since each step is measured against the frames before
    // it. The stop after 2.5 s depends on the arrival time passed in, not on the crank time, which
    // stands still when the rider stops.
    CadenceState cadence;
    for (const auto& step : script.steps) {
      auto got = parse_cycling_power_frame(crank_frame(150, step.revolutions, step.time), cadence, ftms_t0 + step.at);
      ASSERT_TRUE(got) << script.what;
      EXPECT_EQ(got->cadence_rpm, step.rpm) << script.what << " at " << step.at.count();
      EXPECT_EQ(got->crank_revolutions, step.revolutions) << script.what;
      EXPECT_EQ(got->crank_event_time, step.time) << script.what;
    }
  }
}

TEST(CyclingPower, OnceBikeDataGaveCadenceCrankDataNeverChangesIt) {
  CadenceState cadence;
  ASSERT_TRUE(parse_indoor_bike_frame(Bytes{0x05, 0x00, 0xA0, 0x00}, cadence));  // 80 rpm
  // Left to itself, the crank data would give 60 rpm at the second step and 0 at the third, where
  // the counters have not moved for 9 s. The 80 rpm from the bike data survives both.
  for (auto [revolutions, time, at] : {std::tuple{100, 1024, 0s}, {101, 2048, 1s}, {101, 2048, 10s}}) {
    auto got = parse_cycling_power_frame(crank_frame(150, static_cast<std::uint16_t>(revolutions),
                                                     static_cast<std::uint16_t>(time)),
                                         cadence, ftms_t0 + at);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->cadence_rpm, 80);
  }
}

TEST(ControlPoint, CommandsEncodeByteForByte) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    ControlCommand command;
    Bytes bytes;
  };
  // The grade is sent in hundredths of a percent, signed, low byte first: 5.5 becomes 550, or
  // 0x0226. It is limited to ±40, so -55 and -50 both send -4000, or 0xF060. The tie at 0.125 is
  // exact in binary, and 12.5 rounds away from zero to 13, or to -13 for the negative grade. NaN
  // and infinity send a grade of 0; infinity is not limited to 40. Target power is held within 0
  // to 65535.
  const std::vector<Case> cases = {
      {ControlCommand::request_control(), {0x00}},
      {ControlCommand::start_or_resume(), {0x07}},
      {ControlCommand::set_simulation(5.5F), {0x11, 0x00, 0x00, 0x26, 0x02, 0x32, 0x33}},
      {ControlCommand::set_simulation(-55.0F), {0x11, 0x00, 0x00, 0x60, 0xF0, 0x32, 0x33}},
      {ControlCommand::set_simulation(-50.0F), {0x11, 0x00, 0x00, 0x60, 0xF0, 0x32, 0x33}},
      {ControlCommand::set_simulation(40.0F), {0x11, 0x00, 0x00, 0xA0, 0x0F, 0x32, 0x33}},
      {ControlCommand::set_simulation(0.125F), {0x11, 0x00, 0x00, 0x0D, 0x00, 0x32, 0x33}},
      {ControlCommand::set_simulation(-0.125F), {0x11, 0x00, 0x00, 0xF3, 0xFF, 0x32, 0x33}},
      {ControlCommand::set_simulation(nan), {0x11, 0x00, 0x00, 0x00, 0x00, 0x32, 0x33}},
      {ControlCommand::set_simulation(inf), {0x11, 0x00, 0x00, 0x00, 0x00, 0x32, 0x33}},
      {ControlCommand::set_target_power(250), {0x05, 0xFA, 0x00}},
      {ControlCommand::set_target_power(-20), {0x05, 0x00, 0x00}},
      {ControlCommand::set_target_power(70000), {0x05, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_control_point(c.command), c.bytes) << c.command.text();
  }
  EXPECT_EQ(ControlCommand::set_simulation(5.5F).opcode(), 0x11);
  EXPECT_EQ(ControlCommand::set_target_power(250).opcode(), 0x05);
  EXPECT_EQ(ControlCommand::set_simulation(5.5F).text(), "SetSimulation(5.5)");
  EXPECT_EQ(ControlCommand::set_target_power(250).text(), "SetTargetPower(250)");
  EXPECT_EQ(ControlCommand::start_or_resume().text(), "StartOrResume");
}

TEST(ControlPoint, TargetPowerSnapsToTheTrainersGridInsideItsRange) {
  struct Case {
    std::int32_t watts;
    std::optional<PowerRange> range;
    std::uint16_t sent;
  };
  // The last number of a range is its step. A step of 0 switches the snapping off, and a range
  // whose minimum lies above its maximum is ignored as if there were none.
  const PowerRange by5{0, 2000, 5};
  const PowerRange by10{100, 400, 10};
  const PowerRange by1{0, 2000, 1};
  const PowerRange by0{0, 2000, 0};
  const PowerRange inverted{400, 100, 10};
  const PowerRange below_zero{-50, 100, 20};
  // Steps count from the range's minimum, not from 0: with -50 and a step of 20 the grid is -50,
  // -30, -10, 10, so 15 W goes to 10 and not to 20. Halves go up, as 105 to 110 shows. The value
  // sent is unsigned, so -35 snaps to -30 and is then raised to 0. Without a usable range only the
  // limits 0 and 65535 apply.
  const std::vector<Case> cases = {
      {252, by5, 250},       {253, by5, 255},      {2100, by5, 2000},      {50, by10, 100},
      {104, by10, 100},      {105, by10, 110},     {1000, by10, 400},      {250, by1, 250},
      {251, by0, 251},       {-20, std::nullopt, 0}, {70000, std::nullopt, 65535}, {300, std::nullopt, 300},
      {-20, inverted, 0},    {250, inverted, 250}, {70000, inverted, 65535},
      {-50, below_zero, 0},  {-35, below_zero, 0}, {15, below_zero, 10},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clamp_to_power_range(c.watts, c.range), c.sent)
        << c.watts << " W in " << (c.range ? c.range->text() : "no range");
  }
}

TEST(ControlPoint, IndicationsDecodeOrAreRefused) {
  EXPECT_EQ(decode_control_indication(Bytes{0x80, 0x11, 0x02}),
            (ControlResponse{0x11, {ControlResult::Kind::OpCodeNotSupported, 2}}));
  // Bytes after the third are ignored, so the trailing 0x99 changes nothing.
  EXPECT_EQ(decode_control_indication(Bytes{0x80, 0x05, 0x05, 0x99}),
            (ControlResponse{0x05, {ControlResult::Kind::ControlNotPermitted, 5}}));
  // A result code without a name of its own is still a valid answer: it decodes as Unknown and
  // keeps the number for the text.
  auto unknown = decode_control_indication(Bytes{0x80, 0x05, 0x00});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->result.kind, ControlResult::Kind::Unknown);
  EXPECT_EQ(unknown->text(), "ControlResponse { request_opcode: 5, result: Unknown(0) }");
  // Refused are a frame with no result byte, one that does not begin with 0x80, and an empty one.
  for (const Bytes& bad : {Bytes{0x80, 0x05}, Bytes{0x01, 0x02, 0x03}, Bytes{}}) {
    EXPECT_EQ(decode_control_indication(bad), std::nullopt) << bytes_text(bad);
  }

  const std::vector<std::pair<std::uint8_t, std::string>> results = {
      {0x01, "Success"},           {0x02, "OpCodeNotSupported"}, {0x03, "InvalidParameter"},
      {0x04, "OperationFailed"},   {0x05, "ControlNotPermitted"}, {0x06, "Unknown(6)"},
      {0xFF, "Unknown(255)"},
  };
  for (const auto& [code, name] : results) EXPECT_EQ(ControlResult::from_code(code).text(), name);
}

TEST(MachineStatus, FirstByteGivesTheKind) {
  // The text of an unnamed status carries its byte in decimal, so 0x12 reads as Other(18). The
  // kind alone, checked below, is just Other and no longer tells such bytes apart.
  const std::vector<std::pair<std::uint8_t, std::string>> cases = {
      {0x01, "Reset"}, {0x02, "StoppedOrPaused"}, {0x04, "StartedOrResumed"}, {0xFF, "ControlPermissionLost"},
      {0x00, "Other(0)"}, {0x03, "Other(3)"}, {0x12, "Other(18)"}, {0xFE, "Other(254)"},
  };
  for (const auto& [opcode, text] : cases) EXPECT_EQ(machine_status_text(opcode), text);
  EXPECT_EQ(machine_status_kind(0x12), MachineStatusKind::Other);
  EXPECT_EQ(machine_status_kind(0xFF), MachineStatusKind::ControlPermissionLost);
}

TEST(PowerRangeValue, NeedsSixBytes) {
  // Minimum, maximum and step are 16 bits each, low byte first: 0x07D0 is 2000, and the signed
  // 0xFFCE is -50. A seventh byte is ignored, while five bytes give no range at all.
  EXPECT_EQ(decode_power_range(Bytes{0x00, 0x00, 0xD0, 0x07, 0x05, 0x00}), (PowerRange{0, 2000, 5}));
  EXPECT_EQ(decode_power_range(Bytes{0xCE, 0xFF, 0x64, 0x00, 0x01, 0x00, 0xAA}), (PowerRange{-50, 100, 1}));
  EXPECT_EQ(decode_power_range(Bytes{0x00, 0x00, 0xD0, 0x07, 0x05}), std::nullopt);
}

TEST(Recognition, TrainersAreFitnessMachinesOrPowerSources) {
  const Uuid ftms = gatt::fitness_machine;
  const Uuid power = gatt::cycling_power;
  const Uuid heart = Uuid::from_u16(0x180D);
  struct Case {
    std::vector<Uuid> services;
    std::optional<std::string> name;
    std::optional<std::int16_t> rssi;
    std::optional<FoundTrainer> found;
  };
  // Either service is enough, wherever it stands in the list, and a missing name is replaced
  // without affecting recognition. The last field grades the signal: 4 from -60 dBm up, 3 down to
  // -70, 2 down to -80 and 1 below that. The rows sit on both sides of each limit. Without a
  // signal value there is no grade, but the trainer is still found.
  const std::vector<Case> cases = {
      {{ftms, power}, "KICKR", -55, FoundTrainer{"A", "KICKR", 4}},
      {{power}, std::nullopt, -61, FoundTrainer{"A", "Unknown Trainer", 3}},
      {{heart, ftms}, "T", -60, FoundTrainer{"A", "T", 4}},
      {{ftms}, "T", -70, FoundTrainer{"A", "T", 3}},
      {{ftms}, "T", -71, FoundTrainer{"A", "T", 2}},
      {{ftms}, "T", -80, FoundTrainer{"A", "T", 2}},
      {{ftms}, "T", -81, FoundTrainer{"A", "T", 1}},
      {{ftms}, "T", std::nullopt, FoundTrainer{"A", "T", std::nullopt}},
      {{heart}, "Strap", -50, std::nullopt},
      {{}, "Nothing", -50, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_trainer("A", c.name, c.services, c.rssi), c.found) << c.name.value_or("(none)");
  }
}

TEST(NotificationRouting, MeasurementsBecomeReadingsAndControlTrafficGoesToTheControlTask) {
  auto broadcast = runtime::Broadcast<TrainerReading>::channel(8);
  auto& readings = broadcast.first;
  auto& listener = broadcast.second;
  auto queue = runtime::Queue<ControlMessage>::channel();
  auto& control = queue.first;
  auto& inbox = queue.second;
  CadenceState cadence;
  // Each call goes through the same cadence state, broadcast and control queue, so the order of
  // the calls below matters: the later power frame takes over the cadence left by the bike data.
  auto route = [&](std::uint16_t uuid, Bytes value) {
    parse_indoor_bike_data(Notification{Uuid::from_u16(uuid), std::move(value)}, cadence, readings, control, ftms_t0);
  };
  route(0x2AD2, {0x44, 0x00, 0x10, 0x0E, 0xB4, 0x00, 0xFA, 0x00});
  route(0x2AD2, {0x00, 0x00, 0x10});  // too short: no reading
  route(0x2A63, {0x00, 0x00, 0xC8, 0x00});
  route(0x2AD9, {0x80, 0x00, 0x01});
  route(0x2ADA, {0x04});
  route(0x2A37, {0x00, 0x48});  // not ours

  auto first = listener.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->power_w, 250);
  auto second = listener.try_recv();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->power_w, 200);
  EXPECT_EQ(second->cadence_rpm, 90);  // held from the bike data
  // Only two readings came from six notifications, so neither the short frame nor the control,
  // status and foreign ones were published as readings.
  EXPECT_FALSE(listener.try_recv());

  // Both kinds of control message share one queue and come out in the order they were routed. Each
  // keeps its raw bytes, so decoding is left to the receiver.
  auto indication = inbox.try_recv();
  ASSERT_TRUE(indication);
  EXPECT_EQ(indication->kind, ControlMessage::Kind::Indication);
  EXPECT_EQ(indication->bytes, (Bytes{0x80, 0x00, 0x01}));
  auto status = inbox.try_recv();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->kind, ControlMessage::Kind::MachineStatus);
  EXPECT_EQ(status->bytes, Bytes{0x04});
  EXPECT_FALSE(inbox.try_recv());

  // A closed control queue and no listeners lose only those messages.
  inbox.close();
  // The queue's receiving end is closed by now, so this indication cannot be delivered, and
  // routing must not throw because of it.
  EXPECT_NO_THROW(route(0x2AD9, {0x80, 0x00, 0x01}));
  EXPECT_EQ(bytes_text(Bytes{128, 5}), "[128, 5]");
}

}  // namespace
}  // namespace kestrun::hardware
