// Whether a route's package is up to date with its recipe and bake, what
// the route editor shows of it, the status of a route in the route lists,
// and the largest size each package file may have. Pure functions of what
// the caller has just read from the route folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrun/footage/bake_state.hpp"
#include "kestrun/footage/light_report.hpp"
#include "kestrun/footage/recipe.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/unions.hpp"

namespace kestrun::footage {

// The state of a route project in the route lists, as the route-making
// screens show it. Only the first eight kinds arise from a local bake; the
// others come from the directory's processing.
namespace bake_status {
struct Draft {
  friend bool operator==(const Draft&, const Draft&) = default;
};
struct Processing {
  double fraction = 0;
  std::optional<double> time_left_s;
  bool taking_longer = false;
  friend bool operator==(const Processing&, const Processing&) = default;
  using S = Processing;
  static constexpr auto json = wire::record("BakeStatus::Processing",  //
                                            wire::field("fraction", &S::fraction),
                                            wire::field("time_left_s", &S::time_left_s, wire::omit_absent,
                                                        wire::missing_absent),
                                            wire::field("taking_longer", &S::taking_longer));
};
struct Stalled {
  BakeStage stage = BakeStage::plan;
  friend bool operator==(const Stalled&, const Stalled&) = default;
  static constexpr auto json = wire::record("BakeStatus::Stalled", wire::field("stage", &Stalled::stage));
};
struct Failed {
  BakeStage stage = BakeStage::plan;
  std::string reason;
  friend bool operator==(const Failed&, const Failed&) = default;
  static constexpr auto json = wire::record("BakeStatus::Failed",                  //
                                            wire::field("stage", &Failed::stage),  //
                                            wire::field("reason", &Failed::reason));
};
struct ReadyToFinish {
  friend bool operator==(const ReadyToFinish&, const ReadyToFinish&) = default;
};
struct ProcessAgain {
  friend bool operator==(const ProcessAgain&, const ProcessAgain&) = default;
};
struct Submitted {
  friend bool operator==(const Submitted&, const Submitted&) = default;
};
struct VideoMissing {
  friend bool operator==(const VideoMissing&, const VideoMissing&) = default;
};
struct Uploading {
  double fraction = 0;
  friend bool operator==(const Uploading&, const Uploading&) = default;
  static constexpr auto json = wire::record("BakeStatus::Uploading", wire::field("fraction", &Uploading::fraction));
};
struct CheckingTheVideo {
  friend bool operator==(const CheckingTheVideo&, const CheckingTheVideo&) = default;
};
struct Refused {
  std::string reason;
  friend bool operator==(const Refused&, const Refused&) = default;
  static constexpr auto json = wire::record("BakeStatus::Refused", wire::field("reason", &Refused::reason));
};
struct ReadyToProcess {
  friend bool operator==(const ReadyToProcess&, const ReadyToProcess&) = default;
};
struct Waiting {
  std::uint32_t position = 0;
  friend bool operator==(const Waiting&, const Waiting&) = default;
  static constexpr auto json = wire::record("BakeStatus::Waiting", wire::field("position", &Waiting::position));
};
struct JobFailed {
  std::string failure;
  friend bool operator==(const JobFailed&, const JobFailed&) = default;
  static constexpr auto json = wire::record("BakeStatus::JobFailed", wire::field("failure", &JobFailed::failure));
};
struct OutOfDate {
  friend bool operator==(const OutOfDate&, const OutOfDate&) = default;
};
struct Updating {
  std::optional<double> fraction;
  friend bool operator==(const Updating&, const Updating&) = default;
  static constexpr auto json = wire::record("BakeStatus::Updating",  //
                                            wire::field("fraction", &Updating::fraction, wire::omit_absent,
                                                        wire::missing_absent));
};
struct Expired {
  friend bool operator==(const Expired&, const Expired&) = default;
};
}  // namespace bake_status

struct BakeStatus
    : std::variant<bake_status::Draft, bake_status::Processing, bake_status::Stalled, bake_status::Failed,
                   bake_status::ReadyToFinish, bake_status::ProcessAgain, bake_status::Submitted,
                   bake_status::VideoMissing, bake_status::Uploading, bake_status::CheckingTheVideo,
                   bake_status::Refused, bake_status::ReadyToProcess, bake_status::Waiting, bake_status::JobFailed,
                   bake_status::OutOfDate, bake_status::Updating, bake_status::Expired> {
  using variant::variant;
  static constexpr auto json = wire::internally_tagged(
      "BakeStatus", "is", "draft", "processing", "stalled", "failed", "ready_to_finish", "process_again",
      "submitted", "video_missing", "uploading", "checking_the_video", "refused", "ready_to_process", "waiting",
      "job_failed", "out_of_date", "updating", "expired");
};

// What the route editor shows of a route's package.
namespace package_status_kind {
struct Ready {
  friend bool operator==(const Ready&, const Ready&) = default;
};
// Missing or out of date, and no stage failed.
struct Stale {
  friend bool operator==(const Stale&, const Stale&) = default;
};
// A process bakes the route; the light stage's share done when it runs.
struct Updating {
  std::optional<double> fraction;
  friend bool operator==(const Updating&, const Updating&) = default;
  // Written as null when the share is not known.
  static constexpr auto json =
      wire::record("RouteBuildState::Updating", wire::field("fraction", &Updating::fraction));
};
// Missing or out of date after a failed stage: its reason and the end of
// the bake's log, oldest line first.
struct Failed {
  std::string reason;
  std::vector<std::string> log_tail;
  friend bool operator==(const Failed&, const Failed&) = default;
  static constexpr auto json = wire::record("RouteBuildState::Failed",            //
                                            wire::field("reason", &Failed::reason),  //
                                            wire::field("log_tail", &Failed::log_tail));
};
}  // namespace package_status_kind

struct PackageStatus : std::variant<package_status_kind::Ready, package_status_kind::Stale,
                                    package_status_kind::Updating, package_status_kind::Failed> {
  using variant::variant;
  // The route editor's build state, as the finish-state reply writes it.
  static constexpr auto json =
      wire::internally_tagged("RouteBuildState", "state", "up_to_date", "out_of_date", "updating", "failed");
};

// Lines of the bake's log that a failed package shows.
inline constexpr std::size_t package_log_lines = 40;

// Absent when the package was made from this recipe (its file's digest)
// and from the bake's heavy outputs; else the sentence saying why not.
std::optional<std::string> package_freshness(std::string_view recipe_sha256, const BakeState* bake,
                                             const LightReport* light);

// `baking`: the process that holds the bake's lock is alive.
PackageStatus package_status(std::string_view recipe_sha256, std::string_view log, const BakeState* bake,
                             const LightReport* light, bool baking);

// The status of one route of a route library. `package_heavy_key` is the
// heavy key of the package's light report, absent without one; `now` in
// Unix seconds; `submitted`: listed in the library's manifest already.
BakeStatus library_route_status(const Recipe& recipe, const BakeState* bake,
                                std::optional<std::string_view> package_heavy_key, bool baking, double now,
                                bool submitted, bool video_present);

// The largest size in bytes a package file of this name may have; 0 for a
// name that is no package file.
std::uint64_t package_file_limit(std::string_view name);

}  // namespace kestrun::footage
