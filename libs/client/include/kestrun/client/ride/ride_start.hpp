// What the ride start commands take and answer beyond the ride itself: the
// virtual-gears choice, the started ride, and the refusal in a sentence.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kestrun/protocol/messages.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/workout/summary.hpp"

namespace kestrun::client {

// The `gears` argument; a missing or null argument is no setting
// (std::nullopt).
struct GearsSetting {
  bool on = false;          // ride with virtual gears
  bool hint_shown = false;  // the gears hint was shown already

  static constexpr auto json = wire::record("GearsSetting", wire::field("on", &GearsSetting::on),
                                            wire::field("hint_shown", &GearsSetting::hint_shown));

  friend bool operator==(const GearsSetting&, const GearsSetting&) = default;
};

// The reply of a ride start that started the ride.
struct RideStart {
  protocol::RouteWire route;
  std::vector<protocol::PacerRosterEntryWire> pacers;
  std::optional<workout::WorkoutListItem> workout;  // none for a ride without one
  bool admin = false;                               // the server made this rider the ride's admin

  static constexpr auto json =
      wire::record("RideStart", wire::field("route", &RideStart::route), wire::field("pacers", &RideStart::pacers),
                   wire::field("workout", &RideStart::workout), wire::field("admin", &RideStart::admin));

  friend bool operator==(const RideStart&, const RideStart&) = default;
};

// The error reply of a ride start. It goes out as a generic object
// (wire::to_value), so `detail` comes before `sentence`.
struct ErrorSentence {
  std::string sentence;  // for the rider
  std::string detail;    // the underlying error

  static constexpr auto json = wire::record("ErrorSentence", wire::field("sentence", &ErrorSentence::sentence),
                                            wire::field("detail", &ErrorSentence::detail));

  friend bool operator==(const ErrorSentence&, const ErrorSentence&) = default;
};

}  // namespace kestrun::client
