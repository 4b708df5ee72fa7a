// Doubles and fixtures of the rides-room bodies: a scripted directory of
// stored rides and imports that records its calls, directory entries, and
// stored rides written through the ride database's own writes.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kestrun/client/store/summary.hpp"
#include "kestrun/client/online/rides_directory.hpp"
#include "kestrun/client/store/store.hpp"
#include "kestrun/testing/temp_dir.hpp"
#include "online/scripted.hpp"

namespace kestrun::client::testing {

// Answers per operation in order; every call is recorded ("rides/list 200
// -" or "rides/list 200 1701", "rides/get uid", "rides/delete uid",
// "rides/import name size"). An unscripted call fails the test and answers
// Unreachable.
class ScriptedRides : public StoredRidesDirectory, public RideImportDirectory, public Scripted {
 public:
  // Each operation has its own queue, so answers for one kind of call do not use up those of
  // another. Tests push onto the queues in the order in which they expect the calls.
  Script<std::vector<protocol::StoredRideEntry>> pages;
  Script<protocol::StoredRide> rides;
  Script<bool> deletes;
  Script<wire::Value> imports;
  // The base64 text of each import, in call order. The recorded call holds only its length, so
  // content checks decode this.
  std::vector<std::string> imported_b64;

  expected<std::vector<protocol::StoredRideEntry>, DirectoryError> list_directory_rides(
      std::uint32_t limit, std::optional<std::int64_t> before) override {
    // The call is recorded before its answer is taken, so requests answered with an error are
    // counted too.
    calls.push_back("rides/list " + std::to_string(limit) + " " + (before ? std::to_string(*before) : "-"));
    return next(pages);
  }
  expected<protocol::StoredRide, DirectoryError> fetch_directory_ride(std::string_view uid) override {
    calls.push_back("rides/get " + std::string(uid));
    return next(rides);
  }
  expected<bool, DirectoryError> delete_directory_ride(std::string_view uid) override {
    calls.push_back("rides/delete " + std::string(uid));
    return next(deletes);
  }
  expected<wire::Value, DirectoryError> send_ride_import(std::string_view file_name,
                                                         std::string_view file_b64) override {
    // The size is that of the base64 text, not of the file: a file of 9 bytes is recorded as 12.
    calls.push_back("rides/import " + std::string(file_name) + " " + std::to_string(file_b64.size()));
    // The view is valid only during the call, so the text is copied for tests that look at it
    // afterwards.
    imported_b64.emplace_back(file_b64);
    return next(imports);
  }
};

inline DirectoryError sign_in_needed() { return DirectoryError::sign_in(); }
inline DirectoryError cannot_reach() { return DirectoryError::unreachable("the directory could not be reached"); }
// The reason is the part that tests vary: the import test passes "malformed_file" and expects that
// same word back as the error code.
inline DirectoryError refusal(std::string reason = "unknown_ride") {
  return DirectoryError::refused(std::move(reason), "No such ride.", "");
}

// A directory entry with a name and a start.
inline protocol::StoredRideEntry entry(std::string uid, std::int64_t started, std::string kind = "indoor") {
  protocol::StoredRideEntry e;
  e.uid = std::move(uid);
  e.kind = std::move(kind);
  // Built from e.uid because the parameter has already been moved from at this point.
  e.summary.name = "Directory " + e.uid;
  e.summary.started_at_unix_s = started;
  e.summary.duration_s = 600;
  e.summary.average_power_w = 150;
  e.summary.max_power_w = 300;
  e.summary.average_cadence_rpm = 80;
  return e;
}

// The rider goes at a steady 8 m/s, so distance follows from time: second 0 is at 0 m and second
// 10 at 80 m. Only time and power differ between samples, which keeps expected values easy to work
// out.
inline RideSample ride_sample(std::uint32_t t_s, std::uint16_t power_w) {
  RideSample s;
  s.t_s = t_s;
  s.power_w = power_w;
  s.cadence_rpm = 85;
  s.speed_ms = 8.0;
  s.distance_m = t_s * 8.0;
  s.route_distance_m = t_s * 8.0;
  s.elevation_m = 10.0;
  s.heart_rate_bpm = 120;
  return s;
}

// Sets only the place and the length; the other fields keep their defaults.
inline RideBlock block(std::int64_t index, std::int64_t extent_s) {
  RideBlock b;
  b.block_index = index;
  b.extent_s = extent_s;
  return b;
}

// Seconds run from 0 to seconds - 1 without a gap, so 120 gives samples 0 to 119. Zero gives an
// empty ride.
inline std::vector<RideSample> steady_samples(int seconds, std::uint16_t power_w) {
  std::vector<RideSample> out;
  for (int t = 0; t < seconds; ++t) out.push_back(ride_sample(static_cast<std::uint32_t>(t), power_w));
  return out;
}

// The samples as the directory stores their columns.
inline protocol::RideSamples columns_of(const std::vector<RideSample>& samples) {
  protocol::RideSamples c;
  for (const auto& s : samples) {
    c.t_s.push_back(s.t_s);
    c.power_w.push_back(s.power_w);
    c.cadence_rpm.push_back(s.cadence_rpm);
    c.speed_ms.push_back(s.speed_ms);
    c.distance_m.push_back(s.distance_m);
    c.route_distance_m.emplace_back(s.route_distance_m);
    c.elevation_m.push_back(s.elevation_m);
    // A sample without a heart rate still adds an empty value; skipping it would shift the later
    // readings to earlier seconds. The reading is also converted to the 16-bit type of the
    // directory's column.
    c.heart_rate_bpm.push_back(s.heart_rate_bpm ? std::optional<std::uint16_t>(*s.heart_rate_bpm) : std::nullopt);
  }
  return c;
}

// A ride database of its own, filled through the store's writes.
class StoredRides {
 public:
  StoredRides() {
    auto db = open_ride_store(dir_.path() / "rides.sqlite");
    // EXPECT is used because the ASSERT macros return from the function, which a constructor does
    // not allow.
    EXPECT_TRUE(db.has_value());
    store_ = make_ride_store(std::move(*db));
  }
  const RideStore& store() const { return store_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  struct Ride {
    std::int64_t id = 0;
    std::string uid;
  };
  // What a ride is made of; each setter returns it again, so they chain.
  struct Makeup {
    // By default a ride is finished, has no samples, was not uploaded and belongs to no workout,
    // so a test names only what matters to it.
    std::int64_t started_ = 1'700'000'000;
    std::vector<RideSample> samples_;
    bool finished_ = true;
    std::optional<std::int64_t> uploaded_at_;
    std::optional<std::pair<std::string, std::uint16_t>> workout_;
    std::optional<std::string> plan_;
    std::vector<RideBlock> blocks_;

    // The comma makes this an assignment followed by returning the object. The other setters work
    // the same way.
    Makeup& started(std::int64_t v) { return started_ = v, *this; }
    Makeup& samples(std::vector<RideSample> v) { return samples_ = std::move(v), *this; }
    Makeup& finished(bool v) { return finished_ = v, *this; }
    Makeup& uploaded_at(std::int64_t v) { return uploaded_at_ = v, *this; }
    Makeup& workout(std::pair<std::string, std::uint16_t> v) { return workout_ = std::move(v), *this; }
    Makeup& plan(std::string v) { return plan_ = std::move(v), *this; }
    Makeup& blocks(std::vector<RideBlock> v) { return blocks_ = std::move(v), *this; }
  };

  // Does all its writes under one lock and gives back the id with the stored uid. The ride is
  // entered first because the plan, the samples and the upload time are attached by its id.
  Ride add(const Makeup& makeup) {
    auto db = store_->lock();
    EXPECT_TRUE(db.has_value());
    auto id = insert_ride(**db, "Ride here", makeup.started_, makeup.workout_);
    EXPECT_TRUE(id.has_value());
    if (makeup.plan_) {
      EXPECT_TRUE(set_workout_plan(**db, *id, *makeup.plan_).has_value());
    }
    // A finished ride is ended through the store's own write, with the bests and the summary
    // worked out from the samples. The other branch stores bare samples and blocks with no end, as
    // for a ride still running.
    if (makeup.finished_) {
      const auto bests = ride_power_bests(makeup.samples_);
      auto ended = record_ride_end(**db, *id, makeup.samples_, makeup.blocks_, bests, summarise_ride(makeup.samples_),
                                   std::nullopt);
      EXPECT_TRUE(ended.has_value());
    } else {
      for (const auto& s : makeup.samples_) EXPECT_TRUE(insert_sample(**db, *id, s).has_value());
      for (const auto& b : makeup.blocks_) EXPECT_TRUE(insert_block(**db, *id, b).has_value());
    }
    if (makeup.uploaded_at_) {
      EXPECT_TRUE(set_uploaded_at(**db, *id, *makeup.uploaded_at_).has_value());
    }
    auto ride = select_ride_by_id(**db, *id);
    // Two layers are checked: the query has to succeed, and it has to find a row.
    EXPECT_TRUE(ride.has_value() && ride->has_value());
    return {*id, (*ride)->uid};
  }
  Ride add() { return add(Makeup{}); }

  // Throws while the lock is held, so the guard is released during unwinding and the store marks
  // its lock as poisoned. Later reads through this store answer with RIDE_SESSION_LOCK_POISONED,
  // so call it after the rides have been added.
  void poison() {
    try {
      auto db = store_->lock();
      throw std::runtime_error("a holder failed");
    } catch (const std::runtime_error&) {
    }
  }

 private:
  // Declared before the store because the constructor opens the database inside it. Members are
  // destroyed in reverse order, so the store's handle goes before the directory.
  kestrun::testing::TempDir dir_{"rides-room"};
  RideStore store_;
};

}  // namespace kestrun::client::testing
