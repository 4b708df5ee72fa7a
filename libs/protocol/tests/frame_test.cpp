// Frames: the encoder's exact bytes and every way decode_frame refuses.
#include "kestrun/protocol/frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "bytes.hpp"

namespace kestrun::protocol {
namespace {

using testing::Bytes;
using testing::frame_of;

// Lets the expected bytes stand inside EXPECT_EQ, where a bare braced list would be split at its
// commas.
std::vector<std::uint8_t> of(std::initializer_list<std::uint8_t> b) { return b; }

TEST(EncodeFrame, WritesLengthKindAndPayload) {
  // No payload still gives length 1, for the kind byte.
  EXPECT_EQ(encode_frame(1, {}), of({0x01, 0x00, 0x00, 0x00, 0x01}));
  const std::vector<std::uint8_t> braces = {'{', '}'};
  EXPECT_EQ(encode_frame(0, braces), of({0x03, 0x00, 0x00, 0x00, 0x00, 0x7B, 0x7D}));
  // The length field is little-endian over all four bytes.
  const std::vector<std::uint8_t> big(0x10203, 0xAB);
  // 0x10203 payload bytes and the kind byte make 0x10204, so the length goes out as 04 02 01 00,
  // with a different value in each place.
  const auto frame = encode_frame(5, big);
  ASSERT_EQ(frame.size(), big.size() + 5);
  EXPECT_EQ(std::vector<std::uint8_t>(frame.begin(), frame.begin() + 5), of({0x04, 0x02, 0x01, 0x00, 0x05}));
}

// Compares whole frames, so a stray space or a changed key order in the JSON fails. The message
// without fields is a bare string.
TEST(EncodeFrame, MessageFrameIsTheCompactJson) {
  const auto frame = encode_message_frame(ClientMessage(Input{180, 90, 42}));
  EXPECT_EQ(frame, frame_of(0, R"({"Input":{"power_w":180,"cadence_rpm":90,"tick":42}})").v);
  EXPECT_EQ(encode_message_frame(ClientMessage(Go{})), frame_of(0, R"("Go")").v);
}

struct Refusal {
  const char* name;
  Bytes bytes;
  DecodeError error;
};

TEST(DecodeFrame, RefusesWhatItCannotRead) {
  // truncated takes the bytes needed, then the bytes held. 0x400001 is 4194305, one more than the
  // largest length allowed, and is refused though no body follows.
  const Refusal cases[] = {
      {"empty", Bytes{}, DecodeError::truncated(4, 0)},
      {"one byte", Bytes{}.u8(1), DecodeError::truncated(4, 1)},
      {"three bytes", Bytes{}.raw({5, 0, 0}), DecodeError::truncated(4, 3)},
      // The limit is tested from the header alone.
      {"over the limit", Bytes{}.u32(0x400001), DecodeError::too_large(4194305)},
      {"over the limit, body present", Bytes{}.u32(0xFFFFFFFF).raw({0, 1, 2}), DecodeError::too_large(0xFFFFFFFF)},
      {"short body", Bytes{}.u32(10).raw({0, 1, 2, 3, 4, 5}), DecodeError::truncated(10, 6)},
      {"no kind byte", Bytes{}.u32(0), DecodeError::truncated(0, 0)},
      {"no kind byte, bytes after", Bytes{}.u32(0).raw({0, 0, 0}), DecodeError::truncated(0, 3)},
      {"kind 2", Bytes{}.u32(1).u8(2), DecodeError::unknown_kind(2)},
      {"kind 7", Bytes{}.u32(1).u8(7), DecodeError::unknown_kind(7)},
      {"kind 255", Bytes{}.u32(3).u8(255).raw({'{', '}'}), DecodeError::unknown_kind(255)},
  };
  for (const auto& c : cases) {
    auto got = decode_frame(c.bytes.span());
    // Stops before error() is read from a result that holds a value.
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name << ": " << got.error().text();
  }
}

TEST(DecodeFrame, Texts) {
  // Only for frames that fail, as it reads error() without a check.
  auto text = [](const Bytes& b) { return decode_frame(b.span()).error().text(); };
  EXPECT_EQ(text(Bytes{}.u32(0x400001)), "frame of 4194305 bytes exceeds the 4194304 byte maximum");
  EXPECT_EQ(text(Bytes{}.u32(10).raw({0, 1, 2, 3, 4, 5})),
            "frame is truncated: header declares 10 bytes, buffer holds 6");
  EXPECT_EQ(text(Bytes{}.u32(1).u8(7)), "frame kind 7 is not one this build speaks");
  // The frame itself is well formed, with length 1 and kind 0, so the failure comes from the JSON
  // parser and its text is passed through.
  EXPECT_EQ(text(frame_of(0, "")), "could not decode frame: EOF while parsing a value at line 1 column 0");
}

TEST(DecodeFrame, JsonMayEndInWhitespaceOnly) {
  const std::string finished = R"({"Finished":{"rider_id":4}})";
  auto ok = decode_frame(frame_of(0, finished + "\n").span());
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(std::get<Finished>(*ok).rider_id, 4U);

  auto bad = decode_frame(frame_of(0, finished + "x").span());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), DecodeError::Kind::Invalid);
  // finished is 27 characters long, so the x is at column 28.
  EXPECT_EQ(bad.error().detail(), "trailing characters at line 1 column 28");
}

TEST(DecodeFrame, IgnoresBytesAfterTheDeclaredFrame) {
  Bytes b = frame_of(0, R"({"RideOnReceived":{"from":12}})");
  b.text("garbage that is not read");
  auto got = decode_frame(b.span());
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(std::get<RideOnReceived>(*got).from, 12U);
}

TEST(DecodeFrame, AcceptsAFrameOfExactlyTheMaximum) {
  std::string payload = R"({"Finished":{"rider_id":1}})";
  // One byte of the limit goes to the kind, and the spaces are whitespace that JSON allows at the
  // end. The four length bytes don't count towards the limit, hence 4 + MAX_FRAME_BYTES below.
  payload.resize(MAX_FRAME_BYTES - 1, ' ');
  const Bytes frame = frame_of(0, payload);
  ASSERT_EQ(frame.v.size(), 4U + MAX_FRAME_BYTES);
  auto got = decode_frame(frame.span());
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(std::get<Finished>(*got).rider_id, 1U);
}

// Kind 9 gets through because split_frame leaves the judging of kinds to decode_frame.
TEST(SplitFrame, ViewsKindAndPayload) {
  const Bytes b = frame_of(9, "abc");
  auto frame = split_frame(b.span());
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->kind, 9);
  EXPECT_EQ(std::string(frame->payload.begin(), frame->payload.end()), "abc");
}

TEST(TransportError, Texts) {
  EXPECT_EQ(TransportError::closed().text(), "the peer closed the connection");
  EXPECT_EQ(TransportError::too_large(4194305).text(), "frame of 4194305 bytes exceeds the 4194304 byte maximum");
  // The system's wording differs between platforms, so the expected text is built from the same
  // error code.
  EXPECT_EQ(TransportError::io(std::make_error_code(std::errc::connection_reset)).text(),
            "I/O error: " + std::make_error_code(std::errc::connection_reset).message());
}

}  // namespace
}  // namespace kestrun::protocol
