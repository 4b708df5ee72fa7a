/*
 * Adapts the device calls of the page to the commands that do the work. Each body dereferences the
 * ride session it was handed, awaits the command where there is something to wait for, and passes
 * the outcome through `answer_of`. Bodies that start a connection, a pairing or a search also
 * build an event sink from the application handle, through which the command can reach the page.
 */
#include "commands/bodies_devices.hpp"

#include "kestrun/client/app/setup.hpp"

namespace kestrun::client::command_bodies {

asio::awaitable<Answer> held_devices_body(RideSessionState* ride) {
  co_return answer_of(co_await held_devices_command(*ride));
}
// The handle and the id are taken by value so that they live in the coroutine's own frame;
// references could dangle once the command suspends.
asio::awaitable<Answer> connect_trainer_body(webshell::AppHandle app, RideSessionState* ride, std::string id) {
  co_return answer_of(co_await connect_trainer_command(*ride, application_event_sink(app), std::move(id)));
}
asio::awaitable<Answer> unpair_trainer_body(RideSessionState* ride) {
  co_return answer_of(co_await unpair_trainer_command(*ride));
}
asio::awaitable<Answer> pair_heart_rate_monitor_body(webshell::AppHandle app, RideSessionState* ride, std::string id) {
  co_return answer_of(co_await pair_heart_rate_monitor_command(*ride, application_event_sink(app), std::move(id)));
}
asio::awaitable<Answer> unpair_heart_rate_monitor_body(RideSessionState* ride) {
  co_return answer_of(co_await unpair_heart_rate_monitor_command(*ride));
}
asio::awaitable<Answer> pair_shifter_body(webshell::AppHandle app, RideSessionState* ride, std::string id) {
  co_return answer_of(co_await pair_shifter_command(*ride, application_event_sink(app), std::move(id)));
}
asio::awaitable<Answer> unpair_shifter_body(RideSessionState* ride) {
  co_return answer_of(co_await unpair_shifter_command(*ride));
}
// Checks the name only: this machine has no haptics to drive.
asio::awaitable<Answer> haptic_body(webshell::AppHandle, std::string kind) { co_return answer_of(haptic(kind)); }
asio::awaitable<Answer> start_device_search_body(webshell::AppHandle app, RideSessionState* ride, std::string kind) {
  co_return answer_of(co_await start_device_search_command(*ride, application_event_sink(app), std::move(kind)));
}
asio::awaitable<Answer> stop_device_search_body(RideSessionState* ride) {
  co_return answer_of(co_await stop_device_search_command(*ride));
}
// The export is a plain call: it runs to its end without suspending, and the coroutine form only
// matches the other rows.
asio::awaitable<Answer> export_device_report_body(RideSessionState* ride, std::string trainer_id) {
  co_return answer_of(export_device_report_command(*ride, trainer_id));
}

}  // namespace kestrun::client::command_bodies
