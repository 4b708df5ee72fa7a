// The events the core sends to the page, through the application's handle.
#pragma once

#include "kestrun/hardware/ble.hpp"
#include "kestrun/webshell/app.hpp"

namespace kestrun::client {

// The device events to the page; a payload that is not JSON is refused.
hardware::EventSink application_event_sink(webshell::AppHandle app);

}  // namespace kestrun::client
