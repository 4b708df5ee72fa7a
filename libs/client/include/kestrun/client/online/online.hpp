// The two answers the directory request machinery reads itself: the grant
// of a riding session and the refusal of any operation. Both are read from
// the answer's text, so errors carry their line and column.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestrun/client/online/directory_error.hpp"
#include "kestrun/client/online/rider_name.hpp"
#include "kestrun/wire/record.hpp"

namespace kestrun::client {

// A ride server the rider may join.
struct Road {
  std::string id;
  std::string name;
  std::string host;
  std::uint16_t port = 0;

  static constexpr auto json = wire::record("Road", wire::field("id", &Road::id), wire::field("name", &Road::name),
                                            wire::field("host", &Road::host), wire::field("port", &Road::port));

  friend bool operator==(const Road&, const Road&) = default;
};

// The friend a session is to ride beside.
struct JoinFriend {
  Road road;
  std::uint64_t rider_id = 0;  // on that road's ride server
  std::string name;

  static constexpr auto json =
      wire::record("JoinFriend", wire::field("road", &JoinFriend::road),
                   wire::field("rider_id", &JoinFriend::rider_id), wire::field("name", &JoinFriend::name));

  friend bool operator==(const JoinFriend&, const JoinFriend&) = default;
};

// The directory's grant of a riding session. A profile that fails the
// rider-name check fails the whole grant.
struct Granted {
  std::string ticket;  // presented to the ride server in the join
  std::vector<Road> roads;
  std::string client_download_url;
  std::optional<std::string> lease;  // opaque; handed back where a request carries it
  std::optional<JoinFriend> join_friend;
  std::optional<RiderName> profile;

  static constexpr auto json = wire::record(
      "Granted", wire::field("ticket", &Granted::ticket), wire::field("roads", &Granted::roads),
      wire::field("client_download_url", &Granted::client_download_url),
      wire::field("lease", &Granted::lease, wire::missing_absent),
      wire::field("join_friend", &Granted::join_friend, wire::missing_absent),
      wire::field("profile", &Granted::profile, wire::missing_absent));

  friend bool operator==(const Granted&, const Granted&) = default;
};

// Why a request was turned down.
struct RefusalBody {
  std::string reason;   // a snake_case word the code tests
  std::string message;  // one sentence for the rider; empty when none

  static constexpr auto json = wire::record("RefusalBody", wire::field("reason", &RefusalBody::reason),
                                            wire::field("message", &RefusalBody::message, wire::defaulted));

  friend bool operator==(const RefusalBody&, const RefusalBody&) = default;
};

// The body of every answer whose status is not a success.
struct Refusal {
  RefusalBody error;
  std::string client_download_url;  // where a newer client is; empty when none

  static constexpr auto json =
      wire::record("Refusal", wire::field("error", &Refusal::error),
                   wire::field("client_download_url", &Refusal::client_download_url, wire::defaulted));

  friend bool operator==(const Refusal&, const Refusal&) = default;
};

// The rider's text of a directory failure: "Your sign-in has expired. Sign
// in again.", "Can't reach Dovozudi right now (TEXT).", or the refusal's
// message unchanged.
std::string online_error_text(const DirectoryError& error);

}  // namespace kestrun::client
