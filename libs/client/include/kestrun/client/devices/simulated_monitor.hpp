// The simulated heart-rate monitor, stepped by the ride it is held in.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kestrun/client/devices/cell.hpp"
#include "kestrun/client/devices/device_views.hpp"
#include "kestrun/client/devices/remembered.hpp"
#include "kestrun/client/ride/core/core_relays.hpp"
#include "kestrun/client/ride/ride_session.hpp"
#include "kestrun/expected.hpp"
#include "kestrun/hardware/ble/central.hpp"
#include "kestrun/hardware/device_search.hpp"
#include "kestrun/hardware/ftms_trainer.hpp"
#include "kestrun/hardware/heart_rate.hpp"
#include "kestrun/hardware/simulated.hpp"
#include "kestrun/hardware/zwift_click.hpp"
#include "kestrun/runtime/backoff.hpp"
#include "kestrun/runtime/channels.hpp"
#include "kestrun/runtime/clock.hpp"
#include "kestrun/runtime/locks.hpp"
#include "kestrun/runtime/runtime.hpp"
#include "kestrun/webshell/state.hpp"

namespace kestrun::client {

// The id of the simulated trainer and of the simulated heart-rate monitor.
inline constexpr std::string_view SIMULATED_DEVICE_ID = "simulated";

// ---------------------------------------------------------------- the simulated monitor

// The simulated heart-rate monitor's source: the script under its own lock,
// stepped once a second outside rides and by ride time during one.
class SimulatedMonitor final : public SimulatedHeartRateSource,
                               public std::enable_shared_from_this<SimulatedMonitor> {
 public:
  SimulatedMonitor();

  // Plays the step's frame; a step equal to the last one plays nothing.
  void next_frame(std::uint64_t step);
  runtime::BroadcastReceiver<hardware::HeartRateReading> subscribe() const;
  std::optional<std::uint64_t> last_step() const;

  // A ride's feeder (RideTickFeeder); the monitor must be held by a shared_ptr.
  std::unique_ptr<SimulatedHeartRateFeeder> new_feeder() override;

 private:
  mutable std::mutex mutex_;
  hardware::SimulatedHeartRate source_;
};

// The simulated monitor's record: id "simulated", name "Simulated Heart Rate Monitor".
PairedHeartRateMonitor simulated_heart_rate_device();
std::shared_ptr<SimulatedMonitor> new_simulated_heart_rate_source();

}  // namespace kestrun::client
