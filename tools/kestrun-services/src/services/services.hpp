// The stand-in's one shared object: every service's requests and the
// control API's go through it, under one lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <mutex>

#include "kestrun/expected.hpp"
#include "services/exchange.hpp"
#include "services/state.hpp"

namespace kestrun::services {

class Services {
 public:
  using Clock = std::function<std::int64_t()>;  // whole seconds since the epoch

  explicit Services(Config config, Clock clock = system_seconds);

  // Takes what an earlier run kept in `path` and keeps this run's accounts
  // and refresh tokens there after every request.
  expected<void, std::string> keep_in(const std::filesystem::path& path);

  // A service's request: a scripted rule's reply if one matches, else the
  // service's own. Logged with the status it gets.
  Reply serve(Service service, const Incoming& in);
  // A request of the control API; not logged.
  Reply control(const Incoming& in);

  // Counts a request from its arrival to the end of its answer; the log
  // keeps the most piece PUTs that were under way at once.
  class InFlight {
   public:
    InFlight(Services& services, Service service, std::string_view method);
    ~InFlight();
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

   private:
    Services* services_ = nullptr;  // null: not counted
  };

  // Waits `ms`, or less when shutting down; false then.
  bool pause(std::chrono::milliseconds ms);
  void shut_down();

  static std::int64_t system_seconds();

 private:
  void save_kept();

  Clock clock_;
  std::mutex mutex_;
  State state_;
  std::filesystem::path keep_;
  int puts_in_flight_ = 0;  // under mutex_
  std::mutex stop_mutex_;
  std::condition_variable stop_changed_;
  bool stopping_ = false;
};

}  // namespace kestrun::services
