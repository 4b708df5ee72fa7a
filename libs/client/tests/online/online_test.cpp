// The session grant and the refusal, read from the directory's answer text.
#include "kestrun/client/online/online.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kestrun/testing/record_cases.hpp"

namespace kestrun::client {
namespace {

using kestrun::testing::expect_text_reads;

// Reads the directory's answers from text and writes them back, comparing either the full record
// or the exact error with its position. The grant takes three forms of the same bare answer:
// optional keys left out, set to null, or cut off the end of an array. All three must give one
// text with the nulls spelled out.
TEST(Granted, ReadsWithItsOptionalKeysAbsentOrSet) {
  const std::string bare = R"({"ticket":"t1","roads":[],"client_download_url":"https://get.example/dl",)"
                           R"("lease":null,"join_friend":null,"profile":null})";
  const std::string road = R"({"id":"r1","name":"Havel loop","host":"ride.example","port":4443})";
  // Has every key set and in the writer's order, so the same string serves as both input and
  // expected output.
  const std::string grant = R"({"ticket":"t1","roads":[)" + road +
                            R"(],"client_download_url":"u","lease":"L","join_friend":{"road":)" + road +
                            R"(,"rider_id":7,"name":"Bo"},"profile":{"given_name":"Ann","family_name":"Lee",)"
                            R"("country":"NZ"}})";
  // An array may stop after the third of six elements because the last three are optional, but two
  // elements lack the required address. The rider name check runs once the whole profile has been
  // read, so its error stands one character past the profile: the array form ends at column 77 and
  // the error is given at 78. An empty given name and a lower-case country both fail it.
  expect_text_reads<Granted>({
      {R"({"ticket":"t1","roads":[],"client_download_url":"https://get.example/dl"})", bare},
      {R"({"ticket":"t1","roads":[],"client_download_url":"https://get.example/dl","lease":null,)"
       R"("join_friend":null,"profile":null})",
       bare},
      {R"(["t1",[],"https://get.example/dl"])", bare},
      {grant.c_str(), grant},
      {R"({"ticket":"t1","roads":[],"lease":"L"})", "missing field `client_download_url` at line 1 column 38"},
      {R"(["t1",[]])", "invalid length 2, expected struct Granted with 6 elements at line 1 column 9"},
      // A profile that fails the check fails the grant, however well formed the rest.
      {R"({"ticket":"t1","roads":[],"client_download_url":"u","profile":{"given_name":"Ann",)"
       R"("family_name":"Lee","country":"nz"}})",
       "not a valid rider name at line 1 column 118"},
      {R"({"ticket":"t1","roads":[],"client_download_url":"u","profile":["","Lee","NZ"]})",
       "not a valid rider name at line 1 column 78"},
      {R"({"ticket":7})", "invalid type: integer `7`, expected a string at line 1 column 11"},
      {R"({"ticket":"t1","roads":[)", "EOF while parsing a list at line 1 column 24"},
      {R"("t1")", "invalid type: string \"t1\", expected struct Granted at line 1 column 4"},
  });
}

TEST(Road, PortIsSixteenBits) {
  // Both ends of the range, 0 and 65535, are accepted. 65536 and -1 are integers out of range and
  // so invalid values, while 443.5 is refused as the wrong type.
  expect_text_reads<Road>({
      {R"({"id":"r","name":"R","host":"h","port":65535})", R"({"id":"r","name":"R","host":"h","port":65535})"},
      {R"(["r","R","h",0])", R"({"id":"r","name":"R","host":"h","port":0})"},
      {R"({"id":"r","name":"R","host":"h","port":65536})",
       "invalid value: integer `65536`, expected u16 at line 1 column 44"},
      {R"({"id":"r","name":"R","host":"h","port":-1})",
       "invalid value: integer `-1`, expected u16 at line 1 column 41"},
      {R"({"id":"r","name":"R","host":"h","port":443.5})",
       "invalid type: floating point `443.5`, expected u16 at line 1 column 44"},
      {R"({"id":"r","name":"R","host":"h"})", "missing field `port` at line 1 column 32"},
  });
  // One unreadable road fails the grant's whole list.
  EXPECT_EQ(kestrun::testing::read_text_back<Granted>(
                R"({"ticket":"t","roads":[["a","A","h",1],{"id":"b","name":"B","host":"h"}],)"
                R"("client_download_url":"u"})"),
            "missing field `port` at line 1 column 71");
}

TEST(JoinFriend, AllThreeKeysAreNeededAndOthersSkipped) {
  // The road may be an array inside an object. In the last row the outer array is read by
  // position, so "r" is taken for the road itself and reading stops there.
  expect_text_reads<JoinFriend>({
      {R"({"road":["r","R","h",1],"rider_id":7,"name":"Bo","since":3})",
       R"({"road":{"id":"r","name":"R","host":"h","port":1},"rider_id":7,"name":"Bo"})"},
      {R"({"road":["r","R","h",1],"name":"Bo"})", "missing field `rider_id` at line 1 column 36"},
      {R"({"rider_id":7,"name":"Bo"})", "missing field `road` at line 1 column 26"},
      {R"(["r",7,"Bo"])", "invalid type: string \"r\", expected struct Road at line 1 column 4"},
  });
}

TEST(Refusal, MessageAndDownloadAddressDefaultToEmptyButNeverNull) {
  const char* bare = R"({"error":{"reason":"too_old","message":""},"client_download_url":""})";
  // Leaving out message or client_download_url gives "", but an explicit null is an error, unlike
  // the grant's optional keys. Arrays may be cut short at both levels, so [["too_old"]] is a full
  // refusal, whereas [] fails because error has no default. Keys are accepted in either order and
  // written back in a fixed one. A body that is not JSON, such as an HTML page, fails at its first
  // character.
  expect_text_reads<Refusal>({
      {R"({"error":{"reason":"too_old"}})", bare},
      {R"([{"reason":"too_old"}])", bare},
      {R"([["too_old"]])", bare},
      {R"({"client_download_url":"https://get.example/dl","error":{"message":"Update first.","reason":"too_old"}})",
       R"({"error":{"reason":"too_old","message":"Update first."},"client_download_url":"https://get.example/dl"})"},
      {R"({"client_download_url":"u"})", "missing field `error` at line 1 column 27"},
      {R"({"error":{"reason":"too_old"},"client_download_url":null})",
       "invalid type: null, expected a string at line 1 column 56"},
      {R"({"error":{"reason":"too_old","message":null}})", "invalid type: null, expected a string at line 1 column 43"},
      {R"({"error":{"message":"m"}})", "missing field `reason` at line 1 column 24"},
      {R"({"error":"too_old"})", "invalid type: string \"too_old\", expected struct RefusalBody at line 1 column 18"},
      {R"([])", "invalid length 0, expected struct Refusal with 2 elements at line 1 column 2"},
      {"<html>", "expected value at line 1 column 1"},
  });
}

}  // namespace
}  // namespace kestrun::client
