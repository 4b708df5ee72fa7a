// Holding and releasing the devices, and the start-up that holds the
// remembered ones.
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

#include "kestrun/client/devices/device_tasks.hpp"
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

// ---------------------------------------------------------------- holding and releasing

// Spawns the reconnect task (when the slot has no connection) and the watch
// task of `slot`, and stores them as the held trainer, stopping the
// previous one's tasks.
asio::awaitable<void> keep_trainer(DeviceSession& session, TrainerSlot slot,
                                   std::function<void(const std::optional<TrainerView>&)> held_trainer,
                                   std::optional<std::uint8_t> signal_bars);
// The start-up forms of the monitor and shifter holds: the id "simulated"
// holds the simulated monitor at once; any other id is reconnected.
asio::awaitable<void> keep_heart_rate_monitor(DeviceSession& session, std::string id, std::string name,
                                              const DeviceEventEmitters& emitters);
asio::awaitable<void> keep_shifter(DeviceSession& session, std::string id, std::string name,
                                   const DeviceEventEmitters& emitters);

// Releases whatever trainer is held, disconnecting its link unless the held
// strap is the same device.
asio::awaitable<void> replace_trainer(DeviceSession& session);
asio::awaitable<void> release_held_trainer(DeviceSession& session, bool disconnect);
// The tail of a release, for keepers already taken out: stops their tasks,
// disconnects the link when asked, and emits held_trainer null.
asio::awaitable<void> release_trainer_keepers(TrainerKeepers released, bool disconnect);
// Whether releasing the monitor may disconnect it: not when it is the held trainer.
asio::awaitable<bool> heart_rate_disconnect_decision(DeviceSession& session);
asio::awaitable<void> release_heart_rate_monitor(DeviceSession& session, bool disconnect);
asio::awaitable<void> release_shifter(DeviceSession& session);

// ---------------------------------------------------------------- start-up

// Holds every remembered device and spawns its keeper tasks; a remembered
// simulated trainer is ignored. Writes nothing.
asio::awaitable<void> start_device_host(DeviceSession& session, DeviceEventEmitters emitters);
// Loads "devices.json" from `data_dir` into the session, then start_device_host.
asio::awaitable<void> load_and_start_devices(DeviceSession& session, std::filesystem::path data_dir,
                                             DeviceEventEmitters emitters, wire::FileOps* ops = nullptr);

}  // namespace kestrun::client
