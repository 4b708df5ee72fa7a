// The video host base and the Unicode white space it is trimmed of.
#include "kestrun/client/worlds/video_host.hpp"

#include <gtest/gtest.h>

namespace kestrun::client {
namespace {

TEST(VideoHost, TheVariableTrimmedOrTheBuiltInBase) {
  EXPECT_EQ(video_host(std::nullopt), built_in_video_host);
  EXPECT_EQ(video_host(""), built_in_video_host);
  EXPECT_EQ(video_host("  "), built_in_video_host);
  EXPECT_EQ(video_host("\u2003\t\n"), built_in_video_host);
  EXPECT_EQ(video_host(" https://video.test:8443/ "), "https://video.test:8443/");
  EXPECT_EQ(video_host("\u00a0https://video.test\u3000"), "https://video.test");
}

TEST(UnicodeSpace, TrimmingTakesOnlyWhiteSpaceFromTheEnds) {
  EXPECT_EQ(trim_unicode_space("\u2028 a b \u2029"), "a b");
  EXPECT_EQ(trim_unicode_space("\u200b a"), "\u200b a");  // zero width space is no white space
  EXPECT_EQ(trim_unicode_space("\xff a \xff"), "\xff a \xff");
  EXPECT_EQ(trim_unicode_space(" \xe2\x80"), "\xe2\x80");  // a cut sequence is not space
  EXPECT_EQ(trim_unicode_space(""), "");
  EXPECT_TRUE(has_unicode_space("a\u00a0b"));
  EXPECT_TRUE(has_unicode_space("a\u205fb"));
  EXPECT_FALSE(has_unicode_space("a\u200bb"));
  EXPECT_FALSE(has_unicode_space("\xe2\x80"));
}

}  // namespace
}  // namespace kestrun::client
