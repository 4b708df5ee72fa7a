// The ride core: one joined ride, from the first snapshot to its end. It
// alone owns the connection, waits on its stop signal, the next frame and
// (on a remote ride) a 2 s watchdog, answers every snapshot, reclaims the
// rider after a lost connection and returns the ride's report.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "kestrun/client/ride/core/core_control.hpp"
#include "kestrun/client/ride/core/core_join.hpp"
#include "kestrun/client/ride/core/core_relays.hpp"
#include "kestrun/client/ride/core/core_step.hpp"
#include "kestrun/client/ride/core/core_trainer.hpp"
#include "kestrun/client/ride/core/core_workout.hpp"
#include "kestrun/client/store/sample_keeper.hpp"
#include "kestrun/expected.hpp"
#include "kestrun/runtime/channels.hpp"
#include "kestrun/runtime/clock.hpp"
#include "kestrun/transport/connection.hpp"
#include "kestrun/transport/resolver.hpp"

namespace kestrun::client {

// Silence after which a remote ride's connection counts as stalled.
inline constexpr std::chrono::seconds WATCHDOG_SPAN{2};

// A ride that ended on an error keeps what it had recorded.
struct RideCoreError {
  JoinError error;
  RideCoreReport report;

  std::string text() const { return error.text(); }
};

using RideCoreResult = expected<RideCoreReport, RideCoreError>;

// One joined ride, ready to run.
class RideCore {
 public:
  // Subscribes to the trainer, splits the connection, makes the workout's
  // player (when there is a workout) with ERG off for a trainer that cannot
  // hold a power, and the command channel, go and linger flags. The clock
  // and the resolver must outlive the core.
  static RideCore create(RideSettings settings, JoinedConnection joined, std::shared_ptr<TrainerControl> trainer,
                         HeartRateReceivers heart_rate, const WorkoutFactory& workout, runtime::Clock& clock,
                         transport::Resolver& resolver = transport::system_resolver());

  std::uint64_t rider_id() const { return joined_.rider_id; }
  const protocol::Joined& joined() const { return joined_; }
  bool has_workout() const { return player_ != nullptr; }
  // A further sender of the command channel; ask before the core runs.
  runtime::QueueSender<RideControl> command_sender() const { return *commands_tx_; }
  // A receiver of the linger flag (true while reclaiming after 5 s without a snapshot).
  runtime::WatchReceiver<bool> subscribe_linger() const { return linger_.subscribe(); }
  // Where the ride's samples are kept as it goes; set before the core runs.
  void keep_samples_with(std::shared_ptr<SampleKeeper> keeper) { keeper_ = std::move(keeper); }

 private:
  using CommandChannel = std::pair<runtime::QueueSender<RideControl>, runtime::QueueReceiver<RideControl>>;

  RideCore(RideSettings settings, protocol::Joined joined, transport::ConnectionReader reader,
           transport::ConnectionWriter writer, std::shared_ptr<TrainerControl> trainer,
           runtime::BroadcastReceiver<hardware::TrainerReading> readings, HeartRateReceivers heart_rate,
           std::unique_ptr<WorkoutPlayer> player, runtime::Clock& clock, transport::Resolver& resolver,
           CommandChannel commands);

  friend runtime::WatchSender<bool> renew_ride_watch(RideCore& core);
  friend class CoreLoop;

  RideSettings settings_;
  protocol::Joined joined_;
  transport::ConnectionReader reader_;
  transport::ConnectionWriter writer_;
  std::shared_ptr<TrainerControl> trainer_;
  runtime::BroadcastReceiver<hardware::TrainerReading> readings_;
  HeartRateReceivers heart_rate_;
  std::unique_ptr<WorkoutPlayer> player_;
  // Dropped when the core runs, so only the ride's own senders keep it open.
  std::optional<runtime::QueueSender<RideControl>> commands_tx_;
  runtime::QueueReceiver<RideControl> commands_;
  runtime::WatchReceiver<bool> go_;
  runtime::WatchSender<bool> linger_;
  runtime::Clock* clock_;
  transport::Resolver* resolver_;
  std::shared_ptr<SampleKeeper> keeper_;
};

// A fresh go flag (false) in place of the core's; the command layer sets
// the answered sender true when the rider starts.
runtime::WatchSender<bool> renew_ride_watch(RideCore& core);

// Runs the ride until the server finishes the rider, `stop` turns true,
// a reclaim gives up (a normal end, with the report) or the connection is
// lost for good (the error, with the report so far). A false `stop`, or
// its sender going, ends nothing. The view callback runs on the core's
// task once per handled snapshot.
asio::awaitable<RideCoreResult> run_ride_core(RideCore core, ViewCallback view, runtime::WatchReceiver<bool> stop);

// run_ride_core, then true on `done` (whose sender it drops).
asio::awaitable<RideCoreResult> ride_core_task(RideCore core, ViewCallback view, runtime::WatchReceiver<bool> stop,
                                               runtime::WatchSender<bool> done);

}  // namespace kestrun::client
