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
#include "kestrun/client/app/update_hook.hpp"
#include "kestrun/client/app/upload_hook.hpp"
#include "kestrun/client/commands/machine_signals.hpp"
#include "kestrun/client/devices/device_command.hpp"
#include "kestrun/client/devices/device_commands.hpp"
#include "kestrun/client/devices/held_devices.hpp"
#include "kestrun/client/online/directory_services.hpp"
#include "kestrun/client/online/feedback.hpp"
#include "kestrun/client/online/footfall.hpp"
#include "kestrun/client/online/ftp_pending.hpp"
#include "kestrun/client/online/garmin.hpp"
#include "kestrun/client/online/identity.hpp"
#include "kestrun/client/online/identity_commands.hpp"
#include "kestrun/client/online/leaderboards.hpp"
#include "kestrun/client/online/rider_numbers.hpp"
#include "kestrun/client/online/social_commands.hpp"
#include "kestrun/client/online/social_feed.hpp"
#include "kestrun/client/online/strava.hpp"
#include "kestrun/client/online/todays_ride.hpp"
#include "kestrun/client/ride/ride_session.hpp"
#include "kestrun/client/ride/shell.hpp"
#include "kestrun/client/ride/route_catalogue.hpp"
#include "kestrun/client/ride/start_failure.hpp"
#include "kestrun/client/store/ride_history.hpp"
#include "kestrun/client/store/ride_import.hpp"
#include "kestrun/client/store/ride_list.hpp"
#include "kestrun/client/store/ride_report.hpp"
#include "kestrun/client/store/felt_effort.hpp"
#include "kestrun/client/store/goal.hpp"
#include "kestrun/client/store/revealed.hpp"
#include "kestrun/client/store/training_progress.hpp"
#include "kestrun/client/workouts/workout_commands.hpp"
#include "kestrun/runtime/runtime.hpp"

namespace kestrun::client {

namespace {

using webshell::Answer;
using wire::Value;

// ---------------------------------------------------------------- seams

std::mutex seams_mutex;
CommandSeams& seams_slot() {
  static CommandSeams seams;
  return seams;
}
CommandSeams current_seams() {
  std::lock_guard lock(seams_mutex);
  return seams_slot();
}

// ---------------------------------------------------------------- parameters

template <std::size_t N>
struct Key {
  char text[N]{};
  constexpr Key(const char (&from)[N]) { std::copy_n(from, N, text); }  // NOLINT: literals convert
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// What a row's parameters are decoded from.
struct Context {
  webshell::AppHandle app;
  webshell::Payload payload;
  std::string window;
  std::string_view name;
};

// Managed state by type, under the parameter's key.
template <class T, Key K>
struct State {
  using type = T*;
  static expected<T*, std::string> decode(const Context& c) {
    if (T* object = c.app.state().try_get<T>()) return object;
    return unexpected(state_not_managed_error(K.view(), c.name));
  }
};
// The same as a share, for a body whose work outlives the call.
template <class T, Key K>
struct SharedState {
  using type = std::shared_ptr<T>;
  static expected<std::shared_ptr<T>, std::string> decode(const Context& c) {
    if (auto object = c.app.state().share<T>()) return object;
    return unexpected(state_not_managed_error(K.view(), c.name));
  }
};
struct AppArg {
  using type = webshell::AppHandle;
  static expected<webshell::AppHandle, std::string> decode(const Context& c) { return c.app; }
};
struct WindowArg {
  using type = std::string;
  static expected<std::string, std::string> decode(const Context& c) {
    if (c.window.empty()) return unexpected("command " + std::string(c.name) + " was not called from a window");
    return c.window;
  }
};
// The calling window as a sign-in raises it afterwards.
struct RaisableWindow {
  using type = std::shared_ptr<ShellWindow>;
  static expected<std::shared_ptr<ShellWindow>, std::string> decode(const Context& c) {
    auto label = WindowArg::decode(c);
    if (!label) return unexpected(std::move(label.error()));
    return std::make_shared<ShellWindow>(c.app, std::move(*label));
  }
};
// The leaderboard's query, read by its own rules.
struct QueryArg {
  using type = LeaderboardQuery;
  static expected<LeaderboardQuery, std::string> decode(const Context& c) {
    return leaderboard_query_argument(c.payload);
  }
};
template <class T, Key K>
struct Arg {
  using type = T;
  static expected<T, std::string> decode(const Context& c) { return json_argument<T>(c.name, c.payload, K.view()); }
};
template <class T, Key K>
struct Opt {
  using type = std::optional<T>;
  static expected<std::optional<T>, std::string> decode(const Context& c) {
    return optional_json_argument<T>(c.name, c.payload, K.view());
  }
};
// The picture's raw body; a JSON payload is refused.
struct RawPicture {
  using type = webshell::RawBody;
  static expected<webshell::RawBody, std::string> decode(const Context& c) {
    if (const auto* raw = std::get_if<webshell::RawBody>(&c.payload)) return *raw;
    return unexpected(std::string("map_picture_put takes the picture's bytes as a raw body"));
  }
};

template <class... Ps>
using Decoded = std::tuple<typename Ps::type...>;

// Decodes in declared order; the first failure stops the rest.
template <class... Ps>
expected<Decoded<Ps...>, std::string> decode_all(const Context& c) {
  Decoded<Ps...> out;
  std::optional<std::string> failure;
  auto one = [&]<std::size_t I, class P>() {
    if (failure) return;
    auto value = P::decode(c);
    if (!value) failure = std::move(value.error());
    else std::get<I>(out) = std::move(*value);
  };
  [&]<std::size_t... Is>(std::index_sequence<Is...>) {
    (one.template operator()<Is, Ps>(), ...);
  }(std::index_sequence_for<Ps...>{});
  if (failure) return unexpected(std::move(*failure));
  return out;
}

Answer failure(std::string text) { return Answer::of_error(Value(std::move(text))); }

// ---------------------------------------------------------------- rows

using InlineRun = Answer (*)(const Context&);
using TaskRun = asio::awaitable<Answer> (*)(Context);

struct Row {
  std::string_view name;
  InlineRun run_inline = nullptr;  // set for the inline rows
  TaskRun run_task = nullptr;      // set for the task rows
};

// A body given its decoded parameters.
template <auto Body, class... Ps>
Answer inline_row(const Context& c) {
  auto params = decode_all<Ps...>(c);
  if (!params) return failure(std::move(params.error()));
  return std::apply(Body, std::move(*params));
}
template <auto Body, class... Ps>
asio::awaitable<Answer> task_row(Context c) {
  auto params = decode_all<Ps...>(c);
  if (!params) co_return failure(std::move(params.error()));
  co_return co_await std::apply(Body, std::move(*params));
}

// Decodes, then answers "{name} is not in this build yet".
template <class... Ps>
asio::awaitable<Answer> later_row(Context c) {
  auto params = decode_all<Ps...>(c);
  if (!params) co_return failure(std::move(params.error()));
  co_return failure(not_in_this_build_text(c.name));
}
// Decodes, then always answers the same.
template <Key Text, class... Ps>
asio::awaitable<Answer> refusing_row(Context c) {
  auto params = decode_all<Ps...>(c);
  if (!params) co_return failure(std::move(params.error()));
  co_return failure(std::string(Text.view()));
}
template <class... Ps>
asio::awaitable<Answer> false_row(Context c) {
  auto params = decode_all<Ps...>(c);
  if (!params) co_return failure(std::move(params.error()));
  co_return Answer::of_value(Value(false));
}

constexpr char EDITOR_TEXT[] = "The editor is a development tool, and this build does not have it.";
constexpr char RIDE_DRAFT_TEXT[] = "Ride it is a development tool, and this build is not a development build.";

// ---------------------------------------------------------------- bodies

template <class T>
Answer value_of(const T& result) {
  return Answer::of_value(wire::to_value(result));
}
// A landed command that answers JSON text or its error text.
Answer from_text(expected<std::string, std::string> result) {
  if (!result) return failure(std::move(result.error()));
  auto value = wire::parse_value(*result);
  if (!value) return failure(value.error().text());
  return Answer::of_value(std::move(*value));
}

template <class T>
concept Fallible = requires(T r) {
  r.has_value();
  r.error();
};
// A body's result as the page gets it: its value (null for none) or its
// failure text.
template <class T>
Answer answer_of(T result) {
  if constexpr (Fallible<T>) {
    if (!result) {
      if constexpr (std::is_same_v<typename T::error_type, std::string>) {
        return failure(std::move(result.error()));
      } else {
        return Answer::of_error(wire::to_value(result.error()));
      }
    }
    if constexpr (std::is_void_v<typename T::value_type>) {
      return Answer::of_value(nullptr);
    } else {
      return value_of(*result);
    }
  } else {
    return value_of(result);
  }
}

Answer set_footfall_sharing_body(Footfall* footfall, bool on) {
  auto kept = set_footfall_sharing(*footfall, on);
  if (!kept) return failure(std::move(kept.error()));
  return Answer::of_value(nullptr);
}
Answer footfall_sharing_body(Footfall* footfall) { return Answer::of_value(Value(footfall_sharing(*footfall))); }
Answer report_footfall_body(Footfall* footfall, FootfallReport report) {
  report_footfall(*footfall, std::move(report));
  return Answer::of_value(nullptr);
}
Answer begin_footfall_body(Footfall* footfall, FootfallClient client) {
  begin_footfall(*footfall, std::move(client));
  return Answer::of_value(nullptr);
}
Answer take_page_lost_body(PageLost* page_lost) { return Answer::of_value(Value(page_lost->lost.exchange(false))); }
Answer measure_display_body(std::string) { return Answer::of_value(nullptr); }
Answer measure_plan_body() { return Answer::of_value(nullptr); }

asio::awaitable<Answer> machine_signals_body() {
  auto path = current_seams().meminfo;
  auto probe = runtime::Runtime::shared().spawn_blocking([path] { return probe_machine_signals(path); });
  auto signals = co_await probe.join();
  if (!signals) co_return failure("the memory probe did not finish: " + signals.error().text());
  co_return value_of(*signals);
}
asio::awaitable<Answer> log_frame_stats_body(std::string line) {
  auto appended = append_frame_stats(frames_log_path(current_seams().env), line);
  if (!appended) co_return failure(std::move(appended.error()));
  co_return Answer::of_value(nullptr);
}

asio::awaitable<Answer> identity_status_body(IdentityState* identity) {
  auto view = co_await identity_status(*identity);
  if (!view) co_return failure(std::move(view.error()));
  co_return value_of(*view);
}
asio::awaitable<Answer> begin_sign_in_body(std::shared_ptr<ShellWindow> window, IdentityState* identity) {
  co_return answer_of(co_await begin_sign_in(*window, *identity));
}
asio::awaitable<Answer> cancel_sign_in_body(IdentityState* identity) {
  cancel_sign_in(*identity);
  co_return Answer::of_value(nullptr);
}
asio::awaitable<Answer> end_sign_in_body(IdentityState* identity) { co_return answer_of(co_await end_sign_in(*identity)); }
// The ride session is the row's, though the follow-ups reach it through
// the application.
asio::awaitable<Answer> open_session_body(webshell::AppHandle app, IdentityState* identity, RideSessionState*) {
  co_return value_of(co_await open_session(*identity, application_session_starts(app)));
}
asio::awaitable<Answer> open_download_body(webshell::AppHandle, IdentityState* identity) {
  co_return answer_of(open_download(*identity));
}
asio::awaitable<Answer> strava_status_body(IdentityState* identity) {
  co_return value_of(co_await strava_status(*identity));
}
asio::awaitable<Answer> connect_strava_body(webshell::AppHandle, IdentityState* identity) {
  co_return answer_of(co_await connect_strava(*identity));
}
asio::awaitable<Answer> disconnect_strava_body(IdentityState* identity) {
  co_return answer_of(co_await disconnect_strava(*identity));
}
asio::awaitable<Answer> garmin_status_body(IdentityState* identity) {
  co_return value_of(co_await garmin_status(*identity));
}
asio::awaitable<Answer> connect_garmin_body(webshell::AppHandle, IdentityState* identity) {
  co_return answer_of(co_await connect_garmin(*identity));
}
asio::awaitable<Answer> disconnect_garmin_body(IdentityState* identity) {
  co_return answer_of(co_await disconnect_garmin(*identity));
}
// The directory as the signed-in rider reaches it.
DirectoryLink directory_link(IdentityState& identity) { return DirectoryLink{identity, session_url(), identity.http()}; }

asio::awaitable<Answer> social_search_body(IdentityState* identity, std::string prefix) {
  co_return answer_of(co_await social_search(directory_link(*identity), std::move(prefix)));
}
asio::awaitable<Answer> social_request_body(IdentityState* identity, SocialFeed* feed, RequestTarget target) {
  co_return answer_of(co_await social_request(directory_link(*identity), *feed, std::move(target)));
}
asio::awaitable<Answer> social_respond_body(IdentityState* identity, SocialFeed* feed, std::string public_id,
                                            bool accept) {
  co_return answer_of(co_await social_respond(directory_link(*identity), *feed, std::move(public_id), accept));
}
asio::awaitable<Answer> social_remove_body(IdentityState* identity, SocialFeed* feed, std::string public_id) {
  co_return answer_of(co_await social_remove(directory_link(*identity), *feed, std::move(public_id)));
}
asio::awaitable<Answer> social_set_handle_body(IdentityState* identity, SocialFeed* feed, std::string handle) {
  co_return answer_of(co_await social_set_handle(directory_link(*identity), *feed, std::move(handle)));
}
asio::awaitable<Answer> social_invite_body(IdentityState* identity) {
  co_return answer_of(co_await social_invite(directory_link(*identity)));
}
asio::awaitable<Answer> social_redeem_body(IdentityState* identity, SocialFeed* feed, std::string code) {
  co_return answer_of(co_await social_redeem(directory_link(*identity), *feed, std::move(code)));
}
asio::awaitable<Answer> save_rider_name_body(IdentityState* identity, std::string given_name, std::string family_name,
                                             std::string country) {
  co_return answer_of(co_await save_rider_name(directory_link(*identity), std::move(given_name),
                                               std::move(family_name), std::move(country)));
}
asio::awaitable<Answer> social_stop_body(SocialFeed* feed) {
  social_stop(*feed);
  co_return Answer::of_value(nullptr);
}
asio::awaitable<Answer> leaderboard_body(IdentityState* identity, LeaderboardQuery query) {
  co_return value_of(co_await leaderboard(directory_link(*identity), std::move(query)));
}
// The training rows ask the directory synchronously, so they wait on the
// blocking pool and never hold an io thread. Callers pass a named closure:
// g++ 12 mangles a closure temporary that captures a coroutine's
// parameters when it is the operand of co_await.
template <class F>
asio::awaitable<Answer> on_blocking_pool(std::string_view name, F work) {
  auto joined = co_await runtime::Runtime::shared().spawn_blocking(std::move(work)).join();
  if (!joined) co_return failure(std::string(name) + " did not finish: " + joined.error().text());
  co_return answer_of(std::move(*joined));
}
asio::awaitable<Answer> todays_ride_body(IdentityState* identity, TodaysRideCache* cache,
                                         std::optional<std::string> adjust) {
  auto work = [identity, cache, adjust = std::move(adjust)] {
    return todays_ride(*identity, runtime::Runtime::shared(), *cache,
                       adjust ? std::optional<std::string_view>(*adjust) : std::nullopt);
  };
  co_return co_await on_blocking_pool("todays_ride", std::move(work));
}
asio::awaitable<Answer> todays_ride_cached_body(IdentityState* identity, TodaysRideCache* cache) {
  auto work = [identity, cache] { return todays_ride_cached(*identity->store(), *cache); };
  co_return co_await on_blocking_pool("todays_ride_cached", std::move(work));
}
asio::awaitable<Answer> ftp_pending_body(IdentityState* identity) {
  auto work = [identity] { return ftp_pending(*identity, runtime::Runtime::shared()); };
  co_return co_await on_blocking_pool("ftp_pending", std::move(work));
}
// The directory's training operations for the signed-in rider; they block,
// so only the blocking pool calls them.
LinkedTraining training_directory(IdentityState& identity) {
  return LinkedTraining(directory_link(identity), runtime::Runtime::shared());
}
asio::awaitable<Answer> ride_progress_body(RideSessionState* ride, KeptAnswers* answers, std::int64_t ride_id) {
  auto work = [ride, answers, ride_id] { return ride_progress(ride->store, *answers, ride_id); };
  co_return co_await on_blocking_pool("ride_progress", std::move(work));
}
asio::awaitable<Answer> plan_state_body(IdentityState* identity, PlanCache* plans) {
  auto work = [identity, plans] {
    auto directory = training_directory(*identity);
    return plan_state(*identity->store(), directory, *plans);
  };
  co_return co_await on_blocking_pool("plan_state", std::move(work));
}
asio::awaitable<Answer> answer_ftp_update_body(IdentityState* identity, KeptAnswers* answers, std::int64_t id,
                                               std::string answer) {
  auto work = [identity, answers, id, answer = std::move(answer)] {
    auto directory = training_directory(*identity);
    return answer_ftp_update(directory, *answers, id, answer);
  };
  co_return co_await on_blocking_pool("answer_ftp_update", std::move(work));
}
asio::awaitable<Answer> set_goal_body(IdentityState* identity, PendingGoals* goals, std::optional<Value> goal,
                                      std::optional<bool> none, std::optional<Value> availability) {
  auto work = [identity, goals, goal = std::move(goal), none, availability = std::move(availability)] {
    auto directory = training_directory(*identity);
    return set_goal(*identity->store(), directory, *goals, goal, none, availability);
  };
  co_return co_await on_blocking_pool("set_goal", std::move(work));
}
asio::awaitable<Answer> goal_state_body(IdentityState* identity, PendingGoals* goals) {
  auto work = [identity, goals] {
    auto directory = training_directory(*identity);
    return goal_state(*identity->store(), directory, *goals);
  };
  co_return co_await on_blocking_pool("goal_state", std::move(work));
}
asio::awaitable<Answer> answer_felt_effort_body(RideSessionState* ride, IdentityState* identity, PendingFelt* felt_queue,
                                                std::int64_t ride_id, std::string felt) {
  auto work = [ride, identity, felt_queue, ride_id, felt = std::move(felt)] {
    auto directory = training_directory(*identity);
    return answer_felt_effort(ride->store, *identity->store(), *felt_queue, directory, ride_id, felt);
  };
  co_return co_await on_blocking_pool("answer_felt_effort", std::move(work));
}
asio::awaitable<Answer> set_rider_numbers_body(IdentityState* identity, PendingNumbers* pending,
                                               std::optional<std::uint16_t> ftp_w, std::optional<double> rider_kg,
                                               std::string source, std::int64_t set_at) {
  const DirectoryLink link = directory_link(*identity);
  co_return answer_of(
      co_await set_rider_numbers(*identity->store(), link, *pending, ftp_w, rider_kg, std::move(source), set_at));
}
asio::awaitable<Answer> reconcile_rider_numbers_body(IdentityState* identity, PendingNumbers* pending,
                                                     protocol::MachineNumbers machine) {
  const DirectoryLink link = directory_link(*identity);
  co_return answer_of(co_await reconcile_rider_numbers(*identity->store(), link, *pending, std::move(machine)));
}
// The feedback service is the build's, or the test setting's in the seams.
asio::awaitable<Answer> send_feedback_body(IdentityState* identity, FeedbackKind kind, std::string text,
                                           std::string screen, std::optional<std::string> road,
                                           std::optional<std::string> trainer) {
  FeedbackRequest request{kind, std::move(text), std::move(screen), std::move(road), std::move(trainer)};
  const FeedbackSettings settings = FeedbackSettings::built_in(current_seams().env);
  co_return value_of(co_await deliver_feedback(identity->http(), *identity->store(), std::move(request), settings));
}
// The poller outlives the call, so it holds shares of the feed and of the
// application's one host; a shell without a registered host gets its own.
asio::awaitable<Answer> social_start_body(webshell::AppHandle app, std::shared_ptr<SocialFeed> feed,
                                          std::string name) {
  auto host = app.state().share<SocialHost>();
  if (!host) host = application_social_host(app, runtime::Runtime::shared());
  social_start(feed, host, std::move(name));
  co_return Answer::of_value(nullptr);
}
asio::awaitable<Answer> social_snapshot_body(SocialFeed* feed) {
  auto snapshot = social_snapshot(*feed);
  if (!snapshot) co_return Answer::of_value(nullptr);
  co_return value_of(*snapshot);
}

asio::awaitable<Answer> start_ride_body(webshell::AppHandle app, RideSessionState* ride, IdentityState* identity,
                                        std::string route_id, float difficulty, std::optional<GearsSetting> gears,
                                        std::string trainer_id, std::string rider_name, double rider_mass_kg,
                                        double bike_mass_kg, double cda, std::uint16_t ftp_w, bool ftp_set_by_rider,
                                        protocol::KitChoiceWire kit, std::optional<std::string> pacer_id,
                                        std::optional<std::string> workout_id, std::optional<std::string> join_friend) {
  StartRideArgs args{std::move(route_id), difficulty,  std::move(gears),      std::move(trainer_id),
                     std::move(rider_name), rider_mass_kg, bike_mass_kg, cda, ftp_w, ftp_set_by_rider, kit,
                     std::move(pacer_id), std::move(workout_id), std::move(join_friend)};
  const RideStartServices services = application_ride_start_services(app, *identity);
  co_return answer_of(co_await start_ride_flow(*ride, std::move(args), services));
}

// The catalogue, workout and history rows read files and the ride
// database, so they run on the blocking pool. Each task is a named local:
// g++ 12 destroys a capturing lambda made inside a co_await expression twice.
template <class R>
Answer joined_answer(std::string_view name, R joined) {
  if (!joined) return failure(std::string(name) + " did not finish: " + joined.error().text());
  return answer_of(std::move(*joined));
}
runtime::WallTime wall_now() { return runtime::Runtime::shared().clock().wall_now(); }
template <class F>
auto on_pool(F work) {
  return runtime::Runtime::shared().spawn_blocking(std::move(work));
}

asio::awaitable<Answer> list_routes_body(RideSessionState* state) {
  auto task = on_pool([state] { return list_routes(*state, installed_catalogue_loader(), wall_now()); });
  co_return joined_answer("list_routes", co_await task.join());
}
asio::awaitable<Answer> group_board_body(RideSessionState* state) {
  auto task = on_pool([state] { return group_board(*state, installed_catalogue_loader(), wall_now()); });
  co_return joined_answer("group_board", co_await task.join());
}
// The world's bytes as they are stored, zero bytes for none; a failure as
// the rider's sentence.
asio::awaitable<Answer> load_world_body(RideSessionState*, std::string route_id) {
  auto task = on_pool([route_id = std::move(route_id)] { return load_world(installed_catalogue_loader(), route_id); });
  auto joined = co_await task.join();
  if (!joined) {
    co_return Answer::of_error(wire::to_value(start_failure("load_world did not finish: " + joined.error().text())));
  }
  if (!*joined) co_return Answer::of_error(wire::to_value(start_failure(joined->error())));
  co_return Answer::of_bytes(std::move(**joined).value_or(std::string()));
}
asio::awaitable<Answer> list_workouts_body(RideSessionState* state) {
  auto task = on_pool([dir = state->workouts_dir] { return workout_list(dir); });
  co_return joined_answer("list_workouts", co_await task.join());
}
asio::awaitable<Answer> list_road_workouts_body() {
  auto task = on_pool([] { return road_workout_list(); });
  co_return joined_answer("list_road_workouts", co_await task.join());
}
asio::awaitable<Answer> import_workout_body(RideSessionState* state, std::string xml) {
  auto task = on_pool([dir = state->workouts_dir, xml = std::move(xml)] { return import_workout(dir, xml); });
  co_return joined_answer("import_workout", co_await task.join());
}
asio::awaitable<Answer> remove_workout_body(RideSessionState* state, std::string workout_id) {
  auto task = on_pool([dir = state->workouts_dir, id = std::move(workout_id)] { return remove_workout(dir, id); });
  co_return joined_answer("remove_workout", co_await task.join());
}
asio::awaitable<Answer> list_rides_body(RideSessionState* state) {
  auto task = on_pool([store = state->store] { return list_rides(store); });
  co_return joined_answer("list_rides", co_await task.join());
}
asio::awaitable<Answer> ride_samples_body(RideSessionState* state, std::int64_t ride_id) {
  auto task = on_pool([store = state->store, ride_id] { return ride_samples(store, ride_id); });
  co_return joined_answer("ride_samples", co_await task.join());
}
asio::awaitable<Answer> save_tcx_body(RideSessionState* state, std::int64_t ride_id) {
  auto task = on_pool([store = state->store, ride_id] { return save_tcx(store, ride_id); });
  co_return joined_answer("save_tcx", co_await task.join());
}

// The rides-room rows wait on the directory for up to a minute, so they
// run on the blocking pool and take the store lock only around reads.
asio::awaitable<Answer> list_your_rides_body(RideSessionState* state, IdentityState* identity,
                                             PendingDeletes* deletes) {
  auto task = on_pool([store = state->store, identity, deletes] { return list_your_rides(store, *identity, *deletes); });
  co_return joined_answer("list_your_rides", co_await task.join());
}
asio::awaitable<Answer> delete_ride_everywhere_body(RideSessionState* state, IdentityState* identity,
                                                    PendingDeletes* deletes, std::string uid) {
  auto task = on_pool([store = state->store, identity, deletes, uid = std::move(uid)] {
    return delete_ride_everywhere(store, *identity, *deletes, uid);
  });
  co_return joined_answer("delete_ride_everywhere", co_await task.join());
}
asio::awaitable<Answer> import_ride_body(IdentityState* identity, std::string path) {
  auto task = on_pool([identity, path = std::move(path)] { return import_ride(*identity, path); });
  co_return joined_answer("import_ride", co_await task.join());
}
asio::awaitable<Answer> ride_report_row(RideSessionState* state, IdentityState* identity,
                                         std::optional<std::int64_t> ride_id, std::optional<std::string> uid) {
  auto task = on_pool([store = state->store, dir = state->workouts_dir, identity, ride_id, uid = std::move(uid)] {
    return ride_report(store, dir, *identity, ride_id, uid);
  });
  co_return joined_answer("ride_report", co_await task.join());
}

// The device commands take the registry and the payload as the page sent
// them; their parameters were checked above by the same decoder.
template <auto Command>
asio::awaitable<Answer> device_body(const Context& c) {
  if constexpr (std::is_invocable_v<decltype(Command), const webshell::StateRegistry&, hardware::EventSink,
                                    webshell::Payload>) {
    co_return from_text(co_await Command(c.app.state(), application_event_sink(c.app), c.payload));
  } else if constexpr (std::is_invocable_v<decltype(Command), webshell::Payload>) {
    co_return from_text(co_await Command(c.payload));
  } else {
    co_return from_text(co_await Command(c.app.state(), c.payload));
  }
}
template <auto Command, class... Ps>
asio::awaitable<Answer> device_row(Context c) {
  auto params = decode_all<Ps...>(c);
  if (!params) co_return failure(std::move(params.error()));
  co_return co_await device_body<Command>(c);
}

// ---------------------------------------------------------------- the table

using Ride = State<RideSessionState, "state">;
using Identity = State<IdentityState, "identity">;
using Editor = State<EditorState, "editor">;
using Lost = State<PageLost, "pageLost">;
using FootfallState = State<Footfall, "footfall">;
using Felt = State<PendingFelt, "pending_felt">;
using Answers = State<KeptAnswers, "kept_answers">;
using Updater = State<UpdaterHandle, "updater">;
using Deletes = State<PendingDeletes, "pending_deletes">;
using Goals = State<PendingGoals, "pending_goals">;
using Revealed = State<RevealedItems, "revealed_items">;
using Purchases = State<ItemPurchases, "item_purchases">;
using Plans = State<PlanCache, "plan_cache">;
using Pictures = State<MapPictureCache, "map_picture_cache">;
using Numbers = State<PendingNumbers, "pending_numbers">;
using Preview = State<RoutePreview, "route_preview">;
using Social = State<SocialFeed, "social_feed">;
using SocialShare = SharedState<SocialFeed, "social_feed">;
using Todays = State<TodaysRideCache, "todays_ride_cache">;

template <Key K>
using Text = Arg<std::string, K>;
template <Key K>
using Num = Arg<double, K>;
template <Key K>
using Json = Arg<Value, K>;
template <Key K>
using Flag = Arg<bool, K>;
template <Key K>
using Float = Arg<float, K>;

#define LATER(name, ...) Row{name, nullptr, &later_row<__VA_ARGS__>}
#define EDITOR(name, ...) Row{name, nullptr, &refusing_row<EDITOR_TEXT, __VA_ARGS__>}

constexpr std::array<Row, COMMAND_COUNT> rows{{
    Row{"answer_felt_effort", nullptr,
        &task_row<&answer_felt_effort_body, Ride, Identity, Felt, Arg<std::int64_t, "ride_id">, Text<"felt">>},
    Row{"answer_ftp_update", nullptr,
        &task_row<&answer_ftp_update_body, Identity, Answers, Arg<std::int64_t, "id">, Text<"answer">>},
    EDITOR("apply_layer", Editor, Text<"route_id">, Json<"layer">),
    LATER("bake_log", Editor, Text<"path">),
    LATER("bake_state", Editor, Text<"path">),
    Row{"begin_footfall", &inline_row<&begin_footfall_body, FootfallState, Arg<FootfallClient, "client">>, nullptr},
    Row{"begin_sign_in", nullptr, &task_row<&begin_sign_in_body, RaisableWindow, Identity>},
    Row{"cancel_sign_in", nullptr, &task_row<&cancel_sign_in_body, Identity>},
    LATER("check_for_update", Updater),
    Row{"connect_garmin", nullptr, &task_row<&connect_garmin_body, AppArg, Identity>},
    Row{"connect_strava", nullptr, &task_row<&connect_strava_body, AppArg, Identity>},
    Row{"connect_trainer", nullptr, &device_row<&connect_trainer_command, AppArg, Ride, Text<"id">>},
    Row{"delete_ride_everywhere", nullptr, &task_row<&delete_ride_everywhere_body, Ride, Identity, Deletes, Text<"uid">>},
    Row{"disconnect_garmin", nullptr, &task_row<&disconnect_garmin_body, Identity>},
    Row{"disconnect_strava", nullptr, &task_row<&disconnect_strava_body, Identity>},
    EDITOR("draft_matches_published", Editor, Text<"route_id">),
    LATER("draft_recipe", Editor, Json<"reading">),
    LATER("edit_recipe", Editor, Json<"recipe">, Json<"edit">),
    Row{"editor_available", nullptr, &false_row<Editor>},
    EDITOR("editor_manifest_sha256", Editor),
    Row{"end_sign_in", nullptr, &task_row<&end_sign_in_body, Identity>},
    Row{"export_device_report", nullptr, &device_row<&export_device_report_command, Ride, Text<"trainer_id">>},
    LATER("find_video", AppArg, Editor, Text<"path">, Json<"chosen">),
    LATER("finish_ride", AppArg, Ride),
    LATER("finish_state", AppArg, Editor, Text<"path">),
    LATER("footage_upload_progress", Editor, Text<"path">),
    Row{"footfall_sharing", &inline_row<&footfall_sharing_body, FootfallState>, nullptr},
    Row{"ftp_pending", nullptr, &task_row<&ftp_pending_body, Identity>},
    Row{"garmin_status", nullptr, &task_row<&garmin_status_body, Identity>},
    Row{"goal_state", nullptr, &task_row<&goal_state_body, Identity, Goals>},
    Row{"group_board", nullptr, &task_row<&group_board_body, Ride>},
    Row{"haptic", nullptr, &device_row<&haptic_command, AppArg, Text<"kind">>},
    LATER("hash_route", AppArg, Editor, Text<"path">),
    Row{"held_devices", nullptr, &device_row<&held_devices_command, Ride>},
    Row{"identity_status", nullptr, &task_row<&identity_status_body, Identity>},
    Row{"import_ride", nullptr, &task_row<&import_ride_body, Identity, Text<"path">>},
    Row{"import_workout", nullptr, &task_row<&import_workout_body, Ride, Text<"xml">>},
    LATER("items_status", Identity, Revealed),
    Row{"leaderboard", nullptr, &task_row<&leaderboard_body, Identity, QueryArg>},
    Row{"list_rides", nullptr, &task_row<&list_rides_body, Ride>},
    Row{"list_road_workouts", nullptr, &task_row<&list_road_workouts_body>},
    Row{"list_routes", nullptr, &task_row<&list_routes_body, Ride>},
    Row{"list_workouts", nullptr, &task_row<&list_workouts_body, Ride>},
    Row{"list_your_rides", nullptr, &task_row<&list_your_rides_body, Ride, Identity, Deletes>},
    Row{"load_draft_world", nullptr, &refusing_row<EDITOR_TEXT, Editor, Text<"route_id">>},
    EDITOR("load_editor_world", Editor, Text<"route_id">),
    LATER("load_filmed_route", AppArg, Text<"route_id">),
    LATER("load_filmed_still", Text<"route_id">),
    LATER("load_recipe", AppArg, Editor, Text<"path">),
    LATER("load_server_filmed_route", AppArg, Text<"route_id">),
    Row{"load_world", nullptr, &task_row<&load_world_body, Ride, Text<"route_id">>},
    Row{"log_frame_stats", nullptr, &task_row<&log_frame_stats_body, Text<"line">>},
    Row{"machine_signals", nullptr, &task_row<&machine_signals_body>},
    LATER("map_picture_get", Pictures, Text<"route_id">, Json<"capture_version">, Text<"look">, Json<"ix">,
          Json<"iz">),
    LATER("map_picture_put", Pictures, RawPicture),
    LATER("map_pictures_missing", Pictures, Text<"route_id">, Json<"capture_version">, Text<"look">, Json<"tiles">),
    LATER("mark_revealed", Identity, Revealed, Text<"item_id">),
    Row{"measure_append", nullptr, &refusing_row<"this is not a measured ride", Text<"file">, Text<"text">>},
    Row{"measure_display", &inline_row<&measure_display_body, WindowArg>, nullptr},
    Row{"measure_plan", &inline_row<&measure_plan_body>, nullptr},
    LATER("new_route", AppArg, Editor, Text<"path">),
    Row{"open_download", nullptr, &task_row<&open_download_body, AppArg, Identity>},
    EDITOR("open_layer", Editor, Text<"route_id">, Json<"layer">),
    Row{"open_session", nullptr, &task_row<&open_session_body, AppArg, Identity, Ride>},
    Row{"pair_heart_rate_monitor", nullptr, &device_row<&pair_heart_rate_monitor_command, AppArg, Ride, Text<"id">>},
    Row{"pair_shifter", nullptr, &device_row<&pair_shifter_command, AppArg, Ride, Text<"id">>},
    Row{"plan_state", nullptr, &task_row<&plan_state_body, Identity, Plans>},
    LATER("process_check", AppArg, Editor, Json<"recipe">, Json<"reading">),
    LATER("profile_range", AppArg, Editor, Text<"path">, Json<"recipe">, Num<"from_m">, Num<"to_m">),
    LATER("progress_status", Identity),
    EDITOR("publish_route", Editor, Text<"route_id">, Json<"layer">, Text<"manifest_sha256">),
    LATER("purchase_item", Identity, Purchases, Revealed, Text<"item_id">),
    EDITOR("read_layer", Editor, Text<"route_id">),
    LATER("read_video", Editor, Text<"path">),
    Row{"reconcile_rider_numbers", nullptr,
        &task_row<&reconcile_rider_numbers_body, Identity, Numbers, Arg<protocol::MachineNumbers, "machine">>},
    LATER("record_ftp_offer", Ride, Text<"ride_id">, Json<"offer">),
    Row{"remove_workout", nullptr, &task_row<&remove_workout_body, Ride, Text<"workout_id">>},
    Row{"report_footfall", &inline_row<&report_footfall_body, FootfallState, Arg<FootfallReport, "report">>, nullptr},
    EDITOR("reroute_path", Editor, Text<"route_id">, Json<"from">, Json<"via">, Json<"to">),
    LATER("restart_bake", AppArg, Editor, Text<"path">),
    LATER("restart_to_update", Updater),
    Row{"ride_draft", nullptr,
        &refusing_row<RIDE_DRAFT_TEXT, AppArg, Ride, Editor, Text<"route_id">, Json<"layer">, Num<"start_distance_m">,
                      Float<"difficulty">, Opt<GearsSetting, "gears">, Text<"trainer_id">, Text<"rider_name">,
                      Num<"rider_mass_kg">, Num<"bike_mass_kg">, Num<"cda">, Arg<std::uint16_t, "ftp_w">,
                      Flag<"ftp_set_by_rider">, Arg<protocol::KitChoiceWire, "kit">>},
    LATER("ride_earned", AppArg),
    LATER("ride_go", Ride),
    Row{"ride_it_available", nullptr, &false_row<>},
    LATER("ride_on", Ride, Json<"target">),
    EDITOR("ride_profile", Editor, Text<"route_id">),
    Row{"ride_progress", nullptr, &task_row<&ride_progress_body, Ride, Answers, Arg<std::int64_t, "ride_id">>},
    Row{"ride_report", nullptr,
        &task_row<&ride_report_row, Ride, Identity, Opt<std::int64_t, "ride_id">, Opt<std::string, "uid">>},
    Row{"ride_samples", nullptr, &task_row<&ride_samples_body, Ride, Arg<std::int64_t, "ride_id">>},
    LATER("route_editor_available", Editor, Identity),
    LATER("route_preview", AppArg, Editor, Text<"path">, Json<"recipe">),
    LATER("route_step", AppArg, Editor, Text<"path">),
    EDITOR("save_layer", Editor, Text<"route_id">, Json<"layer">),
    LATER("save_recipe", Editor, Text<"path">, Json<"recipe">),
    Row{"save_rider_name", nullptr,
        &task_row<&save_rider_name_body, Identity, Text<"given_name">, Text<"family_name">, Text<"country">>},
    Row{"save_tcx", nullptr, &task_row<&save_tcx_body, Ride, Arg<std::int64_t, "ride_id">>},
    LATER("seek_preview", Preview, Num<"distance_m">),
    Row{"send_feedback", nullptr,
        &task_row<&send_feedback_body, Identity, Arg<FeedbackKind, "kind">, Text<"text">, Text<"screen">,
                  Opt<std::string, "road">, Opt<std::string, "trainer">>},
    LATER("server_route", AppArg, Editor, Text<"route_id">, Opt<std::string, "path">),
    LATER("server_route_action", AppArg, Editor, Text<"route_id">, Text<"action">, Opt<std::string, "path">),
    LATER("server_routes", AppArg, Editor),
    LATER("set_difficulty", Ride, Num<"fraction">),
    Row{"set_footfall_sharing", &inline_row<&set_footfall_sharing_body, FootfallState, Flag<"on">>, nullptr},
    Row{"set_goal", nullptr,
        &task_row<&set_goal_body, Identity, Goals, Opt<Value, "goal">, Opt<bool, "none">, Opt<Value, "availability">>},
    LATER("set_preview_check", Preview, Flag<"on">),
    LATER("set_preview_speed", Preview, Num<"speed_kmh">),
    Row{"set_rider_numbers", nullptr,
        &task_row<&set_rider_numbers_body, Identity, Numbers, Opt<std::uint16_t, "ftp_w">, Opt<double, "rider_kg">,
                  Text<"source">, Arg<std::int64_t, "set_at">>},
    LATER("shift", Ride, Json<"direction">),
    Row{"social_invite", nullptr, &task_row<&social_invite_body, Identity>},
    Row{"social_redeem", nullptr, &task_row<&social_redeem_body, Identity, Social, Text<"code">>},
    Row{"social_remove", nullptr, &task_row<&social_remove_body, Identity, Social, Text<"public_id">>},
    Row{"social_request", nullptr,
        &task_row<&social_request_body, Identity, Social, Arg<RequestTarget, "target">>},
    Row{"social_respond", nullptr,
        &task_row<&social_respond_body, Identity, Social, Text<"public_id">, Flag<"accept">>},
    Row{"social_search", nullptr, &task_row<&social_search_body, Identity, Text<"prefix">>},
    Row{"social_set_handle", nullptr, &task_row<&social_set_handle_body, Identity, Social, Text<"handle">>},
    Row{"social_snapshot", nullptr, &task_row<&social_snapshot_body, Social>},
    Row{"social_start", nullptr, &task_row<&social_start_body, AppArg, SocialShare, Text<"name">>},
    Row{"social_stop", nullptr, &task_row<&social_stop_body, Social>},
    LATER("start_bake", AppArg, Editor, Text<"path">),
    Row{"start_device_search", nullptr, &device_row<&start_device_search_command, AppArg, Ride, Text<"kind">>},
    LATER("start_preview", AppArg, Editor, Preview, Text<"path">, Num<"speed_kmh">),
    Row{"start_ride", nullptr,
        &task_row<&start_ride_body, AppArg, Ride, Identity, Text<"route_id">, Float<"difficulty">,
                  Opt<GearsSetting, "gears">, Text<"trainer_id">, Text<"rider_name">, Num<"rider_mass_kg">,
                  Num<"bike_mass_kg">, Num<"cda">, Arg<std::uint16_t, "ftp_w">, Flag<"ftp_set_by_rider">,
                  Arg<protocol::KitChoiceWire, "kit">, Opt<std::string, "pacer_id">, Opt<std::string, "workout_id">,
                  Opt<std::string, "join_friend">>},
    LATER("stop_bake", Editor, Text<"path">),
    Row{"stop_device_search", nullptr, &device_row<&stop_device_search_command, Ride>},
    LATER("stop_preview", Preview),
    Row{"strava_status", nullptr, &task_row<&strava_status_body, Identity>},
    LATER("submit_route", AppArg, Editor, Text<"path">),
    Row{"take_page_lost", &inline_row<&take_page_lost_body, Lost>, nullptr},
    Row{"todays_ride", nullptr, &task_row<&todays_ride_body, Identity, Todays, Opt<std::string, "adjust">>},
    Row{"todays_ride_cached", nullptr, &task_row<&todays_ride_cached_body, Identity, Todays>},
    LATER("track_report", AppArg, Editor, Text<"path">),
    Row{"unpair_heart_rate_monitor", nullptr, &device_row<&unpair_heart_rate_monitor_command, Ride>},
    Row{"unpair_shifter", nullptr, &device_row<&unpair_shifter_command, Ride>},
    Row{"unpair_trainer", nullptr, &device_row<&unpair_trainer_command, Ride>},
    LATER("update_route", AppArg, Editor, Text<"path">),
    LATER("update_server_route", AppArg, Editor, Text<"path">),
    LATER("update_state", Updater),
    LATER("upload_route_footage", AppArg, Editor, Text<"path">),
    LATER("video_parts", AppArg, Editor, Text<"path">),
    LATER("workout_control", Ride, Json<"control">),
    LATER("your_routes", AppArg, Editor),
}};

#undef LATER
#undef EDITOR

constexpr std::array<std::string_view, COMMAND_COUNT> names = [] {
  std::array<std::string_view, COMMAND_COUNT> out{};
  for (std::size_t i = 0; i < COMMAND_COUNT; ++i) out[i] = rows[i].name;
  return out;
}();

// ---------------------------------------------------------------- matching

constexpr std::size_t SHORTEST = 5;
constexpr std::size_t LONGEST = 25;

template <std::size_t N>
constexpr std::size_t group_size() {
  std::size_t n = 0;
  for (auto name : names) n += name.size() == N ? 1 : 0;
  return n;
}
// The rows of names N bytes long, made at compile time.
template <std::size_t N>
constexpr auto group() {
  std::array<std::uint8_t, group_size<N>()> out{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < COMMAND_COUNT; ++i) {
    if (names[i].size() == N) out[at++] = static_cast<std::uint8_t>(i);
  }
  return out;
}
template <std::size_t N>
std::optional<std::size_t> match_in_group(const char* bytes) {
  static constexpr auto members = group<N>();
  for (auto row : members) {
    if (std::memcmp(names[row].data(), bytes, N) == 0) return row;
  }
  return std::nullopt;
}
template <std::size_t... Ns>
std::optional<std::size_t> match_by_length(std::string_view name, std::index_sequence<Ns...>) {
  std::optional<std::size_t> found;
  // One case per length; a length with no command finds nothing.
  ((name.size() == Ns + SHORTEST ? (void)(found = match_in_group<Ns + SHORTEST>(name.data())) : (void)0), ...);
  return found;
}

static_assert(group_size<21>() == 0);
static_assert(group_size<12>() == 19 && group_size<13>() == 19);
static_assert(std::ranges::is_sorted(names));

// Answers the call from the answer; an escaped exception still answers.
void answer(const webshell::Reply& reply, Answer result) { reply.answer(std::move(result)); }

}  // namespace

std::span<const std::string_view> command_names() { return names; }

std::optional<std::size_t> match_command(std::string_view name) {
  if (name.size() < SHORTEST || name.size() > LONGEST || name.size() == 21) return std::nullopt;
  return match_by_length(name, std::make_index_sequence<LONGEST - SHORTEST + 1>{});
}

bool command_runs_inline(std::size_t row) { return row < COMMAND_COUNT && rows[row].run_inline != nullptr; }

std::string not_in_this_build_text(std::string_view name) { return std::string(name) + " is not in this build yet"; }

void set_command_seams(CommandSeams seams) {
  std::lock_guard lock(seams_mutex);
  seams_slot() = std::move(seams);
}

bool dispatch_command(const webshell::AppHandle& app, webshell::Call& call) {
  const auto found = match_command(call.name);
  if (!found) return false;
  const Row& row = rows[*found];
  Context context{app, std::move(call.payload), std::move(call.window), row.name};
  if (row.run_inline != nullptr) {
    answer(call.reply, row.run_inline(context));
    return true;
  }
  auto run = [](TaskRun body, Context c, webshell::Reply reply) -> asio::awaitable<void> {
    answer(reply, co_await body(std::move(c)));
  };
  webshell::Reply reply = call.reply;
  // Each command on a strand of its own: its selects and timeouts need their
  // branches never to run at once, and the runtime has several I/O threads.
  asio::co_spawn(asio::make_strand(runtime::Runtime::shared().executor()), run(row.run_task, std::move(context), reply),
                 [reply, name = row.name](std::exception_ptr escaped) {
                   if (!escaped) return;
                   try {
                     std::rethrow_exception(escaped);
                   } catch (const std::exception& error) {
                     reply.reject(Value(std::string(name) + " failed: " + error.what()));
                   } catch (...) {
                     reply.reject(Value(std::string(name) + " failed"));
                   }
                 });
  return true;
}

}  // namespace kestrun::client
