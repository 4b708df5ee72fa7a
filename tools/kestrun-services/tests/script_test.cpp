// Scripted rules: how they are read, refused and used up.
#include <gtest/gtest.h>

#include "services/script.hpp"

namespace kestrun::services {
namespace {

// Feeds JSON text to read_rules and checks either the rules that come back or how the error
// begins, then puts rules into a Script and asks it for answers. A result holds rules or an error,
// so has_value is asserted before the rules are touched. Script::add takes the rules by move, and
// match then both looks up and consumes: a hit on a rule with times counts against it. The order
// of the match calls in the last test is therefore part of what it checks.
TEST(Script, ReadsOneRuleOrAnArrayWithDefaults) {
  auto one = read_rules(R"({"service":"directory","path":"/v1/items"})");
  ASSERT_TRUE(one.has_value()) << one.error();
  ASSERT_EQ(one->size(), 1u);
  // Status falls back to 200, while an absent method or times stays empty instead of getting a
  // value.
  EXPECT_EQ((*one)[0].status, 200);
  EXPECT_FALSE((*one)[0].method.has_value());
  EXPECT_FALSE((*one)[0].times.has_value());

  auto two = read_rules(R"([{"service":"signin","path":"/oauth/token","status":400,"body":{"error":"x"}},
                            {"service":"footfall","path":"/api/send","method":"POST","times":2}])");
  ASSERT_TRUE(two.has_value()) << two.error();
  EXPECT_EQ(two->size(), 2u);
}

TEST(Script, RefusesBrokenRulesNamingTheRuleAndTheFault) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Rules are counted from 1 and a lone object is rule 1, so the array whose second entry names
  // "mail" fails as "rule 2".
  const Case cases[] = {
      {"{", "the script is not JSON: "},
      {"3", "the script is a rule object or an array of them"},
      {R"({"path":"/x"})", "rule 1: missing field `service`"},
      {R"([{"service":"directory","path":"/x"},{"service":"mail","path":"/x"}])",
       "rule 2: service \"mail\" is none of directory, signin, tellbox, footfall, pieces, video, updates"},
      {R"({"service":"directory","path":"x"})", "rule 1: path \"x\" does not begin with \"/\""},
      {R"({"service":"directory","path":"/x?a=1"})", "rule 1: path is matched without its query"},
      {R"({"service":"directory","path":"/x","method":"post"})",
       "rule 1: method \"post\" is not an upper-case HTTP method"},
      {R"({"service":"directory","path":"/x","status":99})", "rule 1: status 99 is not 100 to 599"},
      {R"({"service":"directory","path":"/x","times":0})", "rule 1: times must be at least 1"},
      {R"({"service":"directory","path":"/x","body":{},"body_text":""})",
       "rule 1: body and body_text do not go together"},
      {R"({"service":"directory","path":"/x","headers":{"A\nB":"v"}})",
       "rule 1: header \"A\nB\" is not a header name and a one-line value"},
      {R"({"service":"directory","path":"/x","headers":{"X":"a\r\nY: b"}})",
       "rule 1: header \"X\" is not a header name and a one-line value"},
      {R"({"service":"directory","path":"/x","stall_ms":600001})", "rule 1: delay_ms, stall_ms and pause_ms are at most"},
      {R"({"service":"video","path":"/x","pause_ms":5})", "rule 1: pause_ms needs chunk_bytes"},
      {R"({"service":"pieces","path":"/x","drop_reply":true,"body":{}})",
       "rule 1: own_answer and drop_reply send the service's own answer: no body or headers"},
      {R"({"service":"directory","path":"/x","delay":5})", "rule 1: unknown field `delay`"},
      {R"({"service":"directory","path":"/x","times":-1})", "rule 1: invalid value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto rules = read_rules(c.text);
    ASSERT_FALSE(rules.has_value());
    // Only the beginning is compared, because some expected texts stop before a detail that
    // follows, such as the parser's own words after "not JSON: ".
    EXPECT_TRUE(rules.error().starts_with(c.error)) << rules.error();
  }
}

TEST(Script, ARuleMatchesItsServiceMethodAndPathAndIsUsedUp) {
  auto rules = read_rules(R"([{"service":"directory","path":"/v1/items","method":"POST","status":503,"times":1,
                              "body_text":"down","headers":{"Retry-After":"1","content-type":"text/html"}},
                             {"service":"directory","path":"/v1/items","status":200,"body":{"items":[]}}])");
  ASSERT_TRUE(rules.has_value()) << rules.error();
  Script script;
  script.add(std::move(*rules));
  // Neither miss may use up the rule with times 1, or the next call would get 200 instead of 503.
  // The second path is one letter short, so a mere prefix is no match.
  EXPECT_FALSE(script.match(Service::signin, "POST", "/v1/items").has_value());
  EXPECT_FALSE(script.match(Service::directory, "POST", "/v1/item").has_value());

  auto first = script.match(Service::directory, "POST", "/v1/items");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status, 503);
  EXPECT_EQ(first->body, "down");
  EXPECT_EQ(first->content_type, "text/html");
  // The rule's lower-case content-type has moved into content_type, which leaves Retry-After alone
  // here.
  EXPECT_EQ(first->headers, (Headers{{"Retry-After", "1"}}));

  // The same request again: the first rule is spent, so the next one that fits answers.
  auto second = script.match(Service::directory, "POST", "/v1/items");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(second->body, R"({"items":[]})");
  EXPECT_EQ(second->content_type, "application/json");
  // The rule without a method takes any.
  EXPECT_TRUE(script.match(Service::directory, "GET", "/v1/items").has_value());
}

}  // namespace
}  // namespace kestrun::services
