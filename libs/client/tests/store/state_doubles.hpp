// Test doubles and fixtures of the state-file bodies: a ride database in a
// private folder, file helpers and the failing writes a test can plant.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kestrun/client/store/store.hpp"
#include "kestrun/runtime/log.hpp"
#include "kestrun/testing/temp_dir.hpp"
#include "kestrun/wire/text.hpp"
#include "kestrun/wire/write.hpp"

namespace kestrun::client::testing {

namespace fs = std::filesystem;

// A ride database of its own, with the rides a test needs.
class Rides {
 public:
  Rides() {
    auto db = open_ride_store(dir_ / "rides.sqlite");
    EXPECT_TRUE(db.has_value());
    store_ = make_ride_store(std::move(*db));
  }

  const RideStore& store() const { return store_; }

  struct Made {
    std::int64_t id = 0;
    std::string uid;
  };

  // A ride, finished or still running, and what the upload made of it.
  Made add(bool finished, std::optional<std::int64_t> uploaded_at = std::nullopt,
           std::optional<std::string> refused = std::nullopt) {
    auto db = store_->lock();
    EXPECT_TRUE(db.has_value());
    auto id = insert_ride(**db, "Morning ride", 1'700'000'000, std::nullopt);
    EXPECT_TRUE(id.has_value());
    if (finished) {
      RideSummaryView totals;
      totals.duration_s = 60;
      EXPECT_TRUE(store_ride_summary(**db, *id, totals).has_value());
    }
    if (uploaded_at) {
      EXPECT_TRUE(set_uploaded_at(**db, *id, *uploaded_at).has_value());
    }
    if (refused) {
      EXPECT_TRUE(set_upload_refused(**db, *id, *refused).has_value());
    }
    auto ride = select_ride_by_id(**db, *id);
    EXPECT_TRUE(ride.has_value() && ride->has_value());
    return {*id, (*ride)->uid};
  }

  // A holder that fails while holding the lock leaves it poisoned.
  void poison() {
    try {
      auto db = store_->lock();
      throw std::runtime_error("a holder failed");
    } catch (const std::runtime_error&) {
    }
  }

 private:
  kestrun::testing::TempDir dir_{"rides"};
  RideStore store_;
};

// Test input as a JSON value.
inline wire::Value json(std::string_view text) {
  auto value = wire::parse_value(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : wire::Value();
}

inline std::optional<std::string> contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Makes the next write of `target` fail: at its open (a directory where
// the temporary file goes) or at its rename (a non-empty directory at the
// target itself, which also makes the file unreadable).
enum class FailAt { open, rename };
inline void plant_failure(const fs::path& target, FailAt at) {
  if (at == FailAt::open) {
    fs::create_directories(fs::path(target.native() + ".tmp") / "in-the-way");
  } else {
    fs::remove(target);
    fs::create_directories(target / "in-the-way");
  }
}
inline void remove_failure(const fs::path& target) {
  fs::remove_all(fs::path(target.native() + ".tmp"));
  if (fs::is_directory(target)) fs::remove_all(target);
}

// The WARN and INFO events of one target, as "LEVEL message k=v k=v".
inline std::vector<std::string> events_of(const log::Capture& capture, std::string_view target) {
  std::vector<std::string> out;
  for (const log::Record& record : capture.records()) {
    if (record.target != target) continue;
    std::string line = std::string(log::level_name(record.level)) + " " + record.message;
    for (const auto& [name, value] : record.fields) line += " " + name + "=" + record.field_text(name).value_or("?");
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace kestrun::client::testing
