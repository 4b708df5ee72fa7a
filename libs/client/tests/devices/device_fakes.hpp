// What the device session tests share: a single-threaded io_context on a
// virtual clock, a recording event sink, and stand-ins for the hardware
// operations and the connected strap and shifter.
#pragma once

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kestrun/client/devices/devices.hpp"
#include "kestrun/client/base/page_events.hpp"
#include "kestrun/runtime/clock.hpp"
#include "kestrun/runtime/runtime.hpp"

namespace kestrun::client::device_fakes {

using namespace std::chrono_literals;

// Reads in binary so the bytes come back unchanged and can be compared with the text a test wrote.
// A path that cannot be opened gives an empty string, not an exception.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Every event delivered, in order, as name and JSON.
class RecordingSink {
 public:
  struct Event {
    std::string name;
    std::string json;
    friend bool operator==(const Event&, const Event&) = default;
  };

  // The returned function keeps a pointer to this recorder, so the recorder must outlive every
  // emitter built on it. Name and JSON arrive as views and are copied before they are stored.
  PageEventSink sink() {
    return [this](std::string_view name, std::string_view json) -> kestrun::expected<void, std::string> {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(name), std::string(json)});
      return {};
    };
  }
  // Gives a copy taken under the lock, so a caller can walk it while further events arrive.
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Filters the copy from events(), which takes the mutex itself. Holding the mutex here as well
  // would lock it twice on one thread, which std::mutex does not allow.
  std::vector<std::string> of(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (e.name == name) out.push_back(e.json);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// Connection attempts: when each came and what it answered.
template <class T>
struct Attempts {
  std::vector<runtime::Instant> at;
  std::vector<std::string> ids;
  // The default is larger than any test reaches, so every attempt fails and `make` may stay empty.
  // A test that lowers it must set `make` first: with 1, the first attempt fails and the second
  // calls `make`.
  int fail_first = 1 << 30;  // attempts that fail before one succeeds
  std::function<T()> make;   // what a success gives
};

// The parameters are taken by value because they live in the coroutine frame until it ends. The
// attempt is logged before it is judged, so the size already counts it: with fail_first at 1,
// sizes 1 and 2 give a failure and then a success.
template <class T>
asio::awaitable<expected<T, std::string>> attempt(std::shared_ptr<Attempts<T>> attempts, std::string id,
                                                  runtime::Clock* clock) {
  attempts->at.push_back(clock->now());
  attempts->ids.push_back(id);
  if (static_cast<int>(attempts->at.size()) <= attempts->fail_first) {
    co_return unexpected("could not connect \"" + id + "\"");
  }
  co_return attempts->make();
}

// Test and session share one Attempts record, so a test can read the log or change the outcome
// while the session runs. The clock is held by pointer and must outlive the returned function.
template <class T>
std::function<asio::awaitable<expected<T, std::string>>(std::string)> connector(std::shared_ptr<Attempts<T>> attempts,
                                                                                runtime::Clock& clock) {
  runtime::Clock* time = &clock;
  return [attempts, time](std::string id) { return attempt<T>(attempts, std::move(id), time); };
}

// A strap whose link state the test sets.
class FakeStrap final : public hardware::HeartRateMonitor {
 public:
  explicit FakeStrap(std::string name = "HRM-Pro 42")
      : name_(std::move(name)), readings_(runtime::Broadcast<hardware::HeartRateReading>::channel(64).first) {}

  hardware::HeartRateReceiver subscribe() const override { return readings_.subscribe(); }
  hardware::LinkState state() const override { return state_.load(); }
  std::string name() const override { return name_; }
  // The count rises when the awaitable is run, not when it is created, so it shows that the caller
  // awaited it.
  asio::awaitable<void> disconnect() override {
    ++disconnects;
    state_.store(hardware::LinkState::Disconnected);
    co_return;
  }

  // Changes the stored state and sends nothing on the reading channel. Tests therefore move the
  // clock on afterwards, to let the watch come round and see it.
  void set_state(hardware::LinkState state) { state_.store(state); }
  void send(std::optional<std::uint8_t> bpm) { readings_.send(hardware::HeartRateReading{bpm}); }

  int disconnects = 0;

 private:
  std::string name_;
  hardware::LinkStateCell state_{hardware::LinkState::Connected};
  hardware::HeartRateSender readings_;
};

// The battery level can be learned in two ways here, by asking battery_pct() or from an event.
// Unlike the strap, disconnect() leaves the link state as it was and just counts the call.
class FakeShifter final : public hardware::Shifter {
 public:
  explicit FakeShifter(std::string name = "Zwift Click (right)")
      : name_(std::move(name)), events_(runtime::Broadcast<hardware::ShifterEvent>::channel(64).first) {}

  hardware::ShifterEventReceiver subscribe() const override { return events_.subscribe(); }
  hardware::LinkState state() const override { return state_.load(); }
  std::optional<std::uint8_t> battery_pct() const override {
    std::lock_guard lock(mutex_);
    return battery_;
  }
  std::string name() const override { return name_; }
  asio::awaitable<void> disconnect() override {
    ++disconnects;
    co_return;
  }

  void set_state(hardware::LinkState state) { state_.store(state); }
  // The level is stored before the event goes out, so a receiver that reacts by calling
  // battery_pct() finds the new value. The inner block drops the mutex before the send.
  void set_battery(std::uint8_t level) {
    {
      std::lock_guard lock(mutex_);
      battery_ = level;
    }
    events_.send(hardware::ShifterEvent::battery(level));
  }
  void press(hardware::Shift shift) { events_.send(hardware::ShifterEvent::press(static_cast<std::uint8_t>(shift))); }

  int disconnects = 0;

 private:
  std::string name_;
  hardware::LinkStateCell state_{hardware::LinkState::Connected};
  mutable std::mutex mutex_;
  std::optional<std::uint8_t> battery_;
  hardware::ShifterEventSender events_;
};

// A trainer session with no link: the test sets its state and sends readings.
inline std::shared_ptr<hardware::FtmsTrainer> fake_trainer(hardware::LinkState state,
                                                           std::optional<std::string> advertised = std::nullopt) {
  auto trainer = std::make_shared<hardware::FtmsTrainer>();
  trainer->link_state()->store(state);
  // Facts are guarded by the cell's own mutex, so the name is written under it even during set-up.
  std::lock_guard lock(trainer->facts_cell()->mutex);
  trainer->facts_cell()->facts.advertised_name = std::move(advertised);
  return trainer;
}

// One io_context driven by the test thread, on virtual time.
struct VirtualRuntime {
  asio::io_context io;
  // Built from `io`, so it has to be declared after it.
  runtime::VirtualClock clock{io};

  // Moves time on in 10 ms steps, so each timer wakes at its own time.
  void advance(runtime::Duration span) {
    // A span that is not a multiple of 10 ms is rounded up: 25 ms moves the clock by 30 ms. A zero
    // span does nothing.
    for (runtime::Duration spent{}; spent < span; spent += 10ms) clock.advance(10ms);
  }
  void settle() { runtime::run_until_idle(io); }

  // Runs `body` to its end within `limit` of virtual time.
  template <class T>
  T run(asio::awaitable<T> body, runtime::Duration limit = 10s) {
    // A body that needs no timer finishes in the settle() below without the clock moving.
    auto task = runtime::spawn(io.get_executor(), std::move(body));
    settle();
    for (runtime::Duration spent{}; !task.is_finished() && spent < limit; spent += 10ms) clock.advance(10ms);
    if (!task.is_finished()) throw std::runtime_error("still running after the limit");
    // Joined once the task is known to be finished: this thread also drives the io_context, so an
    // earlier join would wait for work that nobody runs.
    auto out = task.blocking_join();
    if (!out) throw std::runtime_error(out.error().text());
    if constexpr (!std::is_void_v<T>) return std::move(*out);
  }
};

}  // namespace kestrun::client::device_fakes
