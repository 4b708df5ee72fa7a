// The demo's world catalogue as tools/content/demo-worlds writes it: both
// roads listed with their worlds, the world bytes handed over as written and
// refused when one byte changed, and each world's route as long as its ride
// profile's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>

#include "ride/catalogue_folder.hpp"
#include "kestrun/client/worlds/route_catalogue.hpp"
#include "kestrun/client/store/store.hpp"
#include "kestrun/testing/paths.hpp"

namespace kestrun::client {
namespace {

using testing::read_file;

// The sum of a count list of the world header, as the writer spells it.
double sum_of(const std::string& header, const std::string& key) {
  // The quotes around the key keep "tile_heights" from matching "tile_heights_pregrade". A missing
  // key gives 0, as does an empty list; "[3,5]" gives 8.
  std::smatch found;
  if (!std::regex_search(header, found, std::regex("\"" + key + "\":\\[([0-9,]*)\\]"))) return 0;
  double sum = 0;
  std::stringstream list(found[1].str());
  // getline cuts the captured text at each comma. The pattern lets through digits and commas
  // alone.
  for (std::string item; std::getline(list, item, ',');) sum += std::stod(item);
  return sum;
}

// The last centreline distance of a world file: past the header and the two
// lists of terrain heights, each centreline record 32 bytes of f64.
double world_route_length(const std::string& bytes) {
  // The header's length is a 32-bit number at byte 4 and its text begins at byte 8. memcpy is used
  // because a position in a string need not be aligned for the type read.
  std::uint32_t header_length = 0;
  std::memcpy(&header_length, bytes.data() + 4, 4);
  const std::string header = bytes.substr(8, header_length);
  std::smatch count;
  // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(std::regex_search(header, count, std::regex("\"centreline_count\":([0-9]+)")));
  const auto points = std::stoul(count[1].str());
  // Each height takes 4 bytes. With a header of 100 bytes and ten heights in each list, the
  // centreline starts at 8 + 100 + 80 = 188.
  const auto centreline =
      8 + header_length + static_cast<std::size_t>(4 * (sum_of(header, "tile_heights") + sum_of(header, "tile_heights_pregrade")));
  double distance = 0;
  // The distance is the first f64 of a record, so the last record's start is enough. There must be
  // at least one point, or the offset would wrap.
  std::memcpy(&distance, bytes.data() + centreline + 32 * (points - 1), 8);
  return distance;
}

// The catalogue is written anew for each test, so a test may damage a file without the others
// seeing it.
class DemoWorldsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Needs node on the path and a POSIX shell. The single quotes keep a path with spaces in one
    // piece, and only standard output is dropped, so the script's errors still show. A failure
    // here skips the test's body.
    const auto script = kestrun::testing::source_dir() / "tools/content/demo-worlds/make.js";
    const std::string command = "node '" + script.string() + "' '" + worlds.path().string() + "' > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    auto db = open_ride_store(dir.path() / "rides.sqlite");
    ASSERT_TRUE(db.has_value()) << db.error().text();
    session = std::make_unique<RideSessionState>(make_ride_store(std::move(*db)), dir.path() / "kestrun-server",
                                                 dir.path() / "workouts");
  }

  kestrun::testing::TempDir dir{"kestrun-demo-worlds"};
  testing::CatalogueFolder worlds{"kestrun-demo-catalogue"};
  // Declared last and so destroyed first: the session lets go of its store before the temporary
  // folders are removed.
  std::unique_ptr<RideSessionState> session;
};

TEST_F(DemoWorldsTest, ListsBothRoadsWithTheirWorldsAndHandsTheBytesOver) {
  auto items = list_routes(*session, worlds.loader(), runtime::WallTime{});
  ASSERT_TRUE(items.has_value()) << items.error();
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ(items->at(0).id, "demo-hill");
  EXPECT_EQ(items->at(0).name, "Demo Hill");
  EXPECT_EQ(items->at(1).id, "demo-arena");
  for (const auto& item : *items) {
    EXPECT_TRUE(item.has_world) << item.id;
    EXPECT_TRUE(item.loops) << item.id;
    EXPECT_FALSE(item.plan.empty()) << item.id;
  }
  for (const std::string id : {"demo-hill", "demo-arena"}) {
    // Two layers: the outer one says whether the read failed, the inner one whether the road has a
    // world at all. Both are checked before the double dereference.
    auto bytes = load_world(worlds.loader(), id);
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    ASSERT_TRUE(bytes->has_value()) << id;
    EXPECT_EQ(**bytes, read_file(worlds / (id + ".ksw"))) << id;
  }
}

TEST_F(DemoWorldsTest, OneChangedByteIsRefusedByTheChecksum) {
  std::string bytes = read_file(worlds / "demo-arena.ksw");
  // Flipping the lowest bit always changes the byte, and the length stays as it was.
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
  // The world is overwritten but the manifest is not published again, so it still records the
  // digest of the unchanged bytes.
  worlds.write("demo-arena.ksw", bytes);
  auto loaded = load_world(worlds.loader(), "demo-arena");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_NE(loaded.error().find("demo-arena.ksw does not match the checksum the catalogue records for it"),
            std::string::npos)
      << loaded.error();
}

TEST_F(DemoWorldsTest, EachWorldsRouteIsAsLongAsItsRideProfile) {
  const std::filesystem::path search[] = {worlds.path()};
  auto catalogue = load_catalogue_from(search);
  ASSERT_TRUE(catalogue.has_value()) << catalogue.error().text();
  for (const std::string id : {"demo-hill", "demo-arena"}) {
    auto route = (*catalogue)->road_route(id);
    ASSERT_TRUE(route.has_value()) << route.error().text();
    ASSERT_TRUE(route->has_value()) << id;
    ASSERT_FALSE((*route)->points.empty()) << id;
    const double profile_m = (*route)->points.back().distance_m;
    // The two lengths come from different files: the last centreline record of the world, and the
    // last point of the ride profile. They may differ by half a metre.
    EXPECT_NEAR(world_route_length(read_file(worlds / (id + ".ksw"))), profile_m, 0.5) << id;
    // Comparing the files with each other would not notice both being wrong alike, so the profile
    // is also held to 5000 m for the hill and 400 m for the arena.
    EXPECT_NEAR(profile_m, id == "demo-hill" ? 5000.0 : 400.0, 1.0) << id;
  }
}

}  // namespace
}  // namespace kestrun::client
