// The directory's video answer: an https address and a whole, non-negative
// expiry, each refusal in its own words.
#include "kestrun/client/online/filmed_routes.hpp"

#include <gtest/gtest.h>

#include "kestrun/wire/text.hpp"

namespace kestrun::client {
namespace {

// Each reply goes through the JSON reader first and then the answer parser, which gives back
// either the pair or a text saying why not. Keys it does not know, such as "more", are passed
// over.
TEST(FilmedVideoAnswer, ReadsTheAddressAndTheExpiry) {
  auto read = parse_filmed_video_answer(
      *wire::parse_value(R"({"url":"https://v.example/r/abc/hls/master.m3u8?t=x","expires_at_s":1700003600,"more":1})"));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, (FilmedVideoAnswer{"https://v.example/r/abc/hls/master.m3u8?t=x", 1700003600}));
  auto bare = parse_filmed_video_answer(*wire::parse_value(R"({"url":"https://","expires_at_s":0})"));
  ASSERT_TRUE(bare.has_value()) << bare.error();
}

TEST(FilmedVideoAnswer, RefusesWhatIsNoVideoOrNoExpiry) {
  // The address is judged before the expiry: "{}" lacks both and is told no_video, so no_expiry
  // appears only beside an acceptable address.
  constexpr std::string_view no_video = "the directory's answer named no video";
  constexpr std::string_view no_expiry = "the directory's answer said no expiry";
  struct Case {
    std::string reply;
    std::string_view error;
  };
  for (const auto& c : std::vector<Case>{
           {"{}", no_video},
           {"[]", no_video},
           {"null", no_video},
           {R"({"url":"http://v.example/m.m3u8","expires_at_s":5})", no_video},
           {R"({"url":"https:/","expires_at_s":5})", no_video},
           {R"({"url":7,"expires_at_s":5})", no_video},
           {R"({"url":"HTTPS://v.example/m","expires_at_s":5})", no_video},
           {R"({"url":"https://v.example/m"})", no_expiry},
           {R"({"url":"https://v.example/m","expires_at_s":12.5})", no_expiry},
           {R"({"url":"https://v.example/m","expires_at_s":12.0})", no_expiry},
           {R"({"url":"https://v.example/m","expires_at_s":-1})", no_expiry},
           {R"({"url":"https://v.example/m","expires_at_s":"5"})", no_expiry},
           {R"({"url":"https://v.example/m","expires_at_s":null})", no_expiry},
       }) {
    // The parse result is dereferenced unchecked, so a new row must be well-formed JSON.
    auto read = parse_filmed_video_answer(*wire::parse_value(c.reply));
    ASSERT_FALSE(read.has_value()) << c.reply;
    EXPECT_EQ(read.error(), c.error) << c.reply;
  }
}

}  // namespace
}  // namespace kestrun::client
