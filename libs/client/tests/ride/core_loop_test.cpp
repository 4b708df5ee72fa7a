// The ride core against a scripted server on 127.0.0.1, on the virtual
// clock: the three-way wait and its order, the watchdog, the reclaim and
// its warnings, the linger flag, stop and its sender, and the ends.
#include "kestrun/client/ride/core/core.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_peers.hpp"
#include "kestrun/client/ride/core/core_reclaim.hpp"
#include "kestrun/client/store/sample_keeper.hpp"
#include "kestrun/testing/loopback.hpp"
#include "kestrun/testing/temp_dir.hpp"

namespace kestrun::client {
namespace {

using namespace testing;

// The helper warnings() compares whole messages for equality, so this text must match the logged
// one exactly. If the two drift apart, the checks that expect no such warning would pass without
// proving anything.
constexpr std::string_view WATCHDOG = "no snapshot for the watchdog's span: the connection has stalled, reclaiming";

// One ride against the scripted server.
struct RideRig {
  RideSettings local() { return test_settings(peer.address()); }
  // Differs from local() just in the 60 s reclaim window. The tests below show what that window
  // switches on: a stalled, closed or undecodable connection is then rejoined instead of ending
  // the ride.
  RideSettings remote() {
    RideSettings settings = local();
    settings.reclaim_window = 60s;
    return settings;
  }

  // Runs the join to its end on the virtual clock, builds the core from the joined connection and
  // hands it to a spawned task. The function returns void because the ASSERT macros need that.
  void start_ride(RideSettings settings, WorkoutFactory workout = {}, std::shared_ptr<SampleKeeper> keeper = {}) {
    JoinContent content;
    content.rider = test_rider();
    content.route = "loop";
    auto joining = runtime::spawn(io.get_executor(), connect_and_join(JoinRequest(peer.address(), content), clock));
    ASSERT_TRUE(clock.run_until([&] { return joining.is_finished(); }));
    auto joined = joining.blocking_join();
    ASSERT_TRUE(joined.has_value() && joined->has_value());
    RideCore core = RideCore::create(std::move(settings), std::move(**joined), trainer,
                                     HeartRateReceivers::of(heart_rate), workout, clock);
    if (keeper) core.keep_samples_with(std::move(keeper));
    // The command sender, the linger receiver and the ride watch must be taken here, since the
    // core is moved into its task further down and can't be reached afterwards.
    commands.emplace(core.command_sender());
    linger.emplace(core.subscribe_linger());
    go.emplace(renew_ride_watch(core));
    // Go is set before the loop starts, so the first message a peer receives after the Join can be
    // Go.
    go->send(true);
    auto [stop_sender, stop_receiver] = runtime::Watch<bool>::channel(false);
    stop.emplace(std::move(stop_sender));
    auto [done_sender, done_receiver] = runtime::Watch<bool>::channel(false);
    done.emplace(std::move(done_receiver));
    // The callback writes into this rig's views through `this`, so the rig must stay in place for
    // as long as the task can run.
    ViewCallback view = [this](const RideView& shown) { views.push_back(seen(shown)); };
    task.emplace(runtime::spawn(io.get_executor(), ride_core_task(std::move(core), std::move(view),
                                                                  std::move(stop_receiver), std::move(done_sender))));
    clock.settle();
  }

  // A snapshot of the own rider on connection `index`, answered.
  void snapshot(std::size_t index, std::uint64_t tick) {
    // Sending just queues the frame. The settle lets the loop read it and write its input back, so
    // a test can check input_ticks() right after the call. No virtual time passes.
    peer.send(index, ServerMessage(own_snapshot(tick, static_cast<double>(tick))));
    clock.settle();
  }

  // Steps the clock until the task ends. A ride that ended with an error comes back as a result
  // without a value, while a task that itself failed is thrown as an exception and so fails the
  // test.
  RideCoreResult result() {
    EXPECT_TRUE(clock.run_until([&] { return task->is_finished(); }));
    auto out = task->blocking_join();
    if (!out) throw std::runtime_error(out.error().text());
    return std::move(*out);
  }

  // Must be declared before the clock and the peer, whose initialisers take a reference to it.
  asio::io_context io;
  SteppingClock clock{io};
  Peer peer{io};
  std::shared_ptr<ScriptedTrainer> trainer = std::make_shared<ScriptedTrainer>();
  HeartRateRelay heart_rate = heart_rate_relay();
  std::vector<SeenView> views;
  std::optional<runtime::QueueSender<RideControl>> commands;
  std::optional<runtime::WatchReceiver<bool>> linger;
  std::optional<runtime::WatchSender<bool>> go;
  std::optional<runtime::WatchSender<bool>> stop;
  std::optional<runtime::WatchReceiver<bool>> done;
  std::optional<runtime::JoinHandle<RideCoreResult>> task;
};

class CoreTest : public ::testing::Test, public RideRig {};

// Silence is counted in virtual time, which stands still during the three snapshots, so the span
// starts where the test starts to advance. At 1999 ms nothing is logged, and at 2000 ms the
// watchdog fires and the rejoin follows.
TEST_F(CoreTest, TheWatchdogReclaimsAfterTwoSilentSecondsAndInputsCountOn) {
  log::Capture capture(log::Level::Warn);
  start_ride(remote());
  for (std::uint64_t tick = 1; tick <= 3; ++tick) snapshot(0, tick);
  EXPECT_EQ(peer.connections[0]->input_ticks(), (std::vector<std::uint64_t>{1, 2, 3}));

  clock.advance(2s - 1ms);
  EXPECT_TRUE(warnings(capture, WATCHDOG).empty());
  clock.advance(1ms);
  const auto stalled = warnings(capture, WATCHDOG);
  ASSERT_EQ(stalled.size(), 1U);
  EXPECT_EQ(stalled[0].field_text("silence_ms"), "2000");
  ASSERT_EQ(peer.connections.size(), 2U);
  // The rejoin identifies the rider by the session token of the first Joined, with no ticket or
  // tow target, but still carries the full rider.
  const auto& rejoin = *peer.connections[1]->join;
  EXPECT_EQ(rejoin.session_token, "token-1");
  EXPECT_EQ(rejoin.ticket, std::nullopt);
  EXPECT_EQ(rejoin.tow_to, std::nullopt);
  EXPECT_EQ(rejoin.rider, test_rider());
  EXPECT_TRUE(peer.connections[0]->ended) << "the stalled connection is closed";

  snapshot(1, 4);
  // Inputs 1 to 3 went to the first connection, so the count goes on at 4 and does not restart
  // with the new connection.
  EXPECT_EQ(peer.connections[1]->input_ticks(), (std::vector<std::uint64_t>{4}));
  EXPECT_FALSE(*linger->borrow());

  // The next reclaim uses the token of the latest Joined.
  peer.close(1);
  clock.settle();
  ASSERT_EQ(peer.connections.size(), 3U);
  // The peer's default answer numbers its tokens by connection, index plus one. The second
  // connection therefore gave out "token-2", and the third Join must bring that one, not
  // "token-1".
  EXPECT_EQ(peer.connections[2]->join->session_token, "token-2");
  stop->send(true);
  const auto out = result();
  ASSERT_TRUE(out.has_value());
  // Three inputs on the first connection and one on the second. The third got no snapshot and so
  // adds none.
  EXPECT_EQ(out->inputs_sent, 4U);
  EXPECT_TRUE(*done->borrow());
}

TEST_F(CoreTest, AFrameWaitingAtTheWatchdogsSpanIsTakenFirst) {
  log::Capture capture(log::Level::Warn);
  start_ride(remote());
  // Holding the trainer keeps the loop busy with the first demand while two seconds pass and a
  // second frame arrives. On release both the frame and the watchdog's deadline are due, which is
  // the tie this test needs.
  trainer->hold();
  snapshot(0, 1);  // its demand waits at the trainer
  ASSERT_EQ(trainer->applied.size(), 1U);
  clock.advance(2s);
  peer.send(0, ServerMessage(own_snapshot(2)));
  clock.settle();
  trainer->release();
  clock.settle();
  EXPECT_TRUE(warnings(capture, WATCHDOG).empty());
  EXPECT_EQ(peer.connections.size(), 1U);
  EXPECT_EQ(peer.connections[0]->input_ticks(), (std::vector<std::uint64_t>{1, 2}));
  stop->send(true);
  EXPECT_TRUE(result().has_value());
}

TEST_F(CoreTest, SnapshotsWithinTheWatchdogsSpanBeginNoWaitOfTheirOwn) {
  start_ride(remote());
  // Read after the ride has started, so sleeps begun while joining are not counted.
  const std::size_t before = clock.sleeps_begun();
  for (std::uint64_t tick = 1; tick <= 40; ++tick) {
    snapshot(0, tick);
    // Forty steps of 20 ms make 800 ms, well inside the two second span. A loop that began a new
    // sleep for each snapshot would count about 40 here instead of at most 2.
    clock.advance(20ms);
  }
  EXPECT_EQ(peer.connections[0]->input_ticks().size(), 40U);
  // The watchdog slept once to the span's end and once more from the latest snapshot.
  EXPECT_LE(clock.sleeps_begun() - before, 2U);
  stop->send(true);
  EXPECT_TRUE(result().has_value());
}

TEST_F(CoreTest, ALocalRideHasNoWatchdogAndEndsWhenTheServerCloses) {
  log::Capture capture(log::Level::Warn);
  start_ride(local());
  for (std::uint64_t tick = 0; tick <= 40; ++tick) snapshot(0, tick);
  // Fifteen times the remote watchdog's span, without a warning or an end.
  clock.advance(30s);
  EXPECT_FALSE(task->is_finished());
  EXPECT_TRUE(capture.records().empty());
  peer.close(0);
  const auto out = result();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().text(), "the server closed the connection before the ride finished");
  // The error carries a report, so a ride that fails still hands over what it gathered: 41
  // snapshots gave 41 inputs but just three samples, which are taken far less often.
  EXPECT_EQ(out.error().report.samples.size(), 3U) << "the samples so far are kept";
  EXPECT_EQ(out.error().report.inputs_sent, 41U);
  EXPECT_TRUE(*done->borrow());
}

// Covers the local half: the decoding error ends the ride, and its report keeps the sample from
// before. The next test sends the same bytes to a remote ride.
TEST_F(CoreTest, AnUndecodableFrameEndsALocalRideButIsReclaimedOnARemoteOne) {
  const std::vector<std::uint8_t> kind_7 = {1, 0, 0, 0, 7};
  start_ride(local());
  snapshot(0, 0);
  peer.send_bytes(0, kind_7);
  const auto out = result();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().text(), "protocol error: frame kind 7 is not one this build speaks");
  EXPECT_EQ(out.error().report.samples.size(), 1U);
}

TEST_F(CoreTest, AnUndecodableFrameOnARemoteRideIsReclaimed) {
  const std::vector<std::uint8_t> kind_7 = {1, 0, 0, 0, 7};
  start_ride(remote());
  snapshot(0, 0);
  peer.send_bytes(0, kind_7);
  clock.settle();
  ASSERT_EQ(peer.connections.size(), 2U);
  snapshot(1, 1);
  // Input 1 answered the snapshot on the first connection, so the new connection starts with 2.
  EXPECT_EQ(peer.connections[1]->input_ticks(), (std::vector<std::uint64_t>{2}));
  EXPECT_FALSE(task->is_finished());
  stop->send(true);
  EXPECT_TRUE(result().has_value());
}

TEST_F(CoreTest, FinishedEndsTheRideOnlyForTheOwnRider) {
  start_ride(local());
  snapshot(0, 0);
  // Another rider's id: the ride must go on and still answer the next snapshot.
  peer.send(0, ServerMessage(protocol::Finished{7}));
  clock.settle();
  EXPECT_FALSE(task->is_finished());
  snapshot(0, 1);
  peer.send(0, ServerMessage(protocol::Finished{OWN_ID}));
  const auto out = result();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->inputs_sent, 2U);
  EXPECT_EQ(peer.connections[0]->count_go(), 1U);
  // One view for each of the two snapshots; neither Finished message adds one.
  EXPECT_EQ(views.size(), 2U);
}

TEST_F(CoreTest, AFalseStopOrADroppedStopSenderEndsNothing) {
  start_ride(local());
  snapshot(0, 0);
  stop->send(false);
  clock.settle();
  EXPECT_FALSE(task->is_finished());
  stop.reset();
  clock.settle();
  EXPECT_FALSE(task->is_finished());
  // A context that has run out of work stays stopped until it is restarted, and poll() would then
  // return 0 whatever the loop did. After the restart, 0 means that no handler is ready.
  io.restart();
  EXPECT_EQ(io.poll(), 0U) << "the loop does not spin on a closed stop watch";
  snapshot(0, 1);
  EXPECT_EQ(peer.connections[0]->input_ticks(), (std::vector<std::uint64_t>{1, 2}));
  peer.send(0, ServerMessage(protocol::Finished{OWN_ID}));
  EXPECT_TRUE(result().has_value());
}

TEST_F(CoreTest, ReclaimRefusalsAndTheirWarnings) {
  struct Case {
    const char* name;
    ServerMessage refusal;
    const char* warning;
    bool gives_up;
  };
  // The first two cases differ just in letter case, yet only the exact lower-case text gives up.
  // The third gives up because of its reason, not its message.
  const Case cases[] = {
      {"expired", server_error("session expired"), "reclaim refused: giving up", true},
      {"another case", server_error("Session Expired"), "reclaim refused: retrying", false},
      {"protocol", server_error("upgrade", protocol::ServerErrorReason::ProtocolMismatch),
       "reclaim refused for the protocol: giving up", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture capture(log::Level::Warn);
    // A fresh rig for each case makes connection indexes start at 0 again, which the scripted
    // answer relies on: index 0 is the ride's own join, 1 the first reclaim, 2 the retry.
    RideRig rig;
    // The ride joins; the first reclaim is refused, a later one joins.
    rig.peer.answer = [&](const protocol::Join&, std::size_t index) {
      JoinAnswer reply;
      if (index == 1) {
        reply.messages.push_back(c.refusal);
      } else {
        reply.messages.emplace_back(joined_reply(OWN_ID, "token-" + std::to_string(index + 1)));
      }
      return reply;
    };
    rig.start_ride(rig.remote());
    rig.snapshot(0, 0);
    rig.peer.close(0);
    // No clock step is needed, as the first reclaim attempt follows the close at once. Only the
    // retry waits, for a first pause of 20 ms.
    rig.clock.settle();
    const auto seen = warnings(capture, c.warning);
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].field_text("message"), std::get<protocol::ServerError>(c.refusal).message);
    if (c.gives_up) {
      ASSERT_TRUE(rig.task->is_finished());
      EXPECT_TRUE(rig.task->blocking_join()->has_value()) << "a reclaim that gives up ends the ride normally";
      EXPECT_EQ(rig.peer.connections.size(), 2U);
    } else {
      EXPECT_FALSE(rig.task->is_finished());
      EXPECT_EQ(rig.peer.connections.size(), 2U);
      rig.clock.advance(20ms);
      EXPECT_EQ(rig.peer.connections.size(), 3U) << "the next attempt after the first pause";
      rig.snapshot(2, 1);
      EXPECT_EQ(rig.peer.connections[2]->input_ticks(), (std::vector<std::uint64_t>{2}));
      rig.stop->send(true);
      EXPECT_TRUE(rig.result().has_value());
    }
  }
}

TEST_F(CoreTest, ADownServerIsRetriedAndTheLingerFlagRisesAfter5_001s) {
  log::Capture capture(log::Level::Warn);
  start_ride(remote());
  snapshot(0, 0);
  // The linger time runs from this last snapshot, not from the close 100 ms later. The flag is
  // still down at exactly 5 s and up at 5.001 s; counted from the close it would rise 100 ms
  // later.
  const Instant last = clock.now();
  // Closing the listener leaves the accepted connection open, so the ride notices nothing until
  // that is closed too. Reclaims after that find no server.
  peer.stop_listening();
  clock.advance(100ms);
  peer.close(0);
  clock.advance(60ms);  // one series of three attempts
  EXPECT_FALSE(warnings(capture, "reclaim attempt failed: retrying").empty());
  const auto failure = warnings(capture, "reclaim attempt failed: retrying").front();
  // The text is compared up to the first digit of the address, because the rest holds a port that
  // changes from run to run.
  EXPECT_EQ(failure.field_text("error")->substr(0, 22), "could not connect to 1");

  clock.advance_to(last + 5s);
  EXPECT_FALSE(*linger->borrow());
  clock.advance_to(last + 5s + 1ms);
  EXPECT_TRUE(*linger->borrow());

  peer.listen_again();
  // The peer lists a connection before it has read its Join, so both conditions are needed.
  ASSERT_TRUE(clock.run_until([&] { return peer.connections.size() == 2 && peer.connections[1]->join; }));
  clock.settle();
  EXPECT_TRUE(*linger->borrow()) << "it stays up until a snapshot comes";
  snapshot(1, 200);
  EXPECT_FALSE(*linger->borrow());
  // The server's tick jumped to 200, but inputs are numbered by their own count, so this is the
  // second.
  EXPECT_EQ(peer.connections[1]->input_ticks(), (std::vector<std::uint64_t>{2}));
  stop->send(true);
  EXPECT_TRUE(result().has_value());
}

TEST_F(CoreTest, AReclaimThatAnswersAnotherRiderIsAnInternalFault) {
  peer.answer = [](const protocol::Join&, std::size_t index) {
    JoinAnswer reply;
    reply.messages.emplace_back(joined_reply(index == 0 ? OWN_ID : OWN_ID + 1, "t"));
    return reply;
  };
  start_ride(remote());
  snapshot(0, 0);
  peer.close(0);
  ASSERT_TRUE(clock.run_until([&] { return task->is_finished(); }));
  // Joined directly because result() would throw on a task that failed, and that failure is what
  // is checked here. The done flag stays false, unlike after an ordinary end.
  auto out = task->blocking_join();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, runtime::JoinError::Kind::Failed);
  EXPECT_NE(out.error().message.find("a reclaim returns the same rider or it is not a reclaim"), std::string::npos);
  EXPECT_FALSE(*done->borrow());
}

TEST_F(CoreTest, TheLoopHandsItsSamplesToTheKeeperOnceACheckpointSpanOfRideTimeHasPassed) {
  // Declared before the store, so the directory is removed after the store has been destroyed.
  kestrun::testing::TempDir dir("core-keeper");
  RideStore store = make_ride_store(open_ride_store(dir / "rides.sqlite").value());
  const std::int64_t ride_id = insert_ride(**store->lock(), "Loop", 1, std::nullopt).value();
  auto keeper = std::make_shared<SampleKeeper>(store);
  keeper->attach(ride_id);
  const auto kept = [&] {
    // Flushing first makes the count reflect what the loop has handed over so far.
    keeper->flush();
    return select_samples(**store->lock(), ride_id).value().size();
  };
  start_ride(local(), {}, keeper);
  // A snapshot every second of the clock, one ride second apart.
  std::uint64_t second = 0;
  // The counter lives outside the lambda, so each call carries on where the last one stopped.
  // Second 0 does not move the clock.
  const auto ride_until = [&](std::uint64_t last) {
    for (; second <= last; ++second) {
      if (second > 0) clock.advance(1s);
      snapshot(0, second * TICKS_PER_SECOND);
    }
  };
  ride_until(58);
  EXPECT_EQ(kept(), 0U) << "nothing before the first checkpoint";
  // Seconds 0 to 59: the first minute of ride time.
  ride_until(59);
  const std::size_t first = kept();
  EXPECT_EQ(first, 60U);
  // Seconds 60 to 100 add 41 samples, fewer than the 60 that filled the first checkpoint, so the
  // stored count stays at 60.
  ride_until(100);
  EXPECT_EQ(kept(), first) << "nothing between two checkpoints";
  stop->send(true);
  const auto out = result();
  ASSERT_TRUE(out.has_value());
  // Stopping does not hand over the remaining samples: the keeper closes with the same 60, while
  // the result holds the later ones as well. The comparison below therefore takes just the first
  // 60 of the result.
  EXPECT_EQ(keeper->close(), first);
  const auto stored = select_samples(**store->lock(), ride_id).value();
  EXPECT_EQ(stored, std::vector<RideSample>(out->samples.begin(), out->samples.begin() + static_cast<long>(first)));
}

TEST_F(CoreTest, CommandsAndDemandsReachTheirPlaces) {
  start_ride(local());
  trainer->answer = unexpected(hardware::DemandError::not_connected());
  commands->send(RideControl::ride_on(7));
  snapshot(0, 0);
  // The order matters: Go, then the queued command, then the input that answers the snapshot.
  ASSERT_EQ(peer.connections[0]->received.size(), 3U);
  EXPECT_TRUE(std::holds_alternative<protocol::Go>(peer.connections[0]->received[0]));
  EXPECT_EQ(std::get<protocol::RideOn>(peer.connections[0]->received[1]).target, 7U);
  EXPECT_EQ(std::get<protocol::Input>(peer.connections[0]->received[2]).tick, 1U);
  ASSERT_EQ(trainer->applied.size(), 1U) << "a refused demand changes nothing";
  snapshot(0, 1);
  EXPECT_EQ(peer.connections[0]->count_go(), 1U) << "Go goes once it was written";
  stop->send(true);
  const auto out = result();
  ASSERT_TRUE(out.has_value());
  // The refused demand is recorded once, and the second snapshot adds no other.
  EXPECT_EQ(out->demands.size(), 1U);
}

// ------------------------------------------------------------ reclaim_rider

class ReclaimTest : public ::testing::Test {
 protected:
  JoinSettings join_to(std::uint16_t port) {
    return JoinSettings{loopback_address(port), test_rider(), "loop", std::string("yarvo")};
  }
  // A reclaim with a stop watch of its own.
  runtime::JoinHandle<std::optional<JoinedConnection>> reclaim(Duration window, JoinSettings join) {
    // The settings and the signal are kept in the fixture so that they outlive this call while the
    // spawned task runs. Each call replaces them along with the stop sender, so a second reclaim
    // in one test starts with an unused watch.
    settings_.emplace(std::move(join));
    auto [sender, receiver] = runtime::Watch<bool>::channel(false);
    stop.emplace(std::move(sender));
    signal.emplace(std::move(receiver));
    return runtime::spawn(io.get_executor(), reclaim_rider(window, *settings_, "token-1", *signal, clock,
                                                           transport::system_resolver()));
  }

  asio::io_context io;
  SteppingClock clock{io};
  std::optional<runtime::WatchSender<bool>> stop;
  std::optional<StopSignal> signal;
  std::optional<JoinSettings> settings_;
};

TEST_F(ReclaimTest, TheWindowClosingDuringAPauseIsLogged) {
  log::Capture capture(log::Level::Warn);
  // With 60 ms per series, the failures come at 60, 140, 240, 380, 600 and 980 ms. The pause after
  // the sixth would run past 1 s, so the window closes during it.
  auto task = reclaim(1s, join_to(kestrun::testing::refusing_loopback_port()));
  ASSERT_TRUE(clock.run_until([&] { return task.is_finished(); }));
  EXPECT_FALSE(task.blocking_join()->has_value());
  EXPECT_EQ(warnings(capture, "gave up reclaiming the rider: the linger window closed").size(), 1U);
  const auto failures = warnings(capture, "reclaim attempt failed: retrying");
  // Series of 60 ms with pauses of 20, 40 … 320 ms, the last cut at 1 s.
  EXPECT_EQ(failures.size(), 6U);
}

TEST_F(ReclaimTest, TheWindowClosingDuringAnAttemptEndsWithoutAWord) {
  log::Capture capture(log::Level::Warn);
  // A series takes 60 ms, so a 50 ms window closes inside the first one, before any pause has
  // begun.
  auto task = reclaim(50ms, join_to(kestrun::testing::refusing_loopback_port()));
  ASSERT_TRUE(clock.run_until([&] { return task.is_finished(); }));
  EXPECT_FALSE(task.blocking_join()->has_value());
  EXPECT_TRUE(warnings(capture, "gave up reclaiming the rider: the linger window closed").empty());
  EXPECT_EQ(warnings(capture, "reclaim attempt failed: retrying").size(), 1U);
}

TEST_F(ReclaimTest, StopDuringAnAttemptOrAPauseGivesUpSilently) {
  {
    log::Capture capture(log::Level::Warn);
    Peer silent(io);
    // Accepts the Join but sends nothing, which keeps the attempt waiting for its answer when the
    // stop comes.
    silent.answer = [](const protocol::Join&, std::size_t) { return JoinAnswer{}; };
    auto task = reclaim(60s, join_to(silent.port()));
    clock.advance(1s);
    ASSERT_EQ(silent.connections.size(), 1U);
    EXPECT_EQ(silent.connections[0]->join->session_token, "token-1");
    EXPECT_EQ(silent.connections[0]->join->pacer_id, "yarvo");
    stop->send(true);
    clock.settle();
    ASSERT_TRUE(task.is_finished());
    EXPECT_FALSE(task.blocking_join()->has_value());
    EXPECT_TRUE(capture.records().empty());
    EXPECT_TRUE(silent.connections[0]->ended) << "the attempt's connection is closed";
  }
  {
    log::Capture capture(log::Level::Warn);
    auto task = reclaim(60s, join_to(kestrun::testing::refusing_loopback_port()));
    clock.advance(60ms);  // one series failed; the pause runs
    EXPECT_EQ(capture.records().size(), 4U);  // three connection attempts and the retry
    stop->send(true);
    clock.settle();
    ASSERT_TRUE(task.is_finished());
    EXPECT_EQ(capture.records().size(), 4U);
  }
}

TEST_F(ReclaimTest, AFalseStopCutsTheAttemptShortAndADroppedSenderIsNoStop) {
  Peer slow(io);
  // The first two connections get no answer: one is cut by the false stop, the other waits out its
  // time. The third is let in.
  slow.answer = [](const protocol::Join&, std::size_t index) {
    JoinAnswer reply;
    if (index >= 2) reply.messages.emplace_back(joined_reply(OWN_ID, "token-back"));
    return reply;
  };
  auto task = reclaim(60s, join_to(slow.port()));
  clock.settle();
  ASSERT_EQ(slow.connections.size(), 1U);
  // Even a false value wakes the attempt, which is dropped but not treated as a stop, so the next
  // connection appears after the 20 ms pause.
  stop->send(false);  // drops the attempt; the pause follows
  clock.advance(20ms);
  ASSERT_EQ(slow.connections.size(), 2U);
  stop.reset();  // nobody can stop the ride now
  clock.settle();
  EXPECT_FALSE(task.is_finished());
  io.restart();
  EXPECT_EQ(io.poll(), 0U) << "no spinning on the closed watch";
  // The attempt runs to its join wait, then the next one joins.
  ASSERT_TRUE(clock.run_until([&] { return task.is_finished(); }));
  auto back = task.blocking_join();
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ((*back)->joined.session_token, "token-back");
}

}  // namespace
}  // namespace kestrun::client
