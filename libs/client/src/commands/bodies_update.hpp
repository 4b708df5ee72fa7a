// The command bodies of the updater's rows: its state, a check started in
// the background, and the restart into the installed update.
#pragma once

#include <memory>

#include "commands/parameters.hpp"
#include "kestrun/client/update/update_hook.hpp"

namespace kestrun::client::command_bodies {

asio::awaitable<Answer> update_state_body(UpdaterHandle* updater);
asio::awaitable<Answer> check_for_update_body(std::shared_ptr<UpdaterHandle> updater);
asio::awaitable<Answer> restart_to_update_body(UpdaterHandle* updater);

}  // namespace kestrun::client::command_bodies
