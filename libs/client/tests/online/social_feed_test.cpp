// The social feed against the directory stand-in on a virtual clock: the
// poller's rhythm, the refresh that emits only changes, restarts and stops,
// and the feed's own operations.
#include "kestrun/client/online/social_feed.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "directory_testing.hpp"
#include "kestrun/testing/scoped_env.hpp"
#include "kestrun/wire/write.hpp"

namespace kestrun::client {
namespace {

using namespace std::chrono_literals;

// Checks the feed from both sides: which requests its pollers send, and which change events reach
// the host. A poller runs off the test's thread, but its requests and its timer need `io`, which
// moves only while the test drives it. The usual path is therefore to start a poller, `settle`
// until it waits on its timer, advance `clock`, and settle again. `refresh` makes a single fetch
// without a poller. This host lends out the fixture's identity and clock by reference and records
// events, so every poller must end before the fixture does.
class FixtureHost final : public SocialHost {
 public:
  FixtureHost(IdTokenSource& identity, transport::HttpRuntime http, asio::any_io_executor executor,
              runtime::Clock& clock)
      : identity_(identity), http_(std::move(http)), executor_(std::move(executor)), clock_(clock) {}

  IdTokenSource& identity() const override { return identity_; }
  transport::HttpRuntime http() const override { return http_; }
  asio::any_io_executor executor() const override { return executor_; }
  runtime::Clock& clock() const override { return clock_; }
  const webshell::EventSink& events() const override { return events_; }

  webshell::RecordingEvents events_;

 private:
  IdTokenSource& identity_;
  transport::HttpRuntime http_;
  asio::any_io_executor executor_;
  runtime::Clock& clock_;
};

// One friend riding `host`/`road` as rider 7.
std::string riding_friend(std::string_view host, std::string_view road, std::string_view distance = "1200.5") {
  // Doubled braces print as single ones; the three plain pairs take host, road and distance in
  // that order. The distance is pasted in as text, so `1200.50001` reaches the feed with exactly
  // those digits.
  return fmt::format(R"({{"profile":{{"public_id":"f1"}},"since":5,"presence":{{"state":"riding","host":"{}",)"
                     R"("road":"{}","road_name":"Col","rider_id":7,"distance_m":{},"road_total_m":9000,)"
                     R"("power_w":210,"ride_s":600}}}})",
                     host, road, distance);
}

// The arguments are pasted between the brackets as they are: an empty one gives an empty list, and
// several entries would need their own commas.
std::string snapshot_text(std::string_view friends = "", std::string_view incoming = "") {
  return fmt::format(R"({{"me":{{"public_id":"me"}},"friends":[{}],"incoming":[{}],"outgoing":[]}})", friends,
                     incoming);
}

class SocialFeedTest : public testing::DirectoryFixture {
 protected:
  void SetUp() override {
    DirectoryFixture::SetUp();
    host = std::make_shared<FixtureHost>(identity, http(), io.get_executor(), clock);
    url = standin().directory_url() + "/v1/session";
  }
  // Stopping only asks the poller to end. The io must be driven for its timer to be cancelled, and
  // the base teardown has to wait for that because the host refers to the fixture's members. After
  // a test that has already stopped its feed this passes quickly.
  void TearDown() override {
    feed->stop();
    EXPECT_TRUE(drive_until([&] { return feed->status().pollers == 0; })) << "a poller did not end";
    DirectoryFixture::TearDown();
  }

  // The feed's poller waiting for the `waits`-th time, its timer set.
  void settle(std::uint64_t waits) {
    // All four conditions are needed before the clock may move. A poller can count as waiting
    // before its timer is registered, and a clock advanced in that gap would not count towards the
    // sleep. `waits` must match exactly, so a poller that made an extra pass fails here as well as
    // one that made too few.
    ASSERT_TRUE(drive_until([&] {
      const auto status = feed->status();
      return status.pollers == 1 && status.waiting == 1 && status.waits == waits && clock.sleepers() == 1;
    })) << "the poller did not come to its wait";
  }

  std::vector<std::string> paths() {
    std::vector<std::string> out;
    // Drops the four characters of `/v1/`, so `/v1/presence/hub` is listed as `presence/hub`.
    for (const auto& item : requests()) out.push_back(item.find("path")->as_string().substr(4));
    return out;
  }
  void clear_log() { standin().control("DELETE", "/log"); }
  void clear_script() { standin().control("DELETE", "/script"); }

  // One refresh from another thread while this one drives the io.
  bool refresh() {
    // The fetch blocks its caller until the reply is in, so calling it on this thread would leave
    // nobody to run the io. The async policy is needed too: a deferred call would never report
    // ready. The result is true when the fetch emitted a change.
    auto done = std::async(std::launch::async, [&] { return fetch_social_snapshot(*feed, *host, url); });
    EXPECT_TRUE(drive_until([&] { return done.wait_for(0s) == std::future_status::ready; }));
    return done.get();
  }
  std::size_t changes() { return host->events_.payloads(SOCIAL_CHANGED_EVENT).size(); }
  // Needs at least one recorded change, as does `last_here`; `back()` on an empty list is
  // undefined.
  std::string last_change() { return wire::to_json_text(host->events_.payloads(SOCIAL_CHANGED_EVENT).back()); }
  std::string last_here() {
    return wire::to_json_text(*host->events_.payloads(SOCIAL_CHANGED_EVENT).back().find("friends_here"));
  }

  std::shared_ptr<SocialFeed> feed = std::make_shared<SocialFeed>();
  std::shared_ptr<FixtureHost> host;
  std::string url;
};

TEST_F(SocialFeedTest, PresenceAtMostEveryThirtySecondsFriendsEveryFifteenAndAtOnceWhenWoken) {
  EXPECT_EQ(social_snapshot(*feed), std::nullopt);
  kestrun::testing::ScopedEnv directory(std::string(DIRECTORY_URL_VARIABLE), standin().directory_url());
  // Unlike the other starts, this one is given no address, so the directory variable has to be set
  // before it.
  social_start(feed, host, "Ann");
  // The start's own wake-up makes a second pass at once, without presence.
  settle(2);
  // The first pass announces presence and fetches friends; the second comes at once and fetches
  // friends only, since no time has passed since the announcement.
  EXPECT_EQ(paths(), (std::vector<std::string>{"presence/hub", "friends", "friends"}));
  EXPECT_EQ(wire::to_json_text(bodies().front()), R"({"client_version":"0.17.1","id_token":")" + identity.token +
                                                      R"(","name":"Ann"})");
  EXPECT_EQ(changes(), 1U) << "identical replies are one change";

  clear_log();
  // Counted from the start: at 15 s only the friends are due, at 30 s presence is due again and
  // goes first.
  clock.advance(15s);
  settle(3);
  EXPECT_EQ(paths(), std::vector<std::string>{"friends"});
  clock.advance(15s);
  settle(4);
  EXPECT_EQ(paths(), (std::vector<std::string>{"friends", "presence/hub", "friends"}));

  clear_log();
  // The clock stands still here, so the fifth wait can be reached only because the wake cut the
  // fourth one short.
  feed->wake();
  settle(5);
  EXPECT_EQ(paths(), std::vector<std::string>{"friends"});

  social_stop(*feed);
  // The poller must be gone before the log is cleared, or a last request of its own could land in
  // the emptied log.
  ASSERT_TRUE(drive_until([&] { return feed->status().pollers == 0; }));
  clear_log();
  clock.advance(60s);
  EXPECT_EQ(paths(), std::vector<std::string>{});
  ASSERT_TRUE(social_snapshot(*feed).has_value()) << "the last snapshot outlives the stop";
  EXPECT_EQ(social_snapshot(*feed)->me.public_id, "p-u1");
}

TEST_F(SocialFeedTest, TwoQuickStartsLeaveOnePollerOfTheLaterNameAndGeneration) {
  // Each start raises the generation by one, which gives the 2 below, and the earlier poller has
  // to give way to the later.
  spawn_social_poller(feed, host, url, "first");
  spawn_social_poller(feed, host, url, "second");
  ASSERT_TRUE(drive_until([&] {
    const auto status = feed->status();
    return status.pollers == 1 && status.waiting == 1 && clock.sleepers() == 1;
  }));
  EXPECT_EQ(feed->status().generation, 2U);
  EXPECT_TRUE(feed->status().running);
  EXPECT_EQ(feed->hub_name(), "second");
  // How many passes were made by now depends on how the two starts overlapped, so the waits are
  // counted on from here instead of from a fixed number.
  const auto waits = feed->status().waits;

  clear_log();
  clock.advance(15s);
  settle(waits + 1);
  clock.advance(15s);
  settle(waits + 2);
  EXPECT_EQ(paths(), (std::vector<std::string>{"friends", "presence/hub", "friends"}));
  EXPECT_EQ(wire::to_json_text(last_fields()), "{}");
  // Index 1 is the `presence/hub` request in the list just checked; it carries the later name.
  EXPECT_EQ(wire::to_json_text(*bodies()[1].find("name")), R"("second")");
}

TEST_F(SocialFeedTest, RefreshEmitsTheFirstSnapshotAndThenOnlyChanges) {
  EXPECT_TRUE(refresh()) << "the first refresh emits, though every list is empty";
  EXPECT_EQ(last_change(), R"({"friends":[],"friends_here":[],"incoming":[],"me":{"country":null,)"
                           R"("display_name":"Test Rider","handle":null,"public_id":"p-u1"},"outgoing":[]})");
  EXPECT_FALSE(refresh());
  EXPECT_EQ(changes(), 1U);
  EXPECT_EQ(wire::to_json_text(last_fields()), "{}");

  // A friend riding on the rider's ride server and road.
  feed->set_presence(OwnRide{"h1", "col"});
  // Scripted for two requests: the refresh that emits and the identical one that must not.
  answer("friends", 200, snapshot_text(riding_friend("h1", "col")), 2);
  EXPECT_TRUE(refresh());
  // Rider 7 is listed because both host and road equal those of the own ride. With `h2` below, the
  // same road is not enough.
  EXPECT_EQ(social_snapshot(*feed)->friends_here, std::vector<std::uint64_t>{7});
  EXPECT_EQ(last_here(), "[7]");
  EXPECT_FALSE(refresh());

  // The same friend turning up on the rider's road changes friends_here
  // alone, and that is a change.
  feed->set_presence(OwnRide{"h2", "col"});
  answer("friends", 200, snapshot_text(riding_friend("h1", "col")));
  EXPECT_TRUE(refresh());
  EXPECT_EQ(social_snapshot(*feed)->friends_here, std::vector<std::uint64_t>{});
  feed->set_presence(OwnRide{"h1", "col"});
  answer("friends", 200, snapshot_text(riding_friend("h1", "col")));
  EXPECT_TRUE(refresh());

  // Numbers compare exactly; a request's time alone is no change.
  answer("friends", 200, snapshot_text(riding_friend("h1", "col", "1200.50001")));
  EXPECT_TRUE(refresh());
  answer("friends", 200,
         snapshot_text(riding_friend("h1", "col", "1200.50001"), R"({"profile":{"public_id":"p"},"at":1})"));
  EXPECT_TRUE(refresh());
  answer("friends", 200,
         snapshot_text(riding_friend("h1", "col", "1200.50001"), R"({"profile":{"public_id":"p"},"at":99})"));
  EXPECT_FALSE(refresh());

  // Off the ride, nobody is here.
  feed->set_presence(std::nullopt);
  EXPECT_EQ(feed->own_ride(), std::nullopt);
  answer("friends", 200, snapshot_text(riding_friend("h1", "col")));
  // The distance and the incoming request differ from the previous snapshot too, so this would be
  // a change in any case. The empty list in the next line is what shows the effect of leaving the
  // ride.
  EXPECT_TRUE(refresh());
  EXPECT_EQ(last_here(), "[]");
}

TEST_F(SocialFeedTest, AFailedRefreshKeepsTheSnapshotAndEmitsNothing) {
  feed->set_presence(OwnRide{"h1", "col"});
  answer("friends", 200, snapshot_text(riding_friend("h1", "col")));
  ASSERT_TRUE(refresh());
  const auto kept = social_snapshot(*feed);
  // Three error statuses, then two replies with status 200: one lacks the `incoming` and
  // `outgoing` lists, the other is not JSON. A partial snapshot is refused whole instead of being
  // merged into the old one.
  for (const auto& [status, body] : std::vector<std::pair<int, std::string>>{
           {500, R"({"error":{"reason":"unavailable","message":"down"}})"},
           {403, R"({"error":{"reason":"not_signed_in"}})"},
           {409, R"({"error":{"reason":"gone"}})"},
           {200, R"({"me":{"public_id":"me"},"friends":[]})"},
           {200, "not json"},
       }) {
    SCOPED_TRACE(body);
    answer("friends", status, body);
    EXPECT_FALSE(refresh());
    EXPECT_EQ(social_snapshot(*feed), kept);
  }
  identity.failure = DirectoryError::sign_in();
  // Cleared so that the empty list below speaks only for the signed-out refresh.
  clear_log();
  EXPECT_FALSE(refresh());
  EXPECT_EQ(paths(), std::vector<std::string>{}) << "signed out, nothing is sent";
  // The one change is the first refresh; none of the six failed ones added to it.
  EXPECT_EQ(changes(), 1U);
  EXPECT_EQ(social_snapshot(*feed), kept);
}

TEST_F(SocialFeedTest, APollerGoesOnThroughFailuresAndSetPresenceWakesIt) {
  identity.failure = DirectoryError::sign_in();
  spawn_social_poller(feed, host, url, "Ann");
  // The count of waits goes on rising although every pass fails for want of a token, which shows
  // that the poller does not end on a failure.
  settle(2);
  clock.advance(15s);
  settle(3);
  EXPECT_EQ(changes(), 0U);

  // The poller is at its wait, so it is not reading `failure` while this changes it.
  identity.failure.reset();
  feed->set_presence(OwnRide{"h1", "col"});
  // Reached without moving the clock: setting the ride ended the wait. Only 15 s have passed since
  // the start, so presence is not due, even though its first attempt sent nothing.
  settle(4);
  EXPECT_EQ(changes(), 1U);
  EXPECT_EQ(paths(), (std::vector<std::string>{"friends"})) << "presence waits its 30 s";
}

TEST_F(SocialFeedTest, StopKeepsNameRideAndSnapshotAndRaisesTheGeneration) {
  feed->set_presence(OwnRide{"h1", "col"});
  spawn_social_poller(feed, host, url, "Ann");
  settle(2);
  social_stop(*feed);
  ASSERT_TRUE(drive_until([&] { return feed->status().pollers == 0; }));
  const auto status = feed->status();
  // One for the start and one for the stop.
  EXPECT_EQ(status.generation, 2U);
  EXPECT_FALSE(status.running);
  EXPECT_EQ(feed->hub_name(), "Ann");
  EXPECT_EQ(feed->own_ride(), (OwnRide{"h1", "col"}));
  EXPECT_TRUE(social_snapshot(*feed).has_value());
  EXPECT_TRUE(drive_until([&] { return clock.sleepers() == 0; })) << "the ended poller's timer is gone";
}

// A host whose sign-in holds each request until the test lets it go.
class HeldHost final : public SocialHost {
 public:
  // Wraps a working host and passes everything through except `identity()`, which blocks.
  explicit HeldHost(std::shared_ptr<SocialHost> inner) : inner_(std::move(inner)) {}

  // Reports its arrival first, then blocks the calling thread until `release`. Waiting gives up
  // the mutex, which is what lets `wait_entered` and `release` take it. The flag is never lowered
  // again, so later calls pass straight through.
  IdTokenSource& identity() const override {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    return inner_->identity();
  }
  transport::HttpRuntime http() const override { return inner_->http(); }
  asio::any_io_executor executor() const override { return inner_->executor(); }
  runtime::Clock& clock() const override { return inner_->clock(); }
  const webshell::EventSink& events() const override { return inner_->events(); }

  // Blocks the test's thread without driving the io, so it works only because a poller asks for
  // the identity from another thread and before it needs the io.
  void wait_entered() const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_; });
  }
  void release() const {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::shared_ptr<SocialHost> inner_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable bool entered_ = false;
  mutable bool released_ = false;
};

// The application's end: every poller has ended when the wait answers true;
// one still in a request is waited for only so long.
TEST_F(SocialFeedTest, StopAndWaitAnswersWhetherEveryPollerEnded) {
  auto held = std::make_shared<HeldHost>(host);
  spawn_social_poller(feed, held, url, "Ann");
  // Makes sure the poller is inside its request, so that the stop below cannot catch it earlier
  // and end it in time.
  held->wait_entered();
  // The wait runs out after 100 ms and answers false, yet the feed already counts as stopped.
  EXPECT_FALSE(feed->stop_and_wait(100ms));
  EXPECT_FALSE(feed->status().running);
  // Without this the poller would stay blocked and the count could never reach zero.
  held->release();
  ASSERT_TRUE(drive_until([&] { return feed->status().pollers == 0; }));

  spawn_social_poller(feed, host, url, "Ann");
  ASSERT_TRUE(drive_until([&] { return feed->status().waiting == 1; })) << "the poller did not come to its wait";
  // The stop runs on another thread because this one must drive the io: the poller's timer cannot
  // end otherwise, and the answer would be false after 30 s.
  auto stopped = std::async(std::launch::async, [&] { return feed->stop_and_wait(30s); });
  ASSERT_TRUE(drive_until([&] { return stopped.wait_for(0s) == std::future_status::ready; }));
  EXPECT_TRUE(stopped.get());
  EXPECT_EQ(feed->status().pollers, 0U);
}

// A poller ends only once its wait's timer has: a sleep cancelled after the
// application's end would unwind on an io thread of an exiting process.
TEST_F(SocialFeedTest, APollerEndsOnlyOnceItsTimerHasEnded) {
  spawn_social_poller(feed, host, url, "Ann");
  // The start's own wake-up makes the first wait end at once.
  settle(2);
  // The io is not driven here, so the timer's cancellation cannot run yet.
  EXPECT_FALSE(feed->stop_and_wait(100ms)) << "the poller ended with its timer still asleep";
  ASSERT_TRUE(drive_until([&] { return feed->status().pollers == 0; }));
  // Asked straight after the count reached zero, with no further driving, so the timer must have
  // gone before the poller was counted out.
  EXPECT_EQ(clock.sleepers(), 0U);
}

TEST(ApplicationSocialHost, WithoutASignInStateNothingIsSent) {
  // Declared first and so destroyed last, after the host made with it. The fetch may be called
  // directly here, as no fixture `io` has to be driven for it.
  runtime::Runtime rt;
  auto feed = std::make_shared<SocialFeed>();
  auto host = application_social_host(webshell::AppHandle(), rt);
  EXPECT_FALSE(fetch_social_snapshot(*feed, *host, "https://127.0.0.1:1/v1/session"));
  EXPECT_EQ(social_snapshot(*feed), std::nullopt);
}

}  // namespace
}  // namespace kestrun::client
