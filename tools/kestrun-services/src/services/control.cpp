#include "services/control.hpp"

#include <fmt/format.h>

#include "kestrun/wire/record.hpp"
#include "services/signin.hpp"

namespace kestrun::services {

namespace {

struct TokenAsk {
  std::string account;
  std::optional<std::string> given_name;
  std::optional<std::string> family_name;
  std::optional<std::string> name;
  std::int64_t expires_in_s = ID_TOKEN_LIFETIME_S;  // 0 or less: already expired

  static constexpr auto json =
      wire::record("TokenAsk", wire::field("account", &TokenAsk::account),
                   wire::field("given_name", &TokenAsk::given_name, wire::missing_absent),
                   wire::field("family_name", &TokenAsk::family_name, wire::missing_absent),
                   wire::field("name", &TokenAsk::name, wire::missing_absent),
                   wire::field("expires_in_s", &TokenAsk::expires_in_s, wire::defaulted))
          .deny_unknown();
};

// The names given replace the account's; those left out stay.
void apply_names(Account& account, const TokenAsk& ask) {
  if (ask.given_name) account.names.given_name = *ask.given_name;
  if (ask.family_name) account.names.family_name = *ask.family_name;
  if (ask.name) account.names.name = *ask.name;
}

template <class T>
expected<T, Reply> read_body(const Incoming& in) {
  if (in.media_type() != "application/json") {
    return unexpected(error_reply(415, "the control API takes a body of Content-Type application/json"));
  }
  auto value = wire::from_json_text<T>(in.body);
  if (!value) return unexpected(error_reply(400, "the body is not readable: " + value.error().text()));
  return std::move(*value);
}

Reply tokens(State& state, const Incoming& in, std::int64_t now) {
  auto ask = read_body<TokenAsk>(in);
  if (!ask) return ask.error();
  if (ask->account.empty()) return error_reply(400, "account must not be empty");
  apply_names(state.account(ask->account), *ask);
  const IssuedTokens issued = issue_tokens(state, ask->account, now, ask->expires_in_s, true);
  wire::Value body = wire::Value::object();
  body.insert("sub", wire::Value(issued.sub));
  body.insert("id_token", wire::Value(issued.id_token));
  body.insert("refresh_token", wire::Value(issued.refresh_token));
  body.insert("exp", wire::Value(issued.exp));
  return json_reply(200, body);
}

Reply signin_as(State& state, const Incoming& in) {
  auto ask = read_body<TokenAsk>(in);
  if (!ask) return ask.error();
  if (ask->account.empty()) return error_reply(400, "account must not be empty");
  apply_names(state.account(ask->account), *ask);
  state.signin_sub = ask->account;
  return json_reply(200, wire::Value::object());
}

Reply script(State& state, const Incoming& in) {
  if (in.media_type() != "application/json") {
    return error_reply(415, "the control API takes a body of Content-Type application/json");
  }
  auto rules = read_rules(in.body);
  if (!rules) return error_reply(400, rules.error());
  const std::size_t added = rules->size();
  state.script.add(std::move(*rules));
  wire::Value body = wire::Value::object();
  body.insert("added", wire::Value(added));
  body.insert("rules", wire::Value(state.script.size()));
  return json_reply(200, body);
}

}  // namespace

Reply answer_control(State& state, const Incoming& in, std::int64_t now) {
  const auto is = [&](std::string_view method, std::string_view path) {
    return in.method == method && in.path == path;
  };
  if (is("POST", "/script")) return script(state, in);
  if (is("DELETE", "/script")) {
    state.script.clear();
    return json_reply(200, wire::Value::object());
  }
  if (is("GET", "/log")) return json_reply(200, log_value(state.log));
  if (is("DELETE", "/log")) {
    state.log.clear();
    return json_reply(200, wire::Value::object());
  }
  if (is("POST", "/tokens")) return tokens(state, in, now);
  if (is("POST", "/signin-as")) return signin_as(state, in);
  for (const std::string_view path : {"/script", "/log", "/tokens", "/signin-as"}) {
    if (in.path == path) return error_reply(405, fmt::format("{} does not take {}", path, in.method));
  }
  return error_reply(404, fmt::format("the control API has no {} (it has /script, /log, /tokens, /signin-as)",
                                      in.path));
}

}  // namespace kestrun::services
