// One smart trainer kept connected: the link over one peripheral, setting
// it up, the scan that lists trainers, the handle of a running trainer
// session with its two tasks (the session task here, the control-point
// task in ftms.hpp), and what the handle tells its holder.
#pragma once

#include "kestrun/expected.hpp"
#include "kestrun/hardware/ble/adapter.hpp"
#include "kestrun/hardware/device_information.hpp"
#include "kestrun/hardware/ble/central.hpp"
#include "kestrun/hardware/control_session.hpp"
#include "kestrun/hardware/demand.hpp"
#include "kestrun/hardware/ftms.hpp"
#include "kestrun/hardware/readings.hpp"
#include "kestrun/runtime/backoff.hpp"
#include "kestrun/runtime/channels.hpp"
#include "kestrun/runtime/clock.hpp"
#include "kestrun/runtime/runtime.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun::hardware {

// A connected trainer as the session and control tasks use it. Shared by
// its users; it holds no mutable state of its own.
class TrainerLink {
 public:
  virtual ~TrainerLink() = default;

  // A write with response to the Fitness Machine Control Point, unbounded.
  virtual asio::awaitable<kestrun::expected<void, DemandError>> write_control_point(Bytes bytes) = 0;
  // Every subscribed characteristic's notifications.
  virtual asio::awaitable<kestrun::expected<NotificationStream, DemandError>> notifications() = 0;
  // Within 1 s; a time-out or an error is false.
  virtual asio::awaitable<bool> is_connected() = 0;
  virtual ServedAttributes gatt_uuids() const = 0;
  virtual bool has_control_point() const = 0;
  // None when not served (silently), on failure or after 1 s (logged at debug).
  virtual asio::awaitable<std::optional<Bytes>> read_characteristic(Uuid uuid) = 0;
  virtual asio::awaitable<std::optional<std::string>> advertised_name() = 0;
  // A failure is logged as a warning.
  virtual asio::awaitable<void> disconnect() = 0;
};

using SharedTrainerLink = std::shared_ptr<TrainerLink>;

inline constexpr std::string_view no_control_point_text = "the device has no Fitness Machine Control Point";

// The trainer link over our Bluetooth central.
class BleTrainerLink final : public TrainerLink {
 public:
  BleTrainerLink(std::shared_ptr<Peripheral> peripheral, std::optional<Characteristic> control_point,
                 ServedAttributes served, runtime::Clock& clock);

  asio::awaitable<kestrun::expected<void, DemandError>> write_control_point(Bytes bytes) override;
  asio::awaitable<kestrun::expected<NotificationStream, DemandError>> notifications() override;
  asio::awaitable<bool> is_connected() override;
  ServedAttributes gatt_uuids() const override { return served_; }
  bool has_control_point() const override { return control_point_.has_value(); }
  asio::awaitable<std::optional<Bytes>> read_characteristic(Uuid uuid) override;
  asio::awaitable<std::optional<std::string>> advertised_name() override;
  asio::awaitable<void> disconnect() override;

  const std::shared_ptr<Peripheral>& peripheral() const { return peripheral_; }

 private:
  std::shared_ptr<Peripheral> peripheral_;
  std::optional<Characteristic> control_point_;
  ServedAttributes served_;
  runtime::Clock& clock_;
};

inline constexpr runtime::Duration trainer_link_scan_time = std::chrono::seconds(4);

// Scans `scan_time` for Fitness Machine or Cycling Power trainers, picks
// the one with identifier `id` (or, without one, the first advertising
// either service), connects, discovers, logs its GATT table and subscribes
// to its measurements, status and control point. Fails with the stack's text
// or `trainer "X" is no longer present — try scanning again`.
asio::awaitable<kestrun::expected<SharedTrainerLink, std::string>> connect_trainer_link(
    std::shared_ptr<Adapter> adapter, std::optional<std::string> id, runtime::Clock& clock,
    runtime::Duration scan_time = trainer_link_scan_time);

// A Device Information string (valid UTF-8, trimmed of white space and NUL).
std::optional<std::string> text_from_bytes(std::span<const std::uint8_t> bytes);

// Whether the system can drive the trainer, and why not.
struct Controllability {
  enum class Kind : std::uint8_t { Controllable = 0, NotControllable = 1, NotYetKnown = 2 };
  enum class Reason : std::uint8_t {
    FirmwarePredatesFtms = 0,
    SpeaksOnlyFeC = 1,
    PowerMeter = 2,
    NoControlPoint = 3,
    SimulationNotSupported = 4,
  };
  Kind kind = Kind::NotYetKnown;
  // NotControllable: the Reason; NotYetKnown: the simulation feature bit
  // (1 or 0, 2 when the features are unknown); Controllable: 0.
  std::uint8_t value = 2;

  // "controllable", "not_controllable", "not_yet_known".
  std::string_view state_word() const;
  // NotControllable only: "firmware_predates_ftms", … ; empty otherwise.
  std::string_view reason_word() const;
  friend bool operator==(const Controllability&, const Controllability&) = default;
};

// From what the trainer serves, its Fitness Machine Feature (when read) and
// the control session's simulation state (0 accepted, 1 refused, 2 unanswered).
Controllability controllability(const ServedAttributes& served, std::optional<std::uint64_t> feature,
                                std::uint8_t simulation_state);

// A snapshot of what is known about the trainer.
struct TrainerFacts {
  ConnectionFacts facts;
  ControlShared control;
  bool has_control_point = false;
  Controllability controllability;
  // 0 unknown, 1 yes, 2 no.
  std::uint8_t power_target_support = 0;
};

// The power-target feature of the Fitness Machine Feature value: bit 3 of
// the target setting word (1 or 0), 2 when fewer than 8 bytes were read.
std::uint8_t power_target_feature(const std::optional<Bytes>& value);

// The trainer connect step: (adapter, identifier) to a link or a text. The
// default runs connect_trainer_link; the device report wraps it to record.
using TrainerConnector = std::function<asio::awaitable<kestrun::expected<SharedTrainerLink, std::string>>(
    std::shared_ptr<Adapter>, std::string)>;

TrainerConnector ble_trainer_connector(runtime::Clock& clock, runtime::Duration scan_time = trainer_link_scan_time);

class DeviceReport;

// The handle of a running trainer session, shared by its holders. Its cells
// outlive links, so subscribers and the demand survive reconnections.
// Dropping the last handle aborts both tasks.
class FtmsTrainer {
 public:
  FtmsTrainer();
  ~FtmsTrainer();
  FtmsTrainer(const FtmsTrainer&) = delete;
  FtmsTrainer& operator=(const FtmsTrainer&) = delete;

  // A new receiver of the readings broadcast.
  runtime::BroadcastReceiver<TrainerReading> subscribe() const { return readings_.subscribe(); }
  // Replaces the demand on the watch; the control task takes only the latest.
  void send_demand(const TrainerDemand& demand) const { demand_.send(demand); }
  // NotConnected while the link is down (the demand is not kept); otherwise
  // the demand goes on the watch, to be written once control is gained.
  kestrun::expected<void, DemandError> apply_demand(const TrainerDemand& demand) const;

  TrainerFacts lock_shared() const;
  // The link state byte: 0 down, 1 connecting, 2 connected.
  std::uint8_t shared_flag() const { return static_cast<std::uint8_t>(link_state_->load()); }
  // The name the trainer advertises, as last learned.
  std::optional<std::string> shared_text() const;

  const SharedLinkState& link_state() const { return link_state_; }
  ConnectionFacts connection_facts() const;
  ControlShared control_state() const { return read_control_state(*control_); }
  SharedTrainerLink current_link() const;
  TrainerDemand current_demand() const { return *demand_.borrow(); }
  // What passed over every connection of this session.
  const std::shared_ptr<DeviceReport>& report() const { return report_; }

  // Takes and aborts both tasks and waits for their end, takes the link and
  // disconnects it, and stores Disconnected.
  asio::awaitable<void> shut_down();

  // The cells the tasks share (for start_trainer_session and tests).
  struct FactsCell {
    mutable std::mutex mutex;
    ConnectionFacts facts;
  };
  struct LinkCell {
    mutable std::mutex mutex;
    SharedTrainerLink link;
  };
  const ReadingSender& readings() const { return readings_; }
  runtime::WatchReceiver<TrainerDemand> demand_receiver() const { return demand_.subscribe(); }
  const std::shared_ptr<ControlSharedCell>& control_cell() const { return control_; }
  const std::shared_ptr<FactsCell>& facts_cell() const { return facts_; }
  const std::shared_ptr<LinkCell>& link_cell() const { return link_; }
  // Puts the two tasks in their slots.
  void adopt_tasks(runtime::JoinHandle<void> control_task, runtime::JoinHandle<void> session_task);

 private:
  static std::optional<runtime::JoinHandle<void>> take_task(std::mutex& mutex,
                                                            std::optional<runtime::JoinHandle<void>>& slot);

  SharedLinkState link_state_ = make_link_state(LinkState::Connecting);
  ReadingSender readings_;
  runtime::WatchSender<TrainerDemand> demand_;
  std::shared_ptr<ControlSharedCell> control_ = std::make_shared<ControlSharedCell>();
  std::shared_ptr<FactsCell> facts_ = std::make_shared<FactsCell>();
  std::shared_ptr<LinkCell> link_ = std::make_shared<LinkCell>();
  std::shared_ptr<DeviceReport> report_;

  mutable std::mutex control_task_mutex_;
  std::optional<runtime::JoinHandle<void>> control_task_;
  mutable std::mutex session_task_mutex_;
  std::optional<runtime::JoinHandle<void>> session_task_;
};

// The trainers heard during a `duration` scan, each once, in the stack's
// order; or the stack's text (such as "no Bluetooth adapter found").
asio::awaitable<kestrun::expected<std::vector<FoundTrainer>, std::string>> scan_for_trainers(
    Central& central, runtime::Duration duration, runtime::Clock& clock);

// Connects the trainer `id` (a fresh scan, through `connector`; empty means
// connect_trainer_link), recording every connection into the handle's
// report, gathers its facts and starts its control-point and session tasks
// on the caller's executor. Fails with
// `trainer "X" could not be connected: …`.
asio::awaitable<kestrun::expected<std::shared_ptr<FtmsTrainer>, std::string>> start_trainer_session(
    Central& central, std::string id, runtime::Clock& clock, TrainerConnector connector = {});

// Reads what a fresh link tells about the trainer, one read after another;
// a read that gives nothing leaves its field empty.
asio::awaitable<ConnectionFacts> gather_connection_facts(TrainerLink& link);

// What the session task works with; all of it is shared with the handle.
struct TrainerSessionContext {
  std::shared_ptr<Adapter> adapter;
  std::string id;
  TrainerConnector connector;
  SharedLinkState link_state;
  ReadingSender readings;
  ControlSender control;
  std::shared_ptr<FtmsTrainer::FactsCell> facts;
  std::shared_ptr<FtmsTrainer::LinkCell> current_link;
  runtime::Backoff backoff = runtime::Backoff::starting(std::chrono::milliseconds(500), std::chrono::seconds(30));
};

// Keeps the trainer connected from `link` on: forwards every notification
// to the parser, hands the control point to the control task, checks the
// link every 2 s and reconnects without end when it is lost.
asio::awaitable<void> ftms_session_task(TrainerSessionContext context, SharedTrainerLink link, runtime::Clock& clock);

}  // namespace kestrun::hardware
