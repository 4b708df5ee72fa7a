// The recording event sink.
#include "kestrun/webshell/events.hpp"

#include <utility>

namespace kestrun::webshell {

// Collects events under a mutex, so that threads can add while another reads. put returns true
// only for the event that starts a new batch, and take empties the batch, so the first put after
// it returns true again.
bool EventOutbox::put(std::string event, std::string script) {
  std::lock_guard lock(mutex_);
  pending_.push_back({std::move(event), std::move(script)});
  return pending_.size() == 1;
}

std::vector<EventOutbox::Pending> EventOutbox::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(pending_, {});
}

void RecordingEvents::emit(std::string_view event, const wire::Value& payload) const {
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(event), payload});
}

std::vector<RecordingEvents::Event> RecordingEvents::events() const {
  std::lock_guard lock(mutex_);
  // Returned as a copy, so the caller can walk it while other threads go on emitting.
  return events_;
}

std::vector<wire::Value> RecordingEvents::payloads(std::string_view event) const {
  std::lock_guard lock(mutex_);
  std::vector<wire::Value> out;
  for (const auto& e : events_) {
    if (e.name == event) out.push_back(e.payload);
  }
  return out;
}

}  // namespace kestrun::webshell
