/*
 * Sends the friend and profile requests to the directory and hands back either the typed answer or
 * a rejection holding the error's text. The lower functions build the fields and make one call
 * each; the social_ commands above them unpack the answer. Commands that are given the feed wake
 * it after a success, so that its poller fetches a new snapshot without waiting out its interval.
 */
#include "kestrun/client/online/social_commands.hpp"

#include <utility>

namespace kestrun::client {

namespace {

// An initializer list gives only const access to its members, so each value is copied into the
// object, even one that was moved into the list.
wire::Value fields_of(std::initializer_list<std::pair<const char*, wire::Value>> members) {
  wire::Value fields = wire::Value::object();
  for (const auto& [key, value] : members) fields.insert(key, value);
  return fields;
}

// One operation: the typed call at 10 s, its failure as the rejection.
template <class R>
asio::awaitable<SocialResult<R>> operation(const DirectoryLink& link, std::string_view path, wire::Value fields) {
  // The path is held as a view across the coroutine's start, so callers must pass text that
  // outlives the call, as the literals here do. The link is a reference and must live until the
  // answer is in.
  std::string url = directory_url(link.session_url, path);
  auto reply = co_await call_directory_typed<R>(link, std::move(url), std::move(fields));
  if (!reply) co_return unexpected(SocialRejection{directory_error_text(reply.error())});
  co_return std::move(*reply);
}

// The feed hears of a change only after a success.
template <class T>
SocialResult<T> waking(SocialFeed& feed, SocialResult<T> result) {
  // A rejection passes through unchanged and leaves the feed asleep.
  if (result) feed.wake();
  return result;
}

}  // namespace

// ---------------------------------------------------------------- operations

asio::awaitable<SocialResult<Results>> search_riders(const DirectoryLink& link, std::string prefix) {
  // Not a coroutine itself: the fields are built at once and own their text, while the request
  // starts only when the returned awaitable is awaited. The other one-line operations work the
  // same way.
  return operation<Results>(link, "friends/search", fields_of({{"prefix", wire::Value(std::move(prefix))}}));
}

// A handle is enough by itself and gives {"handle": ...}. A rider number has meaning only beside
// the host and road of the rider's own ride, so it gives {"rider": {"host", "rider_id", "road"}},
// or nullopt when there is no ride.
std::optional<wire::Value> friend_request_fields(const RequestTarget& target, const std::optional<OwnRide>& own_ride) {
  if (const auto* handle = std::get_if<std::string>(&target)) return fields_of({{"handle", wire::Value(*handle)}});
  if (!own_ride) return std::nullopt;
  wire::Value rider = fields_of({{"host", wire::Value(own_ride->host)},
                                 {"rider_id", wire::Value(std::get<std::uint64_t>(target))},
                                 {"road", wire::Value(own_ride->road)}});
  return fields_of({{"rider", std::move(rider)}});
}

asio::awaitable<SocialResult<Outcome>> request_friend(const DirectoryLink& link, RequestTarget target,
                                                      std::optional<OwnRide> own_ride) {
  auto fields = friend_request_fields(target, own_ride);
  // Refused here without a call to the directory, in the same form as a rejection from it.
  if (!fields) co_return unexpected(SocialRejection{std::string(RIDER_UNKNOWN)});
  co_return co_await operation<Outcome>(link, "friends/request", std::move(*fields));
}

asio::awaitable<SocialResult<Empty>> respond_to_friend(const DirectoryLink& link, std::string public_id, bool accept) {
  // Accepting and declining share one path; only the "accept" flag differs.
  return operation<Empty>(link, "friends/respond",
                          fields_of({{"public_id", wire::Value(std::move(public_id))}, {"accept", wire::Value(accept)}}));
}

asio::awaitable<SocialResult<Empty>> remove_friend(const DirectoryLink& link, std::string public_id) {
  return operation<Empty>(link, "friends/remove", fields_of({{"public_id", wire::Value(std::move(public_id))}}));
}

asio::awaitable<SocialResult<Me>> set_friend_handle(const DirectoryLink& link, std::string handle) {
  return operation<Me>(link, "friends/handle", fields_of({{"handle", wire::Value(std::move(handle))}}));
}

asio::awaitable<SocialResult<Invite>> ask_invite(const DirectoryLink& link) {
  return operation<Invite>(link, "friends/invite", wire::Value::object());
}

asio::awaitable<SocialResult<Outcome>> redeem_invite(const DirectoryLink& link, std::string code) {
  return operation<Outcome>(link, "friends/redeem", fields_of({{"code", wire::Value(std::move(code))}}));
}

asio::awaitable<SocialResult<Saved>> save_profile(const DirectoryLink& link, Raw name) {
  return operation<Saved>(link, "profile", wire::to_value(name));
}

// ---------------------------------------------------------------- commands

asio::awaitable<SocialResult<std::vector<SearchResult>>> social_search(const DirectoryLink& link, std::string prefix) {
  auto found = co_await search_riders(link, std::move(prefix));
  // The error is moved into a new rejection because the result types differ: Results there, a
  // plain list here.
  if (!found) co_return unexpected(std::move(found.error()));
  co_return std::move(found->results);
}

asio::awaitable<SocialResult<Outcome>> social_request(const DirectoryLink& link, SocialFeed& feed,
                                                      RequestTarget target) {
  // The ride is copied from the feed before the request is sent, so a ride that changes during the
  // call does not alter the host and road already chosen.
  std::optional<OwnRide> own_ride = feed.own_ride();
  auto sent = co_await request_friend(link, std::move(target), std::move(own_ride));
  co_return waking(feed, std::move(sent));
}

asio::awaitable<SocialResult<void>> social_respond(const DirectoryLink& link, SocialFeed& feed, std::string public_id,
                                                   bool accept) {
  auto answered = co_await respond_to_friend(link, std::move(public_id), accept);
  // Waking comes before the error check but acts only on success; the empty answer is then dropped
  // for a void result.
  auto done = waking(feed, std::move(answered));
  if (!done) co_return unexpected(std::move(done.error()));
  co_return SocialResult<void>{};
}

asio::awaitable<SocialResult<void>> social_remove(const DirectoryLink& link, SocialFeed& feed, std::string public_id) {
  auto removed = co_await remove_friend(link, std::move(public_id));
  auto done = waking(feed, std::move(removed));
  if (!done) co_return unexpected(std::move(done.error()));
  co_return SocialResult<void>{};
}

asio::awaitable<SocialResult<Profile>> social_set_handle(const DirectoryLink& link, SocialFeed& feed,
                                                         std::string handle) {
  auto reply = co_await set_friend_handle(link, std::move(handle));
  auto set = waking(feed, std::move(reply));
  if (!set) co_return unexpected(std::move(set.error()));
  // Only the profile inside the answer goes back to the caller.
  co_return std::move(set->me);
}

// Takes no feed, so asking for an invite wakes nothing; redeeming one does.
asio::awaitable<SocialResult<Invite>> social_invite(const DirectoryLink& link) { return ask_invite(link); }

asio::awaitable<SocialResult<Outcome>> social_redeem(const DirectoryLink& link, SocialFeed& feed, std::string code) {
  auto redeemed = co_await redeem_invite(link, std::move(code));
  co_return waking(feed, std::move(redeemed));
}

asio::awaitable<SocialResult<RiderName>> save_rider_name(const DirectoryLink& link, std::string given_name,
                                                         std::string family_name, std::string country) {
  // Built apart: g++ 12 frees a braced temporary inside a co_await twice.
  Raw name{std::move(given_name), std::move(family_name), std::move(country)};
  // The name goes out as given, and the feed is not woken. What comes back is the name in the
  // directory's answer, not the texts passed in.
  auto saved = co_await save_profile(link, std::move(name));
  if (!saved) co_return unexpected(std::move(saved.error()));
  co_return std::move(saved->profile);
}

}  // namespace kestrun::client
