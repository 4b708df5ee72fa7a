/*
 * Reads a script and checks the rules that its JSON shape alone cannot express, so that the server
 * may use the keys an action needs without testing for them. parse_script() decodes the text, then
 * looks at unknown keys, the join and reclaim answers and at last the events in their order; the
 * first problem found becomes the error. For events, keys_of() holds the rules for each action and
 * EventKeys tells which keys are set. read_script() adds the file access and puts the path into
 * the error.
 */
#include "standin/script.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "standin/files.hpp"

namespace kestrun::standin {

namespace {

std::string unknown_keys_text(const std::map<std::string, wire::Value>& unknown) {
  std::string out;
  // The map is sorted by key, so the names come out in that order and not as the script has them.
  for (const auto& [key, value] : unknown) {
    if (!out.empty()) out += ", ";
    out += fmt::format("\"{}\"", key);
  }
  return out;
}

std::string_view word_of(EventAction action) {
  // The action's number is the index, so the words in json_words must stand in the order of the
  // enumerators.
  return json_words(EventAction{}).words[static_cast<std::size_t>(action)];
}

// The optional keys of an event, in table order, and whether each is set.
struct EventKeys {
  // Both arrays run in step: place i stands for the same key in each. A new optional key needs an
  // entry in both, at the same place.
  std::array<std::string_view, 9> names{"ms", "count", "message", "reason", "from",
                                         "level", "segment", "name", "elapsed_ms"};
  std::array<bool, 9> present{};

  explicit EventKeys(const ScriptEvent& e)
      : present{e.ms.has_value(),      e.count.has_value(), e.message.has_value(),
                e.reason.has_value(),  e.from.has_value(),  e.level.has_value(),
                e.segment.has_value(), e.name.has_value(),  e.elapsed_ms.has_value()} {}
};

// A required key must stand in `allowed` too, because a key that is present is tested against that
// list.
struct ActionKeys {
  std::vector<std::string_view> allowed;
  std::vector<std::string_view> required;
};

ActionKeys keys_of(EventAction action) {
  switch (action) {
    case EventAction::Silence: return {{"ms"}, {}};
    case EventAction::Down: return {{"ms"}, {"ms"}};
    case EventAction::OmitSelf: return {{"count"}, {}};
    case EventAction::Error: return {{"message", "reason"}, {"message"}};
    case EventAction::RideOn: return {{"from"}, {"from"}};
    case EventAction::Level: return {{"level"}, {"level"}};
    case EventAction::Segment:
      return {{"segment", "name", "elapsed_ms"}, {"segment", "name", "elapsed_ms"}};
    // The remaining actions take no keys of their own, so any optional key on them is refused.
    default: return {};
  }
}

expected<void, std::string> check_event(const ScriptEvent& event, std::size_t number) {
  if (!event.unknown.empty()) {
    return unexpected(fmt::format("event {} has keys this server does not know: {}", number,
                                  unknown_keys_text(event.unknown)));
  }
  // The server numbers its joins from 1, so an event for connection 0 would never fire.
  if (event.connection == 0) {
    return unexpected(fmt::format("event {}: connections are counted from 1", number));
  }
  const EventKeys keys(event);
  const ActionKeys wanted = keys_of(event.action);
  // Keys are tested in table order and the first fault is reported. "down" with a count but
  // without "ms" therefore fails with "down" needs "ms", before the count is looked at.
  for (std::size_t i = 0; i < keys.names.size(); ++i) {
    const bool allowed = std::find(wanted.allowed.begin(), wanted.allowed.end(), keys.names[i]) !=
                         wanted.allowed.end();
    const bool needed = std::find(wanted.required.begin(), wanted.required.end(), keys.names[i]) !=
                        wanted.required.end();
    if (keys.present[i] && !allowed) {
      return unexpected(fmt::format("event {}: \"{}\" does not go with \"{}\"", number, keys.names[i],
                                    word_of(event.action)));
    }
    if (!keys.present[i] && needed) {
      return unexpected(
          fmt::format("event {}: \"{}\" needs \"{}\"", number, word_of(event.action), keys.names[i]));
    }
  }
  // A count on any other action was refused in the loop above, so the text can name "omit_self".
  if (event.count && *event.count == 0) {
    return unexpected(fmt::format("event {}: \"omit_self\" needs a count of at least 1", number));
  }
  return {};
}

}  // namespace

expected<Script, std::string> parse_script(std::string_view text) {
  auto read = wire::from_json_text<Script>(text);
  if (!read) return unexpected(read.error().text());
  Script script = std::move(*read);
  if (!script.unknown.empty()) {
    return unexpected("keys this server does not know: " + unknown_keys_text(script.unknown));
  }
  // The other way round is fine: "join": "error" without a "join_error" gets DEFAULT_JOIN_ERROR.
  if (script.join_error && script.join != JoinAnswer::Error) {
    return unexpected(std::string("\"join_error\" goes with \"join\": \"error\""));
  }
  // The value may be a string or an object, so it is decoded by hand. "joined" and null both leave
  // reclaim_error unset, which means that a reclaim is answered normally.
  const wire::Value& reclaim = script.reclaim;
  if (reclaim.is_string() && reclaim.as_string() == "joined") {
    // the normal answer
  } else if (reclaim.is_object()) {
    auto error = wire::from_value<ScriptedError>(reclaim);
    if (!error) return unexpected("\"reclaim\": " + error.error().text());
    script.reclaim_error = std::move(*error);
  } else if (!reclaim.is_null()) {
    return unexpected(std::string("\"reclaim\" is \"joined\" or an Error {\"message\", \"reason\"}"));
  }
  for (std::size_t i = 0; i < script.events.size(); ++i) {
    // Events are numbered from 1 in error texts.
    if (auto checked = check_event(script.events[i], i + 1); !checked) return unexpected(checked.error());
  }
  return script;
}

expected<Script, std::string> read_script(const std::filesystem::path& path) {
  auto text = read_whole_file(path);
  if (!text) return unexpected(fmt::format("could not read the script {}: {}", path.string(), text.error()));
  auto script = parse_script(*text);
  if (!script) return unexpected(fmt::format("the script {} is not usable: {}", path.string(), script.error()));
  return script;
}

}  // namespace kestrun::standin
