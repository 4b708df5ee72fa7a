// How hard a stored ride felt: the directory's reply to the answer, the
// queued answer's record, and the body that queues an answer and sends it
// once the directory has the ride.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrun/client/sync/todays_ride.hpp"
#include "kestrun/client/store/store.hpp"
#include "kestrun/client/online/directory_error.hpp"
#include "kestrun/expected.hpp"
#include "kestrun/identity/store.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/state_file.hpp"
#include "kestrun/wire/unions.hpp"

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

// ---------------------------------------------------------------- the queue

inline constexpr std::string_view FELT_EFFORT_TARGET = "kestrun_client::felt_effort";
inline constexpr std::string_view FELT_PENDING_FILE_NAME = "felt-effort-pending.json";

namespace felt_effort {
// The whole of "felt-effort-pending.json": the answers, oldest first.
struct PendingFile {
  std::vector<PendingAnswer> answers;

  static constexpr auto json = wire::record("felt_effort::PendingFile", wire::field("answers", &PendingFile::answers));

  friend bool operator==(const PendingFile&, const PendingFile&) = default;
};
}  // namespace felt_effort

// The unsent answers, at most one per account and ride, shared by the
// command and the upload threads; every change rewrites the file under
// the lock.
class PendingFelt {
 public:
  // Reads the file at once.
  explicit PendingFelt(std::filesystem::path path);

  const std::filesystem::path& path() const noexcept { return file_.path(); }

  // Replaces the felt word of the account's answer for the ride, in its
  // place, or appends the answer.
  void update(std::string_view account, std::string_view uid, std::string_view felt);
  // Drops the ride's answers of the account and those given signed out.
  void update(std::string_view account, std::string_view uid);
  std::vector<PendingAnswer> snapshot() const;

 private:
  mutable wire::StateFile<felt_effort::PendingFile> file_;
};

inline PendingFelt load_pending_felt(const std::filesystem::path& data_dir) {
  return PendingFelt(data_dir / FELT_PENDING_FILE_NAME);
}

// Whether the ride is stored and uploaded, read under the store lock;
// false when it is missing, not uploaded, or cannot be read.
bool ride_by_uid_locked(const RideStore& store, std::string_view uid);

// Sends the account's queued answers (and those given signed out) whose
// rides are uploaded, in queue order. A refusal drops the answer; sign-in
// needed or an unreachable directory stops, keeping it and the rest.
expected<void, DirectoryError> post_pending_felt_efforts(PendingFelt& queue, const RideStore& store,
                                                         std::string_view account, TrainingDirectory& sender);

// ---------------------------------------------------------------- the command

struct FeltAnswered {
  std::optional<LevelChangeWire> change;  // null when no level moved
  bool recomputed = false;

  static constexpr auto json = wire::record("FeltAnswerView::Answered", wire::field("change", &FeltAnswered::change),
                                            wire::field("recomputed", &FeltAnswered::recomputed));

  friend bool operator==(const FeltAnswered&, const FeltAnswered&) = default;
};

// The reply of answer_felt_effort, tagged by "status".
struct FeltAnswerView : std::variant<FeltAnswered, FeltPending> {
  using variant::variant;
  static constexpr auto json = wire::internally_tagged("FeltAnswerView", "status", "answered", "pending");
};

// The command's body: the kept sign-in's account (empty when there is none
// or it cannot be read), then record_felt_effort over this queue.
expected<FeltAnswerView, std::string> answer_felt_effort(const RideStore& store, identity::SessionStore& sessions,
                                                         PendingFelt& pending, TrainingDirectory& directory,
                                                         std::int64_t ride_id, std::string_view felt);

}  // namespace kestrun::client
