// Everything the stand-in remembers while it runs: the codes and tokens it
// issued, each account's records, the scripted rules and the request log.
// Not locked itself: the Services object holds it under one mutex.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <filesystem>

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
  std::string pieces;
  std::string video;
  std::string updates;
};

struct Config {
  Addresses addresses;
  std::filesystem::path video_root;  // the video host's files
  std::vector<RoadGrant> roads;
  std::string client_id{DEFAULT_CLIENT_ID};
  std::vector<FilmedSeed> filmed_routes;
  // What a new account's `items` answers: empty, or the shipped catalogue (--shipped-items).
  wire::Value starting_catalogue = wire::Value::array();
  // A session's lease earns what its uploaded ride earns by the stated rule (--earn-rides).
  bool earn_rides = false;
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

// What the `ride` operation answers for one lease: `counting` open answers,
// then the closed one for every later ask.
struct LeaseScript {
  std::uint32_t counting = 0;
  std::uint64_t xp = 0;
  std::uint64_t cols = 0;
  std::uint64_t boost_xp = 0;
  std::uint64_t ride_ons = 0;
  bool capped = false;
  bool paused = false;
  std::vector<std::string> feat_items;
  std::uint32_t asked = 0;  // asks answered so far
  // Earned by the rule from the ride uploaded with this lease; open until it comes.
  bool by_ride = false;
  bool uploaded = false;
};

// One footage part of an upload: its pieces as they arrive, by number.
struct UploadPart {
  std::uint64_t bytes = 0;
  std::string sha256;  // lower-case hex, as the create request named it
  std::uint32_t pieces = 0;
  bool reused = false;
  bool confirmed = false;
  std::map<std::uint32_t, std::string> stored;
};

// A route status ({"is": ..}) with the stages that go with it.
struct RouteState {
  wire::Value status;
  wire::Value stages = wire::Value::array();
};

struct Route {
  std::string id;
  std::string name;
  wire::Value recipe;
  std::int64_t created_at = 0;
  std::vector<UploadPart> parts;  // part n is parts[n - 1]
  std::uint64_t piece_bytes = 0;  // as the create answered it
  std::string piece_key;          // the secret of its piece URLs
  RouteState now;
  std::deque<RouteState> ahead;  // the states it goes through next, one a step
  std::int64_t since_ms = 0;     // when `now` began, on the route clock
  std::uint32_t version = 1;     // of its package on the video host
  std::optional<std::string> video_url;  // as set on the control port
  // A seeded route's package, served from here rather than the video root.
  std::optional<std::filesystem::path> package_folder;
};

struct Account {
  Names names;
  std::map<std::string, StoredRide> rides;      // by uid
  std::map<std::string, std::string> imports;   // imported file's Base64 text to its ride's uid
  wire::Value numbers = wire::Value::object();  // the rider numbers, as a reply's "current"
  std::optional<HeldGoal> goal;                 // none until a goal/set
  bool ftp_offer_answered = false;              // the seeded FTP update, once answered, is gone
  wire::Value profile;                          // the rider name, null until saved
  std::optional<std::string> handle;
  std::vector<std::string> owned;  // items bought, in order
  std::uint64_t xp = 0;
  std::uint64_t cols = 0;
  wire::Value sets = wire::Value::array();
  wire::Value feat_progress = wire::Value::object();
  bool route_maker = false;
  wire::Value catalogue = wire::Value::array();  // the `items` operation's list
  std::map<std::string, LeaseScript> leases;
  LeaseScript session_lease;                 // the script of the leases a session grants
  bool session_lease_scripted = false;       // set on the control port: no rule earns for it
  std::map<std::string, Reply> purchases;    // by purchase id: its first outcome
  std::map<std::string, Route> routes;       // by route id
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
  std::int64_t time_s = 0;   // the stand-in's clock
  std::int64_t time_ms = 0;  // the wall clock, for spacing
  std::string method;
  std::string path;
  std::string query;
  Headers headers;
  std::string body;
  int status = 0;
  bool body_as_digest = false;  // a piece: logged by size and MD5 only
};

// What the directory leaves to its own choice, set on the control port.
struct Settings {
  std::uint64_t piece_bytes = 8 * 1024 * 1024;
  std::uint64_t limit_bytes = 50'000'000'000;
  double queue_wait_s = 0;
  std::int64_t video_expires_in_s = 3600;
  bool video_whole_body = false;  // the video host ignores Range
  std::int64_t route_step_ms = 3000;  // how long each state ahead of a route stands
};

// A published release of the update server.
struct Release {
  wire::Value manifest;  // as the update check answers it
};

// A file of the update server, under /updates/files/.
struct UpdateFile {
  std::string body;
  bool chunked = false;
  std::uint32_t chunk_bytes = 0;
  std::uint32_t pause_ms = 0;
  std::uint64_t padding_bytes = 0;  // spaces before the body
};

// Every rider owns the starters of a catalogue from the start: the ids of its
// items marked `starter`, in its order, that `owned` lacks are added to it.
void own_starters(std::vector<std::string>& owned, const wire::Value& catalogue);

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
  Settings settings;
  std::uint64_t route_count = 0;
  std::int64_t clock_forward_ms = 0;  // the route clock's lead over the wall clock
  std::map<std::string, std::int64_t> video_tokens;  // token: its expiry
  std::optional<Release> release;
  std::map<std::string, UpdateFile> update_files;
  int most_puts_in_flight = 0;
  Script script;
  std::vector<LogEntry> log;

  // The account, made with the default names on first use.
  Account& account(const std::string& sub);
  // The route and its account, wherever it is.
  std::pair<Account*, Route*> route(std::string_view id);
  // The clock routes move by: the wall clock, put forward by the control API.
  std::int64_t route_clock_ms() const;
};

// The request log as {"requests": [...], "most_puts_in_flight": N}.
wire::Value log_value(const State& state);

}  // namespace kestrun::services
