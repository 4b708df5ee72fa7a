// Everything the stand-in remembers while it runs: the codes and tokens it
// issued, each account's records, the scripted rules and the request log.
// Not locked itself: the Services object holds it under one mutex.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kestrun/wire/value.hpp"
#include "services/exchange.hpp"
#include "services/options.hpp"
#include "services/script.hpp"

namespace kestrun::services {

// The addresses of the running services, as the ready line names them.
struct Addresses {
  std::string directory;  // https://127.0.0.1:P
  std::string signin;
  std::string tellbox;
  std::string footfall;
  std::string control;  // http://127.0.0.1:P
};

struct Config {
  Addresses addresses;
  std::vector<RoadGrant> roads;
  std::string client_id{DEFAULT_CLIENT_ID};
};

// The names an ID token carries; an empty one is left out of the claims.
struct Names {
  std::string given_name;
  std::string family_name;
  std::string name;
};

struct StoredRide {
  wire::Value summary;  // the upload's "ride" object as it came
  std::int64_t uploaded_at = 0;
};

struct HeldGoal {
  wire::Value goal;
  wire::Value availability;
  std::int64_t answered_at = 0;
};

struct Account {
  Names names;
  std::map<std::string, StoredRide> rides;      // by uid
  wire::Value numbers = wire::Value::object();  // the rider numbers, as a reply's "current"
  std::optional<HeldGoal> goal;                 // none until a goal/set
  wire::Value profile;                          // the rider name, null until saved
  std::optional<std::string> handle;
  std::vector<std::string> owned;  // items bought, in order
};

struct AuthorizationCode {
  std::string sub;
  std::string client_id;
  std::string redirect_uri;
  std::string challenge;
  bool offline = false;
  std::int64_t expires_at = 0;
};

struct IssuedIdToken {
  std::string sub;
  std::int64_t exp = 0;
};

struct IssuedRefresh {
  std::string sub;
  std::string client_id;
};

struct LogEntry {
  Service service = Service::directory;
  std::string method;
  std::string path;
  std::string query;
  Headers headers;
  std::string body;
  int status = 0;
};

struct State {
  Config config;
  std::string signing_key;          // per run, never written anywhere
  std::string signin_sub = "u1";    // whom the authorize step signs in
  std::map<std::string, Account> accounts;
  std::map<std::string, AuthorizationCode> codes;
  std::map<std::string, IssuedIdToken> id_tokens;
  std::map<std::string, IssuedRefresh> refresh_tokens;
  std::map<std::string, std::string> invites;  // code: the inviting account
  std::uint64_t footfall_count = 0;
  Script script;
  std::vector<LogEntry> log;

  // The account, made with the default names on first use.
  Account& account(const std::string& sub);
};

// The request log as {"requests": [...]}.
wire::Value log_value(const std::vector<LogEntry>& log);

}  // namespace kestrun::services
