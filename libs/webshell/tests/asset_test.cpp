// The asset scope over real files, folders and symlinks; the address form
// and its decoding; the Range header; and the answers to requests.
#include "kestrun/webshell/asset.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "kestrun/testing/temp_dir.hpp"

namespace kestrun::webshell {
namespace {

namespace fs = std::filesystem;
// Passed to each request as the page's origin; the tests expect it back in
// Access-Control-Allow-Origin.
constexpr std::string_view kOrigin = "dovozudi://localhost";

// A folder tree with links in and out of it:
//   top/a.mp4  top/sub/b.png  top/sub/deep/c.json  other/x.txt
//   top/out -> other (folder)  top/leak.txt -> other/x.txt  top/in.mp4 -> a.mp4
class Tree : public ::testing::Test {
 protected:
  // Two links lead out of top and one stays inside it, so a check on the path's text alone would
  // give other answers than one on the resolved path. The in.mp4 link is relative and resolves
  // from its own folder.
  Tree() {
    dir.write("top/a.mp4", "aaaa");
    dir.write("top/sub/b.png", "bb");
    dir.write("top/sub/deep/c.json", "{}");
    dir.write("other/x.txt", "secret");
    fs::create_directory_symlink(dir / "other", dir / "top" / "out");
    fs::create_symlink(dir / "other" / "x.txt", dir / "top" / "leak.txt");
    fs::create_symlink("a.mp4", dir / "top" / "in.mp4");
  }
  fs::path top() const { return dir / "top"; }

  // Declared before the scope and built first; the constructor body can then write files into it.
  testing::TempDir dir{"kestrun-asset"};
  AssetScope scope;
};

// Each row allows one entry and then asks about several paths. A path counts by where its links
// lead: top/in.mp4 is top/a.mp4, while top/out/x.txt is other/x.txt and so lies outside top.
TEST_F(Tree, EachKindOfEntryAllowsWhatLiesInItAfterTheLinksAreFollowed) {
  struct Case {
    const char* name;
    bool file;  // allow a file, else a folder
    bool recursive;
    // This path and those in the asked list are relative to the temporary folder.
    std::string allowed;
    std::vector<std::pair<std::string, bool>> asked;
  };
  // The rows also fix the edges: a folder entry does not allow the folder itself, a direct
  // sub-folder counts as lying in it, and a missing file is refused. The name topx begins like top
  // but is not below it.
  const std::vector<Case> cases = {
      {"a file", true, false, "top/a.mp4",
       {{"top/a.mp4", true}, {"top/in.mp4", true}, {"top/sub/b.png", false}, {"top", false}}},
      {"a link to a file is the file", true, false, "top/leak.txt",
       {{"other/x.txt", true}, {"top/leak.txt", true}, {"top/a.mp4", false}}},
      {"a folder's direct files", false, false, "top",
       {{"top/a.mp4", true},
        {"top/in.mp4", true},
        {"top/sub", true},
        {"top/sub/b.png", false},
        {"top/leak.txt", false},
        {"top/out/x.txt", false},
        {"top", false}}},
      {"a folder and all below it", false, true, "top",
       {{"top/a.mp4", true},
        {"top/sub/b.png", true},
        {"top/sub/deep/c.json", true},
        {"top/sub/../a.mp4", true},
        {"top/leak.txt", false},
        {"top/out/x.txt", false},
        {"top/missing.mp4", false},
        {"top", false},
        {"topx", false}}},
      {"a link to a folder is the folder it leads to", false, true, "top/out",
       {{"other/x.txt", true}, {"top/out/x.txt", true}, {"top/a.mp4", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new scope for each row, since an entry left from an earlier row could allow what this one
    // must refuse.
    AssetScope fresh;
    auto allowed = c.file ? fresh.allow_file(dir / c.allowed) : fresh.allow_directory(dir / c.allowed, c.recursive);
    ASSERT_TRUE(allowed.has_value()) << allowed.error().text();
    for (const auto& [path, expected] : c.asked) EXPECT_EQ(fresh.allows(dir / path), expected) << path;
  }
}

// The expected texts are the system's own words for ENOENT, EISDIR and ENOTDIR, so they show which
// check failed: a missing path, a folder given as a file, or a file given as a folder.
TEST_F(Tree, WhatCannotBeAllowedAnswersTheSystemsError) {
  EXPECT_EQ(scope.allow_file(dir / "nothing").error().text(), "No such file or directory");
  EXPECT_EQ(scope.allow_file(top()).error().text(), "Is a directory");
  EXPECT_EQ(scope.allow_directory(top() / "a.mp4", true).error().text(), "Not a directory");
  // The link itself exists, but its target does not, and the target is what counts.
  fs::create_symlink(dir / "gone", dir / "dangling");
  EXPECT_EQ(scope.allow_directory(dir / "dangling", false).error().text(), "No such file or directory");
  // A refused call must leave no entry behind, even though a.mp4 was named in one of them.
  EXPECT_FALSE(scope.allows(top() / "a.mp4"));
}

// The link is resolved when the entry is made. Once "moving" points to other, the entry still
// means top/sub, and a path through the link now resolves to other/x.txt, which no entry covers.
TEST_F(Tree, AnEntryKeepsWhereItsLinkLedWhenItWasAllowed) {
  fs::create_directory_symlink(top() / "sub", dir / "moving");
  ASSERT_TRUE(scope.allow_directory(dir / "moving", true).has_value());
  // Removes the link and leaves the folder it points to.
  fs::remove(dir / "moving");
  fs::create_directory_symlink(dir / "other", dir / "moving");
  EXPECT_TRUE(scope.allows(top() / "sub" / "b.png"));
  EXPECT_FALSE(scope.allows(dir / "moving" / "x.txt"));
}

// Chosen files are a record apart from the allowed entries: choosing in.mp4 records a.mp4, the
// file behind the link, yet allows() still refuses it.
TEST_F(Tree, AChosenFileIsKeptWhereItsLinkLedAndOpensNothingByItself) {
  scope.add_chosen(top() / "in.mp4");
  // Adding a path that does not exist reports nothing, and chosen() answers false for it below.
  scope.add_chosen(dir / "missing.mp4");
  EXPECT_TRUE(scope.chosen(top() / "a.mp4"));
  // The dots and the link both resolve before the comparison, ending at top/a.mp4.
  EXPECT_TRUE(scope.chosen(top() / "sub" / ".." / "in.mp4"));
  EXPECT_FALSE(scope.chosen(top() / "sub" / "b.png"));
  EXPECT_FALSE(scope.chosen(top()));
  EXPECT_FALSE(scope.chosen(dir / "missing.mp4"));
  EXPECT_FALSE(scope.allows(top() / "a.mp4"));

  // Pointed elsewhere since, the link is no longer the chosen file.
  fs::remove(top() / "in.mp4");
  // The name in.mp4 now resolves to other/x.txt, which was not chosen, while the recorded a.mp4
  // still is.
  fs::create_symlink(dir / "other" / "x.txt", top() / "in.mp4");
  EXPECT_FALSE(scope.chosen(top() / "in.mp4"));
  EXPECT_TRUE(scope.chosen(top() / "a.mp4"));
}

// Roots are compared after links are followed, so three calls leave two roots: top/out is the same
// folder as other. A root that does not exist yet is kept all the same.
TEST_F(Tree, RootsHoldTheirFoldersAndWhatLiesBelow) {
  scope.add_root(dir / "other");
  scope.add_root(top() / "out");  // the same folder, once
  scope.add_root(dir / "later");  // not there yet
  EXPECT_EQ(scope.roots().size(), 2u);
  EXPECT_TRUE(scope.inside_roots(fs::canonical(dir / "other")));
  EXPECT_TRUE(scope.inside_roots(fs::canonical(dir / "other") / "x.txt"));
  // Neither "later" nor "a" exists, so canonical() would throw; weakly_canonical() resolves the
  // part that exists and appends the rest.
  EXPECT_TRUE(scope.inside_roots(fs::weakly_canonical(dir / "later" / "a")));
  EXPECT_FALSE(scope.inside_roots(fs::canonical(top())));
}

// Only the first slash is escaped, and a tilde only when it leads: "~/a" starts with %7E, "a~b"
// stays as it is. Other bytes are escaped as UTF-8, so é becomes %C3%A9.
TEST(AssetAddress, PathsRoundTripByteForByte) {
  EXPECT_EQ(asset_url("/home/rider/My Routes/x.jpg"), "asset://localhost/%2Fhome/rider/My%20Routes/x.jpg");
  EXPECT_EQ(asset_url("~/a"), "asset://localhost/%7E/a");
  EXPECT_EQ(asset_url("a~b"), "asset://localhost/a~b");
  EXPECT_EQ(asset_url("/é"), "asset://localhost/%2F%C3%A9");
  // A byte that is not valid UTF-8 becomes the replacement character, EF BF BD. The original byte
  // cannot come back from that, so this path is not among the round trips below.
  EXPECT_EQ(asset_url(std::string("/a\xFF")), "asset://localhost/%2Fa%EF%BF%BD");
  // The last path holds escapes as literal text. Its percent signs must be escaped themselves and
  // decoded just once, or "%41" would come back as "A".
  for (const std::string path : {"/home/rider/My Routes/x.jpg", "/tmp/~tilde/a~b", "/data/é/café.mp4",
                                 "/a/100% done/#1?.mp4", "/!'()*-._/x", "/a b/%41/%2F"}) {
    auto back = asset_path(asset_url(path));
    ASSERT_TRUE(back.has_value()) << path;
    EXPECT_EQ(*back, path);
  }
}

// Decoding gives the path as written and does not collapse dots: %2e%2e comes out as "..", and
// resolving it is left to the scope.
TEST(AssetAddress, DecodingTakesEitherCaseStopsAtTheQueryAndRefusesBrokenEscapes) {
  EXPECT_EQ(*asset_path("asset://localhost/%2ftmp/%c3%a9"), "/tmp/é");
  EXPECT_EQ(*asset_path("asset://localhost/%2Ftmp/a.mp4?t=1#f"), "/tmp/a.mp4");
  EXPECT_EQ(*asset_path("asset://localhost/%2Fa/%2e%2e/b"), "/a/../b");
  // An empty path is a valid address here, not an error.
  EXPECT_EQ(*asset_path("asset://localhost/"), "");
  // Covers escapes cut short, digits that are not hexadecimal, and an encoded NUL, which would end
  // the path early in a C string.
  for (std::string_view bad : {"asset://localhost/%2", "asset://localhost/%", "asset://localhost/%zz",
                               "asset://localhost/%2F%00x", "asset://localhost/%G0"}) {
    ASSERT_FALSE(asset_path(bad).has_value()) << bad;
    EXPECT_EQ(asset_path(bad).error().kind, AssetAddressError::Kind::BadEscape) << bad;
  }
  // These fail on the scheme, the host or the form before any escape matters, and so get a
  // different error kind.
  for (std::string_view other : {"asset://elsewhere/%2Fa", "http://asset.localhost/%2Fa", "asset:/%2Fa", ""}) {
    ASSERT_FALSE(asset_path(other).has_value()) << other;
    EXPECT_EQ(asset_path(other).error().kind, AssetAddressError::Kind::NotAsset) << other;
  }
}

// Both ends of a part are inclusive. An end past the file is cut to its last byte, so 500-5000 of
// 1000 gives 500-999, and a suffix of 10 starts at 1000 - 10 = 990. A start at or past the size
// cannot be satisfied, which is why an empty file satisfies no range.
TEST(AssetRange, TheHeaderChoosesAPartTheWholeOrNothing) {
  using K = RangeChoice::Kind;
  struct Case {
    std::optional<std::string_view> header;
    std::uint64_t size;
    RangeChoice expected;
  };
  // The last row's start has twenty digits and does not fit in 64 bits. It counts as not
  // understood and gives the whole file, unlike bytes=1000-, which is understood but lies past the
  // end.
  const std::vector<Case> cases = {
      {std::nullopt, 1000, {K::Whole, {}}},
      {"bytes=0-99", 1000, {K::Part, {0, 99}}},
      {"bytes=900-", 1000, {K::Part, {900, 999}}},
      {"bytes=-10", 1000, {K::Part, {990, 999}}},
      {"bytes=999-999", 1000, {K::Part, {999, 999}}},
      {"bytes=500-5000", 1000, {K::Part, {500, 999}}},
      {"bytes=-5000", 1000, {K::Part, {0, 999}}},
      {" Bytes=0-0 ", 1000, {K::Part, {0, 0}}},
      {"bytes=1000-", 1000, {K::Unsatisfiable, {}}},
      {"bytes=1000-2000", 1000, {K::Unsatisfiable, {}}},
      {"bytes=-0", 1000, {K::Unsatisfiable, {}}},
      {"bytes=0-", 0, {K::Unsatisfiable, {}}},
      {"bytes=-1", 0, {K::Unsatisfiable, {}}},
      // Not understood: the whole file.
      {"", 1000, {K::Whole, {}}},
      {"bytes=", 1000, {K::Whole, {}}},
      {"bytes=-", 1000, {K::Whole, {}}},
      {"bytes=99-0", 1000, {K::Whole, {}}},
      {"bytes=0-1,5-6", 1000, {K::Whole, {}}},
      {"items=0-1", 1000, {K::Whole, {}}},
      {"bytes=a-b", 1000, {K::Whole, {}}},
      {"bytes=0-1x", 1000, {K::Whole, {}}},
      {"bytes=+1-2", 1000, {K::Whole, {}}},
      {"bytes=1--2", 1000, {K::Whole, {}}},
      {"bytes=99999999999999999999-", 1000, {K::Whole, {}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_range(c.header, c.size), c.expected) << (c.header ? *c.header : "(none)") << " of " << c.size;
  }
}

// Only the last extension counts, so x.still.jpg is a JPEG and x.jpeg.bak is unknown. A name with
// no known extension falls back to plain bytes.
TEST(AssetContentType, ByExtensionInAnyCase) {
  EXPECT_EQ(asset_content_type("/a/GX010001.MP4"), "video/mp4");
  EXPECT_EQ(asset_content_type("master.m3u8"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(asset_content_type("s.ts"), "video/mp2t");
  EXPECT_EQ(asset_content_type("s.m4s"), "video/iso.segment");
  EXPECT_EQ(asset_content_type("x.still.jpg"), "image/jpeg");
  EXPECT_EQ(asset_content_type("x.png"), "image/png");
  EXPECT_EQ(asset_content_type("camera.json"), "application/json");
  EXPECT_EQ(asset_content_type("notes"), "application/octet-stream");
  EXPECT_EQ(asset_content_type("x.jpeg.bak"), "application/octet-stream");
}

// The bytes an answer's body holds, read as the stream reads them.
std::string body_of(const AssetAnswer& answer) {
  std::string out(answer.length, '\0');
  // An answer without a file has no body, whatever its length says.
  if (!answer.file) return {};
  auto got = ::pread(answer.file.get(), out.data(), out.size(), static_cast<off_t>(answer.offset));
  // Shrinks to what was read, so a short or failed read shows up as a mismatch and not as zero
  // padding.
  out.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  return out;
}

class Answers : public Tree {
 protected:
  Answers() {
    std::string bytes;
    // The byte at offset i is the digit i % 10. The digits repeat after ten bytes, so 0-99 and
    // 900-999 hold the same text and Content-Range has to tell them apart.
    for (int i = 0; i < 1000; ++i) bytes += static_cast<char>('0' + i % 10);
    thousand = bytes;
    dir.write("top/clip.mp4", bytes);
    dir.write("top/empty.json", "");
    // Not recursive: the tests below count on files under top/sub being refused. EXPECT is used
    // because gtest's ASSERT macros cannot return from a constructor.
    EXPECT_TRUE(scope.allow_directory(top(), false).has_value());
  }
  AssetAnswer get(const fs::path& path, std::optional<std::string> range = std::nullopt, std::string method = "GET") {
    return answer_asset_request(scope, AssetRequest{asset_url(path), std::move(method), std::move(range)}, kOrigin);
  }
  std::string thousand;
};

// Looking up "content-length" in lower case also shows that header names match in any case.
TEST_F(Answers, AWholeFileIs200WithItsLengthTypeAndRanges) {
  auto answer = get(top() / "clip.mp4");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("content-length"), "1000");
  EXPECT_EQ(answer.header("Content-Type"), "video/mp4");
  EXPECT_EQ(answer.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), "dovozudi://localhost");
  EXPECT_EQ(answer.header("Content-Range"), std::nullopt);
  EXPECT_EQ(body_of(answer), thousand);

  auto empty = get(top() / "empty.json");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.header("Content-Length"), "0");
  // There are no bytes to send, so the answer carries no file although its status is 200.
  EXPECT_FALSE(empty.file);

  // HEAD reports the same length as GET but carries no file.
  auto head = get(top() / "clip.mp4", std::nullopt, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "1000");
  EXPECT_FALSE(head.file);
}

// Ranges go through to the answer: a part gives 206, a start past the end gives 416 with only the
// size in Content-Range, and the reversed 5-1 is ignored and gives the whole file.
TEST_F(Answers, RangesAre206WithTheirBytesAndPastTheEndIs416) {
  struct Case {
    std::string range;
    int status;
    std::string content_range;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"bytes=0-99", 206, "bytes 0-99/1000", thousand.substr(0, 100)},
      {"bytes=900-", 206, "bytes 900-999/1000", thousand.substr(900)},
      {"bytes=-10", 206, "bytes 990-999/1000", thousand.substr(990)},
      {"bytes=1000-", 416, "bytes */1000", ""},
      {"bytes=5-1", 200, "", thousand},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto answer = get(top() / "clip.mp4", c.range);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.header("Content-Range").value_or(""), c.content_range);
    // The length is that of the bytes sent, not of the file: 100 for 0-99 and 0 for the 416 row.
    EXPECT_EQ(answer.header("Content-Length"), std::to_string(c.bytes.size()));
    EXPECT_EQ(body_of(answer), c.bytes);
  }
  // The scope counts its answers by status. The fixture is new for each test, so the totals come
  // from the five rows above: three parts and one refusal.
  EXPECT_EQ(scope.answered(206), 3u);
  EXPECT_EQ(scope.answered(416), 1u);
}

// A missing file gives 404 only inside the allowed folder; outside it the answer is 403, the same
// as for a file that exists, so the status does not reveal which files are there.
TEST_F(Answers, OutsideTheScopeIs403AndAMissingFileInsideIs404) {
  dir.write("top/sub/b2.png", "x");
  // Has no trailing slash, so the rows can append dot segments in several encodings.
  const std::string top_url = asset_url(top());
  struct Case {
    std::string uri;
    int status;
  };
  const std::vector<Case> cases = {
      {asset_url(top() / "leak.txt"), 403},              // a link in the folder that leads out
      {asset_url(top() / "out" / "x.txt"), 403},         // a folder link that leads out
      {asset_url(top() / "sub" / "b2.png"), 403},        // below a folder allowed without its sub-folders
      {asset_url(dir / "other" / "x.txt"), 403},
      {top_url + "/%2e%2e/other/x.txt", 403},            // dot segments resolving outside
      {top_url + "%2F%2E%2E%2Fother%2Fx.txt", 403},
      {asset_url(top() / "sub"), 404},                   // in the folder, but no file
      {asset_url(dir / "other" / "missing"), 403},       // missing outside tells nothing
      {asset_url(fs::path("/etc/passwd")), 403},
      {"asset://localhost/etc/passwd", 403},             // a relative path
      {asset_url(top() / "missing.mp4"), 404},
      {asset_url(top() / "in.mp4"), 200},                // a link that stays inside
      {top_url + "/sub/%2e%2e/clip.mp4", 200},
      {"asset://localhost/%2", 400},
      {"asset://other/%2Fetc", 404},
  };
  for (const auto& c : cases) {
    // Built by hand and not through get(), which would escape the prepared addresses a second
    // time.
    auto answer = answer_asset_request(scope, AssetRequest{c.uri, "GET", std::nullopt}, kOrigin);
    EXPECT_EQ(answer.status, c.status) << c.uri;
    EXPECT_EQ(static_cast<bool>(answer.file), c.status == 200) << c.uri;
  }
  // A recursive entry for the same folder widens the scope at once: the file refused with 403
  // above is now served.
  ASSERT_TRUE(scope.allow_directory(top(), true).has_value());
  EXPECT_EQ(get(top() / "sub" / "b2.png").status, 200);
}

// The file is allowed and exists, so the 405 for POST comes from the method alone. The preflight
// permits the Range header, which a page on another origin needs for asking for parts.
TEST_F(Answers, APreflightIsAnsweredAndOtherMethodsAreRefused) {
  auto preflight = get(top() / "clip.mp4", std::nullopt, "OPTIONS");
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.header("Access-Control-Allow-Headers"), "Range");
  EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), "dovozudi://localhost");
  auto post = get(top() / "clip.mp4", std::nullopt, "POST");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("Allow"), "GET, HEAD");
  EXPECT_FALSE(post.file);
}

}  // namespace
}  // namespace kestrun::webshell
