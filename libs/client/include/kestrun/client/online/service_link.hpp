// A connection of the rider's account to an outside service (Strava,
// Garmin), held by the directory: its state, the address where the rider
// connects it in the browser, and its removal. The core keeps no link state.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "kestrun/client/online/directory.hpp"
#include "kestrun/expected.hpp"
#include "kestrun/wire/value.hpp"

namespace kestrun::client {

// The three directory requests of one service; each answers the reply as
// it came or the directory's error.
class ServiceLink {
 public:
  virtual ~ServiceLink() = default;
  virtual asio::awaitable<expected<wire::Value, DirectoryError>> status() = 0;
  virtual asio::awaitable<expected<wire::Value, DirectoryError>> link() = 0;
  virtual asio::awaitable<expected<wire::Value, DirectoryError>> unlink() = 0;
};

// The operations "<service>", "<service>/link" (10 s) and
// "<service>/unlink" (20 s), each with an empty object of its own.
class DirectoryServiceLink : public ServiceLink {
 public:
  DirectoryServiceLink(DirectoryLink link, std::string service) : link_(std::move(link)), service_(std::move(service)) {}
  asio::awaitable<expected<wire::Value, DirectoryError>> status() override;
  asio::awaitable<expected<wire::Value, DirectoryError>> link() override;
  asio::awaitable<expected<wire::Value, DirectoryError>> unlink() override;

 private:
  DirectoryLink link_;
  std::string service_;
};

inline constexpr std::chrono::seconds SERVICE_LINK_TIMEOUT{10};
inline constexpr std::chrono::seconds SERVICE_UNLINK_TIMEOUT{20};

// Hands an address to the desktop's browser.
using LinkOpener = std::function<expected<void, std::string>(const std::string& address)>;

// The reply's `connected` when it is a boolean, false otherwise.
bool reply_connected(const wire::Value& reply);
// link, its `authorize_url` (a text starting "https://", else
// "unreadable_answer") opened; a failure is its code or the opener's text.
asio::awaitable<expected<void, std::string>> connect_service(ServiceLink& service, const LinkOpener& open);
// unlink; any reply is success, a failure is its code.
asio::awaitable<expected<void, std::string>> disconnect_service(ServiceLink& service);

}  // namespace kestrun::client
