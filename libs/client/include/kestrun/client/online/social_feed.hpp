// The social feed: the rider's friends snapshot kept current by a poller
// thread that reports the rider present at the hub, re-reads the friends
// and tells the page of every change with "social-changed".
#pragma once

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kestrun/client/online/directory.hpp"
#include "kestrun/client/online/social.hpp"
#include "kestrun/runtime/clock.hpp"
#include "kestrun/runtime/runtime.hpp"
#include "kestrun/transport/http.hpp"
#include "kestrun/webshell/app.hpp"
#include "kestrun/webshell/events.hpp"

namespace kestrun::client {

inline constexpr std::string_view SOCIAL_CHANGED_EVENT = "social-changed";
// The longest a poller waits between two friends refreshes.
inline constexpr runtime::Duration FEED_WAIT = std::chrono::seconds(15);
// The shortest span between two presence reports of one poller.
inline constexpr runtime::Duration PRESENCE_SPACING = std::chrono::seconds(30);
// How long the application's end waits for the pollers to end. A poller in
// a directory request ends when the request does.
inline constexpr std::chrono::milliseconds SOCIAL_STOP_ON_EXIT_LIMIT{2000};

// What a poller reaches through the application: the rider's sign-in,
// where exchanges, coroutines and waits run, and the page's events.
class SocialHost {
 public:
  virtual ~SocialHost() = default;
  virtual IdTokenSource& identity() const = 0;
  virtual transport::HttpRuntime http() const = 0;
  // Where the poller's requests and timers run; never a poller's own thread.
  virtual asio::any_io_executor executor() const = 0;
  virtual runtime::Clock& clock() const = 0;
  virtual const webshell::EventSink& events() const = 0;
};

// The host of the running application: the IdentityState it manages (none
// managed: every request fails as signed out, sending nothing) and the
// runtime's executor and clock.
std::shared_ptr<SocialHost> application_social_host(webshell::AppHandle app, runtime::Runtime& runtime);

// One managed state of the application, shared by the commands, the ride
// session and every poller thread. One mutex guards every member.
class SocialFeed {
 public:
  // What the feed holds besides its data, for tests and diagnostics.
  struct Status {
    std::uint64_t generation = 0;
    bool running = false;
    bool wake = false;
    std::size_t pollers = 0;  // poller threads not yet ended
    std::size_t waiting = 0;  // of them, those waiting for a wake-up
    std::uint64_t waits = 0;  // waits begun by any poller
    friend bool operator==(const Status&, const Status&) = default;
  };

  // The ride the rider is on (none: not riding); wakes the poller.
  void set_presence(std::optional<OwnRide> ride);
  // Asks the poller for a refresh now.
  void wake();
  std::optional<OwnRide> own_ride() const;
  // The body of social_stop: no poller does another pass; the snapshot,
  // the name and the ride are kept.
  void stop();
  // Stops as stop() does, then waits up to `limit` for every poller thread
  // to end; false when one is still running. The application's end calls
  // it, so that no poller outlives what it reaches through its host.
  bool stop_and_wait(std::chrono::milliseconds limit);
  // The body of social_snapshot: the last snapshot read, none before the
  // first.
  std::optional<SocialSnapshot> snapshot() const;
  std::string hub_name() const;
  Status status() const;

 private:
  friend void spawn_social_poller(const std::shared_ptr<SocialFeed>&, const std::shared_ptr<SocialHost>&,
                                  std::string, std::string);
  friend bool fetch_social_snapshot(SocialFeed&, const SocialHost&, std::string_view);
  friend void social_poller_thread(std::shared_ptr<SocialFeed>, std::shared_ptr<SocialHost>, std::string,
                                   std::uint64_t);
  friend void wait_for_feed_wake(const std::shared_ptr<SocialFeed>&, const SocialHost&, std::uint64_t);

  bool current(std::uint64_t generation) const { return running_ && generation_ == generation; }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string hub_name_;
  std::optional<OwnRide> own_ride_;
  std::optional<SocialSnapshot> last_snapshot_;
  std::uint64_t generation_ = 0;
  bool running_ = false;
  bool wake_ = false;
  std::size_t pollers_ = 0;
  std::size_t waiting_ = 0;
  std::uint64_t waits_ = 0;
};

// social_start: a new poller generation with this name, on the session URL
// of session_url().
void social_start(const std::shared_ptr<SocialFeed>& feed, const std::shared_ptr<SocialHost>& host,
                  std::string name);
inline void social_stop(SocialFeed& feed) { feed.stop(); }
inline std::optional<SocialSnapshot> social_snapshot(const SocialFeed& feed) { return feed.snapshot(); }

// Raises the generation (ending any earlier poller at its next check), sets
// the feed running under `name` with a wake-up, and starts a poller thread
// of the new generation that nothing joins. A thread that cannot be started
// is logged and leaves the feed stopped.
void spawn_social_poller(const std::shared_ptr<SocialFeed>& feed, const std::shared_ptr<SocialHost>& host,
                         std::string session_url, std::string name);

// One refresh: reads "friends", works out friends_here against the feed's
// ride and, only when the result differs from the kept snapshot, keeps it
// and emits "social-changed". A failed or unreadable reply changes nothing.
// Whether it emitted. Blocks; never call it on the host's executor.
bool fetch_social_snapshot(SocialFeed& feed, const SocialHost& host, std::string_view session_url);

// The poller loop of one generation; ends at the first check that finds the
// feed stopped or started again.
void social_poller_thread(std::shared_ptr<SocialFeed> feed, std::shared_ptr<SocialHost> host,
                          std::string session_url, std::uint64_t generation);

// Waits on the feed for at most FEED_WAIT on the host's clock while there is
// no wake-up and the generation is still running; then clears the wake-up.
void wait_for_feed_wake(const std::shared_ptr<SocialFeed>& feed, const SocialHost& host, std::uint64_t generation);

// Reports the rider present at the hub under `name`; the outcome does not
// matter to anyone, so it is dropped.
void poll_presence_hub(const SocialHost& host, std::string_view session_url, std::string_view name);

}  // namespace kestrun::client
