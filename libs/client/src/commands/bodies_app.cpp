/*
 * Turns the page's own calls into answers, with null standing for success without a result.
 */
#include "commands/bodies_app.hpp"

namespace kestrun::client::command_bodies {

// The exchange reads and clears the flag in one step, so a loss is reported to one caller only.
Answer take_page_lost_body(PageLost* page_lost) { return Answer::of_value(Value(page_lost->lost.exchange(false))); }

Answer measure_display_body(std::string) { return Answer::of_value(nullptr); }

Answer measure_plan_body() { return Answer::of_value(nullptr); }

asio::awaitable<Answer> machine_signals_body() {
  auto seams = current_seams();
  // The probe runs as a blocking task, off this coroutine, and owns its copy of the seams.
  auto probe = runtime::Runtime::shared().spawn_blocking(
      [seams] { return probe_machine_signals(seams.meminfo, seams.env, seams.dri); });
  auto signals = co_await probe.join();
  if (!signals) co_return failure("the memory probe did not finish: " + signals.error().text());
  co_return value_of(*signals);
}

asio::awaitable<Answer> log_frame_stats_body(std::string line) {
  auto appended = append_frame_stats(frames_log_path(current_seams().env), line);
  if (!appended) co_return failure(std::move(appended.error()));
  co_return Answer::of_value(nullptr);
}

}  // namespace kestrun::client::command_bodies
