// What the stand-in's directory grants for a ride when told to earn by its
// rule (--earn-rides), and the shipped item catalogue as its `items`
// operation answers it (--shipped-items).
#pragma once

#include <cstdint>

#include "kestrun/wire/value.hpp"
#include "services/state.hpp"

namespace kestrun::services {

// The rule, as the README states it: 20 XP a kilometre (one for every 50 m)
// and 10 a whole minute; a col a metre climbed (rounded down) and 25 a whole
// minute. Numbers that are not finite and positive count as 0.
struct RideEarned {
  std::uint64_t xp = 0;
  std::uint64_t cols = 0;
  friend bool operator==(const RideEarned&, const RideEarned&) = default;
};
RideEarned earned_by_ride(double distance_m, double duration_s, double climbed_m);

// An uploaded ride's earnings, once, when its lease is one of the account's
// that earns by the rule: the lease's count closes with them and the
// account's XP and cols grow by them. Any other ride changes nothing.
void credit_ride(Account& account, const wire::Value& ride);

// The program's built-in item catalogue (the items.json and items.lock the
// page bundles) in the directory's `items` form: id, price, min_rider_level,
// starter, retired, rarity and, for a feat item, its feat.
wire::Value shipped_catalogue_value();

}  // namespace kestrun::services
