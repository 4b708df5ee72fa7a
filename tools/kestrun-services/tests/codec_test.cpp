// The encodings of the OAuth exchange, with broken input.
#include <gtest/gtest.h>

#include "services/codec.hpp"

namespace kestrun::services {
namespace {

// An S256 challenge is the SHA-256 of the verifier in unpadded base64url, so 32 bytes give 43
// characters.
TEST(Codec, TheExampleVerifierGivesTheExampleChallenge) {
  EXPECT_EQ(s256_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Codec, VerifiersAreFortyThreeToOneHundredTwentyEightUnreservedCharacters) {
  EXPECT_TRUE(is_pkce_verifier(std::string(43, 'a')));
  EXPECT_TRUE(is_pkce_verifier(std::string(128, '~')));
  EXPECT_FALSE(is_pkce_verifier(std::string(42, 'a')));
  EXPECT_FALSE(is_pkce_verifier(std::string(129, 'a')));
  // The length stays at 43, so only the character can be the cause of the refusal.
  std::string plus(43, 'a');
  plus.back() = '+';
  EXPECT_FALSE(is_pkce_verifier(plus));
}

TEST(Codec, Base64InBothAlphabets) {
  EXPECT_EQ(base64url(""), "");
  EXPECT_EQ(base64url("f"), "Zg");
  EXPECT_EQ(base64url("fo"), "Zm8");
  EXPECT_EQ(base64url("foo"), "Zm9v");
  // The bits 111110 111111 1111 give 62, 63 and, filled up with two zero bits, 60: the first two
  // are where the alphabets differ.
  EXPECT_EQ(base64url("\xfb\xff"), "-_8");
  EXPECT_EQ(base64("f"), "Zg==");
  EXPECT_EQ(base64("fo"), "Zm8=");
  EXPECT_EQ(base64("\xfb\xff"), "+/8=");
}

TEST(Codec, FormsDecodeInOrderWithPlusAndEscapes) {
  // The empty pair between && is dropped, a name without = has an empty value, and the second a is
  // kept, which makes the lookup below fail.
  auto pairs = decode_form("a=1+2&b=%2Fx%3d&&c&a=");
  ASSERT_TRUE(pairs.has_value()) << pairs.error();
  const FormPairs expected = {{"a", "1 2"}, {"b", "/x="}, {"c", ""}, {"a", ""}};
  EXPECT_EQ(*pairs, expected);
  EXPECT_EQ(single_value(*pairs, "a").error(), "a is given more than once");
  EXPECT_EQ(single_value(*pairs, "b").value(), std::optional<std::string>("/x="));
  // An absent name is a success without a value, unlike a repeated one.
  EXPECT_EQ(single_value(*pairs, "z").value(), std::nullopt);
}

TEST(Codec, BrokenEscapesAreRefused) {
  // An escape without digits, with one digit, with letters that are not hex, and one in a name
  // instead of a value.
  for (const char* text : {"a=%", "a=%4", "a=%zz", "%g1=b"}) {
    SCOPED_TRACE(text);
    auto pairs = decode_form(text);
    ASSERT_FALSE(pairs.has_value());
    EXPECT_TRUE(pairs.error().starts_with("the form holds a broken escape")) << pairs.error();
  }
}

TEST(Codec, FormEscapeKeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(form_escape("aZ0-._~ /?&="), "aZ0-._~%20%2F%3F%26%3D");
}

TEST(Codec, Utf8CheckRefusesBrokenAndOverlongForms) {
  EXPECT_TRUE(is_utf8("plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x9a\xb2"));
  // In order: a byte UTF-8 never uses, a lone lead byte, a slash overlong in two and in three
  // bytes, a surrogate, a code point above U+10FFFF, and a three-byte form cut short.
  for (const char* text : {"\xff", "\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                           "\xe2\x82"}) {
    EXPECT_FALSE(is_utf8(text)) << ::testing::PrintToString(std::string(text));
  }
}

}  // namespace
}  // namespace kestrun::services
