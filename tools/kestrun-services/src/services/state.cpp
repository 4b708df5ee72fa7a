/*
 * Creates accounts when they are first asked for, finds a filmed route among all accounts and
 * turns the request log into a wire value. These functions work directly on State without locking,
 * so the caller must hold the lock around it for as long as it uses a returned reference or
 * pointer.
 */
#include "services/state.hpp"

#include <chrono>
#include <algorithm>

#include "kestrun/wire/utf8.hpp"
#include "services/codec.hpp"

namespace kestrun::services {

// Items that are not objects, or lack a true "starter" or a text "id", are skipped without an
// error. Ids already owned are not added again, so repeated calls make no duplicates.
void own_starters(std::vector<std::string>& owned, const wire::Value& catalogue) {
  if (!catalogue.is_array()) return;
  for (const wire::Value& item : catalogue.as_array()) {
    const wire::Value* starter = item.is_object() ? item.find("starter") : nullptr;
    const wire::Value* id = item.is_object() ? item.find("id") : nullptr;
    if (starter == nullptr || !starter->is_bool() || !starter->as_bool() || id == nullptr || !id->is_string()) continue;
    if (std::find(owned.begin(), owned.end(), id->as_string()) == owned.end()) owned.push_back(id->as_string());
  }
}

Account& State::account(const std::string& sub) {
  auto [it, added] = accounts.try_emplace(sub);
  // Only a new account gets the defaults; a later change of the starting catalogue does not reach
  // existing ones from here.
  if (added) {
    it->second.names = Names{"Test", "Rider", "Test Rider"};
    it->second.catalogue = config.starting_catalogue;
    own_starters(it->second.owned, it->second.catalogue);
  }
  return it->second;
}

// Searches account by account and returns the first hit, or two null pointers if no account has
// the id. The pointers lead into State itself, so changes through them last.
std::pair<Account*, Route*> State::route(std::string_view id) {
  for (auto& [sub, account] : accounts) {
    const auto found = account.routes.find(std::string(id));
    if (found != account.routes.end()) return {&account, &found->second};
  }
  return {nullptr, nullptr};
}

std::int64_t State::route_clock_ms() const {
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // With clock_forward_ms at 5000, the result is five seconds ahead of the system clock.
  return wall.count() + clock_forward_ms;
}

wire::Value log_value(const State& state) {
  wire::Value::Array requests;
  for (const LogEntry& entry : state.log) {
    wire::Value item = wire::Value::object();
    item.insert("service", wire::Value(service_name(entry.service)));
    item.insert("time_s", wire::Value(entry.time_s));
    item.insert("time_ms", wire::Value(entry.time_ms));
    item.insert("method", wire::Value(entry.method));
    item.insert("path", wire::Value(entry.path));
    item.insert("query", wire::Value(entry.query));
    wire::Value::Array headers;
    for (const auto& [name, value] : entry.headers) {
      wire::Value::Array pair{wire::Value(name), wire::Value(value)};
      // One bad half puts the whole pair in Base64. The third element marks this, so a reader
      // tells the two forms apart by length.
      if (!wire::is_utf8(name) || !wire::is_utf8(value)) {
        pair = {wire::Value(base64(name)), wire::Value(base64(value)), wire::Value("base64")};
      }
      headers.push_back(wire::Value(std::move(pair)));
    }
    item.insert("headers", wire::Value(std::move(headers)));
    // A JSON string holds text only; other bytes come in Base64 beside it.
    if (entry.body_as_digest) {
      // The body is null here, with its size and MD5 beside it, which keeps large uploads out of
      // the log's output.
      item.insert("body", wire::Value());
      item.insert("body_bytes", wire::Value(entry.body.size()));
      item.insert("body_md5", wire::Value(base64(md5(entry.body))));
    } else if (wire::is_utf8(entry.body)) {
      item.insert("body", wire::Value(entry.body));
    } else {
      item.insert("body", wire::Value());
      item.insert("body_base64", wire::Value(base64(entry.body)));
    }
    item.insert("status", wire::Value(entry.status));
    requests.push_back(std::move(item));
  }
  wire::Value out = wire::Value::object();
  out.insert("requests", wire::Value(std::move(requests)));
  out.insert("most_puts_in_flight", wire::Value(state.most_puts_in_flight));
  return out;
}

}  // namespace kestrun::services
