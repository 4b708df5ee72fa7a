// The directory operations behind the training sync: the FTP answer, the
// plan, the levels, the goal, the felt effort, today's ride and the pending
// FTP. Each names its path, builds its fields, picks its timeout and reads
// the reply; none retries, queues or caches.
#pragma once

#include <optional>
#include <string_view>

#include "kestrun/client/online/directory_services.hpp"
#include "kestrun/client/sync/todays_ride.hpp"
#include "kestrun/client/sync/training_directory.hpp"
#include "kestrun/wire/value.hpp"

namespace kestrun::client {

// The pending-FTP check's view of the directory.
class FtpPendingDirectory {
 public:
  virtual ~FtpPendingDirectory() = default;
  // "ftp/pending": the reply's `update` as it stands; none when absent or null.
  virtual expected<std::optional<wire::Value>, DirectoryError> fetch_pending_ftp() = 0;
};

// The today's-ride module's view of the directory.
class TodaysRideDirectory {
 public:
  virtual ~TodaysRideDirectory() = default;
  // "today" with `adjust` (null when no adjustment is asked).
  virtual expected<TodaysRideWire, DirectoryError> fetch_todays_ride(std::optional<std::string_view> adjust) = 0;
  // "levels": the reply's levels.
  virtual expected<TrainingLevels, DirectoryError> fetch_levels() = 0;
};

// The training, goal and felt-effort operations.
class LinkedTraining final : public TrainingDirectory, LinkedService {
 public:
  using LinkedService::LinkedService;
  expected<protocol::RiderNumbers, DirectoryError> send_ftp_answer(std::int64_t id, std::string_view answer) override;
  expected<wire::Value, DirectoryError> fetch_plan() override;
  // Always a map on success: a reply without levels is unreadable.
  expected<std::optional<TrainingLevels>, DirectoryError> fetch_levels() override;
  expected<SetAnswer, DirectoryError> send_goal(const PendingGoal& goal) override;
  expected<HeldGoal, DirectoryError> fetch_goal() override;
  expected<FeltAnswer, DirectoryError> fetch_felt_answer(std::string_view uid, std::string_view felt) override;
};

class LinkedTodaysRide final : public TodaysRideDirectory, LinkedService {
 public:
  using LinkedService::LinkedService;
  expected<TodaysRideWire, DirectoryError> fetch_todays_ride(std::optional<std::string_view> adjust) override;
  expected<TrainingLevels, DirectoryError> fetch_levels() override;
};

class LinkedFtpPending final : public FtpPendingDirectory, LinkedService {
 public:
  using LinkedService::LinkedService;
  expected<std::optional<wire::Value>, DirectoryError> fetch_pending_ftp() override;
};

}  // namespace kestrun::client
