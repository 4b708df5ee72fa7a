// The kept sign-in's JSON, the file store on disk (bytes, permission bits,
// the partial file, broken content) and the checked move between stores.
#include "kestrun/identity/store.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kestrun/testing/temp_dir.hpp"

namespace kestrun::identity {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The time is built from whole seconds, which is all the JSON keeps, so a Wire made here still
// compares equal after it has been written and read back.
Wire wire_at(std::string sub, std::string refresh, std::int64_t seconds) {
  return Wire{std::move(sub), std::move(refresh), runtime::WallTime(std::chrono::seconds(seconds))};
}

// Binary mode keeps the bytes as they lie on disk. A file that cannot be opened gives an empty
// string, the same as an empty file, so tests about absence ask fs::exists instead.
std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

mode_t permissions(const fs::path& path) {
  // Zeroed first, so a path that cannot be examined yields 0, which can never pass for the
  // expected 0600.
  struct stat st {};
  ::stat(path.c_str(), &st);
  // The mask drops the file type bits that st_mode also carries and leaves owner, group and other
  // permissions.
  return st.st_mode & 0777;
}

TEST(WireJson, WritesCompactWholeSecondsAndRefusesTimesBeforeTheEpoch) {
  Wire wire = wire_at("s", "r", 5);
  // 5.999 s must be written as 5: the fraction is cut off, not rounded up to 6.
  wire.verified_at += std::chrono::milliseconds(999);
  EXPECT_EQ(wire_to_json(wire), R"({"sub":"s","refresh_token":"r","verified_at_s":5})");
  // One second before the epoch would be -1, which the reader refuses too, so the writer fails
  // instead of producing a record that could not be loaded again.
  auto early = wire_to_json(Wire{"s", "r", runtime::WallTime(-std::chrono::seconds(1))});
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().text(), "the stored session could not be read: verified_at precedes the epoch");
}

TEST(WireJson, ReadsTheRecordByTheRules) {
  struct Case {
    std::string text;
    // Set when the text must be read, and then holds the expected result; empty when it must be
    // refused with a detail that begins with error_start.
    std::optional<Wire> read;
    std::string error_start;
  };
  // Accepted texts may reorder the keys, add unknown ones, have white space around them or use the
  // array form, where position stands for the key. 18446744073709551615 is the largest unsigned
  // 64-bit number, so it passes as an integer and is refused only because the time cannot hold
  // that many seconds; -1 already fails as a value.
  const std::vector<Case> cases = {
      {R"({"sub":"s","refresh_token":"r","verified_at_s":5})", wire_at("s", "r", 5), {}},
      {R"( {"verified_at_s":5,"extra":[1],"refresh_token":"r","sub":"s"} )", wire_at("s", "r", 5), {}},
      {R"(["s","r",5])", wire_at("s", "r", 5), {}},
      {R"({"sub":"s","refresh_token":"r"})", std::nullopt, "missing field `verified_at_s`"},
      {R"({"sub":"s","sub":"t","refresh_token":"r","verified_at_s":5})", std::nullopt, "duplicate field `sub`"},
      {R"({"sub":"s","refresh_token":"r","verified_at_s":"5"})", std::nullopt, "invalid type: string"},
      {R"({"sub":"s","refresh_token":"r","verified_at_s":-1})", std::nullopt, "invalid value"},
      {R"({"sub":"s","refresh_token":"r","verified_at_s":5} x)", std::nullopt, "trailing characters"},
      {R"({"sub":"s","refresh_token":"r","verified_at_s":18446744073709551615})", std::nullopt,
       "verified_at_s lies beyond"},
      {"", std::nullopt, "EOF while parsing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = wire_from_json(c.text);
    if (c.read) {
      ASSERT_TRUE(read.has_value()) << read.error().text();
      EXPECT_EQ(*read, *c.read);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().kind, SessionStoreError::Kind::Unreadable);
      // Only the start is compared, which leaves the rest of the reader's message free to change.
      EXPECT_TRUE(read.error().detail.starts_with(c.error_start)) << read.error().detail;
    }
  }
}

TEST(WireJson, AValueFoundWhereAnotherWasExpectedIsNotRepeated) {
  // A refresh token in the place of the time would otherwise be quoted.
  auto read = wire_from_json(R"(["s","r","rt-secret-value"])");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().detail.find("rt-secret-value"), std::string::npos) << read.error().detail;
  // The type found and the type expected stay in the message, so it still helps with diagnosis;
  // just the quoted text gives way to an ellipsis.
  EXPECT_TRUE(read.error().detail.starts_with("invalid type: string \"…\", expected u64")) << read.error().detail;
}

class FileStore : public ::testing::Test {
 protected:
  // Declaration order matters: path is built from dir and store from path, so moving one of these
  // members up would use another before it exists.
  TempDir dir;
  fs::path path = dir / "session.json";
  FileSessionStore store{path};
};

TEST_F(FileStore, SavesExactlyTheCompactRecordOwnerOnly) {
  auto missing = store.load();
  // Two layers: the outer result says whether the load worked, the inner optional whether a
  // sign-in was there. A missing file is a successful load of nothing.
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  // Loading must not create the file as a side effect.
  EXPECT_FALSE(fs::exists(path));

  ASSERT_TRUE(store.save(wire_at("s", "r", 5)).has_value());
  EXPECT_EQ(contents(path), R"({"sub":"s","refresh_token":"r","verified_at_s":5})");
  EXPECT_EQ(permissions(path), 0600u);
  // Neither working name may remain after a successful save, since a leftover would be a second
  // copy of the refresh token.
  EXPECT_FALSE(fs::exists(dir / "session.json.partial"));
  EXPECT_FALSE(fs::exists(dir / "session.json.tmp"));
  // The first star opens the result, the second the optional inside it.
  EXPECT_EQ(**store.load(), wire_at("s", "r", 5));
}

TEST_F(FileStore, ALeftoverWidePartialFileIsNarrowedBeforeItHoldsTheSignIn) {
  // This text is 51 bytes and the record to be saved is 49, so a save that wrote over the old file
  // without emptying it would leave the last two bytes, "es", behind the closing brace.
  dir.write("session.json.partial", "left by an interrupted save, longer than what comes");
  // Set explicitly so the umask has no say. Opening an existing file keeps its mode, so asking for
  // 0600 only at creation would let 0644 carry over to the saved session.
  ASSERT_EQ(::chmod((dir / "session.json.partial").c_str(), 0644), 0);
  ASSERT_TRUE(store.save(wire_at("s", "r", 5)).has_value());
  EXPECT_EQ(permissions(path), 0600u);
  EXPECT_EQ(contents(path), R"({"sub":"s","refresh_token":"r","verified_at_s":5})");
  EXPECT_FALSE(fs::exists(dir / "session.json.partial"));
}

TEST_F(FileStore, BrokenContentIsRefusedAndLeftInPlace) {
  struct Case {
    std::string bytes;
    SessionStoreError::Kind kind;
    std::string text_start;
  };
  // The byte 0xff never occurs in UTF-8, so the last row fails while the file is being read as
  // text and counts as Denied; the others are valid text that fails as JSON and count as
  // Unreadable.
  const std::vector<Case> cases = {
      {"", SessionStoreError::Kind::Unreadable, "the stored session could not be read: "},
      {"{\"sub\":", SessionStoreError::Kind::Unreadable, "the stored session could not be read: "},
      {"[1,2,3]", SessionStoreError::Kind::Unreadable, "the stored session could not be read: invalid type"},
      {std::string("{\"sub\":\"\xff\"}"), SessionStoreError::Kind::Denied,
       "the credential store refused: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    dir.write("session.json", c.bytes);
    auto loaded = store.load();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind, c.kind);
    EXPECT_TRUE(loaded.error().text().starts_with(c.text_start)) << loaded.error().text();
    // A refused load neither deletes nor rewrites the file.
    EXPECT_EQ(contents(path), c.bytes);
  }
}

TEST_F(FileStore, AFileThatCannotBeReadOrWrittenIsDenied) {
  // The path exists but is no readable file, so the load has to report an error and not the empty
  // success it gives for a missing file.
  fs::create_directory(path);  // a folder where the file should be
  auto loaded = store.load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind, SessionStoreError::Kind::Denied);
  auto saved = store.save(wire_at("s", "r", 5));
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().text().starts_with("the credential store refused: ")) << saved.error().text();
  fs::remove(path);

  // Saving does not create missing parent folders; it fails as Denied.
  FileSessionStore nowhere(dir / "no-such-folder" / "session.json");
  auto refused = nowhere.save(wire_at("s", "r", 5));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, SessionStoreError::Kind::Denied);
}

TEST_F(FileStore, ClearTwiceSucceedsBothTimes) {
  ASSERT_TRUE(store.save(wire_at("s", "r", 5)).has_value());
  EXPECT_TRUE(store.clear().has_value());
  EXPECT_FALSE(fs::exists(path));
  // The file is already gone here, and clearing nothing counts as success, so callers need not
  // check first.
  EXPECT_TRUE(store.clear().has_value());
}

TEST(UnavailableStore, KeepsNothing) {
  UnavailableSessionStore store;
  // Loading reports nothing kept instead of an error, so a machine without a credential store
  // looks like one where nobody has signed in. Of the three calls, only save fails.
  EXPECT_FALSE(store.load()->has_value());
  auto saved = store.save(wire_at("s", "r", 5));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().text(),
            "the credential store refused: this machine's credential store could not be opened, so a sign-in cannot be "
            "kept");
  EXPECT_TRUE(store.clear().has_value());
}

// A store whose saves vanish, or whose steps fail when told.
class FakeStore : public SessionStore {
 public:
  std::optional<Wire> kept;
  bool drops_saves = false;
  // Once set, the matching step returns this error on each call until the test resets it.
  std::optional<SessionStoreError> fail_load, fail_save, fail_clear;
  int saves = 0;

  expected<std::optional<Wire>, SessionStoreError> load() override {
    if (fail_load) return unexpected(*fail_load);
    return kept;
  }
  expected<void, SessionStoreError> save(const Wire& wire) override {
    // Counted before the failure check, so saves is the number of attempts, including the failed
    // ones and those that are dropped.
    ++saves;
    if (fail_save) return unexpected(*fail_save);
    // With drops_saves set the call still reports success, which a mover can notice only by
    // reading the store back.
    if (!drops_saves) kept = wire;
    return {};
  }
  expected<void, SessionStoreError> clear() override {
    // Returns before the reset, so a failed clear leaves the sign-in where it was.
    if (fail_clear) return unexpected(*fail_clear);
    kept.reset();
    return {};
  }
};

TEST_F(FileStore, AMoveIntoAStoreThatDropsItsInputLeavesTheFile) {
  ASSERT_TRUE(store.save(wire_at("s", "r", 5)).has_value());
  FakeStore dropping;
  dropping.drops_saves = true;
  auto moved = move_session_to_store(store, dropping);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().text(), "the credential store refused: the new store did not hold the sign-in it was given");
  // The source file is cleared only after the copy has been confirmed, so the sign-in survives
  // here.
  EXPECT_EQ(**store.load(), wire_at("s", "r", 5));
}

TEST(MoveSession, EachStepsFailureIsReturnedAndTheSourceKeptUnlessCleared) {
  const SessionStoreError boom = SessionStoreError::denied("boom");
  {
    FakeStore from, to;
    auto moved = move_session_to_store(from, to);
    ASSERT_TRUE(moved.has_value());
    // Success holding false means there was nothing to move; the destination is then not even
    // written to.
    EXPECT_FALSE(*moved);
    EXPECT_EQ(to.saves, 0);
  }
  // The four steps in the order the move takes them: load the source, save to the destination,
  // read the destination back, clear the source. Each pass breaks one of them and expects that
  // very error, unchanged, with the source still holding its sign-in.
  for (int step = 0; step < 4; ++step) {
    SCOPED_TRACE(step);
    FakeStore from, to;
    from.kept = wire_at("s", "r", 5);
    if (step == 0) from.fail_load = boom;
    if (step == 1) to.fail_save = boom;
    if (step == 2) to.fail_load = boom;
    if (step == 3) from.fail_clear = boom;
    auto moved = move_session_to_store(from, to);
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error(), boom);
    EXPECT_EQ(from.kept, wire_at("s", "r", 5));
  }
  // A copy that differs in the time alone is no copy.
  FakeStore from;
  from.kept = wire_at("s", "r", 5);
  class Shifting : public FakeStore {
   public:
    expected<std::optional<Wire>, SessionStoreError> load() override {
      auto out = kept;
      // One nanosecond is lost in the JSON's whole seconds, but the move compares the Wire values
      // themselves and so sees the difference.
      if (out) out->verified_at += std::chrono::nanoseconds(1);
      return out;
    }
  } shifting;
  EXPECT_FALSE(move_session_to_store(from, shifting).has_value());
  EXPECT_TRUE(from.kept.has_value());

  FakeStore to;
  // The same source can be used again because the failed move above left it filled.
  auto moved = move_session_to_store(from, to);
  ASSERT_TRUE(moved.has_value());
  EXPECT_TRUE(*moved);
  EXPECT_FALSE(from.kept.has_value());
  EXPECT_EQ(to.kept, wire_at("s", "r", 5));
}

TEST(LoadKeptSession, GivesTheSubOnly) {
  FakeStore store;
  // An empty store is a success without a sub, distinct from the load failure at the end, which is
  // passed on.
  EXPECT_EQ(load_kept_session(store).value(), std::optional<std::string>());
  store.kept = wire_at("s", "r", 7);
  EXPECT_EQ(load_kept_session(store).value(), std::optional<std::string>("s"));
  store.fail_load = SessionStoreError::unreadable("x");
  EXPECT_FALSE(load_kept_session(store).has_value());
}

}  // namespace
}  // namespace kestrun::identity
