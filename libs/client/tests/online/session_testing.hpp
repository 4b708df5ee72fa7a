// The identity commands against the services stand-in: a shared
// IdentityState over a store in memory, the stand-in trusted and named by
// the test settings, coroutines driven with the virtual clock moving 50 ms
// a turn, and no secret of the test in any captured log line.
#pragma once

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrun/testing/drive.hpp"
#include "kestrun/client/online/identity_commands.hpp"
#include "kestrun/runtime/log.hpp"
#include "kestrun/runtime/runtime.hpp"
#include "kestrun/testing/scoped_env.hpp"
#include "kestrun/testing/services_fixture.hpp"
#include "kestrun/transport/tls.hpp"
#include "kestrun/wire/text.hpp"
#include "kestrun/wire/write.hpp"

namespace kestrun::client::testing {

using namespace std::chrono_literals;

// Gives tests of the identity commands a signed-in world they control from one thread. `SetUp`
// starts the services first, points the environment at them, then builds `state` over `store`, so
// a test can plant a sign-in in `store->kept` and read back what a command left there. Commands
// are coroutines that move only while `drive` or `turn_until` runs `io` and advances `clock`.
// Texts put in `secrets` are searched for in the captured log at teardown; a secret that was not
// noted there is not checked.
class KeptInMemory : public identity::SessionStore {
 public:
  std::optional<identity::Wire> kept;
  std::optional<identity::SessionStoreError> fail;  // every call fails with it
  expected<std::optional<identity::Wire>, identity::SessionStoreError> load() override {
    // The failure is looked at first, so a failing `save` or `clear` leaves `kept` as it was.
    if (fail) return unexpected(*fail);
    return kept;
  }
  expected<void, identity::SessionStoreError> save(const identity::Wire& wire) override {
    if (fail) return unexpected(*fail);
    kept = wire;
    return {};
  }
  expected<void, identity::SessionStoreError> clear() override {
    if (fail) return unexpected(*fail);
    kept.reset();
    return {};
  }
};

class RaiseCounter : public SignInWindow {
 public:
  int raised = 0;
  void raise_window() override { ++raised; }
};

class SessionFixture : public kestrun::testing::ServicesFixture {
 protected:
  void SetUp() override {
    ServicesFixture::SetUp();
    trust_ = std::make_unique<kestrun::testing::ScopedEnv>(std::string(transport::TEST_CA_FILE_VARIABLE),
                                                          standin().ca_file());
    signin_ = std::make_unique<kestrun::testing::ScopedEnv>(std::string(SIGNIN_URL_VARIABLE), standin().signin_url());
    directory_ = std::make_unique<kestrun::testing::ScopedEnv>(std::string(DIRECTORY_URL_VARIABLE),
                                                              standin().directory_url());
    make_state(store);
  }
  void TearDown() override {
    // Undone in the reverse order of `SetUp`, and before the base fixture ends.
    directory_.reset();
    signin_.reset();
    trust_.reset();
    ServicesFixture::TearDown();
    // Searched after the base teardown, so lines logged during it count too. An empty entry in
    // `secrets` would be found at position 0 of every message and fail the test.
    for (const auto& record : logs.records()) {
      for (const auto& secret : secrets) {
        EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
        for (const auto& [name, value] : record.fields) {
          EXPECT_EQ(record.field_text(name).value_or("").find(secret), std::string::npos) << name;
        }
      }
    }
  }

  // Replaces `state`, so a test can call it again with another store. The state is handed a
  // pointer to `clock` and the pool's executor, and both must outlive it.
  void make_state(std::shared_ptr<identity::SessionStore> kept_in) {
    state = std::make_unique<IdentityState>(std::move(kept_in), OAuthSettings::for_origin(standin().signin_url()),
                                            transport::HttpRuntime{&clock, pool.get_executor()});
  }

  // Keeps a sign-in of `account` made at the stand-in; its secrets are noted.
  void keep_sign_in(std::string_view account) {
    auto tokens = wire::parse_value(standin().tokens(account));
    // A failed assertion returns from this helper only; the calling test runs on with nothing
    // kept.
    ASSERT_TRUE(tokens.has_value());
    const std::string refresh = tokens->find("refresh_token")->as_string();
    secrets.push_back(refresh);
    secrets.push_back(tokens->find("id_token")->as_string());
    store->kept = identity::Wire{std::string(account), refresh, clock.wall_now()};
  }

  // Answers the directory's `operation` with status and body text.
  void answer(std::string_view operation, int status, std::string_view body_text) {
    wire::Value rule = wire::Value::object();
    rule.insert("service", wire::Value("directory"));
    rule.insert("path", wire::Value("/v1/" + std::string(operation)));
    rule.insert("status", wire::Value(status));
    rule.insert("body_text", wire::Value(body_text));
    rule.insert("times", wire::Value(1));
    standin().script(wire::to_json_text(rule));
  }

  // Counts exact matches: `/v1/friends` does not count a request to `/v1/friends/request`.
  std::size_t requests_to(std::string_view path) {
    auto log = wire::parse_value(standin().control("GET", "/log").body);
    std::size_t n = 0;
    for (const auto& item : log->find("requests")->as_array()) {
      if (item.find("path")->as_string() == path) ++n;
    }
    return n;
  }

  // Runs `work` to its end; `each` runs between turns.
  template <class T>
  T drive(asio::awaitable<T> work, const std::function<void()>& each = {}) {
    return kestrun::testing::drive_turns(io, clock, std::move(work), each);
  }

  // Runs one turn, then more until `done`, the clock moving 50 ms a turn.
  void turn_until(const std::function<bool()>& done) {
    // The limit is real time, not the virtual clock, so a state that never comes ends the test
    // after about a minute. `done` is first asked after a whole turn, so one that is true at once
    // still costs 50 ms of the clock.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    do {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the awaited state never came");
      // A context that ran out of work stays stopped, and `run_for` would return at once without
      // this.
      io.restart();
      io.run_for(2ms);
      clock.advance(50ms);
    } while (!done());
  }

  std::string view_json(const expected<SignInView, std::string>& view) {
    return view ? wire::to_json_text(*view) : "error: " + view.error();
  }

  log::Capture logs;
  std::vector<std::string> secrets;
  // Declaration order matters from here to `state`: the clock is built on `io`, and destruction
  // runs backwards, so the state goes before the pool, the clock and the context it works with.
  asio::io_context io;
  runtime::VirtualClock clock{io};
  asio::thread_pool pool{2};
  std::shared_ptr<KeptInMemory> store = std::make_shared<KeptInMemory>();
  std::unique_ptr<IdentityState> state;
  std::unique_ptr<kestrun::testing::ScopedEnv> trust_, signin_, directory_;
};

}  // namespace kestrun::client::testing
