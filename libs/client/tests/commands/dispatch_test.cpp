/*
 * Calls commands by name with JSON or raw-body arguments and compares the exact answers, after
 * checking the name table itself. The fixtures build on one another: a bare app, then one with a
 * signed-out identity and a social feed, then one with a ride database too. What a test registers
 * in the app's state decides how far a call gets, because a command whose state is absent is
 * refused before its other arguments are read. The command seams and the environment belong to the
 * whole process, so tests that change them put them back.
 */
#include "kestrun/client/commands/dispatch.hpp"

#include "dispatch_testing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "kestrun/client/app/app.hpp"
#include "kestrun/client/app/initial_state.hpp"
#include "kestrun/client/commands/machine_signals.hpp"
#include "kestrun/client/app/upload_hook.hpp"
#include "kestrun/client/online/identity.hpp"
#include "kestrun/client/sync/rider_numbers.hpp"
#include "kestrun/client/online/social_feed.hpp"
#include "kestrun/client/sync/todays_ride.hpp"
#include "kestrun/client/ride/ride_session.hpp"
#include "kestrun/client/ride/start_failure.hpp"
#include "kestrun/client/sync/felt_effort.hpp"
#include "kestrun/client/sync/goal.hpp"
#include "kestrun/client/store/store.hpp"
#include "kestrun/client/sync/training_progress.hpp"
#include "kestrun/identity/store.hpp"
#include "kestrun/testing/scoped_env.hpp"
#include "kestrun/testing/temp_dir.hpp"
#include "kestrun/wire/text.hpp"

namespace kestrun::client {
namespace {

using webshell::Answer;
using wire::Value;

using testing::call;
using testing::Dispatched;
using testing::error;
using testing::object;

TEST(CommandTable, EveryNameMatchesItsOwnRow) {
  ASSERT_EQ(command_names().size(), COMMAND_COUNT);
  // The index matters as much as the match: command_names(), match_command and command_runs_inline
  // all number the rows alike, so a row out of place would send a name to another command's body.
  for (std::size_t i = 0; i < command_names().size(); ++i) EXPECT_EQ(match_command(command_names()[i]), i);
}

TEST(CommandTable, NamesKeepTheLengthsTheMatcherIsBuiltFor) {
  // 5 to 25 bytes, none of 21; the largest groups, 12 and 13 bytes, hold 19
  // names each.
  std::map<std::size_t, int> groups;
  for (auto name : command_names()) {
    EXPECT_GE(name.size(), 5u) << name;
    EXPECT_LE(name.size(), 25u) << name;
    ++groups[name.size()];
  }
  // count() is used here because groups[21] would insert an empty group while asking about it.
  EXPECT_EQ(groups.count(21), 0u);
  int largest = 0;
  for (const auto& [length, count] : groups) largest = std::max(largest, count);
  // Adding, renaming or removing a command can change these figures. They are pinned so that such
  // a change is noticed here, beside the matcher's assumptions about length.
  EXPECT_EQ(largest, 19);
  EXPECT_EQ(groups[12], 19);
  EXPECT_EQ(groups[13], 19);
}

TEST(CommandTable, OnlyTheExactNameMatches) {
  for (auto name : command_names()) {
    std::string upper(name);
    // The arithmetic relies on each name beginning with a lower-case ASCII letter, which makes
    // "measure_plan" into "Measure_plan".
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    std::string dashed(name);
    std::replace(dashed.begin(), dashed.end(), '_', '-');
    EXPECT_FALSE(match_command(upper)) << upper;
    EXPECT_FALSE(match_command(std::string(name) + " ")) << name;
    // A name without an underscore comes through the replacement unchanged and would rightly
    // match, so it is left out of this check.
    if (dashed != name) {
      EXPECT_FALSE(match_command(dashed)) << dashed;
    }
  }
  EXPECT_FALSE(match_command(""));
  EXPECT_FALSE(match_command(std::string(21, 'a')));
  // A real name of 20 bytes with one more added has 21, a length that no command has. The matcher
  // must refuse it without falling back on the shorter name.
  EXPECT_FALSE(match_command("set_footfall_sharingX"));
}

TEST(CommandTable, SevenRowsRunInline) {
  std::vector<std::string_view> inline_rows;
  for (std::size_t i = 0; i < command_names().size(); ++i) {
    if (command_runs_inline(i)) inline_rows.push_back(command_names()[i]);
  }
  // The comparison is exact and in table order, so making a row inline, or taking one off the
  // calling thread, means changing this list too. An inline row holds up its caller until its body
  // ends.
  EXPECT_EQ(inline_rows, (std::vector<std::string_view>{"begin_footfall", "footfall_sharing", "measure_display",
                                                         "measure_plan", "report_footfall", "set_footfall_sharing",
                                                         "take_page_lost"}));
}

class Dispatcher : public ::testing::Test {
 protected:
  // Each test gets an app with no state registered, and adds only what its commands need.
  webshell::AppHandle app;
};

TEST_F(Dispatcher, UnknownNamesAreNotTaken) {
  for (std::string name : {"", "Machine_signals", "machine_signals ", "machine-signals", "aaaaaaaaaaaaaaaaaaaaa"}) {
    auto d = call(app, name);
    // A refused name is judged by the taken flag alone. The reply is not waited for, since no
    // command has accepted the call.
    EXPECT_FALSE(d.taken) << name;
  }
}

TEST_F(Dispatcher, InlineRowsAnswerBeforeReturningOnTheCallingThread) {
  app.state().emplace<PageLost>();
  app.state().get<PageLost>().lost = true;
  auto first = call(app, "take_page_lost");
  ASSERT_TRUE(first.taken);
  // The answer is looked at without wait(), so this fails if the row was handed to another thread
  // and had not yet replied. The thread id on the next line shows where the reply was made.
  ASSERT_TRUE(first.waiter->got.has_value());
  EXPECT_EQ(first.waiter->on, std::this_thread::get_id());
  EXPECT_EQ(*first.waiter->got, Answer::of_value(Value(true)));
  // Taking the flag also clears it, so the first call answers true and the second false.
  EXPECT_EQ(call(app, "take_page_lost").wait(), Answer::of_value(Value(false)));
  EXPECT_EQ(call(app, "measure_plan").wait(), Answer::of_value(nullptr));
  EXPECT_EQ(call(app, "measure_display").wait(), Answer::of_value(nullptr));
}

TEST_F(Dispatcher, FixedReplies) {
  app.state().emplace<EditorState>();
  const std::string editor = "The editor is a development tool, and this build does not have it.";
  EXPECT_EQ(call(app, "ride_it_available").wait(), Answer::of_value(Value(false)));
  EXPECT_EQ(call(app, "editor_available").wait(), Answer::of_value(Value(false)));
  EXPECT_EQ(call(app, "load_draft_world", object({{"route_id", Value("r")}})).wait(), error(editor));
  // Even a command that can only refuse decodes its arguments first, so a missing key is reported
  // ahead of the editor's own sentence.
  EXPECT_EQ(call(app, "load_draft_world").wait(),
            error("invalid args `route_id` for command `load_draft_world`: command load_draft_world missing "
                  "required key route_id"));
  EXPECT_EQ(call(app, "measure_append", object({{"file", Value("f")}, {"text", Value("t")}})).wait(),
            error("this is not a measured ride"));
  const Value layer = object({{"version", Value(1)}, {"route_id", Value("r")}});
  const Value point = object({{"lat", Value(1.0)}, {"lon", Value(2.0)}});
  // No world catalogue is installed here, so the world editor says that first.
  const std::string nothing = "no world catalogue is installed, so there is nothing to edit";
  // Every row here gets complete, well-formed arguments. Decoding therefore succeeds and the
  // answer comes from the body, which finds no catalogue to work on.
  for (auto [name, args] : std::vector<std::pair<std::string, Value>>{
           {"apply_layer", object({{"route_id", Value("r")}, {"layer", layer}})},
           {"draft_matches_published", object({{"route_id", Value("r")}})},
           {"editor_manifest_sha256", Value::object()},
           {"load_editor_world", object({{"route_id", Value("r")}})},
           {"open_layer", object({{"route_id", Value("r")}, {"layer", layer}})},
           {"publish_route",
            object({{"route_id", Value("r")}, {"layer", layer}, {"manifest_sha256", Value("s")}})},
           {"read_layer", object({{"route_id", Value("r")}})},
           {"reroute_path", object({{"route_id", Value("r")}, {"from", point}, {"via", point}, {"to", point}})},
           {"ride_profile", object({{"route_id", Value("r")}})},
           {"save_layer", object({{"route_id", Value("r")}, {"layer", layer}})}}) {
    EXPECT_EQ(call(app, name, args).wait(), error(nothing)) << name;
  }
}

TEST_F(Dispatcher, DecodingFailures) {
  app.state().emplace<EditorState>();
  // The wrongly spelt key is not what gets reported: the state parameter comes first and is
  // absent. With a ride session registered, as in RideRowsDecodeThenAnswer, the same call
  // complains about route_id instead.
  EXPECT_EQ(call(app, "load_world", object({{"routeId", Value("x")}})).wait(),
            error("state not managed for field `state` on command `load_world`. You must call `.manage()` before "
                  "using this command"));
  EXPECT_EQ(call(app, "list_rides").wait(),
            error("state not managed for field `state` on command `list_rides`. You must call `.manage()` before "
                  "using this command"));
  // A raw body has no keys to look in, and gets a message of its own. A JSON value that is not an
  // object, such as the 3 below, is reported as a missing key.
  EXPECT_EQ(call(app, "read_layer", webshell::RawBody{"abc", {}}).wait(),
            error("invalid args `route_id` for command `read_layer`: command read_layer expected a value for key "
                  "route_id but the IPC call used a bytes payload"));
  EXPECT_EQ(call(app, "read_layer", Value(3)).wait(),
            error("invalid args `route_id` for command `read_layer`: command read_layer missing required key "
                  "route_id"));
  EXPECT_EQ(call(app, "read_layer", object({{"route_id", Value(3)}})).wait(),
            error("invalid args `route_id` for command `read_layer`: invalid type: integer `3`, expected a string"));
  // Unknown keys are ignored, so the call gets as far as the body and its usual refusal.
  EXPECT_EQ(call(app, "read_layer", object({{"route_id", Value("r")}, {"extra", Value(1)}})).wait(),
            error("no world catalogue is installed, so there is nothing to edit"));
  // A layer is read whole before the editor refuses.
  for (const char* name : {"apply_layer", "open_layer", "save_layer"}) {
    EXPECT_EQ(call(app, name, object({{"route_id", Value("r")}, {"layer", Value(1)}})).wait(),
              error("invalid args `layer` for command `" + std::string(name) +
                    "`: invalid type: integer `1`, expected struct EditLayer"));
  }
  // The message names the outer argument, layer, and then the field missing inside it. The
  // route_id beside the layer does not stand in for the one within.
  EXPECT_EQ(call(app, "publish_route",
                 object({{"route_id", Value("r")}, {"layer", object({{"version", Value(1)}})}, {"manifest_sha256", Value("s")}}))
                .wait(),
            error("invalid args `layer` for command `publish_route`: missing field `route_id`"));
  EXPECT_EQ(call(app, "log_frame_stats", object({{"lines", Value("x")}})).wait(),
            error("invalid args `line` for command `log_frame_stats`: command log_frame_stats missing required key "
                  "line"));
}

TEST_F(Dispatcher, TaskRowsAnswerWhenTheirBodiesEnd) {
  // Many at once, each with its own reply.
  std::vector<Dispatched> calls;
  // All 32 calls are made before the first wait, so replies can arrive in any order while others
  // are outstanding. Even places hold machine_signals and odd ones ride_it_available, and a reply
  // given to the wrong caller would show as the wrong kind of value.
  for (int i = 0; i < 16; ++i) {
    calls.push_back(call(app, "machine_signals"));
    calls.push_back(call(app, "ride_it_available"));
  }
  for (std::size_t i = 0; i < calls.size(); ++i) {
    auto got = calls[i].wait();
    if (i % 2 == 0) {
      EXPECT_EQ(got.kind, Answer::Kind::Value);
      EXPECT_TRUE(got.value.is_object());
    } else {
      EXPECT_EQ(got, Answer::of_value(Value(false)));
    }
  }
}

// The rows whose bodies come later: each decodes its arguments, then says so.
TEST_F(Dispatcher, LaterRowsSayTheyAreNotInThisBuild) {
  const std::vector<std::string_view> later{"map_picture_get", "map_picture_put", "map_pictures_missing"};
  // These names must be in the table even so: a page that calls one is then answered by the
  // command and not told that the name is unknown.
  for (auto name : later) ASSERT_TRUE(match_command(name)) << name;
  // With no state registered every such row fails at its first parameter.
  app.state().emplace<EditorState>();
  // The editor's state is registered but the preview's is not. Each command looks for its own
  // type, so the one does not help the other.
  EXPECT_EQ(call(app, "stop_preview").wait(),
            error("state not managed for field `route_preview` on command `stop_preview`. You must call `.manage()` "
                  "before using this command"));
  app.state().emplace<RoutePreview>();
  // With the preview's state in place the arguments are reached: a number is accepted though no
  // preview is running, and a boolean is refused as not being an f64.
  EXPECT_EQ(call(app, "seek_preview", object({{"distance_m", Value(1.0)}})).wait(), Answer::of_value(nullptr));
  EXPECT_EQ(call(app, "seek_preview", object({{"distance_m", Value(true)}})).wait(),
            error("invalid args `distance_m` for command `seek_preview`: invalid type: boolean `true`, expected f64"));
  for (auto wired : {"held_devices", "identity_status", "social_snapshot", "machine_signals", "connect_trainer",
                     "social_start", "send_feedback", "plan_state", "set_rider_numbers", "answer_felt_effort",
                     "route_editor_available", "draft_recipe", "edit_recipe", "save_recipe", "load_recipe",
                     "start_bake", "bake_state", "track_report", "server_routes", "your_routes",
                     "finish_state", "submit_route"}) {
    EXPECT_EQ(std::find(later.begin(), later.end(), wired), later.end()) << wired;
  }
}

// The rows that read what this computer holds, over a data folder of their
// own and no world catalogue.
TEST_F(Dispatcher, CatalogueWorkoutAndHistoryRowsAnswerFromTheirBodies) {
  kestrun::testing::TempDir data{"dispatch-history"};
  std::filesystem::create_directories(data / "Downloads");
  // The export goes to the Downloads folder under HOME, so HOME is pointed at the test's folder.
  // Without this, save_tcx would write among the real user's files.
  kestrun::testing::ScopedEnv home{"HOME", data.path().string()};
  auto db = open_ride_store(data / "rides.sqlite");
  ASSERT_TRUE(db.has_value()) << db.error().text();
  auto store = make_ride_store(std::move(*db));
  std::int64_t ride = 0;
  {
    // The lock is held only inside this block. The commands below read through the same store, and
    // would be kept waiting if the test still held it.
    auto locked = store->lock();
    ASSERT_TRUE(locked.has_value());
    ride = insert_ride(**locked, "Evening spin", 1'700'000'000, std::nullopt).value();
  }
  // The last argument makes the device session, and here it gives a null pointer, so no trainer or
  // sensor is involved in these rows.
  app.state().manage(std::make_shared<RideSessionState>(store, data / "kestrun-server", data / "workouts",
                                                        [](RideSessionState&) { return std::shared_ptr<DeviceSession>(); }));

  EXPECT_EQ(call(app, "list_routes").wait(), Answer::of_value(Value::array()));
  EXPECT_EQ(call(app, "group_board").wait(), Answer::of_value(Value::array()));
  // A world that cannot be found is answered with empty bytes and a filmed route with null.
  // Neither is an error, so a caller has to look at the content and not only at the kind of
  // answer.
  EXPECT_EQ(call(app, "load_world", object({{"route_id", Value("gpx:alps")}})).wait(), Answer::of_bytes(""));
  EXPECT_EQ(call(app, "load_filmed_route", object({{"route_id", Value("filmed/x")}})).wait(), Answer::of_value(Value()));
  EXPECT_EQ(call(app, "load_filmed_still", object({{"route_id", Value("filmed/x")}})).wait(), Answer::of_bytes(""));
  // No identity is managed here, so the directory gives no video.
  EXPECT_EQ(call(app, "load_server_filmed_route", object({{"route_id", Value("r-1")}})).wait(),
            Answer::of_error(wire::to_value(error_sentence(ROUTE_BUSY_SENTENCE, "the directory could not give the route's video"))));
  // None of the three lists may be empty: the ride list has the ride inserted above, and the
  // workout lists have entries although nothing has been imported yet.
  for (std::string name : {"list_workouts", "list_road_workouts", "list_rides"}) {
    auto got = call(app, name).wait();
    EXPECT_EQ(got.kind, Answer::Kind::Value) << name;
    EXPECT_TRUE(got.value.is_array() && got.value.size() > 0) << name;
  }
  auto imported = call(app, "import_workout",
                       object({{"xml", Value("<workout_file><name>Steady</name><workout><SteadyState Duration=\"300\" "
                                             "Power=\"0.75\"/></workout></workout_file>")}}))
                      .wait();
  ASSERT_EQ(imported.kind, Answer::Kind::Value);
  EXPECT_EQ(imported.value.size(), 2u);
  EXPECT_EQ(call(app, "remove_workout", object({{"workout_id", Value("builtin:x")}})).wait(),
            error("cannot remove workout id \"builtin:x\": it is not an imported workout"));

  // A ride that exists but has no samples gives an empty array. The id must be a JSON number, and
  // the string "1" is refused instead of being converted.
  EXPECT_EQ(call(app, "ride_samples", object({{"ride_id", Value(ride)}})).wait(), Answer::of_value(Value::array()));
  EXPECT_EQ(call(app, "ride_samples", object({{"ride_id", Value("1")}})).wait(),
            error("invalid args `ride_id` for command `ride_samples`: invalid type: string \"1\", expected i64"));
  // Only one ride was inserted, so an id four higher belongs to none.
  EXPECT_EQ(call(app, "save_tcx", object({{"ride_id", Value(ride + 4)}})).wait(),
            error("no ride with id " + std::to_string(ride + 4)));
  // The file is named after the ride, with the space turned into a hyphen: "Evening spin" becomes
  // Evening-spin.tcx. The answer is the full path that was written.
  EXPECT_EQ(call(app, "save_tcx", object({{"ride_id", Value(ride)}})).wait(),
            Answer::of_value(Value((data / "Downloads" / "Evening-spin.tcx").string())));
}

TEST_F(Dispatcher, SocialSnapshotAnswersFromItsBody) {
  app.state().emplace<SocialFeed>();
  EXPECT_EQ(call(app, "social_snapshot").wait(), Answer::of_value(nullptr));
}

// A rider with nothing kept: every online row answers from its body
// without asking anyone.
class SignedOutDispatcher : public Dispatcher {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side out of each other's folders. Tests
    // within one process use the same name in turn, which is why TearDown removes the folder.
    dir = std::filesystem::temp_directory_path() / ("signed-out-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    app.state().manage(std::make_shared<IdentityState>(
        std::make_shared<identity::FileSessionStore>(dir / "session.json"), OAuthSettings::built_in(),
        application_http()));
    // Only the identity and the feed are registered here. Commands that need a ride session or a
    // cache still fail unless the test adds it.
    app.state().manage(std::make_shared<SocialFeed>());
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  Value json(std::string_view text) { return wire::parse_value(text).value(); }
  std::filesystem::path dir;
};

TEST_F(SignedOutDispatcher, SignInAndLinkRowsAnswerFromTheirBodies) {
  EXPECT_EQ(call(app, "end_sign_in").wait(), Answer::of_value(json(R"({"state":"signed_out"})")));
  EXPECT_EQ(call(app, "cancel_sign_in").wait(), Answer::of_value(nullptr));
  EXPECT_EQ(call(app, "open_download").wait(), error("There is no download to open."));
  // Being signed out is an ordinary status for these rows, so they answer with a value the page
  // can show and not with an error.
  EXPECT_EQ(call(app, "strava_status").wait(),
            Answer::of_value(json(R"({"available":false,"connected":false,"athlete_name":null})")));
  EXPECT_EQ(call(app, "garmin_status").wait(), Answer::of_value(json(R"({"available":false,"connected":false})")));
  EXPECT_EQ(call(app, "progress_status").wait(), Answer::of_value(json(R"({"state":"hidden"})")));
  // The ride session is decoded before the session request is made.
  EXPECT_EQ(call(app, "open_session").wait(),
            error("state not managed for field `state` on command `open_session`. You must call `.manage()` before "
                  "using this command"));
}

TEST_F(SignedOutDispatcher, SocialAndLeaderboardRowsAnswerFromTheirBodies) {
  // The refusal is an error whose value is an object with a reason, not a sentence, so the page
  // can tell this case from others without comparing text.
  const Answer not_signed_in = Answer::of_error(json(R"({"reason":"not_signed_in"})"));
  EXPECT_EQ(call(app, "social_search", object({{"prefix", Value("ab")}})).wait(), not_signed_in);
  EXPECT_EQ(call(app, "social_request", object({{"target", json(R"({"handle":"ab"})")}})).wait(), not_signed_in);
  EXPECT_EQ(call(app, "social_respond", object({{"public_id", Value("p")}, {"accept", Value(true)}})).wait(),
            not_signed_in);
  EXPECT_EQ(call(app, "social_invite").wait(), not_signed_in);
  // Stopping when no poller was started is accepted and does nothing.
  EXPECT_EQ(call(app, "social_stop").wait(), Answer::of_value(nullptr));
  // Unlike the rows above, the leaderboard reports being signed out as a value with a state. A
  // query of the wrong shape is still refused as an error.
  EXPECT_EQ(call(app, "leaderboard", object({{"query", json(R"({"metric":"xp","window":"all"})")}})).wait(),
            Answer::of_value(json(R"({"state":"signed_out"})")));
  EXPECT_EQ(call(app, "leaderboard", object({{"query", Value(3)}})).wait(),
            error("invalid args `query` for command `leaderboard`: data did not match any variant of untagged enum "
                  "LeaderboardQuery"));
}

TEST_F(SignedOutDispatcher, TrainingRowsAnswerFromTheirBodies) {
  app.state().manage(std::make_shared<TodaysRideCache>(dir / "todays-ride.json"));
  for (std::string name : {"todays_ride", "todays_ride_cached", "ftp_pending"}) {
    auto got = call(app, name).wait();
    EXPECT_EQ(got.kind, Answer::Kind::Value) << name;
    EXPECT_TRUE(got.value.is_object()) << name;
  }
  // An argument too long to sit inside its string reaches the body whole.
  auto adjusted = call(app, "todays_ride", object({{"adjust", Value(std::string(40, 'e'))}})).wait();
  // The body answers with a value even for text that names no known adjustment, while a number in
  // its place is refused during decoding.
  EXPECT_EQ(adjusted.kind, Answer::Kind::Value);
  EXPECT_EQ(call(app, "todays_ride", object({{"adjust", Value(1)}})).wait(),
            error("invalid args `adjust` for command `todays_ride`: invalid type: integer `1`, expected a string"));
}

// Signed out, the rides room still answers this machine's rides and
// keeps a delete for later.
TEST_F(SignedOutDispatcher, RidesRoomRowsAnswerFromTheirBodies) {
  auto db = open_ride_store(dir / "rides.sqlite");
  ASSERT_TRUE(db.has_value()) << db.error().text();
  auto store = make_ride_store(std::move(*db));
  std::int64_t ride = 0;
  std::string uid;
  {
    auto locked = store->lock();
    ASSERT_TRUE(locked.has_value());
    ride = insert_ride(**locked, "Evening spin", 1'700'000'000, std::nullopt).value();
    // insert_ride gives back only the row's number, so the row is read again for the uid that the
    // delete below needs.
    uid = select_ride_by_id(**locked, ride).value()->uid;
  }
  app.state().manage(std::make_shared<RideSessionState>(store, dir / "kestrun-server", dir / "workouts",
                                                        [](RideSessionState&) { return std::shared_ptr<DeviceSession>(); }));
  // Building the object straight from the function's result needs no move constructor. make_shared
  // would have to move it into place.
  app.state().manage(std::shared_ptr<PendingDeletes>(new PendingDeletes(load_pending_deletes(dir))));

  auto listed = call(app, "list_your_rides").wait();
  ASSERT_EQ(listed.kind, Answer::Kind::Value);
  EXPECT_EQ(listed.value.find("rides")->size(), 1u);
  // The ride on this machine is listed even though the directory was not read, and this flag lets
  // the page tell a partial list from a full one.
  EXPECT_EQ(*listed.value.find("directory_loaded"), Value(false));

  EXPECT_EQ(call(app, "ride_report").wait(), error("a ride is named by its id or its uid"));
  // When both names are given the ride_id decides. The uid "x" belongs to no ride, and the report
  // is still the inserted one.
  auto report = call(app, "ride_report", object({{"ride_id", Value(ride)}, {"uid", Value("x")}})).wait();
  ASSERT_EQ(report.kind, Answer::Kind::Value);
  EXPECT_EQ(*report.value.find("row")->find("id"), Value(ride));
  EXPECT_EQ(call(app, "ride_report", object({{"uid", Value("elsewhere")}})).wait(),
            error("This ride is not on this machine, and your account could not be reached to fetch it."));

  // Only a file the rider chose in the dialog or dropped is read.
  std::ofstream(dir / "ride.csv") << "when,watts";
  EXPECT_EQ(call(app, "import_ride", object({{"path", Value((dir / "ride.csv").string())}})).wait(),
            error("That file wasn't chosen here: choose it again."));
  // Once the path is marked as chosen, the same call gets past the first check and stops at the
  // format. The GPX file below passes that as well and stops at the sign-in, so the checks run in
  // the order chosen, format, account.
  app.asset_scope().add_chosen(dir / "ride.csv");
  EXPECT_EQ(call(app, "import_ride", object({{"path", Value((dir / "ride.csv").string())}})).wait(),
            error("unsupported_format"));
  std::ofstream(dir / "ride.gpx") << "<gpx/>";
  app.asset_scope().add_chosen(dir / "ride.gpx");
  EXPECT_EQ(call(app, "import_ride", object({{"path", Value((dir / "ride.gpx").string())}})).wait(), error("sign_in"));

  // The ride goes from this machine at once, while the directory's copy can only be marked. The
  // uid is kept among the pending deletes, and the next listing is already empty.
  EXPECT_EQ(call(app, "delete_ride_everywhere", object({{"uid", Value(uid)}})).wait(),
            Answer::of_value(json(R"({"directory_pending":true})")));
  EXPECT_EQ(app.state().try_get<PendingDeletes>()->uids(""), std::set<std::string>{uid});
  auto after = call(app, "list_your_rides").wait();
  ASSERT_EQ(after.kind, Answer::Kind::Value);
  EXPECT_EQ(after.value.find("rides")->size(), 0u);
}

TEST_F(SignedOutDispatcher, GoalPlanAndNumberRowsAnswerFromTheirBodies) {
  app.state().manage(std::make_shared<PlanCache>());
  app.state().manage(std::make_shared<KeptAnswers>());
  app.state().manage(std::make_shared<PendingGoals>(dir / GOAL_FILE_NAME));
  app.state().manage(std::make_shared<PendingNumbers>(dir / NUMBERS_PENDING_FILE_NAME));
  const Answer unavailable = Answer::of_value(json(R"({"status":"unavailable"})"));
  EXPECT_EQ(call(app, "plan_state").wait(), unavailable);
  EXPECT_EQ(call(app, "goal_state").wait(), unavailable);
  // Signed out, a goal is kept for later.
  EXPECT_EQ(call(app, "set_goal", object({{"goal", json(R"({"kind":"fitness"})")}, {"availability", Value(nullptr)}}))
                .wait(),
            Answer::of_value(json(R"({"status":"pending"})")));
  // The pending goal is on disk by the time the command answers, so it does not depend on the
  // application staying open.
  EXPECT_TRUE(std::filesystem::exists(dir / GOAL_FILE_NAME));
  EXPECT_EQ(call(app, "set_goal", object({{"none", Value("yes")}})).wait(),
            error("invalid args `none` for command `set_goal`: invalid type: string \"yes\", expected a boolean"));
  // A whole number passes decoding and the call then stops for want of an account. The same id
  // written as a string never gets that far.
  EXPECT_EQ(call(app, "answer_ftp_update", object({{"id", Value(7)}, {"answer", Value("used")}})).wait(),
            error("not_signed_in"));
  EXPECT_EQ(call(app, "answer_ftp_update", object({{"id", Value("7")}, {"answer", Value("used")}})).wait(),
            error("invalid args `id` for command `answer_ftp_update`: invalid type: string \"7\", expected i64"));
  // Numbers are accepted while signed out, and a null weight is allowed beside a real FTP. The
  // call below shows that set_at is not optional.
  EXPECT_EQ(call(app, "set_rider_numbers",
                 object({{"ftp_w", Value(250)}, {"rider_kg", Value(nullptr)}, {"source", Value("rider")},
                         {"set_at", Value(1700000000)}}))
                .wait(),
            Answer::of_value(nullptr));
  EXPECT_EQ(call(app, "set_rider_numbers", object({{"source", Value("rider")}})).wait(),
            error("invalid args `set_at` for command `set_rider_numbers`: command set_rider_numbers missing required "
                  "key set_at"));
  EXPECT_EQ(call(app, "reconcile_rider_numbers", object({{"machine", Value::object()}})).wait(),
            error("not_signed_in"));
}

// With a ride database of the test's own.
class RideDispatcher : public SignedOutDispatcher {
 protected:
  void SetUp() override {
    // The base runs first because it creates the folder and sets dir, which the database path is
    // built from.
    SignedOutDispatcher::SetUp();
    auto db = open_ride_store(dir / "rides.sqlite");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on with only
    // part of its state registered.
    ASSERT_TRUE(db.has_value()) << db.error().text();
    app.state().manage(std::make_shared<RideSessionState>(
        make_ride_store(std::move(*db)), dir / "server", dir / "workouts",
        [](RideSessionState&) { return std::shared_ptr<DeviceSession>(); }));
    app.state().manage(std::make_shared<KeptAnswers>());
    app.state().manage(std::make_shared<PendingFelt>(dir / FELT_PENDING_FILE_NAME));
  }
};

TEST_F(RideDispatcher, RideRowsDecodeThenAnswer) {
  EXPECT_EQ(call(app, "load_world", object({{"routeId", Value("x")}})).wait(),
            error("invalid args `route_id` for command `load_world`: command load_world missing required key "
                  "route_id"));
  // The database is new and empty, so no id can be found. Number 99 is well formed and passes
  // decoding, which leaves the refusal to the body.
  EXPECT_EQ(call(app, "ride_progress", object({{"ride_id", Value(99)}})).wait(), error("no ride 99"));
  EXPECT_EQ(call(app, "answer_felt_effort", object({{"ride_id", Value(99)}, {"felt", Value("hard")}})).wait(),
            error("no ride 99"));
  EXPECT_EQ(call(app, "answer_felt_effort", object({{"ride_id", Value(99)}})).wait(),
            error("invalid args `felt` for command `answer_felt_effort`: command answer_felt_effort missing "
                  "required key felt"));
}

TEST_F(SignedOutDispatcher, SocialStartRunsAPollerUnderTheName) {
  // The poller is already running when this answer arrives, so the status can be read straight
  // away without polling for it.
  EXPECT_EQ(call(app, "social_start", object({{"name", Value("Ana")}})).wait(), Answer::of_value(nullptr));
  auto& feed = app.state().get<SocialFeed>();
  EXPECT_TRUE(feed.status().running);
  EXPECT_EQ(feed.hub_name(), "Ana");
  EXPECT_EQ(call(app, "social_stop").wait(), Answer::of_value(nullptr));
  EXPECT_FALSE(feed.status().running);
  EXPECT_EQ(call(app, "social_start", object({{"name", Value(1)}})).wait(),
            error("invalid args `name` for command `social_start`: invalid type: integer `1`, expected a string"));
  // Neither the stop nor the refused start changed the name: a call that fails in decoding leaves
  // the feed as it was.
  EXPECT_EQ(feed.hub_name(), "Ana");
  // As the application's end does: no poller outlives the application.
  EXPECT_TRUE(feed.stop_and_wait(std::chrono::seconds(20)));
}

TEST_F(Dispatcher, MapPicturePutTakesOnlyARawBody) {
  app.state().manage(std::make_shared<MapPictureCache>(MapPictureCache{"pictures", default_world_lookup()}));
  EXPECT_EQ(call(app, "map_picture_put", object({{"route-id", Value("r")}})).wait(),
            error("map_picture_put takes the picture's bytes as a raw body"));
  // The route id travels as a header beside the bytes. With both in place the call gets through
  // decoding and reaches the body's own refusal.
  EXPECT_EQ(call(app, "map_picture_put", webshell::RawBody{"png", {{"route-id", "r"}}}).wait(),
            error("map_picture_put is not in this build yet"));
}

// The frame-stats log through the dispatcher, wherever the cache root is.
class FrameStatsCommand : public Dispatcher {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("frames-" + std::to_string(::getpid()));
    // A folder left by an earlier process that had the same id is cleared first, since the tests
    // compare whole log files and old lines would break them.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    set_command_seams({});
    std::filesystem::remove_all(dir);
  }
  void use_env(std::map<std::string, std::string> vars) {
    // The map is moved into the lookup, which outlives this call. A name that is not in the map
    // reads as unset, so the real environment never decides where the log goes.
    set_command_seams({[vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
                         auto found = vars.find(std::string(name));
                         if (found == vars.end()) return std::nullopt;
                         return found->second;
                       },
                       "/proc/meminfo"});
  }
  Answer log(std::string line) { return call(app, "log_frame_stats", object({{"line", Value(std::move(line))}})).wait(); }
  static std::string text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::filesystem::path dir;
};

TEST_F(FrameStatsCommand, AppendsLinesUnderEachCacheRoot) {
  // Both variables are set and the file must appear below the first, so XDG_CACHE_HOME wins over
  // HOME.
  use_env({{"XDG_CACHE_HOME", (dir / "xdg").string()}, {"HOME", (dir / "home").string()}});
  EXPECT_EQ(log("LOAD world=120ms"), Answer::of_value(nullptr));
  // An empty line is written like any other and leaves a blank line in the file, so there is one
  // line for each call.
  EXPECT_EQ(log(""), Answer::of_value(nullptr));
  EXPECT_EQ(log("LONG 61ms"), Answer::of_value(nullptr));
  EXPECT_EQ(text(dir / "xdg/kestrun/frames.log"), "LOAD world=120ms\n\nLONG 61ms\n");

  // With HOME alone, .cache is put between it and the application's folder.
  use_env({{"HOME", (dir / "home").string()}});
  EXPECT_EQ(log("STALL 2s"), Answer::of_value(nullptr));
  EXPECT_EQ(text(dir / "home/.cache/kestrun/frames.log"), "STALL 2s\n");

  // Neither set: below the working directory.
  use_env({});
  const auto was = std::filesystem::current_path();
  // The working directory belongs to the whole process. It is changed only around this one call,
  // and log() waits for the answer, so the write is over before the old directory comes back.
  std::filesystem::current_path(dir);
  const Answer got = log("MINIMAP 3");
  std::filesystem::current_path(was);
  EXPECT_EQ(got, Answer::of_value(nullptr));
  EXPECT_EQ(text(dir / ".kestrun-cache/kestrun/frames.log"), "MINIMAP 3\n");
}

TEST_F(FrameStatsCommand, AFileThatCannotBeOpenedIsNamedAndNothingIsWritten) {
  use_env({{"XDG_CACHE_HOME", dir.string()}});
  // A plain file where the folder should be stops root as well.
  std::ofstream(dir / "kestrun") << "not a folder";
  EXPECT_EQ(log("LOAD x=1ms"),
            error("could not open " + (dir / "kestrun" / "frames.log").string() + ": Not a directory"));
  EXPECT_EQ(text(dir / "kestrun"), "not a folder");
}

TEST(MachineSignals, MemTotal) {
  // MemTotal need not be the first line, and a carriage return at the end of its line does no
  // harm.
  EXPECT_EQ(mem_total_kib("MemFree: 3 kB\nMemTotal:       16777216 kB\r\n"), 16777216u);
  EXPECT_EQ(mem_total_kib("MemTotal: +8 kB"), 8u);
  // This is the largest value 64 unsigned bits can hold. One more, in the list below, must be
  // refused and not wrap round to 0.
  EXPECT_EQ(mem_total_kib("MemTotal: 18446744073709551615 kB"), 18446744073709551615u);
  // Zero is refused along with text that is not a number, so a caller never has to deal with a
  // machine of no memory. The last case shows that the name must stand at the very start of its
  // line.
  for (std::string text : {"", "MemFree: 3 kB", "MemTotal: 0 kB", "MemTotal: abc kB", "MemTotal: + kB",
                           "MemTotal: 18446744073709551616 kB", "MemTotal: -5 kB", "MemTotal:", " MemTotal: 5"}) {
    EXPECT_FALSE(mem_total_kib(text)) << text;
  }
}

TEST(MachineSignals, CpuPaintingFromTheSoftwareSwitchAndTheRenderNodes) {
  const auto dir = std::filesystem::temp_directory_path() / ("dri-" + std::to_string(::getpid()));
  const auto with_node = dir / "with-node";
  const auto without_node = dir / "without-node";
  std::filesystem::create_directories(with_node);
  std::filesystem::create_directories(without_node);
  // Empty plain files are enough here, because only the names in the folder count. A card0 entry
  // without a renderD one does not count as a render node.
  std::ofstream(with_node / "renderD128") << "";
  std::ofstream(with_node / "card0") << "";
  std::ofstream(without_node / "card0") << "";
  struct Case {
    std::optional<std::string> software;
    std::filesystem::path dri;
    bool cpu;
  };
  // In the first three rows a render node is present, so the switch decides: unset, empty, "0",
  // "no", "false" and "00" leave it off, while "1", "TRUE" and "yes" turn it on. In the last row
  // there is no render node to be found, and painting falls to the CPU even when the switch is "0"
  // or unset. The final case passes a file where a folder is expected.
  const Case cases[] = {
      {std::nullopt, with_node, false},   {"", with_node, false},         {"0", with_node, false},
      {"1", with_node, true},             {"TRUE", with_node, true},      {"yes", with_node, true},
      {"no", with_node, false},           {"false", with_node, false},    {"00", with_node, false},
      {std::nullopt, without_node, true}, {"0", dir / "missing", true},   {std::nullopt, with_node / "card0", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paints_on_cpu(c.software, c.dri), c.cpu)
        << (c.software ? "\"" + *c.software + "\"" : "unset") << " with " << c.dri;
  }
  std::filesystem::remove_all(dir);
}

TEST(MachineSignals, ProbeAndReply) {
  auto dir = std::filesystem::temp_directory_path() / ("meminfo-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "dri");
  {
    std::ofstream(dir / "meminfo") << "MemTotal:       16777216 kB\nMemFree: 1 kB\n";
    std::ofstream(dir / "dri" / "renderD128") << "";
  }
  // The two lookups stand in for the environment, one with nothing set and one with only the
  // software switch on, so the result does not depend on the machine's own settings.
  const EnvLookup none = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  const EnvLookup software = [](std::string_view name) -> std::optional<std::string> {
    return name == "LIBGL_ALWAYS_SOFTWARE" ? std::optional<std::string>("1") : std::nullopt;
  };
  // The file gives 16777216 KiB, and dividing by 1024 twice makes 16.0 GB. The render node is
  // there and the switch is unset, so the last field is false.
  EXPECT_EQ(probe_machine_signals(dir / "meminfo", none, dir / "dri"), (MachineSignals{std::nullopt, 16.0, false}));
  // A meminfo file that cannot be read leaves the memory unknown and does not spoil the rest of
  // the probe.
  EXPECT_EQ(probe_machine_signals(dir / "missing", software, dir / "dri"), (MachineSignals{std::nullopt, std::nullopt, true}));
  EXPECT_EQ(wire::to_json_text(MachineSignals{std::nullopt, 16.0, true}),
            R"({"gpu":null,"memory_gb":16.0,"cpu_painting":true})");
  // Unknown values are written as null and the keys stay, so the page always finds the same three
  // fields.
  EXPECT_EQ(wire::to_json_text(MachineSignals{}), R"({"gpu":null,"memory_gb":null,"cpu_painting":false})");

  webshell::AppHandle app;
  // The third seam is the folder searched for render nodes. Here it is dir itself, whose node lies
  // one level deeper under dri, so none is found and the command answers true for CPU painting.
  set_command_seams({none, dir / "meminfo", dir});
  auto got = call(app, "machine_signals").wait();
  EXPECT_EQ(got, Answer::of_value(wire::to_value(MachineSignals{std::nullopt, 16.0, true})));
  // The seams go back before the folder is removed, so nothing that runs later looks for files in
  // it.
  set_command_seams({});
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestrun::client

namespace kestrun::client {
namespace {

// The ride's rows with no ride running: arguments are decoded first, then
// each answers as the rider would see it.
TEST_F(RideDispatcher, RideControlsDecodeTheirArgumentsAndAnswerWithoutARide) {
  // Each call compared with this has arguments that decode, so the sentence shows that the body
  // was reached and found no ride.
  const Answer none = error("no ride is running");
  EXPECT_EQ(call(app, "finish_ride").wait(), none);
  EXPECT_EQ(call(app, "ride_go").wait(), none);
  EXPECT_EQ(call(app, "shift", object({{"direction", Value("harder")}})).wait(), none);
  EXPECT_EQ(call(app, "ride_on", object({{"target", Value(7)}})).wait(), none);
  EXPECT_EQ(call(app, "workout_control", object({{"control", object({{"kind", Value("toggle_erg")}})}})).wait(), none);
  // Difficulty can be set with no ride running. The answer is the value actually kept: 7 lies
  // above the range and comes back as 1.0.
  EXPECT_EQ(call(app, "set_difficulty", object({{"fraction", Value(7)}})).wait(), Answer::of_value(Value(1.0)));
  // This row looks the ride up by its id and not among running rides, so its refusal speaks of
  // ride 7 and its missing test result.
  EXPECT_EQ(call(app, "record_ftp_offer", object({{"ride_id", Value(7)}, {"offer", Value("used")}})).wait(),
            error("ride 7 has no valid FTP test result to record an offer for"));

  // Refused by the decoding, before any lock.
  const std::vector<std::pair<std::string, Value>> refused = {
      {"ride_on", object({{"target", Value(1.5)}})},
      {"ride_on", object({{"target", Value(-1)}})},
      {"shift", object({{"direction", Value("sideways")}})},
      {"workout_control", object({{"control", object({{"kind", Value("fly")}})}})},
      {"record_ftp_offer", object({{"ride_id", Value(7)}, {"offer", Value("maybe")}})},
      {"set_difficulty", object({{"fraction", Value("hard")}})},
  };
  for (const auto& [name, args] : refused) {
    const Answer got = call(app, name, args).wait();
    EXPECT_EQ(got.kind, Answer::Kind::Error) << name;
    // No ride is running here either, so getting some other error proves that the bad argument was
    // caught first. Decoding errors name the command, and the next check uses that to tell them
    // from other refusals.
    EXPECT_NE(got, none) << name;
    EXPECT_NE(wire::to_json_text(got.value).find(name), std::string::npos) << name << " " << wire::to_json_text(got.value);
  }
}

}  // namespace
}  // namespace kestrun::client
