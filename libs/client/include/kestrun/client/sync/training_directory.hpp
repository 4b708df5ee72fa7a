// The directory's training operations that the state-file bodies use, as
// one replaceable object. Each is a blocking call bound to the sign-in
// state and the directory's address; no lock may be held across one.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kestrun/client/online/directory_error.hpp"
#include "kestrun/client/sync/todays_ride.hpp"  // TrainingLevels
#include "kestrun/client/sync/felt_effort.hpp"
#include "kestrun/client/sync/goal.hpp"
#include "kestrun/expected.hpp"
#include "kestrun/protocol/rider_numbers.hpp"
#include "kestrun/wire/value.hpp"

namespace kestrun::client {

class TrainingDirectory {
 public:
  virtual ~TrainingDirectory() = default;

  // "ftp/answer": the rider's numbers as the directory now holds them.
  virtual expected<protocol::RiderNumbers, DirectoryError> send_ftp_answer(std::int64_t id,
                                                                           std::string_view answer) = 0;
  // "plan": the whole reply.
  virtual expected<wire::Value, DirectoryError> fetch_plan() = 0;
  // "levels": the reply's levels, none when it has none.
  virtual expected<std::optional<TrainingLevels>, DirectoryError> fetch_levels() = 0;
  // "goal/set", with the fields of goal_set_body.
  virtual expected<SetAnswer, DirectoryError> send_goal(const PendingGoal& goal) = 0;
  // "goal".
  virtual expected<HeldGoal, DirectoryError> fetch_goal() = 0;
  // "rides/felt".
  virtual expected<FeltAnswer, DirectoryError> fetch_felt_answer(std::string_view uid, std::string_view felt) = 0;
};

}  // namespace kestrun::client
