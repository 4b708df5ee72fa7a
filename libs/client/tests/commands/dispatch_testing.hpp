// Calls through the dispatcher as the bridge makes them, with each call's
// answer waited for on the test's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <ostream>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "kestrun/client/commands/dispatch.hpp"
#include "kestrun/webshell/call.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/value.hpp"

namespace kestrun::webshell {
// What a failed comparison shows of an answer.
inline void PrintTo(const Answer& answer, std::ostream* out) {
  *out << (answer.kind == Answer::Kind::Error ? "error " : "value ") << wire::to_json_text(answer.value);
}
}  // namespace kestrun::webshell

namespace kestrun::client::testing {

// One call's answer and the thread that gave it.
struct Waiter {
  // Guards both `got` and `on`, since the answer may be given on another thread than the one that
  // waits.
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<webshell::Answer> got;
  std::thread::id on;
  // The predicate is checked before sleeping, so an answer that came before this call is returned
  // at once. After 20 seconds without one, the result is the error "no answer", so a lost reply
  // fails a comparison instead of hanging the run. The answer is copied out, which lets a second
  // wait return it again.
  webshell::Answer wait() {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return got.has_value(); });
    return got.value_or(webshell::Answer::of_error(wire::Value("no answer")));
  }
};

struct Dispatched {
  bool taken = false;
  std::shared_ptr<Waiter> waiter;
  webshell::Answer wait() { return waiter->wait(); }
};

inline Dispatched call(const webshell::AppHandle& app, std::string name,
                       webshell::Payload payload = wire::Value::object()) {
  auto waiter = std::make_shared<Waiter>();
  // The closure shares ownership of the waiter, so an answer arriving after the wait has timed
  // out, or after the `Dispatched` is gone, still writes to live memory. `name` is copied, not
  // moved, because the call and its reply both need it.
  webshell::Call c{name, std::move(payload), "main", webshell::Reply(name, [waiter](webshell::Answer a) {
                     std::lock_guard lock(waiter->mutex);
                     waiter->got = std::move(a);
                     waiter->on = std::this_thread::get_id();
                     waiter->changed.notify_all();
                   })};
  bool taken = dispatch_command(app, c);
  return {taken, waiter};
}

inline wire::Value object(std::initializer_list<std::pair<std::string, wire::Value>> entries) {
  wire::Value out = wire::Value::object();
  for (const auto& [key, value] : entries) out.insert(key, value);
  return out;
}

inline webshell::Answer error(std::string text) { return webshell::Answer::of_error(wire::Value(std::move(text))); }

}  // namespace kestrun::client::testing
