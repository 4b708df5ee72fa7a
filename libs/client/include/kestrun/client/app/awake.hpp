// Keeping the display awake while the application is open, and the
// run-event handler: a window asked to close is hidden at once, and at exit
// the usage-analytics sender gets at most a second to deliver what it holds.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "kestrun/client/base/drain.hpp"
#include "kestrun/webshell/app.hpp"
#include "kestrun/webshell/inhibit.hpp"

namespace kestrun::client {

inline constexpr std::string_view awake_app_name = "Dovozudi";
inline constexpr std::string_view awake_reason = "Dovozudi is open";

// Managed state: the granted keep-awake request, or nothing. The request
// lasts until the state is dropped at exit.
struct AwakeGuard {
  std::optional<webshell::Inhibition> handle;
};

// Asks the desktop to keep the display on; on refusal logs the warning
// "the display may sleep: the OS refused to keep it awake: …" and gives
// nothing. `bus_address` is the session bus when none.
std::optional<webshell::Inhibition> keep_display_awake(std::string_view app_identifier,
                                                       const std::optional<std::string>& bus_address = std::nullopt);

inline constexpr std::chrono::milliseconds exit_drain_limit{1000};

// Hides a window that is asked to close; at exit waits for the registered
// DrainOnExit for at most `limit`; ignores every other event.
webshell::RunEventHandler run_event_handler(std::chrono::milliseconds limit = exit_drain_limit);

}  // namespace kestrun::client
