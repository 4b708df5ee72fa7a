// The reply slot that answers the page once, and the texts of refused calls.
#include "kestrun/webshell/call.hpp"

#include <mutex>

namespace kestrun::webshell {

struct Reply::Slot {
  std::string name;
  std::mutex mutex;
  Sink sink;  // empty once answered

  // Takes the sink for the one answer; empty when it was taken already.
  Sink take() {
    std::lock_guard lock(mutex);
    return std::exchange(sink, Sink{});
  }

  ~Slot() {
    if (auto left = take()) left(Answer::of_error(wire::Value("Command " + name + " gave no answer")));
  }
};

Reply::Reply(std::string name, Sink sink) : slot_(std::make_shared<Slot>()) {
  slot_->name = std::move(name);
  slot_->sink = std::move(sink);
}

bool Reply::answer(Answer answer) const {
  auto sink = slot_->take();
  if (!sink) return false;
  sink(std::move(answer));
  return true;
}

bool Reply::resolve(wire::Value result) const { return answer(Answer::of_value(std::move(result))); }

bool Reply::resolve_bytes(std::string bytes) const { return answer(Answer::of_bytes(std::move(bytes))); }

bool Reply::reject(wire::Value error) const { return answer(Answer::of_error(std::move(error))); }

bool Reply::answered() const {
  std::lock_guard lock(slot_->mutex);
  return !slot_->sink;
}

std::string not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

std::string not_allowed_text(std::string_view name) {
  return "Command " + std::string(name) + " not allowed by ACL";
}

bool is_shell_operation(std::string_view name) { return name.find('.') != std::string_view::npos; }

}  // namespace kestrun::webshell
