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
#include "services/codec.hpp"
#include "services/services.hpp"
#include "services/tls_files.hpp"

namespace kestrun::services {
namespace {

using wire::Value;

// Reads in binary so that the bytes come back unchanged on every platform. A file that cannot be
// opened gives an empty text.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces what the file held. The stream is a temporary that closes at the end of the statement,
// so the text is on its way to disk before the next line reads it.
void write_all(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A state with values that are easy to tell apart in many of its members, used as the thing to
// save and as the thing a refused load must not touch. u2 is left bare to cover an account without
// optional members.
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
  account.route_maker = true;
  Route route;
  route.id = "r-5";
  route.name = "Hill";
  route.recipe = wire::parse_value(R"({"name":"Hill","keep":[]})").value();
  route.created_at = 1797518000;
  UploadPart part;
  // The numbers agree with each other: 5 bytes in pieces of 4 make 2 pieces, and with only piece 1
  // stored, 4 of 5 bytes give the fraction 0.8 set below.
  part.bytes = 5;
  part.sha256 = "ab";
  part.pieces = 2;
  // The length 4 is given because the text ends in a null byte. Without it the string would stop
  // at "abc", and the test would not notice a null byte lost on the way.
  part.stored = {{1, std::string("abc\0", 4)}};
  route.parts = {part};
  route.piece_bytes = 4;
  route.piece_key = "k";
  route.now = RouteState{wire::parse_value(R"({"is":"uploading","fraction":0.8})").value()};
  // States still to come are kept too, so that a route goes on along its path after a restart.
  route.ahead = {RouteState{wire::parse_value(R"({"is":"checking_the_video"})").value()}};
  route.since_ms = 1797518000123;
  route.video_url = "https://127.0.0.1:1/x.m3u8";
  account.routes.emplace("r-5", route);
  account.xp = 1150;
  account.cols = 266;
  // Asking for an account that does not exist creates it, which is all that is needed here.
  state.account("u2");
  state.refresh_tokens["t-1"] = IssuedRefresh{"u1", "dovozudiDesktop1"};
  // 3600 seconds after the route's created_at. The expiry is kept as a point in time, not as a
  // remaining span.
  state.id_tokens["i-1"] = IssuedIdToken{"u1", 1797521600};
  // Fits the id r-5 above, as the count is what the next route's number is taken from.
  state.route_count = 5;
  state.invites["inv-9"] = "u1";
  return state;
}

TEST(Keep, WhatIsWrittenReadsBackTheSame) {
  kestrun::testing::TempDir dir{"keep"};
  const auto path = dir.path() / "kept.json";
  const State first = with_a_rider();
  ASSERT_TRUE(save_kept(first, path));
  State second;
  // Not one of the kept parts, so it must still be "other" after the load, which shows that the
  // state is filled in and not replaced as a whole.
  second.signin_sub = "other";
  ASSERT_TRUE(load_kept(second, path));
  // Comparing the written form of both states covers every kept member at once. The checks below
  // look at single values, so that a member lost both times in kept_value would still show.
  EXPECT_EQ(wire::to_json_text(kept_value(second)), wire::to_json_text(kept_value(first)));
  EXPECT_EQ(second.accounts.at("u1").names.family_name, "Łaska");
  EXPECT_EQ(second.accounts.at("u1").goal->answered_at, 17);
  // A goal that was never set comes back as not set, not as an empty one.
  EXPECT_FALSE(second.accounts.at("u2").goal.has_value());
  EXPECT_EQ(second.accounts.at("u1").routes.at("r-5").parts.at(0).stored.at(1), std::string("abc\0", 4))
      << "a piece's bytes, from its own file";
  EXPECT_EQ(second.id_tokens.at("i-1").exp, 1797521600);
  EXPECT_EQ(second.accounts.at("u1").xp, 1150u);
  EXPECT_EQ(second.accounts.at("u1").cols, 266u);
  EXPECT_EQ(second.signin_sub, "other") << "only the kept parts are taken";

  State none;
  // The first start with a new keep has nothing to read, so a missing file counts as success and
  // only an unreadable one is refused.
  EXPECT_TRUE(load_kept(none, dir.path() / "missing.json")) << "no file yet is an empty keep";
  EXPECT_TRUE(none.accounts.empty());
}

TEST(Keep, AFileThatDoesNotReadIsRefusedAndLeftAsItIs) {
  kestrun::testing::TempDir dir{"keep"};
  const auto path = dir.path() / "kept.json";
  // Each text has one defect, and the later ones are complete up to the member they test, so the
  // load gets as far as that check. The whole-number rule is tried with a negative number, -5, and
  // with a text, "9".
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
      {R"({"format_version":1,"accounts":{"u1":{"names":{"given_name":"A","family_name":"B","name":"A B"},"rides":{},"numbers":{},"goal":null,"profile":null,"handle":null,"owned":[],"xp":-5}},"refresh_tokens":{},"invites":{}})",
       "the kept account \"u1\".xp is not a whole number of at least 0"},
      {R"({"format_version":1,"accounts":{"u1":{"names":{"given_name":"A","family_name":"B","name":"A B"},"rides":{},"numbers":{},"goal":null,"profile":null,"handle":null,"owned":[],"cols":"9"}},"refresh_tokens":{},"invites":{}})",
       "the kept account \"u1\".cols is not a whole number of at least 0"},
      {R"({"format_version":1,"accounts":{},"refresh_tokens":{"t":{"sub":"u1"}},"invites":{}})",
       "a kept refresh token.client_id is missing or of the wrong kind"},
      {R"({"format_version":1,"accounts":{},"refresh_tokens":{},"invites":{"i":3}})",
       "the kept invite \"i\" names no account"},
  };
  for (const auto& c : cases) {
    write_all(path, c.text);
    // Starts from a filled state, not an empty one, so that a load which stored some members
    // before it met the defect would be seen.
    State state = with_a_rider();
    const std::string before = wire::to_json_text(kept_value(state));
    auto loaded = load_kept(state, path);
    ASSERT_FALSE(loaded) << c.text;
    EXPECT_NE(loaded.error().find(c.says), std::string::npos) << loaded.error();
    EXPECT_NE(loaded.error().find(path.string()), std::string::npos) << loaded.error();
    EXPECT_EQ(wire::to_json_text(kept_value(state)), before) << "the state is left as it was: " << c.text;
    // A refused keep must not be overwritten, since it may be the only copy of the accounts.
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
  // Reads the file and from then on writes the state back to it after requests, which the reread
  // below relies on.
  ASSERT_TRUE(second.keep_in(path));
  // t-1 and its client id are those that with_a_rider put into the keep. This run has never issued
  // a token itself.
  Incoming renew{"POST", "/oauth/token", "", {{"Content-Type", "application/x-www-form-urlencoded"}},
                 "grant_type=refresh_token&refresh_token=t-1&client_id=dovozudiDesktop1"};
  const Reply reply = second.serve(Service::signin, renew);
  EXPECT_EQ(reply.status, 200) << reply.body;
  // The renewal returns the same refresh token and not a fresh one, so the client's stored sign-in
  // stays usable in later runs as well.
  EXPECT_NE(reply.body.find("\"refresh_token\":\"t-1\""), std::string::npos) << reply.body;

  // Read from disk and not from the running service, so this checks what the request left in the
  // file: the token and the rides must both still be there.
  State reread;
  ASSERT_TRUE(load_kept(reread, path));
  EXPECT_EQ(reread.refresh_tokens.count("t-1"), 1U);
  EXPECT_EQ(reread.accounts.at("u1").rides.count("r-1"), 1U);

  // A keep written before XP and cols were kept reads with none; the catalogue is the run's own.
  write_all(path, R"({"format_version":1,"accounts":{"u1":{"names":{"given_name":"A","family_name":"B","name":"A B"},"rides":{},"numbers":{},"goal":null,"profile":null,"handle":null,"owned":["x"]}},"refresh_tokens":{},"invites":{}})");
  State older;
  // The catalogue comes from the configuration and not from the keep. The kept account owns only
  // "x"; the load adds "s" because it is marked as a starter, which gives x, s.
  older.config.starting_catalogue = wire::parse_value(R"([{"id":"x"},{"id":"s","starter":true}])").value();
  ASSERT_TRUE(load_kept(older, path));
  EXPECT_EQ(older.accounts.at("u1").xp, 0u);
  EXPECT_EQ(older.accounts.at("u1").owned, (std::vector<std::string>{"x", "s"})) << "a starter is everyone's";
  EXPECT_EQ(wire::to_json_text(older.accounts.at("u1").catalogue), R"([{"id":"x"},{"id":"s","starter":true}])");

  write_all(path, "not json");
  Services third(Config{});
  // A start on a broken keep reports failure and leaves the text untouched, so it can still be
  // repaired by hand.
  EXPECT_FALSE(third.keep_in(path));
  EXPECT_EQ(read_all(path), "not json");
}

// One stand-in of this process, as a test's client reaches it.
struct InProcess {
  // The services are called directly, without sockets or TLS. Destroying this object and making
  // another on the same keep is therefore enough to play a restart.
  Services services{Config{}};

  // Adds the token and a client version to the operation's own members, so callers pass only what
  // belongs to the operation. own is taken by value because it is changed here.
  Reply post(const std::string& operation, const std::string& token, Value own) {
    own.insert("id_token", Value(token));
    own.insert("client_version", Value("0.17.1"));
    return services.serve(Service::directory, Incoming{"POST", "/v1/" + operation, "",
                                                       {{"Content-Type", "application/json"}}, wire::to_json_text(own)});
  }
  // Expects 200 and returns the parsed body, or a null value if that does not parse.
  Value ok(const std::string& operation, const std::string& token, Value own) {
    const Reply reply = post(operation, token, std::move(own));
    EXPECT_EQ(reply.status, 200) << operation << ": " << reply.body;
    return wire::parse_value(reply.body).value_or(Value());
  }
  Reply control(const std::string& path, const std::string& body) {
    return services.control(Incoming{"POST", path, "", {{"Content-Type", "application/json"}}, body});
  }
  // Splits the address the way a server sees it: path and query apart, without the question mark.
  // The host is dropped, so an address issued by one run can be sent to another.
  Reply put(const std::string& url, const std::string& body) {
    const std::string target = url.substr(url.find("/pieces/"));
    const std::size_t query = target.find('?');
    return services.serve(Service::pieces, Incoming{"PUT", target.substr(0, query), target.substr(query + 1),
                                                    {{"Content-MD5", base64(md5(body))}}, body});
  }
};

// Builds a request body in one expression; nested calls give nested objects.
Value with(std::initializer_list<std::pair<const char*, Value>> members) {
  Value out = Value::object();
  for (const auto& [key, value] : members) out.insert(key, value);
  return out;
}

// Stopped halfway through an upload and started again on what it kept,
// the stand-in knows the route, its pieces, the rider's ID token and its
// state, and the upload goes on to one route; a keep of its pieces that
// lost one is refused in its words.
TEST(Keep, AnUploadCarriesOnAcrossARestart) {
  kestrun::testing::TempDir dir{"keep"};
  const auto path = dir.path() / "kept.json";
  // 300 bytes in pieces of 100: the first two are all 'a', the third is 50 'a' and 50 'b'. The
  // last piece differs, so the part's SHA-256 also depends on the order in which the kept pieces
  // are joined.
  const std::string footage = std::string(250, 'a') + std::string(50, 'b');
  // Token and addresses are declared outside the block because they have to outlive the first run,
  // as they would on a rider's device.
  std::string token;
  Value urls;
  {
    // The block ends the first run before the second opens the same keep, so there are never two
    // services writing one file.
    InProcess first;
    ASSERT_TRUE(first.services.keep_in(path));
    // The account is marked as a route maker before it creates a route.
    ASSERT_EQ(first.control("/account", R"({"account":"u1","route_maker":true})").status, 200);
    ASSERT_EQ(first.control("/settings", R"({"piece_bytes":100,"route_step_ms":600000})").status, 200);
    token = wire::parse_value(first.control("/tokens", R"({"account":"u1"})").body)->find("id_token")->as_string();
    Value::Array parts{with({{"file_name", Value("GX01.MP4")}, {"bytes", Value(footage.size())},
                             {"sha256", Value(hex(sha256(footage)))}})};
    const Value created = first.ok("filmed/create", token,
                                   with({{"name", Value("Hill")}, {"recipe", Value::object()}, {"parts", Value(parts)}}));
    ASSERT_EQ(created.find("route_id")->as_string(), "r-1");
    urls = *first.ok("filmed/upload_urls", token,
                     with({{"route_id", Value("r-1")}, {"part", Value(1)}, {"from", Value(1)}, {"count", Value(3)}}))
                .find("urls");
    // Stops after two of three pieces, which leaves the upload halfway when the block ends.
    for (int i = 0; i < 2; ++i) {
      const std::string url = urls.as_array()[i].find("url")->as_string();
      ASSERT_EQ(first.put(url, footage.substr(i * 100, 100)).status, 200);
    }
  }

  InProcess second;
  // Everything checked below comes from the files, as this object shares nothing with the first.
  ASSERT_TRUE(second.services.keep_in(path));
  // The control port's settings are the run's own.
  ASSERT_EQ(second.control("/settings", R"({"route_step_ms":600000})").status, 200);
  EXPECT_EQ(second.ok("filmed/get", token, with({{"route_id", Value("r-1")}})).find("route")->find("name")->as_string(),
            "Hill")
      << "the first run's ID token still holds";
  // The 409 shows that the second run knows the two kept pieces do not complete the part.
  EXPECT_EQ(second.post("filmed/part_uploaded", token, with({{"route_id", Value("r-1")}, {"part", Value(1)}})).status, 409)
      << "one piece short";
  // Piece 3, bytes 200 to 299, goes to the address from the first run. piece_bytes was not set
  // again here, so the length of 100 comes from the kept route.
  ASSERT_EQ(second.put(urls.as_array()[2].find("url")->as_string(), footage.substr(200)).status, 200)
      << "the first run's piece address still holds";
  EXPECT_EQ(second.post("filmed/part_uploaded", token, with({{"route_id", Value("r-1")}, {"part", Value(1)}})).status, 200)
      << "the kept pieces make the part's SHA-256";
  // One step of the length set above. Without setting it again the forward move would not be sure
  // to match this run's step.
  ASSERT_EQ(second.control("/clock", R"({"forward_ms":600000})").status, 200);
  const Value listed = second.ok("filmed/list", token, Value::object());
  ASSERT_EQ(listed.find("routes")->as_array().size(), 1u);
  EXPECT_EQ(wire::to_json_text(*listed.find("routes")->as_array()[0].find("status")), R"({"is":"checking_the_video"})");
  // The number goes on from the kept count, so the new route is r-2 and does not collide with the
  // kept r-1.
  EXPECT_EQ(wire::parse_value(second.post("filmed/create", token,
                                          with({{"name", Value("x")}, {"recipe", Value::object()},
                                                {"parts", Value(Value::Array{with({{"file_name", Value("a")},
                                                                                    {"bytes", Value(1)},
                                                                                    {"sha256", Value("00")}})})}}))
                                    .body)
                ->find("route_id")
                ->as_string(),
            "r-2")
      << "the count of routes goes on";

  std::filesystem::path piece = path;
  // Appends to the file name itself, giving kept.json.pieces beside the keep; the / operator would
  // have made it a child of the file.
  piece += ".pieces";
  // The folders are route, part and piece, so this is piece 2 of part 1 of r-1.
  std::filesystem::remove(piece / "r-1" / "1" / "2");
  State state;
  auto refused = load_kept(state, path);
  ASSERT_FALSE(refused);
  // The message names the very piece that is gone, and the load does not go on with a shorter
  // part.
  EXPECT_NE(refused.error().find("the kept piece " + (piece / "r-1" / "1" / "2").string()), std::string::npos)
      << refused.error();
  EXPECT_TRUE(state.accounts.empty()) << "the state is left as it was";
}

// The certificate authority kept beside the keep is the one every later
// start serves with, whatever its state folder.
TEST(Keep, TheCertificateAuthorityOutlivesTheStart) {
  kestrun::testing::TempDir dir{"keep"};
  // Two different state folders share one folder for the kept files. The first call finds it empty
  // and has to create the authority, the second must take what is there.
  auto first = tls_files_kept_in(dir.path() / "state-1", dir.path() / "kept.json.tls");
  ASSERT_TRUE(first) << first.error();
  auto second = tls_files_kept_in(dir.path() / "state-2", dir.path() / "kept.json.tls");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(read_all(second->ca), read_all(first->ca));
  EXPECT_EQ(read_all(second->key), read_all(first->key));
  // The key may be read and written by its owner only, 0600. The mask leaves out special bits,
  // which are not part of this check.
  EXPECT_EQ(std::filesystem::status(second->key).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Minted anew for its own folder, this authority differs from the kept one. It shows that the
  // equality above comes from keeping the files and not from minting that gives the same result
  // each time.
  auto minted = mint_tls_files(dir.path() / "state-3");
  ASSERT_TRUE(minted);
  EXPECT_NE(read_all(minted->ca), read_all(first->ca)) << "without a keep, a new one";
}

}  // namespace
}  // namespace kestrun::services
