// The update handle, its hook at start-up and the check task.
#include "kestrun/client/update/update_hook.hpp"

#include <charconv>
#include <utility>
#include <variant>

#include "kestrun/client/update/check.hpp"
#include "kestrun/runtime/log.hpp"
#include "kestrun/runtime/runtime.hpp"
#include "kestrun/version.hpp"
#include "kestrun/wire/record.hpp"

namespace kestrun::client {

namespace {

// Reads one numeric part in decimal. "0" and "10" pass, while an empty text and a leading zero
// such as "01" are refused. from_chars stops at the first character that is no digit, so the end
// check is what refuses "3x", and a number past 64 bits comes back as an error rather than
// wrapped.
std::optional<std::uint64_t> number_part(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

UpdateState first_state(bool enabled) {
  if (enabled) return UpdateIdle{};
  return UpdateUnavailable{};
}

}  // namespace

// Splits from the outside in: build, then pre-release, then the three numbers. "1.2.3-rc.1+5"
// gives build "5", pre "rc.1" and then 1, 2 and 3. A mark with nothing after it, as in "1.2.3-",
// makes the whole text invalid.
std::optional<UpdateVersion> parse_update_version(std::string_view text) {
  UpdateVersion version;
  // The plus is cut first because a build may hold a dash: "1.2.3+a-b" has build "a-b" and no
  // pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    version.build = std::string(text.substr(plus + 1));
    if (version.build.empty()) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    version.pre = std::string(text.substr(dash + 1));
    if (version.pre.empty()) return std::nullopt;
    text = text.substr(0, dash);
  }
  const auto first_dot = text.find('.');
  if (first_dot == std::string_view::npos) return std::nullopt;
  const auto second_dot = text.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos) return std::nullopt;
  auto major = number_part(text.substr(0, first_dot));
  auto minor = number_part(text.substr(first_dot + 1, second_dot - first_dot - 1));
  auto patch = number_part(text.substr(second_dot + 1));
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

UpdateVersion current_update_version() {
  // The project's own declaration, checked by the tests.
  return parse_update_version(kestrun::version).value_or(UpdateVersion{});
}

UpdaterHandle::UpdaterHandle(bool enabled, std::chrono::seconds interval,
                             std::optional<std::filesystem::path> update_dir, UpdateVersion current,
                             runtime::WatchReceiver<bool> ride_running, UpdateStateEmitter emitter,
                             RestartHook restart_hook, UpdaterSettings settings)
    : enabled_(enabled),
      interval_(interval),
      update_dir_(std::move(update_dir)),
      current_(std::move(current)),
      ride_running_(std::move(ride_running)),
      state_(first_state(enabled)),
      emitter_(std::move(emitter)),
      restart_hook_(std::move(restart_hook)),
      settings_(std::move(settings)) {}

// Gives the slot taken by try_take_permit back. A permit with a null handle_ holds no slot and
// must not release one.
UpdatePermit::~UpdatePermit() {
  if (handle_ != nullptr) handle_->permit_.release();
}

runtime::WatchReceiver<bool> UpdaterHandle::ride_running() const {
  std::lock_guard lock(mutex_);
  return ride_running_;
}

UpdateState UpdaterHandle::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// emit_mutex_ is held over both the store and the emit, so listeners hear states in the order they
// were stored. mutex_ is released before the emitter runs, so the emitter can call state() without
// waiting on this thread.
void UpdaterHandle::set_state(UpdateState state) {
  std::lock_guard order(emit_mutex_);
  {
    std::lock_guard lock(mutex_);
    state_ = state;
  }
  if (emitter_) emitter_(state);
}

void UpdaterHandle::report(std::string_view step, std::string_view reason) {
  log::warn(UPDATER_TARGET, std::string(step) + " failed", {{"reason", reason}});
  set_state(UpdateFailed{std::string(reason)});
}

// Does not wait: if the slot is taken, the caller gets nothing and should leave the work to the
// holder.
std::optional<UpdatePermit> UpdaterHandle::try_take_permit() {
  if (!permit_.try_acquire()) return std::nullopt;
  return UpdatePermit(this);
}

// Each path returns an error, since a restart that works does not come back here. The ride is
// asked about first, so a running ride is the reason given even when no update is ready.
kestrun::expected<void, std::string> UpdaterHandle::restart() {
  {
    std::lock_guard lock(mutex_);
    if (*ride_running_.borrow()) return kestrun::unexpected(std::string("a ride is on"));
    if (!std::holds_alternative<UpdateReady>(state_)) return kestrun::unexpected(std::string("no update is ready"));
  }
  // Outside the lock: a restart that comes back leaves the handle usable.
  if (!restart_hook_) return kestrun::unexpected(std::string("restarting: the application cannot restart itself"));
  return kestrun::unexpected(restart_hook_());
}

asio::awaitable<void> UpdaterHandle::check() { return run_update_step(*this); }

// The closure owns its own app handle, so it stays usable after the caller's is gone.
UpdateStateEmitter update_state_closure(webshell::AppHandle app) {
  return [app = std::move(app)](const UpdateState& state) {
    app.emit(UPDATE_STATE_EVENT, wire::to_value(state));
  };
}

std::shared_ptr<UpdaterHandle> start_update_hook(const webshell::AppHandle& app, RideSessionState& ride,
                                                 bool updater_enabled, UpdaterSettings settings) {
  webshell::AppHandle for_emitter = app;
  std::optional<std::filesystem::path> update_dir;
  // Without a cache folder update_dir stays empty, and the handle is still made.
  if (auto cache = app.paths().app_cache_dir()) update_dir = *cache / "update";
  auto handle = std::make_shared<UpdaterHandle>(updater_enabled, UPDATE_INTERVAL, std::move(update_dir),
                                                current_update_version(), ride.ride_running.subscribe(),
                                                update_state_closure(std::move(for_emitter)),
                                                [app] { return app.restart(); }, std::move(settings));
  // A task that would end at once is not started: one still queued when the
  // process ends would keep the handle (and the window's core) for good.
  if (handle->enabled()) runtime::Runtime::shared().spawn(run_update_task(handle)).detach();
  return handle;
}

// The task holds the shared pointer as its parameter, which keeps the handle alive while check()
// works on a plain reference to it.
asio::awaitable<void> check_for_update_task(std::shared_ptr<UpdaterHandle> handle) {
  auto check = handle->check();
  co_await std::move(check);
}

}  // namespace kestrun::client
