// Keep-awake through the shell's screensaver inhibitor, and the handler of
// the application's run events.
#include "kestrun/client/app/awake.hpp"

#include "kestrun/runtime/log.hpp"

namespace kestrun::client {

namespace {

constexpr std::string_view kAwakeTarget = "kestrun_client::awake";

}  // namespace

std::optional<webshell::Inhibition> keep_display_awake(std::string_view app_identifier,
                                                       const std::optional<std::string>& bus_address) {
  // Keep the display on; idle and system sleep are left to the desktop.
  webshell::InhibitRequest request{std::string(awake_app_name), std::string(awake_reason),
                                   std::string(app_identifier)};
  auto granted = webshell::inhibit_screensaver(request, bus_address);
  if (!granted) {
    log::warn(kAwakeTarget, "the display may sleep: the OS refused to keep it awake: " + granted.error());
    return std::nullopt;
  }
  return std::move(*granted);
}

webshell::RunEventHandler run_event_handler(std::chrono::milliseconds limit) {
  return [limit](const webshell::AppHandle& app, const webshell::RunEvent& event) {
    switch (event.kind) {
      case webshell::RunEvent::Kind::CloseRequested:
        // Gone from the screen now, not when the shutdown is over; a window
        // already gone is nothing to hide.
        app.hide_window(event.label);
        break;
      case webshell::RunEvent::Kind::Exit:
        if (auto* sender = app.state().try_get<DrainOnExit>(); sender != nullptr && !sender->idle()) {
          sender->wait_idle_until(std::chrono::steady_clock::now() + limit);
        }
        break;
      default:
        break;
    }
  };
}

}  // namespace kestrun::client
