// The scripts the shell adds to every page at document start: the core
// wrapper (window.__dovozudiBridge and window.__dovozudiShell), parts that
// plugins add to the public object, and the texts the bridge carries.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestrun/expected.hpp"
#include "kestrun/webshell/call.hpp"
#include "kestrun/webshell/events.hpp"

namespace kestrun::webshell {

// The name of the script message handler the wrapper posts to.
inline constexpr std::string_view bridge_channel = "dovozudi";

// The core wrapper's statements. They define `invoke(name, params)` and the
// object `shell` for the parts after them.
std::string_view core_script();
// The file dialog's part: shell.dialog.open(options).
std::string_view dialog_script();

// One script: the key, the core, then each part, then the two globals
// defined, frozen and not writable. The wrapper sends `frame_key` with every
// call; only the top frame gets the script, so only it knows the key.
std::string document_script(std::string_view core, std::span<const std::string> parts, std::string_view frame_key);

// A new random key for the calls of one shell's pages (32 hex digits).
std::string new_frame_key();

// The script that hands one event to the page's listeners.
std::string delivery_script(std::string_view event, const wire::Value& payload);
// The same for a payload already written as JSON text.
std::string delivery_script(std::string_view event, std::string_view json);

// One script for a page: the delivery scripts of the events it listens to,
// in order; empty when it hears none of them.
std::string batch_script(std::span<const EventOutbox::Pending> events,
                         const std::function<bool(std::string_view event)>& listening);

// A call as the wrapper posts it: the name, the arguments' JSON text (none
// when the page gave no argument object) or a raw body as Base64 with its
// headers as a JSON object of texts.
struct BridgeMessage {
  std::optional<std::string> name;
  std::optional<std::string> json;
  std::optional<std::string> bytes_base64;
  std::optional<std::string> headers_json;
};

struct DecodedCall {
  std::string name;
  Payload payload;
};

// Reads a posted message; the error is the text the page is answered with.
kestrun::expected<DecodedCall, std::string> decode_message(const BridgeMessage& message);

// The text the wrapper's promise settles from: "o" and the result's JSON,
// "e" and the rejection's JSON, or "b" and the bytes as Base64.
std::string encode_answer(const Answer& answer);

}  // namespace kestrun::webshell
