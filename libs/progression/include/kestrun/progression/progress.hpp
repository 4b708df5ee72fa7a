// The directory's answers about what a ride earned and where the rider
// stands, and the views the page gets of them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kestrun/progression/rarity.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/unions.hpp"
#include "kestrun/wire/value.hpp"

namespace kestrun::progression {

// The total XP that reaches `level` on the rider-level curve, 500 × L ×
// (L − 1); a level of 0 counts as 1 and one above 50 as 50.
std::uint64_t xp_for_level(std::uint8_t level);

// The highest level from 1 to 50 whose total `xp` reaches; every total has
// one, at least 1.
std::uint8_t level_for_xp(std::uint64_t xp);

// What one ride earned, as far as the directory has counted it.
struct RideEarning {
  std::string lease;  // the grant token asked about; read and not kept
  std::uint64_t xp = 0;
  std::uint64_t cols = 0;
  std::uint64_t boost_xp = 0;  // from other riders' ride-ons
  std::uint64_t ride_ons = 0;
  bool capped = false;  // the daily earning limit was reached
  bool paused = false;  // power outside the human range
  bool closed = false;  // the numbers are final
  std::vector<std::string> feat_items;

  static constexpr auto json = wire::record(
      "RideEarning", wire::field("lease", &RideEarning::lease), wire::field("xp", &RideEarning::xp),
      wire::field("cols", &RideEarning::cols), wire::field("boost_xp", &RideEarning::boost_xp),
      wire::field("ride_ons", &RideEarning::ride_ons), wire::field("capped", &RideEarning::capped),
      wire::field("paused", &RideEarning::paused), wire::field("closed", &RideEarning::closed),
      wire::field("feat_items", &RideEarning::feat_items, wire::defaulted));

  friend bool operator==(const RideEarning&, const RideEarning&) = default;
};

// The rarities whose set the rider has completed, as the directory lists
// them. An element that is no Rarity is dropped, so a word this client does
// not know never fails the reply; a value that is not a list still does.
struct CompletedSets {
  std::vector<Rarity> rarities;

  friend bool operator==(const CompletedSets&, const CompletedSets&) = default;
};

// The rider's progression as a whole.
struct Progress {
  std::uint64_t xp = 0;
  std::uint8_t rider_level = 0;
  std::optional<std::uint64_t> xp_to_next;  // none at the top level
  std::uint64_t cols = 0;
  std::vector<std::string> owned;
  CompletedSets sets;
  // The amount so far per feat measure word; other keys are kept and never
  // looked at.
  std::map<std::string, std::uint64_t> feat_progress;

  static constexpr auto json = wire::record(
      "Progress", wire::field("xp", &Progress::xp), wire::field("rider_level", &Progress::rider_level),
      wire::field("xp_to_next", &Progress::xp_to_next, wire::missing_absent), wire::field("cols", &Progress::cols),
      wire::field("owned", &Progress::owned), wire::field("sets", &Progress::sets, wire::defaulted),
      wire::field("feat_progress", &Progress::feat_progress, wire::defaulted));

  friend bool operator==(const Progress&, const Progress&) = default;
};

// A catalogue item that a level opens, with that level.
struct LockedItem {
  std::string id;
  std::uint8_t min_rider_level = 0;

  static constexpr auto json = wire::record("LockedItem", wire::field("id", &LockedItem::id),
                                            wire::field("min_rider_level", &LockedItem::min_rider_level));

  friend bool operator==(const LockedItem&, const LockedItem&) = default;
};

// What the last ride earned, for the page; the levels are absent until they
// are computed.
struct Earned {
  std::uint64_t xp = 0;
  std::uint64_t cols = 0;
  std::uint64_t boost_xp = 0;
  std::uint64_t ride_ons = 0;
  bool capped = false;
  bool paused = false;
  std::optional<std::uint8_t> rider_level_before;
  std::optional<std::uint8_t> rider_level_after;
  std::optional<std::uint8_t> rider_level_reached;  // only when the ride raised the level
  std::vector<LockedItem> unlocked;
  std::vector<std::string> feat_items;

  static constexpr auto json = wire::record(
      "Earned", wire::field("xp", &Earned::xp), wire::field("cols", &Earned::cols),
      wire::field("boost_xp", &Earned::boost_xp), wire::field("ride_ons", &Earned::ride_ons),
      wire::field("capped", &Earned::capped), wire::field("paused", &Earned::paused),
      wire::field("rider_level_before", &Earned::rider_level_before),
      wire::field("rider_level_after", &Earned::rider_level_after),
      wire::field("rider_level_reached", &Earned::rider_level_reached),
      wire::field("unlocked", &Earned::unlocked), wire::field("feat_items", &Earned::feat_items));

  friend bool operator==(const Earned&, const Earned&) = default;
};

struct RideEarnedNone {
  friend bool operator==(const RideEarnedNone&, const RideEarnedNone&) = default;
};

// The three states that carry an Earned write its keys beside the tag.
struct RideEarnedCounting {
  Earned earned;

  static constexpr auto json =
      wire::record("RideEarnedView::Counting", wire::flatten(&RideEarnedCounting::earned));

  friend bool operator==(const RideEarnedCounting&, const RideEarnedCounting&) = default;
};

struct RideEarnedStillCounting {
  Earned earned;

  static constexpr auto json =
      wire::record("RideEarnedView::StillCounting", wire::flatten(&RideEarnedStillCounting::earned));

  friend bool operator==(const RideEarnedStillCounting&, const RideEarnedStillCounting&) = default;
};

struct RideEarnedDone {
  Earned earned;

  static constexpr auto json = wire::record("RideEarnedView::Done", wire::flatten(&RideEarnedDone::earned));

  friend bool operator==(const RideEarnedDone&, const RideEarnedDone&) = default;
};

// The reply of ride_earned, tagged by "state".
struct RideEarnedView
    : std::variant<RideEarnedNone, RideEarnedCounting, RideEarnedStillCounting, RideEarnedDone> {
  using variant::variant;
  using None = RideEarnedNone;
  using Counting = RideEarnedCounting;
  using StillCounting = RideEarnedStillCounting;
  using Done = RideEarnedDone;

  static constexpr auto json =
      wire::internally_tagged("RideEarnedView", "state", "none", "counting", "still_counting", "done");
};

struct ProgressHidden {
  friend bool operator==(const ProgressHidden&, const ProgressHidden&) = default;
};

struct ProgressShown {
  std::uint8_t rider_level = 0;
  std::optional<std::uint64_t> xp_to_next;
  std::uint64_t cols = 0;
  double fraction = 0.0;           // through the current level, 0 to 1
  std::optional<Rarity> set_mark;  // the highest completed set

  static constexpr auto json = wire::record(
      "ProgressView::Shown", wire::field("rider_level", &ProgressShown::rider_level),
      wire::field("xp_to_next", &ProgressShown::xp_to_next), wire::field("cols", &ProgressShown::cols),
      wire::field("fraction", &ProgressShown::fraction), wire::field("set_mark", &ProgressShown::set_mark));

  friend bool operator==(const ProgressShown&, const ProgressShown&) = default;
};

// The reply of progress_status, tagged by "state".
struct ProgressView : std::variant<ProgressHidden, ProgressShown> {
  using variant::variant;
  using Hidden = ProgressHidden;
  using Shown = ProgressShown;

  static constexpr auto json = wire::internally_tagged("ProgressView", "state", "hidden", "shown");
};

}  // namespace kestrun::progression

namespace kestrun::wire {

template <>
struct Codec<progression::CompletedSets> {
  template <class Src>
  static bool read(Src& src, progression::CompletedSets& out) {
    std::vector<Value> items;
    if (!Codec<std::vector<Value>>::read(src, items)) return false;
    progression::CompletedSets sets;
    for (const Value& item : items) {
      if (auto rarity = from_value<progression::Rarity>(item)) sets.rarities.push_back(*rarity);
    }
    out = std::move(sets);
    return true;
  }
  template <class Sink>
  static void write(Sink& sink, const progression::CompletedSets& sets) {
    Codec<std::vector<progression::Rarity>>::write(sink, sets.rarities);
  }
};

}  // namespace kestrun::wire
