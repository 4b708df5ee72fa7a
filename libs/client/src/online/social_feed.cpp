/*
 * Keeps the rider's social snapshot fresh from a thread of its own and emits an event when it
 * changes. Each round of the poller announces the hub's presence if that is due, fetches the
 * snapshot, then waits for a wake, a stop or the end of the interval. The feed's mutex guards the
 * state shared with callers, and one condition variable serves both the poller and stop_and_wait.
 * Starts and stops raise a generation number, by which an older poller learns that it has been
 * replaced.
 */
#include "kestrun/client/online/social_feed.hpp"

#include <exception>
#include <thread>
#include <utility>

#include "kestrun/runtime/log.hpp"
#include "kestrun/wire/write.hpp"

namespace kestrun::client {

namespace {

constexpr std::string_view kSocialFeedTarget = "kestrun_client::social";

// A source with no sign-in: nothing can be sent.
class SignedOutSource final : public IdTokenSource {
 public:
  asio::awaitable<expected<std::string, DirectoryError>> id_token() override {
    co_return unexpected(DirectoryError::sign_in());
  }
  asio::awaitable<void> forget_token() override { co_return; }
};

class ApplicationHost final : public SocialHost {
 public:
  ApplicationHost(webshell::AppHandle app, runtime::Runtime& runtime) : app_(std::move(app)), runtime_(runtime) {}

  // Looked up on every call, so an identity state registered after the host was made is still
  // found; until then the signed-out source answers.
  IdTokenSource& identity() const override {
    if (IdentityState* state = app_.state().try_get<IdentityState>()) return *state;
    return signed_out_;
  }
  transport::HttpRuntime http() const override {
    if (IdentityState* state = app_.state().try_get<IdentityState>()) return state->http();
    return {&runtime_.clock(), runtime_.executor()};
  }
  asio::any_io_executor executor() const override { return runtime_.executor(); }
  runtime::Clock& clock() const override { return runtime_.clock(); }
  const webshell::EventSink& events() const override { return app_; }

 private:
  webshell::AppHandle app_;
  runtime::Runtime& runtime_;
  mutable SignedOutSource signed_out_;
};

// Runs a directory call on the host and waits for it on this thread; an
// exception escaping it counts as the directory not reached.
template <class R>
expected<R, DirectoryError> run_on_host(const SocialHost& host, asio::awaitable<expected<R, DirectoryError>> work) {
  auto handle = runtime::spawn(host.executor(), std::move(work));
  // Blocks the calling thread until the work on the executor ends, so it must not be called from a
  // thread the executor needs to finish that work.
  auto out = handle.blocking_join();
  if (!out) return unexpected(DirectoryError::unreachable(out.error().text()));
  return std::move(*out);
}

template <class R>
expected<R, DirectoryError> post_typed(const SocialHost& host, std::string_view session_url,
                                       std::string_view operation, wire::Value fields) {
  // The link can live on this stack because run_on_host returns only after the call that refers to
  // it has ended.
  const DirectoryLink link{host.identity(), std::string(session_url), host.http()};
  return run_on_host(host, call_directory_typed<R>(link, directory_url(session_url, operation), std::move(fields)));
}

}  // namespace

std::shared_ptr<SocialHost> application_social_host(webshell::AppHandle app, runtime::Runtime& runtime) {
  return std::make_shared<ApplicationHost>(std::move(app), runtime);
}

// ---------------------------------------------------------------- the feed's operations

void SocialFeed::set_presence(std::optional<OwnRide> ride) {
  // A new ride changes who counts as riding here, so the poller is woken to work out the snapshot
  // again.
  std::lock_guard lock(mutex_);
  own_ride_ = std::move(ride);
  wake_ = true;
  changed_.notify_all();
}

void SocialFeed::wake() {
  {
    std::lock_guard lock(mutex_);
    // The flag stays set until a wait consumes it, so a wake that arrives while the poller is
    // fetching is not lost: the next wait returns at once.
    wake_ = true;
  }
  changed_.notify_all();
}

std::optional<OwnRide> SocialFeed::own_ride() const {
  std::lock_guard lock(mutex_);
  return own_ride_;
}

void SocialFeed::stop() {
  std::lock_guard lock(mutex_);
  running_ = false;
  // With the generation at 5, a stop makes it 6 and the next start 7, so a poller still holding 5
  // cannot mistake the new run for its own.
  ++generation_;
  changed_.notify_all();
}

// True once no poller is left, false when the limit passes first. A poller in the middle of a
// directory call notices the stop only after that call returns.
bool SocialFeed::stop_and_wait(std::chrono::milliseconds limit) {
  stop();
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return pollers_ == 0; });
}

std::optional<SocialSnapshot> SocialFeed::snapshot() const {
  std::lock_guard lock(mutex_);
  return last_snapshot_;
}

std::string SocialFeed::hub_name() const {
  std::lock_guard lock(mutex_);
  return hub_name_;
}

SocialFeed::Status SocialFeed::status() const {
  std::lock_guard lock(mutex_);
  return {generation_, running_, wake_, pollers_, waiting_, waits_};
}

// ---------------------------------------------------------------- start and poller

void social_start(const std::shared_ptr<SocialFeed>& feed, const std::shared_ptr<SocialHost>& host,
                  std::string name) {
  spawn_social_poller(feed, host, session_url(), std::move(name));
}

void spawn_social_poller(const std::shared_ptr<SocialFeed>& feed, const std::shared_ptr<SocialHost>& host,
                         std::string session_url, std::string name) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(feed->mutex_);
    generation = ++feed->generation_;
    feed->running_ = true;
    feed->hub_name_ = std::move(name);
    feed->wake_ = true;
    // Counted before the thread exists, so stop_and_wait cannot see zero while a poller is about
    // to begin.
    ++feed->pollers_;
  }
  feed->changed_.notify_all();
  try {
    // The detached thread holds its own shared pointers to the feed and the host, so both outlive
    // the caller's.
    std::thread(social_poller_thread, feed, host, std::move(session_url), generation).detach();
  } catch (const std::exception& failed) {
    // Without a thread the start has not happened: the feed is left as a
    // stop leaves it, and the next start tries again.
    log::warn(kSocialFeedTarget, "the social feed's poller could not be started", {{"error", failed.what()}});
    std::lock_guard lock(feed->mutex_);
    --feed->pollers_;
    // Another start or stop may have come in since the lock was released; its state must not be
    // overwritten.
    if (feed->current(generation)) {
      feed->running_ = false;
      ++feed->generation_;
    }
  }
}

// True only when a changed snapshot was stored and emitted. A failed call keeps the last snapshot
// and emits nothing.
bool fetch_social_snapshot(SocialFeed& feed, const SocialHost& host, std::string_view session_url) {
  auto reply = post_typed<SocialSnapshot>(host, session_url, "friends", wire::Value::object());
  if (!reply) return false;
  SocialSnapshot fresh = std::move(*reply);
  {
    std::lock_guard lock(feed.mutex_);
    // Filled in before the comparison, under the lock that guards the ride, so a change of ride
    // alone can make the snapshot differ.
    fresh.friends_here = friends_here(fresh, feed.own_ride_);
    if (feed.last_snapshot_ && *feed.last_snapshot_ == fresh) return false;
    feed.last_snapshot_ = fresh;
  }
  // Emitted after the lock is released, so a listener that calls back into the feed does not
  // deadlock.
  host.events().emit(SOCIAL_CHANGED_EVENT, wire::to_value(fresh));
  return true;
}

void poll_presence_hub(const SocialHost& host, std::string_view session_url, std::string_view name) {
  wire::Value fields = wire::Value::object();
  fields.insert("name", wire::Value(name));
  (void)post_typed<Empty>(host, session_url, "presence/hub", std::move(fields));
}

void wait_for_feed_wake(const std::shared_ptr<SocialFeed>& feed, const SocialHost& host, std::uint64_t generation) {
  // The wait's deadline is a sleep on the host's clock that, when it ends,
  // marks this wait as over under the feed's lock.
  auto elapsed = std::make_shared<bool>(false);
  auto timer = runtime::spawn(host.executor(), [](std::shared_ptr<SocialFeed> feed, std::shared_ptr<bool> elapsed,
                                                  runtime::Clock& clock) -> asio::awaitable<void> {
    co_await clock.sleep_for(FEED_WAIT);
    {
      std::lock_guard lock(feed->mutex_);
      *elapsed = true;
    }
    feed->changed_.notify_all();
  }(feed, elapsed, host.clock()));
  {
    std::unique_lock lock(feed->mutex_);
    ++feed->waiting_;
    ++feed->waits_;
    // The predicate is checked before sleeping and after each notification, since the condition
    // variable is also signalled for other reasons, such as a poller ending.
    feed->changed_.wait(lock, [&] { return feed->wake_ || !feed->current(generation) || *elapsed; });
    --feed->waiting_;
    feed->wake_ = false;
  }
  // Waited for, not only told: a sleep cancelled on an io thread after the
  // application has ended would unwind into a process that is exiting.
  timer.abort();
  (void)timer.blocking_join();
}

void social_poller_thread(std::shared_ptr<SocialFeed> feed, std::shared_ptr<SocialHost> host,
                          std::string session_url, std::uint64_t generation) {
  // The count of live pollers drops however the loop ends, and only once the
  // host is let go: whoever waits for the count may then drop the
  // application that the host reaches.
  struct Ended {
    SocialFeed& feed;
    std::shared_ptr<SocialHost>& host;
    ~Ended() {
      host.reset();
      {
        std::lock_guard lock(feed.mutex_);
        --feed.pollers_;
      }
      feed.changed_.notify_all();
    }
  } ended{*feed, host};

  std::optional<runtime::Instant> last_presence;
  try {
    for (;;) {
      std::string name;
      {
        std::lock_guard lock(feed->mutex_);
        // Checked at the top of each round, so a replaced poller leaves before it sends anything
        // more.
        if (!feed->current(generation)) return;
        name = feed->hub_name_;
      }
      // A wake brings a new snapshot at once but does not bring the presence call forward. The
      // first round always makes it.
      if (!last_presence || host->clock().now() - *last_presence >= PRESENCE_SPACING) {
        poll_presence_hub(*host, session_url, name);
        // Taken after the call, whether or not it succeeded, so the spacing runs from its end.
        last_presence = host->clock().now();
      }
      fetch_social_snapshot(*feed, *host, session_url);
      wait_for_feed_wake(feed, *host, generation);
    }
  } catch (const std::exception& failed) {
    log::warn(kSocialFeedTarget, "the social feed's poller ended", {{"error", failed.what()}});
  }
}

}  // namespace kestrun::client
