// The keeper tasks that connect, reconnect and watch each held device, the
// trainer's steps and the views built from the holds.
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

#include "kestrun/client/devices/device_views.hpp"
#include "kestrun/client/devices/devices.hpp"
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

// ---------------------------------------------------------------- trainer steps

// Puts `trainer` into the slot's connection, then publish_trainer.
void hold_trainer(const TrainerSlot& slot, std::shared_ptr<hardware::FtmsTrainer> trainer);
// Takes a name the connected trainer reports and differs from the slot's,
// and refreshes the remembered trainer's name (the answer is dropped).
void publish_trainer(const TrainerSlot& slot);
// The held trainer's view; power and cadence from `reading` only while connected.
TrainerView trainer_control_view(const TrainerSlot& slot, const std::optional<hardware::TrainerReading>& reading);
// The connect_trainer reply of the slot, with `signal_bars`.
ConnectedTrainer connected_trainer_record(const TrainerSlot& slot, std::optional<std::uint8_t> signal_bars);

// What a trainer's keeper tasks share with the session.
struct TrainerContext {
  std::shared_ptr<RememberedDevices> remembered;
  TrainerSessionStarter start_trainer_session;
  SharedSearchList search_list;
};
TrainerContext ride_context_for_trainer(const DeviceSession& session);

// ---------------------------------------------------------------- tasks

// Returns at once while no search runs or the search lists `id`; else asks
// again every 250 ms.
asio::awaitable<void> await_device_listed(const SearchList& list, std::string id, runtime::Clock& clock);

// Tries `connect` until an attempt succeeds: never while a running search
// has not heard the device; failures are dropped and waited out with the
// back-off, a wait that ends within 250 ms once the search hears the device
// (unless it was listed at the failure). Made for the three device kinds.
template <class T>
asio::awaitable<T> connect_with_retry(SharedSearchList list, std::string id, runtime::Backoff backoff,
                                      std::function<asio::awaitable<expected<T, std::string>>(std::string)> connect,
                                      runtime::Clock& clock);

asio::awaitable<void> trainer_reconnect_task(TrainerSlot slot, runtime::Backoff backoff, TrainerSessionStarter connect,
                                             SharedSearchList list, runtime::Clock& clock);
asio::awaitable<void> trainer_watch_task(TrainerSlot slot,
                                         std::function<void(const std::optional<TrainerView>&)> held_trainer,
                                         runtime::Clock& clock);

asio::awaitable<void> heart_rate_reconnect_task(std::string id, SharedCell<std::string> name, HeartRateHold hold,
                                                std::shared_ptr<RememberedDevices> remembered, runtime::Backoff backoff,
                                                HeartRateConnector connect, SharedSearchList list,
                                                runtime::Clock& clock);
asio::awaitable<void> heart_rate_watch_task(
    std::string id, SharedCell<std::string> name, HeartRateHold hold,
    std::optional<runtime::BroadcastReceiver<hardware::HeartRateReading>> initial,
    std::function<void(const HeartRateView&)> heart_rate,
    std::function<void(const std::optional<HeartRateMonitorView>&)> held_heart_rate_monitor, HeartRateRelay relay,
    runtime::Clock& clock);
asio::awaitable<void> simulated_heart_rate_task(std::shared_ptr<SimulatedMonitor> source,
                                                std::shared_ptr<std::atomic<int>> pause, runtime::Clock& clock);

asio::awaitable<void> shifter_reconnect_task(std::string id, SharedCell<std::string> name, ShifterHold hold,
                                             std::shared_ptr<RememberedDevices> remembered, runtime::Backoff backoff,
                                             ShifterConnector connect, SharedSearchList list, runtime::Clock& clock);
asio::awaitable<void> shifter_watch_task(std::string id, SharedCell<std::string> name, ShifterHold hold,
                                         std::function<void(const std::optional<ShifterView>&)> held_shifter,
                                         runtime::BroadcastSender<hardware::Shift> relay, runtime::Clock& clock);

// ---------------------------------------------------------------- views of the holds

// A receiver of the held monitor's readings.
asio::awaitable<runtime::BroadcastReceiver<hardware::HeartRateReading>> subscribe_heart_rate(
    const HeldHeartRateMonitor& held);
// The held monitor's link status; the simulated one is always connected.
asio::awaitable<hardware::LinkState> heart_rate_slot_future(const HeldHeartRateMonitor& held);
asio::awaitable<HeartRateMonitorView> heart_rate_slot_view(std::string id, SharedCell<std::string> name,
                                                           HeartRateHold hold);
asio::awaitable<ShifterView> shifter_slot_future(std::string id, SharedCell<std::string> name, ShifterHold hold);

// The held trainer as a search entry, or nothing.
asio::awaitable<std::optional<hardware::FoundDevice>> held_trainer_entry(DeviceSession& session);
// The held trainer's id, or nothing.
asio::awaitable<std::optional<std::string>> device_slot_future(DeviceSession& session);
// The held monitor's id when it is a strap.
asio::awaitable<std::optional<std::string>> held_strap_id(DeviceSession& session);
// Fails with "NAME is being ridden — finish the ride before you REASON".
asio::awaitable<expected<void, std::string>> check_trainer_not_ridden(DeviceSession& session, std::string reason);

}  // namespace kestrun::client
