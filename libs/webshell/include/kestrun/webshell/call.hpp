// One call of the page through the bridge, as the command handler gets it:
// the name, the payload (JSON arguments or a raw body with its headers), the
// calling window and the slot that answers the page once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kestrun/wire/value.hpp"

namespace kestrun::webshell {

// Raw bytes sent by the page, with the headers it gave beside them.
struct RawBody {
  std::string bytes;
  std::vector<std::pair<std::string, std::string>> headers;
  friend bool operator==(const RawBody&, const RawBody&) = default;
};

// The argument object (an empty object when the page sent none), or a raw
// body.
using Payload = std::variant<wire::Value, RawBody>;

// What the page's promise settles with.
struct Answer {
  enum class Kind { Value, Bytes, Error };
  Kind kind = Kind::Value;
  wire::Value value;  // the result (Value) or the rejection (Error)
  std::string bytes;  // Bytes: resolves as an ArrayBuffer

  static Answer of_value(wire::Value value) { return {Kind::Value, std::move(value), {}}; }
  static Answer of_bytes(std::string bytes) { return {Kind::Bytes, {}, std::move(bytes)}; }
  static Answer of_error(wire::Value error) { return {Kind::Error, std::move(error), {}}; }
  friend bool operator==(const Answer&, const Answer&) = default;
};

// The page's promise. Copies share one slot; the first answer counts, later
// ones are ignored. Any thread may answer. When the last copy goes without
// an answer, the page gets "Command {name} gave no answer", so no promise is
// left hanging.
class Reply {
 public:
  // Gets the one answer, on the thread that gives it.
  using Sink = std::function<void(Answer)>;

  Reply(std::string name, Sink sink);

  bool resolve(wire::Value result) const;
  bool resolve_bytes(std::string bytes) const;
  // A text or an object such as {sentence, detail}.
  bool reject(wire::Value error) const;
  bool answer(Answer answer) const;
  bool answered() const;

 private:
  struct Slot;
  std::shared_ptr<Slot> slot_;
};

struct Call {
  std::string name;
  Payload payload;
  std::string window;  // label of the window whose page called
  Reply reply;
};

// "Command {name} not found": a name nobody answers.
std::string not_found_text(std::string_view name);
// "Command {name} not allowed by ACL".
std::string not_allowed_text(std::string_view name);

// Shell operations are named "<facility>.<operation>"; commands have no dot.
bool is_shell_operation(std::string_view name);

}  // namespace kestrun::webshell
