/*
 * Turns a named call into one run of a command body and one reply. A constexpr table ties each
 * command name to either an inline runner or a task runner, with the parameters to decode listed
 * in the runner's type. dispatch_command finds the row by name length and then by bytes, moves the
 * call's payload into a Context, and either runs the body on the spot or spawns it on the shared
 * runtime. Names, shapes and match results all use the same row index. The seams are the one piece
 * of mutable state here, and a mutex guards them.
 */
#include "kestrun/client/commands/dispatch.hpp"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <utility>

#include "kestrun/client/app/app.hpp"
#include "kestrun/client/app/initial_state.hpp"
#include "kestrun/client/app/setup.hpp"
#include "kestrun/client/update/update_hook.hpp"
#include "kestrun/client/app/upload_hook.hpp"
#include "kestrun/client/commands/machine_signals.hpp"
#include "kestrun/client/base/arguments.hpp"
#include "kestrun/client/devices/device_commands.hpp"
#include "kestrun/client/devices/held_devices.hpp"
#include "kestrun/client/sync/training_services.hpp"
#include "kestrun/client/online/feedback.hpp"
#include "kestrun/client/online/footfall.hpp"
#include "kestrun/client/sync/ftp_pending.hpp"
#include "kestrun/client/online/garmin.hpp"
#include "kestrun/client/online/identity.hpp"
#include "kestrun/client/online/identity_commands.hpp"
#include "kestrun/client/online/leaderboards.hpp"
#include "kestrun/client/sync/rider_numbers.hpp"
#include "kestrun/client/online/social_commands.hpp"
#include "kestrun/client/online/social_feed.hpp"
#include "kestrun/client/online/strava.hpp"
#include "kestrun/client/sync/todays_ride.hpp"
#include "kestrun/client/ride/ride_session.hpp"
#include "kestrun/client/route_editor/edit_layer.hpp"
#include "kestrun/client/session/shell.hpp"
#include "kestrun/client/session/ride_controls.hpp"
#include "kestrun/client/session/ride_end.hpp"
#include "kestrun/client/worlds/route_catalogue.hpp"
#include "kestrun/client/ride/start_failure.hpp"
#include "kestrun/client/store/ride_history.hpp"
#include "kestrun/client/store/ride_import.hpp"
#include "kestrun/client/store/ride_list.hpp"
#include "kestrun/client/workouts/ride_report.hpp"
#include "kestrun/client/sync/felt_effort.hpp"
#include "kestrun/client/sync/goal.hpp"
#include "kestrun/client/store/revealed.hpp"
#include "kestrun/client/sync/training_progress.hpp"
#include "kestrun/client/workouts/workout_commands.hpp"
#include "kestrun/runtime/runtime.hpp"

#include "commands/bodies_app.hpp"
#include "commands/bodies_devices.hpp"
#include "commands/bodies_online.hpp"
#include "commands/bodies_preview.hpp"
#include "commands/bodies_route_editor.hpp"
#include "commands/bodies_session.hpp"
#include "commands/bodies_store.hpp"
#include "commands/bodies_sync.hpp"
#include "commands/bodies_update.hpp"
#include "commands/bodies_workouts.hpp"
#include "commands/bodies_worlds.hpp"
#include "commands/parameters.hpp"

namespace kestrun::client {

namespace {

using namespace command_bodies;

// ---------------------------------------------------------------- seams

std::mutex dispatch_seams_mutex;
// The static sits inside a function, so it is built on first use whatever the order of start-up.
// The function does not lock: a caller must hold dispatch_seams_mutex for as long as it uses the
// reference.
CommandSeams& seams_slot() {
  static CommandSeams seams;
  return seams;
}
// This must be constexpr because refusing_row takes the text as a template argument. The world
// editor rows pass the same text at run time.
constexpr char EDITOR_TEXT[] = "The editor is a development tool, and this build does not have it.";
// Only the ride_draft row answers with this text.
constexpr char RIDE_DRAFT_TEXT[] = "Ride it is a development tool, and this build is not a development build.";

// ---------------------------------------------------------------- the table

using Ride = State<RideSessionState, "state">;
using Identity = State<IdentityState, "identity">;
using Editor = State<EditorState, "editor">;
using Lost = State<PageLost, "pageLost">;
using FootfallState = State<Footfall, "footfall">;
using Felt = State<PendingFelt, "pending_felt">;
using Answers = State<KeptAnswers, "kept_answers">;
using Updater = State<UpdaterHandle, "updater">;
using SharedUpdater = SharedState<UpdaterHandle, "updater">;
using Deletes = State<PendingDeletes, "pending_deletes">;
using Goals = State<PendingGoals, "pending_goals">;
using Revealed = State<RevealedItems, "revealed_items">;
using Purchases = State<ItemPurchases, "item_purchases">;
using EarnedState = State<RideEarnedState, "ride_earned_state">;
using Plans = State<PlanCache, "plan_cache">;
using Pictures = State<MapPictureCache, "map_picture_cache">;
using Numbers = State<PendingNumbers, "pending_numbers">;
using Preview = State<RoutePreview, "route_preview">;
using Social = State<SocialFeed, "social_feed">;
using SocialShare = SharedState<SocialFeed, "social_feed">;
using Todays = State<TodaysRideCache, "todays_ride_cache">;

// K is the name the argument has in the call, which may differ from the body's own parameter name:
// load_server_filmed_route takes "route_id" from the call and its body receives it as slug.
template <Key K>
using Text = Arg<std::string, K>;
// For measures that may have a fraction, such as metres or kilograms. Whole numbers spell out
// their integer type instead, as in Arg<std::uint16_t, "ftp_w">.
template <Key K>
using Num = Arg<double, K>;
// The argument stays a Value, so the table asks for no particular structure and the row's own code
// has to deal with whatever arrives.
template <Key K>
using Json = Arg<Value, K>;
// A required yes or no. Where leaving it out has to be possible, the row uses Opt<bool, ...>, as
// set_goal does for "none".
template <Key K>
using Flag = Arg<bool, K>;
// Single precision, matching bodies that take a float, as the difficulty arguments do. Num would
// hand them a double.
template <Key K>
using Float = Arg<float, K>;
// Read whole before the row refuses: a layer that does not read answers its fault.
using Layer = Arg<EditLayer, "layer">;

// The world editor: the arguments decoded, then the catalogue loaded as the
// editor would, then the refusal.
template <class... Ps>
asio::awaitable<Answer> run_world_editor_row(Context c) {
  // The decoded values are used only for success or failure. Decoding comes first so that a bad
  // argument is answered with its own fault and not hidden behind the general refusal.
  auto params = decode_all<Ps...>(c);
  if (!params) co_return failure(std::move(params.error()));
  // Only the refusal text goes in, so the answer does not depend on which editor command was
  // called or on its arguments.
  co_return co_await world_editor_refusal(EDITOR_TEXT);
}
// A Row stores the address of this object, so it needs static storage. Rows with the same
// parameter list share one object: read_layer and ride_profile both point at the one for Editor
// and Text<"route_id">. That is why the command's name lives in the Row and not here.
template <class... Ps>
inline constexpr TaskRunner world_editor_row{&run_world_editor_row<Ps...>, shape_of<Ps...>};

// No body is named, since later_row needs only the parameter list. The comma inside a type such as
// Json<"ix"> lists or Opt<std::string, "path"> splits macro arguments, but __VA_ARGS__ joins them
// again, so the four macros can take such types.
#define LATER(name, ...) Row{name, nullptr, &later_row<__VA_ARGS__>}
// For world editor commands: decode, load the catalogue, then refuse. This differs from REFUSED,
// which goes through refusing_row and does not reach world_editor_refusal.
#define EDITOR(name, ...) Row{name, nullptr, &world_editor_row<__VA_ARGS__>}
// Binds EDITOR_TEXT at compile time. A row that refuses with another text, such as measure_append,
// has to name refusing_row itself.
#define REFUSED(name, ...) Row{name, nullptr, &refusing_row<EDITOR_TEXT, __VA_ARGS__>}
// The one macro of the four that takes a body, written without its namespace. It goes through
// maker_row where ordinary commands use task_row, so changing a row between the two changes more
// than its spelling.
#define MAKER(name, body, ...) Row{name, nullptr, &maker_row<&command_bodies::body, __VA_ARGS__>}

// Each row holds a name, an inline runner and a task runner, and exactly one of the two pointers
// is set; the shapes and dispatch_command rely on that. Parameters stand in the order the body
// takes them: Ride, Text<"xml"> feeds import_workout_body(state, xml). A new row goes in at its
// sorted place and COMMAND_COUNT grows by one. With too many rows the array does not compile, and
// with too few the empty names at the end break the sorted check below.
constexpr std::array<Row, COMMAND_COUNT> rows{{
    Row{"answer_felt_effort", nullptr,
        &task_row<&command_bodies::answer_felt_effort_body, Ride, Identity, Felt, Arg<std::int64_t, "ride_id">, Text<"felt">>},
    Row{"answer_ftp_update", nullptr,
        &task_row<&command_bodies::answer_ftp_update_body, Identity, Answers, Arg<std::int64_t, "id">, Text<"answer">>},
    EDITOR("apply_layer", Editor, Text<"route_id">, Layer),
    REFUSED("bake_log", Editor, Text<"path">),
    REFUSED("bake_state", Editor, Text<"path">),
    Row{"begin_footfall", &inline_row<&command_bodies::begin_footfall_body, FootfallState, Arg<FootfallClient, "client">>, nullptr},
    Row{"begin_sign_in", nullptr, &task_row<&command_bodies::begin_sign_in_body, RaisableWindow, Identity>},
    Row{"cancel_sign_in", nullptr, &task_row<&command_bodies::cancel_sign_in_body, Identity>},
    Row{"check_for_update", nullptr, &task_row<&command_bodies::check_for_update_body, SharedUpdater>},
    Row{"connect_garmin", nullptr, &task_row<&command_bodies::connect_garmin_body, AppArg, Identity>},
    Row{"connect_strava", nullptr, &task_row<&command_bodies::connect_strava_body, AppArg, Identity>},
    Row{"connect_trainer", nullptr, &task_row<&command_bodies::connect_trainer_body, AppArg, Ride, Text<"id">>},
    Row{"delete_ride_everywhere", nullptr, &task_row<&command_bodies::delete_ride_everywhere_body, Ride, Identity, Deletes, Text<"uid">>},
    Row{"disconnect_garmin", nullptr, &task_row<&command_bodies::disconnect_garmin_body, Identity>},
    Row{"disconnect_strava", nullptr, &task_row<&command_bodies::disconnect_strava_body, Identity>},
    EDITOR("draft_matches_published", Editor, Text<"route_id">),
    MAKER("draft_recipe", draft_recipe_body, Editor, Json<"reading">),
    MAKER("edit_recipe", edit_recipe_body, Editor, Json<"recipe">, Json<"edit">),
    Row{"editor_available", nullptr, &task_row<&command_bodies::editor_available_body, Editor>},
    EDITOR("editor_manifest_sha256", Editor),
    Row{"end_sign_in", nullptr, &task_row<&command_bodies::end_sign_in_body, Identity>},
    Row{"export_device_report", nullptr, &task_row<&command_bodies::export_device_report_body, Ride, Text<"trainer_id">>},
    MAKER("find_video", find_video_body, AppArg, Editor, Text<"path">, Text<"chosen">),
    Row{"finish_ride", nullptr, &task_row<&command_bodies::finish_ride_body, AppArg, Ride>},
    MAKER("finish_state", finish_state_body, AppArg, Editor, Text<"path">),
    MAKER("footage_upload_progress", footage_upload_progress_body, AppArg, Editor, Text<"path">),
    Row{"footfall_sharing", &inline_row<&command_bodies::footfall_sharing_body, FootfallState>, nullptr},
    Row{"ftp_pending", nullptr, &task_row<&command_bodies::ftp_pending_body, Identity>},
    Row{"garmin_status", nullptr, &task_row<&command_bodies::garmin_status_body, Identity>},
    Row{"goal_state", nullptr, &task_row<&command_bodies::goal_state_body, Identity, Goals>},
    Row{"group_board", nullptr, &task_row<&command_bodies::group_board_body, Ride>},
    Row{"haptic", nullptr, &task_row<&command_bodies::haptic_body, AppArg, Text<"kind">>},
    MAKER("hash_route", hash_route_body, AppArg, Editor, Text<"path">),
    Row{"held_devices", nullptr, &task_row<&command_bodies::held_devices_body, Ride>},
    Row{"identity_status", nullptr, &task_row<&command_bodies::identity_status_body, Identity>},
    Row{"import_ride", nullptr, &task_row<&command_bodies::import_ride_body, AppArg, Identity, Text<"path">>},
    Row{"import_workout", nullptr, &task_row<&command_bodies::import_workout_body, Ride, Text<"xml">>},
    Row{"items_status", nullptr, &task_row<&command_bodies::items_status_body, Identity, Revealed>},
    Row{"leaderboard", nullptr, &task_row<&command_bodies::leaderboard_body, Identity, QueryArg>},
    Row{"list_rides", nullptr, &task_row<&command_bodies::list_rides_body, Ride>},
    Row{"list_road_workouts", nullptr, &task_row<&command_bodies::list_road_workouts_body>},
    Row{"list_routes", nullptr, &task_row<&command_bodies::list_routes_body, Ride>},
    Row{"list_workouts", nullptr, &task_row<&command_bodies::list_workouts_body, Ride>},
    Row{"list_your_rides", nullptr, &task_row<&command_bodies::list_your_rides_body, Ride, Identity, Deletes>},
    Row{"load_draft_world", nullptr, &refusing_row<EDITOR_TEXT, Editor, Text<"route_id">>},
    EDITOR("load_editor_world", Editor, Text<"route_id">),
    Row{"load_filmed_route", nullptr, &task_row<&command_bodies::load_filmed_route_body, AppArg, Text<"route_id">>},
    Row{"load_filmed_still", nullptr, &task_row<&command_bodies::load_filmed_still_body, Text<"route_id">>},
    MAKER("load_recipe", load_recipe_body, AppArg, Editor, Text<"path">),
    Row{"load_server_filmed_route", nullptr,
        &task_row<&command_bodies::load_server_filmed_route_body, AppArg, Text<"route_id">>},
    Row{"load_world", nullptr, &task_row<&command_bodies::load_world_body, Ride, Text<"route_id">>},
    Row{"log_frame_stats", nullptr, &task_row<&command_bodies::log_frame_stats_body, Text<"line">>},
    Row{"machine_signals", nullptr, &task_row<&command_bodies::machine_signals_body>},
    LATER("map_picture_get", Pictures, Text<"route_id">, Json<"capture_version">, Text<"look">, Json<"ix">,
          Json<"iz">),
    LATER("map_picture_put", Pictures, RawPicture),
    LATER("map_pictures_missing", Pictures, Text<"route_id">, Json<"capture_version">, Text<"look">, Json<"tiles">),
    Row{"mark_revealed", nullptr, &task_row<&command_bodies::mark_revealed_body, Identity, Revealed, Text<"item_id">>},
    Row{"measure_append", nullptr, &refusing_row<"this is not a measured ride", Text<"file">, Text<"text">>},
    Row{"measure_display", &inline_row<&command_bodies::measure_display_body, WindowArg>, nullptr},
    Row{"measure_plan", &inline_row<&command_bodies::measure_plan_body>, nullptr},
    MAKER("new_route", new_route_body, AppArg, Editor, Text<"path">),
    Row{"open_download", nullptr, &task_row<&command_bodies::open_download_body, AppArg, Identity>},
    EDITOR("open_layer", Editor, Text<"route_id">, Layer),
    Row{"open_session", nullptr, &task_row<&command_bodies::open_session_body, AppArg, Identity, Ride>},
    Row{"pair_heart_rate_monitor", nullptr, &task_row<&command_bodies::pair_heart_rate_monitor_body, AppArg, Ride, Text<"id">>},
    Row{"pair_shifter", nullptr, &task_row<&command_bodies::pair_shifter_body, AppArg, Ride, Text<"id">>},
    Row{"plan_state", nullptr, &task_row<&command_bodies::plan_state_body, Identity, Plans>},
    MAKER("process_check", process_check_body, AppArg, Editor, Json<"recipe">, Json<"reading">),
    MAKER("profile_range", profile_range_body, AppArg, Editor, Text<"path">, Json<"recipe">, Num<"from_m">, Num<"to_m">),
    Row{"progress_status", nullptr, &task_row<&command_bodies::progress_status_body, Identity>},
    EDITOR("publish_route", Editor, Text<"route_id">, Layer, Text<"manifest_sha256">),
    Row{"purchase_item", nullptr,
        &task_row<&command_bodies::purchase_item_body, Identity, Purchases, Revealed, Text<"item_id">>},
    EDITOR("read_layer", Editor, Text<"route_id">),
    MAKER("read_video", read_video_body, AppArg, Editor, Text<"path">),
    Row{"reconcile_rider_numbers", nullptr,
        &task_row<&command_bodies::reconcile_rider_numbers_body, Identity, Numbers, Arg<protocol::MachineNumbers, "machine">>},
    Row{"record_ftp_offer", nullptr,
        &task_row<&command_bodies::record_ftp_offer_body, Ride, Arg<std::int64_t, "ride_id">, Arg<workout::FtpOfferWire, "offer">>},
    Row{"remove_workout", nullptr, &task_row<&command_bodies::remove_workout_body, Ride, Text<"workout_id">>},
    Row{"report_footfall", &inline_row<&command_bodies::report_footfall_body, FootfallState, Arg<FootfallReport, "report">>, nullptr},
    EDITOR("reroute_path", Editor, Text<"route_id">, Arg<layer::Position, "from">, Arg<layer::Position, "via">,
           Arg<layer::Position, "to">),
    REFUSED("restart_bake", AppArg, Editor, Text<"path">),
    Row{"restart_to_update", nullptr, &task_row<&command_bodies::restart_to_update_body, Updater>},
    Row{"ride_draft", nullptr,
        &refusing_row<RIDE_DRAFT_TEXT, AppArg, Ride, Editor, Text<"route_id">, Layer, Num<"start_distance_m">,
                      Float<"difficulty">, Opt<GearsSetting, "gears">, Text<"trainer_id">, Text<"rider_name">,
                      Num<"rider_mass_kg">, Num<"bike_mass_kg">, Num<"cda">, Arg<std::uint16_t, "ftp_w">,
                      Flag<"ftp_set_by_rider">, Arg<protocol::KitChoiceWire, "kit">>},
    Row{"ride_earned", nullptr, &task_row<&command_bodies::ride_earned_body, Ride, Identity, EarnedState>},
    Row{"ride_go", nullptr, &task_row<&command_bodies::ride_go_body, Ride>},
    Row{"ride_it_available", nullptr, &false_row<>},
    Row{"ride_on", nullptr, &task_row<&command_bodies::ride_on_body, Ride, Arg<std::uint64_t, "target">>},
    EDITOR("ride_profile", Editor, Text<"route_id">),
    Row{"ride_progress", nullptr, &task_row<&command_bodies::ride_progress_body, Ride, Answers, Arg<std::int64_t, "ride_id">>},
    Row{"ride_report", nullptr,
        &task_row<&command_bodies::ride_report_row, Ride, Identity, Opt<std::int64_t, "ride_id">, Opt<std::string, "uid">>},
    Row{"ride_samples", nullptr, &task_row<&command_bodies::ride_samples_body, Ride, Arg<std::int64_t, "ride_id">>},
    Row{"route_editor_available", nullptr, &task_row<&command_bodies::route_editor_available_body, Editor, Identity>},
    REFUSED("route_preview", AppArg, Editor, Text<"path">, Json<"recipe">),
    MAKER("route_step", route_step_body, AppArg, Editor, Text<"path">),
    EDITOR("save_layer", Editor, Text<"route_id">, Layer),
    MAKER("save_recipe", save_recipe_body, AppArg, Editor, Text<"path">, Json<"recipe">),
    Row{"save_rider_name", nullptr,
        &task_row<&command_bodies::save_rider_name_body, Identity, Text<"given_name">, Text<"family_name">, Text<"country">>},
    Row{"save_tcx", nullptr, &task_row<&command_bodies::save_tcx_body, Ride, Arg<std::int64_t, "ride_id">>},
    Row{"seek_preview", nullptr, &task_row<&command_bodies::seek_preview_body, Preview, Num<"distance_m">>},
    Row{"send_feedback", nullptr,
        &task_row<&command_bodies::send_feedback_body, Identity, Arg<FeedbackKind, "kind">, Text<"text">, Text<"screen">,
                  Opt<std::string, "road">, Opt<std::string, "trainer">>},
    MAKER("server_route", server_route_body, AppArg, Editor, Text<"route_id">, Opt<std::string, "path">),
    MAKER("server_route_action", server_route_action_body, AppArg, Editor, Text<"route_id">, Text<"action">,
          Opt<std::string, "path">),
    MAKER("server_routes", server_routes_body, AppArg, Editor),
    Row{"set_difficulty", nullptr, &task_row<&command_bodies::set_difficulty_body, Ride, Float<"fraction">>},
    Row{"set_footfall_sharing", &inline_row<&command_bodies::set_footfall_sharing_body, FootfallState, Flag<"on">>, nullptr},
    Row{"set_goal", nullptr,
        &task_row<&command_bodies::set_goal_body, Identity, Goals, Opt<Value, "goal">, Opt<bool, "none">, Opt<Value, "availability">>},
    Row{"set_preview_check", nullptr, &task_row<&command_bodies::set_preview_check_body, Preview, Flag<"on">>},
    Row{"set_preview_speed", nullptr, &task_row<&command_bodies::set_preview_speed_body, Preview, Num<"speed_kmh">>},
    Row{"set_rider_numbers", nullptr,
        &task_row<&command_bodies::set_rider_numbers_body, Identity, Numbers, Opt<std::uint16_t, "ftp_w">, Opt<double, "rider_kg">,
                  Text<"source">, Arg<std::int64_t, "set_at">>},
    Row{"shift", nullptr, &task_row<&command_bodies::shift_body, Ride, Arg<hardware::Shift, "direction">>},
    Row{"social_invite", nullptr, &task_row<&command_bodies::social_invite_body, Identity>},
    Row{"social_redeem", nullptr, &task_row<&command_bodies::social_redeem_body, Identity, Social, Text<"code">>},
    Row{"social_remove", nullptr, &task_row<&command_bodies::social_remove_body, Identity, Social, Text<"public_id">>},
    Row{"social_request", nullptr,
        &task_row<&command_bodies::social_request_body, Identity, Social, Arg<RequestTarget, "target">>},
    Row{"social_respond", nullptr,
        &task_row<&command_bodies::social_respond_body, Identity, Social, Text<"public_id">, Flag<"accept">>},
    Row{"social_search", nullptr, &task_row<&command_bodies::social_search_body, Identity, Text<"prefix">>},
    Row{"social_set_handle", nullptr, &task_row<&command_bodies::social_set_handle_body, Identity, Social, Text<"handle">>},
    Row{"social_snapshot", nullptr, &task_row<&command_bodies::social_snapshot_body, Social>},
    Row{"social_start", nullptr, &task_row<&command_bodies::social_start_body, AppArg, SocialShare, Text<"name">>},
    Row{"social_stop", nullptr, &task_row<&command_bodies::social_stop_body, Social>},
    REFUSED("start_bake", AppArg, Editor, Text<"path">),
    Row{"start_device_search", nullptr, &task_row<&command_bodies::start_device_search_body, AppArg, Ride, Text<"kind">>},
    MAKER("start_preview", start_preview_body, AppArg, Editor, Preview, Text<"path">, Num<"speed_kmh">),
    Row{"start_ride", nullptr,
        &task_row<&command_bodies::start_ride_body, AppArg, Ride, Identity, Text<"route_id">, Float<"difficulty">,
                  Opt<GearsSetting, "gears">, Text<"trainer_id">, Text<"rider_name">, Num<"rider_mass_kg">,
                  Num<"bike_mass_kg">, Num<"cda">, Arg<std::uint16_t, "ftp_w">, Flag<"ftp_set_by_rider">,
                  Arg<protocol::KitChoiceWire, "kit">, Opt<std::string, "pacer_id">, Opt<std::string, "workout_id">,
                  Opt<std::string, "join_friend">>},
    REFUSED("stop_bake", Editor, Text<"path">),
    Row{"stop_device_search", nullptr, &task_row<&command_bodies::stop_device_search_body, Ride>},
    Row{"stop_preview", nullptr, &task_row<&command_bodies::stop_preview_body, Preview>},
    Row{"strava_status", nullptr, &task_row<&command_bodies::strava_status_body, Identity>},
    REFUSED("submit_route", AppArg, Editor, Text<"path">),
    Row{"take_page_lost", &inline_row<&command_bodies::take_page_lost_body, Lost>, nullptr},
    Row{"todays_ride", nullptr, &task_row<&command_bodies::todays_ride_body, Identity, Todays, Opt<std::string, "adjust">>},
    Row{"todays_ride_cached", nullptr, &task_row<&command_bodies::todays_ride_cached_body, Identity, Todays>},
    REFUSED("track_report", AppArg, Editor, Text<"path">),
    Row{"unpair_heart_rate_monitor", nullptr, &task_row<&command_bodies::unpair_heart_rate_monitor_body, Ride>},
    Row{"unpair_shifter", nullptr, &task_row<&command_bodies::unpair_shifter_body, Ride>},
    Row{"unpair_trainer", nullptr, &task_row<&command_bodies::unpair_trainer_body, Ride>},
    REFUSED("update_route", AppArg, Editor, Text<"path">),
    MAKER("update_server_route", update_server_route_body, AppArg, Editor, Text<"path">),
    Row{"update_state", nullptr, &task_row<&command_bodies::update_state_body, Updater>},
    MAKER("upload_route_footage", upload_route_footage_body, AppArg, Editor, Text<"path">),
    MAKER("video_parts", video_parts_body, AppArg, Editor, Text<"path">),
    Row{"workout_control", nullptr, &task_row<&command_bodies::workout_control_body, Ride, Arg<WorkoutControlWire, "control">>},
    MAKER("your_routes", your_routes_body, AppArg, Editor),
}};

#undef LATER
#undef EDITOR
#undef REFUSED
#undef MAKER

// The names are pulled out into an array of their own so that the length groups can be worked out
// at compile time and command_names can hand out one contiguous span.
constexpr std::array<std::string_view, COMMAND_COUNT> names = [] {
  std::array<std::string_view, COMMAND_COUNT> out{};
  // This copies only a view. The text is a string literal, so the views stay valid for the whole
  // run.
  for (std::size_t i = 0; i < COMMAND_COUNT; ++i) out[i] = rows[i].name;
  return out;
}();
// ---------------------------------------------------------------- matching

constexpr std::size_t SHORTEST = 5;
// The bounds are the lengths of "shift" (5) and "unpair_heart_rate_monitor" (25). match_command
// turns away names outside them before looking at the table, so a shorter or longer command needs
// its bound moved too.
constexpr std::size_t LONGEST = 25;

// Counted separately from group because the size of a std::array must be known before it can be
// filled.
template <std::size_t N>
constexpr std::size_t group_size() {
  std::size_t n = 0;
  // Adds one for a name of exactly N bytes. For N = 5 "shift" counts and "haptic", with 6, does
  // not.
  for (auto name : names) n += name.size() == N ? 1 : 0;
  return n;
}
// The rows of names N bytes long, made at compile time.
template <std::size_t N>
constexpr auto group() {
  // Sized exactly by group_size, so the loop below fills every slot and at ends equal to the
  // array's size. A length that no command has gives an empty array.
  std::array<std::uint8_t, group_size<N>()> out{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < COMMAND_COUNT; ++i) {
    // A row index is stored in one byte, which holds as long as the table has at most 256 rows.
    // Indices go in ascending, so a group keeps the table's order.
    if (names[i].size() == N) out[at++] = static_cast<std::uint8_t>(i);
  }
  return out;
}
// The caller must already know that bytes points at N readable bytes. No terminating zero is
// needed, because the comparison stops at N.
template <std::size_t N>
std::optional<std::size_t> match_in_group(const char* bytes) {
  // Built once for each N at compile time, so a lookup walks only the commands of that length and
  // allocates nothing.
  static constexpr auto members = group<N>();
  for (auto row : members) {
    // Both sides are N bytes long here, so equal bytes mean equal names and a mere prefix cannot
    // match. The result is the index into rows, not the position in the group.
    if (std::memcmp(names[row].data(), bytes, N) == 0) return row;
  }
  return std::nullopt;
}
// Picks the compile-time group from a run-time length. Ns counts from 0, so SHORTEST is added
// back: "shift" has 5 bytes and takes the case Ns = 0, "haptic" has 6 and takes Ns = 1. The other
// cases do nothing, so at most one group is searched.
template <std::size_t... Ns>
std::optional<std::size_t> match_by_length(std::string_view name, std::index_sequence<Ns...>) {
  std::optional<std::size_t> found;
  // One case per length; a length with no command finds nothing.
  ((name.size() == Ns + SHORTEST ? (void)(found = match_in_group<Ns + SHORTEST>(name.data())) : (void)0), ...);
  // Still empty when no case fits the length or when the group has no such name.
  return found;
}

// Order is by byte value, where an underscore comes before lowercase letters: "map_picture_put"
// stands before "map_pictures_missing". A name that begins another comes first, as "todays_ride"
// before "todays_ride_cached". The check lets equal neighbours through, and a lookup would then
// find only the first, so names must also be unique.
static_assert(std::ranges::is_sorted(names));

// Answers the call from the answer; an escaped exception still answers.
void answer(const webshell::Reply& reply, Answer result) { reply.answer(std::move(result)); }

}  // namespace

// Hands out a copy, so a caller can go on using its seams without the lock even if
// set_command_seams replaces them meanwhile.
CommandSeams command_bodies::current_seams() {
  std::lock_guard lock(dispatch_seams_mutex);
  // The copy is made before the lock is released, since the return value is built before locals
  // are destroyed.
  return seams_slot();
}

// Built at start-up, not at compile time: under the sanitizers g++ will not
// compare a function's address with null in a constant expression.
const std::array<CommandShape, COMMAND_COUNT> shapes = [] {
  std::array<CommandShape, COMMAND_COUNT> out{};
  for (std::size_t i = 0; i < COMMAND_COUNT; ++i) {
    // The inline pointer is tested first, and a row without one must have a task runner, because
    // run_task is followed unchecked.
    out[i] = rows[i].run_inline != nullptr ? rows[i].run_inline->shape : rows[i].run_task->shape;
    // A runner's shape belongs to a parameter list that several commands may share, so the name
    // has to be filled in from the row.
    out[i].name = rows[i].name;
  }
  return out;
}();

// The span looks at static storage and stays valid. Position i is the same row that match_command
// returns as i.
std::span<const std::string_view> command_names() { return names; }

// Same order as command_names. The shapes are filled during start-up, so code that runs in another
// file's static initializers cannot count on them yet.
std::span<const CommandShape> command_shapes() { return shapes; }

// Returns the row index, or nothing for an unknown name. Matching is exact and case-sensitive.
std::optional<std::size_t> match_command(std::string_view name) {
  // No command name is 21 bytes long, so that length is turned away with those out of range. The
  // first command of that length needs this test removed, or it will never be found.
  if (name.size() < SHORTEST || name.size() > LONGEST || name.size() == 21) return std::nullopt;
  // 25 - 5 + 1 gives 21 cases, Ns 0 to 20, covering the lengths 5 to 25.
  return match_by_length(name, std::make_index_sequence<LONGEST - SHORTEST + 1>{});
}

// The bound is tested first, so an index past the table gives false and reads nothing. False
// therefore means a task row or no row at all.
bool command_runs_inline(std::size_t row) { return row < COMMAND_COUNT && rows[row].run_inline != nullptr; }

// The name is not looked up, so the caller may pass anything: "map_picture_get" gives
// "map_picture_get is not in this build yet".
std::string not_in_this_build_text(std::string_view name) { return std::string(name) + " is not in this build yet"; }

// Replaces the seams as a whole and merges no fields, so a caller that wants to change one must
// pass the others again. Copies taken earlier by current_seams are not affected.
void set_command_seams(CommandSeams seams) {
  std::lock_guard lock(dispatch_seams_mutex);
  seams_slot() = std::move(seams);
}

// False means the name is unknown; the call is then untouched and unanswered, and the caller has
// to reply. True means the call has been taken over.
bool dispatch_command(const webshell::AppHandle& app, webshell::Call& call) {
  const auto found = match_command(call.name);
  if (!found) return false;
  const Row& row = rows[*found];
  // The payload and window are moved out of the call, so the caller must not read them after true
  // is returned. The name comes from the row, not the call, because a task can outlive the call
  // while the table's text lasts.
  Context context{app, std::move(call.payload), std::move(call.window), row.name};
  // An inline body runs on the caller's thread and its answer is given before this function
  // returns, so such a body holds up the caller for as long as it works.
  if (row.run_inline != nullptr) {
    answer(call.reply, row.run_inline->run(context));
    return true;
  }
  // The lambda captures nothing on purpose. A coroutine reaches captures through the lambda
  // object, which is gone once dispatch_command returns, while parameters taken by value are kept
  // in the coroutine's own frame until it ends.
  auto run = [](TaskRun body, Context c, webshell::Reply reply) -> asio::awaitable<void> {
    // The reply is given only after the body has finished. If the body throws, this answer is
    // skipped and the completion handler below gives the reply.
    answer(reply, co_await body(std::move(c)));
  };
  // A copy of the reply goes to the coroutine and another to the completion handler, since either
  // may have to answer after call is gone. The strand below is made anew for each call, so it
  // keeps one body's branches apart but not two commands: state they share needs its own guard.
  webshell::Reply reply = call.reply;
  // A strand of its own: the runtime has several I/O threads, and a body's
  // selects and timeouts need their branches never to run at once.
  asio::co_spawn(asio::make_strand(runtime::Runtime::shared().executor()), run(row.run_task->run, std::move(context), reply),
                 [reply, name = row.name](std::exception_ptr escaped) {
                   // An empty pointer means the coroutine ended normally and has already answered,
                   // so replying here would answer the same call twice.
                   if (!escaped) return;
                   try {
                     // An exception_ptr cannot be inspected directly; throwing it again lets the
                     // catch clauses sort it by type.
                     std::rethrow_exception(escaped);
                   } catch (const std::exception& error) {
                     // The command's name leads the text, so a list_rides body that throws with
                     // "disk full" rejects with "list_rides failed: disk full".
                     reply.reject(Value(std::string(name) + " failed: " + error.what()));
                   } catch (...) {
                     // Something not derived from std::exception carries no text to pass on, but
                     // the page still gets a rejection and is not left waiting.
                     reply.reject(Value(std::string(name) + " failed"));
                   }
                 });
  // For a task row this says only that the work was handed over. The body may not have started
  // yet, and its failure reaches the page through the reply, not through this result.
  return true;
}

}  // namespace kestrun::client
