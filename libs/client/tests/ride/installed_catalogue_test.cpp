// The catalogue installed on disk: where it is looked for, its load and
// checks, its world files and ride profiles, and the pacers' rota.
#include <gtest/gtest.h>

#include "catalogue_folder.hpp"
#include "kestrun/client/ride/world_catalogue.hpp"
#include "kestrun/client/ride/pacer_schedule.hpp"

namespace kestrun::client {
namespace {

using testing::CatalogueFolder;
using Paths = std::vector<std::filesystem::path>;

// Takes a named vector so the tests can pass a braced list of folders; the order of that list is
// the order of the search.
expected<std::shared_ptr<const InstalledCatalogue>, CatalogueError> load_from(const Paths& search) {
  return load_catalogue_from(search);
}

// A failed load is recorded here without stopping the test, and null comes back. The caller
// therefore has to assert on the pointer before using it.
std::shared_ptr<const InstalledCatalogue> loaded(const CatalogueFolder& folder) {
  auto catalogue = load_from({folder.path()});
  EXPECT_TRUE(catalogue.has_value()) << catalogue.error().text();
  return catalogue ? *catalogue : nullptr;
}

// Gives the first instant of the day, counted in steps of 24 hours from the clock's epoch. A test
// that wants a later hour adds it.
runtime::WallTime on_day(std::int64_t day) { return runtime::WallTime{} + std::chrono::hours(24 * day); }

TEST(CatalogueSearch, RegisteredFolderThenTheExecutablesTwo) {
  const std::filesystem::path exe = "/opt/dovozudi/bin/dovozudi";
  // Paths compare by their text, so the ".." has to stay in the third folder: a normalised
  // "/opt/dovozudi/Resources/worlds" would not be equal.
  EXPECT_EQ(catalogue_search_dirs(std::filesystem::path("/res/worlds"), exe),
            (Paths{"/res/worlds", "/opt/dovozudi/bin/worlds", "/opt/dovozudi/bin/../Resources/worlds"}));
  EXPECT_EQ(catalogue_search_dirs(std::nullopt, exe),
            (Paths{"/opt/dovozudi/bin/worlds", "/opt/dovozudi/bin/../Resources/worlds"}));
  // No executable, or one without a folder: only the registered one.
  EXPECT_EQ(catalogue_search_dirs(std::filesystem::path("/res/worlds"), std::nullopt), (Paths{"/res/worlds"}));
  // A bare program name has an empty parent path, so there is no folder to look beside.
  EXPECT_EQ(catalogue_search_dirs(std::filesystem::path("/res/worlds"), std::filesystem::path("dovozudi")),
            (Paths{"/res/worlds"}));
  // A registered folder equal to its neighbour counts once.
  EXPECT_EQ(catalogue_search_dirs(std::filesystem::path("/opt/dovozudi/bin/worlds"), exe),
            (Paths{"/opt/dovozudi/bin/worlds", "/opt/dovozudi/bin/../Resources/worlds"}));
}

// The registered folder outlives this test, because a later call does not replace it. The test
// therefore has to make the first registration in its process; the others here pass their folders
// explicitly and do not depend on it.
TEST(CatalogueSearch, TheFirstRegistrationWins) {
  set_worlds_dir("/first/worlds");
  set_worlds_dir("/second/worlds");
  EXPECT_EQ(worlds_dir(), std::filesystem::path("/first/worlds"));
  // Without arguments the search takes the registered folder itself and puts it ahead of those
  // found from the executable.
  EXPECT_EQ(catalogue_search_dirs().front(), std::filesystem::path("/first/worlds"));
}

// The presence of a manifest picks the folder, not its validity. Falling through to the next
// folder after a broken manifest would hide the damage behind another catalogue.
TEST(CatalogueLoad, TheFirstFolderWithAManifestIsTheCatalogueEvenWhenItFails) {
  CatalogueFolder registered("kestrun-registered");
  CatalogueFolder beside_exe("kestrun-exe");
  kestrun::testing::TempDir empty("kestrun-empty");
  registered.add_world("alps", testing::loop_profile_json());
  registered.publish();
  beside_exe.write("manifest.json", "{ broken");

  // The empty folder is passed over and the registered one answers, so the broken manifest behind
  // it does no harm.
  auto catalogue = load_from({empty.path(), registered.path(), beside_exe.path()});
  ASSERT_TRUE(catalogue.has_value()) << catalogue.error().text();
  EXPECT_EQ((*catalogue)->folder(), registered.path());
  ASSERT_EQ((*catalogue)->entries().size(), 1u);

  // A broken manifest ends the search there.
  auto broken = load_from({beside_exe.path(), registered.path()});
  ASSERT_FALSE(broken.has_value());
  // The flag tells "no manifest anywhere" from "a manifest was found but cannot be used", which
  // here is false although no catalogue came back.
  EXPECT_FALSE(broken.error().not_found);
  // Column 3 is the "b" of "{ broken": the brace is column 1 and the space column 2, and an object
  // key has to start with a quote.
  EXPECT_EQ(broken.error().text(), "the catalogue manifest at " + (beside_exe / "manifest.json").string() +
                                       " could not be read: key must be a string at line 1 column 3");
  // The byte 0xff cannot occur in UTF-8, so this manifest is unreadable although its braces and
  // quotes are in order. The check below covers the message up to the reader's own words, which it
  // leaves open.
  beside_exe.write("manifest.json", "{\"download_url\":\"\xff\",\"worlds\":[]}");
  broken = load_from({beside_exe.path(), registered.path()});
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().text().starts_with("the catalogue manifest at " +
                                                (beside_exe / "manifest.json").string() + " could not be read: "))
      << broken.error().text();

  // A folder named manifest.json is no manifest.
  std::filesystem::create_directories(empty / "manifest.json");
  // One folder exists without a manifest file and the other does not exist at all; both count as
  // not found, and the message lists them in search order.
  auto none = load_from({empty.path(), "/nonexistent/worlds"});
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().not_found);
  EXPECT_EQ(none.error().text(),
            "no world catalogue found; looked in " + empty.path().string() + ", /nonexistent/worlds");
}

// The default schedule is a turn of one day counted from 1970-01-01, so with two roads the day
// number modulo 2 picks the road: day 0 gives a, day 1 gives b, day 2 gives a again. Five days
// before 1970 would fall on b if the count ran backwards; held at day 0 it gives a.
TEST(CatalogueLoad, AManifestWithoutScheduleTurnsDaily) {
  CatalogueFolder folder;
  folder.add_world("a", testing::loop_profile_json());
  folder.add_world("b", testing::loop_profile_json());
  folder.add_group(R"({"pacer":"dashu","roads":["a","b"]})");
  folder.publish();
  auto catalogue = loaded(folder);
  ASSERT_TRUE(catalogue);
  EXPECT_EQ(catalogue->manifest().schedule, (Schedule{1, "1970-01-01"}));
  EXPECT_EQ(catalogue->pacers_this_turn("a", on_day(0)), (std::vector<std::string>{"dashu"}));
  EXPECT_EQ(catalogue->pacers_this_turn("b", on_day(1)), (std::vector<std::string>{"dashu"}));
  EXPECT_EQ(catalogue->pacers_this_turn("a", on_day(2)), (std::vector<std::string>{"dashu"}));
  // Before 1970 counts as day 0.
  EXPECT_EQ(catalogue->pacers_this_turn("a", runtime::WallTime{} - std::chrono::hours(24 * 5)),
            (std::vector<std::string>{"dashu"}));
}

// The digest is compared when a world is read, not when the catalogue loads. The load therefore
// succeeds with a bad entry in it, and a file changed afterwards is still caught.
TEST(CatalogueWorlds, BytesAreCheckedAgainstTheRecordedDigest) {
  CatalogueFolder folder;
  folder.add_world("alps", testing::loop_profile_json(), "KSW1 the alps");
  const std::string upper = testing::sha256_hex("KSW1 upper");
  std::string upper_hex = upper;
  for (auto& c : upper_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  folder.write("upper.ksw", "KSW1 upper");
  folder.write("upper.ride.json", testing::loop_profile_json());
  folder.add_entry(R"({"route_id":"upper","name":"U","ride":"upper.ride.json","distance_m":1,"elevation_gain_m":0,)"
                   R"("scenery":"world","file":"upper.ksw","sha256":")" + upper_hex + R"(","bake_version":1})");
  folder.add_filmed("filmed/coast", testing::straight_profile_json());
  folder.publish();
  auto catalogue = loaded(folder);
  ASSERT_TRUE(catalogue);

  // A road with no baked world and an unknown road both answer an empty optional, not an error. An
  // error is kept for a world that the catalogue names but cannot deliver.
  EXPECT_EQ(catalogue->read_world_file("alps").value(), std::optional<std::string>("KSW1 the alps"));
  EXPECT_EQ(catalogue->read_world_file("filmed/coast").value(), std::optional<std::string>());
  EXPECT_EQ(catalogue->read_world_file("nowhere").value(), std::optional<std::string>());
  // Upper-case hex never matches.
  ASSERT_FALSE(catalogue->read_world_file("upper").has_value());
  // The bytes are the right ones here: both digests in the message are the same number, one in
  // capitals. The comparison is of text, so the recorded digest has to be lower case.
  EXPECT_EQ(catalogue->read_world_file("upper").error().text(),
            "upper.ksw does not match the checksum the catalogue records for it (expected " + upper_hex +
                ", found " + upper + "); the download is damaged or the package is stale");

  // The catalogue was loaded and this world read once before the change, so the second read shows
  // that neither the bytes nor the earlier verdict are kept.
  folder.write("alps.ksw", "KSW1 the alps, changed");
  auto changed = catalogue->read_world_file("alps");
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().text(),
            "alps.ksw does not match the checksum the catalogue records for it (expected " +
                testing::sha256_hex("KSW1 the alps") + ", found " + testing::sha256_hex("KSW1 the alps, changed") +
                "); the download is damaged or the package is stale");

  // A missing file gets its own message instead of a checksum mismatch. has_world just answers
  // false, while read_world_file and world_path report the error.
  std::filesystem::remove(folder / "alps.ksw");
  EXPECT_FALSE(catalogue->has_world("alps"));
  EXPECT_EQ(catalogue->read_world_file("alps").error().text(),
            "the catalogue names a world for alps, but alps.ksw is not there");
  EXPECT_EQ(catalogue->world_path("alps").error().text(),
            "the catalogue names a world for alps, but alps.ksw is not there");
}

TEST(CatalogueWorlds, PathsAndRoutesByScenery) {
  CatalogueFolder folder;
  folder.add_world("alps", testing::loop_profile_json());
  folder.add_world("gone", testing::loop_profile_json());
  folder.add_filmed("filmed/coast", testing::straight_profile_json());
  // A single point cannot make a road. The catalogue still loads, and the failure appears when the
  // route is asked for.
  folder.write("dot.ride.json", testing::ride_profile_json({{0, 1, 45, 7}}, false));
  folder.write("dot.ksw", "x");
  folder.add_entry(R"({"route_id":"dot","name":"Dot","ride":"dot.ride.json","distance_m":1,"elevation_gain_m":0,)"
                   R"("scenery":"world","file":"dot.ksw","sha256":"","bake_version":1})");
  // A second entry of the same id is never seen.
  folder.add_entry(R"({"route_id":"alps","name":"Second","ride":"none.json","distance_m":1,"elevation_gain_m":0,)"
                   R"("scenery":"footage","camera_track":"c","camera_track_sha256":"0","still":"s","video":"v",)"
                   R"("layers":"l","levels":[]})");
  folder.publish();
  // Removed after publishing, so the manifest still names the world while the disk no longer has
  // it.
  std::filesystem::remove(folder / "gone.ksw");
  auto catalogue = loaded(folder);
  ASSERT_TRUE(catalogue);

  // The first entry answers; had the later one replaced it, the name would be "Second" and the
  // road would count as filmed.
  EXPECT_EQ(catalogue->find("alps")->name, "Road alps");
  EXPECT_TRUE(catalogue->has_world("alps"));
  EXPECT_FALSE(catalogue->has_world("filmed/coast"));
  EXPECT_EQ(catalogue->world_path("alps").value(), std::optional(folder / "alps.ksw"));
  // For a filmed road an empty path is the normal answer, so callers have to check the optional as
  // well as the expected around it.
  EXPECT_EQ(catalogue->world_path("filmed/coast").value(), std::optional<std::filesystem::path>());

  auto alps = catalogue->road_route("alps");
  ASSERT_TRUE(alps.has_value() && alps->has_value());
  EXPECT_TRUE((*alps)->loops);
  // A world road without its world has no route; a filmed one still has.
  EXPECT_EQ(catalogue->road_route("gone").value(), std::optional<sim::SimRoute>());
  // A filmed road has no world file to look for, so its route comes from the ride profile alone,
  // and whether it loops is read from there.
  auto coast = catalogue->road_route("filmed/coast");
  ASSERT_TRUE(coast.has_value() && coast->has_value());
  EXPECT_FALSE((*coast)->loops);
  auto dot = catalogue->road_route("dot");
  ASSERT_FALSE(dot.has_value());
  EXPECT_EQ(dot.error().text(), "the ride profile for dot is not usable: TooFewPoints");

  // The same road gave a route a moment ago. That it fails now shows the profile is read from disk
  // on each call, so a damaged file is noticed without loading the catalogue again.
  folder.write("alps.ride.json", "{\"points\":");
  auto broken = catalogue->road_route("alps");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().text().starts_with("the ride profile for alps is not usable: " +
                                                (folder / "alps.ride.json").string() + ": "))
      << broken.error().text();

  // The track is written after the load and is still found, because the disk is looked at when the
  // path is asked for.
  folder.write("alps.gpx", "<gpx/>");
  EXPECT_EQ(catalogue->gpx_path("alps").value(), std::optional(folder / "alps.gpx"));
  EXPECT_EQ(catalogue->gpx_path("gone").error().text(),
            "the catalogue names a world for gone, but gone.gpx is not there");
  EXPECT_EQ(catalogue->gpx_path("filmed/coast").value(), std::optional<std::filesystem::path>());
}

// The kinds of failure have an order that outranks the order of the groups. In the first case the
// unknown "Yarvo" stands before the second "kelpin", yet the duplicate is reported. In the third,
// "nobody" is both unknown and without roads, and the unknown id is reported. Ids are
// case-sensitive: "Yarvo" is unknown though "yarvo" is a pacer.
TEST(PacerChecks, TheFirstFailureInOrder) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{R"({"pacer":"kelpin","roads":["a"]})", R"({"pacer":"Yarvo","roads":[]})", R"({"pacer":"kelpin","roads":["b"]})"},
       R"(the manifest assigns pacer "kelpin" to more than one road)"},
      {{R"({"pacer":"Yarvo","roads":["a"]})"}, R"(the manifest assigns an unknown pacer id: "Yarvo")"},
      {{R"({"pacer":"dashu","roads":["a"]})", R"({"pacer":"nobody","roads":[]})"},
       R"(the manifest assigns an unknown pacer id: "nobody")"},
      {{R"({"pacer":"falsto","roads":[]})"}, R"(the manifest gives pacer "falsto" no roads)"},
  };
  for (const auto& [groups, text] : cases) {
    CatalogueFolder folder;
    for (const auto& g : groups) folder.add_group(g);
    folder.publish();
    auto catalogue = load_from({folder.path()});
    // No worlds were added, so roads "a" and "b" have no entry in this manifest; the pacer
    // failures are reported all the same.
    ASSERT_FALSE(catalogue.has_value()) << text;
    EXPECT_EQ(catalogue.error().text(), text);
  }
}

// The turn length is checked before the date: the first case has both wrong, and the message
// speaks of the 0 days. A turn of 0 days has to be refused because the rota divides by it.
TEST(PacerChecks, TheScheduleMustBeUsable) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"days_per_turn":0,"from":"soon"})", "a turn of 0 days never ends"},
      {R"({"days_per_turn":7,"from":"2025-2-01"})",
       R"("2025-2-01" is not a YYYY-MM-DD date: the 'month' component could not be parsed)"},
      {R"({"days_per_turn":7,"from":"2025/02/01"})",
       R"("2025/02/01" is not a YYYY-MM-DD date: a character literal was not valid)"},
  };
  for (const auto& [schedule, reason] : cases) {
    CatalogueFolder folder;
    folder.set_schedule(schedule);
    folder.publish();
    auto catalogue = load_from({folder.path()});
    ASSERT_FALSE(catalogue.has_value()) << schedule;
    EXPECT_EQ(catalogue.error().text(), "the manifest's pacer schedule is not usable: " + reason);
  }
}

TEST(PacerSchedule, DatesAndTheReaderReasons) {
  EXPECT_EQ(schedule_day("1970-01-01"), 0);
  // From 1970 to 2025 there are 55 years of 365 days, 20075, plus 14 leap days, which makes 20089
  // for 1 January; five more days give 20094.
  EXPECT_EQ(schedule_day("2025-01-06"), 20094);
  EXPECT_EQ(schedule_day("2024-02-29"), 19782);
  // The text is read from left to right and the first part that does not fit names the reason.
  // Month 13 and day 32 fail as components, since no month could hold them. Day 30 is a possible
  // day, so "2025-02-30" fails later, when the day is held against the length of its month.
  const std::vector<std::pair<std::string, std::string>> broken{
      {"", "the 'year' component could not be parsed"},
      {"25-01-01", "the 'year' component could not be parsed"},
      {"2025", "a character literal was not valid"},
      {"2025-13-01", "the 'month' component could not be parsed"},
      {"2025-01-", "the 'day' component could not be parsed"},
      {"2025-01-32", "the 'day' component could not be parsed"},
      {"2025-01-01T", "unexpected trailing characters; the end of input was expected"},
      {"2025-02-30", "day was not in range"},
      {"2023-02-29", "day was not in range"},
  };
  for (const auto& [text, reason] : broken) EXPECT_EQ(schedule_day(text), unexpected(reason)) << text;
}

TEST(PacerSchedule, EachTurnMovesAGroupToItsNextRoad) {
  Manifest manifest;
  manifest.schedule = Schedule{7, "2025-01-06"};
  manifest.groups = {{"tremlo", {"A", "B", "C"}}};
  const std::int64_t from = *schedule_day("2025-01-06");
  // The turn is the day offset divided by 7 and rounded down, and the road is that turn modulo 3.
  // Day 13 is turn 1, road B; day 21 is turn 3, back at A. Day -1 is turn -1, road C, and day -8
  // is turn -2, road B. Rounding towards zero would put day -1 into turn 0 and give A a turn of
  // almost two weeks.
  const std::vector<std::pair<std::int64_t, std::string>> days{
      {0, "A"}, {6, "A"}, {7, "B"}, {13, "B"}, {14, "C"}, {21, "A"}, {-1, "C"}, {-7, "C"}, {-8, "B"}};
  for (const auto& [day, road] : days) {
    // An hour before midnight still belongs to the same day, so the time of day must not be
    // rounded up into the next turn.
    const auto at = on_day(from + day) + std::chrono::hours(23);
    // Asking for all three roads also shows that the pacer is absent from the two where it is not
    // due.
    for (std::string r : {"A", "B", "C"}) {
      EXPECT_EQ(pacers_this_turn(manifest, r, at).size(), r == road ? 1u : 0u) << "day " << day << " road " << r;
    }
  }
}

TEST(PacerSchedule, PacersComeInTableOrder) {
  Manifest manifest;
  manifest.groups = {{"falsto", {"x", "shared"}}, {"kelpin", {"y"}}, {"yarvo", {"shared"}}};
  // The answer follows the built-in pacer table, not the manifest, which lists falsto first. No
  // time is passed: a road counts when it is anywhere in a group's list, whoever's turn it is.
  EXPECT_EQ(pacers_on_road(manifest, "shared"), (std::vector<std::string>{"yarvo", "falsto"}));
  EXPECT_EQ(pacers_on_road(manifest, "y"), (std::vector<std::string>{"kelpin"}));
  EXPECT_TRUE(pacers_on_road(manifest, "nobody").empty());
  // With one road in each group the index is 0 in whatever turn, so day 3 has no bearing and the
  // order alone is tested.
  manifest.groups = {{"falsto", {"shared"}}, {"yarvo", {"shared"}}};
  EXPECT_EQ(pacers_this_turn(manifest, "shared", on_day(3)), (std::vector<std::string>{"yarvo", "falsto"}));
  EXPECT_TRUE(pacers_this_turn(manifest, "nobody", on_day(3)).empty());
}

}  // namespace
}  // namespace kestrun::client
