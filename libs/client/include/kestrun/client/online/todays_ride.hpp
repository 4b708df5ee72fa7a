// The ride the directory proposes for today, and the change of one training
// level, as the directory sends them and as the page receives them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kestrun/wire/record.hpp"
#include "kestrun/wire/value.hpp"

namespace kestrun::client {

// Every key may be missing and takes its default, so {} reads; the JSON
// values are passed on unread. `rest` is written only when true, the last
// three only when present.
struct TodaysRideWire {
  std::optional<std::string> workout_id;
  std::string workout_name;
  std::optional<std::string> focus;
  std::optional<double> difficulty;
  std::uint32_t duration_s = 0;
  wire::Value reason;  // null when missing
  std::optional<wire::Value> place;
  bool rest = false;
  std::optional<wire::Value> tomorrow;
  std::optional<wire::Value> fatigue;
  std::optional<wire::Value> instead_of;

  static constexpr auto json = wire::record(
      "TodaysRideWire", wire::field("workout_id", &TodaysRideWire::workout_id, wire::missing_absent),
      wire::field("workout_name", &TodaysRideWire::workout_name, wire::defaulted),
      wire::field("focus", &TodaysRideWire::focus, wire::missing_absent),
      wire::field("difficulty", &TodaysRideWire::difficulty, wire::missing_absent),
      wire::field("duration_s", &TodaysRideWire::duration_s, wire::defaulted),
      wire::field("reason", &TodaysRideWire::reason, wire::defaulted),
      wire::field("place", &TodaysRideWire::place, wire::missing_absent),
      wire::field("rest", &TodaysRideWire::rest, wire::omit_false),
      wire::field("tomorrow", &TodaysRideWire::tomorrow, wire::omit_absent, wire::missing_absent),
      wire::field("fatigue", &TodaysRideWire::fatigue, wire::omit_absent, wire::missing_absent),
      wire::field("instead_of", &TodaysRideWire::instead_of, wire::omit_absent, wire::missing_absent));

  friend bool operator==(const TodaysRideWire&, const TodaysRideWire&) = default;
};

// One training level that moved, and the directory's word for why.
struct LevelChangeWire {
  std::string focus;
  std::optional<double> from;  // none when there was no level before
  double to = 0.0;
  std::string reason;

  static constexpr auto json = wire::record(
      "LevelChangeWire", wire::field("focus", &LevelChangeWire::focus), wire::field("from", &LevelChangeWire::from),
      wire::field("to", &LevelChangeWire::to), wire::field("reason", &LevelChangeWire::reason));

  friend bool operator==(const LevelChangeWire&, const LevelChangeWire&) = default;
};

}  // namespace kestrun::client
