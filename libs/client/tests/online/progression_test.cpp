// progress_status against the directory stand-in: the view built from each
// scripted progress reply, and every failure hidden.
#include "kestrun/client/online/progression.hpp"

#include <gtest/gtest.h>

#include <string>

#include "directory_testing.hpp"
#include "kestrun/wire/record.hpp"

namespace kestrun::client {
namespace {

constexpr char HIDDEN[] = R"({"state":"hidden"})";

class ProgressStatus : public testing::DirectoryFixture {
 protected:
  std::string status() { return wire::to_json_text(run(progress_status(link()))); }
  std::size_t progress_requests() {
    std::size_t n = 0;
    for (const auto& request : requests()) n += request.find("path")->as_string() == "/v1/progress" ? 1 : 0;
    return n;
  }
};

TEST_F(ProgressStatus, TheViewFollowsTheDirectorysLevel) {
  // The shares fit levels that start at 500 * L * (L - 1) XP. Level 2 starts at 1000 and level 3
  // at 3000, so 1500 XP is 500 of 2000, or 0.25. Without xp_to_next the share is 1.0. The set mark
  // does not follow list order: "legend" wins from second place, "pro" from first.
  const struct {
    const char* reply;
    const char* view;
  } cases[] = {
      {R"({"xp":1200500,"rider_level":49,"xp_to_next":24500,"cols":320,"owned":[],"sets":["club","legend","pro"]})",
       R"({"state":"shown","rider_level":49,"xp_to_next":24500,"cols":320,"fraction":0.5,"set_mark":"legend"})"},
      // XP below the level's threshold is no negative share.
      {R"({"xp":500,"rider_level":3,"xp_to_next":2500,"cols":0,"owned":[]})",
       R"({"state":"shown","rider_level":3,"xp_to_next":2500,"cols":0,"fraction":0.0,"set_mark":null})"},
      {R"({"xp":1225000,"rider_level":50,"cols":7,"owned":[],"sets":["pro","gold"]})",
       R"({"state":"shown","rider_level":50,"xp_to_next":null,"cols":7,"fraction":1.0,"set_mark":"pro"})"},
      {R"({"xp":0,"rider_level":0,"cols":0,"owned":[]})",
       R"({"state":"shown","rider_level":0,"xp_to_next":null,"cols":0,"fraction":1.0,"set_mark":null})"},
      // Past the next level's threshold the directory's level still counts.
      {R"({"xp":5000,"rider_level":2,"xp_to_next":0,"cols":0,"owned":[],"sets":[]})",
       R"({"state":"shown","rider_level":2,"xp_to_next":0,"cols":0,"fraction":1.0,"set_mark":null})"},
      {R"({"xp":1500,"rider_level":2,"xp_to_next":1500,"cols":12,"owned":["a"],"sets":["stock"]})",
       R"({"state":"shown","rider_level":2,"xp_to_next":1500,"cols":12,"fraction":0.25,"set_mark":"stock"})"},
      {R"({"xp":0,"rider_level":200,"cols":0,"owned":[]})",
       R"({"state":"shown","rider_level":200,"xp_to_next":null,"cols":0,"fraction":1.0,"set_mark":null})"},
  };
  for (const auto& c : cases) {
    answer("progress", 200, c.reply);
    EXPECT_EQ(status(), c.view) << c.reply;
  }
  // Unscripted, the stand-in's new rider.
  EXPECT_EQ(status(),
            R"({"state":"shown","rider_level":1,"xp_to_next":1000,"cols":0,"fraction":0.0,"set_mark":null})");
}

TEST_F(ProgressStatus, EveryFailureIsHidden) {
  // A 200 reply is hidden too when a field is missing, negative, out of range or of the wrong
  // type. Level 256 fails here, while level 200 is shown in the test above.
  const struct {
    int status;
    const char* reply;
  } cases[] = {
      {200, R"({"xp":0,"rider_level":1,"owned":[]})"},
      {200, R"({"xp":0,"rider_level":1,"cols":-1,"owned":[]})"},
      {200, R"({"xp":0,"rider_level":256,"cols":0,"owned":[]})"},
      {200, R"({"xp":0,"rider_level":1,"cols":0,"owned":[],"sets":"pro"})"},
      {200, "not json"},
      {403, R"({"error":{"reason":"banned","message":"No."}})"},
      {500, "{}"},
      {401, R"({"error":{"reason":"not_signed_in"}})"},
  };
  for (const auto& c : cases) {
    answer("progress", c.status, c.reply);
    EXPECT_EQ(status(), HIDDEN) << c.status << " " << c.reply;
  }
  EXPECT_EQ(progress_requests(), std::size(cases));

  standin().stop();
  EXPECT_EQ(status(), HIDDEN);
}

TEST_F(ProgressStatus, SignedOutAsksNothing) {
  // The identity now fails before a request can be made, so the view is hidden with nothing sent.
  identity.failure = DirectoryError::sign_in();
  EXPECT_EQ(status(), HIDDEN);
  EXPECT_EQ(progress_requests(), 0u);
}

}  // namespace
}  // namespace kestrun::client
