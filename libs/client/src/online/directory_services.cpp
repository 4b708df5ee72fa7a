/*
 * Sends requests to the directory service over a DirectoryLink and turns the replies into typed
 * results or a DirectoryError. The stored-ride and import methods are ordinary functions that wait
 * for their call to end, while the free functions return awaitables the caller must await. Most
 * requests name an operation and pass a small object of fields. A failed call goes back with its
 * own error, and a reply that cannot be read becomes an error too.
 */
#include "kestrun/client/online/directory_services.hpp"

#include "online/directory_reading.hpp"

#include <fmt/format.h>

#include "kestrun/wire/text.hpp"

namespace kestrun::client {

using namespace directory_reading;

// ---------------------------------------------------------------- stored rides

expected<std::vector<protocol::StoredRideEntry>, DirectoryError> LinkedStoredRides::list_directory_rides(
    std::uint32_t limit, std::optional<std::int64_t> before) {
  wire::Value body = fields({{"limit", limit}});
  // The key is added only when a bound was given, so a first page goes out with `limit` alone
  // rather than with a null `before`.
  if (before) body.insert("before", *before);
  auto reply = wait(call(link(), "rides/list", std::move(body)));
  if (!reply) return unexpected(std::move(reply.error()));
  return read_as<std::vector<protocol::StoredRideEntry>>(member(*reply, "rides"), was_unreadable("rides"));
}

expected<protocol::StoredRide, DirectoryError> LinkedStoredRides::fetch_directory_ride(std::string_view uid) {
  auto reply = wait(call(link(), "rides/get", fields({{"uid", uid}})));
  if (!reply) return unexpected(std::move(reply.error()));
  // A record may also be read from an array; a ride only from an object.
  if (!reply->is_object()) {
    // Stops here so that read_as below never sees an array, which it could otherwise accept as a
    // ride.
    return unexpected(unreadable(was_unreadable("ride"), wire::detail::invalid_type_message(
                                                             wire::detail::found_value(*reply), "struct StoredRide")));
  }
  return read_as<protocol::StoredRide>(*reply, was_unreadable("ride"));
}

expected<bool, DirectoryError> LinkedStoredRides::delete_directory_ride(std::string_view uid) {
  auto reply = wait(call(link(), "rides/delete", fields({{"uid", uid}})));
  if (!reply) return unexpected(std::move(reply.error()));
  // Anything under `deleted` that does not equal true gives false, not an error. An error from
  // this method therefore means the call failed, and false means the directory answered without
  // confirming a deletion.
  return member(*reply, "deleted") == wire::Value(true);
}

expected<wire::Value, DirectoryError> LinkedRideImport::send_ride_import(std::string_view file_name,
                                                                         std::string_view file_b64) {
  // The reply is handed back as raw JSON, so its shape is for the caller to check.
  return wait(call(link(), "rides/import", fields({{"file_name", file_name}, {"file_b64", file_b64}})));
}

// ---------------------------------------------------------------- plain operations

asio::awaitable<expected<progression::ItemsReply, DirectoryError>> fetch_items(const DirectoryLink& link) {
  // This function is no coroutine: it passes on the awaitable it gets, and `link` is only a
  // reference. Keep the link alive until the result has been awaited. The same holds for the other
  // functions here that take a link.
  return call_directory_typed<progression::ItemsReply>(link, directory_url(link.session_url, "items"),
                                                       wire::Value::object());
}

asio::awaitable<expected<progression::RideEarning, DirectoryError>> ask_ride_earning(const DirectoryLink& link,
                                                                                    std::string lease) {
  return call_directory_typed<progression::RideEarning>(link, directory_url(link.session_url, "ride"),
                                                        fields({{"lease", std::move(lease)}}));
}

asio::awaitable<expected<progression::Progress, DirectoryError>> fetch_progress(const DirectoryLink& link) {
  return call_directory_typed<progression::Progress>(link, directory_url(link.session_url, "progress"),
                                                     wire::Value::object());
}

asio::awaitable<expected<progression::Purchased, DirectoryError>> purchase_at_directory(const DirectoryLink& link,
                                                                                       std::string item_id,
                                                                                       std::string purchase_id) {
  return call_directory_typed<progression::Purchased>(
      link, directory_url(link.session_url, "items/purchase"),
      fields({{"item_id", std::move(item_id)}, {"purchase_id", std::move(purchase_id)}}));
}

asio::awaitable<expected<wire::Value, DirectoryError>> send_ride_upload(const DirectoryLink& link,
                                                                        wire::Value summary) {
  return call(link, "rides/upload", fields({{"ride", std::move(summary)}}));
}

asio::awaitable<expected<AccountReply, DirectoryError>> fetch_account(IdTokenSource& identity,
                                                                      transport::HttpRuntime http) {
  // The link is a local of this coroutine, so the call must be awaited here. Returning the
  // awaitable directly would destroy the link before the call had run.
  const DirectoryLink link{identity, session_url(), std::move(http)};
  co_return co_await call_directory_typed<AccountReply>(link, directory_url(link.session_url, "account"),
                                                        wire::Value::object());
}

asio::awaitable<expected<Granted, DirectoryError>> join_friend_session(IdTokenSource& identity,
                                                                       transport::HttpRuntime http,
                                                                       std::string join_friend) {
  const DirectoryLink link{identity, session_url(), std::move(http)};
  wire::Value body = wire::Value::object();
  body.insert("join_friend", wire::Value(std::move(join_friend)));
  // Goes to the session URL itself, with no operation added to it, and the `join_friend` field
  // carries the request.
  co_return co_await call_directory_typed<Granted>(link, link.session_url, std::move(body));
}

}  // namespace kestrun::client
