// The managed-state registry: one shared object per type, handed to
// commands. The first registration of a type wins; objects are dropped in
// the reverse order of registration.
#pragma once

#include <cassert>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeindex>
#include <utility>
#include <vector>

namespace kestrun::webshell {

class StateRegistry {
 public:
  StateRegistry() = default;
  StateRegistry(const StateRegistry&) = delete;
  StateRegistry& operator=(const StateRegistry&) = delete;
  ~StateRegistry() { clear(); }

  // Registers `object` unless its type is registered already; tells whether
  // it was taken.
  template <class T>
  bool manage(std::shared_ptr<T> object) {
    std::unique_lock lock(mutex_);
    for (const auto& entry : entries_) {
      if (entry.type == std::type_index(typeid(T))) return false;
    }
    entries_.push_back({std::type_index(typeid(T)), std::move(object)});
    return true;
  }

  // Builds the object in place; nothing is built when the type is taken.
  template <class T, class... Args>
  bool emplace(Args&&... args) {
    if (has<T>()) return false;
    return manage(std::make_shared<T>(std::forward<Args>(args)...));
  }

  template <class T>
  bool has() const {
    return try_get<T>() != nullptr;
  }

  // The object of that type, or null; valid while the registry holds it.
  template <class T>
  T* try_get() const {
    std::shared_lock lock(mutex_);
    for (const auto& entry : entries_) {
      if (entry.type == std::type_index(typeid(T))) return static_cast<T*>(entry.object.get());
    }
    return nullptr;
  }

  // A share of the object of that type, or null: for work that may outlive
  // the call that found it (a thread the call starts).
  template <class T>
  std::shared_ptr<T> share() const {
    std::shared_lock lock(mutex_);
    for (const auto& entry : entries_) {
      if (entry.type == std::type_index(typeid(T))) return std::static_pointer_cast<T>(entry.object);
    }
    return nullptr;
  }

  // The object of that type, which must be registered.
  template <class T>
  T& get() const {
    T* object = try_get<T>();
    assert(object != nullptr && "state of this type is not managed");
    return *object;
  }

  // Moves every registration of `other` in after these, keeping first-wins.
  void absorb(StateRegistry& other);

  // Drops everything, newest first.
  void clear();

  std::size_t size() const;

 private:
  struct Entry {
    std::type_index type;
    std::shared_ptr<void> object;
  };
  mutable std::shared_mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace kestrun::webshell
