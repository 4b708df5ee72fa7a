// Locks: Mutex<T>, awaited by tasks (first come, first served), and
// Poisonable<T>, a blocking lock that remembers a holder that failed.
#pragma once

#include "kestrun/expected.hpp"
#include "kestrun/runtime/detail/wait_list.hpp"

#include <asio/awaitable.hpp>

#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace kestrun::runtime {

template <class T>
class Mutex;

// Access to a Mutex's value; unlocking (at destruction) hands the lock to
// the longest waiter. May be held across a co_await.
template <class T>
class MutexGuard {
 public:
  MutexGuard(MutexGuard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
  MutexGuard& operator=(MutexGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      mutex_ = std::exchange(other.mutex_, nullptr);
    }
    return *this;
  }
  ~MutexGuard() { unlock(); }

  T& operator*() const { return mutex_->value_; }
  T* operator->() const { return &mutex_->value_; }

  void unlock() {
    if (auto* mutex = std::exchange(mutex_, nullptr)) mutex->unlock();
  }

 private:
  friend class Mutex<T>;
  explicit MutexGuard(Mutex<T>& mutex) : mutex_(&mutex) {}
  Mutex<T>* mutex_;
};

// An asynchronous lock around a T. Waiters get it in the order they asked;
// a cancelled waiter leaves the line and never holds it.
template <class T>
class Mutex {
 public:
  explicit Mutex(T value = T{}) : value_(std::move(value)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  asio::awaitable<MutexGuard<T>> lock() {
    if (auto guard = try_lock()) co_return std::move(*guard);
    co_await waiters_.wait([this] { return std::exchange(locked_, true) == false; });
    // The lock was handed over at the wake-up; a waiter cancelled meanwhile
    // passes it straight on as its guard goes.
    MutexGuard<T> guard(*this);
    co_await detail::throw_if_cancelled();
    co_return guard;
  }

  // The lock when it is free and nobody waits for it.
  std::optional<MutexGuard<T>> try_lock() {
    bool took = waiters_.with_lock([this](bool has_waiters) {
      if (locked_ || has_waiters) return false;
      locked_ = true;
      return true;
    });
    if (!took) return std::nullopt;
    return MutexGuard<T>(*this);
  }

 private:
  friend class MutexGuard<T>;
  void unlock() {
    waiters_.notify_one_or([this] { locked_ = false; });
  }

  T value_;
  bool locked_ = false;  // guarded by the wait list's lock
  detail::WaitList waiters_;
};

template <class T>
class Poisonable;

// Access to a Poisonable's value. Leaving by an exception while holding it
// marks the lock poisoned.
template <class T>
class PoisonGuard {
 public:
  PoisonGuard(PoisonGuard&&) noexcept = default;
  PoisonGuard& operator=(PoisonGuard&&) = delete;
  ~PoisonGuard() {
    if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
  }

  T& operator*() const { return owner_->value_; }
  T* operator->() const { return &owner_->value_; }

 private:
  friend class Poisonable<T>;
  template <class U>
  friend class Poisoned;
  PoisonGuard(Poisonable<T>& owner, std::unique_lock<std::mutex> lock)
      : owner_(&owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}

  Poisonable<T>* owner_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

// lock() found the lock poisoned. The lock is held all the same:
// take_over() gives the guard for a caller that can cope with the state.
template <class T>
class Poisoned {
 public:
  PoisonGuard<T> take_over() && { return std::move(guard_); }
  std::string text() const { return "the lock was poisoned: a holder failed while holding it"; }

 private:
  friend class Poisonable<T>;
  explicit Poisoned(PoisonGuard<T> guard) : guard_(std::move(guard)) {}
  PoisonGuard<T> guard_;
};

// A blocking lock around a T (for short sections on any thread, never held
// across a co_await) that is poisoned when a holder fails while holding it.
template <class T>
class Poisonable {
 public:
  explicit Poisonable(T value = T{}) : value_(std::move(value)) {}
  Poisonable(const Poisonable&) = delete;
  Poisonable& operator=(const Poisonable&) = delete;

  kestrun::expected<PoisonGuard<T>, Poisoned<T>> lock() {
    PoisonGuard<T> guard(*this, std::unique_lock(mutex_));
    if (poisoned_) return kestrun::unexpected(Poisoned<T>(std::move(guard)));
    return guard;
  }

  // Whether a holder failed; takes the lock for a moment.
  bool is_poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }
  void clear_poison() {
    std::lock_guard lock(mutex_);
    poisoned_ = false;
  }

 private:
  friend class PoisonGuard<T>;
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace kestrun::runtime
