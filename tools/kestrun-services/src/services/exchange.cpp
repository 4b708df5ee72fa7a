/*
 * Holds the helpers that the services share for reading a request and building a JSON reply.
 * Header lookup ignores case, and media_type builds on it to give a form that callers can compare
 * with a plain string.
 */
#include "services/exchange.hpp"

#include <algorithm>
#include <cctype>

#include "kestrun/wire/write.hpp"

namespace kestrun::services {

bool same_header_name(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters of b as a has. The
  // casts matter since tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<Service> service_named(std::string_view name) {
  // The names come from service_name, so they are spelled in one place, but a new enumerator must
  // also be added to this list to be found.
  for (const Service s : {Service::directory, Service::signin, Service::tellbox, Service::footfall, Service::pieces,
                          Service::video, Service::updates}) {
    if (service_name(s) == name) return s;
  }
  return std::nullopt;
}

std::string Incoming::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_header_name(key, name)) return value;
  }
  return {};
}

std::string Incoming::media_type() const {
  std::string type = header("Content-Type");
  // Without a ";" find gives npos and substr keeps the whole text. "Application/JSON ;
  // charset=utf-8" becomes "application/json".
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return type;
}

Reply json_reply(int status, const wire::Value& body) {
  // The content type is left at Reply's default, application/json.
  Reply reply;
  reply.status = status;
  reply.body = wire::to_json_text(body);
  return reply;
}

Reply error_reply(int status, std::string_view message) {
  wire::Value body = wire::Value::object();
  body.insert("error", wire::Value(message));
  return json_reply(status, body);
}

}  // namespace kestrun::services
