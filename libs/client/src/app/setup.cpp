// The application's setup, in the order its steps depend on each other.
#include "kestrun/client/app/setup.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <typeinfo>
#include <utility>

#include "kestrun/client/app/asset_scope.hpp"
#include "kestrun/client/app/initial_state.hpp"
#include "kestrun/client/app/plugins.hpp"
#include "kestrun/client/update/update_hook.hpp"
#include "kestrun/client/app/upload_hook.hpp"
#include "kestrun/client/devices/devices.hpp"
#include "kestrun/client/online/footfall.hpp"
#include "kestrun/client/sync/rider_numbers.hpp"
#include "kestrun/client/online/social_feed.hpp"
#include "kestrun/client/sync/todays_ride.hpp"
#include "kestrun/client/ride/world_catalogue.hpp"
#include "kestrun/client/sync/felt_effort.hpp"
#include "kestrun/client/sync/goal.hpp"
#include "kestrun/client/store/cut_short.hpp"
#include "kestrun/client/store/revealed.hpp"
#include "kestrun/client/store/store.hpp"
#include "kestrun/client/sync/training_progress.hpp"
#include "kestrun/client/devices/device_host.hpp"
#include "kestrun/runtime/log.hpp"
#include "kestrun/runtime/runtime.hpp"
#include "kestrun/runtime/test_settings.hpp"
#include "kestrun/wire/text.hpp"

namespace kestrun::client {

namespace {

SetupFailure ends(std::string_view step, const std::string& error) {
  return SetupFailure{true, std::string(step) + ": " + error};
}

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The updater's endpoint (KESTRUN_UPDATE_URL in place of the built one, for
// tests), the build's key, the running AppImage and the shared HTTPS client.
UpdaterSettings updater_settings() {
  UpdaterSettings settings;
  const char* test_endpoint = runtime::test_setting("KESTRUN_UPDATE_URL");
  settings.endpoint = test_endpoint != nullptr ? std::string(test_endpoint) : update_endpoint(built_downloads_origin());
  // A bad built key already stopped the start; none here fails every install.
  settings.pubkey = encode_minisign_pubkey(built_minisign_pubkey_file()).value_or(std::string());
  if (auto appimage = environment("APPIMAGE")) settings.appimage = std::filesystem::path(*appimage);
  settings.http = application_http();
  return settings;
}

// Registers `object` under its type; a type already registered keeps its
// first object and this one is dropped.
template <class T>
void manage(webshell::AppHandle& app, const SetupSeams& seams, std::string_view name, std::shared_ptr<T> object) {
  app.state().manage(std::move(object));
  if (seams.registered != nullptr) seams.registered->emplace_back(name);
}

// A holder whose loader returns it by value (they keep a lock and cannot move).
template <class T, class Load>
std::shared_ptr<T> shared_from(Load load) {
  return std::shared_ptr<T>(new T(load()));
}

// Holds the remembered devices and spawns their tasks, within the limit.
void start_devices(DeviceSession& devices, const std::filesystem::path& data_dir, DeviceEventEmitters emitters,
                   runtime::Duration limit) {
  auto& shared = runtime::Runtime::shared();
  auto started = shared.block_on(
      shared.clock().timeout(limit, load_and_start_devices(devices, data_dir, std::move(emitters))));
  if (!started) {
    log::warn(SETUP_TARGET, "the device start-up did not finish in time; the devices room can pair them again",
              {{"limit_ms", static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count())}});
  }
}

// The usage-analytics service this build reports to, and what it knows
// the application by (settings of the build, no secrets).
constexpr std::string_view FOOTFALL_BUILT_IN_ORIGIN = "https://footfall.dovozudi.com";
constexpr std::string_view FOOTFALL_WEBSITE_ID = "5b0d7e3c-2f41-4a86-9c1e-7d3a9f60b2e4";
constexpr std::string_view FOOTFALL_HOSTNAME = "desktop.dovozudi.com";

// The analytics endpoint and site, with analytics switched on.
FootfallSettings footfall_endpoint() {
  return FootfallSettings{footfall_endpoint_url(FOOTFALL_BUILT_IN_ORIGIN), std::string(FOOTFALL_WEBSITE_ID),
                          std::string(FOOTFALL_HOSTNAME)};
}

}  // namespace

kestrun::expected<std::filesystem::path, std::string> SetupSeams::current_executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return kestrun::unexpected(error.message());
  return path;
}

kestrun::expected<std::filesystem::path, std::string> server_binary_path(
    const std::function<kestrun::expected<std::filesystem::path, std::string>()>& executable_path) {
  auto exe = executable_path();
  if (!exe) return kestrun::unexpected("resolving the current executable's path: " + exe.error());
  return exe->parent_path() / SERVER_BINARY_NAME;
}

kestrun::expected<void, SetupFailure> setup_application(webshell::AppHandle& app, bool updater_enabled,
                                                        const SetupSeams& seams) {
  // 1-2. The data folder, with its missing parents.
  auto data = app.paths().app_data_dir();
  if (!data) return kestrun::unexpected(ends("resolving the app data directory", data.error().text()));
  const std::filesystem::path data_dir = *data;
  std::error_code made;
  std::filesystem::create_directories(data_dir, made);
  if (made) return kestrun::unexpected(ends("creating the app data directory", made.message()));

  // 3-4. The resources lie beside the executable.
  auto exe = seams.executable_path();
  if (!exe) return kestrun::unexpected(SetupFailure{false, "resolving the resource directory: " + exe.error()});
  set_worlds_dir(exe->parent_path() / "worlds");
  // Folders are opened to the page only inside these.
  add_asset_roots(app);

  // 5. The ride database, opened once for the whole run.
  auto database = open_ride_store(data_dir / RIDES_DATABASE_NAME);
  if (!database) return kestrun::unexpected(ends("opening the ride database", database.error().text()));
  // Rides an earlier run left behind: kept when they have samples, else removed.
  if (auto left = finish_cut_short_rides(*database); !left) {
    log::error(SETUP_TARGET, "the rides left unfinished could not be looked at", {{"err", left.error().text()}});
  }

  // 6-8. The ride session.
  const std::filesystem::path workouts_dir = data_dir / "workouts";
  auto server = server_binary_path(seams.executable_path);
  if (!server) return kestrun::unexpected(SetupFailure{true, server.error()});
  auto ride = std::make_shared<RideSessionState>(make_ride_store(std::move(*database)), *server, workouts_dir,
                                                 seams.make_devices);

  // 9-10. The device host, before anything else sees the session.
  if (ride->devices) {
    start_devices(*ride->devices, data_dir, device_event_emitters(application_event_sink(app)),
                  seams.device_startup_limit);
  }

  // 11. The update hook, subscribed to the session's ride-running watch.
  manage(app, seams, "UpdaterHandle", start_update_hook(app, *ride, updater_enabled, updater_settings()));

  // 12. The upload work's own kept answers, not a copy.
  std::shared_ptr<KeptAnswers> answers = ride->upload.answers;
  load_kept_answers(*answers, data_dir, KEPT_ANSWERS_FILE_NAME);
  manage(app, seams, "KeptAnswers", std::move(answers));

  // 13.
  auto plans = std::make_shared<PlanCache>();
  load_kept_answers(*plans, data_dir, PLAN_STATE_FILE_NAME);
  manage(app, seams, "PlanCache", std::move(plans));

  // 14.
  manage(app, seams, "RideSessionState", ride);

  // 15. The sign-in: the keyring when usable, else "session.json".
  auto sessions = keep_for_this_run(open_session_store(data_dir, app.identifier(), seams.open_keyring));
  manage(app, seams, "IdentityState",
         std::make_shared<IdentityState>(std::move(sessions), OAuthSettings::built_in(), application_http()));

  // 16.
  manage(app, seams, "ItemPurchases", std::make_shared<ItemPurchases>());
  manage(app, seams, "RevealedItems", std::make_shared<RevealedItems>(data_dir / REVEALED_FILE_NAME));

  // 17. The queues and the cache, each registered as soon as it is read.
  manage(app, seams, "PendingNumbers", shared_from<PendingNumbers>([&] { return load_pending_numbers(data_dir); }));
  manage(app, seams, "PendingDeletes", shared_from<PendingDeletes>([&] { return load_pending_deletes(data_dir); }));
  manage(app, seams, "PendingFelt", shared_from<PendingFelt>([&] { return load_pending_felt(data_dir); }));
  manage(app, seams, "PendingGoals", shared_from<PendingGoals>([&] { return load_pending_goals(data_dir); }));
  manage(app, seams, "TodaysRideCache",
         shared_from<TodaysRideCache>([&] { return load_todays_ride_cache(data_dir); }));

  // 18.
  manage(app, seams, "RideEarnedState", std::make_shared<RideEarnedState>());
  manage(app, seams, "SocialFeed", std::make_shared<SocialFeed>());
  // What every social poller reaches the sign-in, the runtime and the page through.
  manage(app, seams, "SocialHost", application_social_host(app, runtime::Runtime::shared()));
  manage(app, seams, "EditorState", std::make_shared<EditorState>());
  manage(app, seams, "RoutePreview", std::make_shared<RoutePreview>());

  // 19. Only the folder's path: the cache makes it when it first writes.
  auto cache_dir = app.paths().app_cache_dir();
  manage(app, seams, "MapPictureCache",
         std::make_shared<MapPictureCache>(
             MapPictureCache{map_picture_folder(cache_dir, environment("TMPDIR")), default_world_lookup()}));

  // 20. The sender is also what the exit waits for.
  auto footfall = start_footfall(footfall_endpoint(), data_dir / FOOTFALL_SHARING_FILE_NAME, application_http());
  if (footfall) {
    auto sender = std::make_shared<Footfall>(std::move(*footfall));
    manage(app, seams, "Footfall", sender);
    manage(app, seams, "DrainOnExit", std::shared_ptr<DrainOnExit>(sender));
  } else {
    log::error(SETUP_TARGET, "usage analytics are off for this run", {{"error", footfall.error()}});
  }

  // 21.
  manage(app, seams, "AwakeGuard", std::make_shared<AwakeGuard>(AwakeGuard{seams.keep_awake(app.identifier())}));
  return {};
}

kestrun::expected<void, std::string> setup(webshell::AppHandle& app, bool updater_enabled) {
  auto done = setup_application(app, updater_enabled);
  if (done) return {};
  if (!done.error().ends_process) return kestrun::unexpected(done.error().text);
  std::fprintf(stderr, "%s\n", done.error().text.c_str());
  std::fflush(stderr);
  std::fflush(stdout);
  std::_Exit(101);
}

}  // namespace kestrun::client
