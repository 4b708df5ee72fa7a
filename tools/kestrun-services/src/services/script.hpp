// Scripted replies: rules a test posts to the control API, matched before
// a service's own answer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/expected.hpp"
#include "kestrun/wire/record.hpp"
#include "services/exchange.hpp"

namespace kestrun::services {

struct Rule {
  std::string service;                // a service's name: "directory", "pieces", ...
  std::string path;                   // matched exactly, without the query
  std::optional<std::string> method;  // none: any method
  std::uint16_t status = 200;
  std::map<std::string, std::string> headers;
  std::optional<wire::Value> body;       // sent as compact JSON
  std::optional<std::string> body_text;  // sent as it is
  std::uint32_t delay_ms = 0;
  std::uint32_t stall_ms = 0;
  std::uint32_t chunk_bytes = 0;       // the body in pieces, each followed by pause_ms
  std::uint32_t pause_ms = 0;
  bool chunked = false;            // Transfer-Encoding: chunked instead of a Content-Length
  std::uint64_t padding_bytes = 0;  // spaces sent before the body
  bool own_answer = false;  // the service answers itself, timed as above
  bool drop_reply = false;  // the service answers itself, then the connection drops unanswered
  std::optional<std::uint32_t> times;  // none: every time

  static constexpr auto json =
      wire::record("Rule", wire::field("service", &Rule::service), wire::field("path", &Rule::path),
                   wire::field("method", &Rule::method, wire::missing_absent),
                   wire::field("status", &Rule::status, wire::defaulted),
                   wire::field("headers", &Rule::headers, wire::defaulted),
                   wire::field("body", &Rule::body, wire::missing_absent),
                   wire::field("body_text", &Rule::body_text, wire::missing_absent),
                   wire::field("delay_ms", &Rule::delay_ms, wire::defaulted),
                   wire::field("stall_ms", &Rule::stall_ms, wire::defaulted),
                   wire::field("chunk_bytes", &Rule::chunk_bytes, wire::defaulted),
                   wire::field("pause_ms", &Rule::pause_ms, wire::defaulted),
                   wire::field("chunked", &Rule::chunked, wire::defaulted),
                   wire::field("padding_bytes", &Rule::padding_bytes, wire::defaulted),
                   wire::field("own_answer", &Rule::own_answer, wire::defaulted),
                   wire::field("drop_reply", &Rule::drop_reply, wire::defaulted),
                   wire::field("times", &Rule::times, wire::missing_absent))
          .deny_unknown();
};

// A rule object or an array of them; the error names the rule and the fault.
expected<std::vector<Rule>, std::string> read_rules(std::string_view text);

class Script {
 public:
  void add(std::vector<Rule> rules);
  void clear() { rules_.clear(); }
  // The reply of the first rule that matches and has uses left, using one.
  std::optional<Reply> match(Service service, std::string_view method, std::string_view path);
  std::size_t size() const { return rules_.size(); }

 private:
  std::vector<Rule> rules_;
};

}  // namespace kestrun::services
