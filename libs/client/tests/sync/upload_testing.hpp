// The upload worker against the directory stand-in: a ride database in a
// private folder, rides recorded the way a ride's end records them, and
// the worker's waits on the fixture's virtual clock (the requests keep
// real time, so moving the clock never times one out).
#pragma once

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrun/client/sync/ride_upload.hpp"
#include "kestrun/client/store/summary.hpp"
#include "kestrun/client/store/store.hpp"
#include "kestrun/runtime/runtime.hpp"
#include "kestrun/testing/temp_dir.hpp"
#include "online/directory_testing.hpp"

namespace kestrun::client::testing {

// What record() hands back: the id reads the row again through ride(), the uid is what
// uploaded_uids() shows for the same ride.
struct MadeRide {
  std::int64_t id = 0;
  std::string uid;
};

// One sample a second, with values derived from the index so that rows can be told apart: three
// samples have 200, 201 and 202 W at 0, 8.25 and 16.5 m. Heart rate is stored in eight bits, so it
// wraps to 0 at index 116 (140 + 116 = 256).
inline std::vector<RideSample> some_samples(int count) {
  std::vector<RideSample> samples;
  for (int i = 0; i < count; ++i) {
    RideSample s;
    s.t_s = static_cast<std::uint32_t>(i);
    s.power_w = static_cast<std::uint16_t>(200 + i);
    s.cadence_rpm = 90;
    s.speed_ms = 8.25;
    s.distance_m = 8.25 * i;
    s.route_distance_m = 1000.0 + 8.25 * i;
    s.elevation_m = 100.5;
    // Odd samples carry no heart rate, so a ride of two or more has rows with the value and rows
    // without it: 140, none, 142.
    if (i % 2 == 0) s.heart_rate_bpm = static_cast<std::uint8_t>(140 + i);
    samples.push_back(s);
  }
  return samples;
}

// Blocks of rising index lie end to end, 60 s each: index 2 starts at 120 s. Only the upper target
// is left to the caller.
inline RideBlock a_block(std::int64_t index, std::int64_t target_to_w = 250) {
  RideBlock block;
  block.block_index = index;
  block.started_t_s = index * 60;
  block.extent_s = 60;
  block.pedalled_s = 60;
  block.in_target_s = 50;
  block.average_power_w = 210;
  block.target_from_w = 200;
  block.target_to_w = target_to_w;
  block.intensity_pct = 100;
  return block;
}

class UploadFixture : public DirectoryFixture {
 protected:
  void SetUp() override {
    DirectoryFixture::SetUp();
    auto db = open_ride_store(dir_.path() / "rides.sqlite");
    ASSERT_TRUE(db.has_value());
    store = make_ride_store(std::move(*db));
    worker.emplace(store);
    auto made = std::make_shared<RideUploadContext>();
    made->identity = &identity;
    made->session_url = [url = standin().directory_url() + "/v1/session"] { return url; };
    made->http = {&requests_.clock(), pool.get_executor()};
    made->requests = requests_.executor();
    made->clock = &clock;
    made->timers = io.get_executor();
    // The hook is looked up when the step runs, so a test may set felt_step after SetUp. The count
    // rises after the hook returns: a higher count means that the hook is done.
    made->felt_step = [this] {
      if (felt_step) felt_step();
      ++felt_steps;
    };
    context = made;
  }
  // The worker's threads use the context, which points into this fixture, so they have to end
  // before the fixture is taken down.
  void TearDown() override {
    EXPECT_TRUE(settle()) << "an upload thread did not end";
    DirectoryFixture::TearDown();
  }

  // The lock is held from the insert to the read-back. The uid comes from the stored row, because
  // insert_ride gives only the id.
  MadeRide record(std::int64_t started, int samples = 3, std::vector<RideBlock> blocks = {},
                  std::string name = "Morning ride") {
    auto db = store->lock();
    EXPECT_TRUE(db.has_value());
    auto id = insert_ride(**db, name, started, std::nullopt);
    EXPECT_TRUE(id.has_value());
    const auto rows = some_samples(samples);
    EXPECT_TRUE(record_ride_end(**db, *id, rows, blocks, {}, summarise_ride(rows), std::nullopt).has_value());
    auto ride = select_ride_by_id(**db, *id);
    EXPECT_TRUE(ride.has_value() && ride->has_value());
    return {*id, (*ride)->uid};
  }
  // A failed read is reported and yields a default record, so the caller's comparisons still have
  // something to read.
  RideRecord ride(std::int64_t id) {
    auto db = store->lock();
    auto row = select_ride_by_id(**db, id);
    EXPECT_TRUE(row.has_value() && row->has_value());
    return row.has_value() && row->has_value() ? **row : RideRecord{};
  }
  // A statement on a second connection to the same file.
  void sql(const std::string& statement) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_.path() / "rides.sqlite").c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  }

  // Counts the kick that settle() weighs against ended threads. A test that called
  // kick_ride_upload directly would upset that equality.
  void kick() {
    ++kicks;
    kick_ride_upload(*worker, context);
  }
  // Every thread kicked so far has ended (its felt step included).
  bool settle() {
    return drive_until([&] { return worker->signal->threads_ended.load() == kicks; });
  }
  // `count` is a total since the worker was made, not since the last call.
  bool passes(std::uint64_t count) {
    return drive_until([&] { return worker->signal->passes_ended.load() >= count; });
  }
  // The worker sits in a back-off wait of exactly `seconds`; the wait is
  // then over.
  void expect_wait(int seconds) {
    // For 30 s the clock moves 29 s, where the sleeper must still be there, then 1 s more, where
    // it must be gone.
    ASSERT_TRUE(drive_until([&] { return clock.sleepers() == 1; })) << "no wait began";
    clock.advance(std::chrono::seconds(seconds - 1));
    EXPECT_EQ(clock.sleepers(), 1u) << "the wait ended before " << seconds << " s";
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(clock.sleepers(), 0u) << "the wait went on past " << seconds << " s";
  }
  bool in_wait() {
    return drive_until([&] { return clock.sleepers() == 1; });
  }

  // The upload requests' "ride" objects, in order.
  std::vector<wire::Value> uploads() {
    std::vector<wire::Value> out;
    for (const auto& item : requests()) {
      // Other calls to the directory are in the same log and are passed over.
      if (item.find("path")->as_string() != "/v1/rides/upload") continue;
      auto body = wire::parse_value(item.find("body")->as_string());
      EXPECT_TRUE(body.has_value());
      if (body && body->find("ride")) out.push_back(*body->find("ride"));
    }
    return out;
  }
  // A ride sent twice is listed twice, which makes repeated attempts visible.
  std::vector<std::string> uploaded_uids() {
    std::vector<std::string> out;
    for (const auto& ride : uploads()) out.push_back(ride.find("uid")->as_string());
    return out;
  }
  void script_upload(int status, std::string_view body_text, int delay_ms = 0, int times = 1) {
    wire::Value rule = wire::Value::object();
    rule.insert("service", wire::Value("directory"));
    rule.insert("path", wire::Value("/v1/rides/upload"));
    rule.insert("status", wire::Value(status));
    rule.insert("body_text", wire::Value(body_text));
    rule.insert("delay_ms", wire::Value(delay_ms));
    rule.insert("times", wire::Value(times));
    standin().script(wire::to_json_text(rule));
  }
  // The server does answer here, with a 503 and an error body; the connection itself is not
  // refused.
  void unreachable(int times) {
    answer("rides/upload", 503, R"({"error":{"reason":"unavailable","message":"down for a while"}})", times);
  }

  // Members are destroyed in reverse order: the context, worker and store go before requests_,
  // whose clock and executor the context refers to, and the folder with the database goes after
  // them.
  kestrun::testing::TempDir dir_{"upload"};
  runtime::Runtime requests_{runtime::RuntimeOptions{.io_threads = 2, .blocking_threads = 1}};
  RideStore store;
  std::optional<RideUploadWorker> worker;
  std::shared_ptr<const RideUploadContext> context;
  std::function<void()> felt_step;
  std::atomic<int> felt_steps = 0;
  std::uint64_t kicks = 0;
};

}  // namespace kestrun::client::testing
