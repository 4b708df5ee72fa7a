// Answers the web view's requests for the application's origin from the
// embedded file table: path fallbacks to the page, content types, and the
// policy header on HTML.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrun/client/app/csp.hpp"
#include "kestrun/client/app/embedded.hpp"

namespace kestrun::client {

struct AppResponse {
  int status = 200;
  // In the order they are sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (compared without regard to case).
  std::optional<std::string_view> header(std::string_view name) const;
};

// The answer to a request for `uri` ("dovozudi://localhost/assets/x.js?v=1").
// Every address that names no file gets the page; only a missing or broken
// "/index.html" gives 500. The whole file is always sent: there are no
// ranges, caching or validation headers.
AppResponse serve_app_request(const FileTable& table, const Policy& policy, std::string_view uri);

// The content type of a found file, from its name and its leading bytes.
std::string_view content_type_for(std::string_view name, std::string_view contents);

// Percent escapes decoded; bytes that do not form UTF-8 become U+FFFD.
std::string percent_decode(std::string_view text);
// Invalid UTF-8 sequences replaced by U+FFFD, one per maximal bad part.
std::string valid_utf8(std::string_view bytes);

}  // namespace kestrun::client
