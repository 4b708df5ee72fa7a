// How the device commands are called until the command dispatcher takes
// them over: the managed state a body declares, looked up in the shell's
// registry, and its JSON arguments, decoded by key, with the errors the page
// gets for each.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kestrun/expected.hpp"
#include "kestrun/webshell/call.hpp"
#include "kestrun/webshell/state.hpp"
#include "kestrun/wire/record.hpp"

namespace kestrun::client {

// "state not managed for field `KEY` on command `COMMAND`. You must call
// `.manage()` before using this command".
std::string state_not_managed_error(std::string_view key, std::string_view command);
// "invalid args `KEY` for command `COMMAND`: DETAIL".
std::string invalid_args_error(std::string_view key, std::string_view command, std::string_view detail);

// The registered object of type State, or the missing-state text for the key "state".
template <class State>
expected<State*, std::string> managed_state(const webshell::StateRegistry& registry, std::string_view command) {
  if (State* state = registry.try_get<State>()) return state;
  return unexpected(state_not_managed_error("state", command));
}

namespace detail {
// The value under `key`, none when missing or null, or the detail of a
// payload that carries no argument object.
expected<const wire::Value*, std::string> argument_value(std::string_view command, const webshell::Payload& payload,
                                                         std::string_view key);
}  // namespace detail

// A required argument.
template <class T>
expected<T, std::string> json_argument(std::string_view command, const webshell::Payload& payload,
                                       std::string_view key) {
  auto value = detail::argument_value(command, payload, key);
  if (!value) return unexpected(invalid_args_error(key, command, value.error()));
  if (*value == nullptr) {
    return unexpected(invalid_args_error(key, command,
                                         "command " + std::string(command) + " missing required key " + std::string(key)));
  }
  auto decoded = wire::from_value<T>(**value);
  if (!decoded) return unexpected(invalid_args_error(key, command, decoded.error().text()));
  return std::move(*decoded);
}

// An argument that may be left out or given as null.
template <class T>
expected<std::optional<T>, std::string> optional_json_argument(std::string_view command,
                                                               const webshell::Payload& payload,
                                                               std::string_view key) {
  auto value = detail::argument_value(command, payload, key);
  if (!value) return unexpected(invalid_args_error(key, command, value.error()));
  if (*value == nullptr) return std::optional<T>();
  auto decoded = wire::from_value<T>(**value);
  if (!decoded) return unexpected(invalid_args_error(key, command, decoded.error().text()));
  return std::optional<T>(std::move(*decoded));
}

}  // namespace kestrun::client
