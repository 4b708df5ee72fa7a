/*
 * Holds the state that all listeners share and answers each request against it under one mutex.
 * serve() looks for a scripted rule first, falls back to the service's own answer, logs the
 * exchange and saves the kept state; control() works on the same state under the same lock. The
 * waits of replies being sent use a second mutex, so a slow reply does not hold up other requests
 * and shut_down() can wake it at once.
 */
#include "services/services.hpp"

#include <algorithm>

#include "kestrun/runtime/log.hpp"
#include "services/codec.hpp"
#include "services/control.hpp"
#include "services/directory.hpp"
#include "services/hosts.hpp"
#include "services/keep.hpp"
#include "services/operations.hpp"
#include "services/signin.hpp"

namespace kestrun::services {

Services::Services(Config config, Clock clock) : clock_(std::move(clock)) {
  state_.config = std::move(config);
  state_.signing_key = random_token(32);
  seed_filmed_routes(state_, clock_());
}

expected<void, std::string> Services::keep_in(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  if (auto loaded = load_kept(state_, path); !loaded) return loaded;
  // The kept accounts replace the first ones, seeded routes and all.
  seed_filmed_routes(state_, clock_());
  // Set only after a successful load: if loading fails, keep_ stays empty and save_kept() will not
  // write over that path.
  keep_ = path;
  return {};
}

// The callers hold mutex_. A failed write is only logged, so the request still gets its answer.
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

namespace {

Reply own_answer(State& state, Service service, const Incoming& in, std::int64_t now) {
  switch (service) {
    case Service::directory: return answer_directory(state, in, now);
    case Service::signin: return answer_signin(state, in, now);
    case Service::tellbox: return answer_tellbox(in);
    case Service::footfall: return answer_footfall(state, in);
    case Service::pieces: return answer_pieces(state, in);
    case Service::video: return answer_video(state, in, now);
    case Service::updates: return answer_updates(state, in);
  }
  // Reached only by a value outside the enumeration.
  return error_reply(500, "no such service");
}

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Reply Services::serve(Service service, const Incoming& in) {
  const std::int64_t now = clock_();
  std::lock_guard lock(mutex_);
  std::optional<Reply> reply = state_.script.match(service, in.method, in.path);
  if (!reply) {
    reply = own_answer(state_, service, in, now);
  } else if (reply->own_answer) {
    // The rule changes only how the answer travels: status, headers and body come from the
    // service, timing and drop from the rule. The request therefore still has its usual effect on
    // the state.
    Reply own = own_answer(state_, service, in, now);
    own.delay_ms = reply->delay_ms;
    own.stall_ms = reply->stall_ms;
    own.drop = reply->drop;
    // Without a chunk size in the rule, the service's own chunking stays.
    if (reply->chunk_bytes > 0) {
      own.chunk_bytes = reply->chunk_bytes;
      own.pause_ms = reply->pause_ms;
    }
    reply = std::move(own);
  }
  // A media host answers a page of any origin, scripted answers too.
  if (service == Service::video &&
      std::none_of(reply->headers.begin(), reply->headers.end(),
                   [](const auto& header) { return same_header_name(header.first, "Access-Control-Allow-Origin"); })) {
    reply->headers.emplace_back("Access-Control-Allow-Origin", "*");
  }
  // Logged before anything is sent, so a reply that is later dropped or cut short appears with its
  // intended status.
  LogEntry entry{service, now, wall_ms(), in.method, in.path, in.query, in.headers, in.body, reply->status};
  entry.body_as_digest = service == Service::pieces && in.method == "PUT";
  state_.log.push_back(std::move(entry));
  save_kept();
  return std::move(*reply);
}

// Requests other than piece PUTs leave services_ null, and the destructor then does nothing; each
// increment has exactly one decrement.
Services::InFlight::InFlight(Services& services, Service service, std::string_view method) {
  if (service != Service::pieces || method != "PUT") return;
  services_ = &services;
  std::lock_guard lock(services.mutex_);
  ++services.puts_in_flight_;
  services.state_.most_puts_in_flight = std::max(services.state_.most_puts_in_flight, services.puts_in_flight_);
}

Services::InFlight::~InFlight() {
  if (services_ == nullptr) return;
  std::lock_guard lock(services_->mutex_);
  --services_->puts_in_flight_;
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
  // wait_for() returns the predicate's value: false after the full time, true once stopping. The
  // negation makes true mean that the caller may go on.
  return !stop_changed_.wait_for(lock, ms, [this] { return stopping_; });
}

void Services::shut_down() {
  {
    // The flag changes under the lock, so a waiter that has just tested it cannot miss the
    // wake-up. It is not reset, and later pauses return false at once.
    std::lock_guard lock(stop_mutex_);
    stopping_ = true;
  }
  stop_changed_.notify_all();
}

}  // namespace kestrun::services
