#include "commands/bodies_update.hpp"

namespace kestrun::client::command_bodies {

asio::awaitable<Answer> update_state_body(UpdaterHandle* updater) { co_return value_of(updater->state()); }

asio::awaitable<Answer> check_for_update_body(std::shared_ptr<UpdaterHandle> updater) {
  // The answer is the state before the check; the check's own changes come
  // as update_state events.
  UpdateState before = updater->state();
  runtime::Runtime::shared().spawn(check_for_update_task(std::move(updater))).detach();
  co_return value_of(before);
}

asio::awaitable<Answer> restart_to_update_body(UpdaterHandle* updater) { co_return answer_of(updater->restart()); }

}  // namespace kestrun::client::command_bodies
