// The directory's side of the rider's stored rides, as the your-rides
// module sees it: list, fetch and delete, and the import of a ride file.
// Each is a blocking call; no lock may be held across one.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "kestrun/client/online/directory_error.hpp"
#include "kestrun/expected.hpp"
#include "kestrun/protocol/stored_ride.hpp"
#include "kestrun/wire/value.hpp"

namespace kestrun::client {

class RideImportDirectory {
 public:
  virtual ~RideImportDirectory() = default;
  // "rides/import" with the file's name and its bytes in base64: the reply unread.
  virtual expected<wire::Value, DirectoryError> send_ride_import(std::string_view file_name,
                                                                 std::string_view file_b64) = 0;
};

class StoredRidesDirectory {
 public:
  virtual ~StoredRidesDirectory() = default;
  // "rides/list": at most `limit` rides, those started before `before` when given.
  virtual expected<std::vector<protocol::StoredRideEntry>, DirectoryError> list_directory_rides(
      std::uint32_t limit, std::optional<std::int64_t> before) = 0;
  // "rides/get": the whole ride.
  virtual expected<protocol::StoredRide, DirectoryError> fetch_directory_ride(std::string_view uid) = 0;
  // "rides/delete": whether the directory says it deleted the ride.
  virtual expected<bool, DirectoryError> delete_directory_ride(std::string_view uid) = 0;
};
// The rides room's name for the same three operations.
using RidesDirectory = StoredRidesDirectory;

}  // namespace kestrun::client
