// How the core hands an event to the page: its name and its JSON payload.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "kestrun/expected.hpp"

namespace kestrun::client {

// Sends one event to the page; a failure is a text.
using PageEventSink = std::function<kestrun::expected<void, std::string>(std::string_view name, std::string_view json)>;

// Emits "device_search" with the search snapshot's JSON; a failure to emit
// (or a missing sink) is dropped, and the search carries on.
void emit_device_search(const PageEventSink& sink, std::string_view snapshot_json);

}  // namespace kestrun::client
