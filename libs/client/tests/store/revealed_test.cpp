// "revealed.json": its bytes, the read on first use, the seeding of
// accounts, broken files and failed writes.
#include "kestrun/client/store/revealed.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "kestrun/runtime/log.hpp"
#include "kestrun/testing/temp_dir.hpp"
#include "state_doubles.hpp"

namespace kestrun::client {
namespace {

namespace fs = std::filesystem;
using testing::contents;
using testing::events_of;
using testing::FailAt;
using testing::plant_failure;
using testing::remove_failure;

// The log target handed to events_of, so the tests look at this store's events and not at
// everything captured.
constexpr std::string_view kTarget = "kestrun_client::revealed";

// Accounts and items are in byte order, and there is no newline at the end. rider-b stays in the
// file with an empty list, because having a record at all is what keeps an account from being
// seeded again.
constexpr std::string_view kTwoAccounts =
    "{\n"
    "  \"format_version\": 1,\n"
    "  \"accounts\": {\n"
    "    \"rider-a\": [\n"
    "      \"jersey-alpine-blue\",\n"
    "      \"sock-tall-black\"\n"
    "    ],\n"
    "    \"rider-b\": []\n"
    "  }\n"
    "}";

// Every write replaces the file, so its inode tells a write from none.
ino_t inode(const fs::path& path) {
  struct stat st {};
  // A missing file answers 0, so the step that first creates the file shows as a write too.
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class RevealedTest : public ::testing::Test {
 protected:
  kestrun::testing::TempDir dir_{"revealed"};
  // Built from `dir_`, which must therefore stay declared above it.
  fs::path path_ = dir_ / "revealed.json";
  log::Capture capture_{log::Level::Info};

  std::vector<std::string> events() const { return events_of(capture_, kTarget); }
  // The event up to the start of the error text. Callers match it as a prefix, so whatever follows
  // their `error` is left open.
  std::string write_failed(std::string_view error) const {
    return "WARN could not record the revealed items path=" + path_.string() + " error=" + std::string(error);
  }
};

TEST_F(RevealedTest, TwoAccountsWriteTheExampleByteForByte) {
  RevealedItems items = revealed_file_path(dir_.path());
  EXPECT_EQ(items.path(), path_);
  // A first view with nothing owned still writes a record, the empty list for rider-b in the
  // expected text.
  EXPECT_EQ(items.new_among("rider-b", {}), ItemIds{});
  // The first view of an account takes everything owned as already seen, so nothing is new. The
  // items are passed in the opposite order to the one they are stored in.
  EXPECT_EQ(items.new_among("rider-a", {"sock-tall-black", "jersey-alpine-blue"}), ItemIds{});
  EXPECT_EQ(contents(path_), kTwoAccounts);
  // No temporary file may be left beside the target after a good write.
  EXPECT_FALSE(fs::exists(dir_ / "revealed.json.tmp"));
  EXPECT_TRUE(events().empty());

  // Read back by a new holder, and unchanged by a look.
  RevealedItems again = revealed_file_path(dir_.path());
  // The answer is the ids passed in less those recorded: the jersey is on record and cap-red is
  // not. The recorded sock was not passed in, so it does not appear. Looking records nothing, so
  // cap-red stays out of the file.
  EXPECT_EQ(again.new_among("rider-a", {"jersey-alpine-blue", "cap-red"}), ItemIds{"cap-red"});
  EXPECT_EQ(read_revealed_file(path_).size(), 2u);
  EXPECT_EQ(contents(path_), kTwoAccounts);
}

TEST_F(RevealedTest, TheFileIsReadByTheFirstOperationNotAtCreation) {
  // This first version lacks its accounts and would log a corrupt file if it were read. The
  // silence below shows that creating the holder does not read it.
  dir_.write("revealed.json", "{\"format_version\": 1}");
  RevealedItems items = revealed_file_path(dir_.path());
  EXPECT_TRUE(events().empty());
  // What stands in the file at the first operation counts.
  dir_.write("revealed.json", "{\"format_version\": 1, \"accounts\": {\"a\": [\"x\"]}}");
  // "a" has a record holding x, so only y is new. Had the first version been read instead, "a"
  // would have been seeded with both ids and the answer would be empty.
  EXPECT_EQ(items.new_among("a", {"x", "y"}), ItemIds{"y"});
  EXPECT_TRUE(events().empty());
}

// Each step on one holder; `wrote` says whether the step replaced the file.
TEST_F(RevealedTest, SeedingAndRecording) {
  // Operations that answer nothing return an empty set from their lambda, so that every step fits
  // one signature.
  struct Step {
    const char* what;
    std::function<ItemIds(RevealedItems&)> run;
    ItemIds answer;
    const char* written;  // the accounts written, compact; null: no write
  };
  // The steps build on one another and cannot be reordered. "a" is seeded with x, y and z, then w
  // stays new through two views until it is recorded. Each `written` holds all accounts so far,
  // not just the one the step changed.
  const std::vector<Step> steps = {
      {"record without a record writes nothing",
       [](RevealedItems& r) { r.record("a", "x"); return ItemIds{}; }, {}, nullptr},
      {"the first view seeds the owned items and shows none new",
       [](RevealedItems& r) { return r.new_among("a", {"x", "y", "z"}); }, {}, R"({"a":["x","y","z"]})"},
      {"an item granted later is new on every view",
       [](RevealedItems& r) { return r.new_among("a", {"w", "x", "y", "z"}); }, {"w"}, nullptr},
      {"and again", [](RevealedItems& r) { return r.new_among("a", {"w", "x"}); }, {"w"}, nullptr},
      {"recording it writes", [](RevealedItems& r) { r.record("a", "w"); return ItemIds{}; }, {},
       R"({"a":["w","x","y","z"]})"},
      {"recording it twice writes once", [](RevealedItems& r) { r.record("a", "w"); return ItemIds{}; }, {},
       nullptr},
      {"a purchase without a record seeds owned and the item",
       [](RevealedItems& r) { r.record_bought("b", "cap", {"sock"}); return ItemIds{}; }, {},
       R"({"a":["w","x","y","z"],"b":["cap","sock"]})"},
      {"a purchase among the owned ids still seeds",
       [](RevealedItems& r) { r.record_bought("c", "sock", {"sock"}); return ItemIds{}; }, {},
       R"({"a":["w","x","y","z"],"b":["cap","sock"],"c":["sock"]})"},
      {"buying what the set holds writes nothing",
       [](RevealedItems& r) { r.record_bought("b", "cap", {"other"}); return ItemIds{}; }, {}, nullptr},
      {"buying a new item adds only it",
       [](RevealedItems& r) { r.record_bought("b", "bib", {"other"}); return ItemIds{}; }, {},
       R"({"a":["w","x","y","z"],"b":["bib","cap","sock"],"c":["sock"]})"},
      {"an empty owned list is a record", [](RevealedItems& r) { return r.new_among("d", {}); }, {},
       R"({"a":["w","x","y","z"],"b":["bib","cap","sock"],"c":["sock"],"d":[]})"},
      {"and is not seeded again", [](RevealedItems& r) { return r.new_among("d", {"x"}); }, {"x"}, nullptr},
  };
  // A single holder runs all the steps, so what it remembers from one step is what the next one
  // meets.
  RevealedItems items = revealed_file_path(dir_.path());
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const auto before = inode(path_);
    EXPECT_EQ(step.run(items), step.answer);
    if (step.written == nullptr) {
      // Nothing was written, so there is no text to compare, and the null pointer must not reach
      // the comparison below.
      EXPECT_EQ(inode(path_), before);
      continue;
    }
    // The new file exists beside the old one until the rename, so the two cannot share an inode
    // number.
    EXPECT_NE(inode(path_), before);
    // Read from the disk and not from the holder, so the step is judged by what a later start
    // would find.
    EXPECT_EQ(wire::to_json_text(read_revealed_file(path_)), step.written);
  }
  EXPECT_TRUE(events().empty());
}

TEST_F(RevealedTest, AFileOfVersionTwoReseedsEveryAccount) {
  // The accounts are well formed, so the version alone is the reason for not using them.
  dir_.write("revealed.json", "{\"format_version\": 2, \"accounts\": {\"a\": [\"x\"], \"old\": [\"y\"]}}");
  RevealedItems items = revealed_file_path(dir_.path());
  // The file lists x but not y. If it were honoured, y would be new; the empty answer shows that
  // "a" was seeded afresh with both.
  EXPECT_EQ(items.new_among("a", {"x", "y"}), ItemIds{});
  EXPECT_EQ(events(), std::vector<std::string>{"WARN revealed items in a format this build does not read; every "
                                               "account's items are seeded afresh path=" +
                                               path_.string() + " version=2"});
  // The write replaces the whole file as version 1. The account "old" is gone, since nothing is
  // carried over from a format that was not read.
  EXPECT_EQ(contents(path_), "{\n  \"format_version\": 1,\n  \"accounts\": {\n    \"a\": [\n      \"x\",\n"
                             "      \"y\"\n    ]\n  }\n}");
}

TEST_F(RevealedTest, BrokenFiles) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string event;  // after "WARN ", the path left out
    std::string accounts;
  };
  const std::string seeded = "seeded afresh path=" + path_.string();
  const std::vector<Case> cases = {
      {"no accounts", R"({"format_version": 1})", "revealed items corrupt; every account's items are " + seeded +
                                                      " error=missing field `accounts`", "{}"},
      {"an item not text", R"({"format_version": 1, "accounts": {"a": [1]}})",
       "revealed items corrupt; every account's items are " + seeded +
           " error=invalid type: integer `1`, expected a string",
       "{}"},
      {"cut short", "{\"format_version\": 1, \"accounts\": {",
       "revealed items corrupt; every account's items are " + seeded +
           " error=EOF while parsing an object at line 1 column 35",
       "{}"},
      {"no version", R"({"accounts": {}})",
       "revealed items in a format this build does not read; every account's items are " + seeded + " version=none",
       "{}"},
      {"version 1.0", R"({"format_version": 1.0, "accounts": {}})",
       "revealed items in a format this build does not read; every account's items are " + seeded + " version=none",
       "{}"},
      {"empty accounts", R"({"format_version": 1, "accounts": {}})", "", "{}"},
      {"an item twice reads once", R"({"format_version": 1, "accounts": {"a": ["x", "x"]}})", "", R"({"a":["x"]})"},
      // Read from the parsed object: a repeated key keeps its last value.
      {"a doubled key", R"({"format_version": 1, "accounts": {"a": ["x"]}, "accounts": {"b": []}})", "",
       R"({"b":[]})"},
      {"a doubled account", R"({"format_version": 1, "accounts": {"a": ["x"], "a": ["y"]}})", "", R"({"a":["y"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.write("revealed.json", c.bytes);
    capture_.clear();
    RevealedFile read{read_revealed_file(path_)};
    EXPECT_EQ(wire::to_json_text(read.accounts), c.accounts);
    // An empty `event` demands that nothing at all was logged.
    EXPECT_EQ(events(), c.event.empty() ? std::vector<std::string>{} : std::vector<std::string>{"WARN " + c.event});
    // Reading alone leaves even a broken file as it is; the reseeding above happens through an
    // operation on the holder.
    EXPECT_EQ(contents(path_), c.bytes);
  }
  fs::remove(path_);
  capture_.clear();
  // A missing file reads as no accounts and, unlike a broken one, without a warning.
  EXPECT_TRUE(read_revealed_file(path_).empty());
  EXPECT_TRUE(events().empty());
}

TEST_F(RevealedTest, AFailedWriteKeepsTheChangeForTheNextWrite) {
  RevealedItems items = revealed_file_path(dir_.path());
  EXPECT_EQ(items.new_among("a", {"x"}), ItemIds{});
  // Planted after the first write went through, so only the purchase of y fails, at the last step
  // of replacing the file.
  plant_failure(path_, FailAt::rename);
  items.record_bought("a", "y", {});
  const auto logged = events();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with(write_failed("could not rename the temporary file over the target: ")))
      << logged[0];
  // The temporary file had been written by the time the rename failed, and must be cleaned up all
  // the same.
  EXPECT_FALSE(fs::exists(dir_ / "revealed.json.tmp"));
  remove_failure(path_);
  // y is not new although its write failed, so the holder kept it in memory. Only z is missing
  // from the record.
  EXPECT_EQ(items.new_among("a", {"x", "y", "z"}), ItemIds{"z"});
  items.record("a", "z");
  // Recording z writes the whole record, and y reaches the disk with it.
  EXPECT_EQ(read_revealed_file(path_), (std::map<std::string, ItemIds>{{"a", {"x", "y", "z"}}}));
}

}  // namespace
}  // namespace kestrun::client
