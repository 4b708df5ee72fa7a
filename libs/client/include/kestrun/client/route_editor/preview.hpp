// The route editor's preview: the managed handles of the one playback that
// may run, its commands, the playback thread that sends the ride's
// "snapshot" events, and the footage times of a stretch of the route.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "kestrun/client/worlds/preview_bridge.hpp"
#include "kestrun/client/base/page_events.hpp"
#include "kestrun/expected.hpp"
#include "kestrun/footage/recipe.hpp"
#include "kestrun/footage_bake/route_status.hpp"
#include "kestrun/runtime/locks.hpp"
#include "kestrun/webshell/app.hpp"
#include "kestrun/wire/value.hpp"

namespace kestrun::client {

using footage_bake::PreviewHandles;

// The running preview's handles, none while nothing plays.
struct RoutePreview {
  runtime::Poisonable<std::optional<PreviewHandles>> playing;
  // Where playback threads send their snapshots; the application's page
  // when unset.
  PageEventSink events;
};

inline constexpr char POISONED_PREVIEW_TEXT[] = "poisoned lock: another task failed inside";
inline constexpr double PREVIEW_TICK_S = 0.1;

// The playback loop: every tick the stop flag, then the speed, then the
// last seek asked for (or a 0.1 s step), then one "snapshot" through
// `events`, then `pause`. Ends when stopped or when a send fails.
void footage_snapshot_emit(PreviewPlayback state, const PreviewHandles& handles, const PageEventSink& events,
                           const std::function<void()>& pause);
// The same on a detached thread of its own, 100 ms between ticks.
void footage_snapshot_thread(PreviewPlayback state, PreviewHandles handles, PageEventSink events);
// Playback threads that have not yet ended.
std::size_t running_preview_threads();

// Reads the route's ride profile and starts its playback in place of any
// running one. `data` is the application data directory.
expected<void, std::string> start_preview(RoutePreview& preview, const std::filesystem::path& data,
                                          const std::filesystem::path& recipe, double speed_kmh,
                                          const PageEventSink& app_events);
// These act on the running preview; without one they do nothing.
expected<void, std::string> set_preview_speed(RoutePreview& preview, double speed_kmh);
expected<void, std::string> seek_preview(RoutePreview& preview, double distance_m);
expected<void, std::string> set_preview_check(RoutePreview& preview, bool on);
expected<void, std::string> stop_preview(RoutePreview& preview);
// Stops the application's preview, if one runs: a page load or a ride
// start leaves none behind.
void stop_application_preview(const webshell::AppHandle& app);

// The footage times at which the route reaches the nearer and the farther
// of two distances along it.
expected<footage::TimeRange, std::string> profile_range(const std::filesystem::path& data,
                                                        const std::filesystem::path& recipe,
                                                        const wire::Value& recipe_json, double from_m, double to_m);

}  // namespace kestrun::client
