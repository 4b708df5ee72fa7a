// What the stand-in keeps across starts (--keep): the accounts and refresh
// tokens written and read back, a second run renewing a first run's sign-in,
// and kept files that do not read refused in its words, left as they are.
#include "services/keep.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kestrun/testing/temp_dir.hpp"
#include "kestrun/wire/text.hpp"
#include "kestrun/wire/write.hpp"
#include "services/services.hpp"

namespace kestrun::services {
namespace {

using wire::Value;

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_all(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

State with_a_rider() {
  State state;
  Account& account = state.account("u1");
  account.names = Names{"Ana", "Łaska", "Ana Łaska"};
  account.rides["r-1"] = StoredRide{wire::parse_value(R"({"name":"Demo Hill","duration_s":33})").value(), 1797518101};
  account.numbers = wire::parse_value(R"({"ftp_w":240})").value();
  account.goal = HeldGoal{Value("ftp"), wire::parse_value(R"({"days":3})").value(), 17};
  account.profile = wire::parse_value(R"({"given_name":"Ana","country":"DE"})").value();
  account.handle = "ana";
  account.owned = {"cap-red", "socks-blue"};
  state.account("u2");
  state.refresh_tokens["t-1"] = IssuedRefresh{"u1", "dovozudiDesktop1"};
  state.invites["inv-9"] = "u1";
  return state;
}

TEST(Keep, WhatIsWrittenReadsBackTheSame) {
  kestrun::testing::TempDir dir{"keep"};
  const auto path = dir.path() / "kept.json";
  const State first = with_a_rider();
  ASSERT_TRUE(save_kept(first, path));
  State second;
  second.signin_sub = "other";
  ASSERT_TRUE(load_kept(second, path));
  EXPECT_EQ(wire::to_json_text(kept_value(second)), wire::to_json_text(kept_value(first)));
  EXPECT_EQ(second.accounts.at("u1").names.family_name, "Łaska");
  EXPECT_EQ(second.accounts.at("u1").goal->answered_at, 17);
  EXPECT_FALSE(second.accounts.at("u2").goal.has_value());
  EXPECT_EQ(second.signin_sub, "other") << "only the kept parts are taken";

  State none;
  EXPECT_TRUE(load_kept(none, dir.path() / "missing.json")) << "no file yet is an empty keep";
  EXPECT_TRUE(none.accounts.empty());
}

TEST(Keep, AFileThatDoesNotReadIsRefusedAndLeftAsItIs) {
  kestrun::testing::TempDir dir{"keep"};
  const auto path = dir.path() / "kept.json";
  const struct {
    const char* text;
    const char* says;
  } cases[] = {
      {"{\"format_version\":1,", "does not read"},
      {R"({"format_version":2,"accounts":{}})", "is not of format_version 1"},
      {R"({"format_version":1,"accounts":[],"refresh_tokens":{},"invites":{}})",
       "the kept state.accounts is missing or of the wrong kind"},
      {R"({"format_version":1,"accounts":{"u1":{"rides":{},"numbers":{},"goal":null,"profile":null,"handle":null,"owned":[]}},"refresh_tokens":{},"invites":{}})",
       "the kept account \"u1\".names is missing or of the wrong kind"},
      {R"({"format_version":1,"accounts":{"u1":{"names":{"given_name":"A","family_name":"B","name":"A B"},"rides":{},"numbers":{},"goal":7,"profile":null,"handle":null,"owned":[]}},"refresh_tokens":{},"invites":{}})",
       "the kept account \"u1\".goal is neither an object nor null"},
      {R"({"format_version":1,"accounts":{"u1":{"names":{"given_name":"A","family_name":"B","name":"A B"},"rides":{},"numbers":{},"goal":null,"profile":null,"handle":null,"owned":[1]}},"refresh_tokens":{},"invites":{}})",
       "the kept account \"u1\".owned holds something other than a text"},
      {R"({"format_version":1,"accounts":{},"refresh_tokens":{"t":{"sub":"u1"}},"invites":{}})",
       "a kept refresh token.client_id is missing or of the wrong kind"},
      {R"({"format_version":1,"accounts":{},"refresh_tokens":{},"invites":{"i":3}})",
       "the kept invite \"i\" names no account"},
  };
  for (const auto& c : cases) {
    write_all(path, c.text);
    State state = with_a_rider();
    const std::string before = wire::to_json_text(kept_value(state));
    auto loaded = load_kept(state, path);
    ASSERT_FALSE(loaded) << c.text;
    EXPECT_NE(loaded.error().find(c.says), std::string::npos) << loaded.error();
    EXPECT_NE(loaded.error().find(path.string()), std::string::npos) << loaded.error();
    EXPECT_EQ(wire::to_json_text(kept_value(state)), before) << "the state is left as it was: " << c.text;
    EXPECT_EQ(read_all(path), c.text) << "the file is left as it was";
  }
}

// A second run of the stand-in renews the sign-in a first run issued, and
// keeps what it has after its own requests.
TEST(Keep, ASecondRunRenewsTheFirstRunsSignIn) {
  kestrun::testing::TempDir dir{"keep"};
  const auto path = dir.path() / "kept.json";
  ASSERT_TRUE(save_kept(with_a_rider(), path));

  Services second(Config{});
  ASSERT_TRUE(second.keep_in(path));
  Incoming renew{"POST", "/oauth/token", "", {{"Content-Type", "application/x-www-form-urlencoded"}},
                 "grant_type=refresh_token&refresh_token=t-1&client_id=dovozudiDesktop1"};
  const Reply reply = second.serve(Service::signin, renew);
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_NE(reply.body.find("\"refresh_token\":\"t-1\""), std::string::npos) << reply.body;

  State reread;
  ASSERT_TRUE(load_kept(reread, path));
  EXPECT_EQ(reread.refresh_tokens.count("t-1"), 1U);
  EXPECT_EQ(reread.accounts.at("u1").rides.count("r-1"), 1U);

  write_all(path, "not json");
  Services third(Config{});
  EXPECT_FALSE(third.keep_in(path));
  EXPECT_EQ(read_all(path), "not json");
}

}  // namespace
}  // namespace kestrun::services
