#include "kestrun/client/base/app_events.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "kestrun/wire/text.hpp"

namespace kestrun::client {

hardware::EventSink application_event_sink(webshell::AppHandle app) {
  return [app = std::move(app)](std::string_view name,
                                std::string_view json) -> kestrun::expected<void, std::string> {
    auto payload = wire::parse_value(json);
    if (!payload) return kestrun::unexpected(payload.error().text());
    app.emit(name, *payload);
    return {};
  };
}

}  // namespace kestrun::client
