// The status, signing out, the session request and the download link,
// against the services stand-in.
#include "kestrun/client/online/identity_commands.hpp"

#include <gtest/gtest.h>

#include "kestrun/testing/jwt.hpp"
#include "session_testing.hpp"

namespace kestrun::client {
namespace {

using testing::SessionFixture;

class IdentityCommands : public SessionFixture {
 protected:
  // Drives one session request to its end. The two follow-ups only add their name to `calls`,
  // which shows whether they were started and in what order.
  AccessView session() {
    return drive(open_session(*state, SessionStarts{[this] { calls.push_back("upload"); },
                                                    [this] { calls.push_back("deletes"); }}));
  }
  // Gives "null" on success and the error text otherwise, so both outcomes can be compared as
  // text. The opener passed here succeeds each time it is called, so an error comes from the
  // command itself.
  std::string download() {
    auto opened = open_download(*state, [this](const std::string& address) -> expected<void, std::string> {
      opened_addresses.push_back(address);
      return {};
    });
    return opened ? "null" : opened.error();
  }

  // This list and the one below grow through a whole test and are not cleared between requests.
  std::vector<std::string> calls;
  std::vector<std::string> opened_addresses;
};

TEST_F(IdentityCommands, StatusAndSignOut) {
  EXPECT_EQ(view_json(drive(identity_status(*state))), R"({"state":"signed_out"})");
  store->kept = identity::Wire{"u1", "rt-secret-1", clock.wall_now()};
  secrets = {"rt-secret-1"};
  EXPECT_EQ(view_json(drive(identity_status(*state))), R"({"state":"signed_in","alias":"rider-u1"})");
  // With the store refusing, signing out must report the store's own error and leave the sign-in
  // kept, not claim to be signed out.
  store->fail = identity::SessionStoreError::denied("locked");
  EXPECT_EQ(view_json(drive(end_sign_in(*state))), "error: " + store->fail->text());
  EXPECT_TRUE(store->kept.has_value());
  store->fail.reset();
  EXPECT_EQ(view_json(drive(end_sign_in(*state))), R"({"state":"signed_out"})");
  EXPECT_FALSE(store->kept.has_value());
  // The commands give back every share of the store they took: a share
  // released twice freed the store while the state still used it.
  EXPECT_EQ(store.use_count(), 2);

  // The store that keeps nothing signs out all the same.
  make_state(std::make_shared<identity::UnavailableSessionStore>());
  EXPECT_EQ(view_json(drive(end_sign_in(*state))), R"({"state":"signed_out"})");
}

TEST_F(IdentityCommands, SigningOutDropsTheCachedToken) {
  keep_sign_in("u1");
  ASSERT_TRUE(std::holds_alternative<AccessAdmitted>(session()));
  // Counted after the first session, which may itself have fetched a token, so only later renewals
  // are measured.
  const std::size_t renewals = requests_to("/oauth/token");
  drive(end_sign_in(*state));
  ASSERT_EQ(store.use_count(), 2);  // still the state's store, not one freed under it
  // Signing out emptied the store, so a sign-in is put back by hand. If the old token were still
  // cached, the next session would succeed without a renewal.
  store->kept = identity::Wire{"u1", secrets[0], clock.wall_now()};
  ASSERT_TRUE(std::holds_alternative<AccessAdmitted>(session()));
  EXPECT_EQ(requests_to("/oauth/token"), renewals + 1);  // renewed, not taken from the cache
}

TEST_F(IdentityCommands, NothingKeptAsksTheRiderToSignInAndSendsNothing) {
  EXPECT_EQ(wire::to_json_text(session()), R"({"state":"sign_in"})");
  // Asking the rider to sign in is decided before the directory is contacted.
  EXPECT_EQ(requests_to("/v1/session"), 0u);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(download(), "There is no download to open.");
}

TEST_F(IdentityCommands, AnAdmittedSessionStartsItsFollowUpsAndClearsTheLink) {
  keep_sign_in("u1");
  // The refusal's address is shown in the view and also kept in the state, where open_download()
  // finds it.
  answer("session", 403,
         R"({"error":{"reason":"build_too_old","message":"update"},"client_download_url":"https://dl.example/new"})");
  EXPECT_EQ(wire::to_json_text(session()),
            R"({"state":"refused","reason":"build_too_old","message":"update","client_download_url":"https://dl.example/new"})");
  // A refused session starts neither follow-up.
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(download(), "null");
  EXPECT_EQ(download(), "null");  // the link stays
  EXPECT_EQ(opened_addresses, (std::vector<std::string>{"https://dl.example/new", "https://dl.example/new"}));

  answer("session", 200,
         R"({"ticket":"t","client_download_url":"","roads":[{"id":"r1","name":"Coast","host":"127.0.0.1","port":5}],)"
         R"("profile":{"given_name":"A","family_name":"B","country":"FR"}})");
  auto view = session();
  ASSERT_TRUE(std::holds_alternative<AccessAdmitted>(view)) << wire::to_json_text(view);
  const auto& admitted = std::get<AccessAdmitted>(view);
  // The view passes on only the id and name of a road; the host and port in the answer stay out of
  // it.
  EXPECT_EQ(admitted.roads, (std::vector<RoadChoice>{{"r1", "Coast"}}));
  EXPECT_TRUE(admitted.profile.has_value());
  // The profile in this answer says "A" and "B", so a hint taken from the profile instead of the
  // token would fail here.
  EXPECT_EQ(admitted.name_hint, (NameHint{"Test", "Rider"}));  // from the stand-in's token
  EXPECT_EQ(calls, (std::vector<std::string>{"upload", "deletes"}));
  // The admitted session has removed the link that the earlier refusal left.
  EXPECT_EQ(download(), "There is no download to open.");
}

TEST_F(IdentityCommands, DownloadLinksThatAreNotHttpsAreNotOpened) {
  keep_sign_in("u1");
  struct Case {
    std::string refusal;
    std::string answer;
  };
  // The prefix check is exact about case. A refusal that brought no address still ends in the
  // https message, with nothing before it, and not in the "no download" answer given when no
  // refusal came before.
  const std::vector<Case> cases = {
      {R"({"error":{"reason":"build_too_old"},"client_download_url":"http://x"})",
       "http://x is not an https address, so it is not opened."},
      {R"({"error":{"reason":"build_too_old"}})", " is not an https address, so it is not opened."},
      {R"({"error":{"reason":"build_too_old"},"client_download_url":"HTTPS://x"})",
       "HTTPS://x is not an https address, so it is not opened."},
  };
  for (const auto& c : cases) {
    // The answer has to be scripted before session() is called, as that request is what puts the
    // new link in the state.
    answer("session", 403, c.refusal);
    EXPECT_TRUE(std::holds_alternative<AccessRefused>(session()));
    EXPECT_EQ(download(), c.answer);
  }
  EXPECT_TRUE(opened_addresses.empty());
  // The opener's own failure is answered as it is.
  answer("session", 403, R"({"error":{"reason":"build_too_old"},"client_download_url":"https://d"})");
  session();
  // Called directly with an opener that fails, which the one in download() does not do.
  auto failed = open_download(*state, [](const std::string&) -> expected<void, std::string> {
    return unexpected(std::string("xdg-open: No such file or directory"));
  });
  EXPECT_EQ(failed.error(), "xdg-open: No such file or directory");
}

TEST_F(IdentityCommands, TheOtherOutcomesAndTheNameHint) {
  keep_sign_in("u1");
  // A 401 asks the rider to sign in even though a sign-in is kept, unlike the 503 below, which is
  // reported as unreachable.
  answer("session", 401, R"({"error":{"reason":"not_signed_in"}})");
  EXPECT_EQ(wire::to_json_text(session()), R"({"state":"sign_in"})");
  answer("session", 503, R"({"error":{"reason":"unavailable","message":"maintenance"}})");
  auto unreachable = session();
  ASSERT_TRUE(std::holds_alternative<AccessUnreachable>(unreachable));
  EXPECT_FALSE(std::get<AccessUnreachable>(unreachable).message.empty());
  EXPECT_TRUE(calls.empty());

  // Names read from the token the session request carried.
  state->set_rider_names(identity::RiderNames{"Aa", "Bb"});
  // The view is built without a request, from a Granted that holds nothing, so the hint can only
  // come from the names set in the state.
  auto admitted = session_view(*state, Granted{});
  EXPECT_EQ(std::get<AccessAdmitted>(admitted).name_hint, (NameHint{"Aa", "Bb"}));
  // This account's token has blank given and family names and only a whole name, "Aa Bb", which
  // has to be split into "Aa" and "Bb".
  auto tokens = wire::parse_value(standin().control("POST", "/tokens", R"({"account":"u2","given_name":"","family_name":"","name":"Aa Bb"})").body);
  store->kept = identity::Wire{"u2", tokens->find("refresh_token")->as_string(), clock.wall_now()};
  secrets.push_back(store->kept->refresh_token);
  // The old state holds the names set above, and those are the very ones expected here. Only a
  // fresh state shows that the hint was read from the new account's token.
  state = nullptr;
  make_state(store);
  auto hinted = session();
  ASSERT_TRUE(std::holds_alternative<AccessAdmitted>(hinted)) << wire::to_json_text(hinted);
  EXPECT_EQ(std::get<AccessAdmitted>(hinted).name_hint, (NameHint{"Aa", "Bb"}));
}

}  // namespace
}  // namespace kestrun::client
