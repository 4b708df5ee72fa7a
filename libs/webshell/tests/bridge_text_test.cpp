// What the bridge carries: posted calls read into names and payloads, answers
// written for the wrapper, the reply slot that answers once, and the
// scripts the shell injects.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kestrun/webshell/call.hpp"
#include "kestrun/webshell/scripts.hpp"

namespace kestrun::webshell {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

struct Broken {
  const char* what;
  BridgeMessage message;
  const char* error;
};

TEST(DecodeMessage, BrokenCallsAreAnsweredWithAnErrorNamingTheCommand) {
  const Broken cases[] = {
      {"no name", {std::nullopt, R"({})", std::nullopt, std::nullopt},
       "the bridge got a call without a command name"},
      {"empty name", {"", std::nullopt, std::nullopt, std::nullopt}, "the bridge got a call without a command name"},
      {"arguments not JSON", {"start_ride", R"({"route_id": )", std::nullopt, std::nullopt},
       "Command start_ride: the arguments are not JSON: EOF while parsing a value at line 1 column 13"},
      {"body not Base64", {"map_picture_put", std::nullopt, "AAA*", "{}"},
       "Command map_picture_put: the raw body is not Base64"},
      {"body cut short", {"map_picture_put", std::nullopt, "AAA", "{}"},
       "Command map_picture_put: the raw body is not Base64"},
      {"text after padding", {"map_picture_put", std::nullopt, "AA=A", "{}"},
       "Command map_picture_put: the raw body is not Base64"},
      {"headers not an object", {"map_picture_put", std::nullopt, "", "[1]"},
       "Command map_picture_put: the headers are not an object of texts"},
      {"header not a text", {"map_picture_put", std::nullopt, "", R"({"ix": 3})"},
       "Command map_picture_put: the headers are not an object of texts"},
      {"headers not JSON", {"map_picture_put", std::nullopt, "", "{"},
       "Command map_picture_put: the headers are not an object of texts"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_message(c.message);
    ASSERT_FALSE(decoded.has_value()) << c.what;
    EXPECT_EQ(decoded.error(), c.error) << c.what;
  }
}

TEST(DecodeMessage, ArgumentsAndRawBodiesBecomeThePayload) {
  auto json = decode_message({"set_ftp", R"({"ftp_w": 250, "source": "ramp"})", std::nullopt, std::nullopt});
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(json->name, "set_ftp");
  EXPECT_EQ(std::get<wire::Value>(json->payload).find("ftp_w")->as_u64(), 250u);

  // No argument object: an empty one.
  auto bare = decode_message({"ride_go", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(std::get<wire::Value>(bare->payload), wire::Value::object());

  auto raw = decode_message({"map_picture_put", std::nullopt, "AP9LU1cx", R"({"route-id": "alpe", "ix": "-2"})"});
  ASSERT_TRUE(raw.has_value());
  const auto& body = std::get<RawBody>(raw->payload);
  EXPECT_EQ(body.bytes, std::string("\x00\xff" "KSW1", 6));
  EXPECT_THAT(body.headers, ElementsAre(Pair("ix", "-2"), Pair("route-id", "alpe")));

  auto empty = decode_message({"map_picture_put", std::nullopt, "", std::nullopt});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(std::get<RawBody>(empty->payload), RawBody{});
}

TEST(EncodeAnswer, EachKindHasItsTag) {
  wire::Value sentence = wire::Value::object();
  sentence.insert("sentence", wire::Value("No trainer is paired."));
  sentence.insert("detail", wire::Value(nullptr));
  EXPECT_EQ(encode_answer(Answer::of_value(wire::Value(3))), "o3");
  EXPECT_EQ(encode_answer(Answer::of_value(wire::Value(nullptr))), "onull");
  EXPECT_EQ(encode_answer(Answer::of_error(wire::Value("no ride is running"))), R"(e"no ride is running")");
  EXPECT_EQ(encode_answer(Answer::of_error(sentence)), R"(e{"detail":null,"sentence":"No trainer is paired."})");
  EXPECT_EQ(encode_answer(Answer::of_bytes(std::string("\x00\xff" "KSW1", 6))), "bAP9LU1cx");
  EXPECT_EQ(encode_answer(Answer::of_bytes("")), "b");
}

TEST(Reply, TheFirstAnswerCountsAndLaterOnesAreIgnored) {
  std::vector<Answer> got;
  Reply reply("load_world", [&got](Answer answer) { got.push_back(std::move(answer)); });
  Reply copy = reply;
  EXPECT_FALSE(reply.answered());
  EXPECT_TRUE(copy.resolve(wire::Value("first")));
  EXPECT_TRUE(reply.answered());
  EXPECT_FALSE(reply.reject(wire::Value("second")));
  EXPECT_FALSE(copy.resolve_bytes("third"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], Answer::of_value(wire::Value("first")));
}

TEST(Reply, AReplyDroppedWithoutAnAnswerTellsThePage) {
  std::vector<Answer> got;
  {
    Reply reply("shift", [&got](Answer answer) { got.push_back(std::move(answer)); });
    Reply copy = reply;
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], Answer::of_error(wire::Value("Command shift gave no answer")));
}

TEST(Reply, ThreadsRacingToAnswerGiveOneAnswer) {
  std::atomic<int> answers = 0;
  Reply reply("race", [&answers](Answer) { answers += 1; });
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([reply, i] { reply.resolve(wire::Value(i)); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(answers.load(), 1);
}

TEST(Names, ShellOperationsHaveADotAndRefusalsNameTheCall) {
  EXPECT_TRUE(is_shell_operation("window.set_fullscreen"));
  EXPECT_TRUE(is_shell_operation("dialog.open"));
  EXPECT_FALSE(is_shell_operation("start_ride"));
  EXPECT_EQ(not_found_text("nope"), "Command nope not found");
  EXPECT_EQ(not_allowed_text("window.set_size"), "Command window.set_size not allowed by ACL");
}

TEST(Scripts, TheDocumentScriptRunsTheCoreThenThePartsThenDefinesTheGlobalsOnce) {
  const std::vector<std::string> parts = {"/* part one */", "/* part two */"};
  const std::string script = document_script(core_script(), parts, "0123abcd");
  EXPECT_THAT(script, HasSubstr("const frameKey = \"0123abcd\";"));
  const auto guard = script.find("hasOwnProperty.call(window, '__dovozudiBridge')");
  const auto core = script.find("function invoke(");
  const auto one = script.find("/* part one */");
  const auto two = script.find("/* part two */");
  const auto finish = script.rfind("finish();");
  ASSERT_NE(guard, std::string::npos);
  EXPECT_LT(guard, core);
  EXPECT_LT(core, one);
  EXPECT_LT(one, two);
  EXPECT_LT(two, finish);
  EXPECT_THAT(std::string(core_script()), HasSubstr("window.webkit.messageHandlers." + std::string(bridge_channel)));
  EXPECT_THAT(std::string(dialog_script()), HasSubstr("shell.dialog = "));
}

TEST(Scripts, EachShellGetsAKeyOfItsOwn) {
  const std::string one = new_frame_key();
  EXPECT_EQ(one.size(), 32u);
  EXPECT_EQ(one.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(one, new_frame_key());
}

TEST(Scripts, ADeliveryScriptCarriesTheEventAndItsJsonAsStringLiterals) {
  wire::Value payload = wire::Value::object();
  payload.insert("name", wire::Value("\");alert(1);//</script>"));
  const std::string expected = R"(window.__dovozudiBridge?.[Symbol.for('dovozudi.deliver')]?.("ride_\"ended", )"
                               R"("{\"name\":\"\\\");alert(1);//</script>\"}");)";
  EXPECT_EQ(delivery_script("ride_\"ended", payload), expected);
  // A payload already written goes as its text, with the same escaping.
  EXPECT_EQ(delivery_script("ride_\"ended", std::string_view(R"({"name":"\");alert(1);//</script>"})")), expected);
}

TEST(Outbox, OnlyTheFirstEventOfABatchSchedulesATakeAndATakeGivesThemAllInOrder) {
  EventOutbox outbox;
  EXPECT_TRUE(outbox.put("snapshot", "one;"));
  EXPECT_FALSE(outbox.put("held_trainer", "two;"));
  EXPECT_FALSE(outbox.put("snapshot", "three;"));
  const auto taken = outbox.take();
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[0].script, "one;");
  EXPECT_EQ(taken[2].script, "three;");
  EXPECT_TRUE(outbox.take().empty());
  // Emptied, the next event schedules a take of its own.
  EXPECT_TRUE(outbox.put("snapshot", "four;"));
}

TEST(Outbox, ThreadsPuttingAtOnceScheduleOneTakePerEmptyOutbox) {
  EventOutbox outbox;
  std::atomic<int> scheduled{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) scheduled += outbox.put("snapshot", "x;") ? 1 : 0;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(scheduled.load(), 1);
  EXPECT_EQ(outbox.take().size(), 400u);
}

TEST(Scripts, ABatchIsOneScriptOfTheEventsAPageHearsInOrder) {
  const std::vector<EventOutbox::Pending> events{{"snapshot", delivery_script("snapshot", std::string_view("1"))},
                                                  {"not_heard", delivery_script("not_heard", std::string_view("2"))},
                                                  {"snapshot", delivery_script("snapshot", std::string_view("3"))}};
  const auto heard = [](std::string_view event) { return event == "snapshot"; };
  EXPECT_EQ(batch_script(events, heard), events[0].script + "\n" + events[2].script);
  EXPECT_EQ(batch_script(events, [](std::string_view) { return false; }), "");
}

}  // namespace
}  // namespace kestrun::webshell
