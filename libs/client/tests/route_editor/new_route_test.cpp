// New routes from footage written by the footage fixture: the folders and
// names a new route takes, the refusals, the chapter files, the hashing
// pass with its progress events over sparse parts, the recipe it writes
// beside the editor's save, and moved footage found again.
#include "kestrun/client/route_editor/new_route.hpp"
#include "kestrun/client/base/page_events.hpp"
#include "kestrun/client/route_editor/rider_texts.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "kestrun/client/route_editor/project.hpp"
#include "kestrun/footage/edit.hpp"
#include "kestrun/footage_bake/route_projects.hpp"
#include "kestrun/runtime/os_error.hpp"
#include "kestrun/wire/record.hpp"
#include "route_editor/project_testing.hpp"

namespace kestrun::client {
namespace {

namespace fs = std::filesystem;
using client::testing::contents;
using client::testing::write_gopro;
using fixtures::footage::Ride;

// Drives the new-route functions over footage files in a temporary folder and checks the replies,
// the files left on disk and the progress events. Tests about hashing, saving and moved footage
// first make a route with made(), whose reply gives the recipe path those later calls work on. The
// fixture's data folder holds both the route folders and the editor settings, so one test can see
// what a call changed in each. The event recorder keeps all it was sent until a test clears it.
// Where step boundaries matter, parts are grown with resize_file to sizes chosen around 64 MiB.
constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
// Handed to new_route_task in place of today's date, so the expected folder names stay the same
// whenever the tests run.
constexpr const char* DATE = "2026-12-14";

// Every event sent, as its name and JSON text.
struct RecordedEvents {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> sent;
  // The returned sink captures this object by pointer, so the recorder must outlive every call
  // made through it.
  PageEventSink sink() {
    return [this](std::string_view name, std::string_view json) -> expected<void, std::string> {
      std::lock_guard held(mutex);
      sent.emplace_back(name, json);
      return {};
    };
  }
  // Reads the list without the mutex, so call it only after the sending function has returned.
  // Each string holds the whole event, done and total, not just the done count.
  std::vector<std::string> done_bytes() {
    std::vector<std::string> out;
    for (const auto& [name, json] : sent) {
      EXPECT_EQ(name, NEW_ROUTE_PROGRESS_EVENT);
      out.push_back(json);
    }
    return out;
  }
};

// Builds the expected text with the same writer the events use. The field names themselves are
// therefore pinned by the one literal JSON text in the hashing test, not by this helper.
std::string progress(std::uint64_t done, std::uint64_t total) {
  return wire::to_json_text(DownloadProgress{done, total}, wire::Layout::compact);
}

struct NewRoutes : ::testing::Test {
  // Has to stay above data and gopro: members are initialised in the order of declaration, and
  // both paths are built from it.
  kestrun::testing::TempDir top{"new-route"};
  fs::path data = top / "data";
  fs::path gopro = top / "gopro";
  RecordedEvents events;

  // A recording of `count` chapters GX0n0123.MP4.
  fs::path recording(int count, const fs::path& dir, const Ride& ride = {}) {
    // The chapter number is a single digit after GX0, so a count of 2 writes GX010123.MP4 and
    // GX020123.MP4. The name pattern holds for counts up to 9.
    for (int n = 1; n <= count; ++n) write_gopro(dir, "GX0" + std::to_string(n) + "0123.MP4", ride);
    return dir / "GX010123.MP4";
  }
  NewRouteReply made(const fs::path& video) {
    // A refusal is reported as a non-fatal failure and the test goes on with an empty reply, so
    // the first failure printed is the one to look at.
    auto reply = new_route_task(data, video, DATE);
    EXPECT_TRUE(reply.has_value()) << reply.error();
    return reply.value_or(NewRouteReply{});
  }
  fs::path folder_of(const NewRouteReply& reply) { return fs::path(reply.path).parent_path(); }
};

TEST(UtcDate, IsTheUtcDayZeroPadded) {
  using namespace std::chrono;
  // One minute before midnight still belongs to the 14th: the time is cut down to its day, not
  // rounded to the nearest one.
  EXPECT_EQ(utc_date(sys_days{2026y / December / 14} + 23h + 59min), "2026-12-14");
  EXPECT_EQ(utc_date(sys_days{2027y / January / 3}), "2027-01-03");
  // Replaces the clock for the whole process, not just for this test.
  set_new_route_clock([] { return sys_days{2026y / March / 9} + 1h; });
  EXPECT_EQ(today_utc_date(), "2026-03-09");
  // An empty function brings back the system clock. Without this, later tests in the same process
  // would still get 9 March.
  set_new_route_clock({});
  EXPECT_EQ(today_utc_date(), utc_date(system_clock::now()));
}

TEST_F(NewRoutes, EachNewRouteOfOneVideoGetsAFolderOfItsOwn) {
  const fs::path video = recording(1, gopro);
  // Nothing is removed between rounds, so each call meets the folders of those before it: the
  // plain name is taken first, then the suffixes -2 and -3.
  for (const char* name : {"gx010123-2026-12-14", "gx010123-2026-12-14-2", "gx010123-2026-12-14-3"}) {
    const NewRouteReply reply = made(video);
    EXPECT_EQ(reply.route, name);
    const fs::path folder = data / "routes" / name;
    EXPECT_EQ(fs::path(reply.path), folder / (std::string(name) + ".recipe.json"));
    // The recipe in the reply and the file on disk must agree byte for byte, since the page goes
    // on working with the reply.
    EXPECT_EQ(contents(reply.path), footage::Recipe::to_json(reply.recipe));
    // The side file keeps the full path of each part, while it exists the route's footage is still
    // to be hashed. The hashing test checks that it goes away afterwards.
    EXPECT_EQ(contents(folder / (std::string(name) + ".hashing.json")),
              "{\n  \"parts\": [\n    \"" + video.string() + "\"\n  ]\n}");
    EXPECT_EQ(contents(folder / "manifest.json").size(), 41u);
  }
  // Pins the reply as compact JSON, including the order path, route, recipe.
  const NewRouteReply fourth = made(video);
  EXPECT_EQ(wire::to_json_text(fourth, wire::Layout::compact),
            "{\"path\":\"" + fourth.path + "\",\"route\":\"gx010123-2026-12-14-4\",\"recipe\":" +
                footage::Recipe::to_json_value(fourth.recipe) + "}");
}

TEST_F(NewRoutes, TheRouteNameKeepsLettersAndDigitsOfTheFirstPartsName) {
  // Letters are lowered, the extension is dropped and a run of other characters becomes one
  // hyphen: the space and bracket before "Alps" give a single "-", and the closing bracket leaves
  // none before the date.
  EXPECT_EQ(made(write_gopro(gopro, "Ride 1 (Alps).mov")).route, "ride-1-alps-2026-12-14");
  // A name that is only a dot and letters has no extension for std::filesystem, so "mov" is kept
  // as the stem and the name doesn't end up empty.
  EXPECT_EQ(made(write_gopro(top / "other", ".mov")).route, "mov-2026-12-14");
}

TEST_F(NewRoutes, TwoAtOnceMakeTwoFolders) {
  const fs::path video = recording(1, gopro);
  std::vector<std::string> names(2);
  {
    // Each thread writes its own element, and both jthreads join at the closing brace, so the
    // names can be read after it without a lock.
    std::jthread a([&] { names[0] = made(video).route; });
    std::jthread b([&] { names[1] = made(video).route; });
  }
  EXPECT_NE(names[0], names[1]);
  std::size_t folders = 0;
  // Counting the directories also catches a leftover folder from a lost race, which comparing the
  // two names would miss.
  for (const auto& entry : fs::directory_iterator(data / "routes")) folders += entry.is_directory() ? 1 : 0;
  EXPECT_EQ(folders, 2u);
}

TEST_F(NewRoutes, LowFootageIsRefusedAndMakesNoFolder) {
  const fs::path low = write_gopro(gopro, "GX010123.MP4", Ride{.video_lines = {1080}});
  EXPECT_EQ(new_route_task(data, low, DATE).error(),
            "This video is 1080 lines high. Routes need 1440 or more: film in 2.7K or 4K.");
  // The footage is judged before the route gets its place on disk, so a refused video leaves no
  // empty folder that would push the next route to the suffix -2.
  EXPECT_FALSE(fs::exists(data / "routes" / "gx010123-2026-12-14"));

  // The reading gives refusals as data and still fills in what it measured, so the height is there
  // even for a video that can't become a route.
  const footage::VideoReading reading = read_new_route_video(low);
  ASSERT_EQ(reading.refusals.size(), 1u);
  EXPECT_EQ(reading.refusals[0].reason, "This video is 1080 lines high. Routes need 1440 or more: film in 2.7K or 4K.");
  EXPECT_EQ(reading.height, 1080);

  // With two things wrong at once the reading lists both reasons, and new_route_task joins them
  // with a space in the same order rather than stopping at the first.
  const fs::path worse = write_gopro(top / "worse", "GX010124.MP4", Ride{.video_lines = {1080}, .gpsf = 0});
  const footage::VideoReading both = read_new_route_video(worse);
  ASSERT_EQ(both.refusals.size(), 2u);
  EXPECT_EQ(new_route_task(data, worse, DATE).error(), both.refusals[0].reason + " " + both.refusals[1].reason);
  EXPECT_TRUE(read_new_route_video(recording(1, top / "good")).refusals.empty());
}

// The playable scenario is an encoder's H.264 with the telemetry added: the real reader takes it
// whole, both chapters, with the GPS the whole way.
TEST_F(NewRoutes, ThePlayableFixtureReadsAsARoute) {
  const fs::path dir = top / "playable";
  EXPECT_EQ(fixtures::footage::write_scenario("playable", dir), (std::vector<std::string>{"GX010123.MP4", "GX020123.MP4"}));
  const footage::VideoReading reading = read_new_route_video(dir / "GX010123.MP4");
  EXPECT_TRUE(reading.refusals.empty());
  ASSERT_EQ(reading.parts.size(), 2u);
  // The duration is that of the whole recording, both chapters together.
  EXPECT_NEAR(reading.duration_s, 12, 0.1);
  EXPECT_EQ(reading.height, 1440);
  EXPECT_NEAR(reading.frame_rate, 30, 0.01);
  EXPECT_TRUE(reading.gps);
  EXPECT_TRUE(reading.orientation);
  EXPECT_DOUBLE_EQ(reading.gps_coverage.covered, 1);
  EXPECT_TRUE(reading.model.has_value());
  // A clip whose moov is not last, or whose boxes are cut short, is refused rather than mended.
  const fixtures::footage::Bytes moov_first = fixtures::footage::join(
      {fixtures::footage::box("moov", {}), fixtures::footage::box("mdat", {1, 2, 3})});
  EXPECT_THROW(fixtures::footage::playable_chapter(moov_first, Ride{}), std::runtime_error);
  // The first four bytes are a big-endian box size of 40, but only 8 bytes follow in all, so the
  // box runs past the end of the data.
  EXPECT_THROW(fixtures::footage::playable_chapter({0, 0, 0, 40, 'f', 't', 'y', 'p'}, Ride{}), std::runtime_error);
}

TEST_F(NewRoutes, TheChapterFilesAreAllowedInChapterOrder) {
  const fs::path first = recording(3, gopro);
  std::vector<fs::path> asked;
  const AllowAssetFile allow = [&](const fs::path& part) -> expected<void, std::string> {
    asked.push_back(part);
    return {};
  };
  const std::vector<fs::path> chapters{gopro / "GX010123.MP4", gopro / "GX020123.MP4", gopro / "GX030123.MP4"};
  // Whichever chapter is chosen, the list starts at chapter one: picking GX030123.MP4 still asks
  // for all three in order.
  for (const fs::path& chosen : chapters) {
    asked.clear();
    auto links = list_video_parts(chosen, allow);
    ASSERT_TRUE(links.has_value()) << links.error();
    EXPECT_EQ(asked, chapters);
    ASSERT_EQ(links->size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ((*links)[i], asset_path_url(chapters[i]));
  }
  // A name without the chapter pattern stands alone as a recording of one part.
  EXPECT_EQ(list_video_parts(write_gopro(top / "one", "clip.mp4"), allow)->size(), 1u);

  const AllowAssetFile refuse = [](const fs::path&) -> expected<void, std::string> { return unexpected("no"); };
  // The callback's own error comes back unchanged.
  EXPECT_EQ(list_video_parts(first, refuse).error(), "no");
  fs::remove(gopro / "GX020123.MP4");
  asked.clear();
  // The third chapter is still there, so the gap shows as part 2 of 3. The set is checked before
  // the callback runs, which is why no file has been allowed.
  EXPECT_EQ(list_video_parts(first, allow).error(),
            "Part 2 of 3 is missing (GX020123.MP4). Copy all the parts into one folder.");
  EXPECT_TRUE(asked.empty());
}

TEST_F(NewRoutes, HashingSendsOneEventPerStepAndTheLast) {
  const NewRouteReply one = made(recording(1, gopro));
  // Grown only after the route was made, so the footage was read at its written size. At exactly
  // 64 MiB the first step and the end of the file fall together, and they must give one event, not
  // two.
  fs::resize_file(gopro / "GX010123.MP4", 64 * MiB);
  auto hashed = hash_route_footage(data, one.path, events.sink());
  ASSERT_TRUE(hashed.has_value()) << hashed.error();
  // Written out in full to pin the field names; 67108864 is 64 times 1048576.
  EXPECT_EQ(events.done_bytes(), std::vector<std::string>{"{\"done_bytes\":67108864,\"total_bytes\":67108864}"});
  const std::string digest = hashed->footage.parts.at(0).sha256;
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(contents(one.path), footage::Recipe::to_json(*hashed));
  // With the digests in the recipe, the side file has done its work and is removed.
  EXPECT_FALSE(fs::exists(folder_of(one) / (one.route + ".hashing.json")));
  // The settings map a part's digest to where the file was last seen. This is what lets moved
  // footage be looked up later, so comparing the whole map also shows that nothing else was added.
  EXPECT_EQ(load_route_editor_settings(data).footage,
            (std::map<std::string, std::string>{{digest, (gopro / "GX010123.MP4").string()}}));

  // Hashed already: the same recipe, nothing sent.
  events.sent.clear();
  EXPECT_EQ(hash_route_footage(data, one.path, events.sink()), hashed);
  EXPECT_TRUE(events.sent.empty());

  const fs::path two_dir = top / "two";
  const NewRouteReply two = made(recording(2, two_dir));
  // Steps are counted over all parts together, not per file. With two parts of 100 MiB the events
  // come at 64, 128 and 192, the second already inside part two, and then at the end, 200.
  for (const char* part : {"GX010123.MP4", "GX020123.MP4"}) fs::resize_file(two_dir / part, 100 * MiB);
  auto both = hash_route_footage(data, two.path, events.sink());
  ASSERT_TRUE(both.has_value()) << both.error();
  EXPECT_EQ(events.done_bytes(), (std::vector<std::string>{progress(64 * MiB, 200 * MiB), progress(128 * MiB, 200 * MiB),
                                                           progress(192 * MiB, 200 * MiB),
                                                           progress(200 * MiB, 200 * MiB)}));
  // Equal parts, equal digests.
  EXPECT_EQ(both->footage.parts.at(0).sha256, both->footage.parts.at(1).sha256);
}

TEST_F(NewRoutes, TheDigestIsSha256OfTheWholeFile) {
  const fs::path empty = top.write("empty.bin", "");
  const fs::path abc = top.write("abc.bin", "abc");
  // The empty part adds nothing to the total but still gets its digest in its place. The 3 bytes
  // never reach a step, so only the closing event is sent.
  auto digests = hash_footage_parts({empty, abc}, ProgressRule::near_step, events.sink());
  ASSERT_TRUE(digests.has_value());
  EXPECT_EQ(*digests, (std::vector<std::string>{
                          "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
                          "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}));
  EXPECT_EQ(events.done_bytes(), std::vector<std::string>{progress(3, 3)});
  // An empty sink is accepted. The error keeps the failing part and the system's detail apart from
  // the sentence for the rider, which names only the file, not its folder.
  const auto gone = hash_footage_parts({abc, top / "gone"}, ProgressRule::near_step, {});
  EXPECT_EQ(gone.error().part, top / "gone");
  EXPECT_EQ(gone.error().detail, "opening " + (top / "gone").string() + ": " + runtime::os_error_text(ENOENT));
  EXPECT_EQ(gone.error().text(), "gone can't be read on this computer. Check it's still where it was, then try again.");
  // A directory can be opened but not read, so this reaches the read failure, where the case above
  // stops at the opening.
  EXPECT_EQ(hash_footage_parts({top.path()}, ProgressRule::near_step, {}).error().detail,
            "reading " + top.path().string() + ": " + runtime::os_error_text(EISDIR));
}

TEST_F(NewRoutes, TheNearStepRuleSendsAtEachMultipleAndTheEnd) {
  const fs::path part = top.write("part.bin", "");
  // 130 MiB is two full steps and a rest of 2 MiB, so the end needs an event of its own after 64
  // and 128.
  fs::resize_file(part, 130 * MiB);
  ASSERT_TRUE(hash_footage_parts({part}, ProgressRule::near_step, events.sink()).has_value());
  EXPECT_EQ(events.done_bytes(), (std::vector<std::string>{progress(64 * MiB, 130 * MiB), progress(128 * MiB, 130 * MiB),
                                                           progress(130 * MiB, 130 * MiB)}));
}

TEST_F(NewRoutes, ARecipeNamingOtherFootageIsLeftAsItWas) {
  const NewRouteReply route = made(recording(2, gopro));
  footage::Recipe renamed = route.recipe;
  // The recipe now names a part the recording doesn't have, so digests written into it would
  // belong to another file.
  renamed.footage.parts[1].file_name = "GX020999.MP4";
  std::ofstream(route.path, std::ios::binary | std::ios::trunc) << footage::Recipe::to_json(renamed);
  const std::string before = contents(route.path);
  EXPECT_EQ(hash_route_footage(data, route.path, events.sink()).error(), RECIPE_UNREADABLE);
  EXPECT_EQ(contents(route.path), before);
  // The side file stays and no settings are written: a refused pass leaves the route as it was
  // before the call.
  EXPECT_TRUE(fs::exists(folder_of(route) / (route.route + ".hashing.json")));
  EXPECT_FALSE(fs::exists(data / ROUTE_EDITOR_FILE_NAME));

  // A name that leaves the folder is refused before anything is opened.
  renamed.footage.parts[1].file_name = "../x";
  std::ofstream(route.path, std::ios::binary | std::ios::trunc) << footage::Recipe::to_json(renamed);
  events.sent.clear();
  auto outside = hash_route_footage(data, route.path, events.sink());
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error(), RECIPE_UNREADABLE);
  EXPECT_TRUE(events.sent.empty());

  // Puts the matching recipe back first, so that the next refusal comes from the missing file and
  // not from the names.
  std::ofstream(route.path, std::ios::binary | std::ios::trunc) << footage::Recipe::to_json(route.recipe);
  fs::remove(gopro / "GX020123.MP4");
  EXPECT_EQ(hash_route_footage(data, route.path, events.sink()).error(),
            "GX020123.MP4 can't be read on this computer. Check it's still where it was, then try again.");
  EXPECT_EQ(contents(route.path), footage::Recipe::to_json(route.recipe));
  // Still there after the failure, so hashing can be tried again once the part is back.
  EXPECT_TRUE(fs::exists(folder_of(route) / (route.route + ".hashing.json")));

  // x.json doesn't exist either, but the answer is about its name: the ending is checked before
  // the file is read.
  EXPECT_EQ(hash_route_footage(data, top / "x.json", {}).error(),
            "\"" + (top / "x.json").string() + "\" is not a recipe: a recipe file's name ends in .recipe.json");
}

TEST_F(NewRoutes, HashingAndTheEditorsSaveKeepEachOthersWork) {
  const fs::path video = recording(1, gopro);
  fs::resize_file(video, 24 * MiB);
  // The order of the two threads differs from run to run, so several rounds, each on a new route,
  // give more orders a chance.
  for (int round = 0; round < 6; ++round) {
    const NewRouteReply route = made(video);
    // The edit starts from the recipe as first made, without digests, just as a page would hold it
    // while hashing runs. Its changed keep marks the save's work in the final file.
    auto edited = footage::apply_recipe_edit_json(wire::to_value(route.recipe),
                                                  wire::Value::object({{"edit", wire::Value("finish")},
                                                                       {"at_s", wire::Value(10.0)}}));
    ASSERT_TRUE(edited.has_value());
    expected<footage::Recipe, std::string> hashed, saved;
    {
      // Both calls rewrite the same recipe file. Whichever comes last must carry over the other's
      // part: the digest from the hashing, the kept range from the save. The scope's end joins
      // both threads before the results are read.
      std::jthread hashing([&] { hashed = hash_route_footage(data, route.path, {}); });
      std::jthread saving([&] { saved = save_recipe(route.path, wire::to_value(*edited)); });
    }
    ASSERT_TRUE(hashed.has_value()) << hashed.error();
    ASSERT_TRUE(saved.has_value()) << saved.error();
    // Reads the file itself, since each reply shows only what its own call saw.
    auto final = footage::Recipe::from_json_hashed(contents(route.path));
    ASSERT_TRUE(final.has_value()) << final.error().text();
    EXPECT_EQ(final->keep, edited->keep) << round;
    EXPECT_EQ(final->footage.parts[0].sha256, hashed->footage.parts[0].sha256) << round;
  }

  // The page's recipe from before the hashing, saved after it, keeps the digests.
  const NewRouteReply late = made(video);
  auto hashed = hash_route_footage(data, late.path, {});
  ASSERT_TRUE(hashed.has_value());
  ASSERT_TRUE(save_recipe(late.path, wire::to_value(late.recipe)).has_value());
  EXPECT_EQ(footage::Recipe::from_json_hashed(contents(late.path)), *hashed);
}

TEST_F(NewRoutes, MovedFootageIsFoundByItsDigests) {
  const NewRouteReply route = made(recording(1, gopro));
  fs::resize_file(gopro / "GX010123.MP4", 64 * MiB);
  auto hashed = hash_route_footage(data, route.path, {});
  ASSERT_TRUE(hashed.has_value()) << hashed.error();
  const std::string recipe = contents(route.path);

  const fs::path copy = recording(1, top / "moved");
  // The copy must have the same length as the hashed original, or its digest would differ and the
  // footage would be refused.
  fs::resize_file(copy, 64 * MiB);
  auto found = find_route_video(data, route.path, copy, events.sink());
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(*found, asset_path_url(copy));
  EXPECT_EQ(events.done_bytes(), std::vector<std::string>{progress(64 * MiB, 64 * MiB)});
  // Only the settings learn the new place; the recipe knows its footage by digest, so a move
  // leaves it untouched.
  EXPECT_EQ(contents(route.path), recipe);
  EXPECT_EQ(load_route_editor_settings(data).footage.at(hashed->footage.parts[0].sha256), copy.string());

  // Kept to show that the refusals below don't replace the path just found.
  const std::string settings = contents(data / ROUTE_EDITOR_FILE_NAME);
  // Same file name and chapter count but another length of ride, so only the digest can tell it
  // apart.
  const fs::path other = write_gopro(top / "other", "GX010123.MP4", Ride{.seconds = 21});
  const fs::path longer = recording(2, top / "longer");
  EXPECT_EQ(find_route_video(data, route.path, other, {}).error(), DIFFERENT_VIDEO);
  // Another count of chapters is told before anything is hashed.
  events.sent.clear();
  EXPECT_EQ(find_route_video(data, route.path, longer, events.sink()).error(), DIFFERENT_VIDEO);
  EXPECT_TRUE(events.sent.empty());
  EXPECT_EQ(contents(data / ROUTE_EDITOR_FILE_NAME), settings);
  EXPECT_EQ(contents(route.path), recipe);

  // Choosing the remaining second chapter still reports the gap: the set of chapters is checked
  // before it is compared with the route's.
  fs::remove(top / "longer" / "GX010123.MP4");
  EXPECT_EQ(find_route_video(data, route.path, top / "longer" / "GX020123.MP4", {}).error(),
            "Part 1 of 2 is missing (GX010123.MP4). Copy all the parts into one folder.");
  // A find result of 0 means the message begins with the path of the recipe that couldn't be read.
  EXPECT_EQ(find_route_video(data, top / "none.recipe.json", copy, {}).error().find(
                (top / "none.recipe.json").string() + ": "),
            0u);
}

}  // namespace
}  // namespace kestrun::client
