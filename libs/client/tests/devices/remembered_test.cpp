// "devices.json": its exact bytes, which changes write it, a write that
// fails and the next one, and loading good and bad files.
#include "kestrun/client/devices/remembered.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "device_fakes.hpp"
#include "kestrun/runtime/log.hpp"
#include "kestrun/testing/temp_dir.hpp"

namespace kestrun::client {
namespace {

using device_fakes::read_file;
using hardware::DeviceKind;

// GoogleTest builds a new fixture object for each test, so the directory and the write count start
// afresh every time. The stores hold a pointer to ops, which works because they are locals of the
// test body and are gone before the fixture's members are destroyed.
class Remembered : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir / "devices.json"; }
  // Each call builds another store from what is on disk. Comparing load()->current() with an older
  // store's current() therefore shows whether its state reached the file, as after a restart.
  std::shared_ptr<RememberedDevices> load() { return load_remembered_devices(dir.path(), &ops); }

  testing::TempDir dir{"remembered"};
  wire::FaultyFileOps ops;  // nothing fails; counts the writes
};

// Pins the layout: two-space indents, no newline at the end, and an explicit null for a monitor
// that was never remembered, whereas an absent shifter gets no member at all.
TEST_F(Remembered, TheSimulatedTrainerAloneIsWrittenByteForByte) {
  auto remembered = load();
  ASSERT_TRUE(remembered->remember(DeviceKind::Trainer, RememberedDevice{"simulated", "Simulated Trainer"}));
  EXPECT_EQ(read_file(file()),
            "{\n"
            "  \"format_version\": 1,\n"
            "  \"trainer\": {\n"
            "    \"id\": \"simulated\",\n"
            "    \"name\": \"Simulated Trainer\"\n"
            "  },\n"
            "  \"heart_rate_monitor\": null\n"
            "}");
  // A shifter is written only once one is remembered.
  ASSERT_TRUE(remembered->remember(DeviceKind::Shifter, RememberedDevice{"E6", "Zwift Click (right)"}));
  // The suffix is enough here, since the trainer part was compared in full above. It begins at the
  // monitor's line because that line now needs a comma after its null.
  EXPECT_THAT(read_file(file()), ::testing::EndsWith(
                                     "  \"heart_rate_monitor\": null,\n"
                                     "  \"shifter\": {\n"
                                     "    \"id\": \"E6\",\n"
                                     "    \"name\": \"Zwift Click (right)\"\n"
                                     "  }\n"
                                     "}"));
  EXPECT_EQ(load()->current(), remembered->current());
}

// The steps run in order on one store, and each relies on the state left by those before it.
// "Remember it again", for instance, writes nothing only because the step before stored the same
// trainer, so moving a step can change its expected result.
TEST_F(Remembered, OnlyAChangeWrites) {
  using Call = std::function<kestrun::expected<void, std::string>(RememberedDevices&)>;
  struct Step {
    const char* what;
    Call call;
    // Whether the step should reach the disk. Every step has to succeed either way, so a call that
    // changes nothing still returns success.
    bool writes;
  };
  const RememberedDevice kickr{"F3", "KICKR"};
  const std::vector<Step> steps = {
      {"unpair a trainer never remembered", [](auto& r) { return r.remember(DeviceKind::Trainer, std::nullopt); }, false},
      {"remember a trainer", [&](auto& r) { return r.remember(DeviceKind::Trainer, kickr); }, true},
      {"remember it again", [&](auto& r) { return r.remember(DeviceKind::Trainer, kickr); }, false},
      {"refresh to the same name", [](auto& r) { return r.refresh_name(DeviceKind::Trainer, "F3", "KICKR"); }, false},
      {"refresh another id", [](auto& r) { return r.refresh_name(DeviceKind::Trainer, "f3", "New"); }, false},
      {"refresh the monitor's kind", [](auto& r) { return r.refresh_name(DeviceKind::HeartRateMonitor, "F3", "New"); },
       false},
      {"refresh to a new name", [](auto& r) { return r.refresh_name(DeviceKind::Trainer, "F3", "KICKR Core"); }, true},
      {"remember a monitor", [](auto& r) { return r.remember(DeviceKind::HeartRateMonitor, RememberedDevice{"D5", "HRM"}); },
       true},
      {"unpair the monitor", [](auto& r) { return r.remember(DeviceKind::HeartRateMonitor, std::nullopt); }, true},
      {"unpair it again", [](auto& r) { return r.remember(DeviceKind::HeartRateMonitor, std::nullopt); }, false},
  };
  auto remembered = load();
  for (const auto& step : steps) {
    // The counter runs on over all steps, so each one is judged by the difference. One write shows
    // up as exactly one fsync.
    const int before = ops.fsync_calls;
    EXPECT_TRUE(step.call(*remembered)) << step.what;
    EXPECT_EQ(ops.fsync_calls - before, step.writes ? 1 : 0) << step.what;
  }
  // The name is the refreshed one. The refresh for id "f3" left it alone because ids are compared
  // with case, and the one for the monitor's kind did so because no monitor was stored then.
  EXPECT_EQ(remembered->current().trainer, (RememberedDevice{"F3", "KICKR Core"}));
  EXPECT_EQ(load()->current(), remembered->current());
}

// A store made directly, not through load(), has no file to write to. Its changes still succeed
// and show in current().
TEST_F(Remembered, WithoutAPathChangesStayInMemory) {
  RememberedDevices remembered;
  EXPECT_TRUE(remembered.remember(DeviceKind::Trainer, RememberedDevice{"F3", "KICKR"}));
  EXPECT_EQ(remembered.current().trainer, (RememberedDevice{"F3", "KICKR"}));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(Remembered, AFailedWriteIsToldLoggedKeptAndWrittenByTheSameCallAgain) {
  // plant makes the next write fail on the real file system, as ops injects no failure, and clear
  // removes the obstacle so that a retry can succeed.
  struct Fault {
    const char* what;
    std::function<void(const testing::TempDir&)> plant;
    std::function<void(const testing::TempDir&)> clear;
  };
  const std::vector<Fault> faults = {
      {"a directory at the temporary file (open)",
       [](const testing::TempDir& t) { std::filesystem::create_directory(t / "devices.json.tmp"); },
       [](const testing::TempDir& t) { std::filesystem::remove_all(t / "devices.json.tmp"); }},
      {"a non-empty directory at the target (rename)",
       [](const testing::TempDir& t) { t.write("devices.json/keep", "x"); },
       [](const testing::TempDir& t) { std::filesystem::remove_all(t / "devices.json"); }},
  };
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.what);
    // Loading has to come before planting: the second fault puts a directory at devices.json,
    // which the loader would itself report as unreadable.
    auto remembered = load();
    fault.plant(dir);
    // Starts after the load, so the single record expected below can come only from the failed
    // write.
    log::Capture capture(log::Level::Warn);
    const RememberedDevice strap{"D5", "HRM-Pro"};
    auto failed = remembered->remember(DeviceKind::HeartRateMonitor, strap);
    // Has to be an ASSERT, because reading error() from a result that succeeded is undefined.
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error(), ::testing::StartsWith("Not remembered after a restart: could not write " +
                                                      file().string() + " ("));
    EXPECT_THAT(failed.error(), ::testing::EndsWith(")"));
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_EQ(records[0].target, "kestrun_client::remembered");
    EXPECT_EQ(records[0].message, "could not remember devices");
    EXPECT_EQ(records[0].field_text("path"), file().string());
    // Stops the test here if the field is absent, since the optional is dereferenced just below.
    ASSERT_TRUE(records[0].field_text("error"));
    // The error in the answer is the one logged.
    EXPECT_EQ(failed.error(), "Not remembered after a restart: could not write " + file().string() + " (" +
                                  *records[0].field_text("error") + ")");
    // The failed write does not undo the change in memory, so the store is now ahead of the file.
    EXPECT_EQ(remembered->current().heart_rate_monitor, strap);

    // The same call, now that the disk takes it, writes although nothing changed.
    fault.clear(dir);
    // Taken after the failure, so whatever the failed attempt added to the count is left out.
    const int before = ops.fsync_calls;
    EXPECT_TRUE(remembered->remember(DeviceKind::HeartRateMonitor, strap));
    EXPECT_EQ(ops.fsync_calls - before, 1);
    EXPECT_EQ(load()->current().heart_rate_monitor, strap);
    // And then it is settled.
    EXPECT_TRUE(remembered->remember(DeviceKind::HeartRateMonitor, strap));
    // Still measured from the same starting count: the retry added one and this repeat adds none,
    // so the difference stays 1.
    EXPECT_EQ(ops.fsync_calls - before, 1);
    // The next fault needs an empty place: its load should find no file, and it then creates a
    // directory under this very name.
    std::filesystem::remove(file());
  }
}

// A file is taken whole or not at all: one trainer without a name leaves everything empty. The
// version has to be the integer 1, so 1.0, 2, a missing version and a list all count as another
// format, not as corrupt.
TEST_F(Remembered, LoadingGoodAndBadFiles) {
  const std::string corrupt = "remembered devices corrupt; nothing is remembered";
  const std::string other = "remembered devices in a format this build does not read; nothing is remembered";
  struct Case {
    const char* what;
    std::string text;
    // Filled by position as trainer, monitor, shifter; {} stands for nothing remembered.
    DevicesFile expected;
    std::string event;  // empty: none
  };
  const RememberedDevice kickr{"F3", "KICKR"};
  const std::vector<Case> cases = {
      {"only the version", R"({"format_version": 1})", {}, ""},
      {"a null shifter", R"({"format_version": 1, "trainer": {"id": "F3", "name": "KICKR"}, "shifter": null})",
       {kickr, std::nullopt, std::nullopt}, ""},
      {"unknown members", R"({"format_version": 1, "heart_rate_monitor": {"id": "D5", "name": "HRM", "x": 1}, "y": []})",
       {std::nullopt, RememberedDevice{"D5", "HRM"}, std::nullopt}, ""},
      {"a doubled key counts with its last value",
       R"({"format_version": 1, "trainer": {"id": "A", "name": "First"}, "trainer": {"id": "F3", "name": "KICKR"}})",
       {kickr, std::nullopt, std::nullopt}, ""},
      {"a trainer without a name", R"({"format_version": 1, "trainer": {"id": "F3"}})", {}, corrupt},
      {"an id of the wrong type", R"({"format_version": 1, "shifter": {"id": 7, "name": "Click"}})", {}, corrupt},
      {"not JSON", R"({"format_version": 1,)", {}, corrupt},
      {"text after the object", R"({"format_version": 1} x)", {}, corrupt},
      {"version 2", R"({"format_version": 2, "trainer": {"id": "F3", "name": "KICKR"}})", {}, other},
      {"no version", R"({"trainer": {"id": "F3", "name": "KICKR"}})", {}, other},
      {"version 1.0", R"({"format_version": 1.0})", {}, other},
      {"a list", R"([1])", {}, other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Replaces the previous case's text, so the cases do not depend on each other.
    dir.write("devices.json", c.text);
    log::Capture capture;
    EXPECT_EQ(load()->current(), c.expected);
    auto records = capture.records();
    if (c.event.empty()) {
      EXPECT_TRUE(records.empty());
    } else {
      // Guards the index below, and also shows that a bad file is reported once.
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].message, c.event);
      EXPECT_EQ(records[0].level, log::Level::Warn);
      EXPECT_EQ(records[0].target, "kestrun_client::remembered");
      EXPECT_EQ(records[0].field_text("path"), file().string());
    }
    // The loader never touches the file.
    EXPECT_EQ(read_file(file()), c.text);
  }
}

// Each block has its own Capture, so a record from one load is not counted in the next.
TEST_F(Remembered, LoadFailuresCarryTheirFields) {
  dir.write("devices.json", R"({"format_version": 1, "trainer": {"id": "F3"}})");
  {
    log::Capture capture;
    load();
    ASSERT_EQ(capture.records().size(), 1u);
    // value_or turns a missing field into an empty string, which fails the match instead of
    // dereferencing an empty optional.
    EXPECT_THAT(capture.records()[0].field_text("error").value_or(""), ::testing::HasSubstr("missing field `name`"));
  }
  dir.write("devices.json", R"({"format_version": 2})");
  {
    log::Capture capture;
    load();
    ASSERT_EQ(capture.records().size(), 1u);
    // The version found is logged as text, so the number 2 in the file is compared with "2".
    EXPECT_EQ(capture.records()[0].field_text("version"), "2");
  }
  // A missing file is silent; a directory in its place is unreadable.
  std::filesystem::remove(file());
  {
    log::Capture capture;
    EXPECT_EQ(load()->current(), DevicesFile{});
    EXPECT_TRUE(capture.records().empty());
  }
  // Works only because the file was removed above; a directory cannot be created where a regular
  // file stands.
  std::filesystem::create_directory(file());
  {
    log::Capture capture;
    EXPECT_EQ(load()->current(), DevicesFile{});
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].message, "remembered devices unreadable; nothing is remembered");
    EXPECT_TRUE(capture.records()[0].field_text("error"));
  }
}

// The unread trainer F3 is not carried over. Loading leaves the old file in place, and the first
// change then overwrites it with the store's own state in format 1, so F3 is gone from disk as
// well.
TEST_F(Remembered, AFileOfAnotherFormatIsReplacedByTheFirstChange) {
  dir.write("devices.json", R"({"format_version": 2, "trainer": {"id": "F3", "name": "KICKR"}})");
  auto remembered = load();
  EXPECT_EQ(remembered->current(), DevicesFile{});
  ASSERT_TRUE(remembered->remember(DeviceKind::Trainer, RememberedDevice{"simulated", "Simulated Trainer"}));
  EXPECT_THAT(read_file(file()), ::testing::StartsWith("{\n  \"format_version\": 1,\n"));
}

}  // namespace
}  // namespace kestrun::client
