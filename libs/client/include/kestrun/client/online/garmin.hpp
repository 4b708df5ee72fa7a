// The Garmin link as the page gets it, and its three commands.
#pragma once

#include <asio/awaitable.hpp>

#include "kestrun/client/online/identity.hpp"
#include "kestrun/client/online/service_link.hpp"
#include "kestrun/identity/loopback.hpp"
#include "kestrun/wire/record.hpp"

namespace kestrun::client {

// The reply of garmin_status.
struct GarminStatus {
  bool available = false;  // the directory answered
  bool connected = false;  // an account is linked

  static constexpr auto json = wire::record("GarminStatus", wire::field("available", &GarminStatus::available),
                                            wire::field("connected", &GarminStatus::connected));

  friend bool operator==(const GarminStatus&, const GarminStatus&) = default;
};

// The directory's Garmin operations ("garmin", "garmin/link", "garmin/unlink").
class GarminLink final : public DirectoryServiceLink {
 public:
  explicit GarminLink(DirectoryLink link) : DirectoryServiceLink(std::move(link), "garmin") {}
};

// The commands, on a link to the directory; every failure of the status
// becomes `available` false.
asio::awaitable<GarminStatus> garmin_status(ServiceLink& service);
asio::awaitable<expected<void, std::string>> connect_garmin(ServiceLink& service,
                                                              const LinkOpener& open = identity::open_in_browser);
asio::awaitable<expected<void, std::string>> disconnect_garmin(ServiceLink& service);

// The same on the session URL of session_url() and the shared identity.
asio::awaitable<GarminStatus> garmin_status(IdentityState& state);
asio::awaitable<expected<void, std::string>> connect_garmin(IdentityState& state);
asio::awaitable<expected<void, std::string>> disconnect_garmin(IdentityState& state);

}  // namespace kestrun::client
