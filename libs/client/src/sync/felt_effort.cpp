/*
 * Takes the rider's word for how hard a ride felt, keeps it in a queue file and sends it to the
 * directory once the ride has been uploaded. answer_felt_effort finds the account and hands over
 * to record_felt_effort, which queues first and sends second; post_pending_felt_efforts later
 * sends what stayed behind. In both, an accepted or refused answer leaves the queue and other
 * failures leave it there. An answer given while signed out is kept under an empty account and is
 * sent for whichever account posts next.
 */
#include "kestrun/client/sync/felt_effort.hpp"

#include <array>
#include <algorithm>

#include "kestrun/client/sync/training_directory.hpp"
#include "kestrun/runtime/log.hpp"
#include "store/stored_ride.hpp"

namespace kestrun::client {

// The match is exact, including case and underscore: "very_hard" passes, "Very hard" does not.
bool is_felt_word(std::string_view felt) {
  static constexpr std::array<std::string_view, 5> kWords = {"easy", "moderate", "hard", "very_hard", "all_out"};
  return std::find(kWords.begin(), kWords.end(), felt) != kWords.end();
}

// An error comes back for an unknown word, a ride that cannot be read or a refusal by the
// directory. A ride not yet uploaded, a missing sign-in and an unreachable directory all give
// FeltPending, with the answer still queued.
expected<FeltOutcome, std::string> record_felt_effort(const RideStore& store, std::int64_t ride_id,
                                                      std::string_view felt, TrainingDirectory& directory,
                                                      FeltEffortQueue& queue, std::string_view account) {
  if (!is_felt_word(felt)) return unexpected(std::string(felt) + " is not a felt effort");
  auto ride = store_detail::stored_ride(store, ride_id);
  if (!ride.has_value()) return unexpected(std::move(ride.error()));

  // Queued before anything is sent: whatever happens next, the training
  // sync sends it after the ride's upload.
  queue.update(account, ride->uid, felt);
  if (!queue.ride_by_uid_locked(ride->uid)) return FeltPending{};

  auto answered = directory.fetch_felt_answer(ride->uid, felt);
  if (answered.has_value()) {
    // The two-argument update removes the answer from the queue; the three-argument one above adds
    // or replaces it.
    queue.update(account, ride->uid);
    return std::move(*answered);
  }
  if (answered.error().kind == DirectoryError::Kind::Refused) {
    // A refusal is final, so the answer must go, or post_pending_felt_efforts would send it again.
    queue.update(account, ride->uid);
    return unexpected(answered.error().reason);
  }
  return FeltPending{};
}

// ---------------------------------------------------------------- the queue

namespace {

wire::LoadTexts felt_load_texts() {
  return wire::LoadTexts::one(std::string(FELT_EFFORT_TARGET), "unsent felt efforts unreadable; none are pending",
                              "unsent felt efforts corrupt or in another format; none are pending");
}

// The queue and the uploaded check as record_felt_effort asks for them.
class QueueOnStore final : public FeltEffortQueue {
 public:
  QueueOnStore(PendingFelt& pending, const RideStore& store) : pending_(pending), store_(store) {}
  void update(std::string_view account, std::string_view uid, std::string_view felt) override {
    pending_.update(account, uid, felt);
  }
  void update(std::string_view account, std::string_view uid) override { pending_.update(account, uid); }
  bool ride_by_uid_locked(std::string_view uid) override { return client::ride_by_uid_locked(store_, uid); }

 private:
  PendingFelt& pending_;
  const RideStore& store_;
};

}  // namespace

PendingFelt::PendingFelt(std::filesystem::path path)
    : file_(std::move(path), felt_load_texts(), "could not keep the unsent felt efforts",
            {.loading = wire::Loading::by_owner, .decoding = wire::Decoding::from_text}) {
  file_.load();
}

// Keeps one answer per account and ride: a second word for the same ride replaces the first in
// place, and the early return leaves just the lambda.
void PendingFelt::update(std::string_view account, std::string_view uid, std::string_view felt) {
  file_.change([&](felt_effort::PendingFile& state) {
    for (PendingAnswer& answer : state.answers) {
      if (answer.sub == account && answer.uid == uid) {
        answer.felt = felt;
        return;
      }
    }
    state.answers.push_back({std::string(account), std::string(uid), std::string(felt)});
  });
}

void PendingFelt::update(std::string_view account, std::string_view uid) {
  file_.change([&](felt_effort::PendingFile& state) {
    // Also removes the answer kept for this ride while signed out, since that one is sent on the
    // account's behalf too.
    std::erase_if(state.answers, [&](const PendingAnswer& answer) {
      return answer.uid == uid && (answer.sub == account || answer.sub.empty());
    });
  });
}

std::vector<PendingAnswer> PendingFelt::snapshot() const {
  return file_.read([](const felt_effort::PendingFile& state) { return state.answers; });
}

// True only when the ride is found and has an upload time. A failed lock, a failed read and an
// unknown uid all count as not uploaded, which leaves the answer waiting. It takes the database
// lock itself, so callers come without it.
bool ride_by_uid_locked(const RideStore& store, std::string_view uid) {
  auto db = store->lock();
  if (!db) return false;
  auto ride = select_ride_by_uid(**db, uid);
  return ride.has_value() && ride->has_value() && (*ride)->uploaded_at_unix_s.has_value();
}

expected<void, DirectoryError> post_pending_felt_efforts(PendingFelt& queue, const RideStore& store,
                                                         std::string_view account, TrainingDirectory& sender) {
  std::vector<PendingAnswer> due;
  for (PendingAnswer& answer : queue.snapshot()) {
    // Answers for other accounts, or for rides still to be uploaded, stay queued for a later call.
    if ((answer.sub == account || answer.sub.empty()) && ride_by_uid_locked(store, answer.uid)) {
      due.push_back(std::move(answer));
    }
  }
  for (const PendingAnswer& answer : due) {
    auto sent = sender.fetch_felt_answer(answer.uid, answer.felt);
    if (!sent) {
      // An error other than a refusal ends the run; this answer and those after it remain queued.
      if (sent.error().kind != DirectoryError::Kind::Refused) return unexpected(std::move(sent.error()));
      log::warn(FELT_EFFORT_TARGET, "the directory refused a felt effort; dropping it",
                {{"reason", sent.error().reason}});
    }
    queue.update(account, answer.uid);
  }
  return {};
}

expected<FeltAnswerView, std::string> answer_felt_effort(const RideStore& store, identity::SessionStore& sessions,
                                                         PendingFelt& pending, TrainingDirectory& directory,
                                                         std::int64_t ride_id, std::string_view felt) {
  auto kept = identity::load_kept_session(sessions);
  // A session that cannot be loaded is treated like none at all: the answer is kept under the
  // empty account.
  const std::string account = kept && *kept ? **kept : std::string();
  QueueOnStore queue(pending, store);
  auto outcome = record_felt_effort(store, ride_id, felt, directory, queue, account);
  if (!outcome) return unexpected(std::move(outcome.error()));
  if (auto* answer = std::get_if<FeltAnswer>(&*outcome)) {
    return FeltAnswerView(FeltAnswered{std::move(answer->change), answer->recomputed});
  }
  return FeltAnswerView(FeltPending{});
}

}  // namespace kestrun::client
