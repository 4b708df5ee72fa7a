// Helpers of the stand-in's tests: HTTPS requests that trust (or not) the
// stand-in's CA, JSON reading, and directory requests with a token.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "kestrun/testing/services_fixture.hpp"
#include "kestrun/wire/text.hpp"
#include "kestrun/wire/value.hpp"
#include "kestrun/wire/write.hpp"

namespace kestrun::services::testing {

using kestrun::testing::ServicesStandIn;
using wire::Value;

struct Answer {
  int status = 0;  // 0: the exchange failed
  httplib::Headers headers;
  std::string body;
  std::string error;

  bool has_header(const std::string& name) const { return headers.find(name) != headers.end(); }
  std::string header(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
  }
};

inline int port_of(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

// A client of one service; with no CA file it trusts nothing of the test's.
inline std::unique_ptr<httplib::SSLClient> client_for(
    const std::string& base_url, const std::string& ca_file,
    std::chrono::milliseconds read_timeout = std::chrono::seconds(5)) {
  auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", port_of(base_url));
  if (!ca_file.empty()) client->set_ca_cert_path(ca_file.c_str());
  client->enable_server_certificate_verification(true);
  client->set_connection_timeout(5, 0);
  client->set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(read_timeout).count(),
                           static_cast<long>((read_timeout % std::chrono::seconds(1)).count() * 1000));
  return client;
}

inline Answer answer_of(const httplib::Result& result) {
  Answer answer;
  if (!result) {
    answer.error = httplib::to_string(result.error());
    return answer;
  }
  answer.status = result->status;
  answer.headers = result->headers;
  answer.body = result->body;
  return answer;
}

inline Answer https_post(const std::string& base_url, const std::string& ca_file, const std::string& path,
                         const std::string& body, const std::string& content_type = "application/json",
                         const httplib::Headers& headers = {}) {
  return answer_of(client_for(base_url, ca_file)->Post(path, headers, body, content_type));
}

inline Answer https_get(const std::string& base_url, const std::string& ca_file, const std::string& target,
                        const httplib::Headers& headers = {}) {
  return answer_of(client_for(base_url, ca_file)->Get(target, headers));
}

// A PUT to a full URL ("https://127.0.0.1:P/path?query").
inline Answer https_put(const std::string& url, const std::string& ca_file, const std::string& body,
                        const httplib::Headers& headers = {}) {
  const std::size_t path = url.find('/', std::string("https://").size());
  return answer_of(client_for(url.substr(0, path), ca_file)->Put(url.substr(path), headers, body, "application/octet-stream"));
}

// The path and query of a full URL.
inline std::string target_of(const std::string& url) { return url.substr(url.find('/', std::string("https://").size())); }


inline Value json(const std::string& text) {
  auto value = wire::parse_value(text);
  EXPECT_TRUE(value.has_value()) << "not JSON: " << text;
  return value ? std::move(*value) : Value();
}

// A control API request that must succeed; its JSON answer.
inline Value control_ok(const ServicesStandIn& standin, std::string_view path, std::string_view body) {
  const auto answer = standin.control("POST", path, body);
  EXPECT_EQ(answer.status, 200) << path << ": " << answer.body;
  return json(answer.body);
}

inline std::string text_of(const Value& value, std::string_view key) {
  const Value* member = value.is_object() ? value.find(key) : nullptr;
  return member != nullptr && member->is_string() ? member->as_string() : std::string();
}

// A directory request as the client makes it: the token and version beside
// the operation's own members.
inline Answer directory_post(const ServicesStandIn& standin, const std::string& operation,
                             const std::string& id_token, Value own = Value::object()) {
  own.insert("id_token", Value(id_token));
  own.insert("client_version", Value("0.17.1"));
  return https_post(standin.directory_url(), standin.ca_file(), "/v1/" + operation, wire::to_json_text(own));
}

inline std::string id_token_for(const ServicesStandIn& standin, const std::string& account) {
  return text_of(json(standin.tokens(account)), "id_token");
}

}  // namespace kestrun::services::testing
