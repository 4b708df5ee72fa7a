// One request as a service of the stand-in sees it, and the reply it gives,
// apart from the HTTP library so that the services can be driven directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrun/wire/value.hpp"

namespace kestrun::services {

enum class Service : std::uint8_t { directory, signin, tellbox, footfall, pieces, video, updates };

inline constexpr std::string_view service_name(Service service) {
  switch (service) {
    case Service::directory: return "directory";
    case Service::signin: return "signin";
    case Service::tellbox: return "tellbox";
    case Service::footfall: return "footfall";
    case Service::pieces: return "pieces";
    case Service::video: return "video";
    case Service::updates: return "updates";
  }
  return "";
}
std::optional<Service> service_named(std::string_view name);

using Headers = std::vector<std::pair<std::string, std::string>>;

// Header names compare without regard to case.
bool same_header_name(std::string_view a, std::string_view b);

struct Incoming {
  std::string method;
  std::string path;   // without the query
  std::string query;  // after the "?", as sent
  // Names as sent, values as the HTTP library trimmed them, in name order
  // (the library keeps no other).
  Headers headers;
  std::string body;

  // The first header of that name, any case; empty when absent.
  std::string header(std::string_view name) const;
  // The media type of Content-Type, lower case, without parameters.
  std::string media_type() const;
};

// The most padding a rule or an update file may ask for.
inline constexpr std::uint64_t kMaxPaddingBytes = std::uint64_t{1} << 30;

struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  Headers headers;
  std::string body;
  std::uint32_t delay_ms = 0;  // before anything is sent
  std::uint32_t stall_ms = 0;  // between the headers and the body
  // The body in pieces of this many bytes with a pause after each; 0: whole.
  std::uint32_t chunk_bytes = 0;
  std::uint32_t pause_ms = 0;
  bool chunked = false;  // Transfer-Encoding: chunked instead of a Content-Length
  // This many spaces before the body, made as they go out, so that a test
  // can send a body far larger than it would hold.
  std::uint64_t padding_bytes = 0;
  bool drop = false;     // the connection closes before a byte of it goes out
  // A rule's reply that stands for the service's own answer, sent with this
  // reply's delay, stall, chunks and drop.
  bool own_answer = false;
};

// A JSON reply: the value written compact.
Reply json_reply(int status, const wire::Value& body);
// {"error": text}, the control API's and the sinks' own errors.
Reply error_reply(int status, std::string_view message);

}  // namespace kestrun::services
