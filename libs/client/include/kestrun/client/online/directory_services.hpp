// The directory operations behind stored rides, progression, the account
// flag and the joining of a friend's ride: each names its path, builds its
// fields, picks its timeout and reads the reply into what its caller wants.
// None retries, queues or caches. The training sync's are in
// sync/training_services.hpp.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/client/online/directory.hpp"
#include "kestrun/client/online/online.hpp"
#include "kestrun/client/online/rides_directory.hpp"
#include "kestrun/progression/items.hpp"
#include "kestrun/progression/progress.hpp"
#include "kestrun/runtime/runtime.hpp"
#include "kestrun/wire/record.hpp"

namespace kestrun::client {

// ---------------------------------------------------------------- records

struct AccountFlags {
  bool route_maker = false;  // whether the route maker is open to the rider

  static constexpr auto json = wire::record("Account", wire::field("route_maker", &AccountFlags::route_maker));

  friend bool operator==(const AccountFlags&, const AccountFlags&) = default;
};

// The reply of "account"; only its account's route_maker is used.
struct AccountReply {
  AccountFlags account;

  static constexpr auto json = wire::record("AccountReply", wire::field("account", &AccountReply::account));

  friend bool operator==(const AccountReply&, const AccountReply&) = default;
};

// ---------------------------------------------------------------- directory-backed services

// A service over the directory: each call runs its exchange on the runtime
// and blocks the calling thread (never one of the runtime's io threads)
// until it ends. The link's exchanges should run on a pool that such
// blocked callers do not fill.
class LinkedService {
 public:
  LinkedService(DirectoryLink link, runtime::Runtime& runtime) : link_(std::move(link)), runtime_(runtime) {}

 protected:
  template <class T>
  T wait(asio::awaitable<T> work) {
    return runtime_.block_on(std::move(work));
  }
  const DirectoryLink& link() const { return link_; }

 private:
  DirectoryLink link_;
  runtime::Runtime& runtime_;
};

class LinkedStoredRides final : public StoredRidesDirectory, LinkedService {
 public:
  using LinkedService::LinkedService;
  expected<std::vector<protocol::StoredRideEntry>, DirectoryError> list_directory_rides(
      std::uint32_t limit, std::optional<std::int64_t> before) override;
  expected<protocol::StoredRide, DirectoryError> fetch_directory_ride(std::string_view uid) override;
  expected<bool, DirectoryError> delete_directory_ride(std::string_view uid) override;
};

class LinkedRideImport final : public RideImportDirectory, LinkedService {
 public:
  using LinkedService::LinkedService;
  expected<wire::Value, DirectoryError> send_ride_import(std::string_view file_name,
                                                         std::string_view file_b64) override;
};

// ---------------------------------------------------------------- plain operations

// "items", at 10 s.
asio::awaitable<expected<progression::ItemsReply, DirectoryError>> fetch_items(const DirectoryLink& link);
// "ride" with the ride's grant token, at 10 s.
asio::awaitable<expected<progression::RideEarning, DirectoryError>> ask_ride_earning(const DirectoryLink& link,
                                                                                    std::string lease);
// "progress", at 10 s.
asio::awaitable<expected<progression::Progress, DirectoryError>> fetch_progress(const DirectoryLink& link);
// "items/purchase" with the item and the caller's id of this purchase, at 10 s.
asio::awaitable<expected<progression::Purchased, DirectoryError>> purchase_at_directory(const DirectoryLink& link,
                                                                                       std::string item_id,
                                                                                       std::string purchase_id);
// "rides/upload" with {"ride": summary}, at 60 s: the reply unread.
asio::awaitable<expected<wire::Value, DirectoryError>> send_ride_upload(const DirectoryLink& link,
                                                                        wire::Value summary);
// "account" on the directory of session_url(), at 10 s.
asio::awaitable<expected<AccountReply, DirectoryError>> fetch_account(IdTokenSource& identity,
                                                                      transport::HttpRuntime http);
// The session URL of session_url() itself with `join_friend`, at 10 s.
asio::awaitable<expected<Granted, DirectoryError>> join_friend_session(IdTokenSource& identity,
                                                                       transport::HttpRuntime http,
                                                                       std::string join_friend);

}  // namespace kestrun::client
