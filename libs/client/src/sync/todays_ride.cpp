/*
 * Answers which ride a subject should do today, from the directory when it can be reached and
 * otherwise from the last answer kept for that subject. todays_ride finds the signed-in subject,
 * and todays_ride_body asks the directory, fills gaps from the cache and keeps the new answer;
 * todays_ride_cached reads the cache alone. Rides asked for with an adjustment are neither kept
 * nor replaced by a kept one. The last field of TodaysRideReady tells a kept ride (true) from a
 * fresh one (false).
 */
#include "kestrun/client/sync/todays_ride.hpp"

#include <array>
#include <utility>

#include "online/kept_subject.hpp"
#include "kestrun/client/online/directory.hpp"
#include "kestrun/client/sync/training_services.hpp"
#include "kestrun/client/online/identity.hpp"
#include "kestrun/runtime/log.hpp"

namespace kestrun::client {

namespace {

constexpr std::string_view kTodaysRideTarget = "kestrun_client::todays_ride";

wire::LoadTexts todays_ride_load_texts() {
  return wire::LoadTexts::one(std::string(kTodaysRideTarget), "today's ride cache unreadable; none is kept",
                              "today's ride cache corrupt or in another format; none is kept");
}

// The four adjustments the directory knows, in its own words only.
bool known_adjustment(std::string_view adjust) {
  // The match is exact, so "Easier" or an empty word is unknown.
  constexpr std::array<std::string_view, 4> words = {"easier", "harder", "shorter", "elsewhere"};
  for (std::string_view word : words) {
    if (adjust == word) return true;
  }
  return false;
}

TodaysRideView from_kept(const std::optional<TodaysRideCache::Answer>& kept) {
  if (!kept.has_value()) return TodaysRideUnavailable{};
  return TodaysRideReady{kept->ride, kept->levels, true};
}

}  // namespace

TodaysRideCache::TodaysRideCache(std::filesystem::path path)
    : file_(std::move(path), todays_ride_load_texts(), "could not keep today's ride", {.loading = wire::Loading::by_owner}) {
  file_.load();
}

void TodaysRideCache::keep(std::string_view subject, Answer answer) {
  // The holder logs a failed write; the answer stays in memory either way.
  file_.change([&](CacheFile& state) { state.answers.insert_or_assign(std::string(subject), std::move(answer)); });
}

TodaysRideCache load_todays_ride_cache(const std::filesystem::path& data_dir) {
  return TodaysRideCache(data_dir / TODAYS_RIDE_FILE_NAME);
}

// Hands out a copy, so the caller can move parts out of it without touching the cache.
std::optional<TodaysRideCache::Answer> todays_ride_cached_view(TodaysRideCache& cache, std::string_view subject) {
  return cache.file_.read([&](const TodaysRideCache::CacheFile& state) -> std::optional<TodaysRideCache::Answer> {
    auto found = state.answers.find(std::string(subject));
    if (found == state.answers.end()) return std::nullopt;
    return found->second;
  });
}

TodaysRideView todays_ride_body(TodaysRideDirectory& directory, TodaysRideCache& cache, std::string_view subject,
                                std::optional<std::string_view> adjust) {
  // An unknown word ends here, before the directory is asked.
  if (adjust.has_value() && !known_adjustment(*adjust)) return TodaysRideUnavailable{};
  auto ride = directory.fetch_todays_ride(adjust);
  if (!ride.has_value()) {
    log::info(kTodaysRideTarget, "today's ride could not be asked", {{"denied", describe_directory_error(ride.error())}});
    // An adjusted ride is never kept, so the kept one cannot stand in for it.
    if (adjust.has_value()) return TodaysRideUnavailable{};
    return from_kept(todays_ride_cached_view(cache, subject));
  }
  std::optional<TrainingLevels> levels;
  // Levels are an extra: if they fail the ride is still shown, with the levels kept earlier or
  // with none. The view counts as fresh even then, since the flag speaks for the ride.
  if (auto fresh = directory.fetch_levels(); fresh.has_value()) {
    levels = std::move(*fresh);
  } else if (auto kept = todays_ride_cached_view(cache, subject); kept.has_value()) {
    levels = std::move(kept->levels);
  }
  // Copies have to be stored before the moves below empty `ride` and `levels`. Levels carried over
  // from the cache are written back, so a failed levels call does not erase them.
  if (!adjust.has_value()) cache.keep(subject, TodaysRideCache::Answer{*ride, levels});
  return TodaysRideReady{std::move(*ride), std::move(levels), false};
}

// Makes no directory call, so it can answer before or without a connection.
TodaysRideView todays_ride_cached(identity::SessionStore& sessions, TodaysRideCache& cache) {
  auto subject = detail::kept_subject(sessions);
  if (!subject.has_value()) return TodaysRideUnavailable{};
  return from_kept(todays_ride_cached_view(cache, *subject));
}

TodaysRideView todays_ride(identity::SessionStore& sessions, TodaysRideDirectory& directory, TodaysRideCache& cache,
                           std::optional<std::string_view> adjust) {
  auto subject = detail::kept_subject(sessions);
  if (!subject.has_value()) return TodaysRideUnavailable{};
  return todays_ride_body(directory, cache, *subject, adjust);
}

TodaysRideView todays_ride(IdentityState& identity, runtime::Runtime& runtime, TodaysRideCache& cache,
                           std::optional<std::string_view> adjust) {
  // The directory object lives on this stack frame, which is enough because the call below returns
  // a finished view and not a pending one.
  LinkedTodaysRide directory(DirectoryLink{identity, session_url(), identity.http()}, runtime);
  return todays_ride(*identity.store(), directory, cache, adjust);
}

}  // namespace kestrun::client
