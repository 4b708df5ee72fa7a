// The Strava link as the page gets it.
#pragma once

#include <optional>
#include <string>

#include "kestrun/wire/record.hpp"

namespace kestrun::client {

// The reply of strava_status; `athlete_name` is always written, null when
// not known.
struct StravaStatus {
  bool available = false;  // the directory answered
  bool connected = false;  // an account is linked
  std::optional<std::string> athlete_name;

  static constexpr auto json =
      wire::record("StravaStatus", wire::field("available", &StravaStatus::available),
                   wire::field("connected", &StravaStatus::connected),
                   wire::field("athlete_name", &StravaStatus::athlete_name));

  friend bool operator==(const StravaStatus&, const StravaStatus&) = default;
};

}  // namespace kestrun::client
