/*
 * Turns a filmed route's slug into a grant to ride it. load_route_for_riding checks the slug
 * locally, asks the directory for the route, opens a directory session and makes the target from
 * the first road offered, stopping at the first failure. The helpers turn each kind of failure
 * into a sentence for the rider, and directory errors have the slug redacted from their detail.
 */
#include "kestrun/client/worlds/route_loading.hpp"

#include <utility>

#include "kestrun/client/online/directory.hpp"
#include "kestrun/client/online/identity.hpp"
#include "kestrun/client/online/identity_commands.hpp"
#include "kestrun/client/online/filmed_route_service.hpp"
#include "kestrun/client/ride/start_failure.hpp"
#include "kestrun/protocol/rider_numbers.hpp"

namespace kestrun::client {

// Calls that take a value are made before they are awaited: g++ 12 may
// destroy a temporary made inside a co_await expression twice.

expected<FilmedRideGrant, std::string> ride_target_from_grant(Granted grant, std::string_view slug,
                                                              std::string route_name) {
  // Only the host and port of the first road are used. The id and name come from the filmed route,
  // and the ticket and lease move into the result.
  if (grant.roads.empty()) return unexpected(std::string("the directory offered no instance host to ride on"));
  const Road& first = grant.roads.front();
  return FilmedRideGrant{Road{protocol::filmed_route_id(slug), std::move(route_name), first.host, first.port},
                         std::move(grant.ticket), std::move(grant.lease)};
}

ErrorSentence directory_error_sentence(const DirectoryError& error, std::string_view slug) {
  ErrorSentence out = offline_user_text(error);
  // Redacted before the suffix goes back on: a slug such as "1" must not
  // eat into the version.
  const std::string_view suffix = error_version_suffix();
  // The suffix is cut off by length without being compared, so the detail from offline_user_text
  // must end with error_version_suffix().
  std::string cause = out.detail.substr(0, out.detail.size() - suffix.size());
  out.detail = redact_route_id(cause, slug) + std::string(suffix);
  return out;
}

// Sorts the lookup's codes into three outcomes: sign in, route gone, or directory unreachable. A
// code not named here counts as unreachable, so a new one does not tell the rider that the route
// is gone.
ErrorSentence route_lookup_failure_sentence(std::string_view code, std::string_view slug) {
  if (code == "sign_in") return directory_error_sentence(DirectoryError::sign_in(), slug);
  if (code == "malformed" || code == "unknown_route") {
    return error_sentence(ROUTE_GONE_SENTENCE, "the directory knows no such route of this rider's");
  }
  return directory_error_sentence(DirectoryError::unreachable("the directory could not say which route this is"),
                                  slug);
}

// The strings are taken by value so that they live in the coroutine's frame across the awaits.
// `identity` is only referred to and must outlive the coroutine.
asio::awaitable<expected<FilmedRideGrant, ErrorSentence>> load_route_for_riding(IdentityState& identity,
                                                                                std::string session_url,
                                                                                std::string slug) {
  // Builds the id and parses it back: a slug that does not survive as a filmed id is refused
  // before any request is sent.
  if (protocol::parse_filmed_route_id(protocol::filmed_route_id(slug)).kind != protocol::FilmedRouteId::Kind::Filmed) {
    co_return unexpected(error_sentence(ROUTE_GONE_SENTENCE, "not a route id"));
  }
  const DirectoryLink link{identity, session_url, identity.http()};
  auto asking = fetch_directory_route(link, slug, std::nullopt);
  auto route = co_await std::move(asking);
  if (!route) co_return unexpected(route_lookup_failure_sentence(route.error(), slug));

  // Opened only once the route is known, so a failed lookup does not ask for a session.
  auto opening = open_directory_session(identity, session_url);
  auto grant = co_await std::move(opening);
  if (!grant) co_return unexpected(directory_error_sentence(grant.error(), slug));

  auto target = ride_target_from_grant(std::move(*grant), slug, std::move(route->name));
  if (!target) co_return unexpected(refusal_user_text(target.error(), slug));
  co_return std::move(*target);
}

}  // namespace kestrun::client
