// Events pushed to the page: the interface the core emits through, and a
// recording stand-in for tests of code that emits.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/wire/value.hpp"

namespace kestrun::webshell {

// The file-drop event: payload {"paths": [text]}.
inline constexpr std::string_view drag_drop_event = "dovozudi://drag-drop";

// Events on their way to the main thread, in emit order, from any thread.
// Those emitted before the main thread takes them go in one turn of its
// loop: at 20 snapshots a second, a wake-up per event is what costs.
class EventOutbox {
 public:
  struct Pending {
    std::string event;
    std::string script;
  };

  // True when the outbox was empty: the caller schedules the one take.
  bool put(std::string event, std::string script);
  std::vector<Pending> take();

 private:
  std::mutex mutex_;
  std::vector<Pending> pending_;
};

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Safe from any thread; reaches the listeners of the application's page,
  // or nobody when it has none.
  virtual void emit(std::string_view event, const wire::Value& payload) const = 0;
};

// Keeps every event, in order, from any thread.
class RecordingEvents final : public EventSink {
 public:
  struct Event {
    std::string name;
    wire::Value payload;
    friend bool operator==(const Event&, const Event&) = default;
  };

  void emit(std::string_view event, const wire::Value& payload) const override;
  std::vector<Event> events() const;
  // The payloads of one event, in order.
  std::vector<wire::Value> payloads(std::string_view event) const;

 private:
  mutable std::mutex mutex_;
  mutable std::vector<Event> events_;
};

}  // namespace kestrun::webshell
