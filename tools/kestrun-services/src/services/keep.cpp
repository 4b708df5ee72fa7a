/*
 * Turns the run's state into one JSON value and back, and puts that value on disk together with
 * the bytes of uploaded footage. The writers (route_value, account_value, kept_value) and the
 * readers (route_of, account_of, restore_kept) mirror each other, so a member added on one side
 * needs its twin on the other. Reading goes through a Reader that holds on to the first fault and
 * carries on with default values, so a result counts for nothing until the error has been looked
 * at. Loading fills a copy of the state and swaps it in at the end; saving writes the pieces
 * before the JSON.
 */
#include "services/keep.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "kestrun/wire/state_file.hpp"
#include "kestrun/wire/text.hpp"
#include "kestrun/wire/write.hpp"

namespace kestrun::services {

namespace {

using wire::Value;

// Null means an unset text. The member is written all the same, because the reader takes an absent
// member for an error and a null one for unset.
Value text_or_null(const std::optional<std::string>& text) { return text ? Value(*text) : Value(nullptr); }

// Pairs with state_of, which refuses a status that is not an object and stages that are not an
// array.
Value state_value(const RouteState& state) {
  Value out = Value::object();
  out.insert("status", state.status);
  out.insert("stages", state.stages);
  return out;
}

// A filmed route as it stands; its pieces' bytes are kept in files of
// their own (save_kept), only their sizes here.
Value route_value(const Route& route) {
  // The route's id is not written here: it is the key under which account_value inserts this
  // value, and route_of takes it back from that key.
  Value out = Value::object();
  out.insert("name", Value(route.name));
  out.insert("recipe", route.recipe);
  out.insert("created_at", Value(route.created_at));
  Value parts = Value::array();
  for (const UploadPart& part : route.parts) {
    Value kept = Value::object();
    kept.insert("bytes", Value(part.bytes));
    kept.insert("sha256", Value(part.sha256));
    kept.insert("pieces", Value(part.pieces));
    kept.insert("reused", Value(part.reused));
    kept.insert("confirmed", Value(part.confirmed));
    Value stored = Value::object();
    // JSON keys are texts, so piece 12 with 5000 bytes becomes "12": 5000. load_kept holds the
    // piece's file to this size.
    for (const auto& [number, piece] : part.stored) stored.insert(std::to_string(number), Value(piece.size()));
    kept.insert("stored", std::move(stored));
    parts.push_back(std::move(kept));
  }
  out.insert("parts", std::move(parts));
  out.insert("piece_bytes", Value(route.piece_bytes));
  out.insert("piece_key", Value(route.piece_key));
  out.insert("now", state_value(route.now));
  // The states still ahead are written along with since_ms, so that a route in the middle of its
  // steps can go on with them after a restart.
  Value ahead = Value::array();
  for (const RouteState& state : route.ahead) ahead.push_back(state_value(state));
  out.insert("ahead", std::move(ahead));
  out.insert("since_ms", Value(route.since_ms));
  out.insert("version", Value(route.version));
  out.insert("video_url", text_or_null(route.video_url));
  out.insert("package_folder", route.package_folder ? Value(route.package_folder->string()) : Value(nullptr));
  return out;
}

// Leases, purchase outcomes, ride imports, sets, feat progress and the answered FTP offer are not
// written, so a loaded account starts with their defaults. The catalogue is left out as well;
// restore_kept takes it from the configuration.
Value account_value(const Account& account) {
  Value out = Value::object();
  Value names = Value::object();
  names.insert("given_name", Value(account.names.given_name));
  names.insert("family_name", Value(account.names.family_name));
  names.insert("name", Value(account.names.name));
  out.insert("names", std::move(names));
  Value rides = Value::object();
  for (const auto& [uid, ride] : account.rides) {
    Value kept = Value::object();
    kept.insert("summary", ride.summary);
    kept.insert("uploaded_at", Value(ride.uploaded_at));
    rides.insert(uid, std::move(kept));
  }
  out.insert("rides", std::move(rides));
  out.insert("numbers", account.numbers);
  if (account.goal) {
    Value goal = Value::object();
    goal.insert("goal", account.goal->goal);
    goal.insert("availability", account.goal->availability);
    goal.insert("answered_at", Value(account.goal->answered_at));
    out.insert("goal", std::move(goal));
  } else {
    out.insert("goal", Value(nullptr));
  }
  out.insert("profile", account.profile);
  out.insert("handle", text_or_null(account.handle));
  Value owned = Value::array();
  for (const std::string& item : account.owned) owned.push_back(Value(item));
  out.insert("owned", std::move(owned));
  out.insert("route_maker", Value(account.route_maker));
  Value routes = Value::object();
  for (const auto& [id, route] : account.routes) routes.insert(id, route_value(route));
  out.insert("routes", std::move(routes));
  out.insert("xp", Value(account.xp));
  out.insert("cols", Value(account.cols));
  return out;
}

// Readers that name the member they refuse.
struct Reader {
  std::string where;
  // Empty as long as nothing has failed. The first fault stays and later ones are dropped, so the
  // message names the earliest.
  std::string error;

  // Takes the kind test as a pointer to a Value method, so that text, integer and flag share one
  // lookup. A value that is no object counts as one without the member, which lets a read go on
  // below a part that was itself wrong.
  const Value* member(const Value& object, std::string_view key, bool (Value::*is)() const noexcept) {
    const Value* found = object.is_object() ? object.find(key) : nullptr;
    if (found == nullptr || !((*found).*is)()) {
      if (error.empty()) error = fmt::format("{}.{} is missing or of the wrong kind", where, key);
      return nullptr;
    }
    return found;
  }
  // Gives an empty text on a fault, as integer gives 0 and flag gives false. Such a result looks
  // like a real value, so callers have to ask `error` before they use it.
  std::string text(const Value& object, std::string_view key) {
    const Value* found = member(object, key, &Value::is_string);
    return found ? found->as_string() : std::string();
  }
  std::int64_t integer(const Value& object, std::string_view key) {
    const Value* found = member(object, key, &Value::is_integer);
    return found ? found->as_i64() : 0;
  }
  // Asks for the unsigned kind rather than is_integer, so a negative number is refused here, while
  // `integer` hands out signed values.
  std::uint64_t whole(const Value& object, std::string_view key) {
    const Value* found = object.is_object() ? object.find(key) : nullptr;
    if (found == nullptr || found->kind() != Value::Kind::unsigned_integer) {
      if (error.empty()) error = fmt::format("{}.{} is missing or not a whole number", where, key);
      return 0;
    }
    return found->as_u64();
  }
  bool flag(const Value& object, std::string_view key) {
    const Value* found = member(object, key, &Value::is_bool);
    return found ? found->as_bool() : false;
  }
  // The member must be there but may be of any kind, null included. Callers tell null from the
  // other kinds themselves, as account_of does with the goal.
  Value any(const Value& object, std::string_view key) {
    const Value* found = object.is_object() ? object.find(key) : nullptr;
    if (found == nullptr && error.empty()) error = fmt::format("{}.{} is missing", where, key);
    return found ? *found : Value(nullptr);
  }
};

// The kinds are tested just while no error is set: after a failed lookup the members are null, and
// the test would put a second, less exact message in place of the first.
RouteState state_of(const Value& value, Reader& r) {
  RouteState state;
  state.status = r.any(value, "status");
  state.stages = r.any(value, "stages");
  if (r.error.empty() && (!state.status.is_object() || !state.stages.is_array())) {
    r.error = r.where + " holds a state that is not a status with its stages";
  }
  return state;
}

// Reads on after a fault and then returns a half-filled route. account_of passes the fault up, and
// restore_kept drops what it has built.
Route route_of(const std::string& id, const Value& value, Reader& r) {
  Route route;
  route.id = id;
  route.name = r.text(value, "name");
  route.recipe = r.any(value, "recipe");
  route.created_at = r.integer(value, "created_at");
  if (const Value* parts = r.member(value, "parts", &Value::is_array)) {
    for (const Value& kept : parts->as_array()) {
      UploadPart part;
      part.bytes = r.whole(kept, "bytes");
      part.sha256 = r.text(kept, "sha256");
      part.pieces = static_cast<std::uint32_t>(r.whole(kept, "pieces"));
      part.reused = r.flag(kept, "reused");
      part.confirmed = r.flag(kept, "confirmed");
      if (const Value* stored = r.member(kept, "stored", &Value::is_object)) {
        // The bytes come from the pieces' files; a size holds the place.
        for (const auto& [number, size] : stored->as_object()) {
          // Keys are held to decimal digits before std::stoul sees them, since stoul would also
          // take a sign or leading spaces and stop quietly at the first other character.
          if (size.kind() != Value::Kind::unsigned_integer || number.empty() ||
              number.find_first_not_of("0123456789") != std::string::npos) {
            if (r.error.empty()) r.error = r.where + " holds a stored piece that is not a number with its size";
            continue;
          }
          // The text is filled with zero bytes up to the kept size. load_kept compares the file's
          // length with it and then puts the real bytes in; restore_kept alone leaves the zeros.
          part.stored[static_cast<std::uint32_t>(std::stoul(number))] = std::string(size.as_u64(), '\0');
        }
      }
      route.parts.push_back(std::move(part));
    }
  }
  route.piece_bytes = r.whole(value, "piece_bytes");
  route.piece_key = r.text(value, "piece_key");
  // When `now` is missing, any() has set the error and hands state_of a null, whose own lookups
  // then fail without changing the message.
  route.now = state_of(r.any(value, "now"), r);
  if (const Value* ahead = r.member(value, "ahead", &Value::is_array)) {
    for (const Value& state : ahead->as_array()) route.ahead.push_back(state_of(state, r));
  }
  route.since_ms = r.integer(value, "since_ms");
  route.version = static_cast<std::uint32_t>(r.whole(value, "version"));
  const Value video_url = r.any(value, "video_url");
  // A null, which route_value writes for a route without a video_url, leaves the field unset;
  // package_folder below is read the same way.
  if (video_url.is_string()) route.video_url = video_url.as_string();
  const Value folder = r.any(value, "package_folder");
  if (folder.is_string()) route.package_folder = std::filesystem::path(folder.as_string());
  return route;
}

// Members read through `r` must be in the file. Those looked up with value.find further down may
// be absent and then keep the account's default, which is how files without them go on loading.
Account account_of(const Value& value, Reader& r) {
  Account account;
  if (const Value* names = r.member(value, "names", &Value::is_object)) {
    account.names = Names{r.text(*names, "given_name"), r.text(*names, "family_name"), r.text(*names, "name")};
  }
  if (const Value* rides = r.member(value, "rides", &Value::is_object)) {
    for (const auto& [uid, ride] : rides->as_object()) {
      account.rides[uid] = StoredRide{r.any(ride, "summary"), r.integer(ride, "uploaded_at")};
    }
  }
  account.numbers = r.any(value, "numbers");
  // any() reports an absent goal and gives null. The null test in the else branch keeps that
  // message and lets a written null mean that no goal is set.
  const Value goal = r.any(value, "goal");
  if (goal.is_object()) {
    account.goal = HeldGoal{r.any(goal, "goal"), r.any(goal, "availability"), r.integer(goal, "answered_at")};
  } else if (!goal.is_null() && r.error.empty()) {
    r.error = r.where + ".goal is neither an object nor null";
  }
  account.profile = r.any(value, "profile");
  const Value handle = r.any(value, "handle");
  if (handle.is_string()) account.handle = handle.as_string();
  if (const Value* owned = r.member(value, "owned", &Value::is_array)) {
    for (const Value& item : owned->as_array()) {
      if (!item.is_string()) {
        if (r.error.empty()) r.error = r.where + ".owned holds something other than a text";
        break;
      }
      account.owned.push_back(item.as_string());
    }
  }
  // Kept since filmed routes were: a file from before has neither.
  if (const Value* maker = value.find("route_maker")) {
    if (!maker->is_bool() && r.error.empty()) r.error = r.where + ".route_maker is not true or false";
    account.route_maker = maker->is_bool() && maker->as_bool();
  }
  if (const Value* routes = value.find("routes")) {
    if (!routes->is_object()) {
      if (r.error.empty()) r.error = r.where + ".routes is not an object";
    } else {
      for (const auto& [id, kept] : routes->as_object()) {
        // A reader of its own puts the route's id into the message instead of the account's key.
        // Its first fault goes up to `r` if that has none yet.
        Reader inner{fmt::format("the kept route \"{}\"", id), {}};
        account.routes.emplace(id, route_of(id, kept, inner));
        if (!inner.error.empty() && r.error.empty()) r.error = inner.error;
      }
    }
  }
  // Kept since the earning came in; a keep written before has none.
  for (auto [key, held] : {std::pair{"xp", &account.xp}, std::pair{"cols", &account.cols}}) {
    const Value* found = value.find(key);
    if (found == nullptr) continue;
    if (found->kind() != Value::Kind::unsigned_integer) {
      if (r.error.empty()) r.error = fmt::format("{}.{} is not a whole number of at least 0", r.where, key);
      continue;
    }
    *held = found->as_u64();
  }
  return account;
}

}  // namespace

// Builds the value in memory and leaves the disk alone. The pieces' bytes are not in it, so
// save_kept has to write them beside it.
Value kept_value(const State& state) {
  Value out = Value::object();
  out.insert("format_version", Value(1));
  Value accounts = Value::object();
  for (const auto& [sub, account] : state.accounts) accounts.insert(sub, account_value(account));
  out.insert("accounts", std::move(accounts));
  Value refresh = Value::object();
  for (const auto& [token, issued] : state.refresh_tokens) {
    Value item = Value::object();
    item.insert("sub", Value(issued.sub));
    item.insert("client_id", Value(issued.client_id));
    refresh.insert(token, std::move(item));
  }
  out.insert("refresh_tokens", std::move(refresh));
  Value invites = Value::object();
  for (const auto& [code, sub] : state.invites) invites.insert(code, Value(sub));
  out.insert("invites", std::move(invites));
  Value id_tokens = Value::object();
  for (const auto& [token, issued] : state.id_tokens) {
    Value item = Value::object();
    item.insert("sub", Value(issued.sub));
    item.insert("exp", Value(issued.exp));
    id_tokens.insert(token, std::move(item));
  }
  out.insert("id_tokens", std::move(id_tokens));
  out.insert("route_count", Value(state.route_count));
  out.insert("clock_forward_ms", Value(state.clock_forward_ms));
  return out;
}

// Everything is first read into local maps, and `state` is written to below the error check. A new
// kept part has to follow that order, or a faulty file would leave the state half replaced.
expected<void, std::string> restore_kept(State& state, const Value& kept) {
  Reader r{"the kept state", {}};
  std::map<std::string, Account> accounts;
  std::map<std::string, IssuedRefresh> refresh_tokens;
  std::map<std::string, std::string> invites;
  if (const Value* found = r.member(kept, "accounts", &Value::is_object)) {
    for (const auto& [sub, value] : found->as_object()) {
      Reader inner{fmt::format("the kept account \"{}\"", sub), {}};
      accounts[sub] = account_of(value, inner);
      if (!inner.error.empty() && r.error.empty()) r.error = inner.error;
    }
  }
  if (const Value* found = r.member(kept, "refresh_tokens", &Value::is_object)) {
    for (const auto& [token, value] : found->as_object()) {
      // The name leaves out the token, unlike the account's reader, which gives its key, so the
      // token does not end up in the message.
      Reader inner{"a kept refresh token", {}};
      refresh_tokens[token] = IssuedRefresh{inner.text(value, "sub"), inner.text(value, "client_id")};
      if (!inner.error.empty() && r.error.empty()) r.error = inner.error;
    }
  }
  if (const Value* found = r.member(kept, "invites", &Value::is_object)) {
    for (const auto& [code, value] : found->as_object()) {
      if (!value.is_string()) {
        if (r.error.empty()) r.error = "the kept invite \"" + code + "\" names no account";
        continue;
      }
      invites[code] = value.as_string();
    }
  }
  // Kept since filmed routes were; a file from before has none of these.
  std::map<std::string, IssuedIdToken> id_tokens;
  // Looked up without the reader, so that absence is no error. An absent id_tokens still empties
  // state.id_tokens below, whereas an absent route_count or clock_forward_ms leaves the state's
  // own value.
  if (const Value* found = kept.is_object() ? kept.find("id_tokens") : nullptr) {
    if (!found->is_object() && r.error.empty()) r.error = "the kept state.id_tokens is not an object";
    if (found->is_object()) {
      for (const auto& [token, value] : found->as_object()) {
        Reader inner{"a kept ID token", {}};
        id_tokens[token] = IssuedIdToken{inner.text(value, "sub"), inner.integer(value, "exp")};
        if (!inner.error.empty() && r.error.empty()) r.error = inner.error;
      }
    }
  }
  const Value* count = kept.is_object() ? kept.find("route_count") : nullptr;
  const Value* forward = kept.is_object() ? kept.find("clock_forward_ms") : nullptr;
  if (count != nullptr && count->kind() != Value::Kind::unsigned_integer && r.error.empty()) {
    r.error = "the kept state.route_count is not a whole number";
  }
  if (forward != nullptr && !forward->is_integer() && r.error.empty()) {
    r.error = "the kept state.clock_forward_ms is not a number of milliseconds";
  }
  if (!r.error.empty()) return unexpected(r.error);
  // The catalogue is the run's own, never kept.
  for (auto& [sub, account] : accounts) {
    // The catalogue is set first because own_starters is handed it on the next line.
    account.catalogue = state.config.starting_catalogue;
    own_starters(account.owned, account.catalogue);
  }
  state.accounts = std::move(accounts);
  state.refresh_tokens = std::move(refresh_tokens);
  state.invites = std::move(invites);
  state.id_tokens = std::move(id_tokens);
  if (count != nullptr) state.route_count = count->as_u64();
  if (forward != nullptr) state.clock_forward_ms = forward->as_i64();
  return {};
}

namespace {

// Where the bytes of the filmed routes' pieces are kept: a folder beside
// the kept state, a file a piece.
std::filesystem::path pieces_folder(const std::filesystem::path& kept) {
  // Operator += joins the text without a separator: keep.json gives keep.json.pieces beside the
  // file, where /= would give a path below it.
  std::filesystem::path folder = kept;
  folder += ".pieces";
  return folder;
}

// `part` is counted from 1, as in the upload URLs, so piece 2 of the first part of r-3 lies at
// r-3/1/2 under the folder. Saving and loading both take the path from here and so agree on it.
std::filesystem::path piece_file(const std::filesystem::path& folder, const std::string& route, std::size_t part,
                                 std::uint32_t number) {
  return folder / route / std::to_string(part) / std::to_string(number);
}

}  // namespace

expected<void, std::string> load_kept(State& state, const std::filesystem::path& path) {
  auto kept = wire::read_versioned_object(path);
  if (!kept) {
    const wire::LoadFailure& failure = kept.error();
    switch (failure.kind) {
      case wire::LoadFailure::Kind::missing: return {};
      case wire::LoadFailure::Kind::unreadable:
      case wire::LoadFailure::Kind::corrupt:
        return unexpected(fmt::format("the kept state {} does not read: {}", path.string(), failure.error));
      case wire::LoadFailure::Kind::other_format:
        return unexpected(fmt::format("the kept state {} is not of format_version 1", path.string()));
    }
  }
  // restore_kept leaves its target whole when it fails, but the pieces are read after it has
  // succeeded. Working on a copy keeps `state` as it was when a piece then turns out to be
  // missing.
  State trial = state;
  if (auto restored = restore_kept(trial, *kept); !restored) {
    return unexpected(fmt::format("{} ({})", restored.error(), path.string()));
  }
  const std::filesystem::path folder = pieces_folder(path);
  for (auto& [sub, account] : trial.accounts) {
    for (auto& [id, route] : account.routes) {
      for (std::size_t i = 0; i < route.parts.size(); ++i) {
        for (auto& [number, bytes] : route.parts[i].stored) {
          const std::filesystem::path file = piece_file(folder, id, i + 1, number);
          std::ifstream in(file, std::ios::binary);
          std::ostringstream whole;
          whole << in.rdbuf();
          // Testing the stream catches a file that did not open even where the kept size is 0 and
          // the two sizes would agree. The length test catches a file that was cut short.
          if (!in || whole.str().size() != bytes.size()) {
            return unexpected(fmt::format("the kept piece {} is missing or of another size", file.string()));
          }
          bytes = whole.str();
        }
      }
    }
  }
  state = std::move(trial);
  return {};
}

expected<void, std::string> save_kept(const State& state, const std::filesystem::path& path) {
  // A piece is written once, when it is first kept.
  const std::filesystem::path folder = pieces_folder(path);
  // The pieces go first. If one fails, the function returns before the JSON is replaced, so the
  // JSON on disk does not come to list a piece that could not be written.
  for (const auto& [sub, account] : state.accounts) {
    for (const auto& [id, route] : account.routes) {
      for (std::size_t i = 0; i < route.parts.size(); ++i) {
        for (const auto& [number, bytes] : route.parts[i].stored) {
          const std::filesystem::path file = piece_file(folder, id, i + 1, number);
          std::error_code error;
          // On failure file_size returns the largest uintmax_t value and sets `error`, so a
          // missing file is not skipped. A file that has the size already is left alone without
          // being read.
          if (std::filesystem::file_size(file, error) == bytes.size() && !error) continue;
          std::filesystem::create_directories(file.parent_path(), error);
          // Mode 0600 gives read and write to the owner alone. The JSON below gets the same mode,
          // as it holds the refresh tokens and the routes' piece keys.
          if (auto written = wire::write_atomically(file, bytes, 0600); !written) {
            return unexpected(fmt::format("the kept piece {} could not be written: {}", file.string(),
                                          written.error().text()));
          }
        }
      }
    }
  }
  auto written = wire::write_atomically(path, wire::to_json_text(kept_value(state), wire::Layout::file) + "\n", 0600);
  if (!written) return unexpected(fmt::format("the kept state {} could not be written: {}", path.string(),
                                              written.error().text()));
  return {};
}

}  // namespace kestrun::services
