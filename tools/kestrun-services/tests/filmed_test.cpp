// Filmed routes at the directory: creating an upload, its pieces at the
// piece host, the parts' confirmation, and each route's states as the
// route clock and the actions move it.
#include <limits>
#include <thread>

#include "kestrun/testing/child_process.hpp"
#include "kestrun/testing/paths.hpp"
#include "kestrun/testing/temp_dir.hpp"
#include "services/codec.hpp"
#include "services_testing.hpp"

namespace kestrun::services::testing {
namespace {

// Takes the pairs by initializer list so that a nested request body can be written in one
// expression. An empty list gives an empty object, not null.
Value filmed_with(std::initializer_list<std::pair<const char*, Value>> members) {
  Value out = Value::object();
  for (const auto& [key, value] : members) out.insert(key, value);
  return out;
}

// The error.reason of a refusal, or an empty text when the body is no object or has no error
// member. A test that expects a reason therefore also fails on a request that succeeded.
std::string reason_of(const Answer& answer) {
  const Value refusal = json(answer.body);
  const Value* error = refusal.is_object() ? refusal.find("error") : nullptr;
  return error != nullptr ? text_of(*error, "reason") : std::string();
}

// Bytes that differ piece by piece.
std::string footage(std::size_t size, char seed) {
  // The byte at i is seed + (i * 7) % 251, so with seed 'a' byte 1 is 'h'. 251 is prime, so the
  // pattern repeats only every 251 bytes, and 100-byte pieces start at different points of it:
  // offsets 0, 100 and 200 add 0, 198 and 145. A piece stored under the wrong number would change
  // the part's digest.
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 7 % 251);
  return bytes;
}

class Filmed : public kestrun::testing::ServicesFixture {
 protected:
  static constexpr std::uint64_t kPiece = 100;

  void SetUp() override {
    // The base fixture comes first: the token and the settings below both need standin().
    ServicesFixture::SetUp();
    token_ = id_token_for(standin(), "u1");
    // A step far longer than any test, so that only the clock put forward moves a route.
    control_ok(standin(), "/settings",
               R"({"piece_bytes":100,"limit_bytes":900000,"queue_wait_s":42,"route_step_ms":600000})");
  }

  // The route clock put forward by `steps` steps.
  void step(int steps = 1) {
    // 600000 is the route_step_ms from SetUp, so one step is exactly one state's length. A change
    // to either number has to be made to both.
    control_ok(standin(), "/clock", R"({"forward_ms":)" + std::to_string(600000 * steps) + "}");
  }

  // Sends the operation as u1 and returns the answer whatever its status, for tests that look at
  // refusals. Use post_ok where the call has to succeed.
  Answer post(const std::string& operation, Value own = Value::object()) {
    return directory_post(standin(), operation, token_, std::move(own));
  }
  Value post_ok(const std::string& operation, Value own = Value::object()) {
    const Answer answer = post(operation, std::move(own));
    // EXPECT rather than ASSERT, because a fatal assertion cannot stand in a function that returns
    // a value. The test goes on after a failure here, and the message names the operation.
    EXPECT_EQ(answer.status, 200) << operation << ": " << answer.body;
    return json(answer.body);
  }

  // filmed/create for parts with these bytes; their SHA-256 unless given.
  Value create(const std::vector<std::string>& parts, std::vector<std::string> digests = {}) {
    // Digests match parts by position, and a part without one gets its true SHA-256. Passing a
    // single digest for two parts would misdeclare the first and leave the second right.
    Value::Array files;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const std::string digest = i < digests.size() ? digests[i] : hex(sha256(parts[i]));
      files.push_back(filmed_with({{"file_name", Value("GX0" + std::to_string(i + 1) + ".MP4")},
                            {"bytes", Value(parts[i].size())},
                            {"sha256", Value(digest)}}));
    }
    return post_ok("filmed/create", filmed_with({{"name", Value("Hill")},
                                          {"recipe", filmed_with({{"name", Value("Hill")}})},
                                          {"parts", Value(std::move(files))}}));
  }

  // Parts and pieces are both numbered from 1, and count is an upper limit: the reply may list
  // fewer pieces when the part ends sooner.
  Value urls(const std::string& route, std::uint64_t part, std::uint64_t from, std::uint64_t count) {
    return post_ok("filmed/upload_urls", filmed_with({{"route_id", Value(route)}, {"part", Value(part)},
                                               {"from", Value(from)}, {"count", Value(count)}}));
  }

  // Cuts out the piece that the URL was issued for, so part_bytes must be the whole part, not the
  // piece. Piece 70 of 6950 bytes starts at 69 * 100 = 6900 and takes the 50 bytes the URL entry
  // states. Content-MD5 carries the raw digest in base64, not in hex.
  Answer put_piece(const Value& url, const std::string& part_bytes) {
    const std::uint64_t number = url.find("number")->as_u64();
    const std::string body = part_bytes.substr((number - 1) * kPiece, url.find("bytes")->as_u64());
    return https_put(text_of(url, "url"), standin().ca_file(), body, {{"Content-MD5", base64(md5(body))}});
  }

  // Every piece of a part, asked 32 at a time as the uploader asks.
  void upload_part(const std::string& route, std::uint64_t part, const std::string& bytes) {
    // Rounds up so that a short last piece counts: (6950 + 99) / 100 = 70. The batches then start
    // at 1, 33 and 65, and the last one asks past the end, which the directory cuts to the part.
    // An empty part has 0 pieces and sends nothing.
    const std::uint64_t pieces = (bytes.size() + kPiece - 1) / kPiece;
    for (std::uint64_t from = 1; from <= pieces; from += 32) {
      const Value batch = urls(route, part, from, 32);
      for (const Value& url : batch.find("urls")->as_array()) {
        EXPECT_EQ(put_piece(url, bytes).status, 200);
      }
    }
  }

  // Returns the raw answer, since tests use it both for the confirmation and for the refusals
  // part_incomplete and part_digest_mismatch.
  Answer part_uploaded(const std::string& route, std::uint64_t part) {
    return post("filmed/part_uploaded", filmed_with({{"route_id", Value(route)}, {"part", Value(part)}}));
  }

  // Follows route, status, is without checking for null, so it takes only replies that carry a
  // route, never a refusal.
  std::string status_of(const Value& reply) {
    return text_of(*reply.find("route")->find("status"), "is");
  }
  // Asks the directory afresh each time. Reading does not move a route, so a test may call it as
  // often as it likes between steps.
  std::string read(const std::string& route) { return status_of(post_ok("filmed/get", filmed_with({{"route_id", Value(route)}}))); }
  // For the actions that need nothing but the route's id: process, stop and submit.
  Answer act(const std::string& action, const std::string& route) {
    return post("filmed/" + action, filmed_with({{"route_id", Value(route)}}));
  }

  // A route of one part of one piece, uploaded and confirmed.
  std::string uploaded_route(char seed) {
    // 60 bytes are less than one piece of 100, so a single put and a single confirmation finish
    // the upload. Each route in a test needs its own seed; with equal bytes the account would
    // already hold the part and create would answer it as reused. The route returned still reads
    // as uploading until the clock moves.
    const std::string bytes = footage(60, seed);
    const std::string route = text_of(create({bytes}), "route_id");
    upload_part(route, 1, bytes);
    EXPECT_EQ(part_uploaded(route, 1).status, 200);
    return route;
  }

  // The ID token of account u1, set in SetUp and sent by post with every request.
  std::string token_;
};

TEST_F(Filmed, CreateCountsThePiecesAndTheUrlsStayWithinThePart) {
  const std::string first = footage(6950, 'a'), second = footage(300, 'b');
  const Value created = create({first, second});
  // 6950 bytes make 70 pieces and 300 bytes make 3. The whole text is compared, so an added or
  // renamed member fails here too.
  EXPECT_EQ(wire::to_json_text(created),
            R"({"parts":[{"part":1,"pieces":70,"reused":false},{"part":2,"pieces":3,"reused":false}],)"
            R"("piece_bytes":100,"route_id":"r-1"})");
  // Asks for pieces 65 to 96 of a part that ends at 70, so six URLs come back instead of 32.
  const Value batch = urls("r-1", 1, 65, 32);
  const Value::Array& listed = batch.find("urls")->as_array();
  std::vector<std::uint64_t> numbers;
  for (const Value& url : listed) numbers.push_back(url.find("number")->as_u64());
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{65, 66, 67, 68, 69, 70}));
  EXPECT_EQ(listed.back().find("bytes")->as_u64(), 50u) << "the last piece holds the rest";
  EXPECT_TRUE(text_of(listed.front(), "url").starts_with(standin().pieces_url() + "/"));
  // With the largest 64-bit count, from + count would wrap around: 2 + (2^64 - 1) is 1. Getting
  // pieces 2 and 3 shows that the limit is worked out without that wrap.
  const Value rest = urls("r-1", 2, 2, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(rest.find("urls")->as_array().size(), 2u) << "pieces 2 and 3, however many are asked";
  // A later piece size leaves the route's own.
  control_ok(standin(), "/settings", R"({"piece_bytes":7})");
  // The piece size is fixed when the route is created. Piece 3 of the 300-byte part still has 100
  // bytes, although the setting is now 7.
  const Value later = urls("r-1", 2, 3, 1);
  EXPECT_EQ(later.find("urls")->as_array()[0].find("bytes")->as_u64(), 100u);

  struct Case {
    std::string name;
    Value own;
    int status;
    std::string reason;
  };
  // Missing or wrongly typed members are malformed with 400, while well-formed ids that match
  // nothing get 404 with a reason of their own. Each case has one thing wrong, so the reason can
  // come from nothing else.
  const Case cases[] = {
      {"no route", filmed_with({{"part", Value(1)}, {"from", Value(1)}, {"count", Value(1)}}), 400, "malformed"},
      {"unknown route", filmed_with({{"route_id", Value("nope")}, {"part", Value(1)}, {"from", Value(1)}, {"count", Value(1)}}),
       404, "unknown_route"},
      {"part 3", filmed_with({{"route_id", Value("r-1")}, {"part", Value(3)}, {"from", Value(1)}, {"count", Value(1)}}), 404,
       "unknown_part"},
      {"from as text", filmed_with({{"route_id", Value("r-1")}, {"part", Value(1)}, {"from", Value("1")}, {"count", Value(1)}}),
       400, "malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = post("filmed/upload_urls", c.own);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(reason_of(answer), c.reason) << answer.body;
  }
  // A name and a recipe are given, so it is the empty list of parts that is refused.
  EXPECT_EQ(reason_of(post("filmed/create", filmed_with({{"name", Value("x")}, {"recipe", Value::object()},
                                                  {"parts", Value::array()}}))),
            "malformed");
}

TEST_F(Filmed, APieceIsStoredOnlyWithItsDigestAndLengthAndThePartOnlyWhenWhole) {
  const std::string bytes = footage(300, 'c');
  const std::string route = text_of(create({bytes}), "route_id");
  const Value batch = urls(route, 1, 1, 3);
  const Value::Array all = batch.find("urls")->as_array();
  const std::string piece = bytes.substr(0, 100);
  struct Case {
    std::string name, body, md5;
  };
  // Each case breaks one condition. The hex case has the right digest in the wrong encoding, and
  // the short body comes with the correct MD5 of its own 99 bytes, so only its length can be the
  // ground for refusal.
  const Case broken[] = {
      {"a wrong MD5", piece, base64(md5("other"))},
      {"no MD5", piece, ""},
      {"a hex MD5", piece, hex(md5(piece))},
      {"a short body", piece.substr(0, 99), base64(md5(piece.substr(0, 99)))},
  };
  for (const Case& c : broken) {
    SCOPED_TRACE(c.name);
    httplib::Headers headers;
    // An empty md5 in the table means that the header is left out altogether, not sent empty.
    if (!c.md5.empty()) headers.emplace("Content-MD5", c.md5);
    EXPECT_EQ(https_put(text_of(all[0], "url"), standin().ca_file(), c.body, headers).status, 400);
  }
  // A URL it did not issue stores nothing either.
  const std::string forged = text_of(all[0], "url").substr(0, text_of(all[0], "url").find('?')) + "?key=x";
  // The path is that of a real piece, and body and MD5 are right. Only the query differs from the
  // issued one, so the 403 rests on the key alone.
  EXPECT_EQ(https_put(forged, standin().ca_file(), piece, {{"Content-MD5", base64(md5(piece))}}).status, 403);
  EXPECT_EQ(reason_of(part_uploaded(route, 1)), "part_incomplete");

  EXPECT_EQ(put_piece(all[0], bytes).status, 200);
  EXPECT_EQ(put_piece(all[1], bytes).status, 200);
  // Two of three pieces are stored, and the refused confirmation does no harm: the same call
  // succeeds once the third piece is there.
  EXPECT_EQ(reason_of(part_uploaded(route, 1)), "part_incomplete") << "one piece short";
  EXPECT_EQ(put_piece(all[2], bytes).status, 200);
  EXPECT_EQ(part_uploaded(route, 1).status, 200);

  // Pieces that do not make the part's SHA-256.
  const std::string other = text_of(create({bytes}, {std::string(64, '0')}), "route_id");
  // Each piece passes, as its MD5 fits its own bytes. The wrong SHA-256 declared in create can
  // only show when the part is confirmed as a whole.
  upload_part(other, 1, bytes);
  EXPECT_EQ(reason_of(part_uploaded(other, 1)), "part_digest_mismatch");
}

TEST_F(Filmed, APartTheAccountHoldsIsReusedAndTheQuotaCountsTheStoredBytes) {
  const std::string bytes = footage(250, 'd');
  const std::string route = text_of(create({bytes}), "route_id");
  upload_part(route, 1, bytes);
  // The account holds a part only once it is confirmed, so without this the reuse below could not
  // be expected.
  ASSERT_EQ(part_uploaded(route, 1).status, 200);
  // The 250-byte part comes back as reused, found by its content in a new route. The 10-byte part
  // is new and still counts as one piece.
  const Value again = create({bytes, footage(10, 'e')});
  EXPECT_EQ(wire::to_json_text(*again.find("parts")),
            R"([{"part":1,"pieces":3,"reused":true},{"part":2,"pieces":1,"reused":false}])");
  // Another rider holds nothing of it.
  const std::string other = id_token_for(standin(), "u2");
  // The same size and SHA-256 as u1's part, sent by u2. It is not reused, so what is held is
  // looked up per account, and one rider cannot tell from the reply that another has the same
  // footage.
  Value::Array files{filmed_with({{"file_name", Value("a")}, {"bytes", Value(250)}, {"sha256", Value(hex(sha256(bytes)))}})};
  const Answer theirs = directory_post(standin(), "filmed/create", other,
                                       filmed_with({{"name", Value("x")}, {"recipe", Value::object()}, {"parts", Value(files)}}));
  const Value their_parts = json(theirs.body);
  EXPECT_EQ(wire::to_json_text(*their_parts.find("parts")), R"([{"part":1,"pieces":3,"reused":false}])");

  const Value list = post_ok("filmed/list");
  // 250 and not 500, since the reused part is stored once. The 10 bytes of the second route are
  // not counted either, as they were declared but never uploaded.
  EXPECT_EQ(wire::to_json_text(*list.find("quota")), R"({"limit_bytes":900000,"used_bytes":250})");
  // The 42 set in SetUp as a whole number is written back as 42.0.
  EXPECT_EQ(wire::to_json_text(*list.find("queue")), R"({"wait_s":42.0})");
  // Both of u1's routes, and not the one that u2 created above.
  EXPECT_EQ(list.find("routes")->as_array().size(), 2u);
}

TEST_F(Filmed, RulesHitPutsAndTheLogKeepsSizesDigestsAndThePutsInFlight) {
  const std::string bytes = footage(500, 'f');
  const std::string route = text_of(create({bytes}), "route_id");
  const Value batch = urls(route, 1, 1, 5);
  const Value::Array all = batch.find("urls")->as_array();
  // The rules name a path only, so the query with its key is cut off when the paths are put into
  // the script below.
  const std::string path1 = target_of(text_of(all[0], "url")), path2 = target_of(text_of(all[1], "url"));
  standin().script(R"([{"service":"pieces","path":")" + path1.substr(0, path1.find('?')) +
                   R"(","status":403,"times":1},{"service":"pieces","path":")" + path2.substr(0, path2.find('?')) +
                   R"(","status":500,"times":1}])");
  // Each rule holds for one request. Piece 1 is refused once and goes through on the second try,
  // which is how a client's retry can be played out.
  EXPECT_EQ(put_piece(all[0], bytes).status, 403);
  EXPECT_EQ(put_piece(all[1], bytes).status, 500);
  EXPECT_EQ(put_piece(all[0], bytes).status, 200);

  // Three pieces held at once by a slow host.
  std::string slow;
  for (int i = 2; i < 5; ++i) {
    const std::string path = target_of(text_of(all[i], "url"));
    // With own_answer the host still judges the put itself and answers 200, only 400 ms later. The
    // comma goes before every rule but the first, to keep the list valid JSON.
    slow += std::string(slow.empty() ? "" : ",") + R"({"service":"pieces","path":")" +
            path.substr(0, path.find('?')) + R"(","own_answer":true,"delay_ms":400})";
  }
  standin().script("[" + slow + "]");
  std::vector<std::thread> workers;
  // Sized before the threads start and never resized, so each thread writes its own element
  // without a lock. The loop index is captured by value, because i changes while the threads run.
  std::vector<int> statuses(3);
  for (int i = 0; i < 3; ++i) {
    workers.emplace_back([&, i] { statuses[i] = put_piece(all[i + 2], bytes).status; });
  }
  // All threads are joined before statuses and the log are read; only then are the three puts sure
  // to have ended.
  for (std::thread& worker : workers) worker.join();
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200}));

  const Value log = json(standin().control("GET", "/log").body);
  // The first three puts ran one after another, so a peak of 3 can only come from the delayed ones
  // overlapping.
  EXPECT_EQ(log.find("most_puts_in_flight")->as_u64(), 3u);
  std::vector<std::string> puts;
  for (const Value& entry : log.find("requests")->as_array()) {
    // The log also lists the requests to the other services, such as the create and upload_urls
    // calls above.
    if (text_of(entry, "service") != "pieces") continue;
    EXPECT_TRUE(entry.find("body")->is_null());
    EXPECT_EQ(entry.find("body_bytes")->as_u64(), 100u);
    puts.push_back(text_of(entry, "body_md5"));
  }
  // Six entries: the 403, the 500, the repeated piece 1 and the three slow ones. Refused puts are
  // logged as well.
  ASSERT_EQ(puts.size(), 6u);
  // Only the first two are compared by position. The three parallel puts may arrive in any order.
  EXPECT_EQ(puts[0], base64(md5(bytes.substr(0, 100))));
  EXPECT_EQ(puts[1], base64(md5(bytes.substr(100, 100))));
}

TEST_F(Filmed, AnUploadedRouteIsCheckedThenReadyToProcessAStepLaterEachReadOrNot) {
  const std::string first = footage(200, 'g'), second = footage(100, 'h');
  const std::string route = text_of(create({first, second}), "route_id");
  EXPECT_EQ(read(route), "uploading");
  upload_part(route, 1, first);
  ASSERT_EQ(part_uploaded(route, 1).status, 200);
  const Value halfway = post_ok("filmed/get", filmed_with({{"route_id", Value(route)}}));
  // 200 of 300 bytes are confirmed, which gives 0.666. Counted by parts it would be one of two,
  // 0.5.
  EXPECT_EQ(wire::to_json_text(*halfway.find("route")->find("status")), R"({"fraction":0.6666666666666666,"is":"uploading"})");
  EXPECT_EQ(text_of(*halfway.find("route"), "name"), "Hill");
  EXPECT_EQ(reason_of(act("submit", route)), "not_processed");
  upload_part(route, 2, second);
  ASSERT_EQ(part_uploaded(route, 2).status, 200);
  // Confirming the last part does not move the route at once. It reads as uploading until a step
  // has passed.
  EXPECT_EQ(read(route), "uploading") << "reads move nothing";
  EXPECT_EQ(read(route), "uploading");
  EXPECT_EQ(reason_of(act("process", route)), "not_ready");
  step();
  EXPECT_EQ(read(route), "checking_the_video");
  EXPECT_EQ(reason_of(act("process", route)), "not_ready");
  // Five steps are more than the route needs, yet it halts at ready_to_process: the clock alone
  // does not take it further, only the process action does.
  step(5);
  EXPECT_EQ(read(route), "ready_to_process") << "however many steps passed unread";

  // With no step at all, the states ahead pass at once.
  control_ok(standin(), "/settings", R"({"route_step_ms":0})");
  const std::string other = uploaded_route('m');
  EXPECT_EQ(read(other), "ready_to_process");
  // Neither a step length nor a forward move may be negative, so the route clock cannot be turned
  // back through the control port.
  EXPECT_EQ(standin().control("POST", "/settings", R"({"route_step_ms":-1})").status, 400);
  EXPECT_EQ(standin().control("POST", "/clock", R"({"forward_ms":-5})").status, 400);
}

TEST_F(Filmed, ProcessingStepsByTheClockAndStopAndSubmitMoveIt) {
  const std::string route = uploaded_route('i');
  // One step from uploading to checking_the_video, a second to ready_to_process.
  step(2);
  ASSERT_EQ(read(route), "ready_to_process");
  const Answer process = act("process", route);
  ASSERT_EQ(process.status, 200);
  const Value waiting = json(process.body);
  // The action's own answer already carries the new state, so a client need not read the route
  // again to see its place in the queue.
  EXPECT_EQ(wire::to_json_text(*waiting.find("route")->find("status")), R"({"is":"waiting","position":1})");
  EXPECT_EQ(read(route), "waiting");
  step();
  const Value processing = post_ok("filmed/get", filmed_with({{"route_id", Value(route)}}));
  EXPECT_EQ(status_of(processing), "processing");
  const Value& stages = *processing.find("route")->find("stages");
  // The first step after waiting ends the wait: stage 0 is done and the last one still pending.
  // Processing then lasts two steps, and the third leads to ready_to_finish.
  ASSERT_EQ(stages.as_array().size(), 7u);
  EXPECT_EQ(text_of(stages.as_array()[0], "stage"), "plan");
  EXPECT_EQ(text_of(stages.as_array()[0], "state"), "done");
  EXPECT_EQ(text_of(stages.as_array()[6], "state"), "pending");
  step();
  EXPECT_EQ(read(route), "processing");
  step();
  EXPECT_EQ(read(route), "ready_to_finish");
  // A processed route cannot be processed again. The refusal is the same not_ready that a route
  // gets before its check is over.
  EXPECT_EQ(reason_of(act("process", route)), "not_ready");

  const Answer submitted = act("submit", route);
  EXPECT_EQ(status_of(json(submitted.body)), "submitted");
  // After submit the video lies under /routes/ at the submitted version, with the token in the
  // query. Before submit the address goes through /package/ instead.
  EXPECT_TRUE(text_of(post_ok("filmed/video", filmed_with({{"route_id", Value(route)}})), "url")
                  .starts_with(standin().video_url() + "/routes/" + route + "/1/hls/master.m3u8?token="));

  // Stopped while it waits, it is ready to process again, and stays so.
  const std::string other = uploaded_route('j');
  step(2);
  // The answer is not checked here, but the stop that follows works only on a route that process
  // has put in the queue.
  act("process", other);
  EXPECT_EQ(status_of(json(act("stop", other).body)), "ready_to_process");
  // Three steps would have brought a waiting route to ready_to_finish. That it stays shows that
  // stop also drops the states that lay ahead.
  step(3);
  EXPECT_EQ(read(other), "ready_to_process");
  EXPECT_EQ(reason_of(act("stop", other)), "not_now");
}

TEST_F(Filmed, AnUpdateKeepsTheRecipeAndBuildsANewPackage) {
  const std::string route = uploaded_route('k');
  // The control port sets the state directly, which spares the test the steps from uploading to a
  // finished package.
  control_ok(standin(), "/route", R"({"route_id":")" + route + R"(","status":{"is":"ready_to_finish"}})");
  const std::string before = text_of(post_ok("filmed/video", filmed_with({{"route_id", Value(route)}})), "url");
  EXPECT_NE(before.find("/package/" + route + "/1/hls/master.m3u8?token="), std::string::npos) << before;
  const Answer updated = post("filmed/update", filmed_with({{"route_id", Value(route)}, {"recipe", filmed_with({{"n", Value(2)}})}}));
  EXPECT_EQ(status_of(json(updated.body)), "updating");
  // While the new package is being built, both submit and another update are refused with the same
  // reason.
  EXPECT_EQ(reason_of(act("submit", route)), "finish_updating_first");
  EXPECT_EQ(reason_of(post("filmed/update", filmed_with({{"route_id", Value(route)}, {"recipe", Value::object()}}))),
            "finish_updating_first");
  step();
  EXPECT_EQ(read(route), "ready_to_finish");
  // The update raised the package's version in the address from 1 to 2, so a client cannot take
  // the old playlist for the new one.
  EXPECT_NE(text_of(post_ok("filmed/video", filmed_with({{"route_id", Value(route)}})), "url").find("/package/" + route + "/2/"),
            std::string::npos);
  // The route is ready_to_finish again by now, so it is the missing recipe and not the state that
  // is refused.
  EXPECT_EQ(reason_of(post("filmed/update", filmed_with({{"route_id", Value(route)}}))), "malformed");
}

TEST_F(Filmed, RouteRefusalsAndTheStatesTheControlPortSets) {
  struct Case {
    std::string operation;
    Value own;
    std::string reason;
  };
  // A route_id that is absent or a number is malformed; one that is a text but matches no route is
  // unknown_route. The rule is shown for several operations.
  const Case cases[] = {
      {"filmed/get", filmed_with({{"route_id", Value("nope")}}), "unknown_route"},
      {"filmed/get", Value::object(), "malformed"},
      {"filmed/process", filmed_with({{"route_id", Value(7)}}), "malformed"},
      {"filmed/video", filmed_with({{"route_id", Value("nope")}}), "unknown_route"},
      {"filmed/part_uploaded", filmed_with({{"route_id", Value("nope")}, {"part", Value(1)}}), "unknown_route"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    EXPECT_EQ(reason_of(post(c.operation, c.own)), c.reason);
  }
  const std::string route = uploaded_route('l');
  EXPECT_EQ(reason_of(post("filmed/video", filmed_with({{"route_id", Value(route)}}))), "no_video") << "not processed yet";
  // Sets the outcome a rider would see after a failed job. The reply gives the failure text back
  // unchanged, with the members in key order.
  control_ok(standin(), "/route", R"({"route_id":")" + route +
                                      R"(","status":{"is":"job_failed","failure":"the footage is too dark"},"stages":[]})");
  const Value failed = post_ok("filmed/get", filmed_with({{"route_id", Value(route)}}));
  EXPECT_EQ(wire::to_json_text(*failed.find("route")->find("status")), R"({"failure":"the footage is too dark","is":"job_failed"})");
  // The uploaded route had its check and ready_to_process still ahead. Setting a state has to
  // clear these, or this step would move it on.
  step();
  EXPECT_EQ(read(route), "job_failed") << "a set state stands";
  // Only video_url is sent and the status is left out, so the members of a route can be set one at
  // a time. The address is then handed out exactly as given, without a token.
  control_ok(standin(), "/route", R"({"route_id":")" + route + R"(","video_url":"https://127.0.0.1:1/x/hls/master.m3u8"})");
  EXPECT_EQ(text_of(post_ok("filmed/video", filmed_with({{"route_id", Value(route)}})), "url"),
            "https://127.0.0.1:1/x/hls/master.m3u8");
  EXPECT_EQ(standin().control("POST", "/route", R"({"route_id":"nope","status":{"is":"expired"}})").status, 404);
  // The route exists, so the 400 is for the status, which has no "is" member.
  EXPECT_EQ(standin().control("POST", "/route", R"({"route_id":")" + route + R"(","status":{"was":"x"}})").status, 400);
}

// A route seeded at start, packaged, its files in a folder of the test's.
class SeededFilmed : public kestrun::testing::ServicesFixture {
 protected:
  kestrun::testing::TempDir package{"kestrun-seeded"};
  // Names the variant by a relative address, which is why the token has to be part of the path.
  // The test compares the served body with this text byte for byte.
  static constexpr std::string_view kMaster = "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=300000,RESOLUTION=320x180\n180/index.m3u8\n";

  void SetUp() override {
    package.write("hls/master.m3u8", kMaster);
    package.write("hls/180/index.m3u8", "#EXTM3U\n#EXTINF:2,\nseg000.ts\n#EXT-X-ENDLIST\n");
    package.write("camera.json", R"({"camera":"track"})");
    package.write("layers.mp4", std::string(1000, 'L'));
    ServicesFixture::SetUp();
    token_ = id_token_for(standin(), "u1");
  }
  // The value reads id=name@folder, and the name may contain a space.
  std::vector<std::string> standin_args() const override {
    // "r-1": the number the first upload would take.
    return {"--filmed-route", "r-1=Seeded Film@" + package.path().string()};
  }
  Value post_ok(const std::string& operation, Value own) {
    const Answer answer = directory_post(standin(), operation, token_, std::move(own));
    EXPECT_EQ(answer.status, 200) << operation << ": " << answer.body;
    return json(answer.body);
  }
  Answer video_get(const std::string& target, const httplib::Headers& headers = {}) {
    return https_get(standin().video_url(), standin().ca_file(), target, headers);
  }

  std::string token_;
};

TEST_F(SeededFilmed, TheSignedInAccountRidesItsPackageFromTheFolderWithTheTokenLeadingThePath) {
  const Value listed = post_ok("filmed/list", Value::object());
  // u1 has uploaded nothing, yet the seeded route is listed as its own and already packaged.
  ASSERT_EQ(listed.find("routes")->as_array().size(), 1u);
  const Value& seeded = listed.find("routes")->as_array()[0];
  EXPECT_EQ(text_of(seeded, "route_id"), "r-1");
  EXPECT_EQ(text_of(seeded, "name"), "Seeded Film");
  EXPECT_EQ(wire::to_json_text(*seeded.find("status")), R"({"is":"ready_to_finish"})");

  const std::string url = text_of(post_ok("filmed/video", filmed_with({{"route_id", Value("r-1")}})), "url");
  const std::string prefix = standin().video_url() + "/";
  const std::string tail = "/package/r-1/1/hls/master.m3u8";
  // Has to hold before the next step, which takes the token's length as what is left of the URL
  // once prefix and tail are taken away.
  ASSERT_TRUE(url.starts_with(prefix) && url.ends_with(tail)) << url;
  const std::string token = url.substr(prefix.size(), url.size() - prefix.size() - tail.size());
  ASSERT_FALSE(token.empty());
  // With no slash the token is a single path segment, so a player that resolves 180/index.m3u8
  // against the master keeps it in front.
  EXPECT_EQ(token.find('/'), std::string::npos) << url;

  const Answer master = video_get(target_of(url));
  EXPECT_EQ(master.status, 200);
  EXPECT_EQ(master.body, kMaster);
  // The playlists' relative addresses resolve under the same token.
  EXPECT_EQ(video_get("/" + token + "/package/r-1/1/hls/180/index.m3u8").status, 200);
  EXPECT_EQ(video_get("/" + token + "/package/r-1/1/camera.json").body, R"({"camera":"track"})");
  // Both ends of a range are included, so 10-19 is ten bytes, and the answer is 206 with the full
  // size of 1000.
  const Answer range = video_get("/" + token + "/package/r-1/1/layers.mp4", {{"Range", "bytes=10-19"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.header("Content-Range"), "bytes 10-19/1000");

  // Without its token, at another version, or outside the folder: nothing.
  EXPECT_EQ(video_get("/package/r-1/1/hls/master.m3u8").status, 403);
  EXPECT_EQ(video_get("/" + token + "/package/r-1/2/hls/master.m3u8").status, 404);
  // The path would lead back to camera.json, which exists. It is refused all the same, so a ".."
  // is not resolved even when it stays inside the folder.
  EXPECT_EQ(video_get("/" + token + "/package/r-1/1/../1/camera.json").status, 404);
  EXPECT_EQ(video_get("/" + token + "/package/r-1/1/missing.json").status, 404);
}

TEST_F(SeededFilmed, AnUploadTakesTheNextFreeNumber) {
  // The declared part is never uploaded; the number is given out by create alone. As the seed took
  // r-1, this route becomes r-2 and the seed is not replaced.
  const Value created = post_ok(
      "filmed/create",
      filmed_with({{"name", Value("Hill")}, {"recipe", Value::object()},
            {"parts", Value(Value::Array{filmed_with({{"file_name", Value("GX01.MP4")}, {"bytes", Value(4)},
                                               {"sha256", Value(std::string(64, 'a'))}})})}}));
  EXPECT_EQ(text_of(created, "route_id"), "r-2");
  EXPECT_EQ(text_of(*post_ok("filmed/get", filmed_with({{"route_id", Value("r-1")}})).find("route"), "name"), "Seeded Film");
}

TEST(SeededFilmedCommandLine, AFolderThatIsNotThereEndsWithStatusTwo) {
  kestrun::testing::TempDir state{"kestrun-seeded-state"};
  // A path inside a fresh temporary folder that is never created, so it is certain not to exist.
  const std::string gone = (state / "gone").string();
  auto child = kestrun::testing::ChildProcess::start({(kestrun::testing::bin_dir() / "kestrun-services").string(),
                                                      "--state", state.path().string(), "--filmed-route",
                                                      "r-9=Gone@" + gone});
  EXPECT_EQ(child->wait(std::chrono::seconds(10)), 2);
  EXPECT_NE(child->output().find("kestrun-services: --filmed-route r-9: " + gone + " is not a folder"),
            std::string::npos)
      << child->output();
}

}  // namespace
}  // namespace kestrun::services::testing
