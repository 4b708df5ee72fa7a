// The directory stand-in for one test: trusted through the test CA, a
// token double fed by its control API, coroutines driven on a virtual
// clock, and the request log read back.
#pragma once

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kestrun/client/online/directory.hpp"
#include "kestrun/runtime/clock.hpp"
#include "kestrun/runtime/runtime.hpp"
#include "kestrun/testing/drive.hpp"
#include "kestrun/testing/scoped_env.hpp"
#include "kestrun/testing/services_fixture.hpp"
#include "kestrun/transport/tls.hpp"
#include "kestrun/wire/text.hpp"
#include "kestrun/wire/write.hpp"

namespace kestrun::client::testing {

using namespace std::chrono_literals;

// The identity as a directory call sees it: a fixed token (or a failure),
// with the calls counted.
class TokenDouble : public IdTokenSource {
 public:
  std::string token;
  std::optional<DirectoryError> failure;
  int asked = 0;
  int forgotten = 0;

  asio::awaitable<expected<std::string, DirectoryError>> id_token() override {
    ++asked;
    if (failure) co_return unexpected(*failure);
    co_return token;
  }
  asio::awaitable<void> forget_token() override {
    ++forgotten;
    co_return;
  }
};

inline std::string error_text(const DirectoryError& error) {
  switch (error.kind) {
    case DirectoryError::Kind::SignIn: return "SignIn";
    case DirectoryError::Kind::Unreachable: return "Unreachable " + error.text;
    case DirectoryError::Kind::Refused:
      return "Refused " + error.reason + " | " + error.message + " | " + error.client_download_url;
  }
  return "?";
}

class DirectoryFixture : public kestrun::testing::ServicesFixture {
 protected:
  void SetUp() override {
    ServicesFixture::SetUp();
    trust_ = std::make_unique<kestrun::testing::ScopedEnv>(std::string(transport::TEST_CA_FILE_VARIABLE),
                                                          standin().ca_file());
    auto tokens = wire::parse_value(standin().tokens("u1"));
    ASSERT_TRUE(tokens.has_value());
    identity.token = tokens->find("id_token")->as_string();
  }
  void TearDown() override {
    trust_.reset();
    ServicesFixture::TearDown();
  }

  transport::HttpRuntime http() { return {&clock, pool.get_executor()}; }
  DirectoryLink link() { return DirectoryLink{identity, standin().directory_url() + "/v1/session", http()}; }
  std::string operation_url(std::string_view operation) {
    return standin().directory_url() + "/v1/" + std::string(operation);
  }

  // Answers `operation` with status and body text, `times` times.
  void answer(std::string_view operation, int status, std::string_view body_text, int times = 1) {
    wire::Value rule = wire::Value::object();
    rule.insert("service", wire::Value("directory"));
    rule.insert("path", wire::Value("/v1/" + std::string(operation)));
    rule.insert("status", wire::Value(status));
    rule.insert("body_text", wire::Value(body_text));
    rule.insert("times", wire::Value(times));
    standin().script(wire::to_json_text(rule));
  }

  // Lets the stand-in answer `operation` itself, `times` times: a rule that
  // holds the place of a success between scripted failures.
  void answer_itself(std::string_view operation, int times = 1) {
    wire::Value rule = wire::Value::object();
    rule.insert("service", wire::Value("directory"));
    rule.insert("path", wire::Value("/v1/" + std::string(operation)));
    rule.insert("own_answer", wire::Value(true));
    rule.insert("times", wire::Value(times));
    standin().script(wire::to_json_text(rule));
  }

  // The directory's requests, in order, as the stand-in logged them.
  std::vector<wire::Value> requests() {
    auto log = wire::parse_value(standin().control("GET", "/log").body);
    EXPECT_TRUE(log.has_value());
    std::vector<wire::Value> out;
    for (const auto& item : log->find("requests")->as_array()) {
      if (item.find("service")->as_string() == "directory") out.push_back(item);
    }
    return out;
  }
  // The request bodies, parsed.
  std::vector<wire::Value> bodies() {
    std::vector<wire::Value> out;
    for (const auto& item : requests()) {
      auto body = wire::parse_value(item.find("body")->as_string());
      out.push_back(body ? std::move(*body) : wire::Value());
    }
    return out;
  }
  // The last request's own fields: its body without the two common keys.
  wire::Value last_fields() {
    auto all = bodies();
    if (all.empty()) return wire::Value();
    wire::Value fields = all.back();
    fields.erase("id_token");
    fields.erase("client_version");
    return fields;
  }

  // Drives the io (in real time, bounded) until `done`.
  bool drive_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    return kestrun::testing::drive_io_until(io, done, limit);
  }

  template <class T>
  T run(asio::awaitable<T> work) {
    auto task = runtime::spawn(io.get_executor(), std::move(work));
    if (!drive_until([&] { return task.is_finished(); })) throw std::runtime_error("the call did not end");
    auto out = task.blocking_join();
    if (!out) throw std::runtime_error(out.error().text());
    if constexpr (!std::is_void_v<T>) return std::move(*out);
  }

  // A filmed route of u1's made on the stand-in, one 4-byte part named
  // `part`; its id, or empty when the directory refused it.
  std::string create_filmed_route(std::string_view name, std::string_view part) {
    const std::string text = R"({"name":")" + std::string(name) + R"(","recipe":{},"parts":[{"file_name":")" +
                             std::string(part) + R"(","bytes":4,"sha256":")" + std::string(64, 'a') + R"("}]})";
    auto created = run(call_directory(link(), "filmed/create", *wire::parse_value(text), std::chrono::seconds(60)));
    EXPECT_TRUE(created.has_value()) << (created ? "" : error_text(created.error()));
    return created ? created->find("route_id")->as_string() : std::string();
  }

  TokenDouble identity;
  asio::io_context io;
  runtime::VirtualClock clock{io};
  asio::thread_pool pool{2};
  std::unique_ptr<kestrun::testing::ScopedEnv> trust_;
};


}  // namespace kestrun::client::testing
