// The device commands of the devices room: choosing and forgetting the
// trainer, the heart-rate monitor and the shifter, the haptic names, the
// device search with its task, and the device report's export.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrun/client/devices/device_views.hpp"
#include "kestrun/client/base/page_events.hpp"
#include "kestrun/client/devices/devices.hpp"
#include "kestrun/client/ride/ride_session.hpp"
#include "kestrun/expected.hpp"
#include "kestrun/hardware/device_information.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/unions.hpp"

namespace kestrun::client {

inline constexpr std::string_view NO_TRAINER_PAIRED = "No trainer is paired — pair one in Devices to ride.";
inline constexpr std::string_view SHELL_TARGET = "kestrun_client::shell";

// ---------------------------------------------------------------- the trainer

// The trainer `id` picks from a fresh scan: the first entry with that id
// byte for byte, with `known` capabilities (none: not yet known).
expected<ConnectedTrainer, std::string> choose_trainer(
    std::string id, expected<std::vector<hardware::FoundTrainer>, std::string> scan,
    std::optional<TrainerCapabilities> known);

// Makes the trainer `id` the held one: refused while a ride drives the held
// trainer, found by a fresh scan, one connection attempt, then kept and
// remembered. Holds device_lock throughout.
asio::awaitable<expected<ConnectedTrainer, std::string>> connect_trainer(DeviceSession& session,
                                                                         DeviceEventEmitters emitters, std::string id);
// Releases the held trainer and forgets it; the not-remembered text, if any.
asio::awaitable<expected<std::optional<std::string>, std::string>> unpair_trainer(DeviceSession& session);

// ---------------------------------------------------------------- the heart-rate monitor

asio::awaitable<expected<PairedHeartRateMonitor, std::string>> pair_heart_rate_monitor(DeviceSession& session,
                                                                                       DeviceEventEmitters emitters,
                                                                                       std::string id);
asio::awaitable<std::optional<std::string>> unpair_heart_rate_monitor(DeviceSession& session);

// ---------------------------------------------------------------- the shifter and haptics

asio::awaitable<expected<PairedDevice, std::string>> pair_shifter(DeviceSession& session,
                                                                  DeviceEventEmitters emitters, std::string id);
asio::awaitable<std::optional<std::string>> unpair_shifter(DeviceSession& session);

enum class HapticKind : std::uint8_t {
  selection,
  impact_light,
  impact_medium,
  impact_heavy,
  impact_soft,
  impact_rigid,
  success,
  warning,
  error,
};
// "selection", "impact-light", … "error", matched byte for byte; anything
// else fails with "no haptic is called NAME", the name as given.
expected<HapticKind, std::string> parse_haptic_kind(std::string_view name);
// Checks the name: "no haptic is called NAME" when unknown. Drives nothing.
expected<void, std::string> haptic(std::string_view kind);

// ---------------------------------------------------------------- the device search

// "trainer", "heart_rate", "shifter", exactly.
std::optional<hardware::DeviceKind> parse_search_kind(std::string_view text);
// The note of a search that did not start.
std::string no_real_device_text(hardware::DeviceKind kind, std::string_view error);

// Starts the scan, then every 250 ms publishes the heard ids in `list` and
// emits "device_search" when the list changed, and once a second anyway;
// a scan that does not start clears `list`, emits once and ends.
asio::awaitable<void> device_search_task(hardware::DeviceKind kind, std::unique_ptr<SearchScan> search,
                                         std::optional<hardware::FoundDevice> held, PageEventSink sink,
                                         SharedSearchList list, runtime::Clock& clock);

// Stops the running search, of any kind, and starts one of `kind`.
asio::awaitable<expected<void, std::string>> start_device_search(DeviceSession& session, PageEventSink sink,
                                                                 std::string_view kind);
asio::awaitable<void> stop_device_search(DeviceSession& session);

// ---------------------------------------------------------------- the device report

struct ExportSaved {
  std::string path;
  static constexpr auto json = wire::record("ExportOutcome::Saved", wire::field("path", &ExportSaved::path));
  friend bool operator==(const ExportSaved&, const ExportSaved&) = default;
};
struct NothingToExport {
  friend bool operator==(const NothingToExport&, const NothingToExport&) = default;
};
struct ExportOutcome : std::variant<ExportSaved, NothingToExport> {
  using variant::variant;
  static constexpr auto json = wire::internally_tagged("ExportOutcome", "outcome", "saved", "nothing_to_export");
};

// "dovozudi-device-report-MANUFACTURER-MODEL.json", slugged.
std::string device_report_file_name(const hardware::TrainerIdentity& identity);

// Writes the trainer's report into `folder`: its path, none when no report
// is registered for the id, or the error text.
expected<std::optional<std::filesystem::path>, std::string> export_device_report(RideSessionState& state,
                                                                                 std::string_view trainer_id,
                                                                                 const std::filesystem::path& folder);

// ---------------------------------------------------------------- as the page calls them

// Each reaches the device host through the ride session (a session without
// one answers the missing-state text of the command) and answers its value
// or its error text; the event sink is the application's.
asio::awaitable<expected<ConnectedTrainer, std::string>> connect_trainer_command(RideSessionState& ride,
                                                                                 PageEventSink sink,
                                                                                 std::string id);
asio::awaitable<expected<std::optional<std::string>, std::string>> unpair_trainer_command(RideSessionState& ride);
asio::awaitable<expected<PairedHeartRateMonitor, std::string>> pair_heart_rate_monitor_command(
    RideSessionState& ride, PageEventSink sink, std::string id);
asio::awaitable<expected<std::optional<std::string>, std::string>> unpair_heart_rate_monitor_command(
    RideSessionState& ride);
asio::awaitable<expected<PairedDevice, std::string>> pair_shifter_command(RideSessionState& ride,
                                                                          PageEventSink sink, std::string id);
asio::awaitable<expected<std::optional<std::string>, std::string>> unpair_shifter_command(RideSessionState& ride);
asio::awaitable<expected<void, std::string>> start_device_search_command(RideSessionState& ride,
                                                                         PageEventSink sink, std::string kind);
asio::awaitable<expected<void, std::string>> stop_device_search_command(RideSessionState& ride);
// The trainer's report saved into the Downloads folder, or nothing to export.
expected<ExportOutcome, std::string> export_device_report_command(RideSessionState& ride,
                                                                  std::string_view trainer_id);

}  // namespace kestrun::client
