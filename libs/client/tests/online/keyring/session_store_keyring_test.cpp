// The choice of the kept sign-in's store with a real Secret Service
// (gnome-keyring-daemon on a private session bus), and with a bus that has
// none. libsecret keeps one session-bus connection per process: each test
// needs a process of its own, as CTest gives it.
#include <gtest/gtest.h>

#include <fstream>

#include "kestrun/client/online/identity.hpp"
#include "kestrun/runtime/log.hpp"
#include "kestrun/testing/dbus.hpp"
#include "kestrun/testing/scoped_env.hpp"
#include "kestrun/testing/secret_service.hpp"
#include "kestrun/testing/temp_dir.hpp"

namespace kestrun::client {
namespace {

using identity::FileSessionStore;
using identity::KeyringSessionStore;
using identity::Wire;

constexpr std::string_view kKept = R"({"sub":"s","refresh_token":"rt-keyring-secret","verified_at_s":5})";

bool first_bus_of_this_process(const std::string& address) {
  static const std::string first = address;
  return first == address;
}

class WithKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!first_bus_of_this_process(bus.address())) GTEST_SKIP() << "needs a process of its own";
  }
  void TearDown() override {
    for (const auto& record : logs.records()) {
      EXPECT_EQ(record.level == log::Level::Warn, false) << record.message;
      EXPECT_EQ(record.message.find("rt-keyring-secret"), std::string::npos);
    }
  }
  std::size_t items() const { return daemon.items("service", "com.dovozudi.desktop").size(); }

  log::Capture logs;
  testing::DbusBus bus;
  testing::SecretServiceDaemon daemon{bus};
  testing::ScopedEnv session{"DBUS_SESSION_BUS_ADDRESS", bus.address()};
  testing::TempDir dir;
};

TEST_F(WithKeyring, AFreshInstallationChoosesTheKeyringAndMovesNothing) {
  EXPECT_TRUE(keyring_usable());
  EXPECT_TRUE((*identity::keyring_session_store())->can_save().has_value());
  auto chosen = open_session_store(dir.path());
  ASSERT_NE(dynamic_cast<KeyringSessionStore*>(chosen.get()), nullptr);
  EXPECT_EQ(items(), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir / "session.json"));
}

TEST_F(WithKeyring, AnOldSessionFileMovesIntoTheKeyringOnce) {
  dir.write("session.json", kKept);
  auto chosen = open_session_store(dir.path());
  ASSERT_NE(dynamic_cast<KeyringSessionStore*>(chosen.get()), nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir / "session.json"));
  ASSERT_EQ(items(), 1u);
  EXPECT_EQ(daemon.items("service", "com.dovozudi.desktop")[0].secret, kKept);
  EXPECT_EQ((*chosen->load())->refresh_token, "rt-keyring-secret");

  // The next start finds no file and the same sign-in.
  auto next = open_session_store(dir.path());
  ASSERT_NE(dynamic_cast<KeyringSessionStore*>(next.get()), nullptr);
  EXPECT_EQ((*next->load())->refresh_token, "rt-keyring-secret");
  EXPECT_EQ(items(), 1u);
}

TEST(WithoutSecretService, NoKeyringServiceAndNoFileUsesTheFile) {
  log::Capture logs;
  testing::DbusBus bus(testing::BusRole::Session, testing::Activation::Disabled);
  if (!first_bus_of_this_process(bus.address())) GTEST_SKIP() << "needs a process of its own";
  testing::ScopedEnv session{"DBUS_SESSION_BUS_ADDRESS", bus.address()};
  testing::TempDir dir;
  EXPECT_FALSE(keyring_usable());
  auto chosen = open_session_store(dir.path());
  ASSERT_NE(dynamic_cast<FileSessionStore*>(chosen.get()), nullptr);
  ASSERT_TRUE(chosen->save(Wire{"s", "rt-keyring-secret", runtime::WallTime(std::chrono::seconds(5))}).has_value());
  std::ifstream file(dir / "session.json");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(file)), {}), kKept);
  for (const auto& record : logs.records()) EXPECT_NE(record.level, log::Level::Warn) << record.message;
}

// A Secret Service that runs but has no login keyring (a fresh account on a
// minimal desktop): loads answer "none", yet every save would be refused.
TEST(WithoutLoginKeyring, AServiceWithNoCollectionToSaveIntoLeavesTheSignInToTheFile) {
  log::Capture logs;
  testing::DbusBus bus;
  if (!first_bus_of_this_process(bus.address())) GTEST_SKIP() << "needs a process of its own";
  testing::SecretServiceDaemon daemon(bus, testing::SecretServiceDaemon::Login::Missing);
  testing::ScopedEnv session{"DBUS_SESSION_BUS_ADDRESS", bus.address()};
  testing::TempDir dir;

  auto keyring = identity::keyring_session_store();
  ASSERT_TRUE(keyring.has_value());
  auto loaded = (*keyring)->load();  // the probe's first step passes
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_FALSE(loaded->has_value());
  EXPECT_FALSE((*keyring)->can_save().has_value());
  EXPECT_FALSE(keyring_usable());

  auto chosen = keep_for_this_run(open_session_store(dir.path()));
  ASSERT_TRUE(chosen->save(Wire{"s", "rt-keyring-secret", runtime::WallTime(std::chrono::seconds(5))}).has_value());
  std::ifstream file(dir / "session.json");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(file)), {}), kKept);
  EXPECT_EQ(std::filesystem::status(dir / "session.json").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(daemon.items("service", "com.dovozudi.desktop").size(), 0u);

  std::size_t told = 0;
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find("rt-keyring-secret"), std::string::npos);
    if (record.message == "the keyring cannot keep a sign-in, so the file keeps it") ++told;
  }
  EXPECT_EQ(told, 2u);  // once by each probe above: the choice asks once
}

}  // namespace
}  // namespace kestrun::client
