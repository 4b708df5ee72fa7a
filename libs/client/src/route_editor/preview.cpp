/*
 * Plays a route preview by sending snapshots of the ride to the page from a detached thread, and
 * lets other calls steer it. start_preview reads the ride, stores a set of handles in the
 * preview's lock and gives a copy to the thread. Speed, seek, check and stop calls reach the
 * thread only through those shared handles, which it reads once per tick. The thread ends when its
 * stop flag is set or when the page's sink no longer takes events.
 */
#include "kestrun/client/route_editor/preview.hpp"
#include "kestrun/client/base/page_events.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <utility>

#include "kestrun/client/base/app_events.hpp"
#include "kestrun/client/route_editor/package_store.hpp"
#include "kestrun/client/route_editor/project.hpp"
#include "kestrun/wire/write.hpp"

namespace kestrun::client {

namespace fs = std::filesystem;

namespace {

// Changed by the starting call and by the preview threads themselves, hence atomic.
std::atomic<std::size_t> live_threads{0};

// The stored handles under the lock, given to `act`; a poisoned lock answers
// its sentence.
template <class F>
expected<void, std::string> with_playing(RoutePreview& preview, F act) {
  auto locked = preview.playing.lock();
  if (!locked) return unexpected(std::string(POISONED_PREVIEW_TEXT));
  act(**locked);
  return {};
}

// The recipe's name is checked before the lookup, so start_preview and profile_range refuse a
// wrong path with the same text.
expected<PackageFiles, std::string> checked_package(const fs::path& data, const fs::path& recipe) {
  auto checked = check_recipe_path(recipe);
  if (!checked) return unexpected(std::move(checked.error()));
  return locate_preview_package(data, recipe);
}

}  // namespace

void footage_snapshot_emit(PreviewPlayback state, const PreviewHandles& handles, const PageEventSink& events,
                           const std::function<void()>& pause) {
  // The flag is read once per turn, so a stop set just after this test still lets one more
  // snapshot out.
  while (!handles.stop->load()) {
    const double kmh = handles.speed_kmh->load();
    // The exchange empties the slot as it reads it, so a seek is applied once and a later tick
    // moves on normally. A seek takes the place of the usual advance for that tick, while the
    // clock still moves by one tick.
    if (auto seek = handles.seek_m->exchange(std::nullopt)) {
      seek_playback(state, *seek);
      state.t += PREVIEW_TICK_S;
    } else {
      advance_playback(state, PREVIEW_TICK_S, kmh);
    }
    const std::string snapshot = wire::to_json_text(bridge_snapshot(state, handles.check->load()));
    // A missing sink or one that answers false ends the loop, which is how the thread finishes
    // when no one sets the stop flag.
    if (!events || !events("snapshot", snapshot)) return;
    pause();
  }
}

void footage_snapshot_thread(PreviewPlayback state, PreviewHandles handles, PageEventSink events) {
  // Counted before the thread exists, so running_preview_threads includes it as soon as this call
  // returns. The thread is detached and owns its state, handles and sink, because nothing waits
  // for it.
  ++live_threads;
  std::thread([state = std::move(state), handles = std::move(handles), events = std::move(events)]() mutable {
    // Fixed ticks: a slow tick slows the preview down rather than making it jump.
    footage_snapshot_emit(std::move(state), handles, events,
                          [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
    --live_threads;
  }).detach();
}

std::size_t running_preview_threads() { return live_threads.load(); }

expected<void, std::string> start_preview(RoutePreview& preview, const fs::path& data, const fs::path& recipe,
                                          double speed_kmh, const PageEventSink& app_events) {
  // The package and ride are read before the stored handles are touched, so a start that fails
  // here leaves an earlier preview playing.
  auto files = checked_package(data, recipe);
  if (!files) return unexpected(std::move(files.error()));
  auto points = footage_bake::read_preview_ride(*files);
  if (!points) return unexpected(std::move(points.error()));

  PreviewHandles handles = footage_bake::RoutePreview::start(speed_kmh);
  {
    auto locked = preview.playing.lock();
    if (!locked) return unexpected(std::string(POISONED_PREVIEW_TEXT));
    // Stopping the earlier preview and storing the new handles happen under one lock, so two
    // starts at once cannot leave a running thread whose handles are lost.
    if (auto& earlier = **locked) earlier->stop->store(true);
    **locked = handles;
  }
  footage_snapshot_thread(PreviewPlayback{std::move(*points)}, std::move(handles),
                          preview.events ? preview.events : app_events);
  return {};
}

// With nothing playing, this succeeds and the speed is dropped; seek and check behave the same
// way.
expected<void, std::string> set_preview_speed(RoutePreview& preview, double speed_kmh) {
  return with_playing(preview, [&](std::optional<PreviewHandles>& playing) {
    if (playing) footage_bake::RoutePreview::set_speed(*playing, speed_kmh);
  });
}

expected<void, std::string> seek_preview(RoutePreview& preview, double distance_m) {
  return with_playing(preview, [&](std::optional<PreviewHandles>& playing) {
    if (playing) footage_bake::RoutePreview::seek(*playing, distance_m);
  });
}

expected<void, std::string> set_preview_check(RoutePreview& preview, bool on) {
  return with_playing(preview, [&](std::optional<PreviewHandles>& playing) {
    if (playing) footage_bake::RoutePreview::set_check(*playing, on);
  });
}

expected<void, std::string> stop_preview(RoutePreview& preview) {
  return with_playing(preview, [](std::optional<PreviewHandles>& playing) {
    // The handles are taken out as the flag is set, so a second stop finds nothing and still
    // succeeds.
    if (auto taken = std::exchange(playing, std::nullopt)) taken->stop->store(true);
  });
}

void stop_application_preview(const webshell::AppHandle& app) {
  // An application without a stored preview has nothing to stop, and a poisoned lock is ignored
  // because this call has no result to carry it.
  if (auto* preview = app.state().try_get<RoutePreview>()) (void)stop_preview(*preview);
}

expected<footage::TimeRange, std::string> profile_range(const fs::path& data, const fs::path& recipe,
                                                        const wire::Value& recipe_json, double from_m, double to_m) {
  auto files = checked_package(data, recipe);
  if (!files) return unexpected(std::move(files.error()));
  // Distances go in and times come out: from_m and to_m are turned into a time range using the
  // recipe value passed in, not the one saved on disk, together with the package's files.
  auto times = footage_bake::read_recipe_with_camera(*files, recipe_json, from_m, to_m);
  if (!times) return unexpected(std::move(times.error()));
  return footage::TimeRange{times->first, times->second};
}

}  // namespace kestrun::client
