// How hard a stored ride felt: the directory's reply to the answer, the
// queued answer's record, and the body that queues an answer and sends it
// once the directory has the ride.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kestrun/client/online/todays_ride.hpp"
#include "kestrun/client/store/store.hpp"
#include "kestrun/expected.hpp"
#include "kestrun/wire/record.hpp"

namespace kestrun::client {

class TrainingDirectory;

struct FeltAnswer {
  std::optional<LevelChangeWire> change;  // missing or null: no level moved
  bool recomputed = false;                // the levels were recomputed from the answer

  static constexpr auto json = wire::record("FeltAnswer", wire::field("change", &FeltAnswer::change),
                                            wire::field("recomputed", &FeltAnswer::recomputed));

  friend bool operator==(const FeltAnswer&, const FeltAnswer&) = default;
};

// One answer waiting to be sent, an element of the queue's file.
struct PendingAnswer {
  std::string sub;  // the account key that gave it
  std::string uid;  // the ride's
  std::string felt;

  static constexpr auto json =
      wire::record("PendingAnswer", wire::field("sub", &PendingAnswer::sub), wire::field("uid", &PendingAnswer::uid),
                   wire::field("felt", &PendingAnswer::felt));

  friend bool operator==(const PendingAnswer&, const PendingAnswer&) = default;
};

// What the body needs of the training sync: its queue of unsent answers
// and its check whether the directory has a ride.
class FeltEffortQueue {
 public:
  virtual ~FeltEffortQueue() = default;
  // Queues the answer, replacing an earlier one of the account and ride.
  virtual void update(std::string_view account, std::string_view uid, std::string_view felt) = 0;
  // Takes the account's answers for the ride out of the queue.
  virtual void update(std::string_view account, std::string_view uid) = 0;
  // Whether the ride is stored and uploaded; false on any failure.
  virtual bool ride_by_uid_locked(std::string_view uid) = 0;
};

// "easy", "moderate", "hard", "very_hard", "all_out", exactly.
bool is_felt_word(std::string_view felt);

// The answer was queued and is sent later.
struct FeltPending {
  friend bool operator==(const FeltPending&, const FeltPending&) = default;
};

using FeltOutcome = std::variant<FeltAnswer, FeltPending>;

// Ties the answer to the stored ride, queues it, and sends it at once when
// the ride is uploaded. Errors: "<felt> is not a felt effort", the store's
// text, "no ride <id>", the refusal's reason.
expected<FeltOutcome, std::string> record_felt_effort(const RideStore& store, std::int64_t ride_id,
                                                      std::string_view felt, TrainingDirectory& directory,
                                                      FeltEffortQueue& queue, std::string_view account);

}  // namespace kestrun::client
