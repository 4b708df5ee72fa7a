// Parked coroutines: the one suspension mechanism under every channel, lock,
// timer and join of the runtime. Internal to kestrun::runtime.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

namespace kestrun::runtime::detail {

class Parked;

// Whoever keeps parked operations; told when a parked coroutine is cancelled
// so it can unlink the operation (or, for select, pass the cancel on).
class ParkOwner {
 public:
  virtual void cancel_parked(Parked& parked) = 0;

 protected:
  ~ParkOwner() = default;
};

// One suspended coroutine. complete() is called exactly once, from any
// thread; the coroutine resumes on its own executor.
class Parked {
 public:
  Parked() = default;
  Parked(const Parked&) = delete;
  Parked& operator=(const Parked&) = delete;

  void complete(std::error_code ec) { do_complete(ec); }

  // Links of the owner's intrusive list, touched only under the owner's lock.
  Parked* prev = nullptr;
  Parked* next = nullptr;
  bool linked = false;

 protected:
  virtual ~Parked() = default;
  virtual void do_complete(std::error_code ec) = 0;
};

template <class Handler>
class ParkedOp final : public Parked {
 public:
  explicit ParkedOp(Handler handler)
      : handler_(std::move(handler)),
        work_(asio::prefer(asio::get_associated_executor(handler_),
                           asio::execution::outstanding_work.tracked)) {}

  // Routes the coroutine's cancellation to the owner. Done before the
  // operation is handed over, so no wake-up can overtake it.
  void connect(ParkOwner& owner) {
    slot_ = asio::get_associated_cancellation_slot(handler_);
    if (slot_.is_connected()) {
      slot_.assign([this, &owner](asio::cancellation_type type) {
        if (type != asio::cancellation_type::none) owner.cancel_parked(*this);
      });
    }
  }

 private:
  void do_complete(std::error_code ec) override {
    auto executor = work_;
    asio::post(executor, [self = std::unique_ptr<ParkedOp>(this), ec]() mutable {
      // Runs on the coroutine's executor, where its cancellations are emitted.
      if (self->slot_.is_connected()) self->slot_.clear();
      Handler handler = std::move(self->handler_);
      self.reset();
      std::move(handler)(ec);
    });
  }

  Handler handler_;
  std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                     asio::execution::outstanding_work.tracked))>
      work_;
  asio::cancellation_slot slot_;
};

// Suspends the calling coroutine. `hand_over(parked)` runs once, before the
// coroutine can resume: it returns true when it kept the operation (the
// owner completes it later) and false when the operation may complete now.
// A cancelled wait throws std::system_error(operation_aborted).
template <class HandOver>
asio::awaitable<void> park(ParkOwner& owner, HandOver hand_over) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      [&owner, hand_over = std::move(hand_over)](auto handler) mutable {
        auto* op = new ParkedOp<decltype(handler)>(std::move(handler));
        op->connect(owner);
        if (!hand_over(static_cast<Parked&>(*op))) op->complete({});
      },
      asio::use_awaitable);
}

// Throws operation_aborted when the calling coroutine has been cancelled:
// the check a primitive makes after a wake-up and before it takes anything.
inline asio::awaitable<void> throw_if_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw std::system_error(make_error_code(asio::error::operation_aborted));
  }
}

// A FIFO of parked coroutines with its own lock. Waiters check their
// condition under this lock (and may take the primitive's lock inside it);
// notifiers change the primitive's state first, then notify, so no wake-up
// is lost.
class WaitList final : public ParkOwner {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  // Waiters still parked when the primitive goes away resume with an error.
  ~WaitList();

  // Parks until notified; `ready()` is checked under the list lock first and
  // the coroutine resumes at once when it holds.
  template <class Ready>
  asio::awaitable<void> wait(Ready ready) {
    return park(*this, [this, ready = std::move(ready)](Parked& parked) mutable {
      std::lock_guard lock(mutex_);
      if (ready()) return false;
      push_back(parked);
      return true;
    });
  }

  void notify_all();
  // Wakes the longest waiter; with none, runs `if_none()` under the list lock.
  template <class IfNone>
  bool notify_one_or(IfNone if_none) {
    Parked* first = nullptr;
    {
      std::lock_guard lock(mutex_);
      first = pop_front();
      if (first == nullptr) if_none();
    }
    if (first != nullptr) first->complete({});
    return first != nullptr;
  }
  // Runs `f(has_waiters)` under the list lock.
  template <class F>
  decltype(auto) with_lock(F f) {
    std::lock_guard lock(mutex_);
    return f(head_ != nullptr);
  }

 private:
  void cancel_parked(Parked& parked) override;
  void push_back(Parked& parked);
  Parked* pop_front();
  void unlink(Parked& parked);

  std::mutex mutex_;
  Parked* head_ = nullptr;
  Parked* tail_ = nullptr;
};

}  // namespace kestrun::runtime::detail
