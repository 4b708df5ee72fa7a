#include "services/keep.hpp"

#include <fmt/format.h>

#include <system_error>

#include "kestrun/wire/state_file.hpp"
#include "kestrun/wire/text.hpp"
#include "kestrun/wire/write.hpp"

namespace kestrun::services {

namespace {

using wire::Value;

Value text_or_null(const std::optional<std::string>& text) { return text ? Value(*text) : Value(nullptr); }

Value account_value(const Account& account) {
  Value out = Value::object();
  Value names = Value::object();
  names.insert("given_name", Value(account.names.given_name));
  names.insert("family_name", Value(account.names.family_name));
  names.insert("name", Value(account.names.name));
  out.insert("names", std::move(names));
  Value rides = Value::object();
  for (const auto& [uid, ride] : account.rides) {
    Value kept = Value::object();
    kept.insert("summary", ride.summary);
    kept.insert("uploaded_at", Value(ride.uploaded_at));
    rides.insert(uid, std::move(kept));
  }
  out.insert("rides", std::move(rides));
  out.insert("numbers", account.numbers);
  if (account.goal) {
    Value goal = Value::object();
    goal.insert("goal", account.goal->goal);
    goal.insert("availability", account.goal->availability);
    goal.insert("answered_at", Value(account.goal->answered_at));
    out.insert("goal", std::move(goal));
  } else {
    out.insert("goal", Value(nullptr));
  }
  out.insert("profile", account.profile);
  out.insert("handle", text_or_null(account.handle));
  Value owned = Value::array();
  for (const std::string& item : account.owned) owned.push_back(Value(item));
  out.insert("owned", std::move(owned));
  return out;
}

// Readers that name the member they refuse.
struct Reader {
  std::string where;
  std::string error;

  const Value* member(const Value& object, std::string_view key, bool (Value::*is)() const noexcept) {
    const Value* found = object.is_object() ? object.find(key) : nullptr;
    if (found == nullptr || !((*found).*is)()) {
      if (error.empty()) error = fmt::format("{}.{} is missing or of the wrong kind", where, key);
      return nullptr;
    }
    return found;
  }
  std::string text(const Value& object, std::string_view key) {
    const Value* found = member(object, key, &Value::is_string);
    return found ? found->as_string() : std::string();
  }
  std::int64_t integer(const Value& object, std::string_view key) {
    const Value* found = member(object, key, &Value::is_integer);
    return found ? found->as_i64() : 0;
  }
  Value any(const Value& object, std::string_view key) {
    const Value* found = object.is_object() ? object.find(key) : nullptr;
    if (found == nullptr && error.empty()) error = fmt::format("{}.{} is missing", where, key);
    return found ? *found : Value(nullptr);
  }
};

Account account_of(const Value& value, Reader& r) {
  Account account;
  if (const Value* names = r.member(value, "names", &Value::is_object)) {
    account.names = Names{r.text(*names, "given_name"), r.text(*names, "family_name"), r.text(*names, "name")};
  }
  if (const Value* rides = r.member(value, "rides", &Value::is_object)) {
    for (const auto& [uid, ride] : rides->as_object()) {
      account.rides[uid] = StoredRide{r.any(ride, "summary"), r.integer(ride, "uploaded_at")};
    }
  }
  account.numbers = r.any(value, "numbers");
  const Value goal = r.any(value, "goal");
  if (goal.is_object()) {
    account.goal = HeldGoal{r.any(goal, "goal"), r.any(goal, "availability"), r.integer(goal, "answered_at")};
  } else if (!goal.is_null() && r.error.empty()) {
    r.error = r.where + ".goal is neither an object nor null";
  }
  account.profile = r.any(value, "profile");
  const Value handle = r.any(value, "handle");
  if (handle.is_string()) account.handle = handle.as_string();
  if (const Value* owned = r.member(value, "owned", &Value::is_array)) {
    for (const Value& item : owned->as_array()) {
      if (!item.is_string()) {
        if (r.error.empty()) r.error = r.where + ".owned holds something other than a text";
        break;
      }
      account.owned.push_back(item.as_string());
    }
  }
  return account;
}

}  // namespace

Value kept_value(const State& state) {
  Value out = Value::object();
  out.insert("format_version", Value(1));
  Value accounts = Value::object();
  for (const auto& [sub, account] : state.accounts) accounts.insert(sub, account_value(account));
  out.insert("accounts", std::move(accounts));
  Value refresh = Value::object();
  for (const auto& [token, issued] : state.refresh_tokens) {
    Value item = Value::object();
    item.insert("sub", Value(issued.sub));
    item.insert("client_id", Value(issued.client_id));
    refresh.insert(token, std::move(item));
  }
  out.insert("refresh_tokens", std::move(refresh));
  Value invites = Value::object();
  for (const auto& [code, sub] : state.invites) invites.insert(code, Value(sub));
  out.insert("invites", std::move(invites));
  return out;
}

expected<void, std::string> restore_kept(State& state, const Value& kept) {
  Reader r{"the kept state", {}};
  std::map<std::string, Account> accounts;
  std::map<std::string, IssuedRefresh> refresh_tokens;
  std::map<std::string, std::string> invites;
  if (const Value* found = r.member(kept, "accounts", &Value::is_object)) {
    for (const auto& [sub, value] : found->as_object()) {
      Reader inner{fmt::format("the kept account \"{}\"", sub), {}};
      accounts[sub] = account_of(value, inner);
      if (!inner.error.empty() && r.error.empty()) r.error = inner.error;
    }
  }
  if (const Value* found = r.member(kept, "refresh_tokens", &Value::is_object)) {
    for (const auto& [token, value] : found->as_object()) {
      Reader inner{"a kept refresh token", {}};
      refresh_tokens[token] = IssuedRefresh{inner.text(value, "sub"), inner.text(value, "client_id")};
      if (!inner.error.empty() && r.error.empty()) r.error = inner.error;
    }
  }
  if (const Value* found = r.member(kept, "invites", &Value::is_object)) {
    for (const auto& [code, value] : found->as_object()) {
      if (!value.is_string()) {
        if (r.error.empty()) r.error = "the kept invite \"" + code + "\" names no account";
        continue;
      }
      invites[code] = value.as_string();
    }
  }
  if (!r.error.empty()) return unexpected(r.error);
  state.accounts = std::move(accounts);
  state.refresh_tokens = std::move(refresh_tokens);
  state.invites = std::move(invites);
  return {};
}

expected<void, std::string> load_kept(State& state, const std::filesystem::path& path) {
  auto kept = wire::read_versioned_object(path);
  if (!kept) {
    const wire::LoadFailure& failure = kept.error();
    switch (failure.kind) {
      case wire::LoadFailure::Kind::missing: return {};
      case wire::LoadFailure::Kind::unreadable:
      case wire::LoadFailure::Kind::corrupt:
        return unexpected(fmt::format("the kept state {} does not read: {}", path.string(), failure.error));
      case wire::LoadFailure::Kind::other_format:
        return unexpected(fmt::format("the kept state {} is not of format_version 1", path.string()));
    }
  }
  if (auto restored = restore_kept(state, *kept); !restored) {
    return unexpected(fmt::format("{} ({})", restored.error(), path.string()));
  }
  return {};
}

expected<void, std::string> save_kept(const State& state, const std::filesystem::path& path) {
  auto written = wire::write_atomically(path, wire::to_json_text(kept_value(state), wire::Layout::file) + "\n", 0600);
  if (!written) return unexpected(fmt::format("the kept state {} could not be written: {}", path.string(),
                                              written.error().text()));
  return {};
}

}  // namespace kestrun::services
