// The texts of the device commands' harness.
#include "kestrun/client/base/arguments.hpp"

namespace kestrun::client {

std::string state_not_managed_error(std::string_view key, std::string_view command) {
  return "state not managed for field `" + std::string(key) + "` on command `" + std::string(command) +
         "`. You must call `.manage()` before using this command";
}

std::string invalid_args_error(std::string_view key, std::string_view command, std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(detail);
}

namespace detail {

// Three outcomes: a payload that holds no wire value is an error, a missing key gives a null
// pointer, and a found key gives a pointer rather than a copy, so the payload must outlive the
// result.
expected<const wire::Value*, std::string> argument_value(std::string_view command, const webshell::Payload& payload,
                                                         std::string_view key) {
  const auto* args = std::get_if<wire::Value>(&payload);
  if (args == nullptr) {
    return unexpected("command " + std::string(command) + " expected a value for key " + std::string(key) +
                      " but the IPC call used a bytes payload");
  }
  // A value that is not an object has no keys, so it counts as a missing key and not as an error.
  const wire::Value* value = args->is_object() ? args->find(key) : nullptr;
  // An explicit null is folded into the missing case, so callers have one test for both.
  if (value != nullptr && value->is_null()) value = nullptr;
  return value;
}

}  // namespace detail
}  // namespace kestrun::client
