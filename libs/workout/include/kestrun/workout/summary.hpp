// What a workout looks like before it is ridden: its length and estimated
// load, and one drawable record per block.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/wire/record.hpp"
#include "kestrun/wire/unions.hpp"
#include "kestrun/workout/zwo.hpp"

namespace kestrun::workout {

struct WorkoutSummary {
  std::uint32_t duration_s = 0;  // time blocks only, saturating
  std::uint16_t intensity_factor_permille = 0;
  std::uint16_t training_stress = 0;
  // The estimate leaves part of the ride out: over 300 s without a power
  // target, or a block measured by distance.
  bool partial = false;

  friend bool operator==(const WorkoutSummary&, const WorkoutSummary&) = default;
};

// Estimated from the planned targets, smoothed over 30 s.
WorkoutSummary workout_summary(const Workout& workout);

// The target of a block as the front end names it.
enum class BlockViewKind : std::uint8_t { power, free, max_effort };
constexpr auto json_words(BlockViewKind) { return wire::words("BlockViewKind", "power", "free", "max_effort"); }

// The training zone of a permille of FTP, by the thresholds of power_zone.
enum class ZoneName : std::uint8_t { recovery, endurance, tempo, threshold, vo2_max, anaerobic };
constexpr auto json_words(ZoneName) {
  return wire::words("ZoneName", "recovery", "endurance", "tempo", "threshold", "vo2_max", "anaerobic");
}

ZoneName zone_name_of_permille(std::uint32_t permille);
// "power", "free", "max_effort".
std::string_view block_view_kind_word(BlockViewKind kind);
// "recovery", "endurance", "tempo", "threshold", "vo2_max", "anaerobic".
std::string_view zone_word(ZoneName zone);

// One block as the page draws it; a ride keeps a list of these as its plan.
struct WorkoutBlockView {
  BlockViewKind kind = BlockViewKind::free;
  std::uint32_t duration_s = 0;  // 0 for a distance block
  std::optional<std::uint32_t> distance_m{};  // a distance block
  std::optional<std::uint16_t> from_permille{};
  std::optional<std::uint16_t> to_permille{};
  std::optional<ZoneName> zone{};  // of to_permille, power blocks only
  std::optional<SetPosition> set_position{};
  std::optional<CadenceCue> cadence_cue{};

  static constexpr auto json = wire::record(
      "WorkoutBlockView", wire::field("kind", &WorkoutBlockView::kind),
      wire::field("duration_s", &WorkoutBlockView::duration_s),
      wire::field("distance_m", &WorkoutBlockView::distance_m),
      wire::field("from_permille", &WorkoutBlockView::from_permille),
      wire::field("to_permille", &WorkoutBlockView::to_permille), wire::field("zone", &WorkoutBlockView::zone),
      wire::field("set_position", &WorkoutBlockView::set_position),
      wire::field("cadence_cue", &WorkoutBlockView::cadence_cue));

  friend bool operator==(const WorkoutBlockView&, const WorkoutBlockView&) = default;
};

std::vector<WorkoutBlockView> block_view(std::span<const WorkoutBlock> blocks);

// The category words of a workout, in the order of its category codes 0 to 8.
enum class WorkoutCategory : std::uint8_t {
  recovery,
  endurance,
  tempo,
  sweet_spot,
  threshold,
  vo2_max,
  anaerobic,
  sprint,
  test,
};
constexpr auto json_words(WorkoutCategory) {
  return wire::words("WorkoutCategory", "recovery", "endurance", "tempo", "sweet_spot", "threshold", "vo2_max",
                     "anaerobic", "sprint", "test");
}

// The category of a code; none for NO_CATEGORY and every code past 8.
std::optional<WorkoutCategory> workout_category(std::uint8_t code);

// The length class of a workout's duration.
enum class WorkoutLength : std::uint8_t { up_to_30, up_to_45, up_to_60, over_60 };
constexpr auto json_words(WorkoutLength) {
  return wire::words("WorkoutLength", "up_to_30", "up_to_45", "up_to_60", "over_60");
}

// Up to 1800 s "up_to_30", up to 2700 s "up_to_45", up to 3600 s "up_to_60",
// longer "over_60".
WorkoutLength workout_length(std::uint32_t duration_s);

// The FTP test protocols; the ramp is the only one.
enum class FtpTestProtocol : std::uint8_t { ramp };
constexpr auto json_words(FtpTestProtocol) { return wire::words("FtpTestProtocol", "ramp"); }

// One workout as the page lists it and rides it.
struct WorkoutListItem {
  std::string id;
  std::string name;
  std::optional<WorkoutCategory> category;  // none for an imported workout
  bool featured = false;
  WorkoutLength length = WorkoutLength::up_to_30;  // workout_length(duration_s)
  std::uint32_t duration_s = 0;
  std::uint16_t intensity_factor_permille = 0;
  std::uint16_t training_stress = 0;
  bool partial = false;  // duration and stress are estimates
  std::uint16_t rider_ftp_w = 0;
  std::vector<WorkoutBlockView> blocks;
  std::optional<FtpTestProtocol> ftp_test;

  static constexpr auto json = wire::record(
      "WorkoutListItem", wire::field("id", &WorkoutListItem::id), wire::field("name", &WorkoutListItem::name),
      wire::field("category", &WorkoutListItem::category), wire::field("featured", &WorkoutListItem::featured),
      wire::field("length", &WorkoutListItem::length), wire::field("duration_s", &WorkoutListItem::duration_s),
      wire::field("intensity_factor_permille", &WorkoutListItem::intensity_factor_permille),
      wire::field("training_stress", &WorkoutListItem::training_stress),
      wire::field("partial", &WorkoutListItem::partial), wire::field("rider_ftp_w", &WorkoutListItem::rider_ftp_w),
      wire::field("blocks", &WorkoutListItem::blocks), wire::field("ftp_test", &WorkoutListItem::ftp_test));

  friend bool operator==(const WorkoutListItem&, const WorkoutListItem&) = default;
};

// The reply to an import: the imported workout as listed, and the reader's
// warnings as sentences for the rider.
struct WorkoutImport {
  WorkoutListItem summary;
  std::vector<std::string> warnings;

  static constexpr auto json = wire::record("WorkoutImport", wire::field("summary", &WorkoutImport::summary),
                                            wire::field("warnings", &WorkoutImport::warnings));

  friend bool operator==(const WorkoutImport&, const WorkoutImport&) = default;
};

}  // namespace kestrun::workout
