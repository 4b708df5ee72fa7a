// The events the core sends to the page, through the application's handle.
#pragma once

#include "kestrun/client/base/page_events.hpp"
#include "kestrun/webshell/app.hpp"

namespace kestrun::client {

// The core's events to the page, their JSON text as the wire writer wrote
// it; refused once the application has shut down or no page is left.
PageEventSink application_event_sink(webshell::AppHandle app);

}  // namespace kestrun::client
