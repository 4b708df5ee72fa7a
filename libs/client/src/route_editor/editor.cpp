/*
 * Fetches the account to learn whether it may make routes and stores the answer in the editor
 * state, which later checks read without a request; a failed fetch counts as no.
 */
#include "kestrun/client/route_editor/editor.hpp"

#include "kestrun/client/online/directory_services.hpp"

namespace kestrun::client {

asio::awaitable<bool> route_editor_available(EditorState& state, IdentityState& identity) {
  auto reply = co_await fetch_account(identity, identity.http());
  const bool maker = reply.has_value() && reply->account.route_maker;
  state.route_maker.store(maker);
  co_return maker;
}

expected<void, std::string> require_route_maker(const EditorState& state) {
  if (!state.route_maker.load()) return unexpected(std::string(NOT_A_ROUTE_MAKER));
  return {};
}

}  // namespace kestrun::client
