// The social records of the directory: profiles, friends and what they are
// doing, friend requests, the friends snapshot, the small replies of the
// friend operations and the target of a friend request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kestrun/client/online/rider_name.hpp"
#include "kestrun/client/online/tagged_array.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/unions.hpp"

namespace kestrun::client {

// A rider as other riders see them; always written with all four keys.
struct Profile {
  std::string public_id;
  std::optional<std::string> handle;
  std::optional<std::string> display_name;
  std::optional<std::string> country;  // as the directory gives it, unchecked

  static constexpr auto json = wire::record(
      "Profile", wire::field("public_id", &Profile::public_id), wire::field("handle", &Profile::handle),
      wire::field("display_name", &Profile::display_name), wire::field("country", &Profile::country));

  friend bool operator==(const Profile&, const Profile&) = default;
};

// The variants of Presence.
namespace presence {

struct Riding {
  std::string host;  // the ride server that carries the ride
  std::string road;
  std::string road_name;
  std::uint64_t rider_id = 0;  // on that ride server
  double distance_m = 0.0;
  double road_total_m = 0.0;
  std::uint32_t power_w = 0;
  std::uint64_t ride_s = 0;

  static constexpr auto json = wire::record(
      "Presence::Riding", wire::field("host", &Riding::host), wire::field("road", &Riding::road),
      wire::field("road_name", &Riding::road_name), wire::field("rider_id", &Riding::rider_id),
      wire::field("distance_m", &Riding::distance_m), wire::field("road_total_m", &Riding::road_total_m),
      wire::field("power_w", &Riding::power_w), wire::field("ride_s", &Riding::ride_s));

  friend bool operator==(const Riding&, const Riding&) = default;
};

struct Offline {
  std::optional<std::uint64_t> last_ride_at;  // none: not ridden yet

  static constexpr auto json =
      wire::record("Presence::Offline", wire::field("last_ride_at", &Offline::last_ride_at));

  friend bool operator==(const Offline&, const Offline&) = default;
};

// The application open, not riding; also any word the list does not hold.
struct Hub {
  friend bool operator==(const Hub&, const Hub&) = default;
};

// The object form; Presence adds the array form.
struct Tagged : std::variant<Riding, Offline, Hub> {
  using variant::variant;
  static constexpr auto json =
      wire::internally_tagged("Presence", "state", "riding", "offline", wire::catch_all("hub"));
};

}  // namespace presence

// What a friend is doing now. A "state" that is not text counts as missing.
struct Presence : presence::Tagged {
  using Tagged::Tagged;
  using Riding = presence::Riding;
  using Offline = presence::Offline;
  using Hub = presence::Hub;
};

struct Friend {
  Profile profile;
  std::uint64_t since = 0;  // the directory's time stamp, carried only
  Presence presence;

  static constexpr auto json =
      wire::record("Friend", wire::field("profile", &Friend::profile), wire::field("since", &Friend::since),
                   wire::field("presence", &Friend::presence));

  friend bool operator==(const Friend&, const Friend&) = default;
};

// A friend request, incoming or sent.
struct Pending {
  Profile profile;
  std::uint64_t at = 0;

  static constexpr auto json =
      wire::record("Pending", wire::field("profile", &Pending::profile), wire::field("at", &Pending::at));

  friend bool operator==(const Pending&, const Pending&) = default;
};

// The ride the rider is on, in the terms of a friend's riding presence.
struct OwnRide {
  std::string host;
  std::string road;

  friend bool operator==(const OwnRide&, const OwnRide&) = default;
};

// The friends snapshot. The directory's reply has the first four keys; a
// "friends_here" in it is passed over. Written, it carries all five.
struct SocialSnapshot {
  Profile me;
  std::vector<Friend> friends;
  std::vector<Pending> incoming;
  std::vector<Pending> outgoing;
  std::vector<std::uint64_t> friends_here;  // filled by the feed, never read

  static constexpr auto json = wire::record(
      "SocialSnapshot", wire::field("me", &SocialSnapshot::me), wire::field("friends", &SocialSnapshot::friends),
      wire::field("incoming", &SocialSnapshot::incoming), wire::field("outgoing", &SocialSnapshot::outgoing),
      wire::field("friends_here", &SocialSnapshot::friends_here));

  // Whether the page must hear of a change: requests count by their
  // profiles, so a request made again later is no change.
  friend bool operator==(const SocialSnapshot& a, const SocialSnapshot& b);
};

// The rider ids of the friends riding on the rider's own ride server and
// road, in the order of the friends; none without an own ride.
std::vector<std::uint64_t> friends_here(const SocialSnapshot& snapshot, const std::optional<OwnRide>& own_ride);

// The reply of setting a handle.
struct Me {
  Profile me;

  static constexpr auto json = wire::record("Me", wire::field("me", &Me::me));

  friend bool operator==(const Me&, const Me&) = default;
};

// The reply of saving the rider's name; a name that fails the check fails
// the reply.
struct Saved {
  RiderName profile;

  static constexpr auto json = wire::record("Saved", wire::field("profile", &Saved::profile));

  friend bool operator==(const Saved&, const Saved&) = default;
};

struct SearchResult {
  Profile profile;
  bool requested = false;  // a request to this rider is already out

  static constexpr auto json = wire::record("SearchResult", wire::field("profile", &SearchResult::profile),
                                            wire::field("requested", &SearchResult::requested));

  friend bool operator==(const SearchResult&, const SearchResult&) = default;
};

struct Results {
  std::vector<SearchResult> results;

  static constexpr auto json = wire::record("Results", wire::field("results", &Results::results));

  friend bool operator==(const Results&, const Results&) = default;
};

// What a friend request or a redeemed invite code did: the directory's word
// ("already": friends already) and the other rider.
struct Outcome {
  std::string outcome;
  Profile profile;

  static constexpr auto json =
      wire::record("Outcome", wire::field("outcome", &Outcome::outcome), wire::field("profile", &Outcome::profile));

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

struct Invite {
  std::string code;
  std::uint64_t expires_at = 0;

  static constexpr auto json =
      wire::record("Invite", wire::field("code", &Invite::code), wire::field("expires_at", &Invite::expires_at));

  friend bool operator==(const Invite&, const Invite&) = default;
};

// The reply of operations that answer nothing: any object, or an empty
// array.
struct Empty {
  static constexpr auto json = wire::record<Empty>("Empty");

  friend bool operator==(const Empty&, const Empty&) = default;
};

// Whom a friend request asks: {"handle": text} or {"rider": the rider id on
// the ride server of the rider's current ride}.
struct RequestTarget : std::variant<std::string, std::uint64_t> {
  using variant::variant;
  static constexpr auto json = wire::externally_tagged("RequestTarget", "handle", "rider");
};

}  // namespace kestrun::client

namespace kestrun::wire {

template <>
struct Codec<client::Presence> : client::detail::TaggedWithArray<client::presence::Tagged, true> {};

// Reads the directory's four keys (the array form holds exactly four
// values) and writes the five of the table.
template <>
struct Codec<client::SocialSnapshot> {
  struct Reply {
    client::Profile me;
    std::vector<client::Friend> friends;
    std::vector<client::Pending> incoming;
    std::vector<client::Pending> outgoing;

    static constexpr auto json =
        wire::record("SocialSnapshot", wire::field("me", &Reply::me), wire::field("friends", &Reply::friends),
                     wire::field("incoming", &Reply::incoming), wire::field("outgoing", &Reply::outgoing));
  };

  template <class Src>
  static bool read(Src& src, client::SocialSnapshot& out) {
    Reply reply;
    if (!Codec<Reply>::read(src, reply)) return false;
    out = client::SocialSnapshot{std::move(reply.me), std::move(reply.friends), std::move(reply.incoming),
                                 std::move(reply.outgoing), {}};
    return true;
  }
  template <class Sink>
  static void write(Sink& sink, const client::SocialSnapshot& s) {
    detail::RecordOps<client::SocialSnapshot>::write(sink, s);
  }
};

}  // namespace kestrun::wire
