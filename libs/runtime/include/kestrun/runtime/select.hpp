// Waiting on several awaitables at once: the first to finish wins and the
// others are cancelled and awaited to their end before the answer is given.
#pragma once

#include "kestrun/runtime/detail/wait_list.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace kestrun::runtime {

// What a branch of a select gives: its value, std::monostate for void.
template <class T>
using SelectValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// The outcome of a select: index() is the winning branch (argument order).
template <class... Ts>
using Selected = std::variant<SelectValue<Ts>...>;

namespace detail {

template <class... Ts>
class SelectState final : public ParkOwner,
                          public std::enable_shared_from_this<SelectState<Ts...>> {
 public:
  static constexpr std::size_t count = sizeof...(Ts);

  // Records the first finisher; true when `index` won. Cancels the others.
  bool decide(std::size_t index, std::optional<Selected<Ts...>> value, std::exception_ptr error) {
    {
      std::lock_guard lock(mutex_);
      if (decided_) return false;
      decided_ = true;
      value_ = std::move(value);
      error_ = error;
    }
    cancel_all_but(index);
    return true;
  }

  bool decided() {
    std::lock_guard lock(mutex_);
    return decided_;
  }

  // Spawns the branches starting at `first`, stopping early once one has
  // finished: a branch that is ready at once keeps the later ones unstarted.
  template <std::size_t... I>
  void start(std::size_t first, std::tuple<asio::awaitable<Ts>...>& branches,
             const asio::any_io_executor& executor, std::index_sequence<I...>) {
    for (std::size_t n = 0; n < count; ++n) {
      std::size_t which = (first + n) % count;
      if (decided()) break;
      ((which == I ? spawn_branch<I>(std::get<I>(branches), executor) : void()), ...);
    }
  }

  void set_parent(Parked& parent) {
    std::lock_guard lock(mutex_);
    parent_ = &parent;
  }

  Selected<Ts...> take() {
    std::lock_guard lock(mutex_);
    if (error_) std::rethrow_exception(error_);
    return std::move(*value_);
  }

 private:
  template <std::size_t I>
  void spawn_branch(asio::awaitable<std::tuple_element_t<I, std::tuple<Ts...>>>& branch,
                    const asio::any_io_executor& executor) {
    {
      std::lock_guard lock(mutex_);
      ++running_;
      started_[I] = true;
    }
    asio::co_spawn(executor, run_branch<I>(this->shared_from_this(), std::move(branch)),
                   asio::bind_cancellation_slot(
                       signals_[I].slot(),
                       [self = this->shared_from_this()](std::exception_ptr error) {
                         // Cancelled before its first step: it ends here.
                         if (error) self->decide(I, std::nullopt, error);
                         self->branch_ended();
                       }));
  }

  template <std::size_t I>
  static asio::awaitable<void> run_branch(
      std::shared_ptr<SelectState> self,
      asio::awaitable<std::tuple_element_t<I, std::tuple<Ts...>>> branch) {
    using T = std::tuple_element_t<I, std::tuple<Ts...>>;
    // Lost already (a branch earlier in the start order finished): never begin.
    if (self->decided()) co_return;
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(branch);
        self->decide(I, Selected<Ts...>(std::in_place_index<I>), nullptr);
      } else {
        T value = co_await std::move(branch);
        // A loser only finishes with a value when its operation completed
        // before it could be cancelled; that value is dropped.
        self->decide(I, Selected<Ts...>(std::in_place_index<I>, std::move(value)), nullptr);
      }
    } catch (...) {
      self->decide(I, std::nullopt, std::current_exception());
    }
  }

  void branch_ended() {
    Parked* parent = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (--running_ == 0 && decided_) parent = std::exchange(parent_, nullptr);
    }
    if (parent != nullptr) parent->complete({});
  }

  // The caller of the select was cancelled: cancel every branch, then let
  // them finish; a branch that wins meanwhile still gives its value.
  void cancel_parked(Parked&) override { cancel_all_but(count); }

  void cancel_all_but(std::size_t winner) {
    // Emitted on the caller's executor, where the branches run.
    for (std::size_t i = 0; i < count; ++i) {
      bool started = false;
      {
        std::lock_guard lock(mutex_);
        started = started_[i];
      }
      if (i != winner && started) signals_[i].emit(asio::cancellation_type::terminal);
    }
  }

  std::mutex mutex_;
  bool decided_ = false;
  std::size_t running_ = 0;
  std::array<bool, count> started_{};
  std::optional<Selected<Ts...>> value_;
  std::exception_ptr error_;
  Parked* parent_ = nullptr;
  std::array<asio::cancellation_signal, count> signals_;
};

template <class... Ts>
asio::awaitable<Selected<Ts...>> select_from(std::size_t first, asio::awaitable<Ts>... branches) {
  static_assert(sizeof...(Ts) >= 1, "select needs at least one branch");
  auto state = std::make_shared<SelectState<Ts...>>();
  auto executor = co_await asio::this_coro::executor;
  std::tuple<asio::awaitable<Ts>...> pending(std::move(branches)...);
  co_await park(*state, [&](Parked& parent) {
    state->set_parent(parent);
    state->start(first, pending, executor, std::index_sequence_for<Ts...>{});
    return true;
  });
  co_return state->take();
}

inline std::size_t next_select_start() {
  static std::atomic<std::size_t> turn{0};
  return turn.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace detail

// Waits for the first of `branches` to finish. When several are ready at
// once, the first in argument order wins, every time. The others are
// cancelled; a cancel-safe branch (every wait of this runtime) loses nothing.
// An exception from the winning branch is rethrown. The branches run on the
// caller's executor, which must be a strand (as spawn() gives) or one thread.
template <class... Ts>
asio::awaitable<Selected<Ts...>> select_biased(asio::awaitable<Ts>... branches) {
  return detail::select_from<Ts...>(0, std::move(branches)...);
}

// As select_biased, but each call starts at the next branch in turn, so no
// branch that is always ready can starve the others.
template <class... Ts>
asio::awaitable<Selected<Ts...>> select(asio::awaitable<Ts>... branches) {
  return detail::select_from<Ts...>(detail::next_select_start() % sizeof...(Ts),
                                    std::move(branches)...);
}

}  // namespace kestrun::runtime
