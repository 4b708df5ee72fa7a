// Ride import over a scripted directory: which names are sent, the size
// limit counted through the reader, and how each answer is read.
#include "kestrun/client/store/ride_import.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <fstream>

#include "rides_room_doubles.hpp"

namespace kestrun::client {
namespace {

using namespace testing;

// The real reads, with the bytes and opens counted.
class CountingReader : public ImportFileReader {
 public:
  std::size_t bytes = 0;
  int opens = 0;
  // The count goes up before the real open is tried, so a refused open is counted as well. A total
  // of 0 therefore means the import did not even try the file.
  expected<int, int> open(const std::filesystem::path& path) override {
    ++opens;
    return system_import_reader().open(path);
  }
  // Adds what the real read returned, not the size of the buffer asked for, and a failed read adds
  // nothing. The sum can then be held against the import limit, including any byte read past it.
  expected<std::size_t, int> read(int fd, std::span<char> into) override {
    auto got = system_import_reader().read(fd, into);
    if (got) bytes += *got;
    return got;
  }
  void close(int fd) override { system_import_reader().close(fd); }
};

// Gives back the file bytes from the base64 text recorded by the directory double. The buffer is
// as long as the text, which is more than the result needs, since 4 characters hold at most 3
// bytes.
std::string decoded(const std::string& b64) {
  std::string out(b64.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  std::size_t pad = 0;
  // EVP_DecodeBlock counts padding as zero bytes in its result, so they have to be cut off. Four
  // bytes travel as 8 characters ending in "==": the decoder reports 6, pad is 2, and 4 bytes
  // remain.
  if (!b64.empty() && b64.back() == '=') pad = b64.size() > 1 && b64[b64.size() - 2] == '=' ? 2 : 1;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

class Import : public ::testing::Test {
 protected:
  kestrun::testing::TempDir dir{"import"};
  ScriptedRides directory;
  CountingReader reader;

  expected<ImportedRide, std::string> import(const std::filesystem::path& path) {
    return import_ride_file(path, directory, reader);
  }
};

TEST_F(Import, OnlyFitTcxAndGpxNamesAreOpened) {
  // Each name fails on its last part: "ride.fit.zip" ends in zip although fit is in it, ".gpx" is
  // a bare dot name without an extension, and "ride." has nothing after its dot.
  for (const char* name : {"ride.fit.zip", "ride.csv", "ride", ".gpx", "ride."}) {
    SCOPED_TRACE(name);
    const auto path = dir.write(name, "bytes");
    auto got = import(path);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "unsupported_format");
  }
  // The files exist and could be read, so zero opens show that the name is judged before the file
  // is touched.
  EXPECT_EQ(reader.opens, 0);
  EXPECT_TRUE(directory.calls.empty());

  directory.imports.emplace_back(wire::parse_value(R"({"uid":"r-9","created":true})").value());
  auto got = import(dir.write("ride.FIT", "fit bytes"));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, (ImportedRide{"r-9", true}));
  // The 12 is the length of the base64 text: 9 bytes make three groups of 4 characters. The
  // capital FIT is accepted, and the name is sent with its case unchanged.
  EXPECT_EQ(directory.calls, std::vector<std::string>{"rides/import ride.FIT 12"});
  EXPECT_EQ(decoded(directory.imported_b64.at(0)), "fit bytes");
}

TEST_F(Import, FilesThatCannotBeReadOrAreTooLarge) {
  // The folder has an accepted extension, so it gets past the name check and has to be refused
  // when it is opened or read.
  std::filesystem::create_directory(dir / "x.gpx");
  auto folder = import(dir / "x.gpx");
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), "unreadable_file");
  auto missing = import(dir / "missing.tcx");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "unreadable_file");

  auto too_large = import(dir.write("big.gpx", std::string(MAX_IMPORT_BYTES + 1, 'x')));
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error(), "too_large");

  // A huge sparse file is refused after one byte past the limit.
  const auto sparse = dir / "huge.fit";
  { std::ofstream touch(sparse); }
  // Growing the file this way gives it a length of 4 GiB without writing the data. The cast comes
  // before the shift because the result does not fit a 32-bit int.
  std::filesystem::resize_file(sparse, std::uintmax_t{4} << 30);
  // The file one byte over the limit has just been read through the same reader, so its bytes must
  // not count here.
  reader.bytes = 0;
  auto huge = import(sparse);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error(), "too_large");
  EXPECT_LE(reader.bytes, MAX_IMPORT_BYTES + 1);
  EXPECT_TRUE(directory.calls.empty());

  // A file of exactly the limit is still sent. The answer has no "created" key, which the import
  // accepts.
  directory.imports.emplace_back(wire::parse_value(R"({"uid":"r-1"})").value());
  const std::string limit(MAX_IMPORT_BYTES, 'y');
  auto at_limit = import(dir.write("limit.tcx", limit));
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error();
  EXPECT_EQ(decoded(directory.imported_b64.at(0)), limit);
}

TEST_F(Import, TheDirectorysAnswerBecomesTheReplyOrACode) {
  struct Case {
    const char* name;
    expected<wire::Value, DirectoryError> answer;
    // Holds either the uid followed by the flag, or the error code, so replies and failures are
    // compared as one string. A missing or non-boolean "created" reads as false, while a uid that
    // is not a string makes the whole answer unreadable.
    std::string result;
  };
  auto value = [](const char* text) { return wire::parse_value(text).value(); };
  const std::vector<Case> cases{
      {"created", value(R"({"uid":"a","created":true})"), "a true"},
      {"created missing", value(R"({"uid":"a"})"), "a false"},
      {"created not a flag", value(R"({"uid":"a","created":"yes"})"), "a false"},
      {"uid a number", value(R"({"uid":7,"created":true})"), "unreadable_answer"},
      {"not an object", value(R"(["a"])"), "unreadable_answer"},
      {"signed out", unexpected(sign_in_needed()), "sign_in"},
      {"unreachable", unexpected(cannot_reach()), "unreachable"},
      {"refused", unexpected(refusal("malformed_file")), "malformed_file"},
  };
  const auto path = dir.write("ride.gpx", "<gpx/>");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One answer is queued for one import, so no answer is left over for the next case.
    directory.imports.push_back(c.answer);
    auto got = import(path);
    EXPECT_EQ(got ? got->uid + (got->created ? " true" : " false") : got.error(), c.result);
  }
}

// Only dots in the last path component count, so "/a.fit/ride" has no extension. A name that
// merely starts with its one dot has none either.
TEST(ImportExtension, IsTheLowerCasedPartAfterTheLastDot) {
  EXPECT_EQ(import_extension("/a/b/Ride.GpX"), "gpx");
  EXPECT_EQ(import_extension("/a.fit/ride"), "");
  EXPECT_EQ(import_extension(".fit"), "");
  EXPECT_EQ(import_extension("x..tcx"), "tcx");
}

}  // namespace
}  // namespace kestrun::client
