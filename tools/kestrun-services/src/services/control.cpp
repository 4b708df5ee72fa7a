/*
 * Answers the control API, by which a test sets up the state that the services then serve from.
 * answer_control picks a handler by method and path; most handlers read a JSON body into a small
 * struct, check it, write to State and answer with a JSON object. A body that can't be used gets
 * an error reply, and the handlers make their checks before they write, so a refused request
 * leaves State as it was. Optional fields left out of a body leave the matching setting alone.
 */
#include "services/control.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "kestrun/wire/record.hpp"
#include "services/codec.hpp"
#include "services/signin.hpp"

namespace kestrun::services {

namespace {

// Body of both /tokens and /signin-as. Only account is required, and an unknown field is refused,
// so a misspelt name is reported instead of being silently ignored.
struct TokenAsk {
  std::string account;
  std::optional<std::string> given_name;
  std::optional<std::string> family_name;
  std::optional<std::string> name;
  std::int64_t expires_in_s = ID_TOKEN_LIFETIME_S;  // 0 or less: already expired

  static constexpr auto json =
      wire::record("TokenAsk", wire::field("account", &TokenAsk::account),
                   wire::field("given_name", &TokenAsk::given_name, wire::missing_absent),
                   wire::field("family_name", &TokenAsk::family_name, wire::missing_absent),
                   wire::field("name", &TokenAsk::name, wire::missing_absent),
                   wire::field("expires_in_s", &TokenAsk::expires_in_s, wire::defaulted))
          .deny_unknown();
};

// The names given replace the account's; those left out stay.
void apply_names(Account& account, const TokenAsk& ask) {
  // What counts is whether the field was given, not whether it holds text: an empty string
  // replaces the name as well.
  if (ask.given_name) account.names.given_name = *ask.given_name;
  if (ask.family_name) account.names.family_name = *ask.family_name;
  if (ask.name) account.names.name = *ask.name;
}

// Gives either the parsed body or a finished error reply, which the handlers return as it is. The
// media type is checked first, so a wrong one gets 415 even if the body is broken too.
template <class T>
expected<T, Reply> read_body(const Incoming& in) {
  if (in.media_type() != "application/json") {
    return unexpected(error_reply(415, "the control API takes a body of Content-Type application/json"));
  }
  auto value = wire::from_json_text<T>(in.body);
  if (!value) return unexpected(error_reply(400, "the body is not readable: " + value.error().text()));
  return std::move(*value);
}

// The names are written to the account before the tokens are issued, so issue_tokens works on an
// account that already has them. The names stay on the account after this request.
Reply tokens(State& state, const Incoming& in, std::int64_t now) {
  auto ask = read_body<TokenAsk>(in);
  if (!ask) return ask.error();
  if (ask->account.empty()) return error_reply(400, "account must not be empty");
  apply_names(state.account(ask->account), *ask);
  const IssuedTokens issued = issue_tokens(state, ask->account, now, ask->expires_in_s, true);
  wire::Value body = wire::Value::object();
  body.insert("sub", wire::Value(issued.sub));
  body.insert("id_token", wire::Value(issued.id_token));
  body.insert("refresh_token", wire::Value(issued.refresh_token));
  body.insert("exp", wire::Value(issued.exp));
  return json_reply(200, body);
}

// Issues nothing itself: it notes the account in signin_sub and updates its names. The
// expires_in_s that the shared body type allows is not used here.
Reply signin_as(State& state, const Incoming& in) {
  auto ask = read_body<TokenAsk>(in);
  if (!ask) return ask.error();
  if (ask->account.empty()) return error_reply(400, "account must not be empty");
  apply_names(state.account(ask->account), *ask);
  state.signin_sub = ask->account;
  return json_reply(200, wire::Value::object());
}

// Checks the media type itself because the body goes to read_rules as text and not through
// read_body.
Reply script(State& state, const Incoming& in) {
  if (in.media_type() != "application/json") {
    return error_reply(415, "the control API takes a body of Content-Type application/json");
  }
  auto rules = read_rules(in.body);
  if (!rules) return error_reply(400, rules.error());
  // Counted before the move on the next line, after which the list can no longer be relied on. In
  // the answer, added is this request's count and rules is the size of the whole script
  // afterwards.
  const std::size_t added = rules->size();
  state.script.add(std::move(*rules));
  wire::Value body = wire::Value::object();
  body.insert("added", wire::Value(added));
  body.insert("rules", wire::Value(state.script.size()));
  return json_reply(200, body);
}

// ---------------------------------------------------------------- directory state

struct AccountSet {
  // The one required field; the rest are optional so that "not given" differs from zero or empty.
  // An xp of 0 sets the account to 0, and an empty owned list takes every item away.
  std::string account;
  std::optional<std::uint64_t> xp;
  std::optional<std::uint64_t> cols;
  std::optional<std::vector<std::string>> owned;
  // Held as raw JSON, like catalogue, and stored as it came; account_set checks only that each is
  // a list, not what is in it.
  std::optional<wire::Value> sets;
  std::optional<std::map<std::string, std::uint64_t>> feat_progress;
  std::optional<bool> route_maker;
  std::optional<wire::Value> catalogue;

  static constexpr auto json =
      wire::record("AccountSet", wire::field("account", &AccountSet::account),
                   wire::field("xp", &AccountSet::xp, wire::missing_absent),
                   wire::field("cols", &AccountSet::cols, wire::missing_absent),
                   wire::field("owned", &AccountSet::owned, wire::missing_absent),
                   wire::field("sets", &AccountSet::sets, wire::missing_absent),
                   wire::field("feat_progress", &AccountSet::feat_progress, wire::missing_absent),
                   wire::field("route_maker", &AccountSet::route_maker, wire::missing_absent),
                   wire::field("catalogue", &AccountSet::catalogue, wire::missing_absent))
          .deny_unknown();
};

// All checks stand before the first write, so a body with a good xp and a bad catalogue changes
// nothing.
Reply account_set(State& state, const Incoming& in) {
  auto ask = read_body<AccountSet>(in);
  if (!ask) return ask.error();
  if (ask->account.empty()) return error_reply(400, "account must not be empty");
  if (ask->sets && !ask->sets->is_array()) return error_reply(400, "sets must be a list of rarity words");
  if (ask->catalogue && !ask->catalogue->is_array()) return error_reply(400, "catalogue must be a list of items");
  Account& account = state.account(ask->account);
  if (ask->xp) account.xp = *ask->xp;
  if (ask->cols) account.cols = *ask->cols;
  if (ask->owned) account.owned = *ask->owned;
  if (ask->sets) account.sets = *ask->sets;
  if (ask->feat_progress) {
    // Starts from an empty object, so the given map replaces the old progress and is not merged:
    // setting {"a": 1} over {"b": 2} leaves only a.
    account.feat_progress = wire::Value::object();
    for (const auto& [measure, amount] : *ask->feat_progress) account.feat_progress.insert(measure, wire::Value(amount));
  }
  if (ask->route_maker) account.route_maker = *ask->route_maker;
  if (ask->catalogue) account.catalogue = *ask->catalogue;
  return json_reply(200, wire::Value::object());
}

struct LeaseSet {
  // Required even when a lease is named, since leases are kept per account. The counters and flags
  // may be left out, but lease_set writes a whole new script each time, so a field left out does
  // not keep its earlier value.
  std::string account;
  std::optional<std::string> lease;  // none: the leases sessions grant from now
  std::uint32_t counting = 0;
  std::uint64_t xp = 0;
  std::uint64_t cols = 0;
  std::uint64_t boost_xp = 0;
  std::uint64_t ride_ons = 0;
  bool capped = false;
  bool paused = false;
  std::vector<std::string> feat_items;

  static constexpr auto json =
      wire::record("LeaseSet", wire::field("account", &LeaseSet::account),
                   wire::field("lease", &LeaseSet::lease, wire::missing_absent),
                   wire::field("counting", &LeaseSet::counting, wire::defaulted),
                   wire::field("xp", &LeaseSet::xp, wire::defaulted), wire::field("cols", &LeaseSet::cols, wire::defaulted),
                   wire::field("boost_xp", &LeaseSet::boost_xp, wire::defaulted),
                   wire::field("ride_ons", &LeaseSet::ride_ons, wire::defaulted),
                   wire::field("capped", &LeaseSet::capped, wire::defaulted),
                   wire::field("paused", &LeaseSet::paused, wire::defaulted),
                   wire::field("feat_items", &LeaseSet::feat_items, wire::defaulted))
          .deny_unknown();
};

// Sets either one named lease or the script for the account's sessions, never both in one request.
Reply lease_set(State& state, const Incoming& in) {
  auto ask = read_body<LeaseSet>(in);
  if (!ask) return ask.error();
  if (ask->account.empty()) return error_reply(400, "account must not be empty");
  // Left out, lease means the sessions' script; an empty string is refused so that it is not taken
  // for a lease whose name is empty.
  if (ask->lease && ask->lease->empty()) return error_reply(400, "lease must not be empty");
  // Filled by position, so the order must match LeaseScript's fields. The closing 0 is a field
  // that the request can't set.
  const LeaseScript script{ask->counting, ask->xp,     ask->cols,       ask->boost_xp, ask->ride_ons,
                           ask->capped,   ask->paused, ask->feat_items, 0};
  Account& account = state.account(ask->account);
  if (ask->lease) {
    // Writing to a name already there replaces its script; a new name adds one.
    account.leases[*ask->lease] = script;
  } else {
    account.session_lease = script;
    // Records that a script was set, which its values alone can't show: one with all zeros is a
    // valid choice too.
    account.session_lease_scripted = true;
  }
  return json_reply(200, wire::Value::object());
}

struct SettingsSet {
  // Every field is optional, so {} is a valid body that changes nothing, and one setting can be
  // changed without repeating the others.
  std::optional<std::uint64_t> piece_bytes;
  std::optional<std::uint64_t> limit_bytes;
  std::optional<double> queue_wait_s;
  std::optional<std::int64_t> video_expires_in_s;
  std::optional<bool> video_whole_body;
  std::optional<std::int64_t> route_step_ms;

  static constexpr auto json =
      wire::record("SettingsSet", wire::field("piece_bytes", &SettingsSet::piece_bytes, wire::missing_absent),
                   wire::field("route_step_ms", &SettingsSet::route_step_ms, wire::missing_absent),
                   wire::field("limit_bytes", &SettingsSet::limit_bytes, wire::missing_absent),
                   wire::field("queue_wait_s", &SettingsSet::queue_wait_s, wire::missing_absent),
                   wire::field("video_expires_in_s", &SettingsSet::video_expires_in_s, wire::missing_absent),
                   wire::field("video_whole_body", &SettingsSet::video_whole_body, wire::missing_absent))
          .deny_unknown();
};

// Two fields have a lower bound: piece_bytes must be at least 1, while route_step_ms may be 0 but
// not negative. Both are checked before any setting is written, so the settings change together or
// not at all.
Reply settings_set(State& state, const Incoming& in) {
  auto ask = read_body<SettingsSet>(in);
  if (!ask) return ask.error();
  if (ask->piece_bytes && *ask->piece_bytes == 0) return error_reply(400, "piece_bytes must be at least 1");
  if (ask->route_step_ms && *ask->route_step_ms < 0) return error_reply(400, "route_step_ms must not be negative");
  Settings& settings = state.settings;
  if (ask->piece_bytes) settings.piece_bytes = *ask->piece_bytes;
  if (ask->limit_bytes) settings.limit_bytes = *ask->limit_bytes;
  if (ask->queue_wait_s) settings.queue_wait_s = *ask->queue_wait_s;
  if (ask->video_expires_in_s) settings.video_expires_in_s = *ask->video_expires_in_s;
  if (ask->video_whole_body) settings.video_whole_body = *ask->video_whole_body;
  if (ask->route_step_ms) settings.route_step_ms = *ask->route_step_ms;
  return json_reply(200, wire::Value::object());
}

struct RouteSet {
  // Must name a route that already exists; this request changes routes but never creates one.
  std::string route_id;
  std::optional<wire::Value> status;
  std::optional<wire::Value> stages;
  std::optional<std::string> video_url;

  static constexpr auto json =
      wire::record("RouteSet", wire::field("route_id", &RouteSet::route_id),
                   wire::field("status", &RouteSet::status, wire::missing_absent),
                   wire::field("stages", &RouteSet::stages, wire::missing_absent),
                   wire::field("video_url", &RouteSet::video_url, wire::missing_absent))
          .deny_unknown();
};

// Puts a route into a chosen state. The checks on status and stages come before the first change,
// so a good status with bad stages leaves the route untouched.
Reply route_set(State& state, const Incoming& in) {
  auto ask = read_body<RouteSet>(in);
  if (!ask) return ask.error();
  // The second half of the result is the route itself, null when there is none by that id.
  Route* route = state.route(ask->route_id).second;
  if (route == nullptr) return error_reply(404, fmt::format("no route {} was created", ask->route_id));
  if (ask->status) {
    // find is asked only of an object. {"is": "ready"} passes, while "ready" alone or {"is": 3} is
    // refused; the word itself is not checked against a list.
    const wire::Value* is = ask->status->is_object() ? ask->status->find("is") : nullptr;
    if (is == nullptr || !is->is_string()) return error_reply(400, "status must be an object with an \"is\" word");
  }
  if (ask->stages && !ask->stages->is_array()) return error_reply(400, "stages must be a list");
  // A set state stands until a request moves it.
  if (ask->status || ask->stages) {
    // Drops the states still to come and starts the time in the present state from now; otherwise
    // a planned state could replace the one set here. A request with only video_url skips this, so
    // the route goes on as planned.
    route->ahead.clear();
    route->since_ms = state.route_clock_ms();
  }
  if (ask->status) route->now.status = *ask->status;
  if (ask->stages) route->now.stages = *ask->stages;
  if (ask->video_url) route->video_url = *ask->video_url;
  return json_reply(200, wire::Value::object());
}

// Puts the route clock forward, so that a test sees a route move on
// without waiting for it.
struct ClockSet {
  // Required, in milliseconds, and relative: it is added to what earlier requests have put
  // forward.
  std::int64_t forward_ms = 0;
  static constexpr auto json =
      wire::record("ClockSet", wire::field("forward_ms", &ClockSet::forward_ms)).deny_unknown();
};

// Steps add up: two requests of 5000 put the clock 10 seconds ahead. 0 is accepted and simply
// reads the clock, as the answer holds the time after the change.
Reply clock_set(State& state, const Incoming& in) {
  auto ask = read_body<ClockSet>(in);
  if (!ask) return ask.error();
  if (ask->forward_ms < 0) return error_reply(400, "the route clock only goes forward");
  state.clock_forward_ms += ask->forward_ms;
  wire::Value body = wire::Value::object();
  body.insert("route_clock_ms", wire::Value(state.route_clock_ms()));
  return json_reply(200, body);
}

struct VideoTokenAsk {
  std::int64_t expires_in_s = 3600;  // 0 or less: already expired
  static constexpr auto json =
      wire::record("VideoTokenAsk", wire::field("expires_in_s", &VideoTokenAsk::expires_in_s, wire::defaulted))
          .deny_unknown();
};

// Makes a token and records when it expires, in seconds. With now at 1000, 3600 gives 4600, and -1
// gives 999, a time already past, so a test can get an expired token without waiting.
Reply video_token(State& state, const Incoming& in, std::int64_t now) {
  auto ask = read_body<VideoTokenAsk>(in);
  if (!ask) return ask.error();
  // 18 bytes are a multiple of three, so they encode to exactly 24 characters.
  const std::string token = random_token(18);
  const std::int64_t expires = now + ask->expires_in_s;
  state.video_tokens[token] = expires;
  wire::Value body = wire::Value::object();
  body.insert("token", wire::Value(token));
  body.insert("expires_at_s", wire::Value(expires));
  return json_reply(200, body);
}

// ---------------------------------------------------------------- update server

struct ReleaseSet {
  // The only field that must be there and not be empty. Of file and url exactly one is needed,
  // which release_set checks because the record can't express it.
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string file;  // a name under /updates/files/
  std::string signature;
  bool top_level = false;  // url and signature beside version, not under platforms
  std::optional<std::string> url;  // in place of the file's own address

  static constexpr auto json =
      wire::record("ReleaseSet", wire::field("version", &ReleaseSet::version),
                   wire::field("notes", &ReleaseSet::notes, wire::defaulted),
                   wire::field("pub_date", &ReleaseSet::pub_date, wire::defaulted),
                   wire::field("file", &ReleaseSet::file, wire::defaulted),
                   wire::field("signature", &ReleaseSet::signature, wire::defaulted),
                   wire::field("top_level", &ReleaseSet::top_level, wire::defaulted),
                   wire::field("url", &ReleaseSet::url, wire::missing_absent))
          .deny_unknown();
};

// Builds the whole manifest at once and puts it in place of the earlier release, so nothing of the
// old one remains. The file named need not have been uploaded yet: only its address is written.
Reply release_set(State& state, const Incoming& in) {
  auto ask = read_body<ReleaseSet>(in);
  if (!ask) return ask.error();
  if (ask->version.empty()) return error_reply(400, "version must not be empty");
  // Equal sides mean both or neither: with both given it is false == false, with none true ==
  // true. Just one of the two makes the sides differ and passes.
  if (ask->file.empty() == !ask->url) return error_reply(400, "give one of file and url");
  const std::string url = ask->url ? *ask->url : state.config.addresses.updates + "/updates/files/" + ask->file;
  wire::Value download = wire::Value::object();
  download.insert("url", wire::Value(url));
  download.insert("signature", wire::Value(ask->signature));
  wire::Value manifest = wire::Value::object();
  manifest.insert("version", wire::Value(ask->version));
  manifest.insert("notes", wire::Value(ask->notes));
  manifest.insert("pub_date", wire::Value(ask->pub_date));
  if (ask->top_level) {
    // Copies the address out of download, which is moved only in the other branch.
    manifest.insert("url", download.find("url") ? *download.find("url") : wire::Value());
    manifest.insert("signature", wire::Value(ask->signature));
  } else {
    wire::Value platforms = wire::Value::object();
    // The nested form offers a download for this one platform; a client that looks for another key
    // finds none.
    platforms.insert("linux-x86_64", std::move(download));
    manifest.insert("platforms", std::move(platforms));
  }
  state.release = Release{std::move(manifest)};
  // The answer is the stored manifest itself, so a test sees just what was built from its request.
  return json_reply(200, state.release->manifest);
}

struct UpdateFileSet {
  // Serves as the key in update_files and as the last part of the download address.
  std::string name;
  // The file is read during the request, so later changes to it on disk don't show in what is
  // served.
  std::optional<std::string> path;       // read now, whole
  std::optional<std::string> body_text;  // or the body as it is
  bool chunked = false;
  std::uint32_t chunk_bytes = 0;
  std::uint32_t pause_ms = 0;
  std::uint64_t padding_bytes = 0;

  static constexpr auto json =
      wire::record("UpdateFileSet", wire::field("name", &UpdateFileSet::name),
                   wire::field("path", &UpdateFileSet::path, wire::missing_absent),
                   wire::field("body_text", &UpdateFileSet::body_text, wire::missing_absent),
                   wire::field("chunked", &UpdateFileSet::chunked, wire::defaulted),
                   wire::field("chunk_bytes", &UpdateFileSet::chunk_bytes, wire::defaulted),
                   wire::field("pause_ms", &UpdateFileSet::pause_ms, wire::defaulted),
                   wire::field("padding_bytes", &UpdateFileSet::padding_bytes, wire::defaulted))
          .deny_unknown();
};

// Stores a file for the update server under a plain name, with its body taken from disk or from
// the request. An earlier file of that name is replaced.
Reply update_file_set(State& state, const Incoming& in) {
  auto ask = read_body<UpdateFileSet>(in);
  if (!ask) return ask.error();
  // Letters, digits, "-", "_" and "." only. With no slash allowed and no leading dot, "../x" and
  // ".hidden" are refused, and a name that passes fits into a URL without escaping.
  const auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  };
  if (ask->name.empty() || ask->name.front() == '.' || !std::all_of(ask->name.begin(), ask->name.end(), plain)) {
    return error_reply(400, fmt::format("name \"{}\" is not a plain file name", ask->name));
  }
  // Both or neither is refused. An empty body_text still counts as given, so an empty file can be
  // made.
  if (ask->path.has_value() == ask->body_text.has_value()) return error_reply(400, "give one of path and body_text");
  if (ask->pause_ms > 600'000) return error_reply(400, "pause_ms is at most 600000");
  // A pause without a chunk size is refused; a chunk size without a pause is fine.
  if (ask->pause_ms > 0 && ask->chunk_bytes == 0) return error_reply(400, "pause_ms needs chunk_bytes");
  if (ask->padding_bytes > kMaxPaddingBytes) {
    return error_reply(400, fmt::format("padding_bytes is at most {}", kMaxPaddingBytes));
  }
  // Filled by position, with the body left empty until its source is read below.
  UpdateFile file{{}, ask->chunked, ask->chunk_bytes, ask->pause_ms, ask->padding_bytes};
  if (ask->path) {
    std::ifstream stream(*ask->path, std::ios::binary);
    std::ostringstream whole;
    whole << stream.rdbuf();
    // Tests the input stream, not the string stream. Copying an empty file sets the fail bit on
    // whole alone, so an empty file is accepted, while one that can't be opened has already failed
    // in stream.
    if (!stream) return error_reply(400, fmt::format("{} cannot be read", *ask->path));
    file.body = whole.str();
  } else {
    file.body = *ask->body_text;
  }
  // Worked out before file is moved away on the next line. Padding counts too: a body of 90 bytes
  // with 10 of padding is reported as 100.
  const std::uint64_t size = file.padding_bytes + file.body.size();
  state.update_files[ask->name] = std::move(file);
  wire::Value body = wire::Value::object();
  body.insert("url", wire::Value(state.config.addresses.updates + "/updates/files/" + ask->name));
  body.insert("bytes", wire::Value(size));
  return json_reply(200, body);
}

}  // namespace

// Matches method and path exactly, so a trailing slash or another letter case is not found. A
// known path with the wrong method gets 405, anything else 404. The caller passes in now, which
// only the two token handlers use.
Reply answer_control(State& state, const Incoming& in, std::int64_t now) {
  const auto is = [&](std::string_view method, std::string_view path) {
    return in.method == method && in.path == path;
  };
  if (is("POST", "/script")) return script(state, in);
  if (is("DELETE", "/script")) {
    state.script.clear();
    return json_reply(200, wire::Value::object());
  }
  if (is("GET", "/log")) return json_reply(200, log_value(state));
  if (is("DELETE", "/log")) {
    state.log.clear();
    // The count is reset with the log, so the next test's highest number doesn't include puts from
    // before.
    state.most_puts_in_flight = 0;
    return json_reply(200, wire::Value::object());
  }
  if (is("POST", "/tokens")) return tokens(state, in, now);
  if (is("POST", "/signin-as")) return signin_as(state, in);
  if (is("POST", "/account")) return account_set(state, in);
  if (is("POST", "/lease")) return lease_set(state, in);
  if (is("POST", "/settings")) return settings_set(state, in);
  if (is("POST", "/route")) return route_set(state, in);
  if (is("POST", "/clock")) return clock_set(state, in);
  if (is("POST", "/video-token")) return video_token(state, in, now);
  if (is("POST", "/release")) return release_set(state, in);
  if (is("DELETE", "/release")) {
    // Leaves the uploaded update files in place; only the manifest goes.
    state.release.reset();
    return json_reply(200, wire::Value::object());
  }
  if (is("POST", "/update-file")) return update_file_set(state, in);
  // Has to name every path handled above: one left out would answer 404 instead of 405 to a wrong
  // method. A new path also needs the array's size raised.
  constexpr std::array<std::string_view, 12> paths = {"/script",   "/log",   "/tokens",      "/signin-as",
                                                      "/account",  "/lease", "/settings",    "/route",
                                                      "/clock", "/video-token", "/release", "/update-file"};
  for (const std::string_view path : paths) {
    // Slots not filled in the array would be empty views; skipping them keeps an empty request
    // path from matching one.
    if (!path.empty() && in.path == path) {
      return error_reply(405, fmt::format("{} does not take {}", path, in.method));
    }
  }
  // The list in this text is written by hand, so a new path must be added here as well.
  return error_reply(404, fmt::format("the control API has no {} (it has /script, /log, /tokens, /signin-as, "
                                      "/account, /lease, /settings, /route, /clock, /video-token, /release, /update-file)",
                                      in.path));
}

}  // namespace kestrun::services
