// The directory's replies about the rider's goal. The goal, the availability
// and the plan are the page's and the directory's: carried, never read.
#pragma once

#include <cstdint>
#include <optional>

#include "kestrun/wire/record.hpp"
#include "kestrun/wire/value.hpp"

namespace kestrun::client {

// The reply to setting a goal: when it was answered and the plan it made.
struct SetAnswer {
  std::uint64_t answered_at = 0;
  wire::Value plan;  // required; null is a value

  static constexpr auto json = wire::record("SetAnswer", wire::field("answered_at", &SetAnswer::answered_at),
                                            wire::field("plan", &SetAnswer::plan));

  friend bool operator==(const SetAnswer&, const SetAnswer&) = default;
};

// The goal the directory holds for the rider.
struct HeldGoal {
  bool answered = false;
  wire::Value goal;          // required; null is a value
  wire::Value availability;  // required; null is a value
  std::optional<std::uint64_t> answered_at;

  static constexpr auto json = wire::record(
      "HeldGoal", wire::field("answered", &HeldGoal::answered), wire::field("goal", &HeldGoal::goal),
      wire::field("availability", &HeldGoal::availability), wire::field("answered_at", &HeldGoal::answered_at));

  friend bool operator==(const HeldGoal&, const HeldGoal&) = default;
};

}  // namespace kestrun::client
