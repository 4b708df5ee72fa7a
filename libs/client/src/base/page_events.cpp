#include "kestrun/client/base/page_events.hpp"

namespace kestrun::client {

void emit_device_search(const PageEventSink& sink, std::string_view snapshot_json) {
  if (!sink) return;
  try {
    (void)sink("device_search", snapshot_json);
  } catch (...) {
    // Dropped like a refused event: the search carries on.
  }
}

}  // namespace kestrun::client
