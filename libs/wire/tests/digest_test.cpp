/*
 * Checks the hash, hex, base64 and UUID helpers against fixed expected texts. Each test stands
 * alone and shares no state with the others.
 */
#include "kestrun/wire/digest.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrun::wire {
namespace {

TEST(DigestTest, KnownVectors) {
  struct Case {
    std::string bytes;
    const char* sha256_hex;
    const char* md5_base64;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", "1B2M2Y8AsgTpgAmY7PhCfg=="},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", "kAFQmDzST7DWlj99KOF/cg=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256_hex(c.bytes), c.sha256_hex) << c.bytes;
    EXPECT_EQ(md5_base64(c.bytes), c.md5_base64) << c.bytes;
    Sha256 pieces;
    // Feeding one byte at a time must give the same digest as the single call above. For the empty
    // text update is never called, so finishing an untouched hash is covered too.
    for (const char byte : c.bytes) pieces.update(std::string_view(&byte, 1));
    EXPECT_EQ(pieces.finish_hex(), c.sha256_hex) << c.bytes;
  }
  EXPECT_EQ(sha256_base64(""), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
}

TEST(DigestTest, HexAndBase64) {
  EXPECT_EQ(hex(""), "");
  // The explicit length is needed because the literal starts with a zero byte, where a plain
  // conversion would stop.
  EXPECT_EQ(hex(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
  EXPECT_EQ(hex(std::string("\x0f\xa5", 2), true), "0FA5");
  EXPECT_EQ(hex_digit(0xA), 'a');
  EXPECT_EQ(hex_digit(0xA, true), 'A');
  EXPECT_EQ(hex_digit(0x1F), 'f');  // the low four bits only
  struct Case {
    const char* bytes;
    const char* text;
  };
  for (const auto& [bytes, text] : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"}}) {
    EXPECT_EQ(base64(bytes), text);
  }
  // The URL-safe form: its own two letters, no padding.
  const struct {
    std::string bytes;
    const char* text;
  } url_cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"}, {"\xff\xfe\xfd", "__79"}};
  // FB FF splits into the six-bit values 62, 63 and 60, which gives -_8 and so shows both special
  // letters.
  for (const auto& c : url_cases) EXPECT_EQ(base64url(c.bytes), c.text) << c.text;
}

TEST(DigestTest, UuidForms) {
  std::array<unsigned char, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(0xF0 + i);
  EXPECT_EQ(uuid_text(bytes), "f0f1f2f3-f4f5-f6f7-f8f9-fafbfcfdfeff");
  // Version 4 replaces the high half of byte 6, F6 to 46, and sets the top two bits of byte 8 to
  // 10, F8 to B8. The other bytes stay as they are.
  EXPECT_EQ(uuid_v4_text(bytes), "f0f1f2f3-f4f5-46f7-b8f9-fafbfcfdfeff");
}

}  // namespace
}  // namespace kestrun::wire
