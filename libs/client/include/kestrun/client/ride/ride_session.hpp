// The ride session that the ride and device commands share: the ride slot
// and its companions, the ride database and its upload worker, the server
// executable, the device host with its relays and the road caches. Each
// member has its own lock; none is held across a wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kestrun/client/base/locks.hpp"
#include "kestrun/client/ride/core/core.hpp"
#include "kestrun/client/sync/ride_upload.hpp"
#include "kestrun/client/ride/core/core_relays.hpp"
#include "kestrun/client/ride/road.hpp"
#include "kestrun/client/ride/server_process.hpp"
#include "kestrun/client/store/sample_keeper.hpp"
#include "kestrun/client/store/store.hpp"
#include "kestrun/expected.hpp"
#include "kestrun/hardware/device_report.hpp"
#include "kestrun/runtime/channels.hpp"
#include "kestrun/runtime/locks.hpp"
#include "kestrun/runtime/runtime.hpp"

namespace kestrun::client {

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
  // Keeps the samples as the ride goes; the end writes the rest.
  std::shared_ptr<SampleKeeper> keeper;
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

// An instant that can be set once; later sets are refused.
class OnceInstant {
 public:
  bool set(runtime::Instant at) {
    std::lock_guard lock(mutex_);
    if (value_) return false;
    value_ = at;
    return true;
  }
  std::optional<runtime::Instant> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<runtime::Instant> value_;
};

// One ride's clock: whether the rider has set off, and when. Copies share
// both, so the ride's snapshot callback sees what ride_go sets.
struct RideClock {
  std::shared_ptr<std::atomic<bool>> went;
  std::shared_ptr<OnceInstant> started_at;
};

// A fresh pair: not gone, no start.
RideClock new_shared_flag();

// A route from an imported file, which the world catalogue does not know.
struct ImportedRoute {
  std::filesystem::path path;
  std::string name;

  friend bool operator==(const ImportedRoute&, const ImportedRoute&) = default;
};

// What a started ride holds of the trainer; built by the ride start.
struct TrainerHold;
// The device host: the held trainer, heart-rate monitor and shifter with
// their keeper tasks, back-offs and the functions that reach the hardware.
struct DeviceSession;

struct RideSessionState;
// Builds the session's device host over the session's relays.
using DeviceSessionMaker = std::function<std::shared_ptr<DeviceSession>(RideSessionState&)>;
// The device host over the system's Bluetooth stack, on the shared runtime.
std::shared_ptr<DeviceSession> bluetooth_device_session(RideSessionState& ride);

struct RideSessionState {
  RideSessionState(RideStore store, std::filesystem::path server_binary, std::filesystem::path workouts_dir,
                   const DeviceSessionMaker& make_devices = bluetooth_device_session);
  RideSessionState(const RideSessionState&) = delete;
  RideSessionState& operator=(const RideSessionState&) = delete;

  runtime::Poisonable<RideClock> ride_cells;
  runtime::Poisonable<RideSlot> ride;
  runtime::WatchSender<bool> ride_running;
  // The current ride's lease, passed on exactly as the directory gave it.
  runtime::Poisonable<std::optional<std::string>> lease;
  runtime::Poisonable<std::optional<WorkoutChoice>> ride_workout;
  // Route id to the imported route's file and name.
  runtime::Poisonable<std::map<std::string, ImportedRoute, std::less<>>> imported_routes;
  RideStore store;
  // A second share of the store, the worker's signal and the kept answers
  // (20), which setup loads and registers as KeptAnswers.
  RideUploadWorker upload;
  std::filesystem::path server_binary;
  std::filesystem::path workouts_dir;
  runtime::Poisonable<std::shared_ptr<TrainerHold>> ride_trainer_hold;
  runtime::Poisonable<std::optional<std::string>> update_required_text;
  runtime::Poisonable<std::optional<std::int64_t>> ride_id;
  runtime::Poisonable<std::optional<runtime::Instant>> ride_ended_at;
  RoadCache road_views;
  PacerRosterCache pacer_rosters;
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
  // Last, so that its keeper tasks stop before the relays they use go.
  std::shared_ptr<DeviceSession> devices;
};

// Locks a session member whose poisoned lock is taken over, not refused:
// what it guards is a plain value that stays whole.
template <class T>
runtime::PoisonGuard<T> lock_anyway(runtime::Poisonable<T>& lock) {
  auto guard = lock.lock();
  if (guard) return std::move(*guard);
  return std::move(guard.error()).take_over();
}

// Locks the ride slot; a poisoned lock answers RIDE_SESSION_LOCK_POISONED.
expected<runtime::PoisonGuard<RideSlot>, std::string> ride_slot_lock(RideSessionState& state);

}  // namespace kestrun::client
