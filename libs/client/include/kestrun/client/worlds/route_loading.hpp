// A server filmed route loaded for riding: its slug checked, the route
// asked of the directory, a session granted and its first instance taken;
// and every failure on that way as the rider's sentence.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "kestrun/client/online/directory_error.hpp"
#include "kestrun/client/online/online.hpp"
#include "kestrun/client/ride/ride_start.hpp"
#include "kestrun/expected.hpp"

namespace kestrun::client {

class IdentityState;

// What the start of a filmed ride joins: the instance as a road named
// "filmed/{slug}" after the route's name, and the grant's ticket and lease.
struct FilmedRideGrant {
  Road road;
  std::string ticket;
  std::optional<std::string> lease;

  friend bool operator==(const FilmedRideGrant&, const FilmedRideGrant&) = default;
};

// The grant's first road as the target; "the directory offered no instance
// host to ride on" when it offers none.
expected<FilmedRideGrant, std::string> ride_target_from_grant(Granted grant, std::string_view slug,
                                                              std::string route_name);

// The sentence of a failed route lookup by its code ("sign_in",
// "malformed", "unknown_route", anything else).
ErrorSentence route_lookup_failure_sentence(std::string_view code, std::string_view slug);

// offline_user_text with the route's id and slug redacted from the detail.
ErrorSentence directory_error_sentence(const DirectoryError& error, std::string_view slug);

// The filmed route "filmed/{slug}" for riding, through the directory at
// `session_url` as `identity` signs in. A slug that is no route id is
// refused before any request.
asio::awaitable<expected<FilmedRideGrant, ErrorSentence>> load_route_for_riding(IdentityState& identity,
                                                                                std::string session_url,
                                                                                std::string slug);

}  // namespace kestrun::client
