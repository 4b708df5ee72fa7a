/*
 * Answers a rider's operations: a table maps an operation's name to a handler, and
 * answer_operation looks the name up, bundles the request with the rider's account in an Ask and
 * calls the handler. Handlers turn down a bad request with a refusal; otherwise they read or
 * change the account and the shared state in place and answer with JSON. Much of the training data
 * is computed from fixed numbers and the current time. Filmed routes are small state machines:
 * move_to sets a state and the ones ahead of it, and catch_up advances them by the route clock
 * when a route is read or acted on.
 */
#include "services/operations.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "services/codec.hpp"
#include "services/earning.hpp"

namespace kestrun::services {

namespace {

using wire::Value;

// What a handler gets to work with. `account` is the one that belongs to `sub`, held by reference,
// so changes land in the state itself. An Ask must not outlive the call it was made for.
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

// An initializer list hands out const elements, so the values are copied into the object; a
// std::move at the call saves just the copy into the list.
Value object_of(std::initializer_list<std::pair<const char*, Value>> members) {
  Value out = Value::object();
  for (const auto& [key, value] : members) out.insert(key, value);
  return out;
}

Reply bad_request(const Ask& ask, std::string_view message) { return refusal(ask.state, 400, "bad_request", message); }

// The request's member as a text; refused as a bad request otherwise.
expected<std::string, Reply> text(const Ask& ask, std::string_view key) {
  // Calls find on the request without asking its kind, so the request has to be an object by the
  // time a handler runs. The refusal travels as the error, and handlers return it as it is.
  const Value* value = ask.request.find(key);
  if (value == nullptr || !value->is_string()) {
    return unexpected(bad_request(ask, fmt::format("`{}` must be a text", key)));
  }
  return value->as_string();
}

// Gives a shared static null where the member is absent or `object` is no object, so lookups can
// be chained and tested by kind without a pointer check. Otherwise the reference points into
// `object` and lives no longer than it does.
const Value& member_or_null(const Value& object, std::string_view key) {
  static const Value null;
  const Value* value = object.is_object() ? object.find(key) : nullptr;
  return value != nullptr ? *value : null;
}

// With a limit of 65536 or 2^32 this tests that the number fits 16 or 32 bits. Negative numbers
// already fail on the kind.
bool is_unsigned_below(const Value& value, std::uint64_t limit) {
  return value.kind() == Value::Kind::unsigned_integer && value.as_u64() < limit;
}

// A sub without an account still gets a profile, with the public_id alone.
Value public_profile(const State& state, const std::string& sub) {
  Value profile = object_of({{"public_id", Value("p-" + sub)}});
  const auto found = state.accounts.find(sub);
  if (found == state.accounts.end()) return profile;
  const Account& account = found->second;
  if (account.handle) profile.insert("handle", Value(*account.handle));
  const std::string shown = !account.names.name.empty()
                                ? account.names.name
                                : (account.names.given_name + " " + account.names.family_name);
  // With neither name set the join is a single space, which means that there is no name, so
  // display_name is left out.
  if (shown != " ") profile.insert("display_name", Value(shown));
  return profile;
}

// ---------------------------------------------------------------- session

Reply session(Ask& ask) {
  // Answered before a lease is made, so a refused join leaves no lease behind in the account.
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
  const std::string lease = random_token(24);
  // The lease gets its own copy of the account's session_lease, so counting the asks on one ride
  // does not use up the script of the next. `granted` refers to the copy in the map.
  LeaseScript& granted = ask.account.leases[lease] = ask.account.session_lease;
  // Decides how ride_earning closes this lease: by the ride's upload when rides earn, or by the
  // number of asks when the lease was scripted, even if rides earn.
  granted.by_ride = ask.state.config.earn_rides && !ask.account.session_lease_scripted;
  Value grant = object_of({{"ticket", Value(random_token(24))},
                           {"roads", Value(std::move(roads))},
                           {"client_download_url", Value(ask.state.config.addresses.directory + "/download")},
                           {"lease", Value(lease)}});
  if (!ask.account.profile.is_null()) grant.insert("profile", ask.account.profile);
  return ok(grant);
}

// ---------------------------------------------------------------- progression and account

std::uint64_t xp_for_level(std::uint64_t level) {
  // The clamp keeps level - 1 from wrapping at level 0 and holds the scale to 50 levels. Level 1
  // starts at 0 xp, level 2 at 500 * 2 * 1 = 1000, level 3 at 3000 and level 50 at 1,225,000.
  level = std::clamp<std::uint64_t>(level, 1, 50);
  return 500 * level * (level - 1);
}

// Starts at the top level and steps down until the xp reach that level's threshold. With 2500 xp
// it passes level 3 (3000) and stops at level 2 (1000).
std::uint64_t level_for_xp(std::uint64_t xp) {
  std::uint64_t level = 50;
  while (level > 1 && xp < xp_for_level(level)) --level;
  return level;
}

Value owned_value(const Account& account) {
  Value::Array owned;
  for (const std::string& id : account.owned) owned.push_back(Value(id));
  return Value(std::move(owned));
}

Reply progress_reply(Ask& ask) {
  const Account& account = ask.account;
  const std::uint64_t level = level_for_xp(account.xp);
  Value progress = object_of({{"xp", Value(account.xp)}, {"rider_level", Value(level)}});
  // Level 50 has no next threshold: xp_for_level would clamp 51 back to 50, and the unsigned
  // subtraction could wrap. With 2500 xp at level 2 the member is 3000 - 2500 = 500.
  if (level < 50) progress.insert("xp_to_next", Value(xp_for_level(level + 1) - account.xp));
  progress.insert("cols", Value(account.cols));
  progress.insert("owned", owned_value(account));
  progress.insert("sets", account.sets);
  progress.insert("feat_progress", account.feat_progress);
  return ok(progress);
}

Value earning_value(const std::string& lease, const LeaseScript& script, bool closed) {
  Value::Array feats;
  for (const std::string& id : script.feat_items) feats.push_back(Value(id));
  return object_of({{"lease", Value(lease)},
                    {"xp", Value(script.xp)},
                    {"cols", Value(script.cols)},
                    {"boost_xp", Value(script.boost_xp)},
                    {"ride_ons", Value(script.ride_ons)},
                    {"capped", Value(script.capped)},
                    {"paused", Value(script.paused)},
                    {"closed", Value(closed)},
                    {"feat_items", Value(std::move(feats))}});
}

// Asking is what moves a scripted lease on: the ask is counted, and the earnings reach the account
// at the first ask past `counting`. A by_ride lease is reported without counting.
Reply ride_earning(Ask& ask) {
  auto lease = text(ask, "lease");
  if (!lease) return lease.error();
  const auto found = ask.account.leases.find(*lease);
  if (found == ask.account.leases.end()) {
    return refusal(ask.state, 404, "unknown_lease", "no ride of this rider's holds that lease");
  }
  LeaseScript& script = found->second;
  // The rule's count closes when the ride comes in, which credited the account then.
  if (script.by_ride) return ok(earning_value(*lease, script, script.uploaded));
  // With `counting` at 2, asks 1 and 2 report an open count, ask 3 reports it closed and credits
  // the account, and ask 4 reports it closed without crediting again.
  const std::uint32_t ask_number = ++script.asked;
  const bool closed = ask_number > script.counting;
  // The count closes once: its earnings join the account then.
  if (ask_number == script.counting + 1) {
    ask.account.xp += script.xp;
    ask.account.cols += script.cols;
    for (const std::string& id : script.feat_items) {
      // An item the account already owns, say from a purchase or another lease, is not listed
      // twice.
      if (std::find(ask.account.owned.begin(), ask.account.owned.end(), id) == ask.account.owned.end()) {
        ask.account.owned.push_back(id);
      }
    }
  }
  return ok(earning_value(*lease, script, closed));
}

// The pointer leads into the account's catalogue and is good as long as that is not changed; null
// means no match. Entries without a text `id` are passed over.
const Value* catalogue_item(const Account& account, const std::string& id) {
  if (!account.catalogue.is_array()) return nullptr;
  for (const Value& item : account.catalogue.as_array()) {
    if (member_or_null(item, "id").is_string() && member_or_null(item, "id").as_string() == id) return &item;
  }
  return nullptr;
}

// A catalogue member that is absent or not a whole number counts as 0, so an item without a price
// costs nothing and one without min_rider_level has no level to reach.
std::uint64_t unsigned_or_zero(const Value& value) {
  return value.kind() == Value::Kind::unsigned_integer ? value.as_u64() : 0;
}

Reply purchase_refusal(Ask& ask, std::string_view reason, std::string message) {
  return refusal(ask.state, 409, reason, message);
}

// The first check that fails decides the reason, so an owned item is reported as owned even when
// the rider also lacks the cols. The account changes after the last check.
Reply purchase_outcome(Ask& ask, const std::string& item_id) {
  const Value* item = catalogue_item(ask.account, item_id);
  if (item == nullptr) {
    return refusal(ask.state, 404, "unknown_item", fmt::format("there is no item {}", item_id));
  }
  if (std::find(ask.account.owned.begin(), ask.account.owned.end(), item_id) != ask.account.owned.end()) {
    return purchase_refusal(ask, "owned", fmt::format("You already own {}.", item_id));
  }
  const Value& feat = member_or_null(*item, "feat");
  const Value& retired = member_or_null(*item, "retired");
  // A non-null `feat` of any kind takes the item off sale, as does `retired` when it is true. An
  // absent member reads as null and stops nothing.
  if (!feat.is_null() || (retired.is_bool() && retired.as_bool())) {
    return purchase_refusal(ask, "not_for_sale", fmt::format("{} is not for sale.", item_id));
  }
  const std::uint64_t level = unsigned_or_zero(member_or_null(*item, "min_rider_level"));
  if (level_for_xp(ask.account.xp) < level) {
    return purchase_refusal(ask, "rider_level", fmt::format("{} needs rider level {}.", item_id, level));
  }
  const std::uint64_t price = unsigned_or_zero(member_or_null(*item, "price"));
  // This also keeps the unsigned subtraction below from wrapping. A price equal to the cols held
  // passes and leaves 0.
  if (ask.account.cols < price) {
    return purchase_refusal(ask, "not_enough_cols",
                            fmt::format("{} costs {} cols; you have {}.", item_id, price, ask.account.cols));
  }
  ask.account.cols -= price;
  ask.account.owned.push_back(item_id);
  return ok(object_of({{"item_id", Value(item_id)}, {"cols", Value(ask.account.cols)},
                       {"owned", owned_value(ask.account)}}));
}

// Refusals are remembered under the purchase_id like successes, so a rider who was short of cols
// needs a new id for the next try. A request that lacks either text is turned away before anything
// is remembered.
Reply purchase(Ask& ask) {
  auto item = text(ask, "item_id");
  if (!item) return item.error();
  auto purchase_id = text(ask, "purchase_id");
  if (!purchase_id) return purchase_id.error();
  // A retried purchase gets the outcome of its first attempt and is not
  // charged again.
  const auto known = ask.account.purchases.find(*purchase_id);
  if (known != ask.account.purchases.end()) return known->second;
  Reply outcome = purchase_outcome(ask, *item);
  ask.account.purchases.emplace(*purchase_id, outcome);
  return outcome;
}

Reply account_reply(Ask& ask) {
  // Readers take the flag at the top and under "account"; both are given.
  const Value flag(ask.account.route_maker);
  return ok(object_of({{"account", object_of({{"route_maker", flag}})}, {"route_maker", flag}}));
}

// ---------------------------------------------------------------- rides

// The summary keys a stored ride's listing cannot do without.
std::optional<std::string> ride_fault(const Value& ride) {
  // Gives the first fault, or nothing for a ride that can be stored. rides_list calls as_i64 on
  // the start time with no test of its own, which this check makes possible for uploaded rides.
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
  // Works on a copy, so the stored summary keeps the blocks and samples that rides_get puts back
  // in. sample_count is a fixed 0 and analysis is null.
  Value entry = ride.summary;
  entry.erase("blocks");
  entry.erase("samples_gz");
  entry.insert("sample_count", Value(0));
  entry.insert("uploaded_at_unix_s", Value(ride.uploaded_at));
  entry.insert("analysis", Value());
  return entry;
}

// A second upload under the same uid replaces the stored ride and its upload time instead of
// adding another.
Reply rides_upload(Ask& ask) {
  const Value& ride = member_or_null(ask.request, "ride");
  if (auto fault = ride_fault(ride)) return refusal(ask.state, 400, "bad_ride", *fault);
  const std::string uid = member_or_null(ride, "uid").as_string();
  ask.account.rides[uid] = StoredRide{ride, ask.now};
  credit_ride(ask.account, ride);
  return ok(Value::object());
}

// `limit` is required; `before` is optional and exclusive. With `before` at 1000 a ride started at
// 1000 is left out, so a client can page on by passing the start of the last ride it got.
Reply rides_list(Ask& ask) {
  const Value& limit = member_or_null(ask.request, "limit");
  if (!is_unsigned_below(limit, std::uint64_t{1} << 32)) return bad_request(ask, "`limit` must be a whole number");
  const Value* before = ask.request.find("before");
  if (before != nullptr && !before->is_integer()) return bad_request(ask, "`before` must be an integer");
  // Pointers into the account's map spare copying whole summaries, samples included, for rides
  // that the limit then cuts off. The map is not changed while they are in use.
  std::vector<const StoredRide*> rides;
  for (const auto& [uid, ride] : ask.account.rides) {
    const std::int64_t started = member_or_null(ride.summary, "started_at_unix_s").as_i64();
    if (before == nullptr || started < before->as_i64()) rides.push_back(&ride);
  }
  // Newest first, as a history reads.
  std::stable_sort(rides.begin(), rides.end(), [](const StoredRide* a, const StoredRide* b) {
    // Descending by start time. Rides that started at the same moment keep the order of the
    // account's map, as the sort is stable.
    return member_or_null(a->summary, "started_at_unix_s").as_i64() >
           member_or_null(b->summary, "started_at_unix_s").as_i64();
  });
  // The cut comes after the sort, so the newest rides are the ones that stay. A limit of 0 gives
  // an empty list.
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
  // An unknown uid is no refusal: the reply just says `deleted` false, so a client can repeat a
  // delete whose answer it lost.
  const bool deleted = ask.account.rides.erase(*uid) > 0;
  return ok(object_of({{"deleted", Value(deleted)}}));
}

Reply rides_import(Ask& ask) {
  auto name = text(ask, "file_name");
  if (!name) return name.error();
  auto file = text(ask, "file_b64");
  if (!file) return file.error();
  // The same bytes are the same ride: one uid, made once.
  auto [at, created] = ask.account.imports.try_emplace(*file);
  // size() already counts the entry just made, so the first file gets a uid ending in 000000000001
  // and the second one ending in 000000000002. A repeated file finds its entry and answers with
  // the first uid and `created` false.
  if (created) at->second = fmt::format("00000000-0000-4000-8000-{:012x}", ask.account.imports.size());
  return ok(object_of({{"uid", Value(at->second)}, {"created", Value(created)}}));
}

Reply rides_felt(Ask& ask) {
  auto uid = text(ask, "uid");
  if (!uid) return uid.error();
  // The text is checked to be there but not kept, and a successful reply says `recomputed` false
  // whatever it holds.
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

// Sets either the FTP or the weight, each with a time of its own. The checks come before the first
// insert, so a refused request changes nothing.
Reply numbers_set(Ask& ask) {
  const Value* ftp = ask.request.find("ftp_w");
  const Value* kg = ask.request.find("rider_kg");
  const Value& source = member_or_null(ask.request, "source");
  const Value& set_at = member_or_null(ask.request, "set_at");
  // The two tests agree when both members are absent and when both are given, and either case is
  // refused.
  if ((ftp == nullptr) == (kg == nullptr)) return bad_request(ask, "give one of `ftp_w` and `rider_kg`");
  if (ftp != nullptr && !is_unsigned_below(*ftp, 65536)) return bad_request(ask, "`ftp_w` must be 0 to 65535");
  if (kg != nullptr && !kg->is_number()) return bad_request(ask, "`rider_kg` must be a number");
  if (!is_number_source(source)) return bad_request(ask, "`source` is not a number source word");
  if (!set_at.is_integer()) return bad_request(ask, "`set_at` must be an integer");
  Value& numbers = ask.account.numbers;
  // Of two values the one set later counts; an older change leaves it.
  const auto newer = [&](std::string_view key) {
    // A value without a recorded time gives way to any new one. At equal times the new one wins:
    // against a held 100, a change set at 100 is taken and one set at 99 is dropped. The reply
    // then shows the numbers still held.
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

// ---------------------------------------------------------------- the seeded training

// The offer the directory makes until the rider answers it: a little above the FTP it holds.
constexpr std::int64_t kFtpOfferId = 7;
// Used where the account holds no integer ftp_w; the offer then goes from 200 to 200 + 12 = 212.
constexpr std::int64_t kSeededFtpW = 200;
constexpr std::int64_t kFtpOfferStepW = 12;
constexpr std::int64_t kDayS = 86'400;
// Shared by goal and plan, so that the seeded event day and the end of the forecast agree. Being a
// multiple of 7, it lets the last weekly point fall on the event day: 8 * 7 = 56.
constexpr std::int64_t kGoalInDays = 56;

std::int64_t held_ftp_w(const Account& account) {
  const Value& held = member_or_null(account.numbers, "ftp_w");
  return held.is_integer() ? held.as_i64() : kSeededFtpW;
}

// Counts days of 86,400 seconds from time 0 and takes earlier times as day 0. Both 172,800 and
// 200,000 give day 2.
std::int64_t day_of(std::int64_t now) { return (now < 0 ? 0 : now) / kDayS; }

// The offer follows the FTP held at the time of asking: once numbers_set has put it at 250, it
// reads 262 from 250. After an answer `update` is null.
Reply ftp_pending(Ask& ask) {
  if (ask.account.ftp_offer_answered) return ok(object_of({{"update", Value()}}));
  const std::int64_t from = held_ftp_w(ask.account);
  return ok(object_of({{"update", object_of({{"id", Value(kFtpOfferId)},
                                             {"ftp_w", Value(from + kFtpOfferStepW)},
                                             {"from_ftp_w", Value(from)},
                                             {"reason", Value("raised")}})}}));
}

// Both answers use the offer up, but just "used" changes the numbers, by the same step that
// ftp_pending shows. A wrong id and a second answer get the same refusal.
Reply ftp_answer(Ask& ask) {
  const Value& id = member_or_null(ask.request, "id");
  if (!id.is_integer()) return bad_request(ask, "`id` must be an integer");
  auto answer = text(ask, "answer");
  if (!answer) return answer.error();
  if (*answer != "used" && *answer != "kept") return bad_request(ask, "`answer` is \"used\" or \"kept\"");
  if (ask.account.ftp_offer_answered || id.as_i64() != kFtpOfferId) {
    return refusal(ask.state, 404, "no_offer", fmt::format("no FTP update {} is pending", id.as_i64()));
  }
  if (*answer == "used") {
    ask.account.numbers.insert("ftp_w", Value(held_ftp_w(ask.account) + kFtpOfferStepW));
    // The time of the answer counts as the set time, so a change with an earlier set_at that
    // reaches numbers_set later leaves the raised value in place.
    ask.account.numbers.insert("ftp_set_at", Value(ask.now));
    ask.account.numbers.insert("ftp_source", Value("estimate"));
  }
  ask.account.ftp_offer_answered = true;
  return current_numbers(ask);
}

// A suggestion on the first road the session grants, or on none when it grants none.
Reply today(Ask& ask) {
  const Value& adjust = member_or_null(ask.request, "adjust");
  if (!adjust.is_null() && !adjust.is_string()) return bad_request(ask, "`adjust` must be a text or null");
  // Just this word changes the suggestion, to 1800 seconds instead of 2340. Another text is
  // accepted and gives the same answer as null.
  const bool shorter = adjust.is_string() && adjust.as_string() == "shorter";
  const auto& roads = ask.state.config.roads;
  // front() needs a road to be there, hence the test; without one `place` is null.
  const Value place = roads.empty() ? Value()
                                    : object_of({{"road_id", Value(roads.front().id)},
                                                 {"road_name", Value(roads.front().name)}});
  return ok(object_of({{"workout_id", Value(shorter ? "builtin:tempo-taster" : "builtin:sweet-spot-starter")},
                       {"workout_name", Value(shorter ? "Tempo Taster" : "Sweet Spot Starter")},
                       {"focus", Value(shorter ? "tempo" : "sweet_spot")},
                       {"difficulty", Value(3.2)},
                       {"duration_s", Value(shorter ? 1800 : 2340)},
                       {"reason", object_of({{"kind", Value("first_workout")}})},
                       {"place", place}}));
}

Reply levels(Ask&) {
  return ok(object_of({{"levels", object_of({{"endurance", Value(4.2)},
                                             {"tempo", Value(3.6)},
                                             {"sweet_spot", Value(3.1)},
                                             {"threshold", Value(2.4)},
                                             {"vo2max", Value(1.8)}})}}));
}

// Two weeks ridden and the plan's forecast to the goal, a point a week.
Reply plan(Ask& ask) {
  // The series counts in day numbers, not timestamps. The history ends on day0, and the forecast
  // starts a week after it.
  const std::int64_t day0 = day_of(ask.now);
  Value::Array series;
  // Counts down so that the points come out oldest first: 14 days, from 38.0 thirteen days back to
  // 38.0 + 13 * 0.6 = 45.8 on day0.
  for (std::int64_t back = 13; back >= 0; --back) {
    series.push_back(Value(object_of({{"day", Value(day0 - back)},
                                      {"ctl", Value(38.0 + static_cast<double>(13 - back) * 0.6)},
                                      {"planned", Value(false)}})));
  }
  // Eight points, from 46.0 + 1.5 = 47.5 in week 1 to 58.0 in week 8. They reach the ready_line of
  // 55.0 in week 6, two weeks before the goal, which fits the fixed `on_track` below.
  for (std::int64_t week = 1; week * 7 <= kGoalInDays; ++week) {
    series.push_back(Value(object_of({{"day", Value(day0 + week * 7)},
                                      {"ctl", Value(46.0 + static_cast<double>(week) * 1.5)},
                                      {"planned", Value(true)}})));
  }
  return ok(object_of(
      {{"planned", Value(true)},
       {"week", object_of({{"rides", Value(3)}, {"minutes", Value(165)}})},
       {"next", object_of({{"day", Value(day0 + 1)},
                           {"workout_id", Value("builtin:endurance-foundation")},
                           {"workout_name", Value("Endurance Foundation")},
                           {"duration_s", Value(3600)}})},
       {"fitness", object_of({{"series", Value(std::move(series))},
                              {"ready_line", Value(55.0)},
                              {"on_track", Value("on_track")}})},
       {"road_goal", object_of({{"name", Value("Demo Hill Gran Fondo")}, {"day", Value(day0 + kGoalInDays)}})},
       {"fatigue", object_of({{"light", Value("green")}, {"form", Value(6.5)}})}}));
}

Reply goal(Ask& ask) {
  // A rider who chose to have no goal still has a HeldGoal, with a null `goal` inside, and so
  // takes the path below: the seeded goal does not come back.
  if (!ask.account.goal) {
    // A rider who has not set one here holds the seeded goal: the event the plan leads to.
    const std::int64_t day = day_of(ask.now) + kGoalInDays;
    return ok(object_of({{"answered", Value(true)},
                         {"goal", object_of({{"why", Value("event")},
                                             {"kind", Value("gran_fondo")},
                                             {"eventDay", Value(day)},
                                             {"start", Value("most_weeks")}})},
                         {"availability",
                          object_of({{"days", Value(Value::Array{Value("tuesday"), Value("thursday"), Value("saturday")})},
                                     {"usualMinutes", Value(60)}})},
                         {"answered_at", Value(0)}}));
  }
  const HeldGoal& held = *ask.account.goal;
  return ok(object_of({{"answered", Value(true)},
                       {"goal", held.goal},
                       {"availability", held.availability},
                       {"answered_at", Value(held.answered_at)}}));
}

// `none`: true wins over a `goal` sent along with it. The goal's own members are not looked into,
// and a missing availability is held as null.
Reply goal_set(Ask& ask) {
  const Value* none = ask.request.find("none");
  const Value* given = ask.request.find("goal");
  const bool no_goal = none != nullptr && none->is_bool() && none->as_bool();
  if (!no_goal && given == nullptr) return bad_request(ask, "give `goal`, or `none`: true");
  // One time is both held and answered, so a later `goal` reply repeats the answered_at given
  // here. A negative time counts as 0.
  HeldGoal held{no_goal ? Value() : *given, member_or_null(ask.request, "availability"),
                ask.now < 0 ? 0 : ask.now};
  ask.account.goal = held;
  return ok(object_of({{"answered_at", Value(held.answered_at)}, {"plan", Value()}}));
}

// ---------------------------------------------------------------- social and profile

Reply friends(Ask& ask) {
  // The handlers here record no friendship, so the three lists are empty whatever was requested or
  // redeemed before.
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
    // Matches the start of the handle, case included, among the other riders. An empty prefix
    // matches each of them who has a handle.
    if (sub == ask.sub || !account.handle || !account.handle->starts_with(*prefix)) continue;
    results.push_back(object_of({{"profile", public_profile(ask.state, sub)}, {"requested", Value(false)}}));
  }
  return ok(object_of({{"results", Value(std::move(results))}}));
}

// Takes one of two forms. A text `handle` decides alone, and `rider` is not looked at then. A
// well-formed `rider` passes the check and is then refused as unknown.
Reply friends_request(Ask& ask) {
  if (const Value* handle = ask.request.find("handle"); handle != nullptr && handle->is_string()) {
    for (const auto& [sub, account] : ask.state.accounts) {
      // An account without a handle compares unequal to any text, even an empty one. The rider's
      // own handle is passed over and so ends in the refusal below.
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

// For operations that change nothing here: checks the named texts in the order given, then the
// true-or-false member if `flag` names one, and answers with an empty object. The first fault is
// the one reported.
Reply empty_after(Ask& ask, std::initializer_list<const char*> texts, const char* flag = nullptr) {
  for (const char* key : texts) {
    if (auto value = text(ask, key); !value) return value.error();
  }
  if (flag != nullptr && !member_or_null(ask.request, flag).is_bool()) {
    return bad_request(ask, fmt::format("`{}` must be true or false", flag));
  }
  return ok(Value::object());
}

// Handles are compared exactly, so two that differ in case can both be held. The rider's own
// account is left out of the search, which lets a rider set the same handle again.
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
  // A call adds a code and leaves the earlier ones, so a rider can have several that lead to the
  // same account. The invites belong to the state, not to the account, because another rider looks
  // them up.
  ask.state.invites[code] = ask.sub;
  return ok(object_of({{"code", Value(code)}, {"expires_at", Value(ask.now < 0 ? 0 : ask.now + 86400)}}));
}

// The reply tells who made the code, and neither account is changed.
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
  // Built apart and stored once the three texts have been read, so a refused request leaves the
  // old profile in place.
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
  // This form comes first and needs no window: a request with a text `segments` is answered here
  // whatever else it holds.
  if (const Value* road = ask.request.find("segments"); road != nullptr && road->is_string()) {
    // The id serves as the name where no granted road has it, so an unknown road gets an empty
    // list and not a refusal.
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
  // A segment may be any text, while a metric must be one of the three words. Where both are
  // given, the segment is the one answered below.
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

// A route's status words, with the members each carries.
Value status_of(std::string_view is) { return object_of({{"is", Value(is)}}); }

// The fraction is one of bytes, not of parts. Take parts of 100 and 300 bytes, the first confirmed
// and the second with one stored piece of 100: (100 + 100) / 400 = 0.5.
Value uploading_status(const Route& route) {
  std::uint64_t total = 0, arrived = 0;
  for (const UploadPart& part : route.parts) {
    total += part.bytes;
    // A part that is in counts at its full size and skips the loop below, so its pieces are not
    // added a second time. A reused part may have no stored pieces to count.
    if (part.reused || part.confirmed) {
      arrived += part.bytes;
      continue;
    }
    for (const auto& [number, piece] : part.stored) arrived += piece.size();
  }
  // With no bytes to send the upload counts as complete, which also avoids dividing 0 by 0.
  const double fraction = total == 0 ? 1.0 : static_cast<double>(arrived) / static_cast<double>(total);
  return object_of({{"is", Value("uploading")}, {"fraction", Value(fraction)}});
}

// stages_at goes by this order, and the number of entries sets the share of the work that a stage
// gets, here a seventh.
constexpr std::array<const char*, 7> kStages = {"plan", "reconstruct", "fuse", "layers", "privacy", "encode", "light"};

// The bake stages when `fraction` of the work is done: the done ones, the
// running one, the pending rest.
Value stages_at(double fraction) {
  Value::Array stages;
  // The whole part of the position is the number of stages done, and the rest is the running
  // stage's own fraction. At 1/3 it is 7/3 = 2.33: plan and reconstruct are done, fuse runs at
  // 0.33 and the other four are pending.
  const double position = fraction * static_cast<double>(kStages.size());
  for (std::size_t i = 0; i < kStages.size(); ++i) {
    Value stage = object_of({{"stage", Value(kStages[i])}});
    // A position right on a boundary leaves no stage running: at 0 the seven are pending, at 7
    // they are done.
    if (position >= static_cast<double>(i + 1)) {
      stage.insert("state", Value("done"));
      stage.insert("fraction", Value(1.0));
      stage.insert("took_s", Value(60));
    } else if (position > static_cast<double>(i)) {
      stage.insert("state", Value("running"));
      stage.insert("fraction", Value(position - static_cast<double>(i)));
    } else {
      stage.insert("state", Value("pending"));
    }
    stages.push_back(std::move(stage));
  }
  return Value(std::move(stages));
}

Value processing_status(double fraction, std::optional<double> time_left_s) {
  return object_of({{"is", Value("processing")},
                    {"fraction", Value(fraction)},
                    {"time_left_s", time_left_s ? Value(*time_left_s) : Value()},
                    {"taking_longer", Value(false)}});
}

// Gives a view into the route's current status, which no longer holds once move_to or catch_up
// replaces route.now. Handlers read it after named_route and are done with it before they move the
// route. An empty word means that the status has no text `is`.
std::string_view status_word(const Route& route) {
  const Value& is = member_or_null(route.now.status, "is");
  return is.is_string() ? std::string_view(is.as_string()) : std::string_view();
}

// Does not advance the route, so the caller has to catch up first, by named_route or read_route.
Value route_record(const Route& route) {
  return object_of({{"route_id", Value(route.id)},
                    {"name", Value(route.name)},
                    {"status", route.now.status},
                    {"created_at", Value(route.created_at)},
                    {"stages", route.now.stages}});
}

// The route where it stands on the route clock: each state ahead of it
// stands one step, whether or not anyone reads it meanwhile.
void catch_up(Route& route, const State& state) {
  const std::int64_t now = state.route_clock_ms();
  // A setting of 0 or less makes the step 0, and the loop then runs through the states ahead in
  // one call to the last of them.
  const std::int64_t step = std::max<std::int64_t>(state.settings.route_step_ms, 0);
  while (!route.ahead.empty() && now - route.since_ms >= step) {
    route.now = std::move(route.ahead.front());
    route.ahead.pop_front();
    // Adding the step instead of taking `now` keeps the time left over. With steps of 1000,
    // since_ms at 0 and the clock at 2500, two states go by and since_ms becomes 2000, so the
    // third is due at 3000 and not at 3500.
    route.since_ms += step;
  }
}

// The route goes to `now` at once and through `ahead` from there.
void move_to(Route& route, const State& state, RouteState now, std::deque<RouteState> ahead = {}) {
  // `now` is a copy made before this assignment, so a caller may pass route.now itself, as
  // all_parts_in does. The states that were ahead before are dropped.
  route.now = std::move(now);
  route.ahead = std::move(ahead);
  // The step starts over here, so the first state ahead comes a full step after this call.
  route.since_ms = state.route_clock_ms();
}

Value read_route(Route& route, const State& state) {
  catch_up(route, state);
  return route_record(route);
}

Reply route_reply(const Value& record) { return ok(object_of({{"route", record}})); }

// A route action asked at the wrong time, refused with the code the route
// maker's page has a sentence for where there is one.
Reply not_now(Ask& ask, const Route& route, std::string_view what, std::string_view reason = "not_now") {
  return refusal(ask.state, 409, reason,
                 fmt::format("{} cannot be {} while it is {}", route.id, what, status_word(route)));
}

// The route the request names, of this rider's.
expected<Route*, Reply> named_route(Ask& ask) {
  // Looks in the asking rider's account alone, so another rider's route is refused in the same
  // words as one that does not exist.
  const Value* id = ask.request.find("route_id");
  if (id == nullptr || !id->is_string()) {
    return unexpected(refusal(ask.state, 400, "malformed", "the request names no `route_id`"));
  }
  const auto found = ask.account.routes.find(id->as_string());
  if (found == ask.account.routes.end()) {
    return unexpected(refusal(ask.state, 404, "unknown_route", fmt::format("no route {} is yours", id->as_string())));
  }
  // Brings the route up to date before a handler judges its status. Without this a route whose
  // steps have run out would still be refused or accepted by its old state.
  catch_up(found->second, ask.state);
  return &found->second;
}

expected<std::uint64_t, Reply> whole_number(Ask& ask, std::string_view key) {
  const Value& value = member_or_null(ask.request, key);
  if (value.kind() != Value::Kind::unsigned_integer) {
    return unexpected(refusal(ask.state, 400, "malformed", fmt::format("`{}` must be a whole number", key)));
  }
  return value.as_u64();
}

expected<UploadPart*, Reply> named_part(Ask& ask, Route& route) {
  auto number = whole_number(ask, "part");
  if (!number) return unexpected(number.error());
  // Parts are counted from 1, and ruling out 0 keeps number - 1 from wrapping below. The pointer
  // is good until route.parts changes.
  if (*number < 1 || *number > route.parts.size()) {
    return unexpected(refusal(ask.state, 404, "unknown_part", fmt::format("{} has no part {}", route.id, *number)));
  }
  return &route.parts[*number - 1];
}

// A part that is still being uploaded does not count. The digests are compared as plain text,
// which works because filmed_create puts them in lower case.
bool holds_part(const Account& account, const std::string& sha256) {
  for (const auto& [id, route] : account.routes) {
    for (const UploadPart& part : route.parts) {
      if ((part.confirmed || part.reused) && part.sha256 == sha256) return true;
    }
  }
  return false;
}

// Every part is in: the video is checked, then ready to process, a step
// later each.
void all_parts_in(Route& route, const State& state) {
  // The present state is passed back in, so the route shows it for one more step, then the check
  // for a step, and then stays at ready_to_process.
  move_to(route, state, route.now, {RouteState{status_of("checking_the_video")}, RouteState{status_of("ready_to_process")}});
}

bool every_part_in(const Route& route) {
  return std::all_of(route.parts.begin(), route.parts.end(),
                     [](const UploadPart& part) { return part.confirmed || part.reused; });
}

// The lambda takes an unsigned char because std::tolower is undefined for the negative values that
// a plain char can have.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Builds the route in a local and puts it in the account at the end, so a faulty part leaves no
// route behind. The number drawn for it stays used.
Reply filmed_create(Ask& ask) {
  auto name = text(ask, "name");
  if (!name) return name.error();
  const Value& recipe = member_or_null(ask.request, "recipe");
  if (!recipe.is_object()) return refusal(ask.state, 400, "malformed", "`recipe` must be an object");
  const Value& parts = member_or_null(ask.request, "parts");
  if (!parts.is_array() || parts.as_array().empty()) {
    return refusal(ask.state, 400, "malformed", "`parts` must be a list of the footage parts");
  }
  const std::uint64_t piece_bytes = ask.state.settings.piece_bytes;
  Route route;
  // A seeded route may hold a number already.
  do {
    // The counter goes up before it is used and runs on past ids that are taken: with r-1 seeded
    // and the count at 0, the first route becomes r-2.
    route.id = fmt::format("r-{}", ++ask.state.route_count);
  } while (ask.state.route(route.id).second != nullptr);
  route.name = *name;
  route.recipe = recipe;
  route.created_at = ask.now;
  route.piece_key = random_token(18);
  // Held by the route itself, so that the sizes in its upload URLs stay the same if the setting
  // differs in a later run.
  route.piece_bytes = piece_bytes;
  Value::Array created;
  for (std::size_t i = 0; i < parts.as_array().size(); ++i) {
    const Value& file = parts.as_array()[i];
    const Value& bytes = member_or_null(file, "bytes");
    const Value& sha = member_or_null(file, "sha256");
    if (!member_or_null(file, "file_name").is_string() || bytes.kind() != Value::Kind::unsigned_integer ||
        !sha.is_string()) {
      return refusal(ask.state, 400, "malformed",
                     fmt::format("part {} needs `file_name`, `bytes` and `sha256`", i + 1));
    }
    UploadPart part;
    part.bytes = bytes.as_u64();
    part.sha256 = lower(sha.as_string());
    // Rounds up: 2500 bytes in pieces of 1000 give (2500 + 999) / 1000 = 3 pieces, the last of 500
    // bytes. A part of 0 bytes has no pieces.
    part.pieces = static_cast<std::uint32_t>((part.bytes + piece_bytes - 1) / piece_bytes);
    // Searches the routes already in the account, and this one is not there yet, so two equal
    // parts in one request do not make each other reused.
    part.reused = holds_part(ask.account, part.sha256);
    created.push_back(object_of({{"part", Value(i + 1)}, {"pieces", Value(part.pieces)}, {"reused", Value(part.reused)}}));
    route.parts.push_back(std::move(part));
  }
  // Needs the parts in place, since the fraction is worked out from them. If they are all reused,
  // the next line sets out the later states without an upload.
  move_to(route, ask.state, RouteState{uploading_status(route)});
  if (every_part_in(route)) all_parts_in(route, ask.state);
  // Copied because the route is moved into the map before the reply names it.
  const std::string id = route.id;
  ask.account.routes.emplace(id, std::move(route));
  return ok(object_of({{"route_id", Value(id)}, {"piece_bytes", Value(piece_bytes)}, {"parts", Value(std::move(created))}}));
}

Reply filmed_upload_urls(Ask& ask) {
  auto route = named_route(ask);
  if (!route) return route.error();
  auto part = named_part(ask, **route);
  if (!part) return part.error();
  auto from = whole_number(ask, "from");
  if (!from) return from.error();
  auto count = whole_number(ask, "count");
  if (!count) return count.error();
  if ((*part)->confirmed) return not_now(ask, **route, "uploaded to");
  const std::uint64_t piece_bytes = (*route)->piece_bytes;
  // Works out the part's index from its place in the vector's storage and adds 1, as the URL
  // counts parts from 1.
  const std::size_t part_number = static_cast<std::size_t>(*part - (*route)->parts.data()) + 1;
  Value::Array urls;
  // The numbers from `from` on, `count` of them, that the part has.
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  // Keeps from + count - 1 from overflowing. From 3 with a count of 2 ends at 4; a count too large
  // to add ends at the largest number, which the next line cuts to the part's pieces.
  const std::uint64_t end = *count > most - *from ? most : *from + *count - 1;
  const std::uint64_t last = std::min<std::uint64_t>((*part)->pieces, end);
  // Numbers start at 1, so from 0 with a count of 3 gives pieces 1 and 2. The test of the count is
  // needed where both are 0: `end` has then wrapped to the largest number, and the loop would run
  // over the whole part.
  for (std::uint64_t n = std::max<std::uint64_t>(*from, 1); *count > 0 && n <= last; ++n) {
    // Full pieces but for the last: in a part of 2500 bytes with pieces of 1000, piece 3 has 2500
    // - 2000 = 500 bytes.
    const std::uint64_t bytes = std::min(piece_bytes, (*part)->bytes - piece_bytes * (n - 1));
    urls.push_back(object_of({{"number", Value(n)},
                              {"bytes", Value(bytes)},
                              {"url", Value(fmt::format("{}/pieces/{}/{}/{}?key={}", ask.state.config.addresses.pieces,
                                                        (*route)->id, part_number, n, (*route)->piece_key))}}));
  }
  return ok(object_of({{"urls", Value(std::move(urls))}}));
}

Reply filmed_part_uploaded(Ask& ask) {
  auto route = named_route(ask);
  if (!route) return route.error();
  auto part = named_part(ask, **route);
  if (!part) return part.error();
  UploadPart& held = **part;
  // A part that is reused or already confirmed skips the checks, so a client can repeat the
  // confirmation and get the same reply.
  if (!held.reused && !held.confirmed) {
    if (held.stored.size() < held.pieces) {
      return refusal(ask.state, 409, "part_incomplete",
                     fmt::format("{} of {} pieces of that part are here", held.stored.size(), held.pieces));
    }
    std::string whole;
    // The digest is that of the whole part, so the pieces have to be joined in the order of their
    // numbers.
    for (const auto& [number, piece] : held.stored) whole += piece;
    if (hex(sha256(whole)) != held.sha256) {
      return refusal(ask.state, 409, "part_digest_mismatch", "the part's pieces do not make its SHA-256");
    }
    // Set after the digest has matched. From here on uploading_status counts the part in full,
    // holds_part finds it for later routes, and filmed_upload_urls gives out no more URLs for it.
    held.confirmed = true;
  }
  Route& r = **route;
  if (every_part_in(r)) {
    // An empty `ahead` shows that the next states have not been set out yet. Without this test a
    // repeated confirmation would start their steps over.
    if (status_word(r) == "uploading" && r.ahead.empty()) all_parts_in(r, ask.state);
  } else if (status_word(r) == "uploading") {
    r.now.status = uploading_status(r);
  }
  return ok(Value::object());
}

Reply filmed_get(Ask& ask) {
  auto route = named_route(ask);
  if (!route) return route.error();
  return route_reply(route_record(**route));
}

// Counts the bytes of stored pieces, not the sizes the parts were announced with, so a reused part
// without pieces of its own adds nothing to the quota.
std::uint64_t stored_bytes(const Account& account) {
  std::uint64_t used = 0;
  for (const auto& [id, route] : account.routes) {
    for (const UploadPart& part : route.parts) {
      for (const auto& [number, piece] : part.stored) used += piece.size();
    }
  }
  return used;
}

Reply filmed_list(Ask& ask) {
  Value::Array routes;
  // Reading moves each route on by the clock, which is why the map is walked by a reference that
  // is not const.
  for (auto& [id, route] : ask.account.routes) routes.push_back(read_route(route, ask.state));
  return ok(object_of({{"routes", Value(std::move(routes))},
                       {"quota", object_of({{"used_bytes", Value(stored_bytes(ask.account))},
                                            {"limit_bytes", Value(ask.state.settings.limit_bytes)}})},
                       {"queue", object_of({{"wait_s", Value(ask.state.settings.queue_wait_s)}})}}));
}

Reply filmed_process(Ask& ask) {
  auto route = named_route(ask);
  if (!route) return route.error();
  Route& r = **route;
  const std::string_view is = status_word(r);
  if (is != "ready_to_process" && is != "process_again" && is != "out_of_date") {
    return not_now(ask, r, "processed", "not_ready");
  }
  // Sets out the whole run at once, a step for each state: waiting, a third done, two thirds done,
  // ready_to_finish. No later request is needed to drive it, as catch_up takes the steps that have
  // come due.
  move_to(r, ask.state, RouteState{object_of({{"is", Value("waiting")}, {"position", Value(1)}}), stages_at(0)},
          {RouteState{processing_status(1.0 / 3, 120.0), stages_at(1.0 / 3)},
           RouteState{processing_status(2.0 / 3, 60.0), stages_at(2.0 / 3)},
           RouteState{status_of("ready_to_finish"), stages_at(1)}});
  return route_reply(route_record(r));
}

Reply filmed_stop(Ask& ask) {
  auto route = named_route(ask);
  if (!route) return route.error();
  Route& r = **route;
  const std::string_view is = status_word(r);
  if (is != "waiting" && is != "processing") return not_now(ask, r, "stopped");
  // Passing no states ahead is what stops the work: the steps still to come are dropped, and the
  // next filmed_process starts from the first stage again.
  move_to(r, ask.state, RouteState{status_of("ready_to_process")});
  return route_reply(route_record(r));
}

Reply filmed_submit(Ask& ask) {
  auto route = named_route(ask);
  if (!route) return route.error();
  Route& r = **route;
  const std::string_view is = status_word(r);
  // An update in progress gets a reason of its own, so it has to be told apart before the general
  // refusal on the next line.
  if (is == "updating") return not_now(ask, r, "submitted", "finish_updating_first");
  if (is != "ready_to_finish") return not_now(ask, r, "submitted", "not_processed");
  // The stages are copied into the new state before move_to writes to the route, so they carry
  // over.
  move_to(r, ask.state, RouteState{status_of("submitted"), r.now.stages});
  return route_reply(route_record(r));
}

Reply filmed_update(Ask& ask) {
  auto route = named_route(ask);
  if (!route) return route.error();
  const Value& recipe = member_or_null(ask.request, "recipe");
  if (!recipe.is_object()) return refusal(ask.state, 400, "malformed", "`recipe` must be an object");
  Route& r = **route;
  const std::string_view is = status_word(r);
  if (is == "ready_to_finish" || is == "submitted" || is == "out_of_date") {
    // A finished route is built again from the new recipe: a new package.
    r.recipe = recipe;
    // The version is part of the address that filmed_video makes up, so the rebuilt package gets a
    // new address.
    ++r.version;
    // The stages are copied into both states before the route is changed. The update takes one
    // step and then stands at ready_to_finish, so a submitted route has to be submitted again.
    move_to(r, ask.state, RouteState{object_of({{"is", Value("updating")}, {"fraction", Value(0.5)}}), r.now.stages},
            {RouteState{status_of("ready_to_finish"), r.now.stages}});
  } else if (is == "ready_to_process" || is == "process_again") {
    // Just the recipe changes here; the status and the version stay as they are.
    r.recipe = recipe;
  } else {
    return not_now(ask, r, "updated", is == "updating" ? "finish_updating_first" : "not_ready");
  }
  return route_reply(route_record(r));
}

Reply filmed_video(Ask& ask) {
  auto route = named_route(ask);
  if (!route) return route.error();
  Route& r = **route;
  const std::string_view is = status_word(r);
  const bool packaged = is == "ready_to_finish" || is == "submitted" || is == "out_of_date" || is == "updating";
  // A route with a video_url of its own can be watched in any status; the others need one of the
  // four words above.
  if (!packaged && !r.video_url) return not_now(ask, r, "watched", "no_video");
  const std::int64_t expires = std::max<std::int64_t>(ask.now, 0) + ask.state.settings.video_expires_in_s;
  const std::string token = random_token(18);
  // The state holds the token with the same end time that the reply gives as expires_at_s.
  ask.state.video_tokens[token] = expires;
  const std::string_view folder = is == "submitted" ? "routes" : "package";
  // A seeded route's token leads the path, so that the addresses its
  // playlists name relative to it carry the token too.
  const std::string url =
      r.video_url         ? *r.video_url
      : r.package_folder ? fmt::format("{}/{}/{}/{}/{}/hls/master.m3u8", ask.state.config.addresses.video, token,
                                        folder, r.id, r.version)
                          : fmt::format("{}/{}/{}/{}/hls/master.m3u8?token={}&expires={}",
                                        ask.state.config.addresses.video, folder, r.id, r.version, token, expires);
  return ok(object_of({{"url", Value(url)}, {"expires_at_s", Value(expires)}}));
}

using Operation = std::function<Reply(Ask&)>;

const std::map<std::string, Operation, std::less<>>& operations() {
  // Built once, on the first call, and shared by the later ones. A handler that has no entry here
  // cannot be reached: its name is answered with unknown_operation.
  static const std::map<std::string, Operation, std::less<>> table = {
      {"session", session},
      {"items", [](Ask& ask) { return ok(object_of({{"items", ask.account.catalogue}})); }},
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
      {"ftp/pending", ftp_pending},
      {"today", today},
      {"levels", levels},
      {"ftp/answer", ftp_answer},
      {"plan", plan},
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
      {"filmed/create", filmed_create},
      {"filmed/upload_urls", filmed_upload_urls},
      {"filmed/part_uploaded", filmed_part_uploaded},
      {"filmed/list", filmed_list},
      {"filmed/get", filmed_get},
      {"filmed/process", filmed_process},
      {"filmed/stop", filmed_stop},
      {"filmed/submit", filmed_submit},
      {"filmed/update", filmed_update},
      {"filmed/video", filmed_video},
  };
  return table;
}

}  // namespace

// Gives the sign-in account its configured routes, finished from the start and without parts. It
// has to run after load_kept, which replaces the accounts and would drop routes seeded before it.
void seed_filmed_routes(State& state, std::int64_t now) {
  for (const FilmedSeed& seed : state.config.filmed_routes) {
    Account& account = state.account(state.signin_sub);
    // A route that came back from the keep stays as it is, with the status and version it had
    // reached, and is not seeded afresh.
    if (account.routes.contains(seed.id)) continue;
    Route route;
    route.id = seed.id;
    route.name = seed.name;
    route.recipe = object_of({{"name", Value(seed.name)}});
    route.created_at = now;
    route.piece_key = random_token(18);
    move_to(route, state, RouteState{status_of("ready_to_finish"), stages_at(1)});
    // Makes filmed_video put the token at the front of the path for this route instead of in the
    // query.
    route.package_folder = seed.folder;
    account.routes.emplace(seed.id, std::move(route));
  }
}

// The name is looked up first, so an unknown operation is refused before the rider's account is
// asked for.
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
