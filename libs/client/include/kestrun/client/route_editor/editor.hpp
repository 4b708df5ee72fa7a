// Who may make routes: the editor's managed state with the route-maker flag
// that the directory's account answer sets, and the gate every
// route-making command passes first.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kestrun/client/online/identity.hpp"
#include "kestrun/expected.hpp"
#include "kestrun/runtime/locks.hpp"
#include "kestrun/wire/value.hpp"

namespace kestrun::client {

// The route editor's working state: empty maps, no open world.
struct EditorRecord {
  std::map<std::string, wire::Value> worlds;
  std::map<std::string, wire::Value> layers;
  std::optional<std::string> open_world;
  bool changed = false;
  bool busy = false;
};

// Created once at setup. Both flags start false; commands read them
// without a lock.
struct EditorState {
  runtime::Poisonable<EditorRecord> record;
  std::atomic<bool> route_maker{false};  // set only by route_editor_available
  std::atomic<bool> editor{false};       // nothing in this build sets it
};

// The answer of every route-making command for a rider who is not a route
// maker.
inline constexpr std::string_view NOT_A_ROUTE_MAKER = "not_a_route_maker";

// Asks the directory's account whether the rider makes routes and stores
// the answer; any failure is false and clears an earlier true. Never fails.
asio::awaitable<bool> route_editor_available(EditorState& state, IdentityState& identity);

// NOT_A_ROUTE_MAKER unless the flag is set.
expected<void, std::string> require_route_maker(const EditorState& state);

}  // namespace kestrun::client
