// One stored ride read by id under the store lock, for the bodies that
// answer about a ride: a failure or an unknown id is the rider's text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kestrun/client/store/store.hpp"
#include "kestrun/expected.hpp"

namespace kestrun::client::store_detail {

// The store's error text, or "no ride <id>".
expected<RideRecord, std::string> stored_ride(const RideStore& store, std::int64_t ride_id);

// A ride with its samples and blocks, as the exports and the report read it.
struct RideWithSamples {
  RideRecord record;
  std::vector<RideSample> samples;
  std::vector<RideBlock> blocks;
};
// Read from the locked database: the store's error text, or "no ride with
// id <id>".
expected<RideWithSamples, std::string> ride_with_samples(RideDatabase& db, std::int64_t ride_id);

}  // namespace kestrun::client::store_detail
