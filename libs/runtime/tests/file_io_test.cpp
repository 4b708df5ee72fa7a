// Whole reads and writes through a seam that comes short, is interrupted
// or fails on the calls a test names.
#include "kestrun/runtime/file_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace kestrun::runtime {
namespace {

// What the scripted descriptor does on each call in turn: give at most
// this many bytes, or fail with this errno. Past the script, it gives all.
struct Step {
  std::size_t most = 0;
  int error = 0;
};
// State shared by the scripted calls. One step is used up per call, whatever its kind, while
// read_at moves with plain reads alone.
struct Script {
  std::string source;     // what reads give
  std::string sink;       // what writes took
  std::vector<Step> steps;
  std::size_t next = 0;
  std::size_t read_at = 0;
  std::vector<off_t> offsets;  // of each pread
};
// The call signatures have no room for a context argument, so the scripted functions find their
// state here. It must point at a Script before one of them runs.
Script* script = nullptr;

// The size passed in is the best the call could do, and a step can only lower it: 10 bytes wanted
// under a step of 3 give 3, under a step of 0 nothing. An error step sets errno and returns -1, as
// the system calls do.
ssize_t step(std::size_t size) {
  if (script->next >= script->steps.size()) return static_cast<ssize_t>(size);
  const Step s = script->steps[script->next++];
  if (s.error != 0) {
    errno = s.error;
    return -1;
  }
  return static_cast<ssize_t>(std::min(size, s.most));
}
ssize_t scripted_read(int, void* buffer, std::size_t size) {
  // At the end of the source the size is 0, so the call returns 0 as read() does there. A failed
  // call leaves read_at alone, and the same bytes are there for the next try.
  const ssize_t n = step(std::min(size, script->source.size() - script->read_at));
  if (n > 0) std::memcpy(buffer, script->source.data() + script->read_at, static_cast<std::size_t>(n));
  if (n > 0) script->read_at += static_cast<std::size_t>(n);
  return n;
}
ssize_t scripted_write(int, const void* buffer, std::size_t size) {
  const ssize_t n = step(size);
  // Keeps just the part the step accepted. A caller that does not offer the rest again leaves the
  // sink short.
  if (n > 0) script->sink.append(static_cast<const char*>(buffer), static_cast<std::size_t>(n));
  return n;
}
ssize_t scripted_pread(int, void* buffer, std::size_t size, off_t offset) {
  script->offsets.push_back(offset);
  const auto at = static_cast<std::size_t>(offset);
  // The comparison keeps an offset past the end from wrapping the unsigned difference round to a
  // huge size.
  const ssize_t n = step(std::min(size, at < script->source.size() ? script->source.size() - at : 0));
  if (n > 0) std::memcpy(buffer, script->source.data() + at, static_cast<std::size_t>(n));
  return n;
}
ssize_t scripted_random(void* buffer, std::size_t size, unsigned) {
  const ssize_t n = step(size);
  // A visible filler: bytes the caller left unfilled stay zero and show up in the comparison.
  if (n > 0) std::memset(buffer, 'r', static_cast<std::size_t>(n));
  return n;
}
int open_flags = 0;  // what the last scripted open was asked with
int scripted_open(const char*, int flags) {
  open_flags = flags;
  // An open has no byte count, so the step matters only when it is an error. The flags are
  // recorded before that, so a refused open shows them too.
  if (step(1) < 0) return -1;
  return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}
const IoCalls kScripted{scripted_read, scripted_write, scripted_pread, scripted_random, scripted_open};

struct Case {
  const char* what;
  std::vector<Step> steps;
  int error;  // 0: the call succeeds with every byte
};
// Short calls and interruptions are carried through; a failure is the
// system's error, whichever call it comes on.
const std::vector<Case> kCases = {
    {"whole at once", {}, 0},
    {"one byte at a time", {{1}, {1}, {1}, {1}, {1}}, 0},
    {"interrupted first", {{0, EINTR}}, 0},
    {"interrupted between short calls", {{2}, {0, EINTR}, {0, EINTR}, {3}}, 0},
    {"fails at once", {{0, EIO}}, EIO},
    {"fails after a short call", {{3}, {0, ENOSPC}}, ENOSPC},
    {"interrupted, then fails", {{0, EINTR}, {0, EBADF}}, EBADF},
};

class FileIoTest : public ::testing::Test {
 protected:
  Script s;
  void SetUp() override { script = &s; }
  void TearDown() override { script = nullptr; }
  void run(const Case& c) { again("0123456789abcdef", c.steps); }
  void again(std::string source, std::vector<Step> steps) {
    // Assigned in place, so the pointer set in SetUp stays valid while counters, sink and offsets
    // start afresh.
    s = Script{};
    s.source = std::move(source);
    s.steps = std::move(steps);
  }
};

TEST_F(FileIoTest, ReadWhole) {
  for (const auto& c : kCases) {
    run(c);
    const auto got = read_whole(3, kScripted);
    // A failure after some bytes is still a failure: with 3 bytes read before ENOSPC the result is
    // the error and not a short string.
    if (c.error != 0) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().value(), c.error) << c.what;
    } else {
      ASSERT_TRUE(got) << c.what;
      EXPECT_EQ(*got, s.source) << c.what;
    }
  }
}

TEST_F(FileIoTest, ReadFullStopsAtTheEndOrTheBuffersSize) {
  for (const auto& c : kCases) {
    run(c);
    // Ten of the sixteen source bytes are asked for. In the case that mixes short calls and
    // interruptions they arrive as 2, 3 and 5, and the two EINTR between them cost nothing.
    std::string buffer(10, '\0');
    const auto got = read_full(3, buffer, kScripted);
    if (c.error != 0) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().value(), c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(*got, 10u) << c.what;
    EXPECT_EQ(buffer, "0123456789") << c.what;
  }
  again("abc", {});
  std::string buffer(10, '\0');
  EXPECT_EQ(read_full(3, buffer, kScripted).value(), 3u);
}

TEST_F(FileIoTest, WriteAll) {
  for (const auto& c : kCases) {
    run(c);
    const auto wrote = write_all(3, "0123456789", kScripted);
    if (c.error != 0) {
      ASSERT_FALSE(wrote) << c.what;
      EXPECT_EQ(wrote.error().value(), c.error) << c.what;
    } else {
      ASSERT_TRUE(wrote) << c.what;
      EXPECT_EQ(s.sink, "0123456789") << c.what;
    }
  }
  // A write that takes nothing would loop for ever; it is an I/O error.
  again("", {{2}, {0}});
  // The first call takes 2 of the 4 bytes and the second takes 0 without setting errno, so the
  // error has to come from write_all itself.
  const auto stuck = write_all(3, "0123", kScripted);
  ASSERT_FALSE(stuck);
  EXPECT_TRUE(stuck.error() == std::errc::io_error) << stuck.error().message();
}

TEST_F(FileIoTest, PreadExactReadsOnFromWhereTheLastCallStopped) {
  for (const auto& c : kCases) {
    run(c);
    std::string buffer(6, '\0');
    const auto got = pread_exact(3, buffer, 4, kScripted);
    if (c.error != 0) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().value(), c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(*got, 6u) << c.what;
    EXPECT_EQ(buffer, "456789") << c.what;
  }
  again("0123456789", {{2}, {0, EINTR}, {3}});
  std::string buffer(8, '\0');
  // Eight bytes are wanted from offset 6 of a ten-byte source. The calls give 2 at 6, EINTR at 8,
  // then 2 at 8, since the step allows 3 but the source has no more, and 0 at 10, which ends the
  // read with 4.
  const auto short_file = pread_exact(3, buffer, 6, kScripted);
  EXPECT_EQ(short_file.value(), 4u);  // the file ends first
  EXPECT_EQ(buffer.substr(0, 4), "6789");
  EXPECT_EQ(s.offsets, (std::vector<off_t>{6, 8, 8, 10}));
}

TEST_F(FileIoTest, FillRandom) {
  for (const auto& c : kCases) {
    run(c);
    std::string buffer(8, '\0');
    const auto filled = fill_random(buffer, kScripted);
    if (c.error != 0) {
      ASSERT_FALSE(filled) << c.what;
      EXPECT_EQ(filled.error().value(), c.error) << c.what;
    } else {
      ASSERT_TRUE(filled) << c.what;
      EXPECT_EQ(buffer, std::string(8, 'r')) << c.what;
    }
  }
}

TEST_F(FileIoTest, OpenReadTriesAnInterruptedOpenAgain) {
  // Has a table of its own, since short counts mean nothing to an open.
  const struct {
    const char* what;
    std::vector<Step> steps;
    int error;
  } cases[] = {
      {"at once", {}, 0},
      {"interrupted twice", {{0, EINTR}, {0, EINTR}}, 0},
      {"missing", {{0, ENOENT}}, ENOENT},
      {"interrupted, then refused", {{0, EINTR}, {0, EACCES}}, EACCES},
  };
  for (const auto& c : cases) {
    again("", c.steps);
    const auto fd = open_read("/any", O_NONBLOCK, kScripted);
    EXPECT_EQ(open_flags, O_RDONLY | O_CLOEXEC | O_NONBLOCK) << c.what;
    if (c.error != 0) {
      ASSERT_FALSE(fd) << c.what;
      EXPECT_EQ(fd.error().value(), c.error) << c.what;
    } else {
      ASSERT_TRUE(fd) << c.what;
      EXPECT_GE(fd->get(), 0) << c.what;
    }
  }
}

TEST(FileIoSystemTest, ReadsAFileWholeAndRefusesAMissingOne) {
  // Uses the real system calls. Files under /proc commonly report a size of 0, so reading one
  // whole means reading until a call gives nothing.
  const auto self = open_read("/proc/self/cmdline");
  ASSERT_TRUE(self);
  const auto bytes = read_whole(self->get());
  ASSERT_TRUE(bytes);
  EXPECT_FALSE(bytes->empty());
  const auto missing = open_read("/nonexistent/kestrun-file-io");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error() == std::errc::no_such_file_or_directory) << missing.error().message();
}

}  // namespace
}  // namespace kestrun::runtime
