// The JSON ride messages: what the core sends a ride server
// (`ClientMessage`), what the server sends back (`ServerMessage`), and the
// records they carry. Both families are externally tagged unions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kestrun/expected.hpp"
#include "kestrun/protocol/errors.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/unions.hpp"

namespace kestrun::protocol {

namespace wire = kestrun::wire;

// The ride protocol version this build speaks.
inline constexpr std::uint32_t PROTOCOL_VERSION = 23;

// ---------------------------------------------------------------- shared records

// Nine catalogue item numbers, one per slot; 0 is none.
struct KitChoiceWire {
  // Values are also given by position, so the order of these members matters: the benchmark's `{3,
  // 4, 5, 6, 7, 8, 1, 2, 9}` means jersey 3, glasses 8, skin 1, frame 2 and bike 9. A slot
  // inserted in the middle would silently shift the ones after it.
  std::uint16_t jersey = 0;
  std::uint16_t shorts = 0;
  std::uint16_t sock = 0;
  std::uint16_t shoe = 0;
  std::uint16_t helmet = 0;
  std::uint16_t glasses = 0;
  std::uint16_t skin = 0;
  std::uint16_t frame = 0;
  std::uint16_t bike = 0;

  // Every slot is defaulted, so a kit that names only some slots still reads and the others stay
  // 0, which is none.
  static constexpr auto json = wire::record(
      "KitChoiceWire", wire::field("jersey", &KitChoiceWire::jersey, wire::defaulted),
      wire::field("shorts", &KitChoiceWire::shorts, wire::defaulted),
      wire::field("sock", &KitChoiceWire::sock, wire::defaulted),
      wire::field("shoe", &KitChoiceWire::shoe, wire::defaulted),
      wire::field("helmet", &KitChoiceWire::helmet, wire::defaulted),
      wire::field("glasses", &KitChoiceWire::glasses, wire::defaulted),
      wire::field("skin", &KitChoiceWire::skin, wire::defaulted),
      wire::field("frame", &KitChoiceWire::frame, wire::defaulted),
      wire::field("bike", &KitChoiceWire::bike, wire::defaulted));

  friend bool operator==(const KitChoiceWire&, const KitChoiceWire&) = default;
};

// Who joins, with the physics and kit the server rides them with.
struct RiderProfileWire {
  std::string name;
  double rider_kg = 0.0;
  double bike_kg = 0.0;
  double cda = 0.0;
  double crr = 0.0;
  double drivetrain_eff = 0.0;
  std::optional<std::uint16_t> ftp_w;  // written as null when unknown
  KitChoiceWire kit;

  // No field here is marked as one that may be left out. An unknown `ftp_w` is therefore written
  // as null, unlike the absent fields of Join, whose keys are dropped.
  static constexpr auto json = wire::record(
      "RiderProfileWire", wire::field("name", &RiderProfileWire::name),
      wire::field("rider_kg", &RiderProfileWire::rider_kg),
      wire::field("bike_kg", &RiderProfileWire::bike_kg), wire::field("cda", &RiderProfileWire::cda),
      wire::field("crr", &RiderProfileWire::crr),
      wire::field("drivetrain_eff", &RiderProfileWire::drivetrain_eff),
      wire::field("ftp_w", &RiderProfileWire::ftp_w), wire::field("kit", &RiderProfileWire::kit));

  friend bool operator==(const RiderProfileWire&, const RiderProfileWire&) = default;
};

struct RoutePointWire {
  double distance_m = 0.0;
  double elevation_m = 0.0;
  double lat = 0.0;
  double lon = 0.0;

  // None of the four is defaulted; the 0.0 initialisers above serve values built in code, not keys
  // missing from the text.
  static constexpr auto json = wire::record(
      "RoutePointWire", wire::field("distance_m", &RoutePointWire::distance_m),
      wire::field("elevation_m", &RoutePointWire::elevation_m),
      wire::field("lat", &RoutePointWire::lat), wire::field("lon", &RoutePointWire::lon));

  friend bool operator==(const RoutePointWire&, const RoutePointWire&) = default;
};

struct RouteWire {
  std::string name;
  // The record states no minimum count, so code that uses the points has to allow for an empty
  // list.
  std::vector<RoutePointWire> points;
  bool loops = false;

  static constexpr auto json =
      wire::record("RouteWire", wire::field("name", &RouteWire::name),
                   wire::field("points", &RouteWire::points), wire::field("loops", &RouteWire::loops));

  friend bool operator==(const RouteWire&, const RouteWire&) = default;
};

struct PacerRosterEntryWire {
  // Two ids of different types: this number has the type of Join's `tow_to`, while `catalogue_id`
  // is text like Join's `pacer_id`.
  std::uint64_t id = 0;
  std::string catalogue_id;
  std::string name;
  double w_per_kg = 0.0;
  double lap_duration_s = 0.0;

  static constexpr auto json = wire::record(
      "PacerRosterEntryWire", wire::field("id", &PacerRosterEntryWire::id),
      wire::field("catalogue_id", &PacerRosterEntryWire::catalogue_id),
      wire::field("name", &PacerRosterEntryWire::name),
      wire::field("w_per_kg", &PacerRosterEntryWire::w_per_kg),
      wire::field("lap_duration_s", &PacerRosterEntryWire::lap_duration_s));

  friend bool operator==(const PacerRosterEntryWire&, const PacerRosterEntryWire&) = default;
};

// The own rider's earning and tow state.
struct RideProgressWire {
  // The benchmark's `{1200, 30, 10, 45, false, false, 0}` reads as 1200 XP, 30 cols, a boost of 10
  // percent with 45 s left, earning neither paused nor capped, and no tow time left.
  std::uint32_t ride_xp = 0;
  std::uint32_t ride_cols = 0;
  std::uint8_t boost_percent = 0;
  std::uint16_t boost_remaining_s = 0;
  bool earning_paused = false;
  bool earning_capped = false;
  // Eight bits hold at most 255 s, a little over four minutes. It is also the one field of this
  // record that may be missing, and then reads as 0.
  std::uint8_t tow_remaining_s = 0;

  static constexpr auto json = wire::record(
      "RideProgressWire", wire::field("ride_xp", &RideProgressWire::ride_xp),
      wire::field("ride_cols", &RideProgressWire::ride_cols),
      wire::field("boost_percent", &RideProgressWire::boost_percent),
      wire::field("boost_remaining_s", &RideProgressWire::boost_remaining_s),
      wire::field("earning_paused", &RideProgressWire::earning_paused),
      wire::field("earning_capped", &RideProgressWire::earning_capped),
      wire::field("tow_remaining_s", &RideProgressWire::tow_remaining_s, wire::defaulted));

  friend bool operator==(const RideProgressWire&, const RideProgressWire&) = default;
};

// One rider at one server tick. The optional fields may be left out for
// riders already described; the core keeps them between snapshots.
struct RiderStateWire {
  std::uint64_t id = 0;
  double distance_m = 0.0;
  double speed_ms = 0.0;
  double elevation_m = 0.0;
  float gradient = 0.0F;
  std::uint16_t power_w = 0;
  std::uint8_t cadence_rpm = 0;
  bool dropped = false;
  float offset = 0.0F;
  std::optional<std::string> name;
  std::optional<std::uint16_t> ftp_w;
  std::optional<KitChoiceWire> kit;
  std::optional<std::uint8_t> rider_level;
  // The byte values of two ASCII letters.
  std::optional<std::array<std::uint8_t, 2>> country;
  // Tenths of a watt per kilogram: 32 is 3.2 W/kg, and the largest value that fits is 25.5.
  std::optional<std::uint8_t> w_per_kg_tenths;
  std::optional<std::uint32_t> distance_ridden_m;
  // 1 (Club) to 4 (Legend).
  std::optional<std::uint8_t> set_mark;

  // Seven keys, `id` to `cadence_rpm`, must be present. A missing `dropped` or `offset` reads as
  // false or 0, whereas a missing key from `name` on reads as no value, which stays distinct from
  // a real 0.
  static constexpr auto json = wire::record(
      "RiderStateWire", wire::field("id", &RiderStateWire::id),
      wire::field("distance_m", &RiderStateWire::distance_m),
      wire::field("speed_ms", &RiderStateWire::speed_ms),
      wire::field("elevation_m", &RiderStateWire::elevation_m),
      wire::field("gradient", &RiderStateWire::gradient),
      wire::field("power_w", &RiderStateWire::power_w),
      wire::field("cadence_rpm", &RiderStateWire::cadence_rpm),
      wire::field("dropped", &RiderStateWire::dropped, wire::defaulted),
      wire::field("offset", &RiderStateWire::offset, wire::defaulted),
      wire::field("name", &RiderStateWire::name, wire::missing_absent), wire::field("ftp_w", &RiderStateWire::ftp_w, wire::missing_absent),
      wire::field("kit", &RiderStateWire::kit, wire::missing_absent),
      wire::field("rider_level", &RiderStateWire::rider_level, wire::missing_absent),
      wire::field("country", &RiderStateWire::country, wire::missing_absent, wire::array_length),
      wire::field("w_per_kg_tenths", &RiderStateWire::w_per_kg_tenths, wire::missing_absent),
      wire::field("distance_ridden_m", &RiderStateWire::distance_ridden_m, wire::missing_absent),
      wire::field("set_mark", &RiderStateWire::set_mark, wire::missing_absent));

  // Compares member by member, so a new member is covered without a change here. Floating-point
  // members follow the usual rules: 0.0 equals -0.0, and a NaN would make a state unequal to
  // itself.
  friend bool operator==(const RiderStateWire&, const RiderStateWire&) = default;
};

// ---------------------------------------------------------------- client messages

struct Join {
  RiderProfileWire rider;
  std::string route;
  std::optional<std::string> pacer_id;
  // A Join built in code carries this build's version without being told. The record does not
  // default the field, so text that lacks the key does not quietly pass as the current version.
  std::uint32_t protocol_version = PROTOCOL_VERSION;
  // The token of an earlier Joined, to take back that same rider.
  std::optional<std::string> session_token;
  // A join ticket from the directory, passed through unread.
  std::optional<std::string> ticket;
  // The rider (a pacer or friend) to be towed to from the start.
  std::optional<std::uint64_t> tow_to;

  // The four optional fields lose their key altogether when absent, so a plain Join is written
  // with `rider`, `route` and `protocol_version` only.
  static constexpr auto json = wire::record(
      "ClientMessage::Join", wire::field("rider", &Join::rider), wire::field("route", &Join::route),
      wire::field("pacer_id", &Join::pacer_id, wire::omit_absent),
      wire::field("protocol_version", &Join::protocol_version),
      wire::field("session_token", &Join::session_token, wire::omit_absent),
      wire::field("ticket", &Join::ticket, wire::omit_absent),
      wire::field("tow_to", &Join::tow_to, wire::omit_absent));

  friend bool operator==(const Join&, const Join&) = default;
};

struct Input {
  // The types set the ceilings, 65535 W here and 255 rpm for the cadence; a larger reading has to
  // be limited before it is stored, or the conversion wraps.
  std::uint16_t power_w = 0;
  std::uint8_t cadence_rpm = 0;
  // The core's count of Inputs sent, 1 for the first; not a server tick.
  std::uint64_t tick = 0;

  static constexpr auto json =
      wire::record("ClientMessage::Input", wire::field("power_w", &Input::power_w),
                   wire::field("cadence_rpm", &Input::cadence_rpm), wire::field("tick", &Input::tick));

  friend bool operator==(const Input&, const Input&) = default;
};

struct RideOn {
  // Names the receiver; the server's RideOnReceived carries the other end, in `from`.
  std::uint64_t target = 0;

  static constexpr auto json = wire::record("ClientMessage::RideOn", wire::field("target", &RideOn::target));

  friend bool operator==(const RideOn&, const RideOn&) = default;
};

// Has no fields and no `json` record: in the externally tagged form it is the bare name `"Go"`,
// where an Input is an object under its name. Leave works the same way.
struct Go {
  friend bool operator==(const Go&, const Go&) = default;
};

struct Leave {
  friend bool operator==(const Leave&, const Leave&) = default;
};

// Derives from the variant and takes over its constructors, so any one of the five structs
// converts to a message directly. The aliases let callers write `ClientMessage::Join` for the same
// type.
struct ClientMessage : std::variant<Join, Input, RideOn, Go, Leave> {
  using variant::variant;
  using Join = protocol::Join;
  using Input = protocol::Input;
  using RideOn = protocol::RideOn;
  using Go = protocol::Go;
  using Leave = protocol::Leave;

  // Names pair with the variant's alternatives by position: index 2 is both RideOn and "RideOn".
  // Add or move an alternative and its name together, or messages go out under the wrong tag.
  static constexpr auto json =
      wire::externally_tagged("ClientMessage", "Join", "Input", "RideOn", "Go", "Leave");

  // The compact JSON text of the message, appended to `out`.
  void serialize(std::string& out) const;
};

// ---------------------------------------------------------------- server messages

// Why the server refused a Join's `tow_to`.
enum class TowRefusal : std::uint8_t { Gone, NotARider };
// The words follow the order of the enumerators. The argument only selects the overload by its
// type; its value is not used.
constexpr auto json_words(TowRefusal) { return wire::words("TowRefusal", "gone", "not_a_rider"); }

// The reason of a server Error; every name but "protocol_mismatch" is Other.
enum class ServerErrorReason : std::uint8_t { ProtocolMismatch, Other };
// The catch-all lets an Error with an unfamiliar reason still be read, as Other. TowRefusal has no
// such word, so there an unlisted one is refused.
constexpr auto json_words(ServerErrorReason) {
  return wire::words("ServerErrorReason", "protocol_mismatch", wire::catch_all("other"));
}

// The answer to Join.
struct Joined {
  std::uint64_t rider_id = 0;
  RouteWire route;
  std::vector<PacerRosterEntryWire> pacers;
  std::string session_token;
  std::uint32_t rider_count = 0;
  std::string ride_sha256;
  std::optional<TowRefusal> tow_refused;
  bool admin = false;

  // Only `rider_id`, `route` and `pacers` are required. A server that leaves out the rest gives an
  // empty token and hash, a count of 0, no tow refusal and `admin` false, so admin rights need an
  // explicit true.
  static constexpr auto json = wire::record(
      "ServerMessage::Joined", wire::field("rider_id", &Joined::rider_id),
      wire::field("route", &Joined::route), wire::field("pacers", &Joined::pacers),
      wire::field("session_token", &Joined::session_token, wire::defaulted),
      wire::field("rider_count", &Joined::rider_count, wire::defaulted),
      wire::field("ride_sha256", &Joined::ride_sha256, wire::defaulted),
      wire::field("tow_refused", &Joined::tow_refused, wire::missing_absent),
      wire::field("admin", &Joined::admin, wire::defaulted));

  friend bool operator==(const Joined&, const Joined&) = default;
};

// The world at one server tick, from a JSON frame or a binary one.
struct Snapshot {
  std::uint64_t tick = 0;
  std::vector<RiderStateWire> riders;
  // Share of the own rider's air drag that drafting removes, in 255ths.
  std::uint8_t draft_cut = 0;
  // The benchmark pairs 35 W here with a `draft_cut` of 60, which is 60 / 255 or about 23.5
  // percent of the drag.
  std::uint16_t draft_saved_w = 0;
  RideProgressWire progress;

  // Only `tick` and `riders` must be present. A missing `progress` becomes a default
  // RideProgressWire, which cannot be told apart from a rider who has earned nothing yet.
  static constexpr auto json = wire::record(
      "ServerMessage::Snapshot", wire::field("tick", &Snapshot::tick),
      wire::field("riders", &Snapshot::riders),
      wire::field("draft_cut", &Snapshot::draft_cut, wire::defaulted),
      wire::field("draft_saved_w", &Snapshot::draft_saved_w, wire::defaulted),
      wire::field("progress", &Snapshot::progress, wire::defaulted));

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

struct Finished {
  std::uint64_t rider_id = 0;

  static constexpr auto json =
      wire::record("ServerMessage::Finished", wire::field("rider_id", &Finished::rider_id));

  friend bool operator==(const Finished&, const Finished&) = default;
};

struct RideOnReceived {
  std::uint64_t from = 0;

  static constexpr auto json =
      wire::record("ServerMessage::RideOnReceived", wire::field("from", &RideOnReceived::from));

  friend bool operator==(const RideOnReceived&, const RideOnReceived&) = default;
};

struct RiderLevelReached {
  std::uint8_t level = 0;

  static constexpr auto json =
      wire::record("ServerMessage::RiderLevelReached", wire::field("level", &RiderLevelReached::level));

  friend bool operator==(const RiderLevelReached&, const RiderLevelReached&) = default;
};

struct SegmentTimed {
  std::string segment;
  std::string name;
  // Whole milliseconds: 83450 is 1 min 23.45 s.
  std::uint64_t elapsed_ms = 0;

  static constexpr auto json = wire::record(
      "ServerMessage::SegmentTimed", wire::field("segment", &SegmentTimed::segment),
      wire::field("name", &SegmentTimed::name), wire::field("elapsed_ms", &SegmentTimed::elapsed_ms));

  friend bool operator==(const SegmentTimed&, const SegmentTimed&) = default;
};

// The server's `Error` notice: a sentence, and why when it says.
struct ServerError {
  std::string message;
  // Three outcomes: absent when the server gave no reason, ProtocolMismatch for the one name known
  // here, and Other for a reason that was given but is not known.
  std::optional<ServerErrorReason> reason;

  static constexpr auto json =
      wire::record("ServerMessage::Error", wire::field("message", &ServerError::message),
                   wire::field("reason", &ServerError::reason, wire::missing_absent));

  friend bool operator==(const ServerError&, const ServerError&) = default;
};

// Has no `json` member, unlike ClientMessage; the Codec specialisation further down reads and
// writes it. Its alternatives, `variant_names` and the list behind the codec's `N` must stay in
// the same order and of the same length.
struct ServerMessage
    : std::variant<Joined, Snapshot, Finished, RideOnReceived, RiderLevelReached, SegmentTimed, ServerError> {
  using variant::variant;
  using Joined = protocol::Joined;
  using Snapshot = protocol::Snapshot;
  using Finished = protocol::Finished;
  using RideOnReceived = protocol::RideOnReceived;
  using RiderLevelReached = protocol::RiderLevelReached;
  using SegmentTimed = protocol::SegmentTimed;
  using Error = protocol::ServerError;

  // Indexed by the variant's index when writing and searched for the index when reading. Position
  // 6 is "Error" although the struct is ServerError; the tag on the wire is the name here, not the
  // C++ one.
  static constexpr std::array<std::string_view, 7> variant_names = {
      "Joined", "Snapshot", "Finished", "RideOnReceived", "RiderLevelReached", "SegmentTimed", "Error"};
};

// Reads one whole frame payload as a ServerMessage; only JSON whitespace
// may follow it. Every failure is `Invalid` with the reader's message and
// its place (" at line L column C").
expected<ServerMessage, DecodeError> parse_server_message(std::span<const std::uint8_t> payload);
// The same for a payload already held as characters.
expected<ServerMessage, DecodeError> parse_server_message(std::string_view payload);

}  // namespace kestrun::protocol

namespace kestrun::wire {

// A server message is a one-key object naming its variant; every variant
// carries fields, so a bare name is refused. After the variant's value only
// the closing brace may follow: another key is "expected value".
template <>
struct Codec<protocol::ServerMessage> {
  using M = protocol::ServerMessage;
  // The alternatives are spelled out because std::variant_size is defined for std::variant itself,
  // not for a struct derived from it. An alternative missing from this list would be written but
  // never read, since `read_variant` tries only indexes below N.
  static constexpr std::size_t N = std::variant_size_v<std::variant<
      protocol::Joined, protocol::Snapshot, protocol::Finished, protocol::RideOnReceived,
      protocol::RiderLevelReached, protocol::SegmentTimed, protocol::ServerError>>;

  template <class Src>
  static bool read(Src& src, M& out) {
    // Called with the index of the name found. `bare` marks a name without a value, refused for
    // all seven variants because each has a record to fill.
    auto data = [&](Src& s, int index, bool bare) {
      if (bare) return s.fail_here(detail::invalid_type_message("unit variant", "struct variant"));
      return read_variant(s, index, out);
    };
    // A source that is not text takes the shared reader; the steps below, with their own errors
    // for syntax, are for text alone.
    if constexpr (!Src::is_text) {
      return detail::read_external_form(src, M::variant_names, -1, data);
    } else {
      switch (src.peek()) {
        case detail::Tok::object: break;
        // A string can only be a bare name, so this path ends in a refusal, by way of `data` when
        // the name is a known one.
        case detail::Tok::string: return detail::read_external_form(src, M::variant_names, -1, data);
        case detail::Tok::error: return false;
        default: return src.syntax_error_at_next("expected value");
      }
      typename Src::ObjectIter it;
      if (!src.begin_object(it)) return false;
      std::string_view key;
      bool more = false;
      bool ok = src.next_key(it, key, more);
      // An empty object `{}` names no variant and is refused here, before any name is looked up.
      if (ok && !more) ok = src.syntax_error_at_next("expected value");
      int index = -1;
      if (ok) {
        // The name is checked before its value is read, so an unknown variant is reported as such
        // even if its value is malformed.
        index = detail::find_word(M::variant_names, key);
        if (index < 0) ok = src.fail_here(detail::unknown_variant_message(key, M::variant_names));
      }
      // The steps run in order and stop at the first that fails, so a later one neither runs on a
      // broken source nor adds its own error. The last step sets `more` for the check that
      // follows.
      ok = ok && src.value_start(it) && read_variant(src, index, out) && src.object_has_more(it, more);
      // A second key is refused even after a good first variant:
      // `{"Finished":{"rider_id":7},"x":1}` gives "expected value". By then `out` already holds
      // the Finished, so a caller must go by the result and not by `out`.
      if (ok && more) ok = src.syntax_error_at_next("expected value");
      // Once `begin_object` has succeeded, every path comes through here, failed ones included,
      // with `ok` telling which it was. An early return above would skip this closing step.
      return src.end_object(it, ok);
    }
  }

  template <class Sink>
  static void write(Sink& sink, const M& m) {
    // The cast at the end of the call hands std::visit the variant base rather than the derived
    // struct, so it does not depend on the library accepting types derived from a variant.
    std::visit(
        [&](const auto& alt) {
          sink.begin_object();
          sink.key(M::variant_names[m.index()], true);
          // `alt` is a const reference, so its type is stripped to the plain struct for which the
          // codec is defined.
          Codec<std::remove_cvref_t<decltype(alt)>>::write(sink, alt);
          sink.end_object(false);
        },
        static_cast<const M::variant&>(m));
  }

 private:
  template <class Src>
  static bool read_variant(Src& src, int index, M& out) {
    // Turns the run-time index into a compile-time one. For index 2 the fold passes over 0 and 1,
    // runs `read_alt<2>` and stops, because a match yields true whether or not the read succeeded;
    // `result` keeps that outcome. An index that matches nothing leaves it false.
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      bool result = false;
      (void)((index == static_cast<int>(I) ? (result = read_alt<I>(src, out), true) : false) || ...);
      return result;
    }(std::make_index_sequence<N>{});
  }

  template <std::size_t I, class Src>
  static bool read_alt(Src& src, M& out) {
    // Reads into a fresh value, so missing defaulted fields hold their initialisers and nothing
    // left from an earlier message shows through. `out` is replaced only after the whole value has
    // been read; a failure here leaves it as it was.
    std::variant_alternative_t<I, M::variant> v{};
    if (!Codec<decltype(v)>::read(src, v)) return false;
    out.emplace<I>(std::move(v));
    return true;
  }
};

}  // namespace kestrun::wire
