// The footage upload against the directory and piece host stand-in: route
// projects made and hashed as a new route is, small pieces, the piece
// host's Content-MD5 check, scripted refusals and delays, the side file
// read back and the progress events recorded.
#include "kestrun/client/route_editor/footage_upload.hpp"
#include "kestrun/client/base/page_events.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kestrun/client/route_editor/new_route.hpp"
#include "kestrun/client/route_editor/project.hpp"
#include "kestrun/client/route_editor/rider_texts.hpp"
#include "kestrun/footage_bake/route_projects.hpp"
#include "kestrun/wire/text.hpp"
#include "online/directory_testing.hpp"
#include "route_editor/project_testing.hpp"

namespace kestrun::client {
namespace {

namespace fs = std::filesystem;
using client::testing::contents;
using wire::Value;

// The text the tests expect when a failure may pass: a directory answering 500 or 503, a reply
// that can't be read, or a piece the host refused.
constexpr std::string_view LATER = "Uploading is unavailable right now. It carries on later.";

// The events as the page would get them.
struct Recorder {
  // Taken by the sink around each push. The tests read `events` without it, so they must do that
  // after the upload has returned.
  std::mutex lock;
  std::vector<UploadProgress> events;
  PageEventSink sink() {
    // The sink captures `this`, so the recorder has to outlive every upload given one. It reports
    // success even when the JSON doesn't parse; the EXPECT is what fails the test then.
    return [this](std::string_view name, std::string_view json) -> expected<void, std::string> {
      EXPECT_EQ(name, FOOTAGE_UPLOAD_PROGRESS_EVENT);
      auto progress = wire::from_json_text<UploadProgress>(json);
      EXPECT_TRUE(progress.has_value());
      std::lock_guard held(lock);
      if (progress) events.push_back(*progress);
      return {};
    };
  }
};

class FootageUpload : public client::testing::DirectoryFixture {
 public:
  // A hashed project of `chapters` GoPro files in `video`, remembered there.
  fs::path hashed_project(const std::vector<std::string>& chapters, const fs::path& video) {
    // Every chapter has to be on disk before the route is made, because the task is handed just
    // the first one and the rest have to be found beside it.
    for (const auto& name : chapters) client::testing::write_gopro(video, name);
    auto made = new_route_task(folders.data, video / chapters.front(), "2026-05-01");
    // Throws because gtest's ASSERT macros need a function returning void, and this one returns
    // the recipe's path.
    if (!made) throw std::runtime_error(made.error());
    // Without this step an upload is answered with STILL_HASHING, so a project meant to be
    // uploaded has to be hashed first.
    auto hashed = hash_route_footage(folders.data, made->path, {});
    if (!hashed) throw std::runtime_error(hashed.error());
    return made->path;
  }
  fs::path one_part_project() { return hashed_project({"GX010077.MP4"}, folders.top / "gopro"); }

  void piece_bytes(std::uint64_t bytes) {
    // A failed ASSERT leaves this helper but not the test that called it. The doubled braces are
    // fmt's way of writing one literal brace.
    ASSERT_EQ(standin().control("POST", "/settings", fmt::format(R"({{"piece_bytes": {}}})", bytes)).status, 200);
  }
  // The piece host answers piece `n` of part 1 of route r-1 with `status`, once.
  void refuse_piece(std::uint32_t n, int status) {
    // The path names r-1, so the rule bites on the first route a test creates. Being used once, it
    // lets the same piece through on the next run.
    standin().script(fmt::format(
        R"({{"service":"pieces","path":"/pieces/r-1/1/{}","method":"PUT","status":{},"body_text":"no","times":1}})", n,
        status));
  }
  // The next confirmation of a part fails as a directory that is down would.
  void fail_confirmation() { answer("filmed/part_uploaded", 500, "{}"); }
  // Every piece of part 1 of r-1 up to `pieces` is stored `ms` late.
  void slow_pieces(std::uint32_t pieces, int ms) {
    Value::Array rules;
    // Paths are matched piece by piece, so there is one rule for each, from 1 up to and including
    // `pieces`.
    for (std::uint32_t n = 1; n <= pieces; ++n) {
      Value rule = Value::object();
      rule.insert("service", Value("pieces"));
      rule.insert("path", Value(fmt::format("/pieces/r-1/1/{}", n)));
      rule.insert("own_answer", Value(true));
      rule.insert("delay_ms", Value(ms));
      rules.push_back(std::move(rule));
    }
    standin().script(wire::to_json_text(Value(std::move(rules))));
  }

  // Runs the upload below the page's command and keeps the UploadFailure whole, so a test can look
  // at the detail as well as the text. A local video that fails its check throws here, so what
  // comes back as an error is from the upload itself.
  expected<RouteUploadProgress, UploadFailure> upload(const fs::path& recipe) {
    auto context = check_local_video(folders.data, recipe);
    if (!context) throw std::runtime_error(context.error());
    return run_footage_upload(*context, link(), runtime::Runtime::shared(), recorder.sink());
  }
  // Goes in by the page's command, local check included, and gets the error as the one string the
  // page would show.
  expected<RouteUploadProgress, std::string> upload_command(const fs::path& recipe) {
    return upload_route_footage(folders.data, recipe, link(), runtime::Runtime::shared(), recorder.sink());
  }

  std::vector<Value> log(std::string_view service) {
    auto read = wire::parse_value(standin().control("GET", "/log").body);
    EXPECT_TRUE(read.has_value());
    std::vector<Value> out;
    for (const auto& item : read->find("requests")->as_array()) {
      if (item.find("service")->as_string() == service) out.push_back(item);
    }
    return out;
  }
  std::vector<std::string> directory_paths() {
    std::vector<std::string> out;
    for (const auto& item : log("directory")) out.push_back(item.find("path")->as_string());
    return out;
  }
  // The piece numbers put, in order.
  std::vector<std::uint32_t> pieces_put() {
    std::vector<std::uint32_t> out;
    for (const auto& item : log("pieces")) {
      const std::string& path = item.find("path")->as_string();
      // The number follows the last slash: "/pieces/r-1/1/7" gives 7. Pieces go out several at a
      // time, so callers sort the list before comparing it.
      out.push_back(static_cast<std::uint32_t>(std::stoul(path.substr(path.rfind('/') + 1))));
    }
    return out;
  }
  // (from, count) of every URL request.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> url_asks() {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (const auto& item : log("directory")) {
      if (item.find("path")->as_string() != "/v1/filmed/upload_urls") continue;
      // The log holds a request's body as a string, so it takes a second parse to reach the
      // fields.
      auto body = wire::parse_value(item.find("body")->as_string());
      out.emplace_back(body->find("from")->as_u64(), body->find("count")->as_u64());
    }
    return out;
  }
  // The body of the first create in the log, or a default Value when none was made.
  Value create_body() {
    for (const auto& item : log("directory")) {
      if (item.find("path")->as_string() == "/v1/filmed/create") return *wire::parse_value(item.find("body")->as_string());
    }
    return Value();
  }
  void clear_log() { ASSERT_EQ(standin().control("DELETE", "/log").status, 200); }
  // Throws when the side file is missing or can't be read, so a test expecting no side file checks
  // the path itself instead.
  UploadState sidecar(const fs::path& recipe) {
    auto state = read_upload_state(upload_state_path(recipe));
    if (!state) throw std::runtime_error("no side file");
    return *state;
  }

  // Public, like the helpers above, because the free functions further down drive a test through a
  // FootageUpload reference.
  client::testing::ProjectFolders folders;
  // Gathers events over all the uploads of one test, so it is cleared before a run whose events
  // are counted on their own.
  Recorder recorder;
};

// What the route maker reads when reading, hashing or uploading a video
// fails: the route editor's own sentences, a file named by its name, never
// a path or the system's words. Each case breaks one thing on a fresh
// project and answers what the page would be given.
TEST_F(FootageUpload, EveryFailureOfReadingOrUploadingAVideoReadsAsASentence) {
  const std::string cannot_read = "can't be read on this computer. Check it's still where it was, then try again.";
  const fs::path video = folders.top / "gopro" / "GX010077.MP4";
  // Deleting the routes folder takes the earlier recipes and side files with it, so a case can't
  // resume what a case before it left. The video is then written again and hashed.
  const auto fresh = [&] {
    fs::remove_all(folders.data / "routes");
    return one_part_project();
  };
  // The cases share one set of folders and run in table order, and some lean on files an earlier
  // one left. The lambdas run in the loop below, not while the table is built.
  const struct {
    const char* what;
    std::function<std::string()> failure;
    std::string sentence;
  } cases[] = {
      {"a chosen file that is not a video",
       [&] {
         const fs::path junk = folders.top / "junk" / "GX010500.MP4";
         fs::create_directories(junk.parent_path());
         // The stream is a temporary, so it is closed and its text is on disk before the next
         // statement reads the file.
         std::ofstream(junk) << "not a movie";
         return read_new_route_video(junk).refusals.at(0).reason;
       },
       "GX010500.MP4 isn't a video we can read."},
      {"a new route from a file that is not a video",
       [&] {
         // The same file the case before this one wrote, now taken through the making of a route.
         const fs::path junk = folders.top / "junk" / "GX010500.MP4";
         return new_route_task(folders.data, junk, "2026-05-01").error();
       },
       "GX010500.MP4 isn't a video we can read."},
      {"a chapter gone before it is read",
       [&] {
         // This folder is never created, so a missing file is seen to get the same sentence as one
         // that isn't a video.
         const fs::path chosen = folders.top / "unlistable" / "GX010501.MP4";
         return read_new_route_video(chosen).refusals.at(0).reason;
       },
       "GX010501.MP4 isn't a video we can read."},
      {"a part gone before it is hashed",
       [&] {
         client::testing::write_gopro(folders.top / "gopro", "GX010077.MP4");
         auto made = new_route_task(folders.data, video, "2026-05-02");
         // Removed after the route is made and before the hashing, so it is the hashing that finds
         // the file gone.
         fs::remove(video);
         auto failed = hash_route_footage(folders.data, made->path, {});
         // Put back because the next cases make routes from the same video.
         client::testing::write_gopro(folders.top / "gopro", "GX010077.MP4");
         return failed.error();
       },
       "GX010077.MP4 " + cannot_read},
      {"a recipe that no longer reads",
       [&] {
         auto made = new_route_task(folders.data, video, "2026-05-03");
         // Cuts the recipe down to a lone brace, which is no longer JSON, while the file itself
         // still opens.
         std::ofstream(made->path, std::ios::trunc) << "{";
         return hash_route_footage(folders.data, made->path, {}).error();
       },
       std::string(RECIPE_UNREADABLE)},
      {"an upload while the video is read",
       [&] { return upload_command(new_route_task(folders.data, video, "2026-05-04")->path).error(); },
       std::string(STILL_HASHING)},
      {"an upload whose video moved away",
       [&] {
         const fs::path recipe = fresh();
         fs::rename(folders.top / "gopro", folders.top / "away");
         auto failed = upload_command(recipe);
         // The error is already held in `failed`, so the folder can go back under its own name
         // before returning.
         fs::rename(folders.top / "away", folders.top / "gopro");
         return failed.error();
       },
       std::string(FOOTAGE_GONE)},
      {"an upload of another video in its place",
       [&] {
         const fs::path recipe = fresh();
         const fs::path other = client::testing::write_gopro(folders.top / "other", "GX010078.MP4");
         const auto footage = footage_bake::read_route_recipe(recipe)->recipe.footage;
         // Files the other video under the digest of the recipe's own part, so the lookup succeeds
         // and leads to the wrong file.
         EXPECT_TRUE(remember_footage(folders.data, footage.parts[0].sha256, other).has_value());
         return upload_command(recipe).error();
       },
       std::string(DIFFERENT_VIDEO)},
      {"an upload whose piece lies past the file's end",
       [&] {
         const fs::path recipe = fresh();
         // Piece 1 claims 99,000,000,000 bytes, far more than the test video holds. The sentence
         // expected is the one for reading, so the upload ends on the local file and not on the
         // address.
         answer("filmed/upload_urls", 200, R"({"urls": [{"number": 1, "bytes": 99000000000, "url": "https://127.0.0.1:9/p"}]})");
         return upload_command(recipe).error();
       },
       "The video could not be read from this computer."},
      {"an upload the directory cannot take now",
       [&] {
         const fs::path recipe = fresh();
         // A body that isn't JSON, to show that a proxy-like HTML page never reaches the route
         // maker.
         answer("filmed/create", 503, "<html>down</html>");
         return upload_command(recipe).error();
       },
       std::string(LATER)},
      {"an upload of a route the directory lost",
       [&] {
         const fs::path recipe = fresh();
         EXPECT_TRUE(save_upload_state(upload_state_path(recipe),
                                       UploadState{"r-404", 4096, {PartState{1, video, fs::file_size(video), 1, {}, false}}})
                         .has_value());
         return upload_command(recipe).error();
       },
       "unknown_route"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = c.failure();
    EXPECT_EQ(text, c.sentence);
    // Looks for any slash at all, so a sentence added to this table can't contain one even as
    // punctuation.
    EXPECT_EQ(text.find('/'), std::string::npos) << "no path: " << text;
    EXPECT_EQ(text.find("os error"), std::string::npos) << text;
  }
}

TEST_F(FootageUpload, SeventyPiecesGoInBatchesOfThirtyTwoThreeAtATime) {
  const fs::path recipe = one_part_project();
  const std::uint64_t size = fs::file_size(folders.top / "gopro" / "GX010077.MP4");
  // Rounded up so that the pieces never number more than 70: a file of 70,001 bytes gives pieces
  // of 1,001 and a shorter last one. A very small file could give fewer, 1,000 bytes making 67
  // pieces of 15, which is why the count is asserted below.
  piece_bytes((size + 69) / 70);
  // The delay makes the PUTs overlap. Without it they could finish one by one and the check for
  // more than one in flight would depend on luck.
  slow_pieces(70, 40);

  auto done = upload(recipe);
  ASSERT_TRUE(done.has_value()) << done.error().detail;
  const UploadState state = sidecar(recipe);
  ASSERT_EQ(state.parts.size(), 1u);
  ASSERT_EQ(state.parts[0].pieces, 70u);
  EXPECT_EQ(*done, (RouteUploadProgress{{size, size, true}, "r-1"}));
  EXPECT_TRUE(state.parts[0].uploaded);
  EXPECT_EQ(state.parts[0].done.size(), 70u);
  // Each ask starts where the last batch ended: 1 to 32, 33 to 64, then the 6 left from 65 to 70.
  EXPECT_EQ(url_asks(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 32}, {33, 32}, {65, 6}}));

  // The stand-in checks each piece's MD5 and the part's SHA-256 itself; what
  // went out is a bare PUT.
  const auto puts = log("pieces");
  ASSERT_EQ(puts.size(), 70u);
  for (const auto& put : puts) {
    EXPECT_EQ(put.find("method")->as_string(), "PUT");
    EXPECT_EQ(put.find("status")->as_i64(), 200);
    // Stays empty when the header is missing, so the comparison after the loop fails then too.
    std::string md5;
    for (const auto& header : put.find("headers")->as_array()) {
      const std::string& name = header.as_array()[0].as_string();
      EXPECT_NE(name, "Content-Type");
      if (name == "Content-MD5") md5 = header.as_array()[1].as_string();
    }
    EXPECT_EQ(md5, put.find("body_md5")->as_string());
  }
  auto whole = wire::parse_value(standin().control("GET", "/log").body);
  const auto most = whole->find("most_puts_in_flight")->as_u64();
  // Three is the limit; more than one shows that the pieces really go side by side.
  EXPECT_LE(most, 3u);
  EXPECT_GT(most, 1u);

  // One event for the side file, one a piece, one for the part, growing.
  ASSERT_EQ(recorder.events.size(), 72u);
  EXPECT_EQ(recorder.events.front(), (UploadProgress{0, size, false}));
  for (std::size_t i = 1; i <= 70; ++i) {
    // Strictly greater, so a piece finishing out of order may not repeat or lower the total.
    EXPECT_GT(recorder.events[i].done_bytes, recorder.events[i - 1].done_bytes) << i;
  }
  // With the last piece stored the bytes are complete but the flag is still false. It turns true
  // in the next event, after the directory has confirmed the part.
  EXPECT_EQ(recorder.events[70], (UploadProgress{size, size, false}));
  EXPECT_EQ(recorder.events.back(), (UploadProgress{size, size, true}));

  // Once every part is in: one event and no request at all.
  clear_log();
  recorder.events.clear();
  EXPECT_EQ(upload(recipe), done);
  EXPECT_TRUE(log("directory").empty());
  EXPECT_EQ(recorder.events, std::vector<UploadProgress>{(UploadProgress{size, size, true})});

  // A new upload of the same footage: the directory has the part, so it is
  // neither asked for nor confirmed.
  fs::remove(upload_state_path(recipe));
  clear_log();
  auto again = upload(recipe);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->route_id, "r-2");
  EXPECT_EQ(directory_paths(), std::vector<std::string>{"/v1/filmed/create"});
  EXPECT_TRUE(log("pieces").empty());
}

TEST_F(FootageUpload, AResumeSendsOnlyTheMissingPiecesOfTheRouteItCreated) {
  const fs::path recipe = one_part_project();
  const std::uint64_t size = fs::file_size(folders.top / "gopro" / "GX010077.MP4");
  piece_bytes((size + 9) / 10);
  // Lets the ten pieces through and fails the step after them, which leaves a side file with every
  // piece done and the part not uploaded.
  answer("filmed/part_uploaded", 500, "{}");
  auto first = upload(recipe);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().text(), LATER);
  UploadState state = sidecar(recipe);
  ASSERT_EQ(state.parts[0].pieces, 10u);
  EXPECT_EQ(state.parts[0].done.size(), 10u);
  EXPECT_FALSE(state.parts[0].uploaded);
  // The blank name of a new route's recipe: the first part's file name.
  EXPECT_EQ(*create_body().find("name"), Value("GX010077.MP4"));

  // Three pieces forgotten, and the recipe changed after the create.
  for (std::uint32_t n : {2u, 5u, 9u}) state.parts[0].done.erase(n);
  ASSERT_TRUE(save_upload_state(upload_state_path(recipe), state).has_value());
  // A resume works from the route named in the side file, so the new name must not lead to a
  // second create.
  auto recipe_value = wire::parse_value(contents(recipe));
  recipe_value->insert("name", Value("Renamed"));
  ASSERT_TRUE(write_recipe(recipe, *recipe_value).has_value());
  clear_log();
  recorder.events.clear();

  auto done = upload(recipe);
  ASSERT_TRUE(done.has_value()) << done.error().detail;
  EXPECT_EQ(done->route_id, "r-1");
  // One ask spans the first missing piece to the last: 2 to 9 is 8 URLs. Those for pieces already
  // done are left unused, as the PUTs below show.
  EXPECT_EQ(url_asks(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{2, 8}}));
  std::vector<std::uint32_t> put = pieces_put();
  std::sort(put.begin(), put.end());
  EXPECT_EQ(put, (std::vector<std::uint32_t>{2, 5, 9}));
  EXPECT_EQ(directory_paths(), (std::vector<std::string>{"/v1/filmed/upload_urls", "/v1/filmed/part_uploaded"}));
  // One event at the start, three for the pieces sent and one for the confirmed part.
  EXPECT_EQ(recorder.events.size(), 5u);

  // A part whose pieces are all done is confirmed at once.
  state = sidecar(recipe);
  // Turns back the flag alone and leaves `done` full, so the confirmation is the single step still
  // open.
  state.parts[0].uploaded = false;
  ASSERT_TRUE(save_upload_state(upload_state_path(recipe), state).has_value());
  clear_log();
  EXPECT_TRUE(upload(recipe).has_value());
  EXPECT_EQ(directory_paths(), std::vector<std::string>{"/v1/filmed/part_uploaded"});
  EXPECT_TRUE(log("pieces").empty());
}

// Piece 7 answered `status`: the upload stops with the later text and the
// detail, keeps what was stored, and the next run sends only the rest.
void stopped_at_piece_seven(FootageUpload& t, int status, std::string_view detail) {
  const fs::path recipe = t.one_part_project();
  const std::uint64_t size = fs::file_size(t.folders.top / "gopro" / "GX010077.MP4");
  // Rounded up to make twelve pieces, leaving some on both sides of the one refused.
  t.piece_bytes((size + 11) / 12);
  t.refuse_piece(7, status);
  auto failed = t.upload(recipe);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), LATER);
  EXPECT_EQ(failed.error().detail, detail);
  const UploadState kept = t.sidecar(recipe);
  EXPECT_FALSE(kept.parts[0].done.contains(7));
  EXPECT_TRUE(kept.parts[0].done.contains(1));
  EXPECT_LT(kept.parts[0].done.size(), 12u);

  t.clear_log();
  auto done = t.upload(recipe);
  ASSERT_TRUE(done.has_value()) << done.error().detail;
  std::vector<std::uint32_t> put = t.pieces_put();
  std::sort(put.begin(), put.end());
  // Which pieces besides 7 were left undone depends on timing, since several are in flight when it
  // is refused. The expected list is therefore worked out from the side file and not written down.
  std::vector<std::uint32_t> rest;
  for (std::uint32_t n = 1; n <= 12; ++n) {
    if (!kept.parts[0].done.contains(n)) rest.push_back(n);
  }
  EXPECT_EQ(put, rest);
}

TEST_F(FootageUpload, ARefusedPieceStopsAndTheNextRunSendsTheRest) {
  // A 403 gets a detail naming the piece; the 500 in the next test gets the HTTP client's own
  // words. The rider's text is the same for both.
  stopped_at_piece_seven(*this, 403, "piece 7 was refused: 403");
}

TEST_F(FootageUpload, AFailedPieceStopsTheSameWayWithTheClientsText) {
  stopped_at_piece_seven(*this, 500, "the piece host answered HTTP status 500");
}

TEST_F(FootageUpload, DirectoryFailuresShowTheirOwnTexts) {
  const fs::path recipe = one_part_project();
  // The directory's own message is what the rider sees here. A scripted answer is used up by one
  // request, so each upload below gets the one set just before it.
  answer("filmed/create", 403, R"({"error": {"reason": "quota", "message": "Your storage is full."}})");
  auto refused = upload(recipe);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "Your storage is full.");

  // A success whose route id is a number and not a string: the status alone isn't enough for the
  // upload to go on.
  answer("filmed/create", 200, R"({"route_id": 5})");
  auto unreadable = upload(recipe);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().text(), LATER);
  EXPECT_TRUE(unreadable.error().detail.starts_with("the directory's route was unreadable: ")) << unreadable.error().detail;

  // The message "x" must not be shown: a lapsed sign-in has a fixed text, the same one given when
  // the identity itself fails just below.
  answer("filmed/create", 401, R"({"error": {"reason": "not_signed_in", "message": "x"}})");
  auto lapsed = upload(recipe);
  ASSERT_FALSE(lapsed.has_value());
  EXPECT_EQ(lapsed.error().text(), "Sign in again to upload.");
  identity.failure = DirectoryError::sign_in();
  EXPECT_EQ(upload(recipe).error().text(), "Sign in again to upload.");
  // No create has succeeded so far, so there is neither a side file nor a progress event.
  EXPECT_FALSE(fs::exists(upload_state_path(recipe)));
  EXPECT_TRUE(recorder.events.empty());

  // Once created: the URLs' reply read, then the confirmation's refusal.
  identity.failure.reset();
  // A field of the wrong type and a field left out are both unreadable; a missing list isn't taken
  // as an empty one.
  for (const char* urls : {R"({"urls": 5})", "{}"}) {
    answer("filmed/upload_urls", 200, urls);
    auto unread = upload(recipe);
    ASSERT_FALSE(unread.has_value());
    EXPECT_EQ(unread.error().text(), LATER);
    EXPECT_TRUE(unread.error().detail.starts_with("the directory's URLs was unreadable: ")) << unread.error().detail;
  }
  // A piece the directory says is longer than the file has left.
  answer("filmed/upload_urls", 200, R"({"urls": [{"number": 1, "bytes": 99000000000, "url": "https://127.0.0.1:9/p"}]})");
  auto past = upload(recipe);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().text(), "The video could not be read from this computer.");
  // The full path belongs in the detail, which is kept apart from the text shown to the rider.
  EXPECT_EQ(past.error().detail, (folders.top / "gopro" / "GX010077.MP4").string() + ": the file ends before the piece does");
  answer("filmed/part_uploaded", 409, R"({"error": {"reason": "part_incomplete", "message": "Some pieces are missing."}})");
  EXPECT_EQ(upload(recipe).error().text(), "Some pieces are missing.");
  // Nothing is scripted any more, so the upload carries on from its side file and the confirmation
  // goes through.
  EXPECT_TRUE(upload(recipe).has_value());
}

// A directory that lost the route (restarted without what it kept): the
// side file names a route it refuses as unknown at the next step, which
// asks for URLs, or confirms a part whose pieces were all sent. The upload
// hands on the code, drops the side file, and the next run makes the route.
void lost_route_made_again(FootageUpload& t, bool all_pieces_sent, std::string_view refused_at) {
  const fs::path recipe = t.one_part_project();
  const std::uint64_t size = fs::file_size(t.folders.top / "gopro" / "GX010077.MP4");
  t.piece_bytes((size + 3) / 4);
  // Picks the step the next run begins with: a failed confirmation leaves just the confirming to
  // do, while a refused piece 2 leaves URLs to ask for.
  if (all_pieces_sent) {
    t.fail_confirmation();
  } else {
    t.refuse_piece(2, 403);
  }
  ASSERT_FALSE(t.upload(recipe).has_value());
  UploadState stale = t.sidecar(recipe);
  stale.route_id = "r-77";
  ASSERT_TRUE(save_upload_state(upload_state_path(recipe), stale).has_value());
  const std::string kept_recipe = contents(recipe);
  t.clear_log();

  auto lost = t.upload(recipe);
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().text(), "unknown_route") << "the code, for the page's sentence";
  EXPECT_EQ(lost.error().message, "no route r-77 is yours");
  // A single request is made before the upload gives up; it doesn't create a new route within the
  // same run.
  EXPECT_EQ(t.directory_paths(), std::vector<std::string>{std::string(refused_at)});
  EXPECT_TRUE(t.log("pieces").empty());
  EXPECT_FALSE(fs::exists(upload_state_path(recipe))) << "no stale record is left";
  EXPECT_EQ(contents(recipe), kept_recipe) << "the recipe and its digests stay";

  t.clear_log();
  auto again = t.upload(recipe);
  ASSERT_TRUE(again.has_value()) << again.error().detail;
  EXPECT_TRUE(again->progress.uploaded);
  EXPECT_EQ(again->route_id, "r-2");
  EXPECT_EQ(t.directory_paths().front(), "/v1/filmed/create");
  EXPECT_EQ(t.sidecar(recipe).route_id, "r-2");
}

TEST_F(FootageUpload, ALostRouteWithPiecesToSendIsDroppedAndMadeAgain) {
  lost_route_made_again(*this, false, "/v1/filmed/upload_urls");
}

TEST_F(FootageUpload, ALostRouteWithEveryPieceSentIsDroppedAndMadeAgain) {
  lost_route_made_again(*this, true, "/v1/filmed/part_uploaded");
}

TEST_F(FootageUpload, NothingIsSentWhenTheLocalVideoIsNotTheRecipes) {
  auto hashing = folders.new_route();
  EXPECT_EQ(upload_command(hashing.recipe_path), unexpected(std::string(STILL_HASHING)));

  const fs::path recipe = one_part_project();
  const fs::path video = folders.top / "gopro" / "GX010077.MP4";
  fs::rename(video, folders.top / "gone.MP4");
  EXPECT_EQ(upload_command(recipe), unexpected(std::string(FOOTAGE_GONE)));
  // Takes away the route editor's own file in the data folder while the video is still gone; the
  // answer has to stay the same.
  fs::remove(folders.data / ROUTE_EDITOR_FILE_NAME);
  EXPECT_EQ(upload_command(recipe), unexpected(std::string(FOOTAGE_GONE)));

  // The remembered place now holds a chapter named otherwise.
  const fs::path renamed = folders.top / "other" / "GX010078.MP4";
  fs::create_directories(renamed.parent_path());
  // The same bytes under another chapter's name, so it is the name that makes this a different
  // video.
  fs::rename(folders.top / "gone.MP4", renamed);
  const auto footage = footage_bake::read_route_recipe(recipe)->recipe.footage;
  ASSERT_TRUE(remember_footage(folders.data, footage.parts[0].sha256, renamed).has_value());
  EXPECT_EQ(upload_command(recipe), unexpected(std::string(DIFFERENT_VIDEO)));

  // No such file exists; the ending of the name is enough to turn it down.
  EXPECT_EQ(upload_command(folders.top / "x.json").error(),
            "\"" + (folders.top / "x.json").string() + "\" is not a recipe: a recipe file's name ends in .recipe.json");
  EXPECT_TRUE(log("directory").empty());
  EXPECT_FALSE(fs::exists(upload_state_path(recipe)));
}

TEST_F(FootageUpload, AResumeFollowsFootageThatMoved) {
  const fs::path recipe = hashed_project({"GX010090.MP4", "GX020090.MP4"}, folders.top / "gopro");
  const std::uint64_t size = fs::file_size(folders.top / "gopro" / "GX010090.MP4");
  piece_bytes((size + 3) / 4);
  // Stops the first run at a confirmation, leaving a side file that holds the old paths of both
  // chapters.
  answer("filmed/part_uploaded", 500, "{}");
  ASSERT_FALSE(upload(recipe).has_value());

  const fs::path moved = folders.top / "moved";
  fs::rename(folders.top / "gopro", moved);
  // Given the first chapter's new place, and the second has to be found next to it.
  ASSERT_TRUE(find_route_video(folders.data, recipe, moved / "GX010090.MP4", {}).has_value());
  auto done = upload(recipe);
  ASSERT_TRUE(done.has_value()) << done.error().detail;
  EXPECT_TRUE(done->progress.uploaded);
  const UploadState state = sidecar(recipe);
  // The resumed run writes the new places into the side file, for both parts.
  EXPECT_EQ(state.parts[0].path, moved / "GX010090.MP4");
  EXPECT_EQ(state.parts[1].path, moved / "GX020090.MP4");

  // Same names, another size: not the video the upload was made of.
  {
    // The inner scope closes the stream, so the four added bytes are in the file's size before the
    // next upload looks.
    std::ofstream grow(moved / "GX020090.MP4", std::ios::binary | std::ios::app);
    grow << "more";
  }
  // Every part is already uploaded by now, yet the files are still compared with the side file
  // before that is reported. The local check in `upload` lets the longer file by, as it would have
  // thrown; the upload run is what turns it down.
  EXPECT_EQ(upload(recipe).error(), UploadFailure::different_video());
  EXPECT_EQ(UploadFailure::different_video().text(), DIFFERENT_VIDEO);
}

TEST_F(FootageUpload, TwoCallsAtOnceShareOneUpload) {
  const fs::path recipe = one_part_project();
  const std::uint64_t size = fs::file_size(folders.top / "gopro" / "GX010077.MP4");
  piece_bytes((size + 5) / 6);
  // Keeps the first upload busy long enough for the second call to arrive while it is still
  // running.
  slow_pieces(6, 150);
  auto one = std::async(std::launch::async, [&] { return upload_command(recipe); });
  auto two = std::async(std::launch::async, [&] { return upload_command(recipe); });
  const auto a = one.get();
  const auto b = two.get();
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(a, b);
  const auto paths = directory_paths();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/v1/filmed/create"), 1);
  // One run's events: a second run would have sent one more.
  EXPECT_EQ(recorder.events.size(), 8u);
}

TEST_F(FootageUpload, ASideFileThatCannotBeKeptEndsTheUploadAndLeavesItsTemporaryFile) {
  const fs::path recipe = one_part_project();
  // A folder where the side file goes: the rename over it fails.
  fs::create_directories(upload_state_path(recipe) / "in-the-way");
  auto failed = upload(recipe);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "The video could not be read from this computer.");
  EXPECT_TRUE(failed.error().detail.starts_with("keeping the upload's progress: ")) << failed.error().detail;
  fs::path temporary = upload_state_path(recipe);
  // Appends to the file name itself; the `/` operator would have pointed inside the folder.
  temporary += ".saving";
  EXPECT_TRUE(fs::is_regular_file(temporary));
  // The side file is first saved before any piece is sent, so a failure to keep it costs no
  // traffic.
  EXPECT_TRUE(log("pieces").empty());
}

TEST_F(FootageUpload, TheProgressCommandReadsTheSideFileOnly) {
  const fs::path recipe = one_part_project();
  using Read = expected<std::optional<RouteUploadProgress>, std::string>;
  EXPECT_EQ(footage_upload_progress(recipe), Read(std::nullopt));
  // JSON cut off in the middle reads the same as no side file: nothing to report, and no error.
  std::ofstream(upload_state_path(recipe)) << "{\"route_id\": ";
  EXPECT_EQ(footage_upload_progress(recipe), Read(std::nullopt));

  // Part 1 is cut into 4,000,000, 4,000,000 and 2,000,000 bytes, and just its third piece is done.
  // Part 2 has an empty `done` but is uploaded, so it counts in full: 2,000,000 + 5 of 10,000,005.
  // The paths "a" and "b" lead to no videos, as progress needs none.
  UploadState state{"r-9", 4'000'000, {PartState{1, "a", 10'000'000, 3, {3}, false}, PartState{2, "b", 5, 1, {}, true}}};
  ASSERT_TRUE(save_upload_state(upload_state_path(recipe), state).has_value());
  EXPECT_EQ(footage_upload_progress(recipe), Read(RouteUploadProgress{{2'000'005, 10'000'005, false}, "r-9"}));
  EXPECT_TRUE(log("directory").empty());

  EXPECT_EQ(counted_piece_bytes(4'000'000, 10'000'000, 1), 4'000'000u);
  // The last piece counts for what is left after two full ones, and a number past the end counts
  // for nothing.
  EXPECT_EQ(counted_piece_bytes(4'000'000, 10'000'000, 3), 2'000'000u);
  EXPECT_EQ(counted_piece_bytes(4'000'000, 10'000'000, 4), 0u);
  // With no parts there is none left to upload, so an empty state counts as uploaded.
  EXPECT_EQ(upload_progress(UploadState{}), (UploadProgress{0, 0, true}));
  // The side file is pretty and keeps no version.
  const std::string text = contents(upload_state_path(recipe));
  EXPECT_NE(text.find("\n  \"piece_bytes\": 4000000"), std::string::npos) << text;
  EXPECT_EQ(text.find("format_version"), std::string::npos);
}

}  // namespace
}  // namespace kestrun::client
