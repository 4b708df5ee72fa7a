#include "stored_ride.hpp"

#include <fmt/format.h>

#include "kestrun/client/ride/ride_session.hpp"

namespace kestrun::client::store_detail {

expected<RideRecord, std::string> stored_ride(const RideStore& store, std::int64_t ride_id) {
  expected<std::optional<RideRecord>, StoreError> read = std::nullopt;
  {
    auto db = store->lock();
    if (!db) return unexpected(std::string(RIDE_SESSION_LOCK_POISONED));
    read = select_ride_by_id(**db, ride_id);
  }
  if (!read.has_value()) return unexpected(read.error().text());
  if (!read->has_value()) return unexpected(fmt::format("no ride {}", ride_id));
  return std::move(**read);
}

}  // namespace kestrun::client::store_detail
