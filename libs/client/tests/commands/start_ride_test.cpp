// The start of a ride with a runner double on a virtual clock: the last
// checks in their order, the trainer claim and its releases, and the flow's
// three ways to a server with the answers the rider sees.
#include "kestrun/client/session/shell.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <asio/ip/tcp.hpp>

#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../devices/device_fakes.hpp"
#include "kestrun/client/app/initial_state.hpp"
#include "kestrun/client/commands/dispatch.hpp"
#include "kestrun/client/route_editor/preview.hpp"
#include "kestrun/client/devices/ride_devices.hpp"
#include "kestrun/client/session/preconditions.hpp"
#include "kestrun/client/worlds/route_lookup.hpp"
#include "kestrun/client/store/store.hpp"
#include "kestrun/client/devices/device_host.hpp"
#include "kestrun/testing/drive.hpp"
#include "kestrun/testing/loopback.hpp"
#include "kestrun/testing/temp_dir.hpp"
#include "kestrun/transport/server.hpp"
#include "online/session_testing.hpp"

namespace kestrun::client {
namespace {

using namespace std::chrono_literals;
using device_fakes::fake_trainer;
using device_fakes::VirtualRuntime;
using hardware::LinkState;
using hardware::TrainerDemand;

// Non-finite inputs for the refusal cases. NaN compares false with every number, so a range check
// written only as "below the minimum or above the maximum" would let it through; it has to be
// refused by a test of its own.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The runner as the last step sees it: records each request, may wait for
// the test's word, and answers what the test set.
struct RunnerDouble {
  std::vector<RideRequest> requests;
  std::optional<std::string> refusal;
  std::optional<std::string> update_note;  // what a refused build leaves
  // When set, a call parks after its request is recorded, which lets a test look at the session
  // between the trainer claim and the runner's answer.
  bool wait_for_gate = false;
  std::pair<runtime::WatchSender<bool>, runtime::WatchReceiver<bool>> gate = runtime::Watch<bool>::channel(false);
  // The receiver goes out with each StartedRide, so sending true on the first half is how a test
  // ends a ride.
  std::pair<runtime::WatchSender<bool>, runtime::WatchReceiver<bool>> ended = runtime::Watch<bool>::channel(false);
  // With this on, a successful call inserts a ride row and puts its id in state.ride_id;
  // stored_lease() finds the row through that id.
  bool record_row = true;

  RideRunner runner() {
    // The coroutine reaches the double through the lambda's captured pointer, so both the double
    // and the RideRunner that holds the lambda must outlive a start that is still parked.
    return [this](RideSessionState& state, RideRequest request) -> asio::awaitable<expected<StartedRide, std::string>> {
      // Recorded before the wait and before a refusal, so requests counts the calls that arrived,
      // not those that succeeded.
      requests.push_back(request);
      if (wait_for_gate) {
        // The value is checked before the first wait, so a gate that is already open lets the call
        // straight through.
        auto gate_rx = gate.second;
        while (!*gate_rx.borrow_and_update()) (void)co_await gate_rx.changed();
      }
      // Set before the refusal is returned, because the flow looks for the note when it handles
      // the failure.
      if (update_note) **state.update_required_text.lock() = *update_note;
      if (refusal) co_return unexpected(*refusal);
      if (record_row) {
        // The store lock is held for this block only and is released before the answer is built.
        auto db = state.store->lock();
        auto row = insert_ride(**db, "ride", 0, std::nullopt);
        **state.ride_id.lock() = *row;
      }
      protocol::RouteWire route;
      route.name = "Scripted Loop";
      co_return StartedRide{route, {}, std::nullopt, true, ended.second};
    };
  }
};

// A session on a fresh store with one connected trainer, "F3" named "KICKR", as the chosen one. A
// test changes one thing in request() and passes it to start(), which takes it through the real
// checks to the runner double.
class StartChecks : public ::testing::Test {
 protected:
  StartChecks() {
    auto db = open_ride_store(dir.path() / "rides.sqlite");
    state = std::make_unique<RideSessionState>(make_ride_store(std::move(*db)), dir.path() / "kestrun-server",
                                               dir.path() / "workouts", DeviceSessionMaker{});
    // The session takes its executor and clock from vt, so its tasks move only when the test
    // drives the loop.
    state->devices = std::make_shared<DeviceSession>(DeviceOperations{}, device_relays(*state), vt.io.get_executor(),
                                                     vt.clock);
    // The fixture's slot and the session's share their cells. A test that later sets
    // slot.connection changes what the next start finds, and claimed() sees the mark that a start
    // sets.
    slot = new_trainer_slot("F3", "KICKR", state->devices->remembered);
    slot.connection->set(trainer);
    // After this the session has "F3" as its chosen trainer; a request that names another id is
    // refused.
    vt.run(keep_trainer(*state->devices, slot, [](const std::optional<TrainerView>&) {}, std::nullopt));
  }
  ~StartChecks() override {
    // The session goes first and the loop is then settled, so that tasks woken by its end can
    // finish while the executor and clock still exist.
    state.reset();
    vt.settle();
  }

  // A request that passes the checks as it stands, so a refusal in a test comes from the field the
  // test changed. The FTP is marked as set by the rider, which is what makes its range count.
  static RideStartRequest request() {
    RideStartRequest r{.target = RemoteRide{
                           RemoteServer(*transport::parse_server_address("127.0.0.1:40001"), "harbour", "t-1"),
                           std::nullopt}};
    r.trainer_id = "F3";
    r.rider_name = "Ada";
    r.difficulty = 0.5F;
    r.rider_mass_kg = 70.0;
    r.bike_mass_kg = 9.0;
    r.cda = 0.3;
    r.ftp_w = 250;
    r.ftp_set_by_rider = true;
    return r;
  }

  // Gives the answer of a start that needs no further word from the test. A start that parks at
  // the runner's gate has to be spawned instead, or nothing would be left to open the gate.
  expected<StartedRide, std::string> start(RideStartRequest r) {
    return vt.run(start_ride_preconditions(*state, std::move(r), runner.runner(), vt.io.get_executor()));
  }

  bool claimed() const { return trainer_being_ridden(slot); }

  // Declared first and so destroyed last: the session built on its executor and clock must be gone
  // before it.
  VirtualRuntime vt;
  kestrun::testing::TempDir dir{"start-ride"};
  std::unique_ptr<RideSessionState> state;
  std::shared_ptr<hardware::FtmsTrainer> trainer = fake_trainer(LinkState::Connected);
  TrainerSlot slot;
  RunnerDouble runner;
};

// Each case spoils the accepted request and names the one text it must give. Where a case has two
// faults, the text shows which check runs first.
TEST_F(StartChecks, RefusalsComeInTheirOrderBeforeTheRunnerAndLeaveNoClaim) {
  struct Case {
    std::string name;
    std::function<void(RideStartRequest&)> change;
    std::string text;
  };
  const std::string not_chosen =
      "cannot start a ride: trainer \"C4\" is not the chosen trainer — choose it in the Devices room; real hardware "
      "is not silently substituted";
  // FTP 49 and 1001 lie one watt outside the accepted range; the ends, 50 and 1000, are shown to
  // pass in AcceptedNumbersReachTheRunnerClampedAndTheEndReleasesTheTrainer.
  const std::vector<Case> cases = {
      {"bad mass before the simulated trainer",
       [](auto& r) {
         // Two faults at once: the mass text must win, so the profile is checked before the
         // trainer.
         r.rider_mass_kg = 0.0;
         r.trainer_id = "simulated";
       },
       "invalid rider profile: Mass"},
      {"bike mass not finite", [](auto& r) { r.bike_mass_kg = kInf; }, "invalid rider profile: Mass"},
      {"negative CdA", [](auto& r) { r.cda = -0.01; }, "invalid rider profile: Cda"},
      {"CdA not a number", [](auto& r) { r.cda = std::nan(""); }, "invalid rider profile: Cda"},
      {"FTP 49 set by the rider", [](auto& r) { r.ftp_w = 49; }, "invalid rider profile: Ftp"},
      {"FTP 1001 set by the rider", [](auto& r) { r.ftp_w = 1001; }, "invalid rider profile: Ftp"},
      {"difficulty NaN", [](auto& r) { r.difficulty = kNaN; }, "difficulty must be a finite number"},
      {"difficulty infinite", [](auto& r) { r.difficulty = std::numeric_limits<float>::infinity(); },
       "difficulty must be a finite number"},
      {"unknown workout before the difficulty",
       [](auto& r) {
         // Again two faults: the workout is looked up before the difficulty is tested for being
         // finite.
         r.workout_id = "no-such-workout";
         r.difficulty = kNaN;
       },
       "unknown workout id \"no-such-workout\""},
      {"the simulated trainer", [](auto& r) { r.trainer_id = "simulated"; },
       "No trainer is paired — pair one in Devices to ride."},
      {"another trainer", [](auto& r) { r.trainer_id = "C4"; }, not_chosen},
  };
  // The lease and the end time are planted afresh for each case, so each refusal has to clear them
  // itself and cannot pass on the work of the case before.
  for (const auto& c : cases) {
    **state->lease.lock() = "old lease";
    **state->ride_ended_at.lock() = vt.clock.now();
    RideStartRequest r = request();
    c.change(r);
    auto started = start(std::move(r));
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error(), c.text) << c.name;
    // Cleared as soon as the slot was found empty, refusal or not.
    EXPECT_EQ(**state->lease.lock(), std::nullopt) << c.name;
    EXPECT_EQ(**state->ride_ended_at.lock(), std::nullopt) << c.name;
    // A claim left behind would make the next start fail as already riding, whatever its own
    // request said.
    EXPECT_FALSE(claimed()) << c.name;
  }
  EXPECT_TRUE(runner.requests.empty());
}

TEST_F(StartChecks, ARideInTheSlotOrAnAbsentTrainerIsRefused) {
  // The trainer is still the chosen one but has no connection, which gives "not found" and not the
  // text for another trainer.
  slot.connection->set(nullptr);
  EXPECT_EQ(start(request()).error(), "KICKR not found — is it awake?");
  // Connected again, so that the refusal below can come only from the occupied ride slot.
  slot.connection->set(trainer);

  (*state->ride.lock())->handle.emplace();
  **state->lease.lock() = "kept";
  // The slot is checked before the old ride's values are cleared. In the table test above the slot
  // is empty and the lease is wiped even though the start is refused; here "kept" must survive,
  // since it belongs to the running ride.
  EXPECT_EQ(start(request()).error(), "a ride is already running — finish it before starting another");
  EXPECT_EQ(**state->lease.lock(), "kept") << "nothing is cleared while a ride runs";
  EXPECT_TRUE(runner.requests.empty());
}

// Takes each case through a whole ride: the start, what the runner was given, the claim while
// riding, and the release when the ride ends.
TEST_F(StartChecks, AcceptedNumbersReachTheRunnerClampedAndTheEndReleasesTheTrainer) {
  struct Case {
    float difficulty;
    double cda;
    std::uint16_t ftp_w;
    bool ftp_set_by_rider;
    // The difficulty the runner must get after the clamp to 0 to 1: -0.5 becomes 0, 7 becomes 1,
    // and 0.25 passes unchanged.
    float runs_at;
  };
  // FTP 49 and 1001 pass here because ftp_set_by_rider is false; the same numbers are refused when
  // the rider set them. A CdA of exactly 0 is accepted, only a negative one is not.
  const std::vector<Case> cases = {
      {-0.5F, 0.3, 250, true, 0.0F}, {7.0F, 0.3, 250, true, 1.0F},  {0.25F, 0.0, 250, true, 0.25F},
      {0.5F, 0.3, 49, false, 0.5F},  {0.5F, 0.3, 1001, false, 0.5F}, {0.5F, 0.3, 50, true, 0.5F},
      {0.5F, 0.3, 1000, true, 0.5F},
  };
  for (const auto& c : cases) {
    // The channel of the case before already holds true, which would end this ride as soon as it
    // was watched.
    runner.ended = runtime::Watch<bool>::channel(false);
    RideStartRequest r = request();
    r.difficulty = c.difficulty;
    r.cda = c.cda;
    r.ftp_w = c.ftp_w;
    r.ftp_set_by_rider = c.ftp_set_by_rider;
    r.gears = GearsSetting{true, true};
    auto started = start(std::move(r));
    ASSERT_TRUE(started) << started.error();
    // A reference into the vector, good only until the next request is recorded; the loop body
    // starts no second ride.
    const RideRequest& got = runner.requests.back();
    EXPECT_EQ(got.difficulty, c.runs_at);
    // The 0.005 and the 1.0 are not in the request: the start fills them in. The FTP reaches the
    // profile unchanged, even outside the range a rider may set.
    EXPECT_EQ(got.rider, (protocol::RiderProfileWire{"Ada", 70.0, 9.0, c.cda, 0.005, 1.0, c.ftp_w, {}}));
    EXPECT_EQ(got.ftp_w, c.ftp_w);
    EXPECT_TRUE(got.gearing);
    EXPECT_TRUE(got.shift_hint_shown);
    ASSERT_TRUE(got.trainer);
    EXPECT_TRUE(claimed());

    // The hold is kept for the end, and the trainer's report is listed.
    auto hold = **state->ride_trainer_hold.lock();
    ASSERT_TRUE(hold);
    // The same cell, not just an equal value. A release compares the two to tell whether the slot
    // still belongs to this ride.
    EXPECT_EQ(hold->claim, slot.ride_mark->get());
    EXPECT_EQ((**state->device_reports.lock()).at("F3"), trainer->report());

    // The ride's end, seen by the watch: the trainer is left on the flat.
    trainer->send_demand(TrainerDemand::of_power(200));
    runner.ended.first.send(true);
    // The send only wakes the watch of the ride's end; the release happens when the loop runs.
    vt.settle();
    // The next case depends on this as well: its start would be refused if the trainer were still
    // claimed.
    EXPECT_FALSE(claimed());
    EXPECT_EQ(slot.ride_mark->get(), nullptr);
    // Zero grade packs to 0, so the demand is compared both in its packed form and as a value.
    EXPECT_EQ(trainer->current_demand().pack(), 0u);
    EXPECT_EQ(trainer->current_demand(), TrainerDemand::of_grade(0.0F));
  }
}

// The claim must be taken before the runner is awaited. If it were taken afterwards, two starts
// could both pass the checks while the first is still connecting.
TEST_F(StartChecks, ASecondStartWhileTheFirstWaitsForTheRunnerFindsTheTrainerRidden) {
  runner.wait_for_gate = true;
  // Spawned and not run to its end, because the first start must stay parked at the gate while the
  // second one is tried.
  auto first = runtime::spawn(vt.io.get_executor(),
                              start_ride_preconditions(*state, request(), runner.runner(), vt.io.get_executor()));
  // Drives the first start up to the gate; the two checks that follow prove it got there and no
  // further.
  vt.settle();
  ASSERT_EQ(runner.requests.size(), 1u);
  ASSERT_FALSE(first.is_finished());
  // The text is about the trainer, not "a ride is already running": the first start has not filled
  // the ride slot yet, so it is the claim that stops the second.
  EXPECT_EQ(start(request()).error(), "KICKR is already riding");
  runner.gate.first.send(true);
  vt.settle();
  ASSERT_TRUE(first.is_finished());
  auto out = first.blocking_join();
  // Two layers: out says whether the task itself came to an end with a result, the value inside is
  // the start's own answer.
  ASSERT_TRUE(out && out->has_value());
  // The refused second start must not have released the claim of the first.
  EXPECT_TRUE(claimed());
}

TEST_F(StartChecks, ARunnerRefusalFreesTheTrainerAtOnce) {
  runner.refusal = "ride client: could not connect to 127.0.0.1:40001: Connection refused";
  // A slope left on the trainer, so that the flat demand after the refusal shows the release was
  // sent.
  trainer->send_demand(TrainerDemand::of_grade(6.0F));
  EXPECT_EQ(start(request()).error(), *runner.refusal);
  EXPECT_FALSE(claimed());
  EXPECT_EQ(slot.ride_mark->get(), nullptr);
  EXPECT_EQ(trainer->current_demand(), TrainerDemand::of_grade(0.0F));
  // No hold stays in the session, as there is no ride whose end would release it.
  EXPECT_EQ(**state->ride_trainer_hold.lock(), nullptr);

  // The same trainer starts at once when the runner agrees, which proves the failed start left
  // nothing in the way.
  runner.refusal.reset();
  EXPECT_TRUE(start(request()));
  EXPECT_TRUE(claimed());
}

// Calls the release directly, with no session. It must be safe to call late, after another ride
// has claimed the trainer, and twice for one claim.
TEST(TrainerHoldRelease, ASecondReleaseAndAReleaseOfAnOlderClaimLeaveTheSlotAlone) {
  auto trainer = fake_trainer(LinkState::Connected);
  auto slot = make_cell<RideMark>();
  // A claim is a shared cell that holds true while it stands. Two cells with equal values are
  // needed, since the slot is matched by which cell it holds.
  auto old_claim = std::make_shared<Cell<bool>>(true);
  auto new_claim = std::make_shared<Cell<bool>>(true);
  slot->set(new_claim);
  // The older claim is cleared, but the slot is left as it is because it holds new_claim.
  release_trainer_hold(TrainerHold{trainer, old_claim, slot});
  EXPECT_EQ(slot->get(), new_claim) << "the slot holds another ride's claim";
  EXPECT_FALSE(old_claim->get());

  // Stands for the newer ride's demand. The second release finds old_claim already false and must
  // not replace 180 W with the flat.
  trainer->send_demand(TrainerDemand::of_power(180));
  release_trainer_hold(TrainerHold{trainer, old_claim, slot});
  EXPECT_EQ(trainer->current_demand(), TrainerDemand::of_power(180)) << "a cleared claim sends nothing";
}

// ---------------------------------------------------------------- the flow

class StartFlow : public StartChecks {
 protected:
  // The wanted road stands second in the grant. A flow that simply took the first would go to port
  // 40009 and not to the 40001 the tests expect.
  StartFlow() {
    grant.ticket = "t-1";
    grant.lease = "lease-7";
    grant.roads = {Road{"other-road", "Other", "127.0.0.1", 40009},
                   Road{std::string(BUILTIN_ROUTE_ID), "Scripted", "127.0.0.1", 40001}};
  }

  RideStartServices services() {
    RideStartServices s;
    s.open_session = [this]() -> asio::awaitable<expected<Granted, DirectoryError>> {
      ++directory_calls;
      // Answers with the grant as it is at the time of the call, so tests change it before they
      // start the flow.
      co_return grant;
    };
    s.join_friend = [this](std::string id) -> asio::awaitable<expected<Granted, DirectoryError>> {
      ++directory_calls;
      friends_asked.push_back(id);
      co_return grant;
    };
    s.load_route_for_riding = [this](std::string slug) -> asio::awaitable<expected<FilmedRideGrant, ErrorSentence>> {
      filmed_asked.push_back(slug);
      co_return FilmedRideGrant{Road{"filmed/" + slug, "Harbour Film", "127.0.0.3", 40003}, "t-film", std::nullopt};
    };
    s.run = runner.runner();
    s.view_callback = [this](const RideClock& clock) {
      clocks.push_back(clock);
      return ViewCallback([](const RideView&) {});
    };
    // An empty place is recorded too; a ride that shows no place is thus told apart from a flow
    // that never set presence.
    s.set_presence = [this](std::optional<OwnRide> place) { presence.push_back(place); };
    s.spawn_listeners = [this](auto ended, auto) { listened.push_back(ended.has_value()); };
    s.emit_update_required = [this](const UpdateRequired& note) { updates.push_back(note.message); };
    s.executor = vt.io.get_executor();
    return s;
  }

  // Arguments that lead to a ride on the built-in road. Gears, pacer, workout and friend are left
  // out, and tests add what they need.
  static StartRideArgs args(std::string route_id = std::string(BUILTIN_ROUTE_ID)) {
    StartRideArgs a;
    a.route_id = std::move(route_id);
    a.difficulty = 0.5F;
    a.trainer_id = "F3";
    a.rider_name = "Ada";
    a.rider_mass_kg = 70.0;
    a.bike_mass_kg = 9.0;
    a.cda = 0.3;
    a.ftp_w = 250;
    return a;
  }

  expected<RideStart, ErrorSentence> flow(StartRideArgs a) {
    // Kept in a local for the whole run, since the service coroutines read their captures from the
    // lambdas stored here.
    const auto s = services();
    return vt.run(start_ride_flow(*state, std::move(a), s));
  }

  // Reads the lease from the ride's row in the store, not from the session. "no row" stands for a
  // ride that was not found, so that it cannot pass for a row without a lease.
  std::optional<std::string> stored_lease() {
    auto db = state->store->lock();
    auto row = select_ride_by_id(**db, (**state->ride_id.lock()).value_or(-1));
    return row && *row ? (*row)->lease : std::optional<std::string>("no row");
  }

  // The answer expected for a sentence number, with the game's name and version added to the
  // detail as the flow does. The empty entries only keep the numbering and are not used by these
  // tests; for instance 8 is the closed road and 10 the trainer. A number past the end throws.
  static ErrorSentence sentence(std::size_t index, std::string detail) {
    static const std::vector<std::string> sentences = {
        "Your version of Dovozudi is out of date. Please update the game, then try again.",
        "Dovozudi can't be reached right now. Check that you're online, then try again in a few minutes.",
        "", "", "", "",
        "You've been signed out. Please sign in again.",
        "",
        "This road isn't open right now. Please pick another road.",
        "",
        "Dovozudi can't use your trainer right now. Wake it by pedalling a few strokes, check it in Devices, then try "
        "again.",
        "Something went wrong starting your ride. Please try again. If it keeps happening, send us the details below.",
    };
    return ErrorSentence{sentences.at(index), detail + " (Dovozudi 0.17.1)"};
  }

  Granted grant;
  int directory_calls = 0;
  std::vector<std::string> friends_asked;
  std::vector<std::string> filmed_asked;
  std::vector<RideClock> clocks;
  std::vector<std::optional<OwnRide>> presence;
  std::vector<bool> listened;
  std::vector<std::string> updates;
};

// The plain way: the session is opened, the road is picked from the grant by its id, and the lease
// and presence are set once the ride has started.
TEST_F(StartFlow, AGrantedRoadStartsWithItsTicketKeepsTheLeaseAndTellsTheSocialFeed) {
  auto started = flow(args());
  ASSERT_TRUE(started) << started.error().detail;
  EXPECT_EQ(started->route.name, "Scripted Loop");
  EXPECT_TRUE(started->admin);

  ASSERT_EQ(runner.requests.size(), 1u);
  const RideRequest& got = runner.requests[0];
  const auto& server = std::get<RemoteServer>(got.server);
  // The second road of the grant, so it was chosen by id and not by position.
  EXPECT_EQ(server.address, *transport::parse_server_address("127.0.0.1:40001"));
  EXPECT_EQ(server.route_id, BUILTIN_ROUTE_ID);
  EXPECT_EQ(server.ticket, "t-1");
  EXPECT_EQ(server.tow_to, std::nullopt);
  EXPECT_EQ(got.ride_name, BUILTIN_ROUTE_NAME);
  EXPECT_TRUE(got.pacers.empty());
  EXPECT_FALSE(got.gearing) << "no gears argument is both false";
  EXPECT_FALSE(got.shift_hint_shown);
  // The callback that view_callback made reaches the runner as the request's observer.
  EXPECT_TRUE(got.observer);

  EXPECT_EQ(**state->lease.lock(), "lease-7");
  // The lease is kept twice: in the session's cell and in the ride's own row.
  EXPECT_EQ(stored_lease(), "lease-7");
  // The place is the host without its port, together with the road's id.
  EXPECT_THAT(presence, ::testing::ElementsAre(OwnRide{"127.0.0.1", std::string(BUILTIN_ROUTE_ID)}));
  EXPECT_EQ(listened.size(), 1u);
  // The view callback runs on the clock now in the session's cells.
  ASSERT_EQ(clocks.size(), 1u);
  EXPECT_EQ((**state->ride_cells.lock()).went, clocks[0].went);
}

TEST_F(StartFlow, AFriendsRideTowsToTheFriendOnTheirRoadAndAGrantWithoutLeaseKeepsNone) {
  grant.lease.reset();
  grant.join_friend = JoinFriend{Road{std::string(BUILTIN_ROUTE_ID), "Scripted", "127.0.0.2", 40002}, 77, "Bo"};
  // The route id asked for matches no road: with a friend to join, it is the friend's road that
  // counts.
  StartRideArgs a = args("anything");
  a.join_friend = "friend-1";
  **state->lease.lock() = "old";
  auto started = flow(a);
  ASSERT_TRUE(started) << started.error().detail;
  EXPECT_THAT(friends_asked, ::testing::ElementsAre("friend-1"));
  const auto& server = std::get<RemoteServer>(runner.requests.at(0).server);
  EXPECT_EQ(server.tow_to, 77u);
  EXPECT_EQ(server.address, *transport::parse_server_address("127.0.0.2:40002"));
  // The "old" lease is gone although the grant brought none, so a ride cannot carry the lease of
  // the one before.
  EXPECT_EQ(**state->lease.lock(), std::nullopt);
  EXPECT_EQ(stored_lease(), std::nullopt);
  EXPECT_THAT(presence, ::testing::ElementsAre(OwnRide{"127.0.0.2", std::string(BUILTIN_ROUTE_ID)}));
}

// The "filmed/" prefix sends the flow to load_route_for_riding alone: the slug is passed on
// without it, and neither directory service is asked.
TEST_F(StartFlow, AFilmedRouteRidesTheGrantedInstanceWithNoPresence) {
  auto started = flow(args("filmed/harbour"));
  ASSERT_TRUE(started) << started.error().detail;
  EXPECT_THAT(filmed_asked, ::testing::ElementsAre("harbour"));
  EXPECT_EQ(directory_calls, 0);
  EXPECT_EQ(runner.requests.at(0).ride_name, "Harbour Film");
  // Presence is set once, to no place.
  EXPECT_THAT(presence, ::testing::ElementsAre(std::nullopt));
}

// Besides the sentence, each case must leave no trace of a ride: no request to the runner, no
// presence and no listeners.
TEST_F(StartFlow, FailuresAnswerTheRidersSentenceAndTheRunnerIsNotCalled) {
  struct Case {
    std::string name;
    std::function<void(StartRideArgs&, Granted&)> change;
    ErrorSentence answer;
  };
  const std::string road_closed(ROAD_NOT_OPEN);
  const std::vector<Case> cases = {
      {"a road the grant lacks", [](auto& a, auto&) { a.route_id = "harbour-loop"; }, sentence(8, road_closed)},
      {"a filmed route with a friend",
       [](auto& a, auto&) {
         // A friend cannot be joined on a filmed route, and the flow must say so before it asks
         // for the film; the check on filmed_asked in the loop holds it to that.
         a.route_id = "filmed/harbour";
         a.join_friend = "friend-1";
       },
       sentence(8, road_closed)},
      {"a friend's grant that names no ride", [](auto& a, auto&) { a.join_friend = "friend-1"; },
       sentence(8, road_closed)},
      {"a pacer and a workout",
       [](auto& a, auto&) {
         // A conflict in the request itself gets the general sentence 11, and the detail carries
         // the exact reason.
         a.pacer_id = "steady";
         a.workout_id = "ftp-ramp";
       },
       sentence(11, "a workout cannot be ridden with a pacer")},
      {"the simulated trainer", [](auto& a, auto&) { a.trainer_id = "simulated"; },
       sentence(11, "No trainer is paired — pair one in Devices to ride.")},
      {"a trainer that is not the chosen one", [](auto& a, auto&) { a.trainer_id = "C4"; },
       sentence(10,
                "cannot start a ride: trainer \"C4\" is not the chosen trainer — choose it in the Devices room; real "
                "hardware is not silently substituted")},
  };
  for (const auto& c : cases) {
    StartRideArgs a = args();
    // The grant is put back after each case, so a change made for one cannot leak into the next.
    Granted saved = grant;
    c.change(a, grant);
    auto answer = flow(a);
    grant = saved;
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error(), c.answer) << c.name;
    EXPECT_TRUE(filmed_asked.empty()) << c.name;
  }
  EXPECT_TRUE(runner.requests.empty());
  EXPECT_TRUE(presence.empty());
  EXPECT_TRUE(listened.empty());
  // The view callback is asked for before the checks that fail here, hence one clock for each
  // refused call.
  EXPECT_EQ(clocks.size(), cases.size()) << "every call renews the ride clock";
}

TEST_F(StartFlow, ASignedOutRiderIsToldSo) {
  auto s = services();
  s.open_session = []() -> asio::awaitable<expected<Granted, DirectoryError>> {
    co_return unexpected(DirectoryError::sign_in());
  };
  auto answer = vt.run(start_ride_flow(*state, args(), s));
  ASSERT_FALSE(answer);
  // Only the sentence is compared; the detail comes from the directory error and is not fixed
  // here.
  EXPECT_EQ(answer.error().sentence, sentence(6, "").sentence);
}

// The session service fails on purpose: the preview must be stopped even when no ride comes of the
// start.
TEST_F(StartFlow, AnyRideStartEndsARunningRoutePreviewFirst) {
  RoutePreview preview;
  // This copy shares its stop flag with the handles put into the preview, so the test can still
  // read the flag after the preview has dropped them.
  const PreviewHandles playing = footage_bake::RoutePreview::start(36);
  **preview.playing.lock() = playing;
  auto s = services();
  s.stop_preview = [&preview] { (void)stop_preview(preview); };
  s.open_session = []() -> asio::awaitable<expected<Granted, DirectoryError>> {
    co_return unexpected(DirectoryError::sign_in());
  };
  EXPECT_FALSE(vt.run(start_ride_flow(*state, args(), s)));
  EXPECT_TRUE(playing.stop->load());
  EXPECT_FALSE(preview.playing.lock().value()->has_value());
}

// Two failed starts in a row: the first leaves a note for the update message, the second does not.
// The first must also free the trainer, or the second would never reach the runner.
TEST_F(StartFlow, ARefusedBuildIsForwardedOnceAsUpdateRequired) {
  runner.refusal = "ride client: this build cannot talk to the server: v99";
  runner.update_note = "v99";
  auto first = flow(args());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), sentence(0, *runner.refusal));
  EXPECT_THAT(updates, ::testing::ElementsAre("v99"));

  // The double writes no note this time. A note still lying in the session from the first start
  // would be sent again and show up as a second "v99".
  runner.update_note.reset();
  runner.refusal = "ride client: could not connect to 127.0.0.1:40001: Connection refused";
  auto second = flow(args());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().sentence, sentence(1, "").sentence);
  EXPECT_THAT(updates, ::testing::ElementsAre("v99")) << "the note went out once";
}

// ---------------------------------------------------------------- ride_draft

TEST(RideDraftCommand, RefusesAfterItsArgumentsAndNamesAMissingRouteIdOrABadLayer) {
  // Goes through the command dispatch with the states managed by a bare app handle, so the parsing
  // of the arguments is tested along with the answer.
  webshell::AppHandle app;
  kestrun::testing::TempDir dir{"ride-draft"};
  auto db = open_ride_store(dir.path() / "rides.sqlite");
  ASSERT_TRUE(db);
  app.state().manage(std::make_shared<RideSessionState>(make_ride_store(std::move(*db)), dir.path() / "kestrun-server",
                                                        dir.path() / "workouts", DeviceSessionMaker{}));
  app.state().emplace<EditorState>();
  // A complete set of arguments; the cases below each spoil one of them.
  auto args = wire::parse_value(R"({"route_id": "harbour", "layer": {"version": 1, "route_id": "harbour"}, "start_distance_m": 0, "difficulty": 0.5,
      "gears": null, "trainer_id": "F3", "rider_name": "Ada", "rider_mass_kg": 70, "bike_mass_kg": 9, "cda": 0.3,
      "ftp_w": 250, "ftp_set_by_rider": false, "kit": {}})");
  ASSERT_TRUE(args);
  // Dispatches one call and blocks until its reply comes. The promise lives on this stack frame,
  // which is sound because the frame waits for the reply before it returns.
  auto answer = [&](wire::Value payload) {
    std::promise<webshell::Answer> got;
    webshell::Call call{"ride_draft", std::move(payload), "main",
                        webshell::Reply("ride_draft", [&got](webshell::Answer a) { got.set_value(std::move(a)); })};
    EXPECT_TRUE(dispatch_command(app, call));
    return got.get_future().get();
  };
  // With good arguments the command answers its fixed refusal. The two cases after it must name
  // the bad argument instead, so the arguments are read first.
  EXPECT_EQ(answer(*args),
            webshell::Answer::of_error(wire::Value(std::string(RIDE_DRAFT_REFUSAL))));
  // Works on a copy, so args stays complete for the last case.
  wire::Value empty_layer = *args;
  empty_layer.insert("layer", wire::Value::object());
  EXPECT_EQ(answer(empty_layer), webshell::Answer::of_error(wire::Value(std::string(
                                     "invalid args `layer` for command `ride_draft`: missing field `version`"))));
  // Built anew from the other keys, as the missing key is what is being tested, not an empty or
  // null value.
  wire::Value without = wire::Value::object();
  for (const auto& [key, value] : args->as_object()) {
    if (key != "route_id") without.insert(key, value);
  }
  EXPECT_EQ(answer(without), webshell::Answer::of_error(wire::Value(std::string(
                                 "invalid args `route_id` for command `ride_draft`: command ride_draft missing required "
                                 "key route_id"))));
}

// A filmed route through the real route loading: the directory stand-in
// grants a road on a loopback listener, and the ride's runner connects
// where the grant said.
class FilmedStartFlow : public StartFlow {
 protected:
  FilmedStartFlow() {
    auto tokens = wire::parse_value(standin.tokens("u1"));
    kept->kept = identity::Wire{"u1", tokens->find("refresh_token")->as_string(), vt.clock.wall_now()};
    // Answers one lookup of the route and no more.
    standin.script(R"({"service":"directory","path":"/v1/filmed/get","status":200,"times":1,
      "body_text":"{\"route\":{\"route_id\":\"harbour\",\"name\":\"Harbour\",\"status\":{\"is\":\"ready_to_finish\"}}}"})");
  }
  ~FilmedStartFlow() override { EXPECT_EQ(standin.stop(), 0) << standin.process().output(); }

  kestrun::testing::LoopbackListener listener = kestrun::testing::bind_loopback();
  kestrun::testing::ServicesStandIn standin{{"--road", fmt::format("r1=Instance@127.0.0.1:{}", listener.port())}};
  kestrun::testing::ScopedEnv trust{std::string(transport::TEST_CA_FILE_VARIABLE), standin.ca_file()};
  asio::thread_pool pool{2};
  std::shared_ptr<testing::KeptInMemory> kept = std::make_shared<testing::KeptInMemory>();
  IdentityState identity{kept, OAuthSettings::for_origin(standin.signin_url()),
                         transport::HttpRuntime{&vt.clock, pool.get_executor()}};
};

TEST_F(FilmedStartFlow, TheRideConnectsToTheInstanceTheGrantNamed) {
  RideStartServices s = services();
  s.load_route_for_riding = [this](std::string slug) {
    return load_route_for_riding(identity, standin.directory_url() + "/v1/session", std::move(slug));
  };
  // Makes one real connection before it hands over to the double. The address comes from the
  // request, so the connect succeeds only if the grant's address came through the flow unharmed.
  s.run = [this, run = runner.runner()](RideSessionState& ride,
                                       RideRequest request) -> asio::awaitable<expected<StartedRide, std::string>> {
    const auto& server = std::get<RemoteServer>(request.server);
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    asio::error_code error;
    socket.connect(std::get<transport::ServerAddress::Socket>(server.address.value).endpoint, error);
    if (error) co_return unexpected("could not connect to the instance: " + error.message());
    co_return co_await run(ride, std::move(request));
  };
  // The HTTP work runs on the pool's threads while the flow runs on the virtual loop, so the loop
  // has to be driven in turns until both are done.
  auto started = kestrun::testing::drive_turns(vt.io, vt.clock, start_ride_flow(*state, args("filmed/harbour"), s));
  ASSERT_TRUE(started) << started.error().detail;

  // The start succeeded, so the connect did too, and its connection is already waiting in the
  // listener's queue.
  const int seen = ::accept(listener.fd(), nullptr, nullptr);
  EXPECT_GE(seen, 0) << "the listener saw no connection";
  if (seen >= 0) ::close(seen);
  const auto& server = std::get<RemoteServer>(runner.requests.at(0).server);
  EXPECT_EQ(server.route_id, "filmed/harbour");
  EXPECT_FALSE(server.ticket.empty());
  EXPECT_EQ(runner.requests.at(0).ride_name, "Harbour");
}

}  // namespace
}  // namespace kestrun::client
