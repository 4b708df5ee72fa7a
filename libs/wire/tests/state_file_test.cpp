/*
 * Exercises crash-safe file replacement and the versioned JSON state holder built on it, against
 * real files in a temporary directory. The first half drives write_atomically through open,
 * permission check, write, fsync, close and rename, with FaultyFileOps counting calls and failing
 * a chosen one, and checks what stays in the target and in the temporary file. The second half
 * drives StateFile, which loads a record on first use or on request, changes it in memory and
 * writes it back through the same steps. The last part feeds bad files to the loader and checks
 * the failure kind, the fallback to an empty record and the single warning. Fixtures share one
 * FaultyFileOps per test, so its counters and its chosen failure carry over between calls until
 * the test resets them.
 */
#include "kestrun/wire/state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kestrun/runtime/log.hpp"
#include "kestrun/testing/temp_dir.hpp"
#include "kestrun/wire/record.hpp"

namespace kestrun::wire {
namespace {

namespace fs = std::filesystem;
using Call = FaultyFileOps::Call;

// Gives nullopt when the file cannot be opened and an empty string when it is empty, so a test can
// tell a missing temporary file from a truncated one. Binary mode keeps the bytes as stored.
std::optional<std::string> contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  // For an empty file this insertion sets failbit on out, but str() still returns an empty string,
  // which is the answer wanted.
  out << in.rdbuf();
  return out.str();
}

// Drops the file type bits and keeps the permission, set-id and sticky bits. A failed stat gives
// 0, which matches none of the modes expected here, so a missing file fails the comparison.
mode_t permissions(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Fixes the umask so the modes the tests expect do not depend on the shell.
class ScopedUmask {
 public:
  // umask returns the previous mask as it sets the new one, so one call both installs and saves.
  // The mask belongs to the whole process, which is why the destructor has to put it back before
  // another test runs.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  // A copy would restore the old mask a second time, possibly while another scope still relies on
  // its own.
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// Gives each test an empty directory, the target path and the temporary path that write_atomically
// derives from it. Neither file exists until a test creates it.
class WriteAtomically : public ::testing::Test {
 protected:
  // Declared first so that the mask is in force before the directory is made and is restored only
  // after the directory is gone. Under 022 a requested 0666 becomes 0644.
  ScopedUmask umask_{022};
  kestrun::testing::TempDir dir_{"state-file"};
  fs::path target_ = dir_ / "devices.json";
  fs::path tmp_ = dir_ / "devices.json.tmp";
  // Counts start afresh for each test, but add up over several writes within one test.
  FaultyFileOps ops_;

  // Puts known content in place, so that a failed write can be shown to have left it untouched.
  void with_old_target() { dir_.write("devices.json", "old content"); }
};

// These 44 bytes are long enough to need several writes under a small write limit, which the
// short-write and failing-step tests count on.
constexpr std::string_view kBytes = "{\n  \"format_version\": 1,\n  \"trainer\": null\n}";

// The suffix goes after the whole name, extension included, and the folder stays the same. Rename
// works only within one file system, so the temporary file has to sit beside its target.
TEST(TemporaryPath, AppendsTmpToTheFileName) {
  EXPECT_EQ(temporary_path("/data/devices.json"), fs::path("/data/devices.json.tmp"));
  EXPECT_EQ(temporary_path("revealed.json"), fs::path("revealed.json.tmp"));
}

TEST_F(WriteAtomically, BytesLandExactlyAndTheTemporaryFileGoes) {
  with_old_target();
  ASSERT_TRUE(write_atomically(target_, kBytes).has_value());
  EXPECT_EQ(contents(target_), std::string(kBytes));
  EXPECT_FALSE(fs::exists(tmp_));
  // No mode is passed here, so this pins the default: 0644 once the umask of 022 has been applied.
  EXPECT_EQ(permissions(target_), 0644u);

  // A shorter write leaves nothing of the longer one; empty is allowed.
  ASSERT_TRUE(write_atomically(target_, "{}").has_value());
  EXPECT_EQ(contents(target_), "{}");
  ASSERT_TRUE(write_atomically(target_, "").has_value());
  EXPECT_EQ(contents(target_), "");
}

TEST_F(WriteAtomically, BinaryBytesAndNoTarget) {
  // The explicit length of 6 is needed because the literal holds a zero byte; without it the
  // string would end after "a". The bytes also cover CR LF and a value that is not valid UTF-8,
  // none of which may be translated.
  const std::string bytes("a\0b\r\n\xff", 6);
  ASSERT_TRUE(write_atomically(target_, bytes).has_value());
  EXPECT_EQ(contents(target_), bytes);
}

TEST_F(WriteAtomically, OpensTheTemporaryFileAsAsked) {
  ASSERT_TRUE(write_atomically(target_, kBytes, 0600, ops_).has_value());
  // O_TRUNC clears what an earlier failed write left behind, and O_CLOEXEC keeps the descriptor
  // from leaking into a program started meanwhile. There is no O_EXCL, so a leftover temporary
  // file does not block the next write.
  EXPECT_EQ(ops_.open_flags, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
  // The mode reaches open as the caller gave it; taking off the umask is left to the kernel.
  EXPECT_EQ(ops_.open_mode, 0600u);
  EXPECT_EQ(ops_.close_calls, 1);
  EXPECT_EQ(permissions(target_), 0600u);
}

// A write may take fewer bytes than offered or be interrupted before taking any. The loop has to
// advance by what was taken in the first case and repeat the same bytes in the second.
TEST_F(WriteAtomically, ShortAndInterruptedWritesGoOn) {
  ops_.write_limit = 1;
  ops_.interruptions = 3;
  ASSERT_TRUE(write_atomically(target_, kBytes, 0666, ops_).has_value());
  EXPECT_EQ(contents(target_), std::string(kBytes));
  // One byte per call makes 44 calls for the data, and three interrupted ones bring it to 47. The
  // fsync count below shows that the double interrupts each kind of call three times, not three
  // calls in all.
  EXPECT_EQ(ops_.write_calls, static_cast<int>(kBytes.size()) + 3);
  EXPECT_EQ(ops_.fsync_calls, 4);  // three interrupted, then the real one
}

// One failing call and its expected outcome. succeed_first is how many calls of that kind go
// through before the failure, so a write can fail partway through the data.
struct FailureCase {
  const char* name;
  Call call;
  int succeed_first;
  WriteStep step;
  // What stays in the temporary file, or none when there is no such file.
  std::optional<std::string> tmp;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FailureCase. It makes a failing case print its name instead of its raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// Joins the file fixture with the parameter, so that TEST_P bodies can use both the paths and
// GetParam().
class FailingStep : public WriteAtomically, public ::testing::WithParamInterface<FailureCase> {};

// Whatever step fails, the target keeps its old content, because only the rename touches it. The
// caller learns the step as well as the system error.
TEST_P(FailingStep, ReportsTheStepAndLeavesTheTargetAlone) {
  const FailureCase& c = GetParam();
  with_old_target();
  ops_.fail = c.call;
  ops_.succeed_first = c.succeed_first;
  ops_.error = std::make_error_code(std::errc::no_space_on_device);
  // Splits the 44 bytes into chunks of 5, so that the third write fails with exactly 10 bytes
  // already in the temporary file.
  ops_.write_limit = 5;

  const auto written = write_atomically(target_, kBytes, 0666, ops_);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().step, c.step);
  EXPECT_EQ(written.error().error, std::errc::no_space_on_device);
  EXPECT_EQ(contents(target_), "old content");
  EXPECT_EQ(contents(tmp_), c.tmp);
  // The temporary file is removed only after a failed rename. Failures before that leave it in
  // place, and the next write truncates it.
  EXPECT_EQ(ops_.unlink_calls, c.call == Call::Rename ? 1 : 0);
}

// The cases follow the order of the steps, and the expected leftovers grow with them: no file
// before open, an empty one before the first write, 10 bytes after two writes of 5, and all bytes
// from fsync on. A failed rename ends with no file again because of the cleanup. Case names become
// part of the test names, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Steps, FailingStep,
    ::testing::Values(
        FailureCase{"open", Call::Open, 0, WriteStep::Open, std::nullopt},
        FailureCase{"fstat", Call::ModeOf, 0, WriteStep::Permissions, ""},
        FailureCase{"first_write", Call::Write, 0, WriteStep::Write, ""},
        FailureCase{"third_write", Call::Write, 2, WriteStep::Write,
                    std::string(kBytes.substr(0, 10))},
        FailureCase{"fsync", Call::Fsync, 0, WriteStep::Sync, std::string(kBytes)},
        FailureCase{"close", Call::Close, 0, WriteStep::Close, std::string(kBytes)},
        FailureCase{"rename", Call::Rename, 0, WriteStep::Rename, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WriteAtomically, AFailedRemovalAfterAFailedRenameStillReportsTheRename) {
  // The double fails one kind of call; make the rename fail for real instead.
  fs::create_directory(target_);
  // A regular file cannot be renamed over a directory, so the real rename fails while the double
  // is free to fail the unlink.
  dir_.write("devices.json/inside", "x");
  ops_.fail = Call::Unlink;
  const auto written = write_atomically(target_, kBytes, 0666, ops_);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().step, WriteStep::Rename);
  // Comparing an error_code with std::errc goes through the portable condition, so it holds for
  // codes that come from errno too. The error must be the one from the rename, not the later one
  // from the removal.
  EXPECT_EQ(written.error().error, std::errc::is_a_directory);
  EXPECT_EQ(ops_.unlink_calls, 1);
  // The removal was tried once and failed, so the temporary file stays behind.
  EXPECT_TRUE(fs::exists(tmp_));
}

TEST_F(WriteAtomically, RealFailures) {
  // A directory in the target's place: the rename fails and the tmp goes.
  fs::create_directory(target_);
  dir_.write("devices.json/inside", "x");
  // This runs without the double, so the errors below come from the operating system.
  auto written = write_atomically(target_, kBytes);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().step, WriteStep::Rename);
  EXPECT_EQ(written.error().error, std::errc::is_a_directory);
  EXPECT_FALSE(fs::exists(tmp_));
  EXPECT_TRUE(fs::is_directory(target_));

  // A missing folder: the writer does not make it.
  written = write_atomically(dir_ / "missing" / "devices.json", kBytes);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().step, WriteStep::Open);
  EXPECT_EQ(written.error().error, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(dir_ / "missing"));

  // No file name at all.
  written = write_atomically(dir_.path() / "", kBytes);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().step, WriteStep::Open);
  EXPECT_EQ(written.error().error, std::errc::is_a_directory);
  EXPECT_FALSE(fs::exists(dir_.path() / ".tmp"));
}

// The mode given to open counts only when the file is created, so an existing 0666 file would stay
// readable to all. One fchmod narrows it, and the rename then carries 0600 to the target.
TEST_F(WriteAtomically, NarrowModeOverAnOldWideTemporaryFile) {
  dir_.write("devices.json.tmp", "left by a failed write, longer than the new content");
  ASSERT_EQ(::chmod(tmp_.c_str(), 0666), 0);
  ASSERT_TRUE(write_atomically(target_, "{}", 0600, ops_).has_value());
  EXPECT_EQ(permissions(target_), 0600u);
  // The leftover is longer than the two new bytes, so this also fails if the old content is not
  // truncated.
  EXPECT_EQ(contents(target_), "{}");
  EXPECT_EQ(ops_.fchmod_calls, 1);
}

// The caller picks the temporary file here, and the usual ".tmp" name must not appear at any
// point. The three writes share ops_, and each starts from what the one before left on disk.
TEST_F(WriteAtomically, ThroughANamedTemporaryFile) {
  const fs::path partial = dir_ / "devices.json.partial";
  dir_.write("devices.json.partial", "left wide by an interrupted write");
  ASSERT_EQ(::chmod(partial.c_str(), 0644), 0);
  ASSERT_TRUE(write_atomically_via(target_, partial, "{}", 0600, ops_).has_value());
  EXPECT_EQ(contents(target_), "{}");
  EXPECT_EQ(permissions(target_), 0600u);
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(tmp_));

  // A failure before the rename leaves the target and the named file behind.
  ops_.fail = Call::Fsync;
  ASSERT_FALSE(write_atomically_via(target_, partial, "new", 0600, ops_).has_value());
  EXPECT_EQ(contents(target_), "{}");
  EXPECT_TRUE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(tmp_));

  // Asked to, a failed rename keeps the named file, whole.
  ops_.fail = Call::Rename;
  auto kept = write_atomically_via(target_, partial, "newer", 0600, ops_, FailedRename::keep_temporary);
  ASSERT_FALSE(kept.has_value());
  EXPECT_EQ(kept.error().step, WriteStep::Rename);
  EXPECT_EQ(contents(partial), "newer");
  EXPECT_EQ(contents(target_), "{}");
  // The count covers all three writes: the first succeeded, the second failed before the rename,
  // and the third was told to keep its file.
  EXPECT_EQ(ops_.unlink_calls, 0);
}

TEST_F(WriteAtomically, ModeIsNeverWidened) {
  // A new file gets the mode less the umask, with no fchmod.
  ASSERT_TRUE(write_atomically(target_, "{}", 0666, ops_).has_value());
  EXPECT_EQ(permissions(target_), 0644u);
  // open already applied 0666 less 022, so the file has no bit beyond those asked for and nothing
  // needs narrowing.
  EXPECT_EQ(ops_.fchmod_calls, 0);

  // An old tmp narrower than asked keeps its bits, as O_TRUNC does.
  dir_.write("devices.json.tmp", "old");
  ASSERT_EQ(::chmod(tmp_.c_str(), 0600), 0);
  ASSERT_TRUE(write_atomically(target_, "{}", 0666, ops_).has_value());
  // The leftover's 0600 lies within the 0666 asked for, so it stays as it is and the target comes
  // out narrower than in the first write.
  EXPECT_EQ(permissions(target_), 0600u);
  EXPECT_EQ(ops_.fchmod_calls, 0);

  // Only the bits not asked for go: 0640 asked over 0604 gives 0600.
  dir_.write("devices.json.tmp", "old");
  ASSERT_EQ(::chmod(tmp_.c_str(), 0604), 0);
  ASSERT_TRUE(write_atomically(target_, "{}", 0640, ops_).has_value());
  // The result is the intersection of the two modes: group read was asked for but not present, and
  // read for others was present but not asked for. 0604 and 0640 share only 0600.
  EXPECT_EQ(permissions(target_), 0600u);
}

// Permissions are settled before the first byte is written, so content meant for the owner alone
// does not reach a file that others can still open.
TEST_F(WriteAtomically, FailedNarrowingWritesNothing) {
  with_old_target();
  dir_.write("devices.json.tmp", "old");
  ASSERT_EQ(::chmod(tmp_.c_str(), 0666), 0);
  ops_.fail = Call::Fchmod;
  const auto written = write_atomically(target_, "secret", 0600, ops_);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().step, WriteStep::Permissions);
  EXPECT_EQ(ops_.write_calls, 0);
  // Empty rather than "old", because open truncates the leftover before its permissions are looked
  // at.
  EXPECT_EQ(contents(tmp_), "");
  EXPECT_EQ(contents(target_), "old content");
}

// The text is a fixed phrase for the step, a colon and the system's message for the code. Both
// system and generic category codes appear, and both give the plain errno text.
TEST(WriteError, Texts) {
  const std::error_code eio{EIO, std::system_category()};
  EXPECT_EQ((WriteError{WriteStep::Sync, eio}.text()),
            "could not flush the temporary file: Input/output error");
  EXPECT_EQ((WriteError{WriteStep::Rename, std::make_error_code(std::errc::permission_denied)}
                 .text()),
            "could not rename the temporary file over the target: Permission denied");
  EXPECT_EQ((WriteError{WriteStep::Open, eio}.text()),
            "could not open the temporary file: Input/output error");
  EXPECT_EQ((WriteError{WriteStep::Permissions, eio}.text()),
            "could not set the temporary file's permissions: Input/output error");
  EXPECT_EQ((WriteError{WriteStep::Write, eio}.text()),
            "could not write the temporary file: Input/output error");
  EXPECT_EQ((WriteError{WriteStep::Close, eio}.text()),
            "could not close the temporary file: Input/output error");
  EXPECT_EQ(step_name(WriteStep::Sync), "fsync");
  EXPECT_EQ(step_name(WriteStep::Permissions), "permissions");
}


// ---------------------------------------------------------------- StateFile

// A file of item ids seen per account, as "revealed.json" keeps them.
struct StateFileRevealed {
  std::map<std::string, std::set<std::string>> accounts;
  friend bool operator==(const StateFileRevealed&, const StateFileRevealed&) = default;
  static constexpr auto json =
      wire::record("RevealedFile", wire::field("accounts", &StateFileRevealed::accounts));
};

// Checked at compile time, so a change to the record description that breaks the requirements
// stops the build instead of failing a test.
static_assert(StateRecord<StateFileRevealed>);

// A record that declares the version itself cannot be a state record: it
// would be written twice.
struct DeclaresVersion {
  std::uint32_t format_version = 1;
  static constexpr auto json = wire::record(
      "DeclaresVersion", wire::field("format_version", &DeclaresVersion::format_version));
};
static_assert(!StateRecord<DeclaresVersion>);

constexpr std::string_view kTarget = "kestrun_client::revealed";
constexpr std::string_view kWriteFailed = "could not record the revealed items";

// Gives each failure its own message: unreadable, corrupt and other format, in that order.
LoadTexts three_texts() {
  return LoadTexts::three(std::string(kTarget), "revealed items unreadable",
                          "revealed items corrupt", "revealed items in another format");
}

// Shares one message between corrupt and other format. The loader then logs only the path for
// those two, which the OneText test checks.
LoadTexts one_text() {
  return LoadTexts::one(std::string(kTarget), "kept answers unreadable",
                        "kept answers corrupt or in another format");
}

// The two accounts of the example file, the second without items.
StateFileRevealed two_accounts() {
  StateFileRevealed r;
  r.accounts["rider-a"] = {"sock-tall-black", "jersey-alpine-blue"};
  r.accounts["rider-b"] = {};
  return r;
}

// The expected file, byte for byte: two-space indent, accounts and items in sorted order, an empty
// set on one line as [], and no newline at the end.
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

// The version comes first even though the record does not declare it, and an empty map is written
// as {} without a line break.
TEST(ToPrettyJson, VersionFirstThenTheMembersInTheFileLayout) {
  EXPECT_EQ(to_pretty_json(two_accounts()), kTwoAccounts);
  EXPECT_EQ(to_pretty_json(StateFileRevealed{}), "{\n  \"format_version\": 1,\n  \"accounts\": {}\n}");

  StateFileRevealed odd;
  odd.accounts["r\xc3\xa9"] = {"tab\there", "unit\x1f", "a/b\x7f"};
  EXPECT_EQ(to_pretty_json(odd),
            "{\n  \"format_version\": 1,\n  \"accounts\": {\n    \"r\xc3\xa9\": [\n"
            "      \"a/b\x7f\",\n      \"tab\\there\",\n      \"unit\\u001f\"\n    ]\n  }\n}");
}

// Adds to the file fixture a log capture, through which the tests check both what is warned about
// and that nothing else is.
class StateFileTest : public ::testing::Test {
 protected:
  ScopedUmask umask_{022};
  kestrun::testing::TempDir dir_{"state-file"};
  fs::path path_ = dir_ / "revealed.json";
  fs::path tmp_ = dir_ / "revealed.json.tmp";
  FaultyFileOps ops_;
  // Records events from the moment it is built, so it must exist before the holder under test does
  // anything that may log.
  log::Capture capture_{log::Level::Warn};

  // Puts the shared double in wherever the caller gave none, so a test can set a failure after the
  // holder is built. The holder keeps a pointer into the fixture, which outlives the locals of a
  // test body.
  StateFile<StateFileRevealed> holder(StateFileOptions options = {}) {
    if (options.ops == nullptr) options.ops = &ops_;
    return {path_, three_texts(), std::string(kWriteFailed), options};
  }

  std::vector<log::Record> events() const { return capture_.records(); }
};

// Starting without a file is normal: the record begins empty and no warning is logged. A second
// change that alters nothing must leave the same bytes behind.
TEST_F(StateFileTest, WritesTheExampleByteForByteAndAgainTheSame) {
  StateFile<StateFileRevealed> file(path_, three_texts(), std::string(kWriteFailed), {.ops = &ops_});
  auto first = file.change([](StateFileRevealed& r) { r = two_accounts(); });
  ASSERT_TRUE(first.stored.has_value());
  EXPECT_TRUE(first.wrote);
  const auto bytes = contents(path_);
  EXPECT_EQ(bytes, std::string(kTwoAccounts));
  EXPECT_FALSE(fs::exists(tmp_));

  ASSERT_TRUE(file.change([](StateFileRevealed&) {}).stored.has_value());
  EXPECT_EQ(contents(path_), bytes);
  EXPECT_NE(bytes->back(), '\n');
  EXPECT_TRUE(events().empty());
}

TEST_F(StateFileTest, LoadsOnFirstUseOnly) {
  dir_.write("revealed.json", kTwoAccounts);
  StateFile<StateFileRevealed> file(path_, three_texts(), std::string(kWriteFailed), {.ops = &ops_});
  EXPECT_EQ(file.path(), path_);
  // Building the holder does not read the file, which lets the next write to disk still be seen.
  EXPECT_FALSE(file.loaded());

  // The file changes under the holder before its first use: the first use
  // sees the file as it is then, later uses the memory.
  dir_.write("revealed.json", "{\"format_version\": 1, \"accounts\": {\"x\": [\"y\"]}}");
  EXPECT_EQ(file.read([](const StateFileRevealed& r) { return r.accounts.size(); }), 1u);
  EXPECT_TRUE(file.loaded());
  dir_.write("revealed.json", kTwoAccounts);
  // Disk now holds rider-a and rider-b again, yet "x" is still there, so the snapshot came from
  // memory.
  EXPECT_EQ(file.snapshot().accounts.count("x"), 1u);
}

// With Loading::by_owner, reading does not trigger the load. Until load() is called the holder
// shows an empty record, even though the file has two accounts.
TEST_F(StateFileTest, AHolderLoadedByItsOwnerWaitsForLoad) {
  dir_.write("revealed.json", kTwoAccounts);
  StateFile<StateFileRevealed> file(path_, three_texts(), std::string(kWriteFailed),
                           {.loading = Loading::by_owner, .ops = &ops_});
  EXPECT_TRUE(file.snapshot().accounts.empty());
  EXPECT_FALSE(file.loaded());
  file.load();
  EXPECT_TRUE(file.loaded());
  EXPECT_EQ(file.snapshot(), two_accounts());
}

// Unknown members are accepted on load but have no place in the record, so the next write loses
// them. The repeated item collapses in the set, and adding rider-b makes the result equal the
// two-account example.
TEST_F(StateFileTest, ExtraMembersLoadAndTheNextWriteDropsThem) {
  dir_.write("revealed.json",
             "{\"colour\": [1, {\"x\": null}], \"format_version\": 1, "
             "\"accounts\": {\"rider-a\": [\"jersey-alpine-blue\", \"sock-tall-black\", "
             "\"jersey-alpine-blue\"]}, \"later\": true}");
  auto file = holder();
  ASSERT_TRUE(file.change([](StateFileRevealed& r) { r.accounts["rider-b"]; }).stored.has_value());
  EXPECT_EQ(contents(path_), std::string(kTwoAccounts));
  EXPECT_TRUE(events().empty());
}

TEST_F(StateFileTest, ChangeIfDifferentWritesOnlyAChange) {
  // Extra members show whether the file was rewritten.
  const std::string stored =
      "{\"format_version\": 1, \"accounts\": {\"rider-b\": []}, \"extra\": 1}";
  dir_.write("revealed.json", stored);
  auto file = holder();

  // operator[] finds rider-b already present, so the record compares equal and no write follows.
  // The callback's own return value still comes back in value.
  auto same = file.change_if_different([](StateFileRevealed& r) {
    r.accounts["rider-b"];
    return r.accounts.size();
  });
  EXPECT_EQ(same.value, 1u);
  EXPECT_FALSE(same.wrote);
  EXPECT_TRUE(same.stored.has_value());
  EXPECT_EQ(contents(path_), stored);

  // The callback returns nothing here, so the result is used only for wrote and stored. The
  // missing "extra" member in the file below proves that it was rewritten.
  auto changed = file.change_if_different([](StateFileRevealed& r) { r.accounts["rider-b"].insert("x"); });
  EXPECT_TRUE(changed.wrote);
  ASSERT_TRUE(changed.stored.has_value());
  EXPECT_EQ(contents(path_),
            "{\n  \"format_version\": 1,\n  \"accounts\": {\n    \"rider-b\": [\n      \"x\"\n"
            "    ]\n  }\n}");
}

// A failed write does not undo the change in memory. Memory is then ahead of the file until a
// later write succeeds and stores both changes together.
TEST_F(StateFileTest, AFailedFlushKeepsTheTargetAndTheTmpAndTheChangeLandsNextTime) {
  dir_.write("revealed.json", kTwoAccounts);
  auto file = holder();
  ops_.fail = Call::Fsync;

  auto failed = file.change([](StateFileRevealed& r) {
    r.accounts["rider-c"].insert("cap-red");
    return 7;
  });
  EXPECT_EQ(failed.value, 7);
  // wrote says that a write was attempted; whether it reached the disk is in stored.
  EXPECT_TRUE(failed.wrote);
  ASSERT_FALSE(failed.stored.has_value());
  EXPECT_EQ(failed.stored.error().step, WriteStep::Sync);
  EXPECT_EQ(contents(path_), std::string(kTwoAccounts));
  ASSERT_TRUE(fs::exists(tmp_));
  EXPECT_NE(contents(tmp_)->find("cap-red"), std::string::npos);

  const auto logged = events();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, log::Level::Warn);
  EXPECT_EQ(logged[0].target, kTarget);
  EXPECT_EQ(logged[0].message, kWriteFailed);
  EXPECT_EQ(logged[0].field_text("path"), path_.string());
  EXPECT_EQ(logged[0].field_text("error"), failed.stored.error().text());

  // Kept in memory, and stored by the next write that goes through.
  EXPECT_EQ(file.snapshot().accounts.count("rider-c"), 1u);
  // The chosen failure stays in force for every later call of its kind, so it has to be cleared
  // before the retry.
  ops_.fail.reset();
  ASSERT_TRUE(file.change([](StateFileRevealed& r) { r.accounts["rider-d"]; }).stored.has_value());
  StateFileRevealed expected = two_accounts();
  expected.accounts["rider-c"] = {"cap-red"};
  expected.accounts["rider-d"] = {};
  EXPECT_EQ(contents(path_), to_pretty_json(expected));
  EXPECT_FALSE(fs::exists(tmp_));
}

TEST_F(StateFileTest, AFailedRenameRemovesTheTmp) {
  dir_.write("revealed.json", kTwoAccounts);
  auto file = holder();
  ops_.fail = Call::Rename;
  // A code other than a default one shows that the holder passes the error on unchanged.
  ops_.error = std::make_error_code(std::errc::permission_denied);
  auto failed = file.change([](StateFileRevealed& r) { r.accounts.clear(); });
  ASSERT_FALSE(failed.stored.has_value());
  EXPECT_EQ(failed.stored.error(), (WriteError{WriteStep::Rename, ops_.error}));
  EXPECT_EQ(contents(path_), std::string(kTwoAccounts));
  EXPECT_FALSE(fs::exists(tmp_));
  EXPECT_EQ(events().size(), 1u);
  // The cleared state lives on in memory although the file still lists both accounts.
  EXPECT_TRUE(file.snapshot().accounts.empty());
}

// The mode option reaches the writer, so a holder set to 0600 narrows a 0666 leftover before
// storing its record.
TEST_F(StateFileTest, ANarrowModeWinsOverAnOldWideTmp) {
  dir_.write("revealed.json.tmp", "left behind by a failed write");
  ASSERT_EQ(::chmod(tmp_.c_str(), 0666), 0);
  auto file = holder({.mode = 0600});
  ASSERT_TRUE(file.change([](StateFileRevealed& r) { r = two_accounts(); }).stored.has_value());
  EXPECT_EQ(permissions(path_), 0600u);
  EXPECT_EQ(contents(path_), std::string(kTwoAccounts));
}

// A file in another format loads as an empty record, so the first write replaces it and the
// account "old" is gone for good. The warning at load time is the only trace.
TEST_F(StateFileTest, ABadFileIsReplacedByTheFirstWrite) {
  dir_.write("revealed.json", "{\"format_version\": 2, \"accounts\": {\"old\": []}}");
  auto file = holder();
  EXPECT_TRUE(file.snapshot().accounts.empty());
  ASSERT_EQ(events().size(), 1u);
  ASSERT_TRUE(file.change([](StateFileRevealed& r) { r.accounts["new"]; }).stored.has_value());
  EXPECT_EQ(contents(path_),
            "{\n  \"format_version\": 1,\n  \"accounts\": {\n    \"new\": []\n  }\n}");
  // Loaded once: the bad file is reported once.
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(StateFileTest, ChangesFromManyThreadsAllLandInOrder) {
  // Writes never interleave: the file ends with every change, as the last
  // write saw the state.
  auto file = holder();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while earlier threads may still be
    // reading.
    threads.emplace_back([&file, t] {
      for (int i = 0; i < 10; ++i) {
        // The ids are 0 to 9, 100 to 109, 200 to 209 and 300 to 309, all distinct, so a lost
        // update would leave fewer than 40.
        file.change([&](StateFileRevealed& r) { r.accounts["all"].insert(std::to_string(t * 100 + i)); });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const StateFileRevealed last = file.snapshot();
  EXPECT_EQ(last.accounts.at("all").size(), 40u);
  EXPECT_EQ(contents(path_), to_pretty_json(last));
}

// ---------------------------------------------------------------- the loader

struct LoadCase {
  const char* name;
  // The file's bytes; none: no file.
  std::optional<std::string> bytes;
  LoadFailure::Kind kind;
  // Three texts: the `error` field (corrupt, unreadable) or the `version`
  // field (another format) as the line shows it.
  std::string detail;
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

// Reuses the state file fixture, so the loader tests share its path, its log capture and its
// umask.
class Loader : public StateFileTest, public ::testing::WithParamInterface<LoadCase> {
 protected:
  // Writes the case's bytes, or leaves the directory empty when the case is about a missing file.
  // An empty string still creates a file, which counts as corrupt.
  void place() {
    if (GetParam().bytes.has_value()) dir_.write("revealed.json", *GetParam().bytes);
  }
};

// Separates the two layers: read_state_file returns the failure and logs nothing, while
// load_state_file logs it and returns an empty record.
TEST_P(Loader, ThreeTexts) {
  const LoadCase& c = GetParam();
  place();
  // Taken before either call, so the comparison below also covers the missing file, where both
  // sides are nullopt and nothing may be created.
  const auto before = contents(path_);

  const auto read = read_state_file<StateFileRevealed>(path_);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, c.kind);
  EXPECT_TRUE(events().empty());

  EXPECT_EQ(load_state_file<StateFileRevealed>(path_, three_texts()), StateFileRevealed{});
  const auto logged = events();
  // The loader leaves the file as it was.
  EXPECT_EQ(contents(path_), before);
  EXPECT_FALSE(fs::exists(tmp_));
  // A missing file is the normal first start, so it gives the empty record without a warning.
  if (c.kind == LoadFailure::Kind::missing) {
    EXPECT_TRUE(logged.empty());
    return;
  }
  ASSERT_EQ(logged.size(), 1u);
  const log::Record& event = logged[0];
  EXPECT_EQ(event.level, log::Level::Warn);
  EXPECT_EQ(event.target, kTarget);
  EXPECT_EQ(event.field_text("path"), path_.string());
  // The path and one more field, error or version, whichever fits the kind.
  ASSERT_EQ(event.fields.size(), 2u);
  switch (c.kind) {
    case LoadFailure::Kind::unreadable:
      EXPECT_EQ(event.message, "revealed items unreadable");
      EXPECT_EQ(event.field_text("error"), c.detail);
      break;
    case LoadFailure::Kind::corrupt:
      EXPECT_EQ(event.message, "revealed items corrupt");
      EXPECT_EQ(event.field_text("error"), c.detail);
      break;
    case LoadFailure::Kind::other_format:
      EXPECT_EQ(event.message, "revealed items in another format");
      EXPECT_EQ(event.field_text("version"), c.detail);
      break;
    case LoadFailure::Kind::missing: break;
  }
}

TEST_P(Loader, OneText) {
  const LoadCase& c = GetParam();
  place();
  EXPECT_EQ(load_state_file<StateFileRevealed>(path_, one_text()), StateFileRevealed{});
  const auto logged = events();
  if (c.kind == LoadFailure::Kind::missing) {
    EXPECT_TRUE(logged.empty());
    return;
  }
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].field_text("path"), path_.string());
  if (c.kind == LoadFailure::Kind::unreadable) {
    EXPECT_EQ(logged[0].message, "kept answers unreadable");
    EXPECT_EQ(logged[0].field_text("error"), c.detail);
  } else {
    EXPECT_EQ(logged[0].message, "kept answers corrupt or in another format");
    // With the shared text the line carries only the path, so neither the parser's message nor the
    // version found is logged.
    EXPECT_EQ(logged[0].fields.size(), 1u);
  }
}

using Kind = LoadFailure::Kind;

// Syntax is checked first, then the version, then the body. Syntax errors carry a position: in
// bad_utf8 the bad byte is at column 37 and the error at 38, the closing quote of the key. Only a
// plain non-negative integer counts as a version, so 0 and 2 are shown as found, while "1", 1.0,
// 1e0, -1, -0 and null show as none.
INSTANTIATE_TEST_SUITE_P(
    Files, Loader,
    ::testing::Values(
        LoadCase{"missing", std::nullopt, Kind::missing, ""},
        LoadCase{"empty", "", Kind::corrupt, "EOF while parsing a value at line 1 column 0"},
        LoadCase{"trailing_junk", "{\"format_version\": 1, \"accounts\": {}}\n x", Kind::corrupt,
                 "trailing characters at line 2 column 2"},
        LoadCase{"cut_short", "{\n  \"format_version\": 1,\n  \"accounts\": {", Kind::corrupt,
                 "EOF while parsing an object at line 3 column 15"},
        LoadCase{"bad_utf8", "{\"format_version\": 1, \"accounts\": {\"\xff\": []}}",
                 Kind::corrupt, "invalid unicode code point at line 1 column 38"},
        LoadCase{"no_accounts", "{\"format_version\": 1}", Kind::corrupt,
                 "missing field `accounts`"},
        LoadCase{"accounts_not_a_map", "{\"format_version\": 1, \"accounts\": []}", Kind::corrupt,
                 "invalid type: sequence, expected a map"},
        LoadCase{"item_not_text", "{\"format_version\": 1, \"accounts\": {\"a\": [1]}}",
                 Kind::corrupt, "invalid type: integer `1`, expected a string"},
        LoadCase{"version_text", "{\"format_version\": \"1\", \"accounts\": {}}",
                 Kind::other_format, "none"},
        LoadCase{"version_float", "{\"format_version\": 1.0, \"accounts\": {}}",
                 Kind::other_format, "none"},
        LoadCase{"version_exponent", "{\"format_version\": 1e0, \"accounts\": {}}",
                 Kind::other_format, "none"},
        LoadCase{"version_2", "{\"format_version\": 2, \"accounts\": {}}", Kind::other_format,
                 "2"},
        LoadCase{"version_0", "{\"format_version\": 0, \"accounts\": {}}", Kind::other_format,
                 "0"},
        LoadCase{"version_negative", "{\"format_version\": -1, \"accounts\": {}}",
                 Kind::other_format, "none"},
        LoadCase{"version_minus_zero", "{\"format_version\": -0, \"accounts\": {}}",
                 Kind::other_format, "none"},
        LoadCase{"version_missing", "{\"accounts\": {}}", Kind::other_format, "none"},
        LoadCase{"version_null", "{\"format_version\": null, \"accounts\": {}}",
                 Kind::other_format, "none"},
        // Another format wins over a body that would not decode.
        LoadCase{"version_2_bad_body", "{\"format_version\": 2, \"accounts\": 5}",
                 Kind::other_format, "2"},
        LoadCase{"top_level_array", "[{\"format_version\": 1, \"accounts\": {}}]",
                 Kind::other_format, "none"},
        LoadCase{"top_level_number", "1", Kind::other_format, "none"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StateFileTest, ADirectoryAtThePathIsUnreadable) {
  fs::create_directory(path_);
  const auto read = read_state_file<StateFileRevealed>(path_);
  ASSERT_FALSE(read.has_value());
  // The third member is the version, absent here because nothing was parsed.
  EXPECT_EQ(read.error(), (LoadFailure{Kind::unreadable, "Is a directory", std::nullopt}));

  // Both sets of texts treat an unreadable file alike, with the path and the error. The capture is
  // cleared each round so that the count of one belongs to that round.
  for (const LoadTexts& texts : {three_texts(), one_text()}) {
    capture_.clear();
    EXPECT_EQ(load_state_file<StateFileRevealed>(path_, texts), StateFileRevealed{});
    const auto logged = events();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].message, texts.unreadable);
    EXPECT_EQ(logged[0].field_text("path"), path_.string());
    EXPECT_EQ(logged[0].field_text("error"), "Is a directory");
  }
  // A holder finds it the same way, and its write cannot replace it.
  capture_.clear();
  auto file = holder();
  auto changed = file.change([](StateFileRevealed& r) { r.accounts["a"]; });
  ASSERT_FALSE(changed.stored.has_value());
  EXPECT_EQ(changed.stored.error().step, WriteStep::Rename);
  const auto logged = events();
  // One warning from the load that change() triggers and one from the failed write. No failure was
  // set on the double, so the rename error comes from the directory itself.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].message, "revealed items unreadable");
  EXPECT_EQ(logged[1].message, kWriteFailed);
  EXPECT_TRUE(fs::is_directory(path_));
}

// Opening a pipe for reading normally blocks until a writer appears, and none does here. A loader
// that simply opened the path would hang this test rather than fail it.
TEST_F(StateFileTest, APipeAtThePathIsRefusedWithoutWaiting) {
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  const auto read = read_state_file<StateFileRevealed>(path_);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), (LoadFailure{Kind::unreadable, "not a regular file", std::nullopt}));
}

TEST_F(StateFileTest, WhitespaceAroundTheObjectIsAllowed) {
  dir_.write("revealed.json", std::string(" \t\r\n") + std::string(kTwoAccounts) + "\n\r\t ");
  EXPECT_EQ(read_state_file<StateFileRevealed>(path_), two_accounts());
  auto object = read_versioned_object(path_);
  ASSERT_TRUE(object.has_value());
  // The version is taken out once it has been checked, so what remains is only the record's own
  // members.
  EXPECT_EQ(object->find("format_version"), nullptr);
  EXPECT_NE(object->find("accounts"), nullptr);
}

// A key written twice: the parsed object keeps the last value, the text
// refuses it; both answer the version and syntax failures alike.
TEST_F(StateFileTest, DecodingFromTheTextRefusesARepeatedKey) {
  dir_.write("revealed.json",
             "{\"format_version\": 1, \"accounts\": {\"a\": [\"x\"]}, \"accounts\": {\"b\": []}}");
  StateFileRevealed last;
  last.accounts["b"] = {};
  EXPECT_EQ(read_state_file<StateFileRevealed>(path_), last);
  // Reading the text meets the second key directly, while the parsed object has already dropped
  // the first value. Column 58 is the closing quote of the second "accounts".
  const auto text = read_state_file<StateFileRevealed>(path_, Decoding::from_text);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().kind, Kind::corrupt);
  EXPECT_EQ(text.error().error, "duplicate field `accounts` at line 1 column 58");

  dir_.write("revealed.json", kTwoAccounts);
  EXPECT_EQ(read_state_file<StateFileRevealed>(path_, Decoding::from_text), two_accounts());
  dir_.write("revealed.json", "{\"format_version\": 2, \"accounts\": {}}");
  // For another format the error text stays empty and the version carries the detail, the same
  // answer as when decoding the parsed object.
  EXPECT_EQ(read_state_file<StateFileRevealed>(path_, Decoding::from_text).error(),
            (LoadFailure{Kind::other_format, "", 2}));
  dir_.write("revealed.json", "{\"format_version\": 1, \"accounts\": {}} x");
  EXPECT_EQ(read_state_file<StateFileRevealed>(path_, Decoding::from_text).error().kind, Kind::corrupt);
  fs::remove(path_);
  EXPECT_EQ(read_state_file<StateFileRevealed>(path_, Decoding::from_text).error().kind, Kind::missing);

  // A holder told to decode the text loads the same way.
  dir_.write("revealed.json", "{\"format_version\": 1, \"accounts\": {}, \"accounts\": {}}");
  auto file = holder({.decoding = Decoding::from_text});
  // The default decoding would also end up empty here, since the last value is {}. The warning
  // checked below is what shows that the option took effect.
  EXPECT_EQ(file.snapshot(), StateFileRevealed{});
  const auto logged = events();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].message, "revealed items corrupt");
}

}  // namespace
}  // namespace kestrun::wire
