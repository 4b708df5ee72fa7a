/*
 * Checks how a route id becomes a GPX file and a display name. The lookup knows a built-in route,
 * written to a temp file on demand, then the installed catalogue, then the rider's imported
 * routes. A missing catalogue lets the search go on, while a broken one, or an entry whose file is
 * gone, ends it with an error. The fixture supplies all three sources and passes the catalogue as
 * a loader, so a test can swap in a failure. Separate tests cover the built-in document, the
 * catalogue's file entry and the rule that ties a road workout to its road.
 */
#include "kestrun/client/worlds/route_lookup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <sstream>
#include <vector>

#include "kestrun/client/store/store.hpp"
#include "ride/ride_fixtures.hpp"

namespace kestrun::client {
namespace {

using testing::FolderCatalogue;
using testing::read_file;

// getline drops the newlines and yields no empty line after a final one, so the count is that of
// the lines of text.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The catalogue starts with one road, "loisach", which has a GPX file; tests add imports and
// failures to it. The members' order matters, as they are destroyed in reverse: the built-in
// file's owner goes before the temp folder it wrote into, and the session before the folder of its
// database.
class RouteLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = open_ride_store(dir.path() / "rides.sqlite");
    ASSERT_TRUE(db.has_value()) << db.error().text();
    session = std::make_unique<RideSessionState>(make_ride_store(std::move(*db)), dir.path() / "kestrun-server",
                                                 dir.path() / "workouts");
    catalogue->add_world_road("loisach", testing::straight_profile_json());
    catalogue->set_gpx("loisach", "loisach.gpx", testing::gpx_text(testing::climb_track()));
  }

  // The outer check is for the lock, which fails once poisoned; the double dereference then goes
  // through the result and the guard to the map. The GPX file itself is not created, only its path
  // recorded.
  void import(const std::string& id, const std::string& name) {
    auto routes = session->imported_routes.lock();
    ASSERT_TRUE(routes.has_value());
    (**routes)[id] = ImportedRoute{dir.path() / (id + ".gpx"), name};
  }

  // Captures the shared pointer, not a copy of the catalogue, so a GPX entry changed by a test
  // later is seen by the next lookup.
  CatalogueLoader loader() {
    return [catalogue = catalogue]() -> expected<SharedCatalogue, CatalogueError> { return catalogue; };
  }
  static CatalogueLoader failing(CatalogueError error) {
    return [error]() -> expected<SharedCatalogue, CatalogueError> { return unexpected(error); };
  }
  // The flag set to true goes with the error that lets a lookup move on to the imported routes;
  // the manifest error used further down ends it instead.
  static CatalogueError not_installed() { return {"no world catalogue found; looked in /nowhere", true}; }

  kestrun::testing::TempDir dir{"kestrun-route-lookup"};
  // Kept apart from the other folder, which holds the database, so that counting the entries here
  // counts the built-in route's files alone.
  kestrun::testing::TempDir temp{"kestrun-route-temp"};
  std::shared_ptr<FolderCatalogue> catalogue = std::make_shared<FolderCatalogue>();
  std::unique_ptr<RideSessionState> session;
  // Asks for the folder through a callback when it needs it; nothing is written on construction.
  BuiltinRouteFile builtin{[this] { return temp.path(); }};
};

TEST(BuiltinRoute, DocumentLineByLine) {
  const auto text = builtin_route_gpx();
  ASSERT_TRUE(text.ends_with("</gpx>\n"));
  const auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 69u);
  EXPECT_EQ(lines[0], R"(<?xml version="1.0" encoding="UTF-8"?>)");
  EXPECT_EQ(lines[1], R"(<gpx version="1.1" creator="kestrun-e2e-ride">)");
  EXPECT_EQ(lines[3], "    <name>e2e-ride</name>");
  EXPECT_EQ(lines[5], R"(      <trkpt lat="0.00000000" lon="0.00000000"><ele>0.000</ele></trkpt>)");
  // Each point climbs 0.3 m up to 9 m at point 30 and falls back to 0 at point 60. Latitude is
  // rounded only when printed: a step of 0.000044966 shows as 0.00004497, but thirty steps give
  // 0.00134898, where adding the rounded step would give 0.00134910.
  EXPECT_EQ(lines[6], R"(      <trkpt lat="0.00004497" lon="0.00000000"><ele>0.300</ele></trkpt>)");
  EXPECT_EQ(lines[35], R"(      <trkpt lat="0.00134898" lon="0.00000000"><ele>9.000</ele></trkpt>)");
  EXPECT_EQ(lines[65], R"(      <trkpt lat="0.00269796" lon="0.00000000"><ele>0.000</ele></trkpt>)");
  EXPECT_EQ(lines[66], "    </trkseg>");
  EXPECT_EQ(lines[67], "  </trk>");
  // It reads as the route it claims to be.
  auto route = sim::read_gpx(text);
  ASSERT_TRUE(route.has_value());
}

TEST_F(RouteLookupTest, BuiltinRouteIsWrittenOncePerProcess) {
  auto first = lookup_ride_route(*session, "scripted-loop", loader(), builtin);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->name, "Scripted Loop");
  EXPECT_EQ(first->path.parent_path(), temp.path());
  // The process id in the name keeps processes running at the same time apart; what follows it is
  // left open here.
  EXPECT_TRUE(first->path.filename().string().starts_with(fmt::format("kestrun-route-builtin-{}-", ::getpid())));
  EXPECT_EQ(read_file(first->path), builtin_route_gpx());
  EXPECT_FALSE(first->segments_json);

  auto second = lookup_ride_route(*session, "scripted-loop", loader(), builtin);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->path, first->path);
  // The same path twice could also come from rewriting the file, but a second file under another
  // name would show up in this count.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp.path()), {}), 1);
}

TEST_F(RouteLookupTest, BuiltinRouteFileGoesWithItsOwner) {
  std::filesystem::path written;
  {
    BuiltinRouteFile owner([this] { return temp.path(); });
    auto path = owner.path();
    ASSERT_TRUE(path.has_value()) << path.error();
    // The path is copied out because the owner deletes its file at the end of this block, and the
    // check comes after that.
    written = *path;
    ASSERT_TRUE(std::filesystem::exists(written));
  }
  EXPECT_FALSE(std::filesystem::exists(written));

  // One that never wrote takes nothing with it, not even a file of the name it would have used.
  const auto planted = dir.write("planted.gpx", "someone else's");
  {
    // The second argument supplies the file name, here one already taken. The write is refused,
    // and the destructor must remove only a file that this owner wrote itself.
    BuiltinRouteFile refused([this] { return dir.path(); }, [] { return std::string("planted.gpx"); });
    EXPECT_FALSE(refused.path().has_value());
  }
  EXPECT_EQ(read_file(planted), "someone else's");
}

// Creating the file fails when the name exists, even as a symbolic link, instead of following the
// link. Opening it for plain writing would overwrite the victim's text.
TEST_F(RouteLookupTest, BuiltinRouteIsNeverWrittenThroughAPlantedLink) {
  const auto target = dir.write("victim.txt", "keep me");
  std::filesystem::create_symlink(target, temp.path() / "planted.gpx");
  BuiltinRouteFile planted([this] { return temp.path(); }, [] { return std::string("planted.gpx"); });
  auto route = lookup_ride_route(*session, "scripted-loop", loader(), planted);
  ASSERT_FALSE(route.has_value());
  EXPECT_EQ(route.error(), "could not save the route to a temp file: File exists");
  EXPECT_EQ(read_file(target), "keep me");
  EXPECT_FALSE(planted.written());

  // A failed write leaves the cell unset, so a later lookup tries again.
  int calls = 0;
  // The name is asked for again on each attempt: the first call gives the taken "planted.gpx", the
  // second "fresh.gpx", which succeeds.
  BuiltinRouteFile later([this] { return temp.path(); },
                         [&calls] { return ++calls == 1 ? std::string("planted.gpx") : std::string("fresh.gpx"); });
  EXPECT_FALSE(later.path().has_value());
  auto retried = later.path();
  ASSERT_TRUE(retried.has_value());
  EXPECT_EQ(*retried, temp.path() / "fresh.gpx");
}

// "loisach" is in both the catalogue and the imports, and the catalogue's name wins.
// "Scripted-Loop" reaches the imports because the built-in id is compared with its case.
TEST_F(RouteLookupTest, ThreePlacesInOrder) {
  import("loisach", "Imported Loisach");
  import("my-ride", "My Ride");
  import("Scripted-Loop", "Not the built-in one");

  const struct {
    std::string_view id;
    CatalogueLoader load;
    expected<std::string, std::string> name;
  } cases[] = {
      {"loisach", loader(), "Road loisach"},
      {"my-ride", loader(), "My Ride"},
      {"Scripted-Loop", loader(), "Not the built-in one"},
      {"x", loader(), unexpected(std::string("unknown route id \"x\" \u2014 select a route from list_routes"))},
      // No catalogue installed (or none to load): on to the imported routes.
      {"loisach", failing(not_installed()), "Imported Loisach"},
      {"loisach", CatalogueLoader{}, "Imported Loisach"},
      {"x", failing(not_installed()),
       unexpected(std::string("unknown route id \"x\" \u2014 select a route from list_routes"))},
  };
  for (const auto& c : cases) {
    auto route = lookup_ride_route(*session, c.id, c.load, builtin);
    if (c.name) {
      ASSERT_TRUE(route.has_value()) << c.id << ": " << route.error();
      EXPECT_EQ(route->name, *c.name) << c.id;
    } else {
      ASSERT_FALSE(route.has_value()) << c.id;
      EXPECT_EQ(route.error(), c.name.error());
    }
  }
  // None of the lookups above asked for the built-in id, so its file must not have been written.
  EXPECT_FALSE(builtin.written());
  auto from_catalogue = lookup_ride_route(*session, "loisach", loader(), builtin);
  ASSERT_TRUE(from_catalogue.has_value());
  EXPECT_EQ(from_catalogue->path, catalogue->folder() / "loisach.gpx");
  EXPECT_EQ(lookup_ride_route(*session, "my-ride", loader(), builtin)->path, dir.path() / "my-ride.gpx");
}

TEST_F(RouteLookupTest, CatalogueFailuresEndTheLookup) {
  import("loisach", "Imported Loisach");
  // A cut-off manifest is read to get a genuine parse error. "loisach" is also imported, so a
  // lookup that wrongly went on would succeed and fail the test.
  const auto broken = read_manifest("{\"worlds\": [", "/worlds/manifest.json");
  ASSERT_FALSE(broken.has_value());
  auto route = lookup_ride_route(*session, "loisach", failing(broken.error()), builtin);
  ASSERT_FALSE(route.has_value());
  EXPECT_TRUE(route.error().starts_with("the catalogue manifest at /worlds/manifest.json could not be read: "))
      << route.error();

  // The entry names a GPX file that is not there.
  catalogue->set_gpx("loisach", "gone.gpx", std::nullopt);
  // The same loader now sees the changed entry. The missing file is an error, although the import
  // of that id could have answered.
  route = lookup_ride_route(*session, "loisach", loader(), builtin);
  ASSERT_FALSE(route.has_value());
  EXPECT_EQ(route.error(), "the catalogue names a world for loisach, but gone.gpx is not there");
}

TEST_F(RouteLookupTest, PoisonedImportedRoutes) {
  try {
    auto routes = session->imported_routes.lock();
    // Thrown while the guard is held, so unwinding releases the lock during an exception and
    // poisons it. "my-ride" is not in the catalogue, which makes the lookup need that lock.
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
  auto route = lookup_ride_route(*session, "my-ride", loader(), builtin);
  ASSERT_FALSE(route.has_value());
  EXPECT_EQ(route.error(), "the ride session lock was poisoned");
}

TEST(CatalogueRouteFile, NameFromTheEntryAndNothingWithoutGpx) {
  FolderCatalogue catalogue;
  catalogue.add_world_road("loisach", testing::straight_profile_json());
  catalogue.add_filmed_road("filmed/lake", testing::straight_profile_json());
  using Answer = expected<std::optional<CatalogueRouteFile>, std::string>;
  // A road without a GPX file and an unknown road give the same empty answer, not an error, so the
  // caller can look elsewhere.
  EXPECT_EQ(catalogue_route_file(catalogue, "loisach"), Answer(std::nullopt));
  EXPECT_EQ(catalogue_route_file(catalogue, "nowhere"), Answer(std::nullopt));
  catalogue.set_gpx("loisach", "l.gpx", "<gpx/>");
  catalogue.set_gpx("filmed/lake", "lake.gpx", "<gpx/>");
  EXPECT_EQ(catalogue_route_file(catalogue, "loisach"),
            Answer(CatalogueRouteFile{catalogue.folder() / "l.gpx", "Road loisach"}));
  EXPECT_EQ(catalogue_route_file(catalogue, "filmed/lake"),
            Answer(CatalogueRouteFile{catalogue.folder() / "lake.gpx", "Road filmed/lake"}));
}

// An empty result means the ride may go ahead. Roads are compared with their case, so "Loisach" is
// refused for a workout of "loisach". A workout id that is unknown or names no road passes, as
// this check has nothing to hold it to.
TEST(RoadWorkoutRoad, OnlyItsOwnRoad) {
  const struct {
    std::optional<std::string> workout;
    std::string_view road;
    std::optional<std::string> failure;
  } cases[] = {
      {"road:loisach:valley-endurance", "loisach", std::nullopt},
      {"road:loisach:valley-endurance", "stallwies",
       "Loisach Valley Endurance is ridden on loisach and nowhere else"},
      {"road:loisach:valley-endurance", "Loisach",
       "Loisach Valley Endurance is ridden on loisach and nowhere else"},
      {"road:loisach:no-such-workout", "stallwies", std::nullopt},
      {"builtin:ftp-ramp", "stallwies", std::nullopt},
      {"road:", "stallwies", std::nullopt},
      {std::nullopt, "stallwies", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_road_workout_road(c.workout, c.road), c.failure) << c.workout.value_or("none") << " " << c.road;
  }
}

}  // namespace
}  // namespace kestrun::client
