#include "services/services.hpp"

#include "kestrun/runtime/log.hpp"
#include "services/codec.hpp"
#include "services/control.hpp"
#include "services/directory.hpp"
#include "services/keep.hpp"
#include "services/signin.hpp"

namespace kestrun::services {

Services::Services(Config config, Clock clock) : clock_(std::move(clock)) {
  state_.config = std::move(config);
  state_.signing_key = random_token(32);
}

expected<void, std::string> Services::keep_in(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  if (auto loaded = load_kept(state_, path); !loaded) return loaded;
  keep_ = path;
  return {};
}

void Services::save_kept() {
  if (keep_.empty()) return;
  if (auto saved = services::save_kept(state_, keep_); !saved) {
    log::warn("kestrun_services", "the kept state was not written", {{"error", saved.error()}});
  }
}

std::int64_t Services::system_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Reply Services::serve(Service service, const Incoming& in) {
  const std::int64_t now = clock_();
  std::lock_guard lock(mutex_);
  std::optional<Reply> reply = state_.script.match(service, in.method, in.path);
  if (!reply) {
    switch (service) {
      case Service::directory: reply = answer_directory(state_, in, now); break;
      case Service::signin: reply = answer_signin(state_, in, now); break;
      case Service::tellbox: reply = answer_tellbox(in); break;
      case Service::footfall: reply = answer_footfall(state_, in); break;
    }
  }
  state_.log.push_back(LogEntry{service, in.method, in.path, in.query, in.headers, in.body, reply->status});
  save_kept();
  return std::move(*reply);
}

Reply Services::control(const Incoming& in) {
  const std::int64_t now = clock_();
  std::lock_guard lock(mutex_);
  Reply reply = answer_control(state_, in, now);
  save_kept();
  return reply;
}

bool Services::pause(std::chrono::milliseconds ms) {
  std::unique_lock lock(stop_mutex_);
  return !stop_changed_.wait_for(lock, ms, [this] { return stopping_; });
}

void Services::shut_down() {
  {
    std::lock_guard lock(stop_mutex_);
    stopping_ = true;
  }
  stop_changed_.notify_all();
}

}  // namespace kestrun::services
