// The Strava link as the page gets it, and its three commands.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <string>

#include "kestrun/client/online/identity.hpp"
#include "kestrun/client/online/service_link.hpp"
#include "kestrun/identity/loopback.hpp"
#include "kestrun/wire/record.hpp"

namespace kestrun::client {

// The reply of strava_status; `athlete_name` is always written, null when
// not known.
struct StravaStatus {
  bool available = false;  // the directory answered
  bool connected = false;  // an account is linked
  std::optional<std::string> athlete_name;

  static constexpr auto json =
      wire::record("StravaStatus", wire::field("available", &StravaStatus::available),
                   wire::field("connected", &StravaStatus::connected),
                   wire::field("athlete_name", &StravaStatus::athlete_name));

  friend bool operator==(const StravaStatus&, const StravaStatus&) = default;
};

// The directory's Strava operations ("strava", "strava/link", "strava/unlink").
class StravaLink final : public DirectoryServiceLink {
 public:
  explicit StravaLink(DirectoryLink link) : DirectoryServiceLink(std::move(link), "strava") {}
};

// The commands, on a link to the directory; every failure of the status
// becomes `available` false.
asio::awaitable<StravaStatus> strava_status(ServiceLink& service);
asio::awaitable<expected<void, std::string>> connect_strava(ServiceLink& service,
                                                              const LinkOpener& open = identity::open_in_browser);
asio::awaitable<expected<void, std::string>> disconnect_strava(ServiceLink& service);

// The same on the session URL of session_url() and the shared identity.
asio::awaitable<StravaStatus> strava_status(IdentityState& state);
asio::awaitable<expected<void, std::string>> connect_strava(IdentityState& state);
asio::awaitable<expected<void, std::string>> disconnect_strava(IdentityState& state);

}  // namespace kestrun::client
