// The operations that reach the hardware, replaceable as one object.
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
#include "kestrun/client/devices/search_list.hpp"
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

// ---------------------------------------------------------------- the hardware

// One attempt at the trainer `id`: a running trainer session, or the text.
using TrainerSessionStarter =
    std::function<asio::awaitable<expected<std::shared_ptr<hardware::FtmsTrainer>, std::string>>(std::string id)>;
// A fresh 5 s scan for trainers.
using TrainerScanner =
    std::function<asio::awaitable<expected<std::vector<hardware::FoundTrainer>, std::string>>()>;
using HeartRateConnector =
    std::function<asio::awaitable<expected<std::shared_ptr<hardware::HeartRateMonitor>, std::string>>(std::string id)>;
using ShifterConnector =
    std::function<asio::awaitable<expected<std::shared_ptr<hardware::Shifter>, std::string>>(std::string id)>;

// One kind's search: its scan, started once, and what it heard lately.
class SearchScan {
 public:
  virtual ~SearchScan() = default;
  // Starts the scan; the stack's text when it cannot.
  virtual asio::awaitable<expected<void, std::string>> start() = 0;
  // The devices heard in the 10 s before `now`, in first-heard order.
  virtual std::vector<hardware::FoundDevice> snapshot(runtime::Instant now) const = 0;
};
// A kind's search, not yet started; dropping it stops its scan.
using DeviceSearchMaker = std::function<std::unique_ptr<SearchScan>(hardware::DeviceKind kind)>;

struct DeviceOperations {
  TrainerSessionStarter start_trainer_session;
  TrainerScanner scan_for_trainers;
  HeartRateConnector pair_heart_rate_strap;
  ShifterConnector pair_click_shifter;
  DeviceSearchMaker new_device_search;
};

inline constexpr runtime::Duration TRAINER_SCAN_TIME = std::chrono::seconds(5);

// The five over `central`; the tasks they start run on the caller's executor.
DeviceOperations bluetooth_device_operations(std::shared_ptr<hardware::Central> central, runtime::Clock& clock);

}  // namespace kestrun::client
