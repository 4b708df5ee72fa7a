// The training commands against the services stand-in: a kept sign-in held
// in memory, a data folder of the test's own, the blocking services on a
// runtime of real time, and a directory that cannot be reached.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "directory_testing.hpp"
#include "kestrun/client/online/directory_services.hpp"
#include "kestrun/client/online/identity.hpp"
#include "kestrun/webshell/app.hpp"
#include "kestrun/identity/store.hpp"
#include "kestrun/runtime/log.hpp"
#include "kestrun/testing/temp_dir.hpp"

namespace kestrun::client::testing {

// The kept sign-in, or none; `broken` makes every load fail.
class KeptSignIn final : public identity::SessionStore {
 public:
  std::optional<identity::Wire> kept;
  bool broken = false;

  void sign_in(std::string sub) { kept = identity::Wire{std::move(sub), "refresh", {}}; }

  expected<std::optional<identity::Wire>, identity::SessionStoreError> load() override {
    if (broken) return unexpected(identity::SessionStoreError::unreadable("broken"));
    return kept;
  }
  expected<void, identity::SessionStoreError> save(const identity::Wire& wire) override {
    kept = wire;
    return {};
  }
  expected<void, identity::SessionStoreError> clear() override {
    kept.reset();
    return {};
  }
};

inline std::optional<std::string> file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class TrainingFixture : public DirectoryFixture {
 protected:
  DirectoryLink real_link() {
    return DirectoryLink{identity, standin().directory_url() + "/v1/session", {&rt.clock(), pool.get_executor()}};
  }
  // Nothing listens on port 1 of the loopback.
  DirectoryLink down_link() {
    return DirectoryLink{identity, "https://127.0.0.1:1/v1/session", {&rt.clock(), pool.get_executor()}};
  }
  // The directory's paths that were asked, in order.
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& request : requests()) out.push_back(request.find("path")->as_string());
    return out;
  }
  // The own fields of the last request to `operation` ({} when none).
  std::string fields_of(std::string_view operation) {
    wire::Value fields = wire::Value::object();
    for (const auto& request : requests()) {
      if (request.find("path")->as_string() != "/v1/" + std::string(operation)) continue;
      auto body = wire::parse_value(request.find("body")->as_string());
      fields = body ? *body : wire::Value();
      fields.erase("id_token");
      fields.erase("client_version");
    }
    return wire::to_json_text(fields);
  }
  // The messages of the captured events of `target`.
  std::vector<const log::Record*> events(std::string_view target) {
    records_ = capture.records();
    std::vector<const log::Record*> out;
    for (const auto& record : records_) {
      if (record.target == target) out.push_back(&record);
    }
    return out;
  }

  runtime::Runtime rt;
  kestrun::testing::TempDir data{"training"};
  KeptSignIn sessions;
  log::Capture capture{log::Level::Info};

 private:
  std::vector<log::Record> records_;
};

// Commands run through the dispatcher against the stand-in's directory, the
// application signed in as "u1".
class SignedInCommands : public DirectoryFixture {
 protected:
  void TearDown() override {
    directory_.reset();
    DirectoryFixture::TearDown();
  }

  // Points the core's directory at the stand-in for the test's life, keeps
  // "u1"'s sign-in in `kept` and gives `app` its identity; the account id.
  std::string sign_in(webshell::AppHandle& app, const std::shared_ptr<KeptSignIn>& kept) {
    directory_ = std::make_unique<kestrun::testing::ScopedEnv>(std::string(DIRECTORY_URL_VARIABLE),
                                                              standin().directory_url());
    auto tokens = wire::parse_value(standin().tokens("u1"));
    EXPECT_TRUE(tokens.has_value());
    if (!tokens) return {};
    std::string account = tokens->find("sub")->as_string();
    kept->kept = identity::Wire{account, tokens->find("refresh_token")->as_string(), clock.wall_now()};
    app.state().manage(
        std::make_shared<IdentityState>(kept, OAuthSettings::for_origin(standin().signin_url()), http()));
    return account;
  }

 private:
  std::unique_ptr<kestrun::testing::ScopedEnv> directory_;
};

}  // namespace kestrun::client::testing
