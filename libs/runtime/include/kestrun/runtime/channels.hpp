// Channels between tasks and threads: Queue (unbounded, many senders, one
// receiver), Broadcast (bounded ring, every receiver sees every value or is
// told how many it missed) and Watch (the latest value, wake on change).
// Every wait is cancel-safe: a cancelled recv() or changed() takes nothing.
#pragma once

#include "kestrun/expected.hpp"
#include "kestrun/runtime/detail/wait_list.hpp"

#include <asio/awaitable.hpp>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

namespace kestrun::runtime {

// The other side of a channel is gone.
struct Closed {
  std::string text() const { return "channel closed"; }
};

// A send refused because nobody can receive any more; gives the value back.
template <class T>
struct SendError {
  T value;
  std::string text() const { return "channel closed"; }
};

// ---------------------------------------------------------------- Queue

namespace detail {
template <class T>
struct QueueShared {
  std::mutex mutex;
  std::deque<T> items;
  std::size_t senders = 1;
  bool closed = false;  // receiver gone or close()d: sends are refused
  WaitList waiters;
};
}  // namespace detail

template <class T>
class QueueReceiver;

// A sending side of a Queue; copies are further senders.
template <class T>
class QueueSender {
 public:
  QueueSender(const QueueSender& other) : shared_(other.shared_) { add(); }
  QueueSender(QueueSender&& other) noexcept = default;
  QueueSender& operator=(QueueSender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~QueueSender() { release(); }

  // Never waits. Fails, giving the value back, once the receiver is gone or closed.
  kestrun::expected<void, SendError<T>> send(T value) const {
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->closed) return kestrun::unexpected(SendError<T>{std::move(value)});
      shared_->items.push_back(std::move(value));
    }
    shared_->waiters.notify_all();
    return {};
  }

  bool is_closed() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->closed;
  }

 private:
  template <class U>
  friend struct Queue;
  explicit QueueSender(std::shared_ptr<detail::QueueShared<T>> shared) : shared_(std::move(shared)) {}

  void add() {
    std::lock_guard lock(shared_->mutex);
    ++shared_->senders;
  }
  void release() {
    if (!shared_) return;
    bool last = false;
    {
      std::lock_guard lock(shared_->mutex);
      last = --shared_->senders == 0;
    }
    if (last) shared_->waiters.notify_all();
  }

  std::shared_ptr<detail::QueueShared<T>> shared_;
};

// Why Queue's try_recv gave nothing.
enum class TryRecvError { Empty, Closed };

// The one receiving side of a Queue. Dropping it closes the queue.
template <class T>
class QueueReceiver {
 public:
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      shut();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~QueueReceiver() { shut(); }

  // The next item in send order; none once every sender is gone (or the
  // queue was closed) and nothing is left.
  asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      if (auto item = try_recv()) co_return std::move(*item);
      else if (item.error() == TryRecvError::Closed) co_return std::nullopt;
      co_await shared_->waiters.wait([this] {
        std::lock_guard lock(shared_->mutex);
        return !shared_->items.empty() || shared_->senders == 0 || shared_->closed;
      });
      co_await detail::throw_if_cancelled();
    }
  }

  kestrun::expected<T, TryRecvError> try_recv() {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->items.empty()) {
      T item = std::move(shared_->items.front());
      shared_->items.pop_front();
      return item;
    }
    if (shared_->senders == 0 || shared_->closed) return kestrun::unexpected(TryRecvError::Closed);
    return kestrun::unexpected(TryRecvError::Empty);
  }

  // Refuses further sends; what was sent before stays receivable.
  void close() {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
  }

 private:
  template <class U>
  friend struct Queue;
  explicit QueueReceiver(std::shared_ptr<detail::QueueShared<T>> shared) : shared_(std::move(shared)) {}

  void shut() {
    if (!shared_) return;
    std::deque<T> dropped;
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
    dropped.swap(shared_->items);
  }

  std::shared_ptr<detail::QueueShared<T>> shared_;
};

// An unbounded queue of T from many senders to one receiver.
template <class T>
struct Queue {
  using Sender = QueueSender<T>;
  using Receiver = QueueReceiver<T>;
  static std::pair<Sender, Receiver> channel() {
    auto shared = std::make_shared<detail::QueueShared<T>>();
    return {Sender(shared), Receiver(shared)};
  }
};

// ------------------------------------------------------------ Broadcast

// Why a broadcast receive gave no value.
struct RecvError {
  enum class Kind { Lagged, Closed, Empty };
  Kind kind;
  std::uint64_t missed = 0;  // Lagged only

  static RecvError lagged(std::uint64_t n) { return {Kind::Lagged, n}; }
  static RecvError closed() { return {Kind::Closed, 0}; }
  static RecvError empty() { return {Kind::Empty, 0}; }
  bool is_lagged() const { return kind == Kind::Lagged; }
  bool is_closed() const { return kind == Kind::Closed; }
  std::string text() const;
  bool operator==(const RecvError&) const = default;
};

namespace detail {
template <class T>
struct BroadcastShared {
  explicit BroadcastShared(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  const std::size_t capacity;
  std::deque<T> ring;       // the last `capacity` values
  std::uint64_t tail = 0;   // position of the next value sent
  std::size_t senders = 1;
  std::size_t receivers = 1;
  WaitList waiters;
};
}  // namespace detail

template <class T>
class BroadcastReceiver;

// A sending side of a Broadcast; copies are further senders.
template <class T>
class BroadcastSender {
 public:
  BroadcastSender(const BroadcastSender& other) : shared_(other.shared_) {
    std::lock_guard lock(shared_->mutex);
    ++shared_->senders;
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~BroadcastSender() {
    if (!shared_) return;
    bool last = false;
    {
      std::lock_guard lock(shared_->mutex);
      last = --shared_->senders == 0;
    }
    if (last) shared_->waiters.notify_all();
  }

  // Never waits; returns how many receivers will see the value. With none,
  // the value is dropped: a later subscriber sees only later values.
  std::size_t send(T value) const {
    std::size_t receivers = 0;
    {
      std::lock_guard lock(shared_->mutex);
      receivers = shared_->receivers;
      if (receivers == 0) return 0;
      if (shared_->ring.size() == shared_->capacity) shared_->ring.pop_front();
      shared_->ring.push_back(std::move(value));
      ++shared_->tail;
    }
    shared_->waiters.notify_all();
    return receivers;
  }

  // A receiver of the values sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(shared_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->receivers;
  }

 private:
  template <class U>
  friend struct Broadcast;
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastShared<T>> shared)
      : shared_(std::move(shared)) {}

  std::shared_ptr<detail::BroadcastShared<T>> shared_;
};

// One receiver of a Broadcast, with its own position in the stream.
template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      leave();
      shared_ = std::move(other.shared_);
      next_ = other.next_;
    }
    return *this;
  }
  ~BroadcastReceiver() { leave(); }

  // The next value; Lagged(n) when n values were overwritten before this
  // receiver got to them (the next recv gives the oldest kept); Closed once
  // every sender is gone and everything was received.
  asio::awaitable<kestrun::expected<T, RecvError>> recv() {
    for (;;) {
      auto got = try_recv();
      if (got || got.error().kind != RecvError::Kind::Empty) co_return got;
      co_await shared_->waiters.wait([this] {
        std::lock_guard lock(shared_->mutex);
        return next_ != shared_->tail || shared_->senders == 0;
      });
      co_await detail::throw_if_cancelled();
    }
  }

  // As recv(), answering Empty instead of waiting.
  kestrun::expected<T, RecvError> try_recv() {
    std::lock_guard lock(shared_->mutex);
    std::uint64_t oldest = shared_->tail - shared_->ring.size();
    if (next_ < oldest) {
      std::uint64_t missed = oldest - next_;
      next_ = oldest;
      return kestrun::unexpected(RecvError::lagged(missed));
    }
    if (next_ < shared_->tail) return shared_->ring[static_cast<std::size_t>(next_++ - oldest)];
    if (shared_->senders == 0) return kestrun::unexpected(RecvError::closed());
    return kestrun::unexpected(RecvError::empty());
  }

  // A new receiver of the same channel, starting at the values sent from now on.
  BroadcastReceiver resubscribe() const { return BroadcastReceiver(shared_); }

 private:
  template <class U>
  friend struct Broadcast;
  friend class BroadcastSender<T>;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastShared<T>> shared, bool counted = false)
      : shared_(std::move(shared)) {
    std::lock_guard lock(shared_->mutex);
    if (!counted) ++shared_->receivers;
    next_ = shared_->tail;
  }

  void leave() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    --shared_->receivers;
  }

  std::shared_ptr<detail::BroadcastShared<T>> shared_;
  std::uint64_t next_ = 0;
};

// A bounded fan-out channel: every receiver gets every value, in order, or
// learns how many it missed when it fell more than `capacity` behind.
template <class T>
struct Broadcast {
  using Sender = BroadcastSender<T>;
  using Receiver = BroadcastReceiver<T>;
  static std::pair<Sender, Receiver> channel(std::size_t capacity) {
    assert(capacity > 0 && "a broadcast needs room for one value");
    auto shared = std::make_shared<detail::BroadcastShared<T>>(capacity);
    return {Sender(shared), Receiver(shared, true)};
  }
};

// ---------------------------------------------------------------- Watch

namespace detail {
template <class T>
struct WatchShared {
  explicit WatchShared(T initial) : value(std::move(initial)) {}
  mutable std::shared_mutex mutex;
  T value;
  std::uint64_t version = 0;
  std::size_t senders = 1;
  std::size_t receivers = 0;
  WaitList waiters;
};
}  // namespace detail

// Read access to a watch's value; holds the value's lock, so keep it short
// and never across a co_await.
template <class T>
class WatchRef {
 public:
  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_; }

 private:
  template <class U>
  friend class WatchReceiver;
  template <class U>
  friend class WatchSender;
  WatchRef(std::shared_lock<std::shared_mutex> lock, const T& value)
      : lock_(std::move(lock)), value_(&value) {}

  std::shared_lock<std::shared_mutex> lock_;
  const T* value_;
};

template <class T>
class WatchReceiver;

// The sending side of a Watch; copies are further senders. The channel
// closes when the last one is gone.
template <class T>
class WatchSender {
 public:
  WatchSender(const WatchSender& other) : shared_(other.shared_) {
    std::unique_lock lock(shared_->mutex);
    ++shared_->senders;
  }
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~WatchSender() {
    if (!shared_) return;
    bool last = false;
    {
      std::unique_lock lock(shared_->mutex);
      last = --shared_->senders == 0;
    }
    if (last) shared_->waiters.notify_all();
  }

  // Replaces the value and wakes the receivers; returns how many there are.
  // The value is kept even with no receiver, for those subscribing later.
  std::size_t send(T value) const {
    return send_modify([&](T& current) { current = std::move(value); });
  }

  // Changes the value in place, then wakes the receivers.
  template <class F>
  std::size_t send_modify(F&& modify) const {
    std::size_t receivers = 0;
    {
      std::unique_lock lock(shared_->mutex);
      modify(shared_->value);
      ++shared_->version;
      receivers = shared_->receivers;
    }
    shared_->waiters.notify_all();
    return receivers;
  }

  WatchRef<T> borrow() const {
    std::shared_lock lock(shared_->mutex);
    return WatchRef<T>(std::move(lock), shared_->value);
  }

  // A receiver that has seen the current value.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(shared_); }

  std::size_t receiver_count() const {
    std::shared_lock lock(shared_->mutex);
    return shared_->receivers;
  }

 private:
  template <class U>
  friend struct Watch;
  explicit WatchSender(std::shared_ptr<detail::WatchShared<T>> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<detail::WatchShared<T>> shared_;
};

// A receiving side of a Watch; copies keep what this one has seen.
template <class T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& other) : shared_(other.shared_), seen_(other.seen_) {
    std::unique_lock lock(shared_->mutex);
    ++shared_->receivers;
  }
  WatchReceiver(WatchReceiver&&) noexcept = default;
  WatchReceiver& operator=(WatchReceiver other) noexcept {
    std::swap(shared_, other.shared_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (!shared_) return;
    std::unique_lock lock(shared_->mutex);
    --shared_->receivers;
  }

  // The current value, not marking it seen.
  WatchRef<T> borrow() const {
    std::shared_lock lock(shared_->mutex);
    return WatchRef<T>(std::move(lock), shared_->value);
  }

  // The current value, marking it seen.
  WatchRef<T> borrow_and_update() {
    std::shared_lock lock(shared_->mutex);
    seen_ = shared_->version;
    return WatchRef<T>(std::move(lock), shared_->value);
  }

  // Resumes once a value this receiver has not seen was sent (several sends
  // wake it once) and marks it seen. A change sent before the last sender
  // went is still reported; after that, Closed at once, every time: a caller
  // takes it as "no further change" and stops waiting on this watch.
  asio::awaitable<kestrun::expected<void, Closed>> changed() {
    for (;;) {
      if (auto state = has_changed(); !state) {
        co_return kestrun::unexpected(Closed{});
      } else if (*state) {
        std::shared_lock lock(shared_->mutex);
        seen_ = shared_->version;
        co_return kestrun::expected<void, Closed>{};
      }
      co_await shared_->waiters.wait([this] {
        std::shared_lock lock(shared_->mutex);
        return shared_->version != seen_ || shared_->senders == 0;
      });
      co_await detail::throw_if_cancelled();
    }
  }

  // Whether an unseen value is waiting; Closed when none is and the sender is gone.
  kestrun::expected<bool, Closed> has_changed() const {
    std::shared_lock lock(shared_->mutex);
    if (shared_->version != seen_) return true;
    if (shared_->senders == 0) return kestrun::unexpected(Closed{});
    return false;
  }

 private:
  template <class U>
  friend struct Watch;
  friend class WatchSender<T>;
  explicit WatchReceiver(std::shared_ptr<detail::WatchShared<T>> shared) : shared_(std::move(shared)) {
    std::unique_lock lock(shared_->mutex);
    ++shared_->receivers;
    seen_ = shared_->version;
  }

  std::shared_ptr<detail::WatchShared<T>> shared_;
  std::uint64_t seen_ = 0;
};

// A single-value channel: receivers read the latest value and wait for the next change.
template <class T>
struct Watch {
  using Sender = WatchSender<T>;
  using Receiver = WatchReceiver<T>;
  static std::pair<Sender, Receiver> channel(T initial) {
    auto shared = std::make_shared<detail::WatchShared<T>>(std::move(initial));
    Receiver receiver(shared);
    return {Sender(std::move(shared)), std::move(receiver)};
  }
};

}  // namespace kestrun::runtime
