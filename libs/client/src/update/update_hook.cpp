// The update handle, its hook at start-up and the check task.
#include "kestrun/client/update/update_hook.hpp"

#include <charconv>
#include <utility>

#include "kestrun/runtime/runtime.hpp"
#include "kestrun/version.hpp"
#include "kestrun/wire/record.hpp"

namespace kestrun::client {

namespace {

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

std::optional<UpdateVersion> parse_update_version(std::string_view text) {
  UpdateVersion version;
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
                             runtime::WatchReceiver<bool> ride_running, UpdateStateEmitter emitter)
    : enabled_(enabled),
      interval_(interval),
      update_dir_(std::move(update_dir)),
      current_(std::move(current)),
      ride_running_(std::move(ride_running)),
      state_(first_state(enabled)),
      emitter_(std::move(emitter)) {}

runtime::WatchReceiver<bool> UpdaterHandle::ride_running() const {
  std::lock_guard lock(mutex_);
  return ride_running_;
}

UpdateState UpdaterHandle::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void UpdaterHandle::set_state(UpdateState state) {
  std::lock_guard order(emit_mutex_);
  {
    std::lock_guard lock(mutex_);
    state_ = state;
  }
  if (emitter_) emitter_(state);
}

asio::awaitable<void> UpdaterHandle::check() {
  // Nothing to check for while updates are off; the check of an enabled
  // updater is the updater's own.
  co_return;
}

asio::awaitable<void> run_update_task(std::shared_ptr<UpdaterHandle> handle) {
  if (!handle->enabled()) co_return;
  // The updater's periodic checks take their place here.
  co_return;
}

UpdateStateEmitter update_state_closure(webshell::AppHandle app) {
  return [app = std::move(app)](const UpdateState& state) {
    app.emit(UPDATE_STATE_EVENT, wire::to_value(state));
  };
}

std::shared_ptr<UpdaterHandle> start_update_hook(const webshell::AppHandle& app, RideSessionState& ride,
                                                 bool updater_enabled) {
  webshell::AppHandle for_emitter = app;
  std::optional<std::filesystem::path> update_dir;
  if (auto cache = app.paths().app_cache_dir()) update_dir = *cache / "update";
  auto handle = std::make_shared<UpdaterHandle>(updater_enabled, UPDATE_INTERVAL, std::move(update_dir),
                                                current_update_version(), ride.ride_running.subscribe(),
                                                update_state_closure(std::move(for_emitter)));
  runtime::Runtime::shared().spawn(run_update_task(handle)).detach();
  return handle;
}

asio::awaitable<void> check_for_update_task(std::shared_ptr<UpdaterHandle> handle) {
  auto check = handle->check();
  co_await std::move(check);
}

}  // namespace kestrun::client
