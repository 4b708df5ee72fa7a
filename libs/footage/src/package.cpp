/*
 * Compares a route's recipe, its bake and its light report to tell whether the package still
 * matches, and turns that into the statuses shown for one package and for a library route. The
 * freshness check is the base: an empty result means the package is up to date, and the package
 * status reads it before it looks for a failed stage. The library status goes by the heavy keys
 * instead. Separately, a table gives the largest size allowed for each package file name.
 */
#include "kestrun/footage/package.hpp"

#include <array>
#include <utility>

#include "kestrun/footage/heavy_key.hpp"

namespace kestrun::footage {

namespace {

// The pointer leads into the bake's own stages, so it lasts only while they stay unchanged.
const progress::Failed* first_failure(const BakeState& bake) {
  for (const StageState& s : bake.stages) {
    if (const auto* failed = std::get_if<progress::Failed>(&s.state)) return failed;
  }
  return nullptr;
}

// Lines at each line feed, a carriage return before it dropped with it;
// no empty last line after a final line feed.
std::vector<std::string> last_lines(std::string_view log, std::size_t keep) {
  std::vector<std::string_view> lines;
  while (!log.empty()) {
    auto end = log.find('\n');
    std::string_view line = log.substr(0, end);
    // Only a line ended by a line feed loses its carriage return; an unfinished last line keeps
    // it.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    log.remove_prefix(end + 1);
  }
  // The size test keeps the unsigned subtraction from wrapping: 5 lines with keep 3 start at 2,
  // and 2 lines start at 0.
  std::size_t from = lines.size() > keep ? lines.size() - keep : 0;
  return {lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()};
}

}  // namespace

std::optional<std::string> package_freshness(std::string_view recipe_sha256, const BakeState* bake,
                                             const LightReport* light) {
  if (bake == nullptr) return "not processed yet: there is no package";
  bool all_done = true;
  for (const StageState& s : bake->stages) {
    if (!std::holds_alternative<progress::Done>(s.state)) all_done = false;
  }
  // A failed stage does not settle the answer here: the light report is still compared, so a
  // package that matches both recipe and key counts as fresh.
  if (!all_done && first_failure(*bake) == nullptr) return "the bake is still running";
  if (light == nullptr) return "the bake made no light report";
  if (light->inputs.recipe_sha256 != recipe_sha256) {
    return "the recipe changed after the package was made: Update to make it again";
  }
  if (light->inputs.heavy_key != bake->heavy_key) {
    return "the package was made from other heavy outputs than the bake's: Update to make it again";
  }
  return std::nullopt;
}

PackageStatus package_status(std::string_view recipe_sha256, std::string_view log, const BakeState* bake,
                             const LightReport* light, bool baking) {
  if (baking) {
    // Stays empty unless the light stage itself is running, so an update in an earlier stage shows
    // no fraction.
    std::optional<double> fraction;
    if (bake != nullptr) {
      for (const StageState& s : bake->stages) {
        if (s.stage != BakeStage::light) continue;
        if (const auto* running = std::get_if<progress::Running>(&s.state)) fraction = running->fraction;
      }
    }
    return package_status_kind::Updating{fraction};
  }
  // Asked before the failure, so a failed bake shows as Failed only when the package is not fresh.
  if (!package_freshness(recipe_sha256, bake, light)) return package_status_kind::Ready{};
  if (const progress::Failed* failed = bake ? first_failure(*bake) : nullptr) {
    return package_status_kind::Failed{failed->reason, last_lines(log, package_log_lines)};
  }
  return package_status_kind::Stale{};
}

BakeStatus library_route_status(const Recipe& recipe, const BakeState* bake,
                                std::optional<std::string_view> package_heavy_key, bool baking, double now,
                                bool submitted, bool video_present) {
  if (submitted) return bake_status::Submitted{};
  if (!video_present) return bake_status::VideoMissing{};
  if (bake == nullptr) return bake_status::Draft{};
  // Worked out with the bake's own settings, so a difference comes from the recipe.
  const bool keys_agree = heavy_key(recipe, bake->settings) == bake->heavy_key;
  RunnerStatus status = bake->status(baking, now);
  if (const auto* running = std::get_if<runner_status::Running>(&status)) {
    return bake_status::Processing{running->fraction, running->time_left_s, false};
  }
  if (const auto* stalled = std::get_if<runner_status::Stalled>(&status)) {
    return bake_status::Stalled{stalled->stage};
  }
  // Running and stalled bakes are reported even when the keys differ, but a failure under another
  // key is not: that route just needs processing again.
  if (!keys_agree) return bake_status::ProcessAgain{};
  if (const auto* failed = std::get_if<runner_status::Failed>(&status)) {
    return bake_status::Failed{failed->stage, failed->reason};
  }
  if (package_heavy_key && *package_heavy_key == bake->heavy_key) return bake_status::ReadyToFinish{};
  return bake_status::ProcessAgain{};
}

// Full names go first and extensions second; 0 means the name is not a package file. "light.json"
// gets 4 MiB, while "other.json" gets 0 because json is not among the extensions. Case counts.
std::uint64_t package_file_limit(std::string_view name) {
  struct Limit {
    std::string_view name;
    std::uint64_t bytes;
  };
  constexpr std::uint64_t mib = 1024 * 1024;
  constexpr std::array<Limit, 7> files{{{"bake.json", 1 * mib},
                                        {"light.json", 4 * mib},
                                        {"ride.json", 8 * mib},
                                        {"line.json", 8 * mib},
                                        {"log.txt", 16 * mib},
                                        {"blurs.json", 32 * mib},
                                        {"camera.json", 64 * mib}}};
  constexpr std::array<Limit, 6> extensions{{{"m3u8", 256 * 1024},
                                             {"png", 16 * mib},
                                             {"jpg", 16 * mib},
                                             {"ts", 256 * mib},
                                             {"m4s", 256 * mib},
                                             {"mp4", 8192 * mib}}};
  for (const Limit& f : files) {
    if (f.name == name) return f.bytes;
  }
  // The last dot decides, so "a.b.ts" is a ts file, and a name ending in a dot matches nothing.
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return 0;
  std::string_view extension = name.substr(dot + 1);
  for (const Limit& e : extensions) {
    if (e.name == extension) return e.bytes;
  }
  return 0;
}

}  // namespace kestrun::footage
