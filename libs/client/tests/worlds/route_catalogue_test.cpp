// The route list, the pacer board and the world bytes over a catalogue
// folder written for the test, with the session's caches.
#include "kestrun/client/worlds/route_catalogue.hpp"

#include <gtest/gtest.h>

#include "ride/catalogue_folder.hpp"
#include "kestrun/client/ride/start_failure.hpp"
#include "kestrun/client/store/store.hpp"

namespace kestrun::client {
namespace {

using testing::CatalogueFolder;

// One catalogue folder with a road for each case: looping, not listed, not looping, without its
// world file, with a broken profile, and filmed. The session is kept across calls, so its caches
// can be tested.
class RouteCatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = open_ride_store(dir.path() / "rides.sqlite");
    ASSERT_TRUE(db.has_value()) << db.error().text();
    session = std::make_unique<RideSessionState>(make_ride_store(std::move(*db)), dir.path() / "kestrun-server",
                                                 dir.path() / "workouts");
    worlds.add_world("alps", testing::loop_profile_json(), "KSW1 the alps");
    worlds.add_world("plain", testing::loop_profile_json(), "KSW1 plain", false);  // no GPX: not listed
    worlds.add_world("flat", testing::straight_profile_json());
    worlds.add_world("gone", testing::loop_profile_json());
    // Cut off in the middle, so the profile does not parse although the road is in the manifest.
    worlds.add_world("bog", "{\"points\":");
    worlds.add_filmed("filmed/coast", testing::straight_profile_json());
    // dashu has two roads and changes between them by turn; the others have one and stay on it.
    worlds.add_group(R"({"pacer":"ombrik","roads":["alps"]})");
    worlds.add_group(R"({"pacer":"kelpin","roads":["flat"]})");
    worlds.add_group(R"({"pacer":"dashu","roads":["alps","flat"]})");
    worlds.add_group(R"({"pacer":"yarvo","roads":["gone"]})");
    worlds.publish();
    // Removed after publishing, so the manifest still names a world file that is no longer there.
    std::filesystem::remove(worlds / "gone.ksw");
  }

  static CatalogueLoader failing(CatalogueError error) {
    // The loader keeps its own copy of the error and gives it on each call, so one loader serves
    // several calls.
    return [error]() -> expected<SharedCatalogue, CatalogueError> { return unexpected(error); };
  }

  kestrun::testing::TempDir dir{"kestrun-route-catalogue"};
  CatalogueFolder worlds;
  std::unique_ptr<RideSessionState> session;
  const runtime::WallTime day_zero{};  // turn 0: dashu rides alps
};

TEST_F(RouteCatalogueTest, EveryRideableRoadInManifestOrderWithItsOutline) {
  auto items = list_routes(*session, worlds.loader(), day_zero);
  ASSERT_TRUE(items.has_value()) << items.error();
  std::vector<std::string> ids;
  for (const auto& item : *items) ids.push_back(item.id);
  // "plain" is missing because it has no GPX. The others keep the order in which they were added,
  // with the filmed one last.
  EXPECT_EQ(ids, (std::vector<std::string>{"alps", "flat", "gone", "bog", "filmed/coast"}));

  const auto& alps = items->at(0);
  EXPECT_TRUE(alps.has_world);
  EXPECT_TRUE(alps.loops);
  EXPECT_EQ(alps.group_count, 2u);  // ombrik and dashu
  ASSERT_EQ(alps.plan.size(), 64u);
  EXPECT_EQ(alps.profile.size(), 64u);
  // The outline is scaled to fit a square from 0 to 1, whatever the size of the road.
  for (const auto& [x, z] : alps.plan) {
    EXPECT_TRUE(x >= 0.0F && x <= 1.0F && z >= 0.0F && z <= 1.0F) << x << "," << z;
  }
  // The comparison stops where the outline begins, so its many coordinates need not be spelled
  // out.
  const std::string head =
      R"({"id":"alps","name":"Road alps","distance_m":1200.0,"has_world":true,"filmed":false,"still":null,)"
      R"("elevation_gain_m":12.5,"loops":true,"group_count":2,"plan":[[)";
  EXPECT_EQ(wire::to_json_text(alps).substr(0, head.size()), head);

  // Not looping: no pacers counted, though two are scheduled.
  EXPECT_FALSE(items->at(1).loops);
  EXPECT_EQ(items->at(1).group_count, 0u);
  EXPECT_EQ(items->at(1).plan.size(), 64u);
  // A world road without its world, and one whose profile is broken: listed
  // without an outline.
  for (std::size_t i : {2u, 3u}) {
    EXPECT_FALSE(items->at(i).loops) << ids[i];
    EXPECT_EQ(items->at(i).group_count, 0u) << ids[i];
    EXPECT_TRUE(items->at(i).plan.empty() && items->at(i).profile.empty()) << ids[i];
  }
  // has_world follows the file in the folder and not the manifest, which still names it.
  EXPECT_FALSE(items->at(2).has_world);

  const auto& coast = items->at(4);
  EXPECT_TRUE(coast.filmed);
  EXPECT_FALSE(coast.has_world);
  EXPECT_EQ(coast.still, std::optional<std::string>("filmed/coast.jpg"));
  EXPECT_EQ(coast.credits, (std::vector<FilmedCredit>{{"Filmed by A", "https://l", "https://d"}}));
  EXPECT_EQ(coast.plan.size(), 64u);

  // The outlines are kept for the session: a changed file is not read again.
  worlds.write("flat.ride.json", "{");
  auto again = list_routes(*session, worlds.loader(), day_zero);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *items);
}

TEST_F(RouteCatalogueTest, TheBoardIsThisTurnsPacersSortedWithRostersBuiltOnce) {
  auto board = group_board(*session, worlds.loader(), day_zero);
  ASSERT_TRUE(board.has_value()) << board.error();
  std::vector<std::string> lines;
  for (const auto& line : *board) lines.push_back(line.pacer_id + "@" + line.route_id);
  // Only looping roads with their world have a roster; flat does not loop.
  EXPECT_EQ(lines, (std::vector<std::string>{"dashu@alps", "ombrik@alps"}));
  EXPECT_EQ(board->at(0).route_name, "Road alps");
  EXPECT_GT(board->at(0).lap_duration_s, 0.0);

  std::shared_ptr<const PacerRoster> first;
  {
    // The block gives the lock back before group_board is called again, since that call uses the
    // same cache.
    auto rosters = session->pacer_rosters.lock();
    ASSERT_TRUE(rosters.has_value());
    ASSERT_TRUE((*rosters)->contains("alps"));
    // A shared pointer to the roster, kept so that it can be compared after the next turn.
    first = (*rosters)->at("alps");
  }
  // The next turn moves dashu to flat, which shows nothing; alps keeps its roster.
  auto next = group_board(*session, worlds.loader(), day_zero + std::chrono::hours(24));
  ASSERT_TRUE(next.has_value());
  ASSERT_EQ(next->size(), 1u);
  EXPECT_EQ(next->at(0).pacer_id, "ombrik");
  auto rosters = session->pacer_rosters.lock();
  ASSERT_TRUE(rosters.has_value());
  // This compares pointers, not contents: a rebuilt roster would be another object. As "first"
  // keeps the old one alive, a new one could not get its address by chance.
  EXPECT_EQ((*rosters)->at("alps"), first);
}

TEST_F(RouteCatalogueTest, APoisonedRosterCacheIsStillUsed) {
  // The exception leaves the block while the lock is held, which is what marks it as poisoned.
  try {
    auto held = session->pacer_rosters.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(session->pacer_rosters.is_poisoned());
  auto board = group_board(*session, worlds.loader(), day_zero);
  ASSERT_TRUE(board.has_value());
  // Both lines of turn 0 are still given: a poisoned cache must not empty the board or make it
  // fail.
  EXPECT_EQ(board->size(), 2u);
}

TEST_F(RouteCatalogueTest, WorldBytesAsStoredOrNone) {
  EXPECT_EQ(load_world(worlds.loader(), "alps").value(), std::optional<std::string>("KSW1 the alps"));
  // An id with "gpx:" before it names the same road, so both forms give the same bytes.
  EXPECT_EQ(load_world(worlds.loader(), "gpx:alps").value(), std::optional<std::string>("KSW1 the alps"));
  // An empty id, the bare prefix, a filmed route and an unknown road have no world. That is a
  // success without bytes, not an error.
  for (std::string id : {"gpx:", "", "filmed/coast", "gpx:filmed/coast", "nowhere"}) {
    EXPECT_EQ(load_world(worlds.loader(), id).value(), std::optional<std::string>()) << id;
  }

  // Written after publishing, so the digest in the manifest is still that of the earlier bytes.
  worlds.write("alps.ksw", "KSW1 the alps, damaged");
  auto damaged = load_world(worlds.loader(), "alps");
  ASSERT_FALSE(damaged.has_value());
  EXPECT_TRUE(damaged.error().starts_with("alps.ksw does not match the checksum")) << damaged.error();
  // The loader's raw text must be one that start_failure recognises, since the rider's sentence is
  // chosen from it. Changing the wording of the error could change the sentence shown.
  EXPECT_EQ(start_failure(damaged.error()).sentence,
            "This road's map is missing or damaged on this computer. Reinstalling Dovozudi should fix it.");
  EXPECT_EQ(start_failure(damaged.error()).detail, damaged.error() + " (Dovozudi 0.17.1)");
}

TEST_F(RouteCatalogueTest, NoCatalogueIsEmptyAndOtherFailuresAreTheirText) {
  // No catalogue in the folders searched is an ordinary state: each of the three calls answers
  // with nothing instead of failing.
  const auto none = failing(CatalogueError::not_found_in(std::vector<std::filesystem::path>{"/a", "/b"}));
  EXPECT_EQ(list_routes(*session, none, day_zero).value(), std::vector<RouteListItem>{});
  EXPECT_EQ(group_board(*session, none, day_zero).value(), std::vector<PacerBoardLine>{});
  EXPECT_EQ(load_world(none, "alps").value(), std::optional<std::string>());

  // Any other failure of the catalogue must reach the caller. The three calls give the same text,
  // word for word.
  const auto broken = failing(CatalogueError::schedule_unusable("a turn of 0 days never ends"));
  const std::string text = "the manifest's pacer schedule is not usable: a turn of 0 days never ends";
  EXPECT_EQ(list_routes(*session, broken, day_zero).error(), text);
  EXPECT_EQ(group_board(*session, broken, day_zero).error(), text);
  EXPECT_EQ(load_world(broken, "alps").error(), text);
}

}  // namespace
}  // namespace kestrun::client
