// The video host base and the Unicode white space it is trimmed of.
#include "kestrun/client/worlds/video_host.hpp"

#include <gtest/gtest.h>

#include "kestrun/runtime/log.hpp"

namespace kestrun::client {
namespace {

// An unset variable and one of nothing but white space both mean the built-in base, without a
// warning. A value that is present but refused also falls back, with one warning, so a mistyped
// setting leaves a trace in the log.
TEST(VideoHost, TheVariableTrimmedWhenItIsAnHttpsOriginElseTheBuiltInBase) {
  struct Case {
    std::optional<std::string_view> variable;
    std::string_view host;
    bool warned;
  };
  // The accepted value is trimmed of white space but keeps its final slash, unlike the result of
  // video_host_origin, which drops it.
  const Case cases[] = {
      {std::nullopt, built_in_video_host, false},
      {"", built_in_video_host, false},
      {"  ", built_in_video_host, false},
      {"\u2003\t\n", built_in_video_host, false},
      {" https://video.test:8443/ ", "https://video.test:8443/", false},
      {"\u00a0https://video.test\u3000", "https://video.test", false},
      {"https://127.0.0.1:8443", "https://127.0.0.1:8443", false},
      {"https://x; script-src *", built_in_video_host, true},
      {"http://video.test", built_in_video_host, true},
      {"https://video.test/routes", built_in_video_host, true},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so that one case's warning is not counted in the next.
    log::Capture logs(log::Level::Warn);
    EXPECT_EQ(video_host(c.variable), c.host) << c.variable.value_or("(unset)");
    EXPECT_EQ(logs.records().size(), c.warned ? 1u : 0u) << c.variable.value_or("(unset)");
  }
}

// One final slash is dropped from the result, while two already count as a path. Ports run from 1
// to 65535, so 0, 65536 and an empty port are refused. An IPv6 address needs both brackets and
// something between them, and the scheme must be in lower case.
TEST(VideoHostOrigin, OnlyOneHttpsOriginWithoutPathPasses) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://cdn.example.com", "https://cdn.example.com"},
      {"  https://cdn.example.com/\u3000", "https://cdn.example.com"},
      {"https://127.0.0.1:8443", "https://127.0.0.1:8443"},
      {"https://[::1]:8443/", "https://[::1]:8443"},
      {"https://cdn-2.example.com:65535", "https://cdn-2.example.com:65535"},
      {"https://cdn.example.com/routes/r1", std::nullopt},
      {"https://cdn.example.com//", std::nullopt},
      {"https://cdn.example.com?x=1", std::nullopt},
      {"https://cdn.example.com#f", std::nullopt},
      {"https://x; script-src *", std::nullopt},
      {"https://x;", std::nullopt},
      {"https://user@cdn.example.com", std::nullopt},
      {"https://cdn example.com", std::nullopt},
      {"https://cdn.example.com:0", std::nullopt},
      {"https://cdn.example.com:65536", std::nullopt},
      {"https://cdn.example.com:", std::nullopt},
      {"https://[]", std::nullopt},
      {"https://[::1", std::nullopt},
      {"http://192.168.1.20:8080", std::nullopt},
      {"HTTPS://cdn.example.com", std::nullopt},
      {"cdn.example.com", std::nullopt},
      {"https://", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, origin] : cases) EXPECT_EQ(video_host_origin(text), origin) << text;
}

// Works on UTF-8 sequences rather than single bytes: invalid or cut-off bytes are ordinary text,
// which stays and stops the trimming. Spaces between the letters are kept.
TEST(UnicodeSpace, TrimmingTakesOnlyWhiteSpaceFromTheEnds) {
  EXPECT_EQ(trim_unicode_space("\u2028 a b \u2029"), "a b");
  EXPECT_EQ(trim_unicode_space("\u200b a"), "\u200b a");  // zero width space is no white space
  EXPECT_EQ(trim_unicode_space("\xff a \xff"), "\xff a \xff");
  EXPECT_EQ(trim_unicode_space(" \xe2\x80"), "\xe2\x80");  // a cut sequence is not space
  EXPECT_EQ(trim_unicode_space(""), "");
  // Unlike trimming, this looks inside the text as well, so a no-break space between two letters
  // is found.
  EXPECT_TRUE(has_unicode_space("a\u00a0b"));
  EXPECT_TRUE(has_unicode_space("a\u205fb"));
  EXPECT_FALSE(has_unicode_space("a\u200bb"));
  EXPECT_FALSE(has_unicode_space("\xe2\x80"));
}

}  // namespace
}  // namespace kestrun::client
