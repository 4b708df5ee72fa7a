// The directory's reply to a felt-effort answer.
#pragma once

#include <optional>

#include "kestrun/client/online/todays_ride.hpp"
#include "kestrun/wire/record.hpp"

namespace kestrun::client {

struct FeltAnswer {
  std::optional<LevelChangeWire> change;  // missing or null: no level moved
  bool recomputed = false;                // the levels were recomputed from the answer

  static constexpr auto json = wire::record("FeltAnswer", wire::field("change", &FeltAnswer::change),
                                            wire::field("recomputed", &FeltAnswer::recomputed));

  friend bool operator==(const FeltAnswer&, const FeltAnswer&) = default;
};

}  // namespace kestrun::client
