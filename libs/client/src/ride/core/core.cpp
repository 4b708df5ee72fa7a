#include "kestrun/client/ride/core/core.hpp"

#include <asio/this_coro.hpp>

#include <atomic>
#include <deque>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "kestrun/client/ride/core/core_reclaim.hpp"
#include "kestrun/protocol/frame.hpp"
#include "kestrun/runtime/log.hpp"
#include "kestrun/runtime/runtime.hpp"

namespace kestrun::client {

using protocol::TransportError;

namespace {

using FrameResult = expected<std::vector<std::uint8_t>, TransportError>;

// What the loop waits on, all in one queue: a wait begun and cancelled per
// frame (the stop watch, the watchdog's timer) cost more than the frame.
struct LoopEvent {
  enum class Kind { Stop, Frame, Watchdog };
  Kind kind = Kind::Frame;
  // The connection a frame came on: one left behind by a reclaim is dropped.
  std::uint64_t connection = 0;
  std::optional<FrameResult> frame;
};

using LoopEvents = runtime::Queue<LoopEvent>;

// Reads the connection's frames into the loop's queue until one fails. The
// read runs as a task of its own: one cut off part-way would lose bytes.
class FrameReceiver {
 public:
  FrameReceiver(asio::any_io_executor executor, transport::ConnectionReader reader, LoopEvents::Sender events,
                std::uint64_t connection)
      : task_(runtime::spawn(std::move(executor), read_all(std::make_shared<transport::ConnectionReader>(
                                                                 std::move(reader)),
                                                             std::move(events), connection))) {}

 private:
  static asio::awaitable<void> read_all(std::shared_ptr<transport::ConnectionReader> reader,
                                        LoopEvents::Sender events, std::uint64_t connection) {
    for (;;) {
      FrameResult frame = co_await reader->receive_frame();
      const bool failed = !frame;
      if (!events.send(LoopEvent{LoopEvent::Kind::Frame, connection, std::move(frame)})) co_return;
      if (failed) co_return;
    }
  }

  runtime::AbortOnDrop<void> task_;
};

// The frames of one snapshot's answer, written by the loop afterwards.
class BufferSink final : public FrameSink {
 public:
  void send(OutgoingFrame kind, std::vector<std::uint8_t> frame) override {
    frames.emplace_back(kind, std::move(frame));
  }
  std::vector<std::pair<OutgoingFrame, std::vector<std::uint8_t>>> frames;
};

// How the loop ended: normally (no error) or with the error.
struct Ending {
  std::optional<JoinError> error;
};

}  // namespace

RideCore::RideCore(RideSettings settings, protocol::Joined joined, transport::ConnectionReader reader,
                   transport::ConnectionWriter writer, std::shared_ptr<TrainerControl> trainer,
                   runtime::BroadcastReceiver<hardware::TrainerReading> readings, HeartRateReceivers heart_rate,
                   std::unique_ptr<WorkoutPlayer> player, runtime::Clock& clock, transport::Resolver& resolver,
                   CommandChannel commands)
    : settings_(std::move(settings)),
      joined_(std::move(joined)),
      reader_(std::move(reader)),
      writer_(std::move(writer)),
      trainer_(std::move(trainer)),
      readings_(std::move(readings)),
      heart_rate_(std::move(heart_rate)),
      player_(std::move(player)),
      commands_tx_(std::move(commands.first)),
      commands_(std::move(commands.second)),
      // A go flag that is already set, with nobody left to change it.
      go_(std::move(runtime::Watch<bool>::channel(true).second)),
      // The linger flag, down, with no receiver yet.
      linger_(std::move(runtime::Watch<bool>::channel(false).first)),
      clock_(&clock),
      resolver_(&resolver) {}

RideCore RideCore::create(RideSettings settings, JoinedConnection joined, std::shared_ptr<TrainerControl> trainer,
                          HeartRateReceivers heart_rate, const WorkoutFactory& workout, runtime::Clock& clock,
                          transport::Resolver& resolver) {
  auto readings = trainer->subscribe();
  auto [reader, writer] = std::move(joined.connection).into_halves();
  std::unique_ptr<WorkoutPlayer> player;
  if (workout) {
    const TrainerStatus status = trainer->status();
    const bool no_erg = status.control == TRAINER_CONTROL_NO_POWER || status.mode == TRAINER_MODE_NO_DEMAND;
    player = workout(settings.workout_ftp_w.value_or(settings.ftp_w), no_erg ? 2 : 0);
  }
  return RideCore(std::move(settings), std::move(joined.joined), std::move(reader), std::move(writer),
                  std::move(trainer), std::move(readings), std::move(heart_rate), std::move(player), clock, resolver,
                  runtime::Queue<RideControl>::channel());
}

runtime::WatchSender<bool> renew_ride_watch(RideCore& core) {
  auto [sender, receiver] = runtime::Watch<bool>::channel(false);
  core.go_ = std::move(receiver);
  return std::move(sender);
}

// The running core: the state of the ride and what the loop waits on.
class CoreLoop {
 public:
  CoreLoop(RideCore core, ViewCallback view, runtime::WatchReceiver<bool> stop,
           std::optional<runtime::WatchSender<bool>> done)
      : core_(std::move(core)),
        view_(std::move(view)),
        stop_copy_(stop),
        stop_(std::move(stop)),
        done_(std::move(done)),
        clock_(*core_.clock_),
        resolver_(*core_.resolver_),
        session_token_(core_.joined_.session_token) {}
  ~CoreLoop() { alive_->store(false); }
  CoreLoop(const CoreLoop&) = delete;
  CoreLoop& operator=(const CoreLoop&) = delete;

  // The loop owns itself for the length of the ride. (Only small values
  // are awaited here: g++ 12 warns falsely about coroutine frames that
  // hold a large awaited value.)
  static asio::awaitable<RideCoreResult> run(std::unique_ptr<CoreLoop> self) {
    self->executor_ = co_await asio::this_coro::executor;
    self->start();
    for (;;) {
      LoopEvent event = co_await self->next_event();
      std::optional<Ending> end;
      switch (event.kind) {
        case LoopEvent::Kind::Stop: end = Ending{}; break;
        case LoopEvent::Kind::Frame:
          if (event.connection != self->connection_) continue;
          end = co_await self->on_frame(std::move(*event.frame));
          break;
        case LoopEvent::Kind::Watchdog:
          end = co_await self->on_watchdog();
          if (!end) self->start_watchdog();
          break;
      }
      if (end) co_return self->finish(std::move(*end));
    }
  }

 private:
  void start() {
    using Latest = runtime::Watch<std::optional<hardware::TrainerReading>>;
    auto [latest_sender, latest_receiver] = Latest::channel(std::nullopt);
    std::optional<runtime::QueueSender<hardware::TrainerReading>> queue_sender;
    std::optional<runtime::QueueReceiver<hardware::TrainerReading>> queue_receiver;
    if (core_.settings_.gearing) {
      auto [sender, receiver] = runtime::Queue<hardware::TrainerReading>::channel();
      queue_sender.emplace(std::move(sender));
      queue_receiver.emplace(std::move(receiver));
    }
    readings_task_.emplace(runtime::spawn(
        executor_,
        trainer_readings_into_core(std::move(core_.readings_), std::move(latest_sender), std::move(queue_sender))));
    core_.commands_tx_.reset();

    CoreInputs inputs{
        .trainer = core_.trainer_,
        .latest_reading = std::move(latest_receiver),
        .reading_queue = std::move(queue_receiver),
        .heart_rate = std::move(core_.heart_rate_),
        .commands = std::move(core_.commands_),
        .go = std::move(core_.go_),
        .linger = core_.linger_,
        .player = std::move(core_.player_),
    };
    state_.emplace(std::move(core_.settings_), core_.joined_.rider_id, core_.joined_.route, std::move(inputs),
                   clock_.now());
    auto [events_sender, events_receiver] = LoopEvents::channel();
    events_.emplace(std::move(events_receiver));
    events_sender_.emplace(std::move(events_sender));
    frames_ = std::make_unique<FrameReceiver>(executor_, std::move(core_.reader_), *events_sender_, connection_);
    writer_.emplace(std::move(core_.writer_));
    stop_task_.emplace(runtime::spawn(executor_, watch_stop(StopSignal(stop_copy_), *events_sender_)));
    start_watchdog();
  }

  // The next event, a true stop before a frame and a frame before the
  // watchdog when several are waiting.
  asio::awaitable<LoopEvent> next_event() {
    if (waiting_.empty()) {
      auto first = co_await events_->recv();
      // The loop keeps a sender, so the queue is never closed while it runs.
      if (!first) co_return LoopEvent{LoopEvent::Kind::Stop, 0, std::nullopt};
      waiting_.push_back(std::move(*first));
    }
    while (auto more = events_->try_recv()) waiting_.push_back(std::move(*more));
    auto pick = waiting_.begin();
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      if (it->kind < pick->kind) pick = it;
    }
    LoopEvent event = std::move(*pick);
    waiting_.erase(pick);
    co_return event;
  }

  static asio::awaitable<void> watch_stop(StopSignal stop, LoopEvents::Sender events) {
    // Only a true stop ends the ride.
    for (;;) {
      const bool stopped = co_await stop.changed();
      if (stopped) break;
    }
    (void)events.send(LoopEvent{LoopEvent::Kind::Stop, 0, std::nullopt});
  }

  // One wait per watchdog span, not one per frame: it sleeps to the span's
  // end after the latest snapshot, and tells the loop once it passed silent.
  void start_watchdog() {
    if (!state_->settings.reclaim_window) return;
    watchdog_task_.emplace(runtime::spawn(executor_, watch_silence(alive_, &*state_, clock_, *events_sender_)));
  }

  // Runs on the loop's strand, where last_snapshot changes. A sleep that
  // ended just as the loop finished may still resume it: `alive` tells.
  static asio::awaitable<void> watch_silence(std::shared_ptr<const std::atomic<bool>> alive, const CoreState* state,
                                             runtime::Clock& clock, LoopEvents::Sender events) {
    for (;;) {
      if (!alive->load()) co_return;
      const runtime::Instant due = state->last_snapshot + WATCHDOG_SPAN;
      if (clock.now() >= due) break;
      co_await clock.sleep_until(due);
    }
    (void)events.send(LoopEvent{LoopEvent::Kind::Watchdog, 0, std::nullopt});
  }

  asio::awaitable<std::optional<Ending>> on_frame(FrameResult received) {
    if (!received) co_return co_await connection_failed(std::move(received.error()));
    auto decoded = protocol::decode_frame(*received);
    if (!decoded) {
      if (!state_->settings.reclaim_window) co_return Ending{JoinError::protocol(std::move(decoded.error()))};
      // On a remote ride a broken frame is a broken connection.
      const std::string text = decoded.error().text();
      log::warn(core_target, "could not read a frame from the server: reconnecting", {{"error", text}});
      co_return co_await reclaim();
    }
    BufferSink sink;
    const runtime::Instant now = clock_.now();
    const MessageOutcome outcome = handle_server_message(*state_, std::move(*decoded), now, sink, view_);
    // Once a checkpoint span a batch is handed over; the loop never waits on the store.
    if (core_.keeper_) core_.keeper_->offer(state_->samples);
    if (outcome.finished) co_return Ending{};
    if (!outcome.answer.listed) co_return std::nullopt;
    co_return co_await write_answer(sink, outcome.answer);
  }

  // Go, the demand, the ride-ons and Input, each awaited in turn.
  asio::awaitable<std::optional<Ending>> write_answer(BufferSink& sink, const SnapshotAnswer& answer) {
    for (const auto& [kind, frame] : sink.frames) {
      if (kind != OutgoingFrame::Go) continue;
      auto written = co_await writer_->write_all(frame);
      if (written) note_go_written(*state_);
    }
    if (answer.demand) {
      const hardware::TrainerDemand demand = *answer.demand;
      const auto taken = co_await state_->in.trainer->apply(demand);
      note_trainer_answer(*state_, taken);
    }
    for (const auto& [kind, frame] : sink.frames) {
      if (kind != OutgoingFrame::RideOn) continue;
      (void)co_await writer_->write_all(frame);
    }
    for (const auto& [kind, frame] : sink.frames) {
      if (kind != OutgoingFrame::Input) continue;
      auto written = co_await writer_->write_all(frame);
      if (!written) co_return co_await connection_failed(std::move(written.error()));
    }
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<Ending>> on_watchdog() {
    const runtime::Duration silence = clock_.now() - state_->last_snapshot;
    if (silence < WATCHDOG_SPAN) co_return std::nullopt;
    const auto silence_ms = std::chrono::duration_cast<std::chrono::milliseconds>(silence).count();
    log::warn(core_target, "no snapshot for the watchdog's span: the connection has stalled, reclaiming",
              {{"silence_ms", silence_ms}});
    co_return co_await connection_failed(
        TransportError::io(std::make_error_code(std::errc::timed_out), "no snapshot for the watchdog's span"));
  }

  asio::awaitable<std::optional<Ending>> connection_failed(TransportError error) {
    if (state_->settings.reclaim_window) co_return co_await reclaim();
    if (error.kind() == TransportError::Kind::Closed) co_return Ending{JoinError::closed_early()};
    co_return Ending{JoinError::transport(std::move(error))};
  }

  asio::awaitable<std::optional<Ending>> reclaim() {
    // The old connection goes first, so the server sees the rider leave.
    frames_.reset();
    writer_.reset();
    runtime::WatchSender<bool> linger = state_->in.linger;
    runtime::AbortOnDrop<void> linger_task(
        runtime::spawn(executor_, linger_window_task(state_->last_snapshot, std::move(linger), clock_)));
    auto back = co_await reclaim_rider(*state_->settings.reclaim_window, state_->settings.join, session_token_, stop_,
                                       clock_, resolver_);
    linger_task.abort();
    if (!back) co_return Ending{};
    if (back->joined.rider_id != state_->own_id) {
      throw std::logic_error("a reclaim returns the same rider or it is not a reclaim");
    }
    auto [reader, writer] = std::move(back->connection).into_halves();
    frames_ = std::make_unique<FrameReceiver>(executor_, std::move(reader), *events_sender_, ++connection_);
    writer_.emplace(std::move(writer));
    session_token_ = std::move(back->joined.session_token);
    state_->last_snapshot = clock_.now();
    co_return std::nullopt;
  }

  RideCoreResult finish(Ending end) {
    readings_task_.reset();
    stop_task_.reset();
    watchdog_task_.reset();
    frames_.reset();
    writer_.reset();
    RideCoreReport report = build_report(*state_);
    if (done_) {
      done_->send(true);
      done_.reset();
    }
    if (end.error) return unexpected(RideCoreError{std::move(*end.error), std::move(report)});
    return report;
  }

  RideCore core_;
  ViewCallback view_;
  // The loop's own watch on stop, apart from the one a reclaim waits on.
  runtime::WatchReceiver<bool> stop_copy_;
  StopSignal stop_;
  std::optional<runtime::WatchSender<bool>> done_;
  asio::any_io_executor executor_;
  runtime::Clock& clock_;
  transport::Resolver& resolver_;
  std::string session_token_;
  std::optional<CoreState> state_;
  std::unique_ptr<FrameReceiver> frames_;
  std::optional<transport::ConnectionWriter> writer_;
  std::optional<runtime::AbortOnDrop<void>> readings_task_;
  std::optional<LoopEvents::Receiver> events_;
  std::optional<LoopEvents::Sender> events_sender_;
  std::deque<LoopEvent> waiting_;
  // Counts the connections, so frames of one a reclaim replaced are dropped.
  std::uint64_t connection_ = 0;
  std::optional<runtime::AbortOnDrop<void>> stop_task_;
  std::optional<runtime::AbortOnDrop<void>> watchdog_task_;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

asio::awaitable<RideCoreResult> run_ride_core(RideCore core, ViewCallback view, runtime::WatchReceiver<bool> stop) {
  return CoreLoop::run(std::make_unique<CoreLoop>(std::move(core), std::move(view), std::move(stop), std::nullopt));
}

asio::awaitable<RideCoreResult> ride_core_task(RideCore core, ViewCallback view, runtime::WatchReceiver<bool> stop,
                                               runtime::WatchSender<bool> done) {
  return CoreLoop::run(std::make_unique<CoreLoop>(std::move(core), std::move(view), std::move(stop), std::move(done)));
}

}  // namespace kestrun::client
