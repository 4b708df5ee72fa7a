// The road check of a joined ride against a catalogue in a temp folder:
// filmed ids, unknown roads, missing worlds, digests byte for byte, and the
// point-for-point comparison when the server gives no digest.
#include "kestrun/client/ride/road_check.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ride_fixtures.hpp"

namespace kestrun::client {
namespace {

using namespace testing;
using protocol::RoutePointWire;
using protocol::RouteWire;

// Starts each test with three roads: alps with its world, moor without one, and the filmed road
// coast. The helpers play the server's side and reduce the outcome of the check to a string that
// tables can compare.
class RoadCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    catalogue.add_world_road("alps", loop_profile_json());
    catalogue.add_world_road("moor", loop_profile_json(), false);
    catalogue.add_filmed_road("coast", straight_profile_json());
  }

  // The road as the catalogue builds it, as a server would send it.
  RouteWire joined_route(const std::string& id) {
    RouteWire route;
    route.name = id;
    auto own = catalogue.road_route(id);
    // Two layers can be empty: the catalogue's answer and the route inside it. In either case the
    // wire route keeps its name and has no points.
    if (own && own->has_value()) {
      for (const auto& p : (*own)->points) route.points.push_back({p.distance_m, p.elevation_m, p.lat, p.lon});
    }
    return route;
  }

  std::string check(const RouteWire& route, std::string_view sha) {
    auto out = resolve_ride_route(catalogue, route, sha);
    return out ? "pass" : out.error().text();
  }

  FolderCatalogue catalogue;
};

TEST_F(RoadCheckTest, TheRoadMustBeOursWithItsWorldInTheSameVersion) {
  const std::string alps_sha = catalogue.find("alps")->ride_sha256;
  RouteWire nothing;
  nothing.name = "filmed/over-the-pass";
  RouteWire unknown;
  unknown.name = "nowhere";
  RouteWire upper;
  upper.name = "ALPS";
  // The stored digest is overwritten in upper case, so that the server's "abc" differs from it in
  // case alone.
  catalogue.add_world_road("upper-digest", loop_profile_json()).ride_sha256 = "ABC";

  struct Case {
    std::string what;
    RouteWire route;
    std::string sha;
    std::string outcome;
  };
  // Filmed ids pass without an entry. For the prefix case, substr(0, 63) leaves off the last of a
  // SHA-256's 64 hex digits, so comparing just the shorter length would wrongly accept it.
  const std::vector<Case> cases = {
      {"a filmed route id, not in the catalogue", nothing, "", "pass"},
      {"a filmed route id with any digest", nothing, "whatever", "pass"},
      {"a road not in the catalogue", unknown, "", "this server is riding \"nowhere\", which is not a road you have"},
      {"ids compare byte for byte", upper, alps_sha, "this server is riding \"ALPS\", which is not a road you have"},
      {"the same digest", joined_route("alps"), alps_sha, "pass"},
      {"another digest", joined_route("alps"), "abc",
       "this server is riding a different version of \"alps\" than you have"},
      {"a digest in another case", joined_route("upper-digest"), "abc",
       "this server is riding a different version of \"upper-digest\" than you have"},
      {"a digest that is a prefix", joined_route("alps"), alps_sha.substr(0, 63),
       "this server is riding a different version of \"alps\" than you have"},
      {"a missing world, even with the right digest", joined_route("moor"), catalogue.find("moor")->ride_sha256,
       "this server is riding \"moor\", but its world has not been downloaded"},
      {"a filmed road needs no world", joined_route("coast"), catalogue.find("coast")->ride_sha256, "pass"},
      {"no digest: the same points", joined_route("alps"), "", "pass"},
      {"no digest, filmed: the same points", joined_route("coast"), "", "pass"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check(c.route, c.sha), c.outcome);
  }
}

TEST_F(RoadCheckTest, WithoutADigestThePointsDecide) {
  const RouteWire own = joined_route("alps");
  ASSERT_GT(own.points.size(), 100U);
  const std::string different = "this server is riding a different version of \"alps\" than you have";

  RouteWire close = own;
  // Half a millimetre on each point stays under the 1 mm limit. The offset is the same everywhere
  // and is not summed along the road.
  for (auto& p : close.points) p.distance_m += 0.0005;
  EXPECT_EQ(check(close, ""), "pass");

  RouteWire shifted = own;
  // Twice the 1e-9 degree tolerance, on a single point well inside the list, so checking just the
  // ends would miss it.
  shifted.points[37].lat += 2e-9;
  EXPECT_EQ(check(shifted, ""), different);

  RouteWire shorter = own;
  shorter.points.pop_back();
  EXPECT_EQ(check(shorter, ""), different);

  RouteWire nan = own;
  // NaN makes ordered comparisons false, so the match has to be tested as a difference within the
  // limit; testing for a difference beyond it would let NaN through.
  nan.points[0].elevation_m = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(check(nan, ""), different);
}

TEST_F(RoadCheckTest, ACatalogueFailureOnTheWayIsReportedAsSuch) {
  // The points field holds a number instead of a list, so the text parses as JSON but gives no
  // profile. With an empty digest the check has to read it, and the failure surfaces as a
  // catalogue error, not as a different version.
  catalogue.add_world_road("bog", "{\"points\": 7, \"loops\": false}");
  RouteWire bog;
  bog.name = "bog";
  const std::string text = check(bog, "");
  EXPECT_TRUE(text.starts_with("could not read the world catalogue: the ride profile for bog is not usable: " +
                               (catalogue.folder() / "bog.ride.json").string() + ": "))
      << text;
  // With a digest the ride profile is never read.
  EXPECT_EQ(check(bog, catalogue.find("bog")->ride_sha256), "pass");
}

TEST(SameRoutePointsTest, TolerancesPerFieldAndNanNeverMatches) {
  const RoutePointWire p{100.0, 50.0, 46.0, 8.0};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string what;
    std::vector<RoutePointWire> a;
    std::vector<RoutePointWire> b;
    bool same;
  };
  // Distances sit 0.1 mm to either side of the 1 mm limit (100.0009 and 100.0011), far more than
  // the rounding of doubles near 100, so the outcome does not hang on the last bit.
  const std::vector<Case> cases = {
      {"two empty lists", {}, {}, true},
      {"lengths differ", {p}, {p, p}, false},
      {"identical", {p, p}, {p, p}, true},
      {"distance within 1 mm", {p}, {{100.0009, 50.0, 46.0, 8.0}}, true},
      {"distance beyond 1 mm", {p}, {{100.0011, 50.0, 46.0, 8.0}}, false},
      {"elevation beyond 1 mm", {p}, {{100.0, 49.998, 46.0, 8.0}}, false},
      {"longitude within 1e-9", {p}, {{100.0, 50.0, 46.0, 8.0 + 5e-10}}, true},
      {"longitude beyond 1e-9", {p}, {{100.0, 50.0, 46.0, 8.0 + 2e-9}}, false},
      {"NaN on both sides", {{nan, 50.0, 46.0, 8.0}}, {{nan, 50.0, 46.0, 8.0}}, false},
      {"a late point differs", {p, p, p}, {p, p, {100.0, 50.0, 46.1, 8.0}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(same_route_points(c.a, c.b), c.same);
    // Swapped arguments must give the same answer, which also catches a comparison that goes by
    // the length of one list alone.
    EXPECT_EQ(same_route_points(c.b, c.a), c.same);
  }
}

}  // namespace
}  // namespace kestrun::client
