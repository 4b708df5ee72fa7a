// GLib's log (GTK, GIO, WebKit's own messages in this process) as events of
// the runtime logger, with the log domain as the target.
#pragma once

#include <string>
#include <string_view>

namespace kestrun::webshell {

// Installs the route once per process; later calls do nothing.
void route_glib_log();

// The target a GLib domain logs under: "glib::<domain>", or "glib" without
// one.
std::string glib_log_target(std::string_view domain);

}  // namespace kestrun::webshell
