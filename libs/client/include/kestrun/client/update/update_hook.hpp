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
#include <semaphore>
#include <string>
#include <string_view>
#include <utility>

#include "kestrun/client/ride/ride_session.hpp"
#include "kestrun/client/update/updater.hpp"
#include "kestrun/expected.hpp"
#include "kestrun/runtime/channels.hpp"
#include "kestrun/transport/http.hpp"
#include "kestrun/webshell/app.hpp"

namespace kestrun::client {

inline constexpr std::string_view UPDATE_STATE_EVENT = "update_state";
inline constexpr std::chrono::seconds UPDATE_INTERVAL{3600};
inline constexpr std::string_view UPDATER_TARGET = "kestrun_client::updater";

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

// Where the update step asks and downloads, and what it installs against.
struct UpdaterSettings {
  // The endpoint template, its {{current_version}}, {{target}}, {{arch}}
  // and {{bundle_type}} filled in before each check.
  std::string endpoint;
  // The Base64 text of the minisign public-key file packages must be signed for.
  std::string pubkey;
  // The running AppImage, which an install replaces; the package is
  // downloaded into its folder.
  std::optional<std::filesystem::path> appimage;
  // The largest package downloaded. None: the build's maximum.
  std::optional<std::uint64_t> package_max;
  // The requests' client; its clock is the one every wait of the update
  // task is on. No clock: the shared runtime's.
  transport::HttpRuntime http;
  // A stalled server must not hold the step permit for ever.
  std::chrono::milliseconds connect_timeout{30'000};
  transport::HttpLowSpeed low_speed{1, std::chrono::seconds(60)};
};

// Called with the new state on every change.
using UpdateStateEmitter = std::function<void(const UpdateState&)>;
// Starts the installed version in this process's place; it comes back only
// when it could not, with why.
using RestartHook = std::function<std::string()>;

class UpdaterHandle;

// The one update-step permit while held; given back when it goes.
class UpdatePermit {
 public:
  UpdatePermit(UpdatePermit&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  UpdatePermit& operator=(UpdatePermit&&) = delete;
  ~UpdatePermit();

 private:
  friend class UpdaterHandle;
  explicit UpdatePermit(UpdaterHandle* handle) : handle_(handle) {}
  UpdaterHandle* handle_;
};

// The application's update handle. Its state sits behind its own lock; the
// emitter is called outside it, in the order of the changes.
class UpdaterHandle {
 public:
  UpdaterHandle(bool enabled, std::chrono::seconds interval, std::optional<std::filesystem::path> update_dir,
                UpdateVersion current, runtime::WatchReceiver<bool> ride_running, UpdateStateEmitter emitter,
                RestartHook restart_hook, UpdaterSettings settings = {});
  UpdaterHandle(const UpdaterHandle&) = delete;
  UpdaterHandle& operator=(const UpdaterHandle&) = delete;

  bool enabled() const noexcept { return enabled_; }
  std::chrono::seconds interval() const noexcept { return interval_; }
  const std::optional<std::filesystem::path>& update_dir() const noexcept { return update_dir_; }
  const UpdateVersion& current_version() const noexcept { return current_; }
  const UpdaterSettings& settings() const noexcept { return settings_; }
  // A copy of the subscription to the ride session's ride-running watch.
  runtime::WatchReceiver<bool> ride_running() const;

  UpdateState state() const;
  // Stores the state, then hands it to the emitter.
  void set_state(UpdateState state);
  // A failed step: a warning "{step} failed" with its reason, then the
  // state failed {reason}.
  void report(std::string_view step, std::string_view reason);

  // The update-step permit, without waiting: none while another step holds it.
  std::optional<UpdatePermit> try_take_permit();

  // "a ride is on" while a ride runs, "no update is ready" unless the state
  // is ready, else the restart hook, which does not come back unless it
  // failed.
  kestrun::expected<void, std::string> restart();

  // One update step (run_update_step), not yet started; the handle must
  // outlive it.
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
  RestartHook restart_hook_;
  const UpdaterSettings settings_;
  std::binary_semaphore permit_{1};

  friend class UpdatePermit;
};

// The background update task: a step at once and then one every interval
// after the last ended, each once no ride is running. Ends at once while
// updates are off; else it never ends.
asio::awaitable<void> run_update_task(std::shared_ptr<UpdaterHandle> handle);

// Emits "update_state" with the state to every page; a failed emit is dropped.
UpdateStateEmitter update_state_closure(webshell::AppHandle app);

// Builds the handle (update folder: the application's cache folder +
// "update", none when it cannot be resolved; restart through the window
// shell's), starts run_update_task on the shared runtime, detached, and
// gives the handle back. Never fails.
std::shared_ptr<UpdaterHandle> start_update_hook(const webshell::AppHandle& app, RideSessionState& ride,
                                                 bool updater_enabled, UpdaterSettings settings = {});

// What check_for_update spawns and does not wait for: one check, to its end.
asio::awaitable<void> check_for_update_task(std::shared_ptr<UpdaterHandle> handle);

}  // namespace kestrun::client
