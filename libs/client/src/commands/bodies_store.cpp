#include "commands/bodies_store.hpp"

#include "kestrun/client/app/asset_scope.hpp"

namespace kestrun::client::command_bodies {

asio::awaitable<Answer> list_rides_body(RideSessionState* state) {
  auto task = on_pool([store = state->store] { return list_rides(store); });
  co_return joined_answer("list_rides", co_await task.join());
}

asio::awaitable<Answer> ride_samples_body(RideSessionState* state, std::int64_t ride_id) {
  auto task = on_pool([store = state->store, ride_id] { return ride_samples(store, ride_id); });
  co_return joined_answer("ride_samples", co_await task.join());
}

asio::awaitable<Answer> save_tcx_body(RideSessionState* state, std::int64_t ride_id) {
  auto task = on_pool([store = state->store, ride_id] { return save_tcx(store, ride_id); });
  co_return joined_answer("save_tcx", co_await task.join());
}

// The rides-room rows wait on the directory for up to a minute, so they
// run on the blocking pool and take the store lock only around reads.
asio::awaitable<Answer> list_your_rides_body(RideSessionState* state, IdentityState* identity,
                                             PendingDeletes* deletes) {
  auto task = on_pool([store = state->store, identity, deletes] { return list_your_rides(store, *identity, *deletes); });
  co_return joined_answer("list_your_rides", co_await task.join());
}

asio::awaitable<Answer> delete_ride_everywhere_body(RideSessionState* state, IdentityState* identity,
                                                    PendingDeletes* deletes, std::string uid) {
  auto task = on_pool([store = state->store, identity, deletes, uid = std::move(uid)] {
    return delete_ride_everywhere(store, *identity, *deletes, uid);
  });
  co_return joined_answer("delete_ride_everywhere", co_await task.join());
}

asio::awaitable<Answer> import_ride_body(webshell::AppHandle app, IdentityState* identity, std::string path) {
  // Only a file the rider chose here or dropped on the window.
  if (!app.asset_scope().chosen(path)) co_return failure(std::string(NOT_CHOSEN_HERE));
  auto task = on_pool([identity, path = std::move(path)] { return import_ride(*identity, path); });
  co_return joined_answer("import_ride", co_await task.join());
}

}  // namespace kestrun::client::command_bodies
