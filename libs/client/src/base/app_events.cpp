#include "kestrun/client/base/app_events.hpp"
#include "kestrun/client/base/page_events.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace kestrun::client {

PageEventSink application_event_sink(webshell::AppHandle app) {
  return [app = std::move(app)](std::string_view name,
                                std::string_view json) -> kestrun::expected<void, std::string> {
    // The payloads come from the wire writer: reading one back into a tree
    // and writing it again cost more than the ride step, 20 times a second.
    return app.emit_json(name, json);
  };
}

}  // namespace kestrun::client
