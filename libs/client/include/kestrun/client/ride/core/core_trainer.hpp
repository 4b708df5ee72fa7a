// How the ride core drives the held trainer: the four operations of a
// trainer control (readings, demand, state byte, status) and the status
// record the demand and the report read.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <utility>

#include "kestrun/expected.hpp"
#include "kestrun/hardware/device_information.hpp"
#include "kestrun/hardware/demand.hpp"
#include "kestrun/hardware/readings.hpp"
#include "kestrun/runtime/channels.hpp"

namespace kestrun::client {

// The status byte values the core acts on.
inline constexpr std::uint8_t TRAINER_MODE_NO_DEMAND = 1;   // the trainer takes no demand
inline constexpr std::uint8_t TRAINER_CONTROL_NO_POWER = 2;  // no target power possible

// What the held trainer says about itself, read at every snapshot.
struct TrainerStatus {
  // Supported inclination, percent: minimum and maximum.
  std::optional<std::pair<double, double>> inclination_range{};
  // The mass of the trainer's own resistance model, kg.
  std::optional<double> mass_kg{};
  hardware::TrainerIdentity identity{};
  std::uint8_t mode = 0;
  std::uint8_t control = 0;

  friend bool operator==(const TrainerStatus&, const TrainerStatus&) = default;
};

// The held trainer as the ride core uses it. One object per held trainer,
// shared by the session and the ride.
class TrainerControl {
 public:
  virtual ~TrainerControl() = default;

  // A receiver of the trainer's readings from now on.
  virtual runtime::BroadcastReceiver<hardware::TrainerReading> subscribe() = 0;
  // Hands over a demand; the answer says whether it was taken. An error of
  // kind 3 (Unsupported) means the trainer will hold no demand of ours.
  virtual asio::awaitable<expected<void, hardware::DemandError>> apply(hardware::TrainerDemand demand) = 0;
  // The one-byte state value.
  virtual std::uint8_t state() = 0;
  // The current status; takes the session's lock only for the read.
  virtual TrainerStatus status() = 0;
};

}  // namespace kestrun::client
