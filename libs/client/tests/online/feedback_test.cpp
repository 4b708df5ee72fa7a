// The feedback reply's three answers, and the kind of a report.
#include "kestrun/client/online/feedback.hpp"

#include <gtest/gtest.h>

#include "kestrun/testing/record_cases.hpp"

namespace kestrun::client {
namespace {

// Comparing whole strings pins the key order as well as the wording: the state leads, a refusal
// gives its reason next, and the message closes the object.
TEST(FeedbackState, WritesTheStateFirst) {
  EXPECT_EQ(wire::to_json_text(FeedbackState::sent()), R"({"state":"sent","message":"Thanks, it's on its way"})");
  EXPECT_EQ(wire::to_json_text(FeedbackState::too_many()),
            R"({"state":"refused","reason":"too_many","message":"That's a lot of feedback today. Try again tomorrow."})");
  EXPECT_EQ(wire::to_json_text(FeedbackState::unavailable()),
            R"({"state":"refused","reason":"unavailable",)"
            R"("message":"Feedback can't be sent right now. Try again in a while."})");
}

// Words match by exact case and there is no fallback value, so "Bug" is an error that lists the
// accepted words. The number 1 is refused for its type instead.
TEST(FeedbackKind, ReadsItsTwoWords) {
  kestrun::testing::expect_reads<FeedbackKind>({
      {R"("bug")", R"("bug")"},
      {R"("feedback")", R"("feedback")"},
      {R"("Bug")", "unknown variant `Bug`, expected `feedback` or `bug`"},
      {"1", "invalid type: integer `1`, expected string or map"},
  });
}

}  // namespace
}  // namespace kestrun::client
