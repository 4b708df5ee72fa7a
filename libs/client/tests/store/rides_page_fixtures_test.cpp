// The rides room's browser tests script the core with checked-in
// list_your_rides and ride_report replies; these hold the keys and kinds the
// core's own writers give.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "kestrun/client/store/your_rides.hpp"
#include "kestrun/testing/paths.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/text.hpp"

namespace kestrun::client {
namespace {

// Throws with the file's name when the text does not parse, as a helper that returns a value
// cannot use the ASSERT macros. The exception ends the calling test.
wire::Value read_fixture(const std::string& name) {
  std::ifstream file(kestrun::testing::source_dir() / "web/tests/fixtures/rides" / name, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  auto value = wire::parse_value(text.str());
  if (!value) throw std::runtime_error(name + " does not read: " + value.error().text());
  return std::move(*value);
}

// Sends the record through the real writer and then through the parser that reads the fixtures, so
// both sides of a comparison are generic values built the same way.
template <typename T>
wire::Value written(const T& record) {
  auto value = wire::parse_value(wire::to_json_text(record));
  if (!value) throw std::runtime_error("the writer's text does not read: " + value.error().text());
  return std::move(*value);
}

// Null matches any kind, so a null on either side hides a wrong type. That is why the writer
// records below fill their optional fields. Numbers match each other, so 31200 in a fixture agrees
// with a writer's 31200.0.
bool same_kind(const wire::Value& a, const wire::Value& b) {
  if (a.is_null() || b.is_null()) return true;  // an optional value
  if (a.is_number() && b.is_number()) return true;
  return a.kind() == b.kind();
}

// Every object of the fixture has exactly the keys the writer gives at that
// place; each array entry is held against the writer's first one. A generic
// value (the plan) is not looked into.
void expect_shape(const wire::Value& fixture, const wire::Value& writer, const std::string& at) {
  // An ASSERT leaves only this call of the recursion. A mismatch deep down is reported with its
  // path, and the callers go on to the remaining keys and entries.
  ASSERT_TRUE(same_kind(fixture, writer)) << at;
  if (fixture.is_object() && writer.is_object()) {
    std::set<std::string> fixture_keys;
    std::set<std::string> writer_keys;
    for (const auto& m : fixture.as_object()) fixture_keys.insert(m.key);
    for (const auto& m : writer.as_object()) writer_keys.insert(m.key);
    // This has to hold before the loop below, which dereferences the writer's value for each key
    // of the fixture. Equal sets mean that the lookup finds one.
    ASSERT_EQ(fixture_keys, writer_keys) << at;
    for (const auto& m : fixture.as_object()) {
      if (m.key == "plan") continue;
      expect_shape(m.value, *writer.find(m.key), at + "." + m.key);
    }
  } else if (fixture.is_array() && writer.is_array() && !writer.as_array().empty()) {
    // Entries are compared with the writer's first one, so an array the writer leaves empty checks
    // nothing. The index goes into the path, as in "list-your-rides.rides[0].summary".
    for (std::size_t i = 0; i < fixture.as_array().size(); ++i) {
      expect_shape(fixture.as_array()[i], writer.as_array().front(), at + "[" + std::to_string(i) + "]");
    }
  }
}

// Each optional value is set, because one left out would be written as null and match whatever the
// fixture has there. A new optional field of the row should be filled here too, or its type goes
// unchecked.
RideRow full_row() {
  RideRow row;
  row.id = 14;
  row.uid = "c0a8-0014";
  row.on_this_machine = true;
  row.name = "Loisach";
  row.started_at_unix_s = 1'773'815'400;
  row.finished = true;
  RideSummaryView summary;
  summary.duration_s = 3720;
  summary.distance_m = 31200.0;
  summary.elevation_gain_m = 212.0;
  summary.average_power_w = 180;
  summary.max_power_w = 410;
  summary.average_cadence_rpm = 86;
  summary.normalised_power_w = 192;
  summary.average_heart_rate_bpm = 140;
  summary.max_heart_rate_bpm = 171;
  row.summary = summary;
  row.workout_name = "Ramp test";
  row.workout_ftp_w = 240;
  row.ftp_test_protocol = "ramp";
  row.ftp_test_ftp_w = 251;
  row.ftp_test_effort_w = 330;
  row.ftp_test_effort_s = 60;
  row.ftp_test_invalid = "stopped_early";
  row.ftp_offer = "used";
  // At least one number is needed for the fixture's trace entries to be checked.
  row.power_trace = {150, 210};
  return row;
}

// Holds one sample, one block and one power best, since the shape check needs a first entry in
// each list to compare the fixtures with.
RideReport full_report() {
  RideReport report;
  report.row = full_row();
  RideSample sample;
  // Heart rate is optional in a sample, so it is set to give the writer a number there.
  sample.heart_rate_bpm = 120;
  report.samples = {sample};
  RideBlock block;
  block.average_power_w = 200;
  report.blocks = {block};
  // An empty array is enough: the plan's own kind is compared, but expect_shape does not go into
  // it.
  report.plan = wire::Value::array();
  report.plan_source = PlanSource::snapshot;
  PowerBestView best;
  best.duration_s = 5;
  best.power_w = 420;
  best.start_t_s = 10;
  best.record_before_w = 400;
  best.outcome = PowerBestOutcome::new_record;
  report.power_bests = {best};
  return report;
}

TEST(RidesPageFixtures, TheRideListHasTheWritersShape) {
  YourRidesList list;
  list.rides = {full_row()};
  list.directory_loaded = true;
  list.outdoor_uids = {"dir-outdoor-1"};
  const wire::Value fixture = read_fixture("list-your-rides.json");
  expect_shape(fixture, written(list), "list-your-rides");
  // The fixture covers the cases the room tells apart.
  bool directory_only = false;
  bool without_totals = false;
  bool ramp = false;
  // The shape check would also pass on a list of identical rides. These flags make sure that the
  // fixture still has a directory-only ride, one without totals and a ramp test; they may be
  // spread over different rides.
  for (const auto& ride : fixture.find("rides")->as_array()) {
    directory_only = directory_only || !ride.find("on_this_machine")->as_bool();
    without_totals = without_totals || ride.find("summary")->is_null();
    // The protocol is null for rides that were no test, so its kind is checked before it is read
    // as a string.
    ramp = ramp || (ride.find("ftp_test_protocol")->is_string() && ride.find("ftp_test_protocol")->as_string() == "ramp");
  }
  EXPECT_TRUE(directory_only && without_totals && ramp);
  EXPECT_FALSE(fixture.find("outdoor_uids")->as_array().empty());
}

// The four fixtures show different situations, yet they share one filled report as their model,
// because values absent from a fixture are null there and null matches.
TEST(RidesPageFixtures, TheReportsHaveTheWritersShape) {
  const wire::Value writer = written(full_report());
  for (const char* name : {"ride-report-free.json", "ride-report-directory.json", "ride-report-ramp.json",
                           "ride-report-no-totals.json"}) {
    SCOPED_TRACE(name);
    expect_shape(read_fixture(name), writer, name);
  }
}

// Absent values must be written as null keys and not left out, since the final shape check demands
// equal key sets on both sides. An omitted key would fail there even though its value is allowed
// to be null.
TEST(RidesPageFixtures, AReportWithoutAPlanWritesNulls) {
  RideReport report = full_report();
  report.plan.reset();
  report.plan_source.reset();
  report.row.summary.reset();
  const wire::Value value = written(report);
  EXPECT_TRUE(value.find("plan")->is_null());
  EXPECT_TRUE(value.find("plan_source")->is_null());
  expect_shape(read_fixture("ride-report-no-totals.json"), value, "no-totals");
}

}  // namespace
}  // namespace kestrun::client
