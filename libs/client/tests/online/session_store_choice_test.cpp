// The choice of the kept sign-in's store at setup with keyrings put in
// place by the test: a keyring that drops what it is given, one that
// passes the probe and then cannot be opened, and one that is not there.
#include <gtest/gtest.h>

#include <fstream>

#include "kestrun/client/online/identity.hpp"
#include "kestrun/runtime/log.hpp"
#include "kestrun/testing/temp_dir.hpp"

namespace kestrun::client {
namespace {

using identity::FileSessionStore;
using identity::SessionStore;
using identity::SessionStoreError;
using identity::Wire;

// Tests which store open_session_store picks for the kept sign-in: the keyring, the session file,
// or one that refuses. Each test sets up the file and a scripted keyring, makes the choice, and
// then checks the type of the store, the warnings logged and where the sign-in ended up. The
// opener counts its calls, which lets a test make the keyring fail at a chosen step. This text is
// both the file that tests start from and the exact text a save must write.
constexpr std::string_view kKept = R"({"sub":"s","refresh_token":"rt-choice-secret","verified_at_s":5})";

// A keyring held in memory whose faults the tests switch on. Loading ignores both switches, so a
// test can have a keyring that loads well but does not keep what it is given.
class SessionStoreChoiceMemoryStore : public SessionStore {
 public:
  std::optional<Wire> kept;
  bool drops_saves = false;
  std::optional<std::string> refuses;  // every save and the probe, with this text
  expected<std::optional<Wire>, SessionStoreError> load() override { return kept; }
  expected<void, SessionStoreError> save(const Wire& wire) override {
    if (refuses) return unexpected(SessionStoreError::denied(*refuses));
    // A dropped save still reports success. The loss shows only when the sign-in is loaded back.
    if (!drops_saves) kept = wire;
    return {};
  }
  expected<void, SessionStoreError> can_save() override {
    if (refuses) return unexpected(SessionStoreError::denied(*refuses));
    return {};
  }
  expected<void, SessionStoreError> clear() override {
    kept.reset();
    return {};
  }
};

// Opens `store` for the first `opens` calls, then fails.
KeyringOpener opener(std::shared_ptr<SessionStore> store, int opens, int* calls) {
  return [store, opens, calls](std::string_view service, std::string_view user)
             -> expected<std::shared_ptr<SessionStore>, SessionStoreError> {
    EXPECT_EQ(service, "com.dovozudi.desktop");
    EXPECT_EQ(user, "rider-session");
    // The count goes up on failed calls as well. With opens at 2 the first two calls succeed and
    // the third fails; with 0 the first one fails, so a null store is never handed out.
    if ((*calls)++ >= opens) return unexpected(SessionStoreError::denied("the keyring went away"));
    return store;
  };
}

// Returns the warnings and, on the way, checks that no record of any level holds the token in its
// message or fields. The text searched for is also the start of the second token used below, so it
// covers both.
std::vector<std::string> warnings(const log::Capture& logs) {
  std::vector<std::string> out;
  for (const auto& record : logs.records()) {
    if (record.level == log::Level::Warn) out.push_back(record.message);
    EXPECT_EQ(record.message.find("rt-choice-secret"), std::string::npos);
    for (const auto& [name, value] : record.fields) {
      EXPECT_EQ(record.field_text(name).value_or("").find("rt-choice-secret"), std::string::npos);
    }
  }
  return out;
}

// GoogleTest builds a new fixture for each test, so each starts with an empty log, its own
// directory and a count of 0.
class SessionStoreChoice : public ::testing::Test {
 protected:
  log::Capture logs;
  kestrun::testing::TempDir dir;
  int calls = 0;
};

TEST_F(SessionStoreChoice, AKeyringThatDoesNotGiveTheSignInBackLeavesItInItsFile) {
  dir.write("session.json", kKept);
  auto dropping = std::make_shared<SessionStoreChoiceMemoryStore>();
  dropping->drops_saves = true;
  auto chosen = open_session_store(dir.path(), "com.dovozudi.desktop", opener(dropping, 10, &calls));
  ASSERT_NE(dynamic_cast<FileSessionStore*>(chosen.get()), nullptr);
  EXPECT_EQ(warnings(logs), std::vector<std::string>{"the sign-in stays in its file"});
  // The file must still hold the sign-in, since the keyring lost it. Removing the file before
  // reading the keyring back would lose the only copy.
  EXPECT_EQ((*chosen->load())->refresh_token, "rt-choice-secret");
}

TEST_F(SessionStoreChoice, AnUnreadableFileFailsTheMoveAndStaysInUse) {
  for (const std::string bytes : {"", "{not json", R"({"sub":"s"})"}) {
    SCOPED_TRACE(bytes);
    // warnings() returns what has been logged since the last clear, so without this the second
    // round would see two warnings.
    logs.clear();
    dir.write("session.json", bytes);
    auto keyring = std::make_shared<SessionStoreChoiceMemoryStore>();
    // The call count is not reset between rounds, so all three share the limit of 10.
    auto chosen = open_session_store(dir.path(), "com.dovozudi.desktop", opener(keyring, 10, &calls));
    ASSERT_NE(dynamic_cast<FileSessionStore*>(chosen.get()), nullptr);
    EXPECT_EQ(warnings(logs), std::vector<std::string>{"the sign-in stays in its file"});
    // Nothing unreadable may be moved into the keyring, and the file must still be there
    // afterwards.
    EXPECT_FALSE(keyring->kept.has_value());
    std::ifstream still(dir / "session.json");
    EXPECT_TRUE(still.good());
  }
}

TEST_F(SessionStoreChoice, AKeyringThatPassesTheProbeButCannotBeOpenedAtTheEndKeepsNothing) {
  // No file: the probe opens it once, the last step fails.
  auto chosen = open_session_store(dir.path(), "com.dovozudi.desktop", opener(std::make_shared<SessionStoreChoiceMemoryStore>(), 1, &calls));
  // Here the choice does not fall back to the file. It gives a store that refuses each save with a
  // fixed reason, and text() puts "the credential store refused: " in front of it.
  ASSERT_NE(dynamic_cast<identity::UnavailableSessionStore*>(chosen.get()), nullptr);
  EXPECT_EQ(warnings(logs), std::vector<std::string>{"the credential store is unavailable"});
  auto saved = chosen->save(Wire{"s", "rt-choice-secret", {}});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().text(),
            "the credential store refused: this machine's credential store could not be opened, so a sign-in cannot be "
            "kept");

  // With a file: probe and move go through, then the keyring is gone.
  logs.clear();
  // The count must start again at 0 so that the limit of 2 covers the probe and the move, and the
  // third opening fails.
  calls = 0;
  dir.write("session.json", kKept);
  auto keyring = std::make_shared<SessionStoreChoiceMemoryStore>();
  auto after_move = open_session_store(dir.path(), "com.dovozudi.desktop", opener(keyring, 2, &calls));
  ASSERT_NE(dynamic_cast<identity::UnavailableSessionStore*>(after_move.get()), nullptr);
  EXPECT_EQ(warnings(logs), std::vector<std::string>{"the credential store is unavailable"});
  // The move had finished, so the sign-in is in the keyring although this run cannot open it.
  EXPECT_EQ(keyring->kept->refresh_token, "rt-choice-secret");
}

TEST_F(SessionStoreChoice, WithoutAKeyringTheFileIsUsedAndALaterSignInCreatesIt) {
  auto chosen = open_session_store(dir.path(), "com.dovozudi.desktop", opener(nullptr, 0, &calls));
  ASSERT_NE(dynamic_cast<FileSessionStore*>(chosen.get()), nullptr);
  // A machine without a keyring is an ordinary case and logs no warning, unlike a keyring that
  // fails after the probe.
  EXPECT_TRUE(warnings(logs).empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "session.json"));
  // The time of 5 seconds is written as verified_at_s 5, which makes the file equal to kKept byte
  // for byte.
  ASSERT_TRUE(chosen->save(Wire{"s", "rt-choice-secret", runtime::WallTime(std::chrono::seconds(5))}).has_value());
  std::ifstream file(dir / "session.json");
  std::string text((std::istreambuf_iterator<char>(file)), {});
  EXPECT_EQ(text, kKept);

  // A file there and still no keyring: the file, and nothing moved.
  calls = 0;
  // The save above left the file in place, so this opening starts with one.
  auto again = open_session_store(dir.path(), "com.dovozudi.desktop", opener(nullptr, 0, &calls));
  ASSERT_NE(dynamic_cast<FileSessionStore*>(again.get()), nullptr);
}

TEST_F(SessionStoreChoice, TheProbeAnswersWhetherALoadAnswers) {
  EXPECT_TRUE(keyring_usable("com.dovozudi.desktop", opener(std::make_shared<SessionStoreChoiceMemoryStore>(), 1, &calls)));
  // The count is already past 0 and no openings are allowed, so this keyring fails to open.
  EXPECT_FALSE(keyring_usable("com.dovozudi.desktop", opener(nullptr, 0, &calls)));
  class Failing : public SessionStoreChoiceMemoryStore {
   public:
    expected<std::optional<Wire>, SessionStoreError> load() override {
      return unexpected(SessionStoreError::denied("locked"));
    }
  };
  // Without the reset the opener would refuse, and the test would pass without ever reaching the
  // failing load.
  calls = 0;
  EXPECT_FALSE(keyring_usable("com.dovozudi.desktop", opener(std::make_shared<Failing>(), 1, &calls)));
}

TEST_F(SessionStoreChoice, AKeyringThatLoadsButCannotSaveIsNotChosen) {
  auto keyring = std::make_shared<SessionStoreChoiceMemoryStore>();
  // Loading still works, so a probe that only loads would accept this keyring. It is can_save()
  // that reveals the refusal.
  keyring->refuses = "Object does not exist at path /org/freedesktop/secrets/collection/login";
  auto chosen = open_session_store(dir.path(), "com.dovozudi.desktop", opener(keyring, 3, &calls));
  ASSERT_NE(dynamic_cast<FileSessionStore*>(chosen.get()), nullptr);
  EXPECT_EQ(warnings(logs), std::vector<std::string>{"the keyring cannot keep a sign-in, so the file keeps it"});
  // There was no file before. This save creates it, which shows that the chosen store really keeps
  // a sign-in.
  ASSERT_TRUE(chosen->save(Wire{"s", "rt-choice-secret", runtime::WallTime(std::chrono::seconds(5))}).has_value());
  EXPECT_TRUE(std::filesystem::exists(dir / "session.json"));
}

TEST_F(SessionStoreChoice, ASaveThatFailsLaterKeepsTheSignInForThisRunAndSaysSoOnce) {
  auto inner = std::make_shared<SessionStoreChoiceMemoryStore>();
  inner->refuses = "the keyring is locked";
  // The wrapper reports success when the inner store refuses, and holds the sign-in in memory so
  // that load() can return it.
  auto store = keep_for_this_run(inner);
  const Wire first{"s", "rt-choice-secret", runtime::WallTime(std::chrono::seconds(5))};
  const Wire second{"s", "rt-choice-secret-2", runtime::WallTime(std::chrono::seconds(9))};
  ASSERT_TRUE(store->save(first).has_value());
  EXPECT_EQ(*store->load(), first);
  // The second failed save replaces the first sign-in in memory but adds no second warning.
  ASSERT_TRUE(store->save(second).has_value());
  EXPECT_EQ(*store->load(), second);
  EXPECT_EQ(warnings(logs),
            std::vector<std::string>{"the sign-in could not be saved, so it lasts until the application ends"});
  // A sign-out forgets it; a save that works again is the store's own.
  ASSERT_TRUE(store->clear().has_value());
  EXPECT_EQ(*store->load(), std::nullopt);
  inner->refuses.reset();
  ASSERT_TRUE(store->save(first).has_value());
  // Once the inner store accepts saves again, the sign-in must reach it and not stay in memory
  // alone.
  EXPECT_EQ(inner->kept, first);

  // The store that keeps nothing answers its refusal, as before.
  auto none = keep_for_this_run(std::make_shared<identity::UnavailableSessionStore>());
  auto refused = none->save(first);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().detail, "this machine's credential store could not be opened, so a sign-in cannot be kept");
}

}  // namespace
}  // namespace kestrun::client
