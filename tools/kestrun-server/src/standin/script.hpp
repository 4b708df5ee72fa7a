// The script of a stand-in run: a JSON object of knobs that make the ride
// server misbehave on purpose (late listening, refused joins, dropped or
// broken frames, notices on cue), so tests can drive the client's failure
// paths. Every key is checked; one this build does not know refuses the run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/expected.hpp"
#include "kestrun/protocol/messages.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/unions.hpp"
#include "kestrun/wire/value.hpp"

namespace kestrun::standin {

// How a Join without a session token is answered.
enum class JoinAnswer : std::uint8_t { Joined, Error, Close, Silent };
constexpr auto json_words(JoinAnswer) { return wire::words("JoinAnswer", "joined", "error", "close", "silent"); }

enum class SnapshotForm : std::uint8_t { Binary, Json };
constexpr auto json_words(SnapshotForm) { return wire::words("SnapshotForm", "binary", "json"); }

// What a scripted event does to its connection.
enum class EventAction : std::uint8_t {
  Close,         // ends the connection
  Silence,       // sends nothing for `ms` (for ever without it)
  Down,          // ends the connection and stops listening for `ms`
  Garbage,       // a frame of kind 7
  Oversize,      // a frame header declaring 0x400001 bytes, and nothing after
  BadSnapshot,   // a binary snapshot with one byte too many
  OmitSelf,      // the next `count` snapshots leave out the connection's rider
  Finish,        // Finished for the connection's rider
  FinishOther,   // Finished for a rider that is not the connection's
  Error,         // an Error notice (`message`, `reason`)
  RideOn,        // RideOnReceived (`from`)
  Level,         // RiderLevelReached (`level`)
  Segment,       // SegmentTimed (`segment`, `name`, `elapsed_ms`)
};
constexpr auto json_words(EventAction) {
  return wire::words("EventAction", "close", "silence", "down", "garbage", "oversize", "bad_snapshot",
                     "omit_self", "finish", "finish_other", "error", "ride_on", "level", "segment");
}

// An Error notice as a script gives it.
struct ScriptedError {
  std::string message;
  std::optional<protocol::ServerErrorReason> reason;

  static constexpr auto json =
      wire::record("ScriptedError", wire::field("message", &ScriptedError::message),
                   wire::field("reason", &ScriptedError::reason, wire::missing_absent));

  protocol::ServerError notice() const { return {message, reason}; }
  friend bool operator==(const ScriptedError&, const ScriptedError&) = default;
};

// One scripted event: on the `connection`-th joined connection, once `after`
// snapshots have been sent on it, do `action`.
struct ScriptEvent {
  std::uint32_t connection = 1;
  std::uint64_t after = 0;
  EventAction action = EventAction::Close;
  std::optional<std::uint32_t> ms;
  std::optional<std::uint32_t> count;
  std::optional<std::string> message;
  std::optional<protocol::ServerErrorReason> reason;
  std::optional<std::uint64_t> from;
  std::optional<std::uint8_t> level;
  std::optional<std::string> segment;
  std::optional<std::string> name;
  std::optional<std::uint64_t> elapsed_ms;
  std::map<std::string, wire::Value> unknown;

  static constexpr auto json = wire::record(
      "ScriptEvent", wire::field("connection", &ScriptEvent::connection, wire::defaulted),
      wire::field("after", &ScriptEvent::after), wire::field("do", &ScriptEvent::action),
      wire::field("ms", &ScriptEvent::ms, wire::missing_absent),
      wire::field("count", &ScriptEvent::count, wire::missing_absent),
      wire::field("message", &ScriptEvent::message, wire::missing_absent),
      wire::field("reason", &ScriptEvent::reason, wire::missing_absent),
      wire::field("from", &ScriptEvent::from, wire::missing_absent),
      wire::field("level", &ScriptEvent::level, wire::missing_absent),
      wire::field("segment", &ScriptEvent::segment, wire::missing_absent),
      wire::field("name", &ScriptEvent::name, wire::missing_absent),
      wire::field("elapsed_ms", &ScriptEvent::elapsed_ms, wire::missing_absent),
      wire::rest(&ScriptEvent::unknown));

  friend bool operator==(const ScriptEvent&, const ScriptEvent&) = default;
};

struct Script {
  std::optional<std::uint8_t> exit_before_listen;
  std::optional<std::uint32_t> listen_after_ms;
  bool never_listen = false;
  JoinAnswer join = JoinAnswer::Joined;
  std::optional<ScriptedError> join_error;
  std::uint16_t frames_before_joined = 0;
  std::optional<std::string> require_ticket;
  std::optional<std::string> route_name;
  std::optional<std::string> ride_sha256;
  std::optional<bool> admin;
  // "joined", or an Error for every reclaim; read whole, checked after.
  wire::Value reclaim;
  SnapshotForm snapshot_form = SnapshotForm::Binary;
  std::uint8_t draft_cut = 0;
  std::uint8_t tow_s = 10;
  std::vector<ScriptEvent> events;
  std::map<std::string, wire::Value> unknown;

  static constexpr auto json = wire::record(
      "Script", wire::field("exit_before_listen", &Script::exit_before_listen, wire::missing_absent),
      wire::field("listen_after_ms", &Script::listen_after_ms, wire::missing_absent),
      wire::field("never_listen", &Script::never_listen, wire::defaulted),
      wire::field("join", &Script::join, wire::defaulted),
      wire::field("join_error", &Script::join_error, wire::missing_absent),
      wire::field("frames_before_joined", &Script::frames_before_joined, wire::defaulted),
      wire::field("require_ticket", &Script::require_ticket, wire::missing_absent),
      wire::field("route_name", &Script::route_name, wire::missing_absent),
      wire::field("ride_sha256", &Script::ride_sha256, wire::missing_absent),
      wire::field("admin", &Script::admin, wire::missing_absent),
      wire::field("reclaim", &Script::reclaim, wire::defaulted),
      wire::field("snapshot_form", &Script::snapshot_form, wire::defaulted),
      wire::field("draft_cut", &Script::draft_cut, wire::defaulted),
      wire::field("tow_s", &Script::tow_s, wire::defaulted),
      wire::field("events", &Script::events, wire::defaulted), wire::rest(&Script::unknown));

  // The Error every reclaim gets instead of Joined, when the script says so.
  std::optional<ScriptedError> reclaim_error;
};

// The Error a Join gets under `join: "error"` when the script names none.
inline constexpr std::string_view DEFAULT_JOIN_ERROR = "the ride is closed to new riders";

// Reads a script's text. The error says what is wrong and where.
expected<Script, std::string> parse_script(std::string_view text);

// Reads the script file; the error names the file.
expected<Script, std::string> read_script(const std::filesystem::path& path);

}  // namespace kestrun::standin
