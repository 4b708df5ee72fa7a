/*
 * Feeds one reply body to a family of decoders and fails only when a decoder refuses without
 * saying why. The body is parsed once, and the text, the parse result or both go to the family's
 * check. Text that is not JSON still reaches the decoders that take text, while the checks that
 * need a parsed value pass at once. Values that do decode are not compared with anything.
 */
#include "directory_replies_body.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/client/online/directory_services.hpp"
#include "kestrun/client/online/leaderboards.hpp"
#include "kestrun/client/online/online.hpp"
#include "kestrun/client/online/social.hpp"
#include "kestrun/client/online/social_commands.hpp"
#include "kestrun/client/online/filmed_route_service.hpp"
#include "kestrun/client/sync/felt_effort.hpp"
#include "kestrun/client/sync/goal.hpp"
#include "kestrun/client/sync/todays_ride.hpp"
#include "kestrun/client/sync/training_progress.hpp"
#include "kestrun/progression/items.hpp"
#include "kestrun/progression/progress.hpp"
#include "kestrun/protocol/rider_numbers.hpp"
#include "kestrun/protocol/stored_ride.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/text.hpp"
#include "kestrun/wire/value.hpp"

namespace kestrun::client::fuzzing {
namespace {

using Parsed = expected<wire::Value, wire::Error>;

// Gives a reference in every case: when the key is absent or the reply is no object, it is one
// shared default value, so callers can pass the result straight to a decoder. Otherwise it points
// into the reply and is good only as long as that lives.
const wire::Value& member_of(const wire::Value& reply, std::string_view key) {
  static const wire::Value null;
  const wire::Value* found = reply.is_object() ? reply.find(key) : nullptr;
  return found == nullptr ? null : *found;
}

template <class R>
bool from_value_only(const wire::Value& value) {
  auto record = wire::from_value<R>(value);
  return record || !record.error().message().empty();
}

// The typed post reads the text; the other calls read the parsed value.
template <class... R>
bool typed(std::string_view text, const Parsed& parsed) {
  // Decodes T from the text, then from the parsed value if there is one. Either may fail, but not
  // without a message, and the two outcomes are not compared with each other.
  auto one = [&]<class T>() {
    auto record = wire::from_json_text<T>(text);
    if (!record && record.error().message().empty()) return false;
    return !parsed || from_value_only<T>(*parsed);
  };
  // The fold stops at the first type that breaks the rule, so the types after it are not tried.
  return (one.template operator()<R>() && ...);
}

bool server_routes(const Parsed& parsed) {
  if (!parsed) return true;
  const wire::Value& reply = *parsed;
  // The route may be the reply itself or sit under its route key, so both are read, each with and
  // without a path. Without that key the second read gets the shared default value.
  for (const wire::Value* route : {&reply, &member_of(reply, "route")}) {
    auto known = read_route_view(*route, std::string("/routes/fuzz.mp4"));
    auto unknown = read_route_view(*route, std::nullopt);
    if ((!known && known.error().empty()) || (!unknown && unknown.error().empty())) return false;
  }
  // Anything but an array under routes is passed over, since as_array is called only once is_array
  // has answered yes.
  if (const wire::Value& routes = member_of(reply, "routes"); routes.is_array()) {
    for (const wire::Value& element : routes.as_array()) {
      auto view = read_route_view(element, std::nullopt);
      if (!view && view.error().empty()) return false;
    }
  }
  (void)read_storage_quota(member_of(reply, "quota"));
  (void)read_queue_wait(member_of(reply, "queue"));
  return true;
}

bool training(std::string_view text, const Parsed& parsed) {
  if (!typed<SetAnswer, HeldGoal, FeltAnswer, TodaysRideWire>(text, parsed)) return false;
  if (!parsed) return true;
  (void)UploadAnswer::from_reply(*parsed);
  // If levels or current is absent, its decoder gets the shared default value, which it may read
  // or refuse with a message.
  return from_value_only<TrainingLevels>(member_of(*parsed, "levels")) &&
         from_value_only<protocol::RiderNumbers>(member_of(*parsed, "current"));
}

bool stored_rides(const Parsed& parsed) {
  if (!parsed) return true;
  return from_value_only<std::vector<protocol::StoredRideEntry>>(member_of(*parsed, "rides")) &&
         from_value_only<protocol::StoredRide>(*parsed);
}

}  // namespace

bool directory_replies_body(std::span<const std::uint8_t> data) {
  if (data.empty()) return true;
  // The body starts after the selector byte. An input of one byte gives an empty text, which is
  // still parsed.
  const std::string_view text(reinterpret_cast<const char*>(data.data()) + 1, data.size() - 1);
  const Parsed parsed = wire::parse_value(text);
  if (!parsed && parsed.error().message().empty()) return false;
  // The remainder gives any byte a family: 13 picks case 5, while 7 and 15 go to the default.
  switch (data[0] % 8) {
    case 0: return typed<Granted, AccountReply>(text, parsed);
    case 1: return typed<progression::ItemsReply, progression::Purchased>(text, parsed);
    case 2: return typed<progression::RideEarning, progression::Progress>(text, parsed);
    case 3: return typed<SocialSnapshot, Results, Outcome, Me, Invite, Saved, Empty, SocialRejection>(text, parsed);
    case 4: return typed<RoadSegments, Leaderboard>(text, parsed);
    case 5: return server_routes(parsed);
    case 6: return training(text, parsed);
    default: return stored_rides(parsed);
  }
}

}  // namespace kestrun::client::fuzzing
