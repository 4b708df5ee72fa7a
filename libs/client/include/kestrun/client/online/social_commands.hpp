// The friends and rider-profile commands: one directory operation each,
// failing with {"reason": code}; those that change the friends snapshot
// wake the social feed after a success.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/client/online/directory.hpp"
#include "kestrun/client/online/rider_name.hpp"
#include "kestrun/client/online/social.hpp"
#include "kestrun/client/online/social_feed.hpp"
#include "kestrun/expected.hpp"
#include "kestrun/wire/record.hpp"

namespace kestrun::client {

// "not_signed_in", "unreachable" (an unreadable reply too), the refusal's
// reason, or "rider_unknown".
struct SocialRejection {
  std::string reason;

  static constexpr auto json = wire::record("SocialRejection", wire::field("reason", &SocialRejection::reason));

  friend bool operator==(const SocialRejection&, const SocialRejection&) = default;
};

inline constexpr std::string_view RIDER_UNKNOWN = "rider_unknown";

template <class T>
using SocialResult = expected<T, SocialRejection>;

// ---------------------------------------------------------------- operations, one per path

asio::awaitable<SocialResult<Results>> search_riders(const DirectoryLink& link, std::string prefix);
// A rider target needs the rider's own ride; without one nothing is sent
// and the answer is "rider_unknown".
asio::awaitable<SocialResult<Outcome>> request_friend(const DirectoryLink& link, RequestTarget target,
                                                      std::optional<OwnRide> own_ride);
asio::awaitable<SocialResult<Empty>> respond_to_friend(const DirectoryLink& link, std::string public_id, bool accept);
asio::awaitable<SocialResult<Empty>> remove_friend(const DirectoryLink& link, std::string public_id);
asio::awaitable<SocialResult<Me>> set_friend_handle(const DirectoryLink& link, std::string handle);
asio::awaitable<SocialResult<Invite>> ask_invite(const DirectoryLink& link);
asio::awaitable<SocialResult<Outcome>> redeem_invite(const DirectoryLink& link, std::string code);
// The fields go as given; the reply's name must pass the rider-name check.
asio::awaitable<SocialResult<Saved>> save_profile(const DirectoryLink& link, Raw name);

// The own fields of a friend request: {"handle": text}, or {"rider":
// {"host", "rider_id", "road"}} on the rider's own ride; none for a rider
// target outside a ride.
std::optional<wire::Value> friend_request_fields(const RequestTarget& target, const std::optional<OwnRide>& own_ride);

// ---------------------------------------------------------------- the command bodies

asio::awaitable<SocialResult<std::vector<SearchResult>>> social_search(const DirectoryLink& link, std::string prefix);
asio::awaitable<SocialResult<Outcome>> social_request(const DirectoryLink& link, SocialFeed& feed,
                                                      RequestTarget target);
// Answers null on success.
asio::awaitable<SocialResult<void>> social_respond(const DirectoryLink& link, SocialFeed& feed, std::string public_id,
                                                   bool accept);
asio::awaitable<SocialResult<void>> social_remove(const DirectoryLink& link, SocialFeed& feed, std::string public_id);
asio::awaitable<SocialResult<Profile>> social_set_handle(const DirectoryLink& link, SocialFeed& feed,
                                                         std::string handle);
asio::awaitable<SocialResult<Invite>> social_invite(const DirectoryLink& link);
asio::awaitable<SocialResult<Outcome>> social_redeem(const DirectoryLink& link, SocialFeed& feed, std::string code);
asio::awaitable<SocialResult<RiderName>> save_rider_name(const DirectoryLink& link, std::string given_name,
                                                         std::string family_name, std::string country);

}  // namespace kestrun::client
