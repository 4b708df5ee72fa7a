// Trainer notifications, control-point bytes, the power clamp and trainer
// recognition. All multi-byte fields are little-endian.
#include "kestrun/hardware/ftms.hpp"

#include "kestrun/wire/display.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

namespace kestrun::hardware {

namespace {

using namespace std::chrono_literals;

// Turns trainer notifications into readings and control messages, and control commands into bytes.
// Bike data and cycling power frames are parsed into readings, while control-point and status
// bytes go to the control queue undecoded. Both parsers walk the optional fields in flag order and
// move an offset past those they do not use. They share a CadenceState that the caller keeps
// between frames, so a frame without cadence repeats the last known one. The byte readers index
// without a length check, so callers test the size first.
std::uint16_t ftms_u16_at(std::span<const std::uint8_t> bytes, std::size_t i) {
  return static_cast<std::uint16_t>(bytes[i] | bytes[i + 1] << 8U);
}

// Takes the same 16 bits as two's complement: FF FF reads as -1, not 65535.
std::int16_t i16_at(std::span<const std::uint8_t> bytes, std::size_t i) {
  return static_cast<std::int16_t>(ftms_u16_at(bytes, i));
}

// The low word comes first: 01 00 02 00 gives 0x00020001, which is 131073.
std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t i) {
  return static_cast<std::uint32_t>(ftms_u16_at(bytes, i)) | static_cast<std::uint32_t>(ftms_u16_at(bytes, i + 2)) << 16U;
}

// A negative power becomes 0; a bare cast would turn -5 into 65531 W.
std::uint16_t positive_power(std::int16_t raw) { return raw > 0 ? static_cast<std::uint16_t>(raw) : 0; }

// Rounded half away from zero and kept to 0..255.
std::uint8_t rpm_of(double value) {
  double rounded = std::round(value);
  return static_cast<std::uint8_t>(std::clamp(rounded, 0.0, 255.0));
}

// The shift binds tighter than the mask: flags 0x44 with bit 2 give 0x11, whose lowest bit is set.
bool has(std::uint16_t flags, unsigned bit) { return (flags >> bit & 1U) != 0; }

// Cadence from two crank samples; both counters wrap at 65536.
void update_crank_cadence(CadenceState& cadence, CrankSample sample, runtime::Instant now) {
  // The new sample is stored before any early return, so the next call compares with the newest
  // one whichever path this call takes.
  auto previous = std::exchange(cadence.last_crank, sample);
  // Once a bike data frame has supplied cadence, crank samples are still remembered but no longer
  // change the rate.
  if (cadence.cadence_from_bike_data) return;
  if (!previous) {
    cadence.last_crank_change = now;
    return;
  }
  if (sample.revolutions == previous->revolutions) {
    // An unchanged count may just mean slow pedalling between two frames. The old cadence is
    // therefore held, and drops to 0 only when more than 2.5 s have passed since the count last
    // moved.
    if (cadence.last_crank_change && now - *cadence.last_crank_change > 2500ms) cadence.cadence_rpm = 0;
    return;
  }
  cadence.last_crank_change = now;
  // The subtraction is done in int, and the cast back to 16 bits undoes a wrap: from 65535 to 2 is
  // -65533, which becomes 3 revolutions.
  auto revs = static_cast<std::uint16_t>(sample.revolutions - previous->revolutions);
  auto ticks = static_cast<std::uint16_t>(sample.event_time - previous->event_time);
  // The count moved but the event time did not. There is no rate to compute and a division by zero
  // to avoid, so the former cadence stays.
  if (ticks == 0) return;
  // Event time runs in 1/1024 s: 3 revolutions in 2048 ticks are 3 * 61440 / 2048 = 90 rpm.
  cadence.cadence_rpm = rpm_of(static_cast<double>(revs) * 1024.0 * 60.0 / static_cast<double>(ticks));
}

}  // namespace

// The cadence state is changed only after every flagged field up to power has fitted, so a
// truncated frame yields none and leaves the state as it was. Bytes after power are not looked at.
std::optional<TrainerReading> parse_indoor_bike_frame(std::span<const std::uint8_t> frame, CadenceState& cadence) {
  if (frame.size() < 2) return std::nullopt;
  // Everything we use lies in the low byte of the flags.
  const std::uint16_t flags = frame[0];
  std::size_t at = 2;
  auto fits = [&](std::size_t size) { return at + size <= frame.size(); };

  std::optional<double> speed;
  std::optional<std::uint16_t> raw_cadence;
  std::uint16_t power = 0;
  // This flag works the other way round from the rest: speed is present when bit 0 is clear.
  if (!has(flags, 0)) {
    if (!fits(2)) return std::nullopt;
    // Hundredths of km/h become m/s: a raw 3600 is 36 km/h, or 10 m/s.
    speed = ftms_u16_at(frame, at) * 0.01 / 3.6;
    at += 2;
  }
  // The value is not used, but its two bytes have to be stepped over or every later field would be
  // read from the wrong place.
  if (has(flags, 1)) {
    if (!fits(2)) return std::nullopt;
    at += 2;
  }
  if (has(flags, 2)) {
    if (!fits(2)) return std::nullopt;
    raw_cadence = ftms_u16_at(frame, at);
    at += 2;
  }
  // Three more unused fields, as pairs of flag bit and size. With all three present the offset
  // moves on by 7 bytes.
  for (auto [bit, size] : {std::pair<unsigned, std::size_t>{3, 2}, {4, 3}, {5, 2}}) {
    if (!has(flags, bit)) continue;
    if (!fits(size)) return std::nullopt;
    at += size;
  }
  if (has(flags, 6)) {
    if (!fits(2)) return std::nullopt;
    power = positive_power(i16_at(frame, at));
  }

  // The raw value counts half revolutions, so 180 means 90 rpm. Setting the flag hands cadence
  // over to bike data for as long as this state is kept.
  if (raw_cadence) {
    cadence.cadence_from_bike_data = true;
    cadence.cadence_rpm = rpm_of(*raw_cadence * 0.5);
  }
  TrainerReading reading;
  reading.speed_mps = speed;
  reading.power_w = power;
  reading.cadence_rpm = cadence.cadence_rpm;
  return reading;
}

// Flags and power sit at fixed places in the first four bytes, and the optional fields start at
// offset 4. Speed is not set here; wheel and crank counters are passed on raw.
std::optional<TrainerReading> parse_cycling_power_frame(std::span<const std::uint8_t> frame, CadenceState& cadence,
                                                        runtime::Instant now) {
  if (frame.size() < 4) return std::nullopt;
  const std::uint16_t flags = ftms_u16_at(frame, 0);
  const std::uint16_t power = positive_power(i16_at(frame, 2));
  std::size_t at = 4;
  auto fits = [&](std::size_t size) { return at + size <= frame.size(); };

  if (has(flags, 0)) {
    if (!fits(1)) return std::nullopt;
    at += 1;
  }
  if (has(flags, 2)) {
    if (!fits(2)) return std::nullopt;
    at += 2;
  }
  std::optional<WheelRevolutions> wheel;
  if (has(flags, 4)) {
    if (!fits(6)) return std::nullopt;
    // A 32-bit revolution count followed by a 16-bit event time, six bytes in all.
    wheel = WheelRevolutions{u32_at(frame, at), ftms_u16_at(frame, at + 4)};
    at += 6;
  }
  std::optional<CrankSample> crank;
  if (has(flags, 5)) {
    if (!fits(4)) return std::nullopt;
    crank = CrankSample{ftms_u16_at(frame, at), ftms_u16_at(frame, at + 2)};
  }

  // Runs after all length checks, so a short frame cannot disturb the state, and before the
  // reading is filled, so the reading carries the cadence from this very sample.
  if (crank) update_crank_cadence(cadence, *crank, now);
  TrainerReading reading;
  reading.wheel_revolutions = wheel;
  if (crank) {
    reading.crank_revolutions = crank->revolutions;
    reading.crank_event_time = crank->event_time;
  }
  reading.power_w = power;
  reading.cadence_rpm = cadence.cadence_rpm;
  return reading;
}

std::uint8_t ControlCommand::opcode() const {
  // Indexed by the kind's numeric value, so the order here has to follow the enumerators. The
  // codes must also match the first byte encode_control_point writes for each kind.
  static constexpr std::uint8_t codes[] = {0x00, 0x07, 0x11, 0x05};
  return codes[static_cast<std::size_t>(kind)];
}

std::string ControlCommand::text() const {
  switch (kind) {
    case Kind::RequestControl: return "RequestControl";
    case Kind::StartOrResume: return "StartOrResume";
    case Kind::SetSimulation: return "SetSimulation(" + wire::debug_number(grade) + ")";
    case Kind::SetTargetPower: return fmt::format("SetTargetPower({})", watts);
  }
  return "RequestControl";
}

// The raw code is kept next to the kind, which lets text() print the number of a code it has no
// name for.
ControlResult ControlResult::from_code(std::uint8_t code) {
  using K = Kind;
  switch (code) {
    case 0x01: return {K::Success, code};
    case 0x02: return {K::OpCodeNotSupported, code};
    case 0x03: return {K::InvalidParameter, code};
    case 0x04: return {K::OperationFailed, code};
    case 0x05: return {K::ControlNotPermitted, code};
    default: return {K::Unknown, code};
  }
}

std::string ControlResult::text() const {
  switch (kind) {
    case Kind::Success: return "Success";
    case Kind::OpCodeNotSupported: return "OpCodeNotSupported";
    case Kind::InvalidParameter: return "InvalidParameter";
    case Kind::OperationFailed: return "OperationFailed";
    case Kind::ControlNotPermitted: return "ControlNotPermitted";
    case Kind::Unknown: break;
  }
  return fmt::format("Unknown({})", raw);
}

std::string ControlResponse::text() const {
  return wire::DebugStruct("ControlResponse")
      .field("request_opcode", request_opcode)
      .field_raw("result", result.text())
      .finish();
}

std::optional<ControlResponse> decode_control_indication(std::span<const std::uint8_t> bytes) {
  // Expects 0x80, the opcode being answered and the result code; further bytes are ignored. For
  // example, 80 05 01 says that opcode 0x05 succeeded.
  if (bytes.size() < 3 || bytes[0] != 0x80) return std::nullopt;
  return ControlResponse{bytes[1], ControlResult::from_code(bytes[2])};
}

std::string PowerRange::text() const {
  return wire::DebugStruct("PowerRange")
      .field("min_w", min_w)
      .field("max_w", max_w)
      .field("increment_w", increment_w)
      .finish();
}

std::optional<PowerRange> decode_power_range(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 6) return std::nullopt;
  // The limits are signed and the increment is not: 00 00 D0 07 05 00 is 0 to 2000 W in steps of
  // 5. Limits in the wrong order are let through here and dealt with in clamp_to_power_range.
  return PowerRange{i16_at(bytes, 0), i16_at(bytes, 2), ftms_u16_at(bytes, 4)};
}

MachineStatusKind machine_status_kind(std::uint8_t opcode) {
  switch (opcode) {
    case 0x01: return MachineStatusKind::Reset;
    case 0x02: return MachineStatusKind::StoppedOrPaused;
    case 0x04: return MachineStatusKind::StartedOrResumed;
    case 0xFF: return MachineStatusKind::ControlPermissionLost;
    default: return MachineStatusKind::Other;
  }
}

std::string_view machine_status_name(MachineStatusKind kind) {
  switch (kind) {
    case MachineStatusKind::Reset: return "Reset";
    case MachineStatusKind::StoppedOrPaused: return "StoppedOrPaused";
    case MachineStatusKind::StartedOrResumed: return "StartedOrResumed";
    case MachineStatusKind::ControlPermissionLost: return "ControlPermissionLost";
    case MachineStatusKind::Other: return "Other";
  }
  return "Other";
}

std::string machine_status_text(std::uint8_t opcode) {
  auto kind = machine_status_kind(opcode);
  // The name alone would lose which opcode it was, so the number is printed with it.
  if (kind == MachineStatusKind::Other) return fmt::format("Other({})", opcode);
  return std::string(machine_status_name(kind));
}

Bytes encode_control_point(const ControlCommand& command) {
  switch (command.kind) {
    case ControlCommand::Kind::RequestControl: return {0x00};
    case ControlCommand::Kind::StartOrResume: return {0x07};
    case ControlCommand::Kind::SetSimulation: {
      // A NaN would pass through the clamp unchanged and has no defined conversion to an integer,
      // so a grade that is not finite is sent as 0.
      double grade = std::isfinite(command.grade) ? static_cast<double>(command.grade) : 0.0;
      grade = std::clamp(grade, -40.0, 40.0);
      // Sent in hundredths: a grade of 5.25 becomes 525, or 0x020D, which goes out as 0D 02. After
      // the clamp to 40 either way the value lies within -4000 to 4000.
      auto scaled = static_cast<std::int16_t>(std::clamp(std::round(grade * 100.0), -32768.0, 32767.0));
      auto raw = static_cast<std::uint16_t>(scaled);
      return {0x11, 0x00, 0x00, static_cast<std::uint8_t>(raw & 0xFFU), static_cast<std::uint8_t>(raw >> 8U), 0x32,
              0x33};
    }
    case ControlCommand::Kind::SetTargetPower: {
      // No range is known here, so this only brings the value into 16 unsigned bits. Snapping to
      // the trainer's own range has to happen before, as command_bytes does. 250 W is encoded as
      // 05 FA 00.
      std::uint16_t watts = clamp_to_power_range(command.watts, std::nullopt);
      return {0x05, static_cast<std::uint8_t>(watts & 0xFFU), static_cast<std::uint8_t>(watts >> 8U)};
    }
  }
  return {};
}

// Snaps to the nearest step of a grid that starts at the range's minimum, not at zero, then keeps
// the result within the range and not below 0.
std::uint16_t clamp_to_power_range(std::int32_t watts, const std::optional<PowerRange>& range) {
  // A range upside down has no grid to snap to: treat it as none.
  if (!range || range->min_w > range->max_w) return static_cast<std::uint16_t>(std::clamp(watts, 0, 65535));
  const std::int64_t min = range->min_w;
  const std::int64_t max = range->max_w;
  // An increment of 0 would divide by zero below, so it counts as steps of 1 W.
  const std::int64_t increment = range->increment_w <= 1 ? 1 : range->increment_w;
  const std::int64_t offset = watts < min ? 0 : std::min<std::int64_t>(watts, max) - min;
  // With 50 to 1000 W in steps of 25, a wish for 263 W has offset 213, which is 8.52 steps,
  // rounded to 9, giving 50 + 225 = 275 W.
  double steps = std::round(static_cast<double>(offset) / static_cast<double>(increment));
  steps = std::clamp(steps, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                     static_cast<double>(std::numeric_limits<std::int32_t>::max()));
  // Rounding up can step past the maximum when that is not on the grid: 105 W in a range of 0 to
  // 105 by 10 rounds to 110 and is brought back to 105.
  std::int64_t value = std::clamp(min + static_cast<std::int64_t>(steps) * increment, min, max);
  // The range may start below zero, and a negative result would wrap in the unsigned return type.
  return value <= 0 ? 0 : static_cast<std::uint16_t>(value);
}

// The bounds are inclusive: -60 gives 4 bars and -61 gives 3. Without a measured strength there is
// no value at all, which differs from the weakest, 1.
std::optional<std::uint8_t> signal_bars(std::optional<std::int16_t> rssi) {
  if (!rssi) return std::nullopt;
  if (*rssi >= -60) return 4;
  if (*rssi >= -70) return 3;
  if (*rssi >= -80) return 2;
  return 1;
}

std::optional<FoundTrainer> is_trainer(std::string id, const std::optional<std::string>& local_name,
                                       const std::vector<Uuid>& services, std::optional<std::int16_t> rssi) {
  auto serves = [&](const Uuid& uuid) { return std::find(services.begin(), services.end(), uuid) != services.end(); };
  // Either service is enough; only a device that advertises neither is turned down.
  if (!serves(gatt::fitness_machine) && !serves(gatt::cycling_power)) return std::nullopt;
  return FoundTrainer{std::move(id), local_name.value_or(std::string(unknown_trainer_name)), signal_bars(rssi)};
}

ControlMessage ControlMessage::link_attached(std::shared_ptr<TrainerLink> link) {
  ControlMessage m;
  m.kind = Kind::LinkAttached;
  m.link = std::move(link);
  return m;
}

// Nothing is set here, so the defaults of ControlMessage are what stands for a detached link;
// changing them changes this message.
ControlMessage ControlMessage::link_detached() { return ControlMessage{}; }

ControlMessage ControlMessage::indication(Bytes bytes) {
  ControlMessage m;
  m.kind = Kind::Indication;
  m.bytes = std::move(bytes);
  return m;
}

ControlMessage ControlMessage::machine_status(Bytes bytes) {
  ControlMessage m;
  m.kind = Kind::MachineStatus;
  m.bytes = std::move(bytes);
  return m;
}

ControlMessage ControlMessage::capabilities(std::uint8_t power_target_support, std::optional<PowerRange> range) {
  ControlMessage m;
  m.kind = Kind::Capabilities;
  m.power_target_support = power_target_support;
  m.power_range = range;
  return m;
}

// A frame that cannot be parsed sends no reading, and a notification from any other characteristic
// is dropped. The clock value is needed only by the cycling power branch, for the crank
// standstill.
void parse_indoor_bike_data(const Notification& notification, CadenceState& cadence, const ReadingSender& readings,
                            const ControlSender& control, runtime::Instant now) {
  const auto& uuid = notification.uuid;
  if (uuid == gatt::indoor_bike_data) {
    if (auto reading = parse_indoor_bike_frame(notification.value, cadence)) readings.send(*reading);
  } else if (uuid == gatt::cycling_power_measurement) {
    if (auto reading = parse_cycling_power_frame(notification.value, cadence, now)) readings.send(*reading);
  } else if (uuid == gatt::control_point) {
    // A closed queue only loses this message.
    (void)control.send(ControlMessage::indication(notification.value));
  } else if (uuid == gatt::machine_status) {
    (void)control.send(ControlMessage::machine_status(notification.value));
  }
}

std::string bytes_text(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

}  // namespace kestrun::hardware
