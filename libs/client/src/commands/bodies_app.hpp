// The command bodies of the page's own rows: the lost-ride flag, the
// measured-display hooks, the machine signals and the frame-stats log: each
// takes its row's decoded parameters and answers as the page gets it.
#pragma once

#include "commands/parameters.hpp"
#include "kestrun/client/app/app.hpp"
#include "kestrun/client/commands/frame_stats.hpp"
#include "kestrun/client/commands/machine_signals.hpp"

namespace kestrun::client::command_bodies {

Answer take_page_lost_body(PageLost* page_lost);
Answer measure_display_body(std::string);
Answer measure_plan_body();
asio::awaitable<Answer> machine_signals_body();
asio::awaitable<Answer> log_frame_stats_body(std::string line);

}  // namespace kestrun::client::command_bodies
