// The updater's attachment to the application: the shared update handle
// that setup registers first, the background task it starts, the event
// "update_state" that carries every change to the page, and the task that
// check_for_update starts.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kestrun/client/update/updater.hpp"
#include "kestrun/client/ride/ride_session.hpp"
#include "kestrun/runtime/channels.hpp"
#include "kestrun/webshell/app.hpp"

namespace kestrun::client {

inline constexpr std::string_view UPDATE_STATE_EVENT = "update_state";
inline constexpr std::chrono::seconds UPDATE_INTERVAL{3600};

// The application's version by its parts; pre-release and build are empty
// when the version has none.
struct UpdateVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;
  std::string build;

  friend bool operator==(const UpdateVersion&, const UpdateVersion&) = default;
};

// "1.2.3", "1.2.3-beta.1", "1.2.3+abc"; none for anything else.
std::optional<UpdateVersion> parse_update_version(std::string_view text);
// This build's own version.
UpdateVersion current_update_version();

// Called with the new state on every change.
using UpdateStateEmitter = std::function<void(const UpdateState&)>;

// The application's update handle. Its state sits behind its own lock; the
// emitter is called outside it, in the order of the changes.
class UpdaterHandle {
 public:
  UpdaterHandle(bool enabled, std::chrono::seconds interval, std::optional<std::filesystem::path> update_dir,
                UpdateVersion current, runtime::WatchReceiver<bool> ride_running, UpdateStateEmitter emitter);
  UpdaterHandle(const UpdaterHandle&) = delete;
  UpdaterHandle& operator=(const UpdaterHandle&) = delete;

  bool enabled() const noexcept { return enabled_; }
  std::chrono::seconds interval() const noexcept { return interval_; }
  const std::optional<std::filesystem::path>& update_dir() const noexcept { return update_dir_; }
  const UpdateVersion& current_version() const noexcept { return current_; }
  // A copy of the subscription to the ride session's ride-running watch.
  runtime::WatchReceiver<bool> ride_running() const;

  UpdateState state() const;
  // Stores the state, then hands it to the emitter.
  void set_state(UpdateState state);

  // A fresh update check each call. Without updates it does nothing; the
  // check's own steps come with the updater.
  asio::awaitable<void> check();

 private:
  const bool enabled_;
  const std::chrono::seconds interval_;
  const std::optional<std::filesystem::path> update_dir_;
  const UpdateVersion current_;
  mutable std::mutex mutex_;
  runtime::WatchReceiver<bool> ride_running_;  // guarded by mutex_
  UpdateState state_;                          // guarded by mutex_
  UpdateStateEmitter emitter_;
  std::mutex emit_mutex_;  // keeps the emits in the order of the changes
};

// The background update task; ends at once while updates are off.
asio::awaitable<void> run_update_task(std::shared_ptr<UpdaterHandle> handle);

// Emits "update_state" with the state to every page; a failed emit is dropped.
UpdateStateEmitter update_state_closure(webshell::AppHandle app);

// Builds the handle (update folder: the application's cache folder +
// "update", none when it cannot be resolved), starts run_update_task on the
// shared runtime, detached, and gives the handle back. Never fails.
std::shared_ptr<UpdaterHandle> start_update_hook(const webshell::AppHandle& app, RideSessionState& ride,
                                                 bool updater_enabled);

// What check_for_update spawns and does not wait for: one check, to its end.
asio::awaitable<void> check_for_update_task(std::shared_ptr<UpdaterHandle> handle);

}  // namespace kestrun::client
