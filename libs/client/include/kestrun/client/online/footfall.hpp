// What the page tells the usage analytics: the client it runs in, and one
// report per page view or event. Read from the page's command arguments.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "kestrun/wire/record.hpp"
#include "kestrun/wire/value.hpp"

namespace kestrun::client {

// The web view the page runs in.
struct FootfallClient {
  std::string userAgent;  // NOLINT: the page's own key
  std::string screen;     // width x height in pixels, as "1920x1080"
  std::string language;   // the page's language tag

  static constexpr auto json = wire::record(
      "FootfallClient", wire::field("userAgent", &FootfallClient::userAgent),
      wire::field("screen", &FootfallClient::screen), wire::field("language", &FootfallClient::language));

  friend bool operator==(const FootfallClient&, const FootfallClient&) = default;
};

// One page view (url and title only) or one event (with its name and,
// as a rule, its details). The array form may leave off name and data.
struct FootfallReport {
  std::string url;  // the screen's path, "/" when none is known
  std::string title;
  std::optional<std::string> name;
  std::optional<std::map<std::string, wire::Value>> data;  // kept in key order

  static constexpr auto json = wire::record(
      "FootfallReport", wire::field("url", &FootfallReport::url), wire::field("title", &FootfallReport::title),
      wire::field("name", &FootfallReport::name, wire::missing_absent),
      wire::field("data", &FootfallReport::data, wire::missing_absent));

  friend bool operator==(const FootfallReport&, const FootfallReport&) = default;
};

}  // namespace kestrun::client
