// The page's script interface as the shell injects it, and the texts the
// bridge carries each way.
#include "kestrun/webshell/scripts.hpp"

#include <glib.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <stdexcept>

#include "kestrun/wire/text.hpp"
#include "kestrun/wire/write.hpp"
#include "kestrun/wire/digest.hpp"
#include "kestrun/runtime/file_io.hpp"

namespace kestrun::webshell {

namespace {

// Statements of the core wrapper. Bytes cross the script-message channel
// as Base64: the channel turns typed arrays into plain objects.
constexpr std::string_view kCore = R"js(
const channel = (() => {
  try {
    return window.webkit.messageHandlers.dovozudi ?? null;
  } catch (error) {
    return null;
  }
})();
const post = channel !== null ? channel.postMessage.bind(channel) : null;

const isBytes = (value) => value instanceof ArrayBuffer || ArrayBuffer.isView(value);
const bytesOf = (value) =>
  value instanceof ArrayBuffer ? new Uint8Array(value) : new Uint8Array(value.buffer, value.byteOffset, value.byteLength);

function toBase64(bytes) {
  if (typeof bytes.toBase64 === 'function') return bytes.toBase64();
  let binary = '';
  for (let at = 0; at < bytes.length; at += 0x8000) {
    binary += String.fromCharCode.apply(null, bytes.subarray(at, at + 0x8000));
  }
  return btoa(binary);
}

function fromBase64(text) {
  if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(text).buffer;
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let at = 0; at < binary.length; at += 1) bytes[at] = binary.charCodeAt(at);
  return bytes.buffer;
}

// "o" + result JSON, "e" + rejection JSON, "b" + Base64 bytes.
function settle(reply) {
  if (typeof reply !== 'string' || reply.length === 0) throw 'the window shell gave an answer the page cannot read';
  const body = reply.slice(1);
  if (reply[0] === 'o') return JSON.parse(body);
  if (reply[0] === 'b') return fromBase64(body);
  if (reply[0] === 'e') throw JSON.parse(body);
  throw 'the window shell gave an answer the page cannot read';
}

// The answer comes as the reply's message text, never as a script value:
// see the shell's reply sink.
const answered = (error) => settle(error instanceof Error ? error.message : error);

function invoke(name, params) {
  return new Promise((resolve) => {
    if (post === null) throw 'the window shell offers no bridge to this page';
    const list = params === undefined ? [] : params;
    if (!Array.isArray(list)) throw new TypeError('invoke takes its parameters as a list');
    const [args, options] = list;
    // The key says the call comes from this document's top frame: frames
    // inside it have the channel too, but not this closure.
    const message = { name: String(name), frame: frameKey };
    if (list.length > 0 && isBytes(args)) {
      message.bytes = toBase64(bytesOf(args));
      const headers = {};
      const given = options !== null && typeof options === 'object' ? options.headers : undefined;
      if (given !== null && typeof given === 'object') {
        for (const [key, value] of Object.entries(given)) headers[key] = String(value);
      }
      message.headers = JSON.stringify(headers);
    } else if (list.length > 0 && args !== undefined) {
      message.json = JSON.stringify(args);
    }
    resolve(post(message).then(settle, answered));
  });
}

// Listeners whose listen the core granted, by the id it gave.
const listeners = new Map();

function deliver(event, text) {
  // One parse per event: the listeners share the payload.
  const heard = [...listeners.values()].filter((entry) => entry.event === event);
  if (heard.length === 0) return;
  let payload;
  try {
    payload = JSON.parse(text);
  } catch (error) {
    console.error(error);
    return;
  }
  for (const entry of heard) {
    try {
      entry.handler(payload);
    } catch (error) {
      console.error(error);
    }
  }
}

function listen(event, handler) {
  return new Promise((resolve) => {
    if (typeof handler !== 'function') throw new TypeError('listen takes a handler function');
    const name = String(event);
    resolve(
      invoke('event.listen', [{ event: name }]).then((id) => {
        listeners.set(id, { event: name, handler });
        let stopped = false;
        return () => {
          if (stopped) return;
          stopped = true;
          listeners.delete(id);
          invoke('event.unlisten', [{ event: name, id }]).catch(() => {});
        };
      }),
    );
  });
}

const shell = {
  invoke,
  listen,
  window: Object.freeze({
    setFullscreen: (on) => invoke('window.set_fullscreen', [{ fullscreen: on === true }]).then(() => undefined),
    isFullscreen: () => invoke('window.is_fullscreen', []).then((value) => value === true),
    close: () => invoke('window.close', []).then(() => undefined),
  }),
};

function finish() {
  const bridge = { invoke };
  Object.defineProperty(bridge, Symbol.for('dovozudi.deliver'), { value: deliver });
  Object.defineProperty(window, '__dovozudiBridge', { value: Object.freeze(bridge) });
  Object.defineProperty(window, '__dovozudiShell', { value: Object.freeze(shell) });
}
)js";

// Has to run after the core's statements, which define `shell` and invoke, and before finish(),
// which freezes `shell` so that no member can be added any more.
constexpr std::string_view kDialog = R"js(
shell.dialog = Object.freeze({ open: (options) => invoke('dialog.open', [{ options }]) });
)js";

// Checked before decoding because g_base64_decode skips characters it does not know instead of
// failing. "QUI=" passes with one padding sign, "QQ=A" fails on the letter after the padding, and
// "A===" fails on three signs. An empty text passes and stands for an empty body.
bool is_base64(std::string_view text) {
  if (text.size() % 4 != 0) return false;
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '+' || c == '/';
    if (c == '=') {
      ++padding;
    } else if (!alphabet || padding > 0) {
      return false;  // a character after the padding, or outside the alphabet
    }
  }
  return padding <= 2;
}

std::string base64_of(std::string_view bytes) {
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(text);
  g_free(text);
  return out;
}

// The length is passed along because the decoded bytes may hold zeros, which would cut short a
// text read up to its NUL.
std::string bytes_of_base64(const std::string& text) {
  gsize length = 0;
  guchar* bytes = g_base64_decode(text.c_str(), &length);
  std::string out(reinterpret_cast<const char*>(bytes), length);
  g_free(bytes);
  return out;
}

}  // namespace

// Defines finish() but does not call it; document_script adds the call after the last part.
std::string_view core_script() { return kCore; }

std::string_view dialog_script() { return kDialog; }

// Puts the whole interface inside one function, so that the key and the helpers stay out of the
// page's global scope. The order matters: the guard, the key that invoke reads, the core, the
// parts that extend `shell`, and finish(), which publishes and freezes the result.
std::string document_script(std::string_view core, std::span<const std::string> parts, std::string_view frame_key) {
  std::string out = "(() => {\n'use strict';\n";
  // A document gets the interface once, also if the script runs twice.
  out += "if (Object.prototype.hasOwnProperty.call(window, '__dovozudiBridge')) return;\n";
  out += "const frameKey = ";
  // Written as a JSON string, so that no character of the key can end the literal.
  wire::append_json_string(out, frame_key);
  out += ";\n";
  out += core;
  for (const auto& part : parts) {
    // The line break keeps a part that ends in a line comment from swallowing the start of the
    // next one.
    out += '\n';
    out += part;
  }
  out += "\nfinish();\n})();\n";
  return out;
}

// The payload goes in as a string literal and not as script, since the page's deliver parses it
// with JSON.parse. The event "tick" with {"n":1} ends in ("tick", "{\"n\":1}"); and the JSON is
// therefore escaped a second time. The optional chaining turns the call into nothing in a document
// without the bridge.
std::string delivery_script(std::string_view event, std::string_view json) {
  static constexpr std::string_view head = "window.__dovozudiBridge?.[Symbol.for('dovozudi.deliver')]?.(";
  std::string out;
  // Room for the text and a little escaping: the big payloads are written once, not regrown.
  out.reserve(head.size() + event.size() + json.size() + json.size() / 8 + 16);
  out += head;
  wire::append_json_string(out, event);
  out += ", ";
  wire::append_json_string(out, json);
  out += ");";
  return out;
}

std::string delivery_script(std::string_view event, const wire::Value& payload) {
  // The temporary JSON text lives until the end of this statement, so the view stays valid while
  // the other overload copies from it.
  return delivery_script(event, std::string_view(wire::to_json_text(payload)));
}

// Joins the scripts of the events that `listening` accepts, in the order they were emitted.
// Scripts A, B and C with nobody listening for B give A and C on two lines; if no event is heard,
// the result is empty.
std::string batch_script(std::span<const EventOutbox::Pending> events,
                         const std::function<bool(std::string_view event)>& listening) {
  std::size_t size = 0;
  // An upper bound, with one line break per script: events that are skipped below are counted too,
  // so the text never has to grow.
  for (const auto& pending : events) size += pending.script.size() + 1;
  std::string out;
  out.reserve(size);
  for (const auto& pending : events) {
    if (!listening(pending.event)) continue;
    if (!out.empty()) out += '\n';
    out += pending.script;
  }
  return out;
}

// Turns the fields of a page's message into a call with either a raw body or JSON arguments. Each
// refusal is a text, which names the command once the name is known.
kestrun::expected<DecodedCall, std::string> decode_message(const BridgeMessage& message) {
  if (!message.name || message.name->empty()) {
    return kestrun::unexpected(std::string("the bridge got a call without a command name"));
  }
  // The payload starts as an empty object, and a call without arguments keeps it: the page's
  // isFullscreen passes an empty list, so its message has neither bytes nor json.
  DecodedCall call{*message.name, wire::Value::object()};
  const std::string prefix = "Command " + call.name + ": ";
  if (message.bytes_base64) {
    if (!is_base64(*message.bytes_base64)) {
      return kestrun::unexpected(prefix + "the raw body is not Base64");
    }
    // A message without headers is fine and leaves the list empty.
    RawBody body{bytes_of_base64(*message.bytes_base64), {}};
    if (message.headers_json) {
      auto headers = wire::parse_value(*message.headers_json);
      if (!headers || !headers->is_object()) {
        return kestrun::unexpected(prefix + "the headers are not an object of texts");
      }
      for (const auto& member : headers->as_object()) {
        // One value that is not a text refuses the whole call. The page's own invoke turns header
        // values into texts before it sends them, so {"n":1} does not come from there.
        if (!member.value.is_string()) {
          return kestrun::unexpected(prefix + "the headers are not an object of texts");
        }
        body.headers.emplace_back(member.key, member.value.as_string());
      }
    }
    // Bytes win over JSON: this returns before `json` is looked at.
    call.payload = std::move(body);
    return call;
  }
  if (message.json) {
    auto args = wire::parse_value(*message.json);
    if (!args) return kestrun::unexpected(prefix + "the arguments are not JSON: " + args.error().text());
    // Arguments of any JSON type are accepted here; checking their shape is left to the command,
    // as parse_open_options does.
    call.payload = std::move(*args);
  }
  return call;
}

// Makes the key that document_script places in the page and that invoke sends as `frame` with each
// call. It is drawn from 16 random bytes, or 128 bits.
std::string new_frame_key() {
  std::array<char, 16> bytes{};
  // Throws when the random source fails, so no key is returned that was not drawn at random.
  if (!runtime::fill_random(bytes)) throw std::runtime_error("the system gave no random bytes for the bridge's key");
  return wire::hex(std::string_view(bytes.data(), bytes.size()));
}

// The first letter tells the page's settle how to read the rest, so both sides must change
// together. The value true becomes "otrue", which resolves the promise; an error goes out as "e"
// and its JSON, which settle throws.
std::string encode_answer(const Answer& answer) {
  switch (answer.kind) {
    case Answer::Kind::Value:
      return "o" + wire::to_json_text(answer.value);
    case Answer::Kind::Error:
      return "e" + wire::to_json_text(answer.value);
    case Answer::Kind::Bytes:
      // Leaves the switch for the return below it, so that no path runs off the end of the
      // function.
      break;
  }
  return "b" + base64_of(answer.bytes);
}

}  // namespace kestrun::webshell
