// Tasks, the Runtime and named threads.
#include "kestrun/runtime/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <unistd.h>

namespace kestrun::runtime {

namespace {

std::string what_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception that is not a std::exception";
  }
}

void name_this_thread(const std::string& name) {
  // The kernel keeps 15 bytes; cut on a character boundary.
  std::size_t length = std::min<std::size_t>(name.size(), 15);
  while (length > 0 && length < name.size() &&
         (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) {
    --length;
  }
  pthread_setname_np(pthread_self(), name.substr(0, length).c_str());
}

// The shared runtime and how many of its io threads still run their loop, so
// that the process's exit can wait for them (stop_shared_io).
std::atomic<Runtime*> shared_runtime{nullptr};
std::mutex shared_mutex;
std::condition_variable shared_changed;
std::size_t shared_running = 0;
// A forked child exits without the parent's threads: nothing to wait for there.
pid_t shared_process = 0;

// At exit: the shared runtime's io threads finish what they run, for up to
// two seconds (a handler stuck at exit cannot hold the process), and start
// nothing more. An io thread that called exit waits for the others only.
void stop_shared_io() {
  Runtime& shared = *shared_runtime.load();
  shared.io().stop();
  if (getpid() != shared_process) return;
  const std::size_t self = shared.on_io_thread() ? 1 : 0;
  std::unique_lock lock(shared_mutex);
  shared_changed.wait_for(lock, std::chrono::seconds(2), [&] { return shared_running <= self; });
}

}  // namespace

std::string JoinError::text() const {
  if (kind == Kind::Cancelled) return "task was cancelled";
  return "task failed: " + message;
}

namespace detail {

void TaskCore::request_abort(const std::shared_ptr<TaskCore>& self) {
  {
    std::lock_guard lock(mutex_);
    if (finished_ || abort_requested_) return;
    abort_requested_ = true;
  }
  if (strand_) {
    asio::post(*strand_, [self] { self->signal_.emit(asio::cancellation_type::terminal); });
  }
}

bool TaskCore::abort_requested() const {
  std::lock_guard lock(mutex_);
  return abort_requested_;
}

bool TaskCore::is_finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

void TaskCore::finish(std::exception_ptr error) {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
    if (error) {
      failure_ = error;
      // Whatever escapes a task that was told to stop counts as its cancellation.
      error_ = abort_requested_ ? JoinError::cancelled() : JoinError::failed(what_of(error));
    }
  }
  finished_cv_.notify_all();
  joiners_.notify_all();
}

asio::awaitable<void> TaskCore::wait_finished() {
  co_await joiners_.wait([this] { return is_finished(); });
}

void TaskCore::wait_finished_blocking() {
  std::unique_lock lock(mutex_);
  finished_cv_.wait(lock, [this] { return finished_; });
}

}  // namespace detail

Runtime::Runtime(RuntimeOptions options)
    : work_(asio::make_work_guard(io_)),
      blocking_(options.blocking_threads == 0 ? 1 : options.blocking_threads),
      clock_(options.clock ? std::move(options.clock) : std::make_shared<RealClock>()) {
  std::size_t count = options.io_threads == 0 ? 1 : options.io_threads;
  threads_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    threads_.emplace_back([this] {
      name_this_thread("kestrun-io");
      for (;;) {
        try {
          io_.run();
          break;
        } catch (const std::exception& e) {
          // Tasks catch their own exceptions; this is a handler of someone else's.
          std::fprintf(stderr, "kestrun runtime: a handler failed: %s\n", e.what());
        }
      }
      if (shared_runtime.load() == this) {
        std::lock_guard lock(shared_mutex);
        --shared_running;
        shared_changed.notify_all();
      }
    });
  }
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (auto& thread : threads_) thread.join();
  blocking_.join();
}

Runtime& Runtime::shared() {
  // Never destroyed: tasks and channels may outlive main's locals. Its io
  // threads stop at exit, before the statics made before it go: a task
  // aborted as main's state went, resumed while the library's error
  // categories were being destroyed, crashed the process on its way out.
  static Runtime* runtime = [] {
    auto* made = new Runtime();
    {
      std::lock_guard lock(shared_mutex);
      shared_running = made->threads_.size();
      shared_process = getpid();
    }
    shared_runtime.store(made);
    std::atexit(stop_shared_io);
    return made;
  }();
  return *runtime;
}

void Runtime::assert_not_on_io_thread() {
  assert(!on_io_thread() && "block_on from an io thread would wait on itself");
}

std::string ThreadError::text() const { return std::system_category().message(code); }

struct Thread::Outcome {
  std::string name;
  std::function<void()> body;
  std::optional<std::string> failure;
};

Thread::Thread(pthread_t id, std::shared_ptr<Outcome> outcome)
    : id_(id), joinable_(true), outcome_(std::move(outcome)) {}

Thread::Thread(Thread&& other) noexcept
    : id_(other.id_), joinable_(std::exchange(other.joinable_, false)), outcome_(std::move(other.outcome_)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    if (joinable_) (void)join();
    id_ = other.id_;
    joinable_ = std::exchange(other.joinable_, false);
    outcome_ = std::move(other.outcome_);
  }
  return *this;
}

Thread::~Thread() {
  if (joinable_) (void)join();
}

kestrun::expected<void, JoinError> Thread::join() {
  assert(joinable_ && "join of a thread that was joined or moved");
  pthread_join(id_, nullptr);
  joinable_ = false;
  if (outcome_->failure) return kestrun::unexpected(JoinError::failed(*outcome_->failure));
  return {};
}

kestrun::expected<Thread, ThreadError> spawn_thread(std::string name, std::size_t stack_bytes,
                                                    std::function<void()> body) {
  auto outcome = std::make_shared<Thread::Outcome>();
  outcome->name = std::move(name);
  outcome->body = std::move(body);

  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return kestrun::unexpected(ThreadError{rc});
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t id{};
  // The new thread owns one reference until its body has returned.
  auto* start = new std::shared_ptr<Thread::Outcome>(outcome);
  if (rc == 0) {
    rc = pthread_create(
        &id, &attr,
        [](void* arg) -> void* {
          std::unique_ptr<std::shared_ptr<Thread::Outcome>> own(static_cast<std::shared_ptr<Thread::Outcome>*>(arg));
          Thread::Outcome& outcome = **own;
          name_this_thread(outcome.name);
          try {
            outcome.body();
          } catch (...) {
            outcome.failure = what_of(std::current_exception());
          }
          outcome.body = nullptr;
          return nullptr;
        },
        start);
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    return kestrun::unexpected(ThreadError{rc});
  }
  return Thread(id, std::move(outcome));
}

}  // namespace kestrun::runtime
