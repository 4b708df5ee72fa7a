/*
 * Reads scripted reply rules from JSON and picks the one that answers a request. read_rules parses
 * and checks the whole text before it returns any rule, so one bad rule in an array refuses them
 * all. Script keeps the rules in the order added, and match both searches them and counts down
 * their uses, so asking is not free of effects. Script takes no lock of its own, so callers on
 * several threads must take turns.
 */
#include "services/script.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kestrun/wire/text.hpp"
#include "kestrun/wire/write.hpp"

namespace kestrun::services {

namespace {

// Stalls and delays past this would outlast every client deadline anyway.
constexpr std::uint32_t kMaxWaitMs = 600'000;

// Returns the first fault found, or nothing for a rule that can be used. It covers what the field
// types cannot express, mostly rules that could never match or that contradict themselves.
std::optional<std::string> check(const Rule& rule) {
  if (!service_named(rule.service)) {
    return fmt::format("service \"{}\" is none of directory, signin, tellbox, footfall, pieces, video, updates",
                       rule.service);
  }
  if (!rule.path.starts_with('/')) return fmt::format("path \"{}\" does not begin with \"/\"", rule.path);
  if (rule.path.find('?') != std::string::npos) return std::string("path is matched without its query");
  if (rule.method) {
    const std::string& m = *rule.method;
    // match compares methods letter for letter, so a rule for "get" would never meet a GET.
    if (m.empty() || !std::all_of(m.begin(), m.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
      return fmt::format("method \"{}\" is not an upper-case HTTP method", m);
    }
  }
  if (rule.status < 100 || rule.status > 599) return fmt::format("status {} is not 100 to 599", rule.status);
  if (rule.body && rule.body_text) return std::string("body and body_text do not go together");
  // A count of 0 is how match knows a used-up rule, so such a rule would be spent from the start.
  if (rule.times && *rule.times == 0) return std::string("times must be at least 1");
  if (rule.delay_ms > kMaxWaitMs || rule.stall_ms > kMaxWaitMs || rule.pause_ms > kMaxWaitMs) {
    return fmt::format("delay_ms, stall_ms and pause_ms are at most {}", kMaxWaitMs);
  }
  if (rule.pause_ms > 0 && rule.chunk_bytes == 0) return std::string("pause_ms needs chunk_bytes");
  if (rule.padding_bytes > kMaxPaddingBytes) {
    return fmt::format("padding_bytes is at most {}", kMaxPaddingBytes);
  }
  if ((rule.own_answer || rule.drop_reply) && (rule.body || rule.body_text || !rule.headers.empty())) {
    return std::string("own_answer and drop_reply send the service's own answer: no body or headers");
  }
  for (const auto& [name, value] : rule.headers) {
    // A line break inside a value would end the header early and let the rest pass for another
    // header.
    const auto bad = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
    if (name.empty() || std::any_of(name.begin(), name.end(), [](char c) { return c == ':' || c <= ' '; }) ||
        std::any_of(value.begin(), value.end(), bad)) {
      return fmt::format("header \"{}\" is not a header name and a one-line value", name);
    }
  }
  return std::nullopt;
}

}  // namespace

expected<std::vector<Rule>, std::string> read_rules(std::string_view text) {
  auto value = wire::parse_value(text);
  if (!value) return unexpected("the script is not JSON: " + value.error().text());
  std::vector<wire::Value> items;
  // A single object becomes a list of one, so both forms share the loop below and its numbering
  // from 1. An empty array is no error and yields no rules.
  if (value->is_array()) {
    items = value->as_array();
  } else if (value->is_object()) {
    items.push_back(std::move(*value));
  } else {
    return unexpected(std::string("the script is a rule object or an array of them"));
  }
  std::vector<Rule> rules;
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto rule = wire::from_value<Rule>(items[i]);
    if (!rule) return unexpected(fmt::format("rule {}: {}", i + 1, rule.error().text()));
    if (auto fault = check(*rule)) return unexpected(fmt::format("rule {}: {}", i + 1, *fault));
    rules.push_back(std::move(*rule));
  }
  return rules;
}

// New rules go behind the old ones, so an earlier rule for the same request keeps answering until
// its uses run out.
void Script::add(std::vector<Rule> rules) {
  for (Rule& rule : rules) rules_.push_back(std::move(rule));
}

std::optional<Reply> Script::match(Service service, std::string_view method, std::string_view path) {
  for (Rule& rule : rules_) {
    if (rule.service != service_name(service) || rule.path != path) continue;
    if (rule.method && *rule.method != method) continue;
    // Used-up rules stay in the list and still count in size(). With times 2 the count goes 2, 1,
    // 0, and the third request falls through to a later rule or to no rule.
    if (rule.times && *rule.times == 0) continue;
    if (rule.times) --*rule.times;
    Reply reply;
    reply.status = rule.status;
    if (rule.body) {
      reply.body = wire::to_json_text(*rule.body);
    } else if (rule.body_text) {
      reply.body = *rule.body_text;
      reply.content_type = "text/plain; charset=utf-8";
    } else {
      reply.content_type.clear();
    }
    // Runs after the body has set a type, so the rule's own Content-Type wins, and it is kept out
    // of reply.headers to have one place only.
    for (const auto& [name, value] : rule.headers) {
      if (same_header_name(name, "Content-Type")) {
        reply.content_type = value;
      } else {
        reply.headers.emplace_back(name, value);
      }
    }
    reply.delay_ms = rule.delay_ms;
    reply.stall_ms = rule.stall_ms;
    reply.chunk_bytes = rule.chunk_bytes;
    reply.pause_ms = rule.pause_ms;
    reply.chunked = rule.chunked;
    reply.padding_bytes = rule.padding_bytes;
    // Dropping the reply implies the service's own answer: the service still handles the request,
    // and only its reply is lost.
    reply.own_answer = rule.own_answer || rule.drop_reply;
    reply.drop = rule.drop_reply;
    return reply;
  }
  return std::nullopt;
}

}  // namespace kestrun::services
