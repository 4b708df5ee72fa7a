#include "services/operations.hpp"

#include <algorithm>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "services/codec.hpp"

namespace kestrun::services {

namespace {

using wire::Value;

struct Ask {
  State& state;
  const std::string& sub;
  Account& account;
  const Value& request;
  std::int64_t now;
};

// A request that the directory cannot take as it stands.
struct Bad {
  Reply reply;
};

Reply ok(const Value& body) { return json_reply(200, body); }

Value object_of(std::initializer_list<std::pair<const char*, Value>> members) {
  Value out = Value::object();
  for (const auto& [key, value] : members) out.insert(key, value);
  return out;
}

Reply bad_request(const Ask& ask, std::string_view message) { return refusal(ask.state, 400, "bad_request", message); }

// The request's member as a text; refused as a bad request otherwise.
expected<std::string, Reply> text(const Ask& ask, std::string_view key) {
  const Value* value = ask.request.find(key);
  if (value == nullptr || !value->is_string()) {
    return unexpected(bad_request(ask, fmt::format("`{}` must be a text", key)));
  }
  return value->as_string();
}

const Value& member_or_null(const Value& object, std::string_view key) {
  static const Value null;
  const Value* value = object.is_object() ? object.find(key) : nullptr;
  return value != nullptr ? *value : null;
}

bool is_unsigned_below(const Value& value, std::uint64_t limit) {
  return value.kind() == Value::Kind::unsigned_integer && value.as_u64() < limit;
}

Value public_profile(const State& state, const std::string& sub) {
  Value profile = object_of({{"public_id", Value("p-" + sub)}});
  const auto found = state.accounts.find(sub);
  if (found == state.accounts.end()) return profile;
  const Account& account = found->second;
  if (account.handle) profile.insert("handle", Value(*account.handle));
  const std::string shown = !account.names.name.empty()
                                ? account.names.name
                                : (account.names.given_name + " " + account.names.family_name);
  if (shown != " ") profile.insert("display_name", Value(shown));
  return profile;
}

// ---------------------------------------------------------------- session

Reply session(Ask& ask) {
  if (const Value* friend_id = ask.request.find("join_friend"); friend_id != nullptr) {
    if (!friend_id->is_string()) return bad_request(ask, "`join_friend` must be a text");
    // No friend's ride is known here: nothing reports one.
    return refusal(ask.state, 404, "friend_not_riding",
                   fmt::format("{} is not riding now", friend_id->as_string()));
  }
  Value::Array roads;
  for (const RoadGrant& road : ask.state.config.roads) {
    roads.push_back(object_of({{"id", Value(road.id)},
                               {"name", Value(road.name)},
                               {"host", Value(road.host)},
                               {"port", Value(road.port)}}));
  }
  Value grant = object_of({{"ticket", Value(random_token(24))},
                           {"roads", Value(std::move(roads))},
                           {"client_download_url", Value(ask.state.config.addresses.directory + "/download")},
                           {"lease", Value(random_token(24))}});
  if (!ask.account.profile.is_null()) grant.insert("profile", ask.account.profile);
  return ok(grant);
}

// ---------------------------------------------------------------- progression and account

Reply progress_reply(Ask& ask) {
  Value::Array owned;
  for (const std::string& id : ask.account.owned) owned.push_back(Value(id));
  return ok(object_of({{"xp", Value(0)},
                       {"rider_level", Value(1)},
                       {"cols", Value(0)},
                       {"owned", Value(std::move(owned))}}));
}

Reply ride_earning(Ask& ask) {
  auto lease = text(ask, "lease");
  if (!lease) return lease.error();
  return ok(object_of({{"lease", Value(*lease)},
                       {"xp", Value(0)},
                       {"cols", Value(0)},
                       {"boost_xp", Value(0)},
                       {"ride_ons", Value(0)},
                       {"capped", Value(false)},
                       {"paused", Value(false)},
                       {"closed", Value(true)}}));
}

Reply purchase(Ask& ask) {
  auto item = text(ask, "item_id");
  if (!item) return item.error();
  auto purchase_id = text(ask, "purchase_id");
  if (!purchase_id) return purchase_id.error();
  // Items cost nothing here: a purchase only adds the item to what is owned.
  if (std::find(ask.account.owned.begin(), ask.account.owned.end(), *item) == ask.account.owned.end()) {
    ask.account.owned.push_back(*item);
  }
  Value::Array owned;
  for (const std::string& id : ask.account.owned) owned.push_back(Value(id));
  return ok(object_of({{"item_id", Value(*item)}, {"cols", Value(0)}, {"owned", Value(std::move(owned))}}));
}

Reply account_reply(Ask&) {
  // Readers take the flag at the top and under "account"; both are given.
  return ok(object_of({{"account", object_of({{"route_maker", Value(false)}})}, {"route_maker", Value(false)}}));
}

// ---------------------------------------------------------------- rides

// The summary keys a stored ride's listing cannot do without.
std::optional<std::string> ride_fault(const Value& ride) {
  if (!ride.is_object()) return std::string("`ride` must be an object");
  for (const char* key : {"uid", "name", "samples_gz"}) {
    if (!member_or_null(ride, key).is_string()) return fmt::format("`ride.{}` must be a text", key);
  }
  if (!member_or_null(ride, "started_at_unix_s").is_integer()) {
    return std::string("`ride.started_at_unix_s` must be an integer");
  }
  if (!is_unsigned_below(member_or_null(ride, "duration_s"), std::uint64_t{1} << 32)) {
    return std::string("`ride.duration_s` must be a whole number of seconds");
  }
  for (const char* key : {"distance_m", "elevation_gain_m"}) {
    if (!member_or_null(ride, key).is_number()) return fmt::format("`ride.{}` must be a number", key);
  }
  if (!member_or_null(ride, "blocks").is_array()) return std::string("`ride.blocks` must be an array");
  return std::nullopt;
}

// The listing of a ride: the summary without its blocks and samples, and
// what the directory knows of it.
Value ride_entry(const StoredRide& ride) {
  Value entry = ride.summary;
  entry.erase("blocks");
  entry.erase("samples_gz");
  entry.insert("sample_count", Value(0));
  entry.insert("uploaded_at_unix_s", Value(ride.uploaded_at));
  entry.insert("analysis", Value());
  return entry;
}

Reply rides_upload(Ask& ask) {
  const Value& ride = member_or_null(ask.request, "ride");
  if (auto fault = ride_fault(ride)) return refusal(ask.state, 400, "bad_ride", *fault);
  const std::string uid = member_or_null(ride, "uid").as_string();
  ask.account.rides[uid] = StoredRide{ride, ask.now};
  return ok(Value::object());
}

Reply rides_list(Ask& ask) {
  const Value& limit = member_or_null(ask.request, "limit");
  if (!is_unsigned_below(limit, std::uint64_t{1} << 32)) return bad_request(ask, "`limit` must be a whole number");
  const Value* before = ask.request.find("before");
  if (before != nullptr && !before->is_integer()) return bad_request(ask, "`before` must be an integer");
  std::vector<const StoredRide*> rides;
  for (const auto& [uid, ride] : ask.account.rides) {
    const std::int64_t started = member_or_null(ride.summary, "started_at_unix_s").as_i64();
    if (before == nullptr || started < before->as_i64()) rides.push_back(&ride);
  }
  // Newest first, as a history reads.
  std::stable_sort(rides.begin(), rides.end(), [](const StoredRide* a, const StoredRide* b) {
    return member_or_null(a->summary, "started_at_unix_s").as_i64() >
           member_or_null(b->summary, "started_at_unix_s").as_i64();
  });
  if (rides.size() > limit.as_u64()) rides.resize(limit.as_u64());
  Value::Array entries;
  for (const StoredRide* ride : rides) entries.push_back(ride_entry(*ride));
  return ok(object_of({{"rides", Value(std::move(entries))}}));
}

Reply rides_get(Ask& ask) {
  auto uid = text(ask, "uid");
  if (!uid) return uid.error();
  const auto found = ask.account.rides.find(*uid);
  if (found == ask.account.rides.end()) {
    return refusal(ask.state, 404, "unknown_ride", fmt::format("no ride {} is stored", *uid));
  }
  Value ride = ride_entry(found->second);
  ride.insert("blocks", member_or_null(found->second.summary, "blocks"));
  ride.insert("samples_gz", member_or_null(found->second.summary, "samples_gz"));
  return ok(ride);
}

Reply rides_delete(Ask& ask) {
  auto uid = text(ask, "uid");
  if (!uid) return uid.error();
  const bool deleted = ask.account.rides.erase(*uid) > 0;
  return ok(object_of({{"deleted", Value(deleted)}}));
}

Reply rides_import(Ask& ask) {
  auto name = text(ask, "file_name");
  if (!name) return name.error();
  auto file = text(ask, "file_b64");
  if (!file) return file.error();
  return ok(Value::object());
}

Reply rides_felt(Ask& ask) {
  auto uid = text(ask, "uid");
  if (!uid) return uid.error();
  auto felt = text(ask, "felt");
  if (!felt) return felt.error();
  if (!ask.account.rides.contains(*uid)) {
    return refusal(ask.state, 404, "unknown_ride", fmt::format("no ride {} is stored", *uid));
  }
  return ok(object_of({{"recomputed", Value(false)}}));
}

// ---------------------------------------------------------------- numbers, training, goals

Reply current_numbers(Ask& ask) { return ok(object_of({{"current", ask.account.numbers}})); }

bool is_number_source(const Value& value) {
  if (!value.is_string()) return false;
  const std::string& word = value.as_string();
  return word == "machine" || word == "rider" || word == "onboarding" || word == "test" || word == "estimate";
}

Reply numbers_set(Ask& ask) {
  const Value* ftp = ask.request.find("ftp_w");
  const Value* kg = ask.request.find("rider_kg");
  const Value& source = member_or_null(ask.request, "source");
  const Value& set_at = member_or_null(ask.request, "set_at");
  if ((ftp == nullptr) == (kg == nullptr)) return bad_request(ask, "give one of `ftp_w` and `rider_kg`");
  if (ftp != nullptr && !is_unsigned_below(*ftp, 65536)) return bad_request(ask, "`ftp_w` must be 0 to 65535");
  if (kg != nullptr && !kg->is_number()) return bad_request(ask, "`rider_kg` must be a number");
  if (!is_number_source(source)) return bad_request(ask, "`source` is not a number source word");
  if (!set_at.is_integer()) return bad_request(ask, "`set_at` must be an integer");
  Value& numbers = ask.account.numbers;
  // Of two values the one set later counts; an older change leaves it.
  const auto newer = [&](std::string_view key) {
    const Value& held = member_or_null(numbers, key);
    return !held.is_integer() || set_at.as_i64() >= held.as_i64();
  };
  if (ftp != nullptr && newer("ftp_set_at")) {
    numbers.insert("ftp_w", *ftp);
    numbers.insert("ftp_set_at", set_at);
    numbers.insert("ftp_source", source);
  }
  if (kg != nullptr && newer("rider_kg_set_at")) {
    numbers.insert("rider_kg", *kg);
    numbers.insert("rider_kg_set_at", set_at);
  }
  return current_numbers(ask);
}

Reply ftp_answer(Ask& ask) {
  if (!member_or_null(ask.request, "id").is_integer()) return bad_request(ask, "`id` must be an integer");
  auto answer = text(ask, "answer");
  if (!answer) return answer.error();
  if (*answer != "used" && *answer != "kept") return bad_request(ask, "`answer` is \"used\" or \"kept\"");
  // No offer is made here, so an answer changes nothing.
  return current_numbers(ask);
}

Reply goal(Ask& ask) {
  if (!ask.account.goal) {
    return ok(object_of({{"answered", Value(false)}, {"goal", Value()}, {"availability", Value()}}));
  }
  const HeldGoal& held = *ask.account.goal;
  return ok(object_of({{"answered", Value(true)},
                       {"goal", held.goal},
                       {"availability", held.availability},
                       {"answered_at", Value(held.answered_at)}}));
}

Reply goal_set(Ask& ask) {
  const Value* none = ask.request.find("none");
  const Value* given = ask.request.find("goal");
  const bool no_goal = none != nullptr && none->is_bool() && none->as_bool();
  if (!no_goal && given == nullptr) return bad_request(ask, "give `goal`, or `none`: true");
  HeldGoal held{no_goal ? Value() : *given, member_or_null(ask.request, "availability"),
                ask.now < 0 ? 0 : ask.now};
  ask.account.goal = held;
  return ok(object_of({{"answered_at", Value(held.answered_at)}, {"plan", Value()}}));
}

// ---------------------------------------------------------------- social and profile

Reply friends(Ask& ask) {
  return ok(object_of({{"me", public_profile(ask.state, ask.sub)},
                       {"friends", Value::array()},
                       {"incoming", Value::array()},
                       {"outgoing", Value::array()}}));
}

Reply friends_search(Ask& ask) {
  auto prefix = text(ask, "prefix");
  if (!prefix) return prefix.error();
  Value::Array results;
  for (const auto& [sub, account] : ask.state.accounts) {
    if (sub == ask.sub || !account.handle || !account.handle->starts_with(*prefix)) continue;
    results.push_back(object_of({{"profile", public_profile(ask.state, sub)}, {"requested", Value(false)}}));
  }
  return ok(object_of({{"results", Value(std::move(results))}}));
}

Reply friends_request(Ask& ask) {
  if (const Value* handle = ask.request.find("handle"); handle != nullptr && handle->is_string()) {
    for (const auto& [sub, account] : ask.state.accounts) {
      if (account.handle == handle->as_string() && sub != ask.sub) {
        return ok(object_of({{"outcome", Value("sent")}, {"profile", public_profile(ask.state, sub)}}));
      }
    }
    return refusal(ask.state, 404, "unknown_rider", fmt::format("no rider has the handle {}", handle->as_string()));
  }
  const Value& rider = member_or_null(ask.request, "rider");
  if (!member_or_null(rider, "host").is_string() || !member_or_null(rider, "road").is_string() ||
      !member_or_null(rider, "rider_id").is_integer()) {
    return bad_request(ask, "give `handle`, or `rider` with `host`, `road` and `rider_id`");
  }
  return refusal(ask.state, 404, "unknown_rider", "that rider is not known on that road");
}

Reply empty_after(Ask& ask, std::initializer_list<const char*> texts, const char* flag = nullptr) {
  for (const char* key : texts) {
    if (auto value = text(ask, key); !value) return value.error();
  }
  if (flag != nullptr && !member_or_null(ask.request, flag).is_bool()) {
    return bad_request(ask, fmt::format("`{}` must be true or false", flag));
  }
  return ok(Value::object());
}

Reply friends_handle(Ask& ask) {
  auto handle = text(ask, "handle");
  if (!handle) return handle.error();
  for (const auto& [sub, account] : ask.state.accounts) {
    if (sub != ask.sub && account.handle == *handle) {
      return refusal(ask.state, 409, "handle_taken", fmt::format("the handle {} is taken", *handle));
    }
  }
  ask.account.handle = *handle;
  return ok(object_of({{"me", public_profile(ask.state, ask.sub)}}));
}

Reply friends_invite(Ask& ask) {
  const std::string code = random_token(6);
  ask.state.invites[code] = ask.sub;
  return ok(object_of({{"code", Value(code)}, {"expires_at", Value(ask.now < 0 ? 0 : ask.now + 86400)}}));
}

Reply friends_redeem(Ask& ask) {
  auto code = text(ask, "code");
  if (!code) return code.error();
  const auto found = ask.state.invites.find(*code);
  if (found == ask.state.invites.end()) {
    return refusal(ask.state, 404, "unknown_code", "that invite code is not known");
  }
  const std::string inviter = found->second;
  const bool own = inviter == ask.sub;
  if (own) return refusal(ask.state, 400, "own_code", "that invite code is your own");
  return ok(object_of({{"outcome", Value("befriended")}, {"profile", public_profile(ask.state, inviter)}}));
}

Reply save_profile(Ask& ask) {
  Value profile = Value::object();
  for (const char* key : {"given_name", "family_name", "country"}) {
    auto value = text(ask, key);
    if (!value) return value.error();
    profile.insert(key, Value(*value));
  }
  ask.account.profile = profile;
  return ok(object_of({{"profile", profile}}));
}

Reply leaderboards(Ask& ask) {
  const auto window_word = [](const Value& value) {
    return value.is_string() && (value.as_string() == "season" || value.as_string() == "all");
  };
  const Value& window = member_or_null(ask.request, "window");
  if (const Value* road = ask.request.find("segments"); road != nullptr && road->is_string()) {
    std::string name = road->as_string();
    for (const RoadGrant& grant : ask.state.config.roads) {
      if (grant.id == road->as_string()) name = grant.name;
    }
    return ok(object_of({{"road", object_of({{"id", *road}, {"name", Value(name)}})},
                         {"segments", Value::array()}}));
  }
  Value board = object_of({{"top", Value::array()}, {"neighbourhood", Value::array()}});
  const Value& segment = member_or_null(ask.request, "segment");
  const Value& metric = member_or_null(ask.request, "metric");
  const bool is_metric = metric.is_string() && (metric.as_string() == "xp" || metric.as_string() == "distance" ||
                                                metric.as_string() == "climbing");
  if (!window_word(window) || (!segment.is_string() && !is_metric)) {
    return bad_request(ask, "the query is {segments}, {segment, window} or {metric, window}");
  }
  board.insert("window", object_of({{"kind", window}, {"id", window}}));
  if (segment.is_string()) {
    board.insert("segment", segment);
  } else {
    board.insert("metric", metric);
  }
  return ok(board);
}

// ---------------------------------------------------------------- linking and filmed routes

Reply authorize_link(Ask& ask, std::string_view service) {
  return ok(object_of({{"authorize_url", Value(fmt::format("{}/link/{}", ask.state.config.addresses.directory,
                                                           service))}}));
}

// No route is ever made here; a route named is answered in the one state
// that says nothing of it.
Reply route_view(Ask& ask) {
  auto route = text(ask, "route_id");
  if (!route) return route.error();
  return ok(object_of({{"route", object_of({{"route_id", Value(*route)},
                                            {"status", object_of({{"is", Value("unknown")}})}})}}));
}

Reply route_update(Ask& ask) {
  if (!member_or_null(ask.request, "recipe").is_object()) return bad_request(ask, "`recipe` must be an object");
  return route_view(ask);
}

Reply route_video(Ask& ask) {
  auto route = text(ask, "route_id");
  if (!route) return route.error();
  return ok(object_of({{"url", Value(fmt::format("{}/filmed/video/{}", ask.state.config.addresses.directory,
                                                 form_escape(*route)))},
                       {"expires_at_s", Value(ask.now < 0 ? 0 : ask.now + 3600)}}));
}

using Operation = std::function<Reply(Ask&)>;

const std::map<std::string, Operation, std::less<>>& operations() {
  static const std::map<std::string, Operation, std::less<>> table = {
      {"session", session},
      {"items", [](Ask&) { return ok(object_of({{"items", Value::array()}})); }},
      {"ride", ride_earning},
      {"progress", progress_reply},
      {"items/purchase", purchase},
      {"account", account_reply},
      {"rides/upload", rides_upload},
      {"rides/list", rides_list},
      {"rides/get", rides_get},
      {"rides/delete", rides_delete},
      {"rides/import", rides_import},
      {"rides/felt", rides_felt},
      {"ftp/pending", [](Ask&) { return ok(Value::object()); }},
      {"today", [](Ask& ask) {
         const Value& adjust = member_or_null(ask.request, "adjust");
         if (!adjust.is_null() && !adjust.is_string()) return bad_request(ask, "`adjust` must be a text or null");
         return ok(Value::object());
       }},
      {"levels", [](Ask&) { return ok(object_of({{"levels", Value::object()}})); }},
      {"ftp/answer", ftp_answer},
      {"plan", [](Ask&) { return ok(Value::object()); }},
      {"goal", goal},
      {"goal/set", goal_set},
      {"numbers", current_numbers},
      {"numbers/set", numbers_set},
      {"presence/hub", [](Ask& ask) { return empty_after(ask, {"name"}); }},
      {"friends", friends},
      {"friends/search", friends_search},
      {"friends/request", friends_request},
      {"friends/respond", [](Ask& ask) { return empty_after(ask, {"public_id"}, "accept"); }},
      {"friends/remove", [](Ask& ask) { return empty_after(ask, {"public_id"}); }},
      {"friends/handle", friends_handle},
      {"friends/invite", friends_invite},
      {"friends/redeem", friends_redeem},
      {"profile", save_profile},
      {"leaderboards", leaderboards},
      {"garmin", [](Ask&) { return ok(Value::object()); }},
      {"garmin/link", [](Ask& ask) { return authorize_link(ask, "garmin"); }},
      {"garmin/unlink", [](Ask&) { return ok(Value::object()); }},
      {"strava", [](Ask&) { return ok(Value::object()); }},
      {"strava/link", [](Ask& ask) { return authorize_link(ask, "strava"); }},
      {"strava/unlink", [](Ask&) { return ok(Value::object()); }},
      {"filmed/list", [](Ask&) { return ok(object_of({{"routes", Value::array()}})); }},
      {"filmed/get", route_view},
      {"filmed/process", route_view},
      {"filmed/stop", route_view},
      {"filmed/submit", route_view},
      {"filmed/update", route_update},
      {"filmed/video", route_video},
  };
  return table;
}

}  // namespace

Reply answer_operation(State& state, const std::string& sub, const std::string& operation,
                       const wire::Value& request, std::int64_t now) {
  const auto& table = operations();
  const auto found = table.find(operation);
  if (found == table.end()) {
    return refusal(state, 404, "unknown_operation", fmt::format("the directory has no operation {}", operation));
  }
  Ask ask{state, sub, state.account(sub), request, now};
  return found->second(ask);
}

}  // namespace kestrun::services
