/*
 * Works out what a ride earns and books it on the account, and turns the shipped item catalogue
 * into a wire value. Crediting hangs on the ride's lease: it must belong to the account, earn by
 * the rule and not be closed yet. Closing the lease and raising the account's totals happen
 * together, so sending a ride again adds nothing.
 */
#include "services/earning.hpp"

#include <cmath>

#include "kestrun/progression/catalogue.hpp"
#include "kestrun/progression/items.hpp"
#include "kestrun/wire/record.hpp"

namespace kestrun::services {

namespace {

// Rounds down: 12.7 gives 12 and 0.9 gives 0.
std::uint64_t whole(double value) {
  return std::isfinite(value) && value > 0 ? static_cast<std::uint64_t>(std::floor(value)) : 0;
}

// A missing key or a value that is not a number reads as 0, so an incomplete ride earns less
// instead of failing.
double number_at(const wire::Value& ride, std::string_view key) {
  const wire::Value* value = ride.is_object() ? ride.find(key) : nullptr;
  return value != nullptr && value->is_number() ? value->as_f64() : 0.0;
}

}  // namespace

RideEarned earned_by_ride(double distance_m, double duration_s, double climbed_m) {
  // Minutes are cut to whole ones before they are multiplied. For 10250 m, 1859 s and 120.9 m
  // climbed that is 30 minutes, so 205 + 300 = 505 XP and 120 + 750 = 870 cols.
  const std::uint64_t minutes = whole(duration_s / 60.0);
  return RideEarned{whole(distance_m / 50.0) + 10 * minutes, whole(climbed_m) + 25 * minutes};
}

void credit_ride(Account& account, const wire::Value& ride) {
  const wire::Value* lease = ride.is_object() ? ride.find("lease") : nullptr;
  if (lease == nullptr || !lease->is_string()) return;
  const auto found = account.leases.find(lease->as_string());
  if (found == account.leases.end() || !found->second.by_ride || found->second.uploaded) return;
  LeaseScript& script = found->second;
  const RideEarned earned =
      earned_by_ride(number_at(ride, "distance_m"), number_at(ride, "duration_s"), number_at(ride, "elevation_gain_m"));
  script.xp = earned.xp;
  script.cols = earned.cols;
  // This flag is what the check above reads; without it a second upload of the ride would be
  // credited again.
  script.uploaded = true;
  account.xp += earned.xp;
  account.cols += earned.cols;
}

wire::Value shipped_catalogue_value() {
  wire::Value::Array items;
  for (const progression::ShippedItem& item : progression::load_shipped_catalogue()) {
    progression::CatalogueItemWire line{item.id, item.price, item.min_rider_level, item.starter, item.retired,
                                        wire::to_value(item.rarity), std::nullopt};
    // feat starts as nullopt and is filled only for items that have one.
    if (item.feat) line.feat = wire::to_value(*item.feat);
    items.push_back(wire::to_value(line));
  }
  return wire::Value(std::move(items));
}

}  // namespace kestrun::services
