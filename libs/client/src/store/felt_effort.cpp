/*
 * Records how hard a ride felt: the word is checked, queued under the account and the ride's uid,
 * and then offered to the directory. An answer or a refusal settles the queue entry, while other
 * failures leave it queued and report FeltPending.
 */
#include "kestrun/client/store/felt_effort.hpp"

#include <array>
#include <algorithm>

#include "kestrun/client/store/training_directory.hpp"
#include "stored_ride.hpp"

namespace kestrun::client {

// The match is exact and case-sensitive, so "Hard" is not accepted.
bool is_felt_word(std::string_view felt) {
  static constexpr std::array<std::string_view, 5> kWords = {"easy", "moderate", "hard", "very_hard", "all_out"};
  return std::find(kWords.begin(), kWords.end(), felt) != kWords.end();
}

expected<FeltOutcome, std::string> record_felt_effort(const RideStore& store, std::int64_t ride_id,
                                                      std::string_view felt, TrainingDirectory& directory,
                                                      FeltEffortQueue& queue, std::string_view account) {
  if (!is_felt_word(felt)) return unexpected(std::string(felt) + " is not a felt effort");
  auto ride = store_detail::stored_ride(store, ride_id);
  if (!ride.has_value()) return unexpected(std::move(ride.error()));

  // Queued before anything is sent: whatever happens next, the training
  // sync sends it after the ride's upload.
  queue.update(account, ride->uid, felt);
  // Ends as pending without asking the directory; the word queued above stays.
  if (!queue.ride_by_uid_locked(ride->uid)) return FeltPending{};

  auto answered = directory.fetch_felt_answer(ride->uid, felt);
  if (answered.has_value()) {
    queue.update(account, ride->uid);
    return std::move(*answered);
  }
  // A refusal is final, so the entry is settled and the reason goes to the caller.
  if (answered.error().kind == DirectoryError::Kind::Refused) {
    queue.update(account, ride->uid);
    return unexpected(answered.error().reason);
  }
  return FeltPending{};
}

}  // namespace kestrun::client
