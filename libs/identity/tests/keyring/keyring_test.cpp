// The keyring store against a real Secret Service (gnome-keyring-daemon on
// a private session bus): what the item holds, items of other client
// versions, moves out of the file, and a bus with no secret service.
#include <gtest/gtest.h>

#include <map>

#include "kestrun/identity/store.hpp"
#include "kestrun/runtime/log.hpp"
#include "kestrun/testing/dbus.hpp"
#include "kestrun/testing/scoped_env.hpp"
#include "kestrun/testing/secret_service.hpp"
#include "kestrun/testing/temp_dir.hpp"

namespace kestrun::identity {
namespace {

using testing::DbusBus;
using testing::ScopedEnv;
using testing::SecretServiceDaemon;
using testing::TempDir;

// libsecret speaks over the process's one session-bus connection, made on
// first use from DBUS_SESSION_BUS_ADDRESS: each test needs a process of its
// own (as CTest runs them), and a test that would meet an earlier test's
// bus in this process is skipped.
bool first_bus_of_this_process(const std::string& address) {
  // The static takes its value on the first call in the process, and later calls compare with it.
  // Asking again with the same address therefore still gives true.
  static const std::string first = address;
  return first == address;
}

// A macro rather than a function, because GTEST_SKIP returns from the function it stands in. It
// has to expand directly in a test body or in SetUp; inside a helper it would leave only the
// helper.
#define REQUIRE_OWN_PROCESS(address)                                                     \
  if (!first_bus_of_this_process(address)) GTEST_SKIP() << "needs a process of its own"

// `seconds` is the number that the stored record carries as `verified_at_s`, so a record ending in
// 6 equals a value made here with 6.
Wire wire_at(std::string sub, std::string refresh, std::int64_t seconds) {
  return Wire{std::move(sub), std::move(refresh), runtime::WallTime(std::chrono::seconds(seconds))};
}

// Gives each test its own bus, a secret service on it and an environment that points there. Tests
// reach the keyring both through the store and directly through the daemon, so each side can be
// checked against the other.
class KeyringStore : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_OWN_PROCESS(bus.address()); }

  // Throws instead of asserting, since it returns a value; GoogleTest reports the exception as a
  // failure of the running test.
  std::shared_ptr<KeyringSessionStore> store() {
    auto made = keyring_session_store();
    if (!made) throw std::runtime_error(made.error().text());
    return *made;
  }

  // Selects by service alone, so a stray item under the same service with another user or target
  // would be counted too.
  std::vector<SecretServiceDaemon::Item> items() const {
    return daemon.items("service", std::string(KEYRING_SERVICE));
  }
  void seed(const std::string& application, const std::string& secret) const {
    daemon.seed({{"service", std::string(KEYRING_SERVICE)},
                 {"username", std::string(KEYRING_USER)},
                 {"target", std::string(KEYRING_TARGET)},
                 {"application", application}},
                secret);
  }

  // Order matters from here on: the daemon and the environment variable are both set up from the
  // bus, so the bus is declared before them. Destruction runs backwards, and the variable is
  // restored before the bus goes away.
  log::Capture logs;
  DbusBus bus;
  SecretServiceDaemon daemon{bus};
  ScopedEnv session{"DBUS_SESSION_BUS_ADDRESS", bus.address()};
  TempDir dir;
};

TEST_F(KeyringStore, SaveLoadClearRoundTripInOneItem) {
  auto keyring = store();
  // An empty keyring is no error: load succeeds without a value, and clearing nothing succeeds as
  // well.
  auto empty = keyring->load();
  ASSERT_TRUE(empty.has_value()) << empty.error().text();
  EXPECT_FALSE(empty->has_value());
  EXPECT_TRUE(keyring->clear().has_value());

  ASSERT_TRUE(keyring->save(wire_at("s", "r-first", 5)).has_value());
  // The second save has to replace the first item. The count of one below fails if it adds another
  // beside it.
  ASSERT_TRUE(keyring->save(wire_at("s", "r-second", 6)).has_value());
  auto loaded = keyring->load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(**loaded, wire_at("s", "r-second", 6));

  // One item, with the four attributes and the compact record as its secret.
  const auto found = items();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].attributes.at("service"), "com.dovozudi.desktop");
  EXPECT_EQ(found[0].attributes.at("username"), "rider-session");
  EXPECT_EQ(found[0].attributes.at("target"), "default");
  EXPECT_EQ(found[0].attributes.at("application"), "dovozudi");
  EXPECT_EQ(found[0].secret, R"({"sub":"s","refresh_token":"r-second","verified_at_s":6})");
  EXPECT_EQ(found[0].content_type, "text/plain");

  // A second store on the same entry sees the same item.
  auto other = store()->load();
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(**other, wire_at("s", "r-second", 6));

  EXPECT_TRUE(keyring->clear().has_value());
  EXPECT_TRUE(items().empty());
  auto after = keyring->load();
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->has_value());
  EXPECT_TRUE(keyring->clear().has_value());
}

// The seeded item differs from the client's own in its `application` attribute, so that attribute
// must not take part in the lookup. After the save one item is left, now under the current
// application name.
TEST_F(KeyringStore, AnItemOfAnotherClientVersionIsFoundAndReplaced) {
  seed("older-client 0.9", R"({"sub":"old","refresh_token":"r-old","verified_at_s":1})");
  auto keyring = store();
  auto loaded = keyring->load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(**loaded, wire_at("old", "r-old", 1));

  ASSERT_TRUE(keyring->save(wire_at("new", "r-new", 2)).has_value());
  const auto found = items();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].attributes.at("application"), "dovozudi");
  EXPECT_EQ(**keyring->load(), wire_at("new", "r-new", 2));
}

// The secret is valid JSON but lacks one field. That must surface as an error naming the field,
// not as an empty keyring, which would look like being signed out.
TEST_F(KeyringStore, AnUnreadableItemIsUnreadable) {
  seed("dovozudi", R"({"sub":"s","refresh_token":"r-unreadable"})");
  auto loaded = store()->load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind, SessionStoreError::Kind::Unreadable);
  EXPECT_TRUE(loaded.error().text().starts_with("the stored session could not be read: missing field `verified_at_s`"))
      << loaded.error().text();
}

TEST_F(KeyringStore, MovesOutOfTheFile) {
  FileSessionStore file(dir / "session.json");
  auto keyring = store();
  // Nothing in the file: nothing moved, nothing made in the keyring.
  auto none = move_session_to_store(file, *keyring);
  ASSERT_TRUE(none.has_value()) << none.error().text();
  EXPECT_FALSE(*none);
  EXPECT_TRUE(items().empty());

  // A successful move reports true, deletes the file and leaves the record in the keyring.
  ASSERT_TRUE(file.save(wire_at("s", "r-moved", 5)).has_value());
  auto moved = move_session_to_store(file, *keyring);
  ASSERT_TRUE(moved.has_value()) << moved.error().text();
  EXPECT_TRUE(*moved);
  EXPECT_FALSE(std::filesystem::exists(dir / "session.json"));
  EXPECT_EQ(**keyring->load(), wire_at("s", "r-moved", 5));

  // The refresh token must not turn up in the messages logged while it was moved.
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find("r-moved"), std::string::npos) << record.message;
  }
}

// Builds its own bus because the fixture would start a secret service. With activation disabled
// the bus cannot launch one on demand, so making the store succeeds and the refusal shows up at
// the first load or save.
TEST(KeyringWithoutService, ABusWithoutASecretServiceRefusesEveryCall) {
  DbusBus bus(testing::BusRole::Session, testing::Activation::Disabled);
  REQUIRE_OWN_PROCESS(bus.address());
  ScopedEnv session{"DBUS_SESSION_BUS_ADDRESS", bus.address()};
  auto keyring = keyring_session_store();
  ASSERT_TRUE(keyring.has_value()) << keyring.error().text();
  auto loaded = (*keyring)->load();
  auto saved = (*keyring)->save(wire_at("s", "r", 5));
  ASSERT_FALSE(loaded.has_value());
  ASSERT_FALSE(saved.has_value());
  for (const auto& failed : {loaded.error(), saved.error()}) {
    EXPECT_EQ(failed.kind, SessionStoreError::Kind::Denied);
    EXPECT_TRUE(failed.text().starts_with("the credential store refused: ")) << failed.text();
  }
}

// The address names a socket path that nothing listens on. Here the failure comes earlier than
// with a bus that lacks the service: no store is made at all.
TEST(KeyringWithoutService, NoSessionBusAtAllGivesNoEntry) {
  TempDir dir;
  REQUIRE_OWN_PROCESS("unix:path=" + (dir / "no-bus").string());
  ScopedEnv session{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()};
  auto keyring = keyring_session_store();
  ASSERT_FALSE(keyring.has_value());
  EXPECT_EQ(keyring.error().kind, SessionStoreError::Kind::Denied);
  EXPECT_TRUE(keyring.error().text().starts_with("the credential store refused: ")) << keyring.error().text();
}

}  // namespace
}  // namespace kestrun::identity
