// What the ride asks of a smart trainer, the throttle that decides which of
// those asks are worth a control-point write, and why an ask can fail.
#pragma once

#include "kestrun/runtime/clock.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace kestrun::hardware {

enum class DemandKind : std::uint16_t { Grade = 0, Power = 1, None = 2 };

// A simulated grade (percent) or a target power (watts); kind None is "no
// demand" and releases the trainer.
struct TrainerDemand {
  DemandKind kind = DemandKind::None;
  std::uint16_t watts = 0;
  float grade = 0.0F;

  static TrainerDemand of_grade(float percent) { return {DemandKind::Grade, 0, percent}; }
  static TrainerDemand of_power(std::uint16_t w) { return {DemandKind::Power, w, 0.0F}; }
  static TrainerDemand none() { return {}; }

  // From the low bits: kind (16), watts (16), grade (32, the float's bits).
  std::uint64_t pack() const;
  static TrainerDemand unpack(std::uint64_t packed);

  friend bool operator==(const TrainerDemand&, const TrainerDemand&) = default;
};

// One per ride: a changing demand goes out at most every 250 ms, an
// unchanging or too-early one is sent anyway after being held for 2 s.
class TrainerDemandThrottle {
 public:
  // The demand to send now, or none.
  std::optional<TrainerDemand> offer(const TrainerDemand& demand, runtime::Instant now);

  const std::optional<TrainerDemand>& last() const { return last_; }
  std::optional<runtime::Instant> last_sent_at() const { return last_sent_at_; }
  std::optional<runtime::Instant> held_since() const { return held_since_; }

 private:
  std::optional<TrainerDemand> last_;
  std::optional<runtime::Instant> last_sent_at_;
  std::optional<runtime::Instant> held_since_;
};

// Whether two demands differ enough to be worth writing.
bool demand_changed(const TrainerDemand& last, const TrainerDemand& next);

// Why a demand could not be handed to the trainer.
struct DemandError {
  enum class Kind : std::uint8_t { NotConnected, ControlPointWrite, Bluetooth, Unsupported };
  Kind kind = Kind::NotConnected;
  std::string detail;  // the write's or the stack's own text

  static DemandError not_connected() { return {Kind::NotConnected, {}}; }
  static DemandError control_point_write(std::string text) { return {Kind::ControlPointWrite, std::move(text)}; }
  static DemandError bluetooth(std::string text) { return {Kind::Bluetooth, std::move(text)}; }
  static DemandError unsupported() { return {Kind::Unsupported, {}}; }

  // "trainer is not connected", "control point write failed: …",
  // "bluetooth error: …", "trainer does not support this kind of demand".
  std::string text() const;

  friend bool operator==(const DemandError&, const DemandError&) = default;
};

}  // namespace kestrun::hardware
