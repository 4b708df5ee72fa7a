// The managed-state registry's ordered drop.
#include "kestrun/webshell/state.hpp"

namespace kestrun::webshell {

void StateRegistry::absorb(StateRegistry& other) {
  std::vector<Entry> taken;
  {
    std::unique_lock lock(other.mutex_);
    taken = std::move(other.entries_);
    other.entries_.clear();
  }
  std::vector<Entry> refused;
  {
    std::unique_lock lock(mutex_);
    for (auto& entry : taken) {
      bool known = false;
      for (const auto& mine : entries_) known = known || mine.type == entry.type;
      if (known) {
        refused.push_back(std::move(entry));
      } else {
        entries_.push_back(std::move(entry));
      }
    }
  }
  // Refused objects go outside the lock, newest first, as clear() would.
  while (!refused.empty()) refused.pop_back();
}

void StateRegistry::clear() {
  std::vector<Entry> dropping;
  {
    std::unique_lock lock(mutex_);
    dropping = std::move(entries_);
    entries_.clear();
  }
  // Outside the lock: a destructor may look at the registry.
  while (!dropping.empty()) dropping.pop_back();
}

std::size_t StateRegistry::size() const {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

}  // namespace kestrun::webshell
