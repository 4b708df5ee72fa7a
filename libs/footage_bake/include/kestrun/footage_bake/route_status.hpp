// The route editor's views of a route project: its status in the route
// list, the ride profile and shared state of a preview playback, the check
// and bake-time estimate before processing, and the footage times of a
// stretch of road. Nothing here writes a file.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrun/expected.hpp"
#include "kestrun/footage/package.hpp"
#include "kestrun/footage/process_check.hpp"
#include "kestrun/footage/recipe.hpp"
#include "kestrun/footage_bake/config.hpp"
#include "kestrun/footage_bake/route_files.hpp"
#include "kestrun/wire/value.hpp"

namespace kestrun::footage_bake {

// The route's status for the editor's list; never fails. `library` is the
// folder whose manifest.json lists the routes already submitted; `footage`
// the chosen footage file, when one is known.
footage::BakeStatus read_route_library(const footage::Recipe& recipe, const RouteFiles& route,
                                       const std::filesystem::path& library,
                                       const std::optional<std::filesystem::path>& footage);

// One point of the ride profile: distance and elevation in metres.
struct PreviewPoint {
  double distance_m = 0;
  double elevation_m = 0;
  friend bool operator==(const PreviewPoint&, const PreviewPoint&) = default;
};

// The ride profile's points, in order, from the third side file.
expected<std::vector<PreviewPoint>, std::string> read_preview_ride(
    const std::array<std::filesystem::path, 3>& side_files);

// A value behind its own mutex, held only for the store or the read.
template <class T>
class Guarded {
 public:
  explicit Guarded(T value) : value_(std::move(value)) {}
  void store(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  T load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // The value, with `value` left in its place under the same lock.
  T exchange(T value) {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::move(value));
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

// What the editor's commands share with one preview playback thread; a copy
// shares the same four fields.
struct PreviewHandles {
  std::shared_ptr<Guarded<double>> speed_kmh;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> check;                // the check overlay shown
  std::shared_ptr<Guarded<std::optional<double>>> seek_m;  // a jump asked for, in metres
};

// The editor's side of a preview playback.
struct RoutePreview {
  static PreviewHandles start(double speed_kmh);
  static void seek(const PreviewHandles& handles, double distance_m);
  static void set_speed(const PreviewHandles& handles, double speed_kmh);
  static void set_check(const PreviewHandles& handles, bool on);
};

// The processing check of a new route's recipe and video reading (both as
// command arguments), with the bake's expected seconds for the kept footage.
expected<footage::StopsEstimate, std::string> read_recipe_for_new_route(const wire::Value& recipe,
                                                                        const wire::Value& reading,
                                                                        std::uint32_t min_lines,
                                                                        const StageTimes& times);

// The footage times at which the route reaches the nearer and the farther
// of two distances; a NaN distance takes the other's value.
expected<std::pair<double, double>, std::string> read_recipe_with_camera(
    const std::array<std::filesystem::path, 3>& side_files, const wire::Value& recipe, double a_m, double b_m);

}  // namespace kestrun::footage_bake
