// The bytes a smart trainer speaks: its GATT ids, the Indoor Bike Data and
// Cycling Power notifications that become readings, the control-point
// commands and answers, the power range and trainer recognition; and the
// control-point task that turns the ride's demands into those commands.
#pragma once

#include "kestrun/hardware/ble/central.hpp"
#include "kestrun/hardware/demand.hpp"
#include "kestrun/hardware/readings.hpp"
#include "kestrun/hardware/ble/uuid.hpp"
#include "kestrun/runtime/channels.hpp"
#include "kestrun/runtime/clock.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun::hardware {

inline constexpr std::string_view ftms_target = "kestrun_hardware::ftms_trainer";

namespace gatt {
inline constexpr Uuid fitness_machine = Uuid::from_u16(0x1826);
inline constexpr Uuid cycling_power = Uuid::from_u16(0x1818);
inline constexpr Uuid indoor_bike_data = Uuid::from_u16(0x2AD2);
inline constexpr Uuid cycling_power_measurement = Uuid::from_u16(0x2A63);
inline constexpr Uuid control_point = Uuid::from_u16(0x2AD9);
inline constexpr Uuid machine_status = Uuid::from_u16(0x2ADA);
inline constexpr Uuid machine_feature = Uuid::from_u16(0x2ACC);
inline constexpr Uuid power_range = Uuid::from_u16(0x2AD8);
inline constexpr Uuid inclination_range = Uuid::from_u16(0x2AD5);
inline constexpr Uuid resistance_range = Uuid::from_u16(0x2AD6);
inline constexpr Uuid manufacturer_name = Uuid::from_u16(0x2A29);
inline constexpr Uuid model_number = Uuid::from_u16(0x2A24);
inline constexpr Uuid firmware_revision = Uuid::from_u16(0x2A26);
inline constexpr Uuid weight = Uuid::from_u16(0x2A98);
}  // namespace gatt

// The crank data of one Cycling Power frame.
struct CrankSample {
  std::uint16_t revolutions = 0;
  std::uint16_t event_time = 0;  // 1/1024 s

  friend bool operator==(const CrankSample&, const CrankSample&) = default;
};

// Per connection: where the cadence comes from and what it is now.
struct CadenceState {
  bool cadence_from_bike_data = false;  // once set, crank data no longer moves the cadence
  std::optional<CrankSample> last_crank;
  std::optional<runtime::Instant> last_crank_change;
  std::uint8_t cadence_rpm = 0;
};

// Indoor Bike Data; none for a frame too short for its flags.
std::optional<TrainerReading> parse_indoor_bike_frame(std::span<const std::uint8_t> frame, CadenceState& cadence);
// Cycling Power Measurement at monotonic instant `now`; none when too short.
std::optional<TrainerReading> parse_cycling_power_frame(std::span<const std::uint8_t> frame, CadenceState& cadence,
                                                        runtime::Instant now);

// What the system writes to the control point.
struct ControlCommand {
  enum class Kind : std::uint8_t { RequestControl = 0, StartOrResume = 1, SetSimulation = 2, SetTargetPower = 3 };
  Kind kind = Kind::RequestControl;
  float grade = 0.0F;        // SetSimulation, percent
  std::int32_t watts = 0;    // SetTargetPower, as demanded; clamped when encoded

  static ControlCommand request_control() { return {Kind::RequestControl, 0.0F, 0}; }
  static ControlCommand start_or_resume() { return {Kind::StartOrResume, 0.0F, 0}; }
  static ControlCommand set_simulation(float percent) { return {Kind::SetSimulation, percent, 0}; }
  static ControlCommand set_target_power(std::int32_t w) { return {Kind::SetTargetPower, 0.0F, w}; }

  // 0x00, 0x07, 0x11, 0x05.
  std::uint8_t opcode() const;
  // "RequestControl", "StartOrResume", "SetSimulation(5.5)", "SetTargetPower(250)".
  std::string text() const;

  friend bool operator==(const ControlCommand&, const ControlCommand&) = default;
};

// The result code of a control-point answer.
struct ControlResult {
  // In this order: counters and notes rely on it.
  enum class Kind : std::uint8_t {
    Success,
    OpCodeNotSupported,
    InvalidParameter,
    OperationFailed,
    ControlNotPermitted,
    Unknown,
  };
  Kind kind = Kind::Unknown;
  std::uint8_t raw = 0;  // the wire code

  static ControlResult from_code(std::uint8_t code);
  // The variant's name; "Unknown(6)" with its code.
  std::string text() const;

  friend bool operator==(const ControlResult&, const ControlResult&) = default;
};

// An answer of the control point to one command.
struct ControlResponse {
  std::uint8_t request_opcode = 0;
  ControlResult result;

  // "ControlResponse { request_opcode: 5, result: ControlNotPermitted }".
  std::string text() const;
  friend bool operator==(const ControlResponse&, const ControlResponse&) = default;
};

// `80 <op code> <result> …`; none for anything shorter or not starting with 0x80.
std::optional<ControlResponse> decode_control_indication(std::span<const std::uint8_t> bytes);

// Supported Power Range in watts.
struct PowerRange {
  std::int16_t min_w = 0;
  std::int16_t max_w = 0;
  std::uint16_t increment_w = 0;

  std::string text() const;
  friend bool operator==(const PowerRange&, const PowerRange&) = default;
};

// sint16 minimum, sint16 maximum, uint16 increment; none below six bytes.
std::optional<PowerRange> decode_power_range(std::span<const std::uint8_t> bytes);

enum class MachineStatusKind : std::uint8_t { Reset, StoppedOrPaused, StartedOrResumed, ControlPermissionLost, Other };

// By the first byte of a Fitness Machine Status notification.
MachineStatusKind machine_status_kind(std::uint8_t opcode);
std::string_view machine_status_name(MachineStatusKind kind);
// The kind's name; "Other(18)" with the op code for the rest.
std::string machine_status_text(std::uint8_t opcode);

// The bytes to write for a command. A SetTargetPower's watts are only kept
// within 0..65535 here; the control task clamps them to the trainer's range first.
Bytes encode_control_point(const ControlCommand& command);

// The watts to put into a SetTargetPower: snapped to the range's grid from
// its minimum and kept inside it; without a usable range only 0..65535.
std::uint16_t clamp_to_power_range(std::int32_t watts, const std::optional<PowerRange>& range);

// One entry of a trainer scan.
struct FoundTrainer {
  std::string id;
  std::string name;
  std::optional<std::uint8_t> signal_bars;  // 1-4

  friend bool operator==(const FoundTrainer&, const FoundTrainer&) = default;
};

inline constexpr std::string_view unknown_trainer_name = "Unknown Trainer";

// 4 from -60 dBm up, 3 from -70, 2 from -80, else 1; none without RSSI.
std::optional<std::uint8_t> signal_bars(std::optional<std::int16_t> rssi);

// A device advertising Fitness Machine or Cycling Power, or none.
std::optional<FoundTrainer> is_trainer(std::string id, const std::optional<std::string>& local_name,
                                       const std::vector<Uuid>& services, std::optional<std::int16_t> rssi);

class TrainerLink;

// From the session task and the notification parser to the control task.
struct ControlMessage {
  enum class Kind : std::uint8_t { LinkAttached, LinkDetached, Indication, MachineStatus, Capabilities };
  Kind kind = Kind::LinkDetached;
  std::shared_ptr<TrainerLink> link;          // LinkAttached
  Bytes bytes;                                // Indication, MachineStatus
  std::uint8_t power_target_support = 2;      // Capabilities: 0 no, 1 yes, 2 unknown
  std::optional<PowerRange> power_range;      // Capabilities

  static ControlMessage link_attached(std::shared_ptr<TrainerLink> link);
  static ControlMessage link_detached();
  static ControlMessage indication(Bytes bytes);
  static ControlMessage machine_status(Bytes bytes);
  static ControlMessage capabilities(std::uint8_t power_target_support, std::optional<PowerRange> range);
};

using ControlSender = runtime::QueueSender<ControlMessage>;
using ControlReceiver = runtime::QueueReceiver<ControlMessage>;
using ReadingSender = runtime::BroadcastSender<TrainerReading>;

// Routes one notification: the two measurements become readings on the
// broadcast, control-point indications and machine status go to the
// control task as they came, anything else is dropped.
void parse_indoor_bike_data(const Notification& notification, CadenceState& cadence, const ReadingSender& readings,
                            const ControlSender& control, runtime::Instant now);

// Device data as a list of decimal byte values: "[128, 5]".
std::string bytes_text(std::span<const std::uint8_t> bytes);

class ControlSharedCell;

// Owns the trainer's control point for the life of its handle: feeds a
// ControlSession from the control channel, the demand watch and its
// deadline, writes what it answers (each write bounded by 1 s) and
// publishes the session's state into `shared`. Ends when the control
// channel or the demand watch closes.
asio::awaitable<void> ftms_control_point_task(ControlReceiver control, runtime::WatchReceiver<TrainerDemand> demand,
                                              std::shared_ptr<ControlSharedCell> shared, runtime::Clock& clock);

}  // namespace kestrun::hardware
