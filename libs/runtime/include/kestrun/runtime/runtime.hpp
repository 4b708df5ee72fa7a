// Tasks and threads: the Runtime (one io_context on a few threads plus a
// pool for blocking work), spawning coroutines as tasks with JoinHandles,
// and named threads with a chosen stack size.
#pragma once

#include "kestrun/expected.hpp"
#include "kestrun/runtime/clock.hpp"
#include "kestrun/runtime/detail/wait_list.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestrun::runtime {

// Why a task gave no value: it was aborted, or an exception escaped it.
struct JoinError {
  enum class Kind { Cancelled, Failed };
  Kind kind = Kind::Cancelled;
  std::string message;  // the escaped exception's what(), for Failed

  static JoinError cancelled() { return {Kind::Cancelled, {}}; }
  static JoinError failed(std::string what) { return {Kind::Failed, std::move(what)}; }
  bool is_cancelled() const { return kind == Kind::Cancelled; }
  // "task was cancelled" or "task failed: <message>".
  std::string text() const;
};

namespace detail {

// What every task shares with its handle, whatever it gives.
class TaskCore {
 public:
  explicit TaskCore(std::optional<asio::strand<asio::any_io_executor>> strand = std::nullopt)
      : strand_(std::move(strand)) {}

  // Marks the task aborted and, for a coroutine, cancels its current wait
  // (on its strand, where its cancellations must be emitted).
  void request_abort(const std::shared_ptr<TaskCore>& self);
  bool abort_requested() const;
  bool is_finished() const;
  // Records the end: `error` is what escaped the task, if anything.
  void finish(std::exception_ptr error);
  asio::awaitable<void> wait_finished();
  void wait_finished_blocking();

  asio::cancellation_slot cancellation_slot() { return signal_.slot(); }
  const std::optional<asio::strand<asio::any_io_executor>>& strand() const { return strand_; }

 protected:
  mutable std::mutex mutex_;
  std::optional<JoinError> error_;
  std::exception_ptr failure_;

 private:
  std::condition_variable finished_cv_;
  bool finished_ = false;
  bool abort_requested_ = false;
  std::optional<asio::strand<asio::any_io_executor>> strand_;
  asio::cancellation_signal signal_;
  WaitList joiners_;
};

template <class T>
class TaskState final : public TaskCore {
 public:
  using TaskCore::TaskCore;
  using Output = kestrun::expected<T, JoinError>;

  template <class U>
  void set_value(U&& value) {
    std::lock_guard lock(mutex_);
    value_.emplace(std::forward<U>(value));
  }

  // The task's output, once; a later call answers Failed.
  Output take() {
    std::lock_guard lock(mutex_);
    if (error_) return kestrun::unexpected(*error_);
    if (!value_) return kestrun::unexpected(JoinError::failed("the task's output was already taken"));
    Output out(std::move(*value_));
    value_.reset();
    return out;
  }
  std::exception_ptr failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
  }

 private:
  std::optional<T> value_;
};

template <>
class TaskState<void> final : public TaskCore {
 public:
  using TaskCore::TaskCore;
  using Output = kestrun::expected<void, JoinError>;

  Output take() {
    std::lock_guard lock(mutex_);
    if (error_) return kestrun::unexpected(*error_);
    return {};
  }
  std::exception_ptr failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
  }
};

template <class T>
asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> state, asio::awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
  } else {
    state->set_value(co_await std::move(task));
  }
}

}  // namespace detail

template <class T>
class JoinHandle;

template <class T>
JoinHandle<T> spawn(const asio::any_io_executor& executor, asio::awaitable<T> task);

// The handle of a spawned task. Dropping it (or detach()) lets the task run
// on; abort() cancels it at its current wait.
template <class T>
class JoinHandle {
 public:
  using Output = kestrun::expected<T, JoinError>;

  JoinHandle() = default;
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;

  // Cancels the task; a task that already finished keeps its output.
  void abort() const {
    if (state_) state_->request_abort(state_);
  }

  // Waits for the end and gives the value, or Cancelled, or Failed with the
  // escaped exception's text. Cancel-safe; the output can be taken once.
  asio::awaitable<Output> join() {
    auto state = state_;
    co_await state->wait_finished();
    co_return state->take();
  }

  // Aborts, then returns once the task has ended (its frames unwound).
  asio::awaitable<void> abort_and_wait() {
    auto state = state_;
    abort();
    co_await state->wait_finished();
  }

  // join() for a thread outside the io threads.
  Output blocking_join() {
    state_->wait_finished_blocking();
    return state_->take();
  }

  bool is_finished() const { return state_ && state_->is_finished(); }
  void detach() { state_.reset(); }

 private:
  template <class U>
  friend JoinHandle<U> spawn(const asio::any_io_executor&, asio::awaitable<U>);
  friend class Runtime;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::TaskState<T>> state_;
};

// A JoinHandle that aborts its task when dropped: for tasks that must not
// outlive their owner.
template <class T>
class AbortOnDrop {
 public:
  explicit AbortOnDrop(JoinHandle<T> handle) : handle_(std::move(handle)) {}
  AbortOnDrop(AbortOnDrop&&) noexcept = default;
  AbortOnDrop& operator=(AbortOnDrop&& other) noexcept {
    if (this != &other) {
      handle_.abort();
      handle_ = std::move(other.handle_);
    }
    return *this;
  }
  ~AbortOnDrop() { handle_.abort(); }

  void abort() const { handle_.abort(); }
  asio::awaitable<typename JoinHandle<T>::Output> join() { return handle_.join(); }
  asio::awaitable<void> abort_and_wait() { return handle_.abort_and_wait(); }
  bool is_finished() const { return handle_.is_finished(); }

 private:
  JoinHandle<T> handle_;
};

// Starts `task` on a strand of `executor` (so its steps never overlap and
// its cancellation is race-free) and returns its handle, which must not
// outlive the executor's io_context.
template <class T>
JoinHandle<T> spawn(const asio::any_io_executor& executor, asio::awaitable<T> task) {
  auto state = std::make_shared<detail::TaskState<T>>(asio::make_strand(executor));
  asio::co_spawn(*state->strand(), detail::run_task<T>(state, std::move(task)),
                 asio::bind_cancellation_slot(state->cancellation_slot(),
                                              [state](std::exception_ptr error) { state->finish(error); }));
  return JoinHandle<T>(state);
}

struct RuntimeOptions {
  std::size_t io_threads = 2;
  std::size_t blocking_threads = 4;
  std::shared_ptr<Clock> clock = nullptr;  // RealClock when empty
};

// The process's asynchronous platform: tasks run as coroutines on one
// io_context served by a few threads; blocking work runs on a separate pool.
class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops the io threads; tasks still waiting are dropped unfinished.
  ~Runtime();

  // The process-wide runtime, made on first use and never torn down.
  static Runtime& shared();

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  Clock& clock() { return *clock_; }
  const std::shared_ptr<Clock>& shared_clock() const { return clock_; }
  bool on_io_thread() { return io_.get_executor().running_in_this_thread(); }

  template <class T>
  JoinHandle<T> spawn(asio::awaitable<T> task) {
    return runtime::spawn(executor(), std::move(task));
  }

  // Runs `fn` on the blocking pool. Aborting it before it starts skips it;
  // once running it runs to its end.
  template <class F>
  JoinHandle<std::invoke_result_t<F&>> spawn_blocking(F fn) {
    using R = std::invoke_result_t<F&>;
    auto state = std::make_shared<detail::TaskState<R>>();
    asio::post(blocking_, [state, fn = std::move(fn)]() mutable {
      if (state->abort_requested()) {
        state->finish(std::make_exception_ptr(
            std::system_error(make_error_code(asio::error::operation_aborted))));
        return;
      }
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
        } else {
          state->set_value(fn());
        }
        state->finish(nullptr);
      } catch (...) {
        state->finish(std::current_exception());
      }
    });
    return JoinHandle<R>(state);
  }

  // Runs `task` on the runtime and waits for it on the calling thread, which
  // must not be one of the io threads. An escaped exception is rethrown.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    assert_not_on_io_thread();
    auto handle = spawn(std::move(task));
    auto state = handle.state_;
    auto out = handle.blocking_join();
    if (!out) {
      if (auto failure = state->failure()) std::rethrow_exception(failure);
      throw std::system_error(make_error_code(asio::error::operation_aborted));
    }
    if constexpr (!std::is_void_v<T>) return std::move(*out);
  }

 private:
  void assert_not_on_io_thread();

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
  std::shared_ptr<Clock> clock_;
  std::vector<std::thread> threads_;
};

// A thread could not be started: the system's error.
struct ThreadError {
  int code = 0;
  std::string text() const;  // the system's text for `code`
};

// A thread of our own (see spawn_thread). Joined when dropped.
class Thread {
 public:
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  ~Thread();

  // Waits for the body; Failed with its text when an exception escaped it.
  kestrun::expected<void, JoinError> join();
  bool joinable() const { return joinable_; }

 private:
  struct Outcome;
  friend kestrun::expected<Thread, ThreadError> spawn_thread(std::string, std::size_t,
                                                             std::function<void()>);
  Thread(pthread_t id, std::shared_ptr<Outcome> outcome);

  pthread_t id_{};
  bool joinable_ = false;
  std::shared_ptr<Outcome> outcome_;
};

// Runs `body` on a new thread with `stack_bytes` of stack, named `name`
// (cut to the system's 15 bytes). Fails with the system's error.
kestrun::expected<Thread, ThreadError> spawn_thread(std::string name, std::size_t stack_bytes,
                                                    std::function<void()> body);

}  // namespace kestrun::runtime
