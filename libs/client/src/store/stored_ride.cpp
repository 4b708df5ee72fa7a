/*
 * Reads stored rides by id and turns store errors and unknown ids into text.
 */
#include "store/stored_ride.hpp"

#include <fmt/format.h>

#include "kestrun/client/base/locks.hpp"

namespace kestrun::client::store_detail {

expected<RideRecord, std::string> stored_ride(const RideStore& store, std::int64_t ride_id) {
  expected<std::optional<RideRecord>, StoreError> read = std::nullopt;
  {
    // The lock covers the read alone; the result lives outside this block, so error texts are
    // built after the lock is released.
    auto db = store->lock();
    if (!db) return unexpected(std::string(RIDE_SESSION_LOCK_POISONED));
    read = select_ride_by_id(**db, ride_id);
  }
  if (!read.has_value()) return unexpected(read.error().text());
  if (!read->has_value()) return unexpected(fmt::format("no ride {}", ride_id));
  return std::move(**read);
}

// Takes no lock itself: the caller holds it across the three reads. The ride is looked up first,
// so an unknown id is an error and not an empty ride.
expected<RideWithSamples, std::string> ride_with_samples(RideDatabase& db, std::int64_t ride_id) {
  auto found = select_ride_by_id(db, ride_id);
  if (!found) return unexpected(found.error().text());
  if (!*found) return unexpected(fmt::format("no ride with id {}", ride_id));
  RideWithSamples out;
  out.record = std::move(**found);
  auto samples = select_samples(db, ride_id);
  if (!samples) return unexpected(samples.error().text());
  out.samples = std::move(*samples);
  auto blocks = select_blocks(db, ride_id);
  if (!blocks) return unexpected(blocks.error().text());
  out.blocks = std::move(*blocks);
  return out;
}

}  // namespace kestrun::client::store_detail
