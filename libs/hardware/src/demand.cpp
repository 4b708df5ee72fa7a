// The demand's packed form, the throttle and the demand errors' texts.
#include "kestrun/hardware/demand.hpp"

#include <fmt/format.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>

namespace kestrun::hardware {

using namespace std::chrono_literals;

// The kind starts at bit 0, the watts at bit 16 and the grade's raw float bits at bit 32. For
// example, 200 W contributes 200 << 16, or 0xC80000. Copying the bits keeps the grade exact.
std::uint64_t TrainerDemand::pack() const {
  return static_cast<std::uint64_t>(kind) | (static_cast<std::uint64_t>(watts) << 16U) |
         (static_cast<std::uint64_t>(std::bit_cast<std::uint32_t>(grade)) << 32U);
}

TrainerDemand TrainerDemand::unpack(std::uint64_t packed) {
  TrainerDemand demand;
  demand.kind = static_cast<DemandKind>(packed & 0xFFFFU);
  demand.watts = static_cast<std::uint16_t>((packed >> 16U) & 0xFFFFU);
  demand.grade = std::bit_cast<float>(static_cast<std::uint32_t>(packed >> 32U));
  return demand;
}

// Small differences count as no change: from 200 W, 202 W is unchanged and 203 W is changed. A
// different kind is a change whatever the values.
bool demand_changed(const TrainerDemand& last, const TrainerDemand& next) {
  if (last.kind != next.kind) return true;
  switch (next.kind) {
    case DemandKind::Grade: {
      // A NaN difference compares false, so it counts as unchanged.
      const double diff = std::fabs(static_cast<double>(next.grade) - static_cast<double>(last.grade));
      // Going from 1.0 to 1.1 is no change, while going to 1.2 is one.
      return diff > 0.15;
    }
    case DemandKind::Power:
      return std::abs(static_cast<int>(next.watts) - static_cast<int>(last.watts)) > 2;
    case DemandKind::None:
      return false;
  }
  return false;
}

// The first demand passes at once, and a changed one passes 250 ms or more after the last send.
// Others are held until 2 s after the first held offer, then sent even if unchanged. An identical
// demand offered each second from 0 goes out at 0 and 3.
std::optional<TrainerDemand> TrainerDemandThrottle::offer(const TrainerDemand& demand, runtime::Instant now) {
  bool send = !last_.has_value();
  if (!send && demand_changed(*last_, demand) && (!last_sent_at_ || now - *last_sent_at_ >= 250ms)) send = true;
  if (!send) {
    if (!held_since_) held_since_ = now;
    if (now - *held_since_ < 2s) return std::nullopt;
  }
  held_since_.reset();
  // Held demands do not become the reference, so slow drift adds up until it passes the threshold.
  last_ = demand;
  last_sent_at_ = now;
  return demand;
}

std::string DemandError::text() const {
  switch (kind) {
    case Kind::NotConnected:
      return "trainer is not connected";
    case Kind::ControlPointWrite:
      return fmt::format("control point write failed: {}", detail);
    case Kind::Bluetooth:
      return fmt::format("bluetooth error: {}", detail);
    case Kind::Unsupported:
      return "trainer does not support this kind of demand";
  }
  return "trainer is not connected";
}

}  // namespace kestrun::hardware
