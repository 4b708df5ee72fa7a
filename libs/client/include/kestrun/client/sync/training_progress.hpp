// What the directory answered about the rider's training, kept on this
// machine: the answers to uploaded rides ("ride-answers.json", the 20
// latest) and each account's training plan ("plan-state.json", 16
// accounts), with the ride-progress, FTP-answer and plan-state bodies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kestrun/client/store/store.hpp"
#include "kestrun/client/sync/training_directory.hpp"
#include "kestrun/expected.hpp"
#include "kestrun/protocol/rider_numbers.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/unions.hpp"
#include "kestrun/wire/value.hpp"

namespace kestrun::identity {
class SessionStore;
}  // namespace kestrun::identity

namespace kestrun::client {

// The directory's answer to one uploaded ride, kept as it came. Only the
// offer's integer "id" inside `ftp_update` means anything here.
struct UploadAnswer {
  std::optional<wire::Value> progress;
  std::optional<wire::Value> ftp_update;  // absent again once answered
  wire::Value analysis;                   // required; null is a value

  static constexpr auto json = wire::record("UploadAnswer", wire::field("progress", &UploadAnswer::progress),
                                            wire::field("ftp_update", &UploadAnswer::ftp_update),
                                            wire::field("analysis", &UploadAnswer::analysis));

  // From the upload's reply; a reply that is no object gives an empty answer.
  static UploadAnswer from_reply(const wire::Value& reply);

  friend bool operator==(const UploadAnswer&, const UploadAnswer&) = default;
};

// One account's training plan and levels as last fetched.
struct PlanAnswer {
  wire::Value plan;                     // required; null is a value
  std::optional<TrainingLevels> levels;  // none when they could not be had

  static constexpr auto json =
      wire::record("PlanAnswer", wire::field("plan", &PlanAnswer::plan), wire::field("levels", &PlanAnswer::levels));

  friend bool operator==(const PlanAnswer&, const PlanAnswer&) = default;
};

// The record of both files: [key, value] pairs, oldest first.
template <class V>
struct KeptFile {
  std::vector<std::pair<std::string, V>> entries;

  static constexpr auto json = wire::record("KeptFile", wire::field("entries", &KeptFile::entries));

  friend bool operator==(const KeptFile&, const KeptFile&) = default;
};

inline constexpr std::string_view KEPT_ANSWERS_FILE_NAME = "ride-answers.json";
inline constexpr std::string_view PLAN_STATE_FILE_NAME = "plan-state.json";

// A kept list: one entry per key, oldest first, at most `limit` after a
// keep, behind one blocking lock held across each write. Until it is
// loaded it has no path and changes stay in memory.
template <class V>
class KeptList {
 public:
  explicit KeptList(std::size_t limit) : limit_(limit) {}
  KeptList(const KeptList&) = delete;
  KeptList& operator=(const KeptList&) = delete;

  std::size_t limit() const noexcept { return limit_; }
  std::optional<std::filesystem::path> path() const;

  // Reads "<data_dir>/<name>" into the list as it stands (the limit is not
  // applied) and keeps the path, also when the file was bad.
  void load(const std::filesystem::path& data_dir, std::string_view name);
  // Puts the entry last, dropping an older one of the key and the oldest
  // beyond the limit, and rewrites the file.
  void keep(std::string_view key, V value);
  // A copy of the key's value.
  std::optional<V> lookup(std::string_view key) const;
  std::vector<std::string> keys() const;
  std::vector<std::pair<std::string, V>> entries() const;

 protected:
  // Changes the key's first entry when `change` answers true, and then
  // rewrites the file; false when nothing changed.
  bool change_entry(std::string_view key, const std::function<bool(V&)>& change);

 private:
  void store_locked();

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> path_;
  KeptFile<V> state_;
};

template <class V>
void load_kept_answers(KeptList<V>& holder, const std::filesystem::path& data_dir, std::string_view name) {
  holder.load(data_dir, name);
}

extern template class KeptList<UploadAnswer>;
extern template class KeptList<PlanAnswer>;

// The reply of answer_ftp_update.
struct AnswerView {
  std::string answer;  // "used" or "kept"
  protocol::RiderNumbers current;

  static constexpr auto json =
      wire::record("AnswerView", wire::field("answer", &AnswerView::answer), wire::field("current", &AnswerView::current));

  friend bool operator==(const AnswerView&, const AnswerView&) = default;
};

// The answers to uploaded rides, keyed by ride uid; 20 kept.
class KeptAnswers : public KeptList<UploadAnswer> {
 public:
  static constexpr std::size_t LIMIT = 20;
  KeptAnswers() : KeptList(LIMIT) {}

  // Sends the rider's answer to an FTP offer, then clears that offer from
  // every kept ride (one write each). Errors: "<answer> is not an answer to
  // an FTP update", "not_signed_in", "unreachable", the refusal's reason.
  expected<AnswerView, std::string> answer_ftp_update(TrainingDirectory& directory, std::int64_t id,
                                                      std::string_view answer);
};

std::optional<UploadAnswer> kept_answer_lookup(const KeptAnswers& holder, std::string_view uid);

// The reply of ride_progress, tagged by "status": the kept answer, or
// whether one is still to come.
struct ProgressPending {
  friend bool operator==(const ProgressPending&, const ProgressPending&) = default;
};
struct ProgressNone {
  friend bool operator==(const ProgressNone&, const ProgressNone&) = default;
};
struct ProgressStatus : std::variant<UploadAnswer, ProgressPending, ProgressNone> {
  using variant::variant;
  static constexpr auto json = wire::internally_tagged("ProgressStatus", "status", "ready", "pending", "none");
};

// The ride's kept answer; pending while a finished ride waits for its
// upload. Errors: the store's text, "no ride <id>".
expected<ProgressStatus, std::string> kept_answer_for_ride(const RideStore& store, const KeptAnswers& holder,
                                                           std::int64_t ride_id);

// The plans of signed-in accounts, keyed by account; 16 kept.
class PlanCache : public KeptList<PlanAnswer> {
 public:
  static constexpr std::size_t LIMIT = 16;
  PlanCache() : KeptList(LIMIT) {}

  std::optional<PlanAnswer> cached(std::string_view account) const { return lookup(account); }
};

// The reply of plan_state, tagged by "status".
struct PlanReady {
  wire::Value plan;
  std::optional<TrainingLevels> levels;
  bool cached = false;  // true: the kept copy, the plan could not be asked

  static constexpr auto json =
      wire::record("PlanStatus::Ready", wire::field("plan", &PlanReady::plan), wire::field("levels", &PlanReady::levels),
                   wire::field("cached", &PlanReady::cached));

  friend bool operator==(const PlanReady&, const PlanReady&) = default;
};
struct PlanUnavailable {
  friend bool operator==(const PlanUnavailable&, const PlanUnavailable&) = default;
};
struct PlanStatus : std::variant<PlanReady, PlanUnavailable> {
  using variant::variant;
  static constexpr auto json = wire::internally_tagged("PlanStatus", "status", "ready", "unavailable");
};

// Asks for the plan and the levels and keeps them for the account; answers
// the kept copy when the plan cannot be had.
PlanStatus refresh_plan_state(TrainingDirectory& directory, PlanCache& holder, std::string_view account);

// ---------------------------------------------------------------- the commands

// What the directory answered about one stored ride, read from this
// machine only.
expected<ProgressStatus, std::string> ride_progress(const RideStore& store, const KeptAnswers& answers,
                                                    std::int64_t ride_id);
// The plan of the signed-in account; unavailable, asking nothing, without
// a readable kept sign-in.
PlanStatus plan_state(identity::SessionStore& sessions, TrainingDirectory& directory, PlanCache& cache);
// The rider's answer to an FTP offer; the kept sign-in is not consulted,
// so a signed-out rider gets the directory's "not_signed_in".
expected<AnswerView, std::string> answer_ftp_update(TrainingDirectory& directory, KeptAnswers& answers,
                                                    std::int64_t id, std::string_view answer);

}  // namespace kestrun::client
