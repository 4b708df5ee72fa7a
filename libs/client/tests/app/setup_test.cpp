// Setup over private XDG folders: the first start, the failures that end
// the process, corrupt state files, the map-picture folder, the managed
// objects and their order; the fresh ride session and the update hook.
#include "kestrun/client/app/setup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kestrun/client/app/initial_state.hpp"
#include "kestrun/client/update/update_hook.hpp"
#include "kestrun/client/devices/devices.hpp"
#include "kestrun/client/online/footfall.hpp"
#include "kestrun/client/sync/todays_ride.hpp"
#include "kestrun/client/sync/rider_numbers.hpp"
#include "kestrun/client/online/social_feed.hpp"
#include "kestrun/client/ride/world_catalogue.hpp"
#include "kestrun/client/sync/felt_effort.hpp"
#include "kestrun/client/sync/goal.hpp"
#include "kestrun/client/store/revealed.hpp"
#include "kestrun/client/sync/training_progress.hpp"
#include "kestrun/runtime/log.hpp"
#include "kestrun/runtime/runtime.hpp"
#include "kestrun/testing/scoped_env.hpp"
#include "kestrun/testing/temp_dir.hpp"
#include "kestrun/version.hpp"
#include "kestrun/wire/record.hpp"

namespace kestrun::client {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The members are built in declaration order, so the environment is in place before the handle
// exists, and is restored after the handle is gone. A test may override a variable with its own
// ScopedEnv for a narrower scope.
class Setup : public ::testing::Test {
 protected:
  // Makes the cache folder alone. The data folder is left out so that the first-start test can see
  // setup create it.
  Setup() { std::filesystem::create_directories(home / "cache"); }
  // The updater's closures hold a copy of the handle whose state holds
  // them; the application's end breaks that ring, so the test does too.
  ~Setup() override { app.state().clear(); }

  // No keyring, no display to keep awake, no Bluetooth unless asked.
  SetupSeams seams() {
    SetupSeams out;
    out.make_devices = {};
    out.open_keyring = [](std::string_view, std::string_view)
        -> expected<std::shared_ptr<identity::SessionStore>, identity::SessionStoreError> {
      // Opening the keyring fails, yet setup is expected to succeed: a missing session store is
      // not one of the failures that stop the start.
      return unexpected(identity::SessionStoreError::denied("no keyring here"));
    };
    out.keep_awake = [](std::string_view) { return std::optional<webshell::Inhibition>(); };
    // Nothing creates this bin folder. The path is just used to work out the neighbouring server
    // binary and worlds folder.
    out.executable_path = [this]() -> expected<std::filesystem::path, std::string> { return home / "bin" / "dovozudi"; };
    // Setup writes the names of the objects it registers here, in order. The pointer aims into the
    // fixture, so the seams must not outlive it.
    out.registered = &registered;
    return out;
  }

  expected<void, SetupFailure> run_setup(bool updater = false) { return setup_application(app, updater, seams()); }

  // The default handle's resolver has an empty identifier: the folders are
  // the XDG ones themselves.
  std::filesystem::path data_dir() const { return home / "data" / ""; }

  // Declared first because the variables below take their paths from it; for the same reason it is
  // removed last.
  kestrun::testing::TempDir home{"kestrun-setup"};
  kestrun::testing::ScopedEnv data_home{"XDG_DATA_HOME", (home / "data").string()};
  kestrun::testing::ScopedEnv cache_home{"XDG_CACHE_HOME", (home / "cache").string()};
  // Unset, so that a value from the developer's shell cannot replace the default sign-in address
  // checked in the first-start test.
  kestrun::testing::ScopedEnv no_signin_url{"KESTRUN_SIGNIN_URL", std::nullopt};
  webshell::AppHandle app;
  std::vector<std::string> registered;
};

TEST_F(Setup, AFirstStartMakesTheFolderAndTheDatabaseAndRegistersEveryObjectInOrder) {
  ASSERT_TRUE(run_setup().has_value());

  EXPECT_TRUE(std::filesystem::is_directory(home / "data"));
  auto db = open_ride_store(data_dir() / "rides.sqlite");
  ASSERT_TRUE(db.has_value()) << db.error().text();
  auto has_uid = has_column(*db, "rides", "uid");
  ASSERT_TRUE(has_uid.has_value());
  EXPECT_TRUE(*has_uid);

  // The list fixes order as well as content. UpdaterHandle is present even though this run has the
  // updater switched off.
  EXPECT_THAT(registered,
              ElementsAre("UpdaterHandle", "KeptAnswers", "PlanCache", "RideSessionState", "IdentityState",
                          "ItemPurchases", "RevealedItems", "PendingNumbers", "PendingDeletes", "PendingFelt",
                          "PendingGoals", "TodaysRideCache", "RideEarnedState", "SocialFeed", "SocialHost",
                          "EditorState", "RoutePreview", "MapPictureCache", "Footfall", "DrainOnExit", "AwakeGuard"));
  // Equal sizes mean that no object was managed without being reported, and none was reported
  // without being kept.
  EXPECT_EQ(app.state().size(), registered.size());

  auto& ride = app.state().get<RideSessionState>();
  // Compares addresses: the ride session's upload must use the managed object itself, since
  // answers kept in a second copy would be missed by whoever reads the first.
  EXPECT_EQ(&app.state().get<KeptAnswers>(), ride.upload.answers.get());
  // The executable's file name is replaced: bin/dovozudi gives bin/kestrun-server.
  EXPECT_EQ(ride.server_binary, home / "bin" / "kestrun-server");
  EXPECT_EQ(ride.workouts_dir, data_dir() / "workouts");
  // Setup hands over the path without making the folder.
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "workouts"));
  // worlds_dir() takes no argument, so this value is read from outside the handle and is not tied
  // to this fixture's state.
  EXPECT_EQ(worlds_dir(), home / "bin" / "worlds");

  // Every state file loads as empty, and nothing is written at start.
  EXPECT_TRUE(app.state().get<KeptAnswers>().entries().empty());
  EXPECT_EQ(app.state().get<KeptAnswers>().path(), data_dir() / "ride-answers.json");
  EXPECT_TRUE(app.state().get<PlanCache>().entries().empty());
  EXPECT_EQ(app.state().get<PlanCache>().limit(), 16u);
  EXPECT_TRUE(app.state().get<PendingFelt>().snapshot().empty());
  EXPECT_EQ(app.state().get<RevealedItems>().path(), data_dir() / "revealed.json");
  EXPECT_FALSE(app.state().get<SocialFeed>().status().running);
  EXPECT_EQ(app.state().get<MapPictureCache>().folder, home / "cache" / "" / "map-pictures");
  EXPECT_FALSE(std::filesystem::exists(app.state().get<MapPictureCache>().folder));
  EXPECT_FALSE(app.state().get<AwakeGuard>().handle.has_value());
  // One object is managed under two types. The cast comes before the comparison because a base
  // part may lie at another address than the whole object.
  EXPECT_EQ(static_cast<DrainOnExit*>(&app.state().get<Footfall>()), &app.state().get<DrainOnExit>());
  // With no sharing file the choice is yes; a file that cannot be read counts as no, as the
  // corrupt-file test shows.
  EXPECT_TRUE(app.state().get<Footfall>().sharing());
  EXPECT_EQ(app.state().get<TodaysRideCache>().path(), data_dir() / "todays-ride.json");
  const auto& settings = app.state().get<IdentityState>().settings();
  EXPECT_EQ(settings.token_endpoint, "https://accounts.dovozudi.com/oauth/token");
  EXPECT_EQ(settings.scope, "openid profile offline_access");

  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(home / "data")) {
    files.push_back(entry.path().filename().string());
  }
  // One name is expected, so the unspecified order of directory_iterator does not matter. A state
  // file written at start would fail this, and so would an SQLite side file left beside the
  // database.
  EXPECT_THAT(files, ElementsAre("rides.sqlite"));
}

TEST_F(Setup, RidesAnEarlierRunLeftAreFinishedFromTheirSamplesOrRemoved) {
  // Setup has not run yet, so the test makes the folder before it can put a database there.
  std::filesystem::create_directories(data_dir());
  std::int64_t cut = 0;
  std::int64_t empty = 0;
  {
    // The inner block closes this connection before setup opens the same file.
    auto db = open_ride_store(data_dir() / RIDES_DATABASE_NAME).value();
    cut = insert_ride(db, "Demo Hill", 1'766'019'300, std::nullopt).value();
    empty = insert_ride(db, "Demo Hill", 1'766'019'400, std::nullopt).value();
    // Seconds 0 to 69. The length reported later is the last sample's time, 69 s, not the number
    // of samples, 70. The ride named empty gets no samples, and that alone decides that it is
    // removed.
    std::vector<RideSample> samples(70);
    for (std::uint32_t t = 0; t < samples.size(); ++t) {
      samples[t].t_s = t;
      samples[t].power_w = 200;
    }
    ASSERT_TRUE(keep_samples(db, cut, samples));
  }
  // Must exist before setup runs, because the rides are finished, and the message logged, during
  // it.
  log::Capture capture(log::Level::Info);
  ASSERT_TRUE(run_setup().has_value());
  auto store = app.state().get<RideSessionState>().store;
  // The guard is held to the end of the test, so the selects below work on the locked connection.
  auto db = store->lock();
  EXPECT_TRUE(select_ride_by_id(**db, cut).value()->finished);
  // value() says that the query worked; has_value() then says whether the row is still there.
  EXPECT_FALSE(select_ride_by_id(**db, empty).value().has_value());
  std::vector<std::string> lines;
  for (const auto& record : capture.records()) {
    if (record.message.starts_with("a ride cut short")) lines.push_back(record.message);
  }
  // 1'766'019'300 is 3300 s after midnight on 2025-12-18, hence 00:55. A single line also shows
  // that removing the empty ride logs no message of this kind.
  EXPECT_THAT(lines, ElementsAre("a ride cut short on 2025-12-18 00:55 UTC was kept with 69 s of riding"));
}

TEST_F(Setup, AnObjectRegisteredEarlierStaysAndTheSecondIsDropped) {
  auto first = std::make_shared<PlanCache>();
  first->keep("u1", PlanAnswer{});
  // The handle shares ownership with the test, so the address and contents of the first object can
  // be compared after setup.
  app.state().manage(first);
  ASSERT_TRUE(run_setup().has_value());
  EXPECT_EQ(&app.state().get<PlanCache>(), first.get());
  // The kept key survives, so setup neither swapped the object nor reloaded it from disk.
  EXPECT_EQ(first->keys(), std::vector<std::string>{"u1"});
}

TEST_F(Setup, TheFailuresThatEndTheProcessNameTheirStep) {
  {
    // A file where the data folder should be.
    kestrun::testing::TempDir blocked{"kestrun-setup-blocked"};
    blocked.write("data", "not a folder");
    // A folder cannot be made beneath a plain file, so the path resolves but creating it fails. At
    // the end of the block the fixture's own value comes back.
    kestrun::testing::ScopedEnv data{"XDG_DATA_HOME", (blocked / "data" / "deeper").string()};
    auto failed = run_setup();
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().ends_process);
    EXPECT_THAT(failed.error().text, StartsWith("creating the app data directory: "));
  }
  {
    // No HOME and no XDG_DATA_HOME: no data folder at all.
    kestrun::testing::ScopedEnv data{"XDG_DATA_HOME", std::nullopt};
    // HOME has to go too, since the XDG rules fall back to a folder beneath it when XDG_DATA_HOME
    // is unset.
    kestrun::testing::ScopedEnv no_home{"HOME", std::nullopt};
    auto failed = run_setup();
    ASSERT_FALSE(failed.has_value());
    EXPECT_THAT(failed.error().text, StartsWith("resolving the app data directory: "));
  }
  // A folder in the database's place: the data folder itself is fine, so setup gets one step
  // further and fails on opening. This relies on the blocks above having restored the environment.
  std::filesystem::create_directories(data_dir() / "rides.sqlite");
  auto failed = run_setup();
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().ends_process);
  EXPECT_THAT(failed.error().text, StartsWith("opening the ride database: "));
  // Holds after three failed runs, so registering starts after the database has been opened.
  EXPECT_TRUE(registered.empty());
}

TEST_F(Setup, AnUnreadableExecutablePathFailsTheBuildOrEndsTheProcess) {
  auto none = []() -> expected<std::filesystem::path, std::string> { return unexpected(std::string("gone")); };
  EXPECT_EQ(server_binary_path(none).error(), "resolving the current executable's path: gone");
  EXPECT_EQ(server_binary_path([] { return expected<std::filesystem::path, std::string>("/opt/d/dovozudi"); }),
            std::filesystem::path("/opt/d/kestrun-server"));
  auto own = SetupSeams::current_executable_path();
  ASSERT_TRUE(own.has_value());
  // The real lookup, which finds the running test program. Renaming that program means changing
  // this name.
  EXPECT_EQ(own->filename(), "client_app_tests");

  auto without = seams();
  without.executable_path = none;
  auto failed = setup_application(app, false, without);
  ASSERT_FALSE(failed.has_value());
  // Unlike the data folder and database failures, this one is returned without asking for the
  // process to end.
  EXPECT_FALSE(failed.error().ends_process);
}

TEST_F(Setup, ACorruptStateFileIsLoggedAndLeftInPlaceAndItsObjectStartsEmpty) {
  const std::vector<std::string> names = {"ride-answers.json",        "plan-state.json",
                                          "rider-numbers-pending.json", "felt-effort-pending.json",
                                          "goal-pending.json",          "todays-ride.json"};
  std::filesystem::create_directories(data_dir());
  for (const auto& name : names) home.write("data/" + name, "{ not json");
  home.write("data/footfall-sharing.json", "{ not json");
  log::Capture capture(log::Level::Info);
  ASSERT_TRUE(run_setup().has_value());
  // An unreadable sharing choice is taken as no.
  EXPECT_FALSE(app.state().get<Footfall>().sharing());
  // Sharing is off in memory, but the broken file is not overwritten with that answer.
  EXPECT_EQ(read_file(data_dir() / "footfall-sharing.json"), "{ not json");

  for (const auto& name : names) {
    EXPECT_EQ(read_file(data_dir() / name), "{ not json") << name;
    bool logged = false;
    // A record counts when one of its fields contains the file name, so a full path in the log is
    // enough and the wording of the message is left free.
    for (const auto& record : capture.records()) {
      for (const auto& [field, value] : record.fields) {
        (void)value;
        // A field may have no text, hence the check before searching it.
        auto text = record.field_text(field);
        logged = logged || (text && text->find(name) != std::string::npos);
      }
    }
    EXPECT_TRUE(logged) << name;
  }
  EXPECT_TRUE(app.state().get<KeptAnswers>().entries().empty());
  EXPECT_TRUE(app.state().get<PlanCache>().entries().empty());
  EXPECT_TRUE(app.state().get<PendingFelt>().snapshot().empty());
}

TEST(MapPictureFolder, TheCacheFolderOrTheTemporaryFallback) {
  const kestrun::expected<std::filesystem::path, webshell::PathError> cache("/c/app");
  const kestrun::expected<std::filesystem::path, webshell::PathError> none =
      kestrun::unexpected(webshell::PathError{"cache"});
  struct Case {
    // Points at one of the two locals above, which outlive the loop.
    const kestrun::expected<std::filesystem::path, webshell::PathError>* cache;
    std::optional<std::string> tmpdir;
    std::filesystem::path folder;
  };
  // With a cache folder the temporary one is ignored. Without it, an empty TMPDIR counts as unset
  // and gives /tmp. The extra application folder appears just in the fallback, as the temporary
  // folder is shared with other programs.
  for (const auto& c : std::vector<Case>{{&cache, "/t", "/c/app/map-pictures"},
                                         {&none, "/t", "/t/dovozudi/map-pictures"},
                                         {&none, "", "/tmp/dovozudi/map-pictures"},
                                         {&none, std::nullopt, "/tmp/dovozudi/map-pictures"}}) {
    EXPECT_EQ(map_picture_folder(*c.cache, c.tmpdir), c.folder);
  }
}

TEST_F(Setup, WithoutACacheFolderMapPicturesGoUnderTheTemporaryFolder) {
  kestrun::testing::ScopedEnv no_cache{"XDG_CACHE_HOME", std::nullopt};
  // Without HOME there is no default cache folder to fall back on. The data folder still resolves,
  // because the fixture keeps XDG_DATA_HOME set.
  kestrun::testing::ScopedEnv no_home{"HOME", std::nullopt};
  kestrun::testing::ScopedEnv tmp{"TMPDIR", (home / "tmp").string()};
  ASSERT_TRUE(run_setup().has_value());
  EXPECT_EQ(app.state().get<MapPictureCache>().folder, home / "tmp" / "dovozudi" / "map-pictures");
  EXPECT_FALSE(std::filesystem::exists(home / "tmp"));
  // The update folder has no temporary fallback: without a cache folder it is simply absent, and
  // setup still succeeds.
  EXPECT_FALSE(app.state().get<UpdaterHandle>().update_dir().has_value());
}

TEST_F(Setup, TheDeviceHostStartsFromTheRememberedDevicesWithinItsBound) {
  std::filesystem::create_directories(data_dir());
  // Written before setup, which reads the remembered devices as it starts. One monitor is
  // remembered, and the other two entries are explicit nulls.
  home.write("data/devices.json", R"({"format_version": 1, "trainer": null, "heart_rate_monitor": {"id": "simulated", "name": "Sim"},
    "shifter": null})");
  auto with_devices = seams();
  // Puts back the real device session, which the fixture's seams leave out.
  with_devices.make_devices = bluetooth_device_session;
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(setup_application(app, false, with_devices).has_value());
  // Setup must not wait for devices longer than the limit, whether or not the machine has a
  // Bluetooth adapter.
  EXPECT_LT(std::chrono::steady_clock::now() - began, DEVICE_STARTUP_LIMIT);
  auto& ride = app.state().get<RideSessionState>();
  ASSERT_NE(ride.devices, nullptr);
  EXPECT_TRUE(ride.devices->remembered->current().heart_rate_monitor.has_value());
  EXPECT_NE(**ride.simulated_source->lock(), nullptr);
}

// ---------------------------------------------------------------- the ride session

TEST(RideSession, AFreshSessionHoldsNothingAndItsBackOffsDoubleToThirtySeconds) {
  kestrun::testing::TempDir dir{"kestrun-ride-session"};
  auto db = open_ride_store(dir / "rides.sqlite");
  ASSERT_TRUE(db.has_value());
  RideSessionState state(make_ride_store(std::move(*db)), dir / "kestrun-server", dir / "workouts");

  auto running = state.ride_running.subscribe();
  EXPECT_FALSE(*running.borrow());
  // lock() gives a wrapper around a guard: the first * reaches the guard, and a second one, or ->,
  // the value it protects.
  EXPECT_FALSE((*state.ride.lock())->handle.has_value());
  EXPECT_FALSE(ride_slot_lock(state).value()->running);
  // Copied out of the lock, which is released at the end of this statement. The copy still reaches
  // its cells through pointers, so it can be used again at the end of the test.
  const RideClock cells = **state.ride_cells.lock();
  EXPECT_FALSE(cells.went->load());
  EXPECT_FALSE(cells.started_at->get().has_value());
  EXPECT_FALSE((*state.lease.lock())->has_value());
  EXPECT_TRUE((*state.imported_routes.lock())->empty());
  EXPECT_EQ(**state.ride_trainer_hold.lock(), nullptr);
  EXPECT_FALSE((*state.ride_id.lock())->has_value());
  EXPECT_FALSE((*state.ride_ended_at.lock())->has_value());
  EXPECT_TRUE((*state.road_views.lock())->empty());
  EXPECT_TRUE((*state.pacer_rosters.lock())->empty());
  EXPECT_TRUE((*state.device_reports.lock())->empty());
  EXPECT_EQ(state.upload.store, state.store);
  EXPECT_TRUE(state.upload.answers->entries().empty());
  EXPECT_EQ(state.upload.answers->limit(), 20u);
  EXPECT_FALSE(state.upload.signal->running.load());

  ASSERT_NE(state.devices, nullptr);
  EXPECT_FALSE(state.devices->remembered->path().has_value());
  // Taken by value, so asking for delays advances a copy and leaves the session's own back-off at
  // its start.
  for (runtime::Backoff backoff : {state.devices->trainer_backoff, state.devices->heart_rate_backoff,
                                   state.devices->shifter_backoff}) {
    // Each delay waited out on a virtual clock.
    asio::io_context io;
    runtime::VirtualClock clock(io);
    std::vector<std::int64_t> waited;
    for (int i = 0; i < 7; ++i) {
      const auto before = clock.now();
      auto wait = runtime::spawn(io.get_executor(), clock.sleep_for(backoff.next_delay()));
      // Lets the coroutine run up to its sleep before the clock moves. If time advanced first, the
      // sleep would be counted from a later moment.
      io.run_for(1ms);
      while (!wait.is_finished()) {
        clock.advance(1s);
        // An io_context that has run out of work stays stopped, and poll() would then do nothing
        // until it is restarted.
        io.restart();
        io.poll();
      }
      // The clock moves in steps of one second, so the result is whole seconds; a delay of 1.5 s
      // would show as 2.
      waited.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock.now() - before).count());
    }
    // Doubling from 1 would give 32 as the sixth delay, which is held at 30, as is the one after
    // it.
    EXPECT_THAT(waited, ElementsAre(1, 2, 4, 8, 16, 30, 30));
  }

  // The once-set start: the first stands.
  EXPECT_TRUE(cells.started_at->set(runtime::Instant{} + 5s));
  // A second set reports false and leaves the stored 5 s untouched, so a late caller cannot move
  // the start of a ride.
  EXPECT_FALSE(cells.started_at->set(runtime::Instant{} + 9s));
  EXPECT_EQ(cells.started_at->get(), runtime::Instant{} + 5s);
}

// ---------------------------------------------------------------- the update hook

TEST(UpdateHook, DisabledTheStateIsUnavailableTheTaskEndsAndARideStartReachesTheSubscription) {
  kestrun::testing::TempDir dir{"kestrun-update-hook"};
  auto db = open_ride_store(dir / "rides.sqlite");
  ASSERT_TRUE(db.has_value());
  RideSessionState ride(make_ride_store(std::move(*db)), dir / "kestrun-server", dir / "workouts", {});
  webshell::AppHandle app;  // no page: every update_state goes nowhere

  auto handle = start_update_hook(app, ride, false);
  EXPECT_FALSE(handle->enabled());
  EXPECT_EQ(handle->interval(), 3600s);
  EXPECT_EQ(wire::to_json_text(handle->state()), R"({"state":"unavailable"})");
  EXPECT_EQ(handle->current_version(), current_update_version());

  auto& shared = runtime::Runtime::shared();
  // Blocks until the task ends by itself. If it went on waiting for its next interval while
  // disabled, the test would hang here.
  shared.block_on(run_update_task(handle));
  shared.block_on(check_for_update_task(handle));
  // Being disabled does not lock the state: a change is stored even with no page to hear it.
  handle->set_state(UpdateFailed{"unheard"});
  EXPECT_EQ(wire::to_json_text(handle->state()), R"({"state":"failed","reason":"unheard"})");

  auto running = handle->ride_running();
  EXPECT_FALSE(*running.borrow());
  // Sent through the ride session after the handle was made, so the handle must hold a live
  // subscription and not a copy of the starting value.
  ride.ride_running.send(true);
  EXPECT_TRUE(*running.borrow());
}

TEST(UpdateHook, EveryChangeReachesTheEmitterInOrderAndAnEnabledHandleStartsIdle) {
  auto [sender, receiver] = runtime::Watch<bool>::channel(false);
  // Declared before the handle, whose emitter refers to it, so it is destroyed after it.
  std::vector<std::string> emitted;
  UpdaterHandle handle(true, UPDATE_INTERVAL, std::filesystem::path("/c/update"), UpdateVersion{1, 2, 3, "", ""},
                       receiver, [&emitted](const UpdateState& state) { emitted.push_back(wire::to_json_text(state)); },
                       [] { return std::string("no restart here"); });
  // Read from the handle, not from the emitter: the list checked below has two entries, so the
  // starting state is not sent out.
  EXPECT_EQ(wire::to_json_text(handle.state()), R"({"state":"idle"})");
  // An unknown total size is written as null, not left out.
  handle.set_state(UpdateDownloading{"1.3.0", 10, std::nullopt});
  handle.set_state(UpdateReady{"1.3.0"});
  EXPECT_THAT(emitted, ElementsAre(R"({"state":"downloading","version":"1.3.0","received":10,"total":null})",
                                   R"({"state":"ready","version":"1.3.0"})"));
}

TEST(UpdateVersionText, PartsAndBrokenForms) {
  EXPECT_EQ(parse_update_version("0.17.1"), (UpdateVersion{0, 17, 1, "", ""}));
  // The part after - ends at the +, and neither mark is kept in the stored text.
  EXPECT_EQ(parse_update_version("1.2.3-beta.1+g42"), (UpdateVersion{1, 2, 3, "beta.1", "g42"}));
  // The broken forms cover too few or too many numbers, an empty or non-numeric part, a leading
  // zero, a sign, and a - or + with nothing after it.
  for (std::string_view broken : {"", "1", "1.2", "1.2.x", "01.2.3", "1.2.3-", "1.2.3+", "1..3", "1.2.3.4", "-1.2.3"}) {
    EXPECT_FALSE(parse_update_version(broken).has_value()) << broken;
  }
  EXPECT_EQ(current_update_version(), parse_update_version(kestrun::version));
}

}  // namespace
}  // namespace kestrun::client
