/*
 * Keeps the directory's answers about uploaded rides and the training plan, and serves them when
 * asked again or when the directory fails. KeptList is the shared store: an ordered list of keys
 * and values under one mutex, written to its file after each change once load has given it a path.
 * Upload answers are looked up by ride uid, plans by account. Answering an FTP offer goes to the
 * directory first and only then removes the offer from the kept answers, while refresh_plan_state
 * asks first and falls back on the kept plan.
 */
#include "kestrun/client/sync/training_progress.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "../online/kept_subject.hpp"
#include "kestrun/runtime/log.hpp"
#include "kestrun/wire/state_file.hpp"
#include "store/stored_ride.hpp"

namespace kestrun::client {

namespace {

constexpr std::string_view kTrainingProgressTarget = "kestrun_client::training_progress";

const wire::LoadTexts& training_progress_load_texts() {
  static const wire::LoadTexts texts =
      wire::LoadTexts::one(std::string(kTrainingProgressTarget), "kept answers unreadable; none are kept",
                           "kept answers corrupt or in another format; none are kept");
  return texts;
}

// A member of the reply, none when missing or null.
std::optional<wire::Value> training_progress_member(const wire::Value& reply, std::string_view key) {
  const wire::Value* found = reply.find(key);
  if (found == nullptr || found->is_null()) return std::nullopt;
  return *found;
}

// Whether the offer is named by `id`: an integer "id" only, so 7.0 is
// never offer 7.
bool offers(const std::optional<wire::Value>& ftp_update, std::int64_t id) {
  if (!ftp_update.has_value() || !ftp_update->is_object()) return false;
  const wire::Value* offer = ftp_update->find("id");
  if (offer == nullptr) return false;
  switch (offer->kind()) {
    case wire::Value::Kind::unsigned_integer:
      // The sign is checked before the cast, because -1 would turn into 18446744073709551615 and
      // could match an offer with that id.
      return id >= 0 && offer->as_u64() == static_cast<std::uint64_t>(id);
    case wire::Value::Kind::signed_integer: return offer->as_i64() == id;
    default: return false;
  }
}

std::string answer_error_text(const DirectoryError& error) {
  switch (error.kind) {
    case DirectoryError::Kind::SignIn: return "not_signed_in";
    // A refusal passes on the directory's own reason, while the other kinds become fixed words.
    case DirectoryError::Kind::Refused: return error.reason;
    case DirectoryError::Kind::Unreachable: break;
  }
  return "unreachable";
}

}  // namespace

UploadAnswer UploadAnswer::from_reply(const wire::Value& reply) {
  UploadAnswer answer;
  // A reply that is not an object gives an empty answer, not an error.
  if (!reply.is_object()) return answer;
  answer.progress = training_progress_member(reply, "progress");
  answer.ftp_update = training_progress_member(reply, "ftp_update");
  // Copied even when it is null, unlike the two members above, where null counts as missing.
  if (const wire::Value* analysis = reply.find("analysis")) answer.analysis = *analysis;
  return answer;
}

// ---------------------------------------------------------------- the kept list

template <class V>
std::optional<std::filesystem::path> KeptList<V>::path() const {
  std::lock_guard lock(mutex_);
  return path_;
}

template <class V>
void KeptList<V>::load(const std::filesystem::path& data_dir, std::string_view name) {
  const std::filesystem::path path = data_dir / name;
  // The file is read before the lock is taken, so other threads are not held up by the disk. Path
  // and list are then swapped in together, and the list replaces whatever was in memory, so load
  // belongs before the first keep.
  auto read = wire::load_state_file<KeptFile<V>>(path, training_progress_load_texts(), wire::Decoding::from_text);
  std::lock_guard lock(mutex_);
  path_ = path;
  state_ = std::move(read);
}

template <class V>
void KeptList<V>::keep(std::string_view key, V value) {
  std::lock_guard lock(mutex_);
  auto& entries = state_.entries;
  // Removing and appending moves a key that is kept again to the end, so the list runs from oldest
  // to newest. With a limit of 3, a, b, c becomes b, c, a when a is kept again, and keeping d then
  // drops b.
  std::erase_if(entries, [&](const auto& entry) { return entry.first == key; });
  entries.emplace_back(std::string(key), std::move(value));
  // The check also guards the unsigned subtraction, which would wrap around for a list below the
  // limit.
  if (entries.size() > limit_) {
    entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(entries.size() - limit_));
  }
  store_locked();
}

template <class V>
std::optional<V> KeptList<V>::lookup(std::string_view key) const {
  // The value is copied out under the lock, so it stays valid whatever happens to the list
  // afterwards.
  std::lock_guard lock(mutex_);
  for (const auto& [k, value] : state_.entries) {
    if (k == key) return value;
  }
  return std::nullopt;
}

template <class V>
std::vector<std::string> KeptList<V>::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(state_.entries.size());
  for (const auto& entry : state_.entries) out.push_back(entry.first);
  return out;
}

template <class V>
std::vector<std::pair<std::string, V>> KeptList<V>::entries() const {
  std::lock_guard lock(mutex_);
  return state_.entries;
}

template <class V>
bool KeptList<V>::change_entry(std::string_view key, const std::function<bool(V&)>& change) {
  // `change` runs with the mutex held, so it must not call back into this list. When it returns
  // false nothing is written, so it should then leave the value as it was. The entry keeps its
  // place in the order.
  std::lock_guard lock(mutex_);
  for (auto& [k, value] : state_.entries) {
    if (k != key) continue;
    if (!change(value)) return false;
    store_locked();
    return true;
  }
  return false;
}

template <class V>
void KeptList<V>::store_locked() {
  // Not loaded yet: the change stays in memory.
  if (!path_.has_value()) return;
  // Callers hold mutex_, so files are written in the same order as the changes were made. A failed
  // write is only logged; the entry remains in memory and goes out with the next successful write.
  auto written = wire::write_atomically(*path_, wire::to_pretty_json(state_));
  if (!written.has_value()) {
    log::warn(kTrainingProgressTarget, "could not keep an answer", {{"path", *path_}, {"error", written.error().text()}});
  }
}

// The member templates are defined in this source file, so a list of another value type needs its
// own line here to link.
template class KeptList<UploadAnswer>;
template class KeptList<PlanAnswer>;

// ---------------------------------------------------------------- kept answers

std::optional<UploadAnswer> kept_answer_lookup(const KeptAnswers& holder, std::string_view uid) {
  return holder.lookup(uid);
}

expected<ProgressStatus, std::string> kept_answer_for_ride(const RideStore& store, const KeptAnswers& holder,
                                                           std::int64_t ride_id) {
  // The store's lock is let go before the list's is taken.
  auto ride = store_detail::stored_ride(store, ride_id);
  if (!ride.has_value()) return unexpected(std::move(ride.error()));
  if (auto answer = kept_answer_lookup(holder, ride->uid)) return ProgressStatus(std::move(*answer));
  // No answer is kept at this point. A finished ride that was neither uploaded nor refused can
  // still get one; for others, such as an unfinished ride, there is none to wait for.
  if (ride->finished && !ride->uploaded_at_unix_s.has_value() && !ride->upload_refused.has_value()) {
    return ProgressStatus(ProgressPending{});
  }
  return ProgressStatus(ProgressNone{});
}

expected<AnswerView, std::string> KeptAnswers::answer_ftp_update(TrainingDirectory& directory, std::int64_t id,
                                                                 std::string_view answer) {
  if (answer != "used" && answer != "kept") {
    return unexpected(std::string(answer) + " is not an answer to an FTP update");
  }
  auto current = directory.send_ftp_answer(id, answer);
  // Leaves before any kept offer is touched, so the rider can still answer it after a failure.
  if (!current.has_value()) return unexpected(answer_error_text(current.error()));
  std::vector<std::string> answered;
  // Several rides may carry the same offer, so each entry is looked at. keys and lookup lock
  // separately, and a key dropped in between simply finds nothing.
  for (const std::string& key : keys()) {
    if (auto kept = lookup(key); kept.has_value() && offers(kept->ftp_update, id)) answered.push_back(key);
  }
  for (const std::string& key : answered) {
    // Looked at again under the lock: a ride kept anew meanwhile may carry
    // another offer, which stays.
    change_entry(key, [id](UploadAnswer& kept) {
      if (!offers(kept.ftp_update, id)) return false;
      kept.ftp_update.reset();
      return true;
    });
  }
  return AnswerView{std::string(answer), std::move(*current)};
}

// ---------------------------------------------------------------- the plan

namespace {

// A level that is not a finite number is unknown, in the reply and the file.
std::optional<TrainingLevels> finite_levels(std::optional<TrainingLevels> levels) {
  if (levels.has_value()) {
    for (auto& [name, level] : *levels) {
      // Only the value is cleared, so the level's name stays in the map as unknown.
      if (level.has_value() && !std::isfinite(*level)) level.reset();
    }
  }
  return levels;
}

}  // namespace

PlanStatus refresh_plan_state(TrainingDirectory& directory, PlanCache& holder, std::string_view account) {
  auto plan = directory.fetch_plan();
  if (!plan.has_value()) {
    log::info(kTrainingProgressTarget, "the plan could not be asked", {{"denied", describe_directory_error(plan.error())}});
    // The kept plan comes with the levels stored beside it, and true marks it as kept.
    if (auto kept = holder.cached(account)) return PlanReady{std::move(kept->plan), std::move(kept->levels), true};
    return PlanUnavailable{};
  }
  std::optional<TrainingLevels> levels;
  if (auto fetched = directory.fetch_levels(); fetched.has_value()) {
    levels = std::move(*fetched);
  } else if (auto kept = holder.cached(account)) {
    levels = std::move(kept->levels);
  }
  // Done before both uses, since JSON has no way to write NaN or infinity.
  levels = finite_levels(std::move(levels));
  // Stored as copies before the moves below. Levels taken from the older kept answer are stored
  // again with the new plan, so they outlast a failed levels call.
  holder.keep(account, PlanAnswer{*plan, levels});
  return PlanReady{std::move(*plan), std::move(levels), false};
}

expected<ProgressStatus, std::string> ride_progress(const RideStore& store, const KeptAnswers& answers,
                                                    std::int64_t ride_id) {
  return kept_answer_for_ride(store, answers, ride_id);
}

PlanStatus plan_state(identity::SessionStore& sessions, TrainingDirectory& directory, PlanCache& cache) {
  auto subject = detail::kept_subject(sessions);
  // Without a subject there is no key for the cache, so the directory is not asked either.
  if (!subject.has_value()) return PlanUnavailable{};
  return refresh_plan_state(directory, cache, *subject);
}

expected<AnswerView, std::string> answer_ftp_update(TrainingDirectory& directory, KeptAnswers& answers,
                                                    std::int64_t id, std::string_view answer) {
  return answers.answer_ftp_update(directory, id, answer);
}

}  // namespace kestrun::client
