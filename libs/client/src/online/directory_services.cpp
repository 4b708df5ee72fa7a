#include "kestrun/client/online/directory_services.hpp"

#include <fmt/format.h>

#include "kestrun/transport/server.hpp"
#include "kestrun/wire/text.hpp"

namespace kestrun::client {

namespace {

using std::chrono::seconds;
using Reply = expected<wire::Value, DirectoryError>;

// A reply member, null when it is absent.
const wire::Value& member(const wire::Value& reply, std::string_view key) {
  static const wire::Value null;
  if (!reply.is_object()) return null;
  const wire::Value* found = reply.find(key);
  return found == nullptr ? null : *found;
}

DirectoryError unreadable(std::string_view prefix, std::string_view description) {
  return DirectoryError::unreachable(std::string(prefix) + std::string(description));
}

// The training and stored-rides texts share one template.
std::string was_unreadable(std::string_view noun) { return fmt::format("the directory's {} was unreadable: ", noun); }

template <class T>
expected<T, DirectoryError> read_as(const wire::Value& value, std::string_view prefix) {
  auto record = wire::from_value<T>(value);
  if (!record) return unexpected(unreadable(prefix, record.error().text()));
  return std::move(*record);
}

template <class T>
expected<T, DirectoryError> read_reply(Reply reply, std::string_view prefix) {
  if (!reply) return unexpected(std::move(reply.error()));
  return read_as<T>(*reply, prefix);
}

wire::Value fields(std::initializer_list<std::pair<std::string_view, wire::Value>> members) {
  wire::Value object = wire::Value::object();
  for (const auto& [key, value] : members) object.insert(std::string(key), value);
  return object;
}

asio::awaitable<Reply> call(const DirectoryLink& link, std::string_view operation,
                            wire::Value body = wire::Value::object()) {
  return call_directory(link, operation, std::move(body), directory_timeout(operation));
}

// `levels` must be an object of numbers or nulls.
expected<TrainingLevels, DirectoryError> read_levels(Reply reply, std::string_view prefix) {
  if (!reply) return unexpected(std::move(reply.error()));
  return read_as<TrainingLevels>(member(*reply, "levels"), prefix);
}

}  // namespace

// ---------------------------------------------------------------- training

expected<protocol::RiderNumbers, DirectoryError> LinkedTraining::send_ftp_answer(std::int64_t id,
                                                                                 std::string_view answer) {
  auto reply = wait(call(link(), "ftp/answer", fields({{"id", id}, {"answer", answer}})));
  if (!reply) return unexpected(std::move(reply.error()));
  return read_as<protocol::RiderNumbers>(member(*reply, "current"), was_unreadable("numbers"));
}

expected<wire::Value, DirectoryError> LinkedTraining::fetch_plan() { return wait(call(link(), "plan")); }

expected<std::optional<TrainingLevels>, DirectoryError> LinkedTraining::fetch_levels() {
  return read_levels(wait(call(link(), "levels")), was_unreadable("levels"));
}

expected<SetAnswer, DirectoryError> LinkedTraining::send_goal(const PendingGoal& goal) {
  return read_reply<SetAnswer>(wait(call(link(), "goal/set", goal_set_body(goal))),
                               "the directory's plan summary was unreadable: ");
}

expected<HeldGoal, DirectoryError> LinkedTraining::fetch_goal() {
  return read_reply<HeldGoal>(wait(call(link(), "goal")), "the directory's goal was unreadable: ");
}

expected<FeltAnswer, DirectoryError> LinkedTraining::fetch_felt_answer(std::string_view uid, std::string_view felt) {
  return read_reply<FeltAnswer>(wait(call(link(), "rides/felt", fields({{"uid", uid}, {"felt", felt}}))),
                                "the directory's felt answer was unreadable: ");
}

expected<TodaysRideWire, DirectoryError> LinkedTodaysRide::fetch_todays_ride(std::optional<std::string_view> adjust) {
  wire::Value body = fields({{"adjust", adjust ? wire::Value(*adjust) : wire::Value()}});
  return read_reply<TodaysRideWire>(wait(call(link(), "today", std::move(body))),
                                    "the directory's today's ride was unreadable: ");
}

expected<TrainingLevels, DirectoryError> LinkedTodaysRide::fetch_levels() {
  return read_levels(wait(call(link(), "levels")), "the directory's levels were unreadable: ");
}

expected<std::optional<wire::Value>, DirectoryError> LinkedFtpPending::fetch_pending_ftp() {
  auto reply = wait(call(link(), "ftp/pending"));
  if (!reply) return unexpected(std::move(reply.error()));
  const wire::Value& update = member(*reply, "update");
  if (update.is_null()) return std::optional<wire::Value>();
  return std::optional<wire::Value>(update);
}

// ---------------------------------------------------------------- stored rides

expected<std::vector<protocol::StoredRideEntry>, DirectoryError> LinkedStoredRides::list_directory_rides(
    std::uint32_t limit, std::optional<std::int64_t> before) {
  wire::Value body = fields({{"limit", limit}});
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
    return unexpected(unreadable(was_unreadable("ride"), wire::detail::invalid_type_message(
                                                             wire::detail::found_value(*reply), "struct StoredRide")));
  }
  return read_as<protocol::StoredRide>(*reply, was_unreadable("ride"));
}

expected<bool, DirectoryError> LinkedStoredRides::delete_directory_ride(std::string_view uid) {
  auto reply = wait(call(link(), "rides/delete", fields({{"uid", uid}})));
  if (!reply) return unexpected(std::move(reply.error()));
  return member(*reply, "deleted") == wire::Value(true);
}

expected<wire::Value, DirectoryError> LinkedRideImport::send_ride_import(std::string_view file_name,
                                                                         std::string_view file_b64) {
  return wait(call(link(), "rides/import", fields({{"file_name", file_name}, {"file_b64", file_b64}})));
}

// ---------------------------------------------------------------- plain operations

asio::awaitable<expected<progression::ItemsReply, DirectoryError>> fetch_items(const DirectoryLink& link) {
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
  co_return co_await call_directory_typed<Granted>(link, link.session_url, std::move(body));
}

// ---------------------------------------------------------------- the ride server

expected<RemoteRide, std::string> connect_ride_server(const Road& road, std::string ticket,
                                                      std::optional<std::string> pacer_id,
                                                      std::optional<std::uint64_t> tow_to) {
  auto address = transport::parse_server_address(fmt::format("{}:{}", road.host, road.port));
  if (!address) return unexpected(std::move(address.error()));
  return RemoteRide{RemoteServer(std::move(*address), road.id, std::move(ticket), tow_to), std::move(pacer_id)};
}

}  // namespace kestrun::client
