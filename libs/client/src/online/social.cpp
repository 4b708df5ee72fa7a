/*
 * Decides when two social snapshots count as equal, and which friends share the rider's own ride.
 * The feed uses both to avoid announcing an unchanged snapshot.
 */
#include "kestrun/client/online/social.hpp"

#include <algorithm>

namespace kestrun::client {

namespace {

// Order matters, and a difference in a Pending outside its profile is not seen as a change.
bool same_profiles(const std::vector<Pending>& a, const std::vector<Pending>& b) {
  return std::ranges::equal(a, b, [](const Pending& x, const Pending& y) { return x.profile == y.profile; });
}

}  // namespace

bool operator==(const SocialSnapshot& a, const SocialSnapshot& b) {
  return a.me == b.me && a.friends == b.friends && same_profiles(a.incoming, b.incoming) &&
         same_profiles(a.outgoing, b.outgoing) && a.friends_here == b.friends_here;
}

std::vector<std::uint64_t> friends_here(const SocialSnapshot& snapshot, const std::optional<OwnRide>& own_ride) {
  std::vector<std::uint64_t> here;
  if (!own_ride) return here;
  for (const Friend& f : snapshot.friends) {
    const auto* riding = std::get_if<Presence::Riding>(&f.presence);
    // Road numbers are compared only together with the host.
    if (riding && riding->host == own_ride->host && riding->road == own_ride->road) here.push_back(riding->rider_id);
  }
  return here;
}

}  // namespace kestrun::client
