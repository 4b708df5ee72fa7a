// The ride session as the ride runner uses it: the ride slot and its
// companions, the ride database, the server executable, the relays of the
// device sessions and the session's simulated heart-rate source. Each
// member has its own lock; none is held across a wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestrun/client/ride/core.hpp"
#include "kestrun/client/ride/core_relays.hpp"
#include "kestrun/client/ride/server_process.hpp"
#include "kestrun/client/store/store.hpp"
#include "kestrun/expected.hpp"
#include "kestrun/hardware/device_report.hpp"
#include "kestrun/runtime/channels.hpp"
#include "kestrun/runtime/locks.hpp"
#include "kestrun/runtime/runtime.hpp"

namespace kestrun::client {

// The answer for any ride-session lock found poisoned.
inline constexpr std::string_view RIDE_SESSION_LOCK_POISONED = "the ride session lock was poisoned";

// The workout the rider picked for a ride, as the start request carries it.
struct WorkoutChoice {
  // The FTP the choice is built for, when it carries one.
  std::optional<std::uint16_t> ftp_w;
  // The workout library's own description of the choice.
  std::shared_ptr<const void> workout;
};

// The running ride's handle, kept in the ride slot. Dropping it stops the
// local server (kill and reap) and cancels the ride's tasks still running.
struct RideHandle {
  RideHandle() = default;
  RideHandle(RideHandle&&) noexcept = default;
  RideHandle& operator=(RideHandle&&) noexcept = default;
  ~RideHandle() {
    if (shifter_relay) shifter_relay->abort();
    if (task) task->abort();
  }

  std::optional<runtime::WatchSender<bool>> stop;  // true ends the core
  std::optional<runtime::WatchReceiver<bool>> done;  // true once the core has finished
  std::optional<runtime::WatchSender<bool>> go;    // true when the rider starts
  std::optional<runtime::QueueSender<RideControl>> commands;
  bool has_workout = false;
  std::optional<runtime::WatchReceiver<bool>> linger;  // the core's reclaim flag
  std::optional<ServerProcess> server;                 // none on a remote server
  std::optional<runtime::JoinHandle<RideCoreResult>> task;
  std::optional<runtime::JoinHandle<void>> shifter_relay;
};

// The ride slot and the ride-running flag, behind one lock.
struct RideSlot {
  std::optional<RideHandle> handle;
  bool running = false;
};

// One ride's stepping of a simulated source, view by view.
class SimulatedHeartRateFeeder {
 public:
  virtual ~SimulatedHeartRateFeeder() = default;
  virtual void feed(const RideView& view) = 0;
};

// The held simulated heart-rate monitor's source, stepped by every view of
// a ride (once per ride second, from the ride's own ticks).
class SimulatedHeartRateSource {
 public:
  virtual ~SimulatedHeartRateSource() = default;
  // A feeder for a ride that starts stepping this source: the next view it
  // is fed counts as the first.
  virtual std::unique_ptr<SimulatedHeartRateFeeder> new_feeder() = 0;
};

struct RideSessionState {
  RideSessionState(RideStore store, std::filesystem::path server_binary, std::filesystem::path workouts_dir);
  RideSessionState(const RideSessionState&) = delete;
  RideSessionState& operator=(const RideSessionState&) = delete;

  runtime::Poisonable<RideSlot> ride;
  runtime::WatchSender<bool> ride_running;
  runtime::Poisonable<std::optional<WorkoutChoice>> ride_workout;
  RideStore store;
  std::filesystem::path server_binary;
  std::filesystem::path workouts_dir;
  runtime::Poisonable<std::optional<std::string>> update_required_text;
  runtime::Poisonable<std::optional<std::int64_t>> ride_id;
  HeartRateRelay heart_rate_relay;
  runtime::BroadcastSender<hardware::Shift> shifter_relay;
  // What the simulated devices read; none unless a simulated monitor is
  // held. Shared with the device session, which holds the monitor.
  std::shared_ptr<runtime::Poisonable<std::shared_ptr<SimulatedHeartRateSource>>> simulated_source =
      std::make_shared<runtime::Poisonable<std::shared_ptr<SimulatedHeartRateSource>>>();
  // Rides that step the simulated source themselves.
  std::shared_ptr<std::atomic<int>> simulated_beat_pause = std::make_shared<std::atomic<int>>(0);
  // Each trainer's device report, by id, registered as a ride starts with it.
  runtime::Poisonable<std::map<std::string, hardware::SharedDeviceReport>> device_reports;
  // The time scale of local rides; absent is 1.0. Only tests set it.
  runtime::Poisonable<std::optional<double>> time_scale;
};

// Locks the ride slot; a poisoned lock answers RIDE_SESSION_LOCK_POISONED.
expected<runtime::PoisonGuard<RideSlot>, std::string> ride_slot_lock(RideSessionState& state);

}  // namespace kestrun::client
