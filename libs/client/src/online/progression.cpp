/*
 * Builds the rider's progress, item, purchase and ride-earning views from directory answers.
 * Failed requests become views too: hidden progress, the built-in items, a failed purchase or an
 * earlier ride answer. Purchases and ride earnings keep state between calls, each behind a lock
 * held across the requests, so overlapping calls run one after another. The subject of the kept
 * sign-in decides whose shown items are read or recorded.
 */
#include "kestrun/client/online/progression.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "kestrun/client/online/directory_services.hpp"
#include "kestrun/client/online/online.hpp"
#include "kestrun/progression/catalogue.hpp"
#include "kestrun/progression/rarity.hpp"
#include "kestrun/wire/digest.hpp"
#include "online/kept_subject.hpp"

namespace kestrun::client {

namespace {

// How far through the directory's level the XP is: from that level's
// threshold to the next one's, 1 at the top or once the next is reached.
// The directory's level counts, not the one the XP would give.
double level_fraction(std::uint64_t xp, std::uint8_t level) {
  if (level >= 50) return 1.0;
  const std::uint64_t low = progression::xp_for_level(level);
  const std::uint64_t high = progression::xp_for_level(static_cast<std::uint8_t>(level + 1));
  if (low >= high) return 1.0;
  // Must come before the subtraction, which is unsigned and would wrap. With thresholds of 1000
  // and 1500, 1200 XP gives 200 / 500 = 0.4, and 900 XP gives 0.
  if (xp < low) return 0.0;
  return std::min(1.0, static_cast<double>(xp - low) / static_cast<double>(high - low));
}

// The built-in catalogue's items, with the sentence for why the directory's
// could not be shown.
progression::ItemsView starter_only(const DirectoryError& failure) {
  progression::ItemsStarterOnly view{online_error_text(failure), {}};
  for (const auto& item : progression::load_shipped_catalogue()) {
    view.items.push_back(progression::shipped_item_view(item));
  }
  return view;
}

// The ride's numbers as the summary shows them, levels not yet known.
progression::Earned earned_from(const progression::RideEarning& answer) {
  progression::Earned earned;
  earned.xp = answer.xp;
  earned.cols = answer.cols;
  earned.boost_xp = answer.boost_xp;
  earned.ride_ons = answer.ride_ons;
  earned.capped = answer.capped;
  earned.paused = answer.paused;
  earned.feat_items = answer.feat_items;
  return earned;
}

// The levels before and after the ride from the rider's progress, and the
// items the levels gained opened; a failed request leaves its part empty.
asio::awaitable<void> complete_levels(const DirectoryLink& link, progression::Earned& earned) {
  auto progress = co_await fetch_progress(link);
  if (!progress) co_return;
  const std::uint8_t after = progression::level_for_xp(progress->xp);
  // The level before is worked out by taking the ride's XP off the present total, stopping at 0
  // because the numbers are unsigned. A total of 900 after a ride of 1200 counts as starting from
  // 0.
  const std::uint8_t before = progression::level_for_xp(progress->xp > earned.xp ? progress->xp - earned.xp : 0);
  earned.rider_level_before = before;
  earned.rider_level_after = after;
  // Without a level gained there is nothing to unlock, so the items are not fetched.
  if (before >= after) co_return;
  earned.rider_level_reached = after;
  auto items = co_await fetch_items(link);
  if (!items) co_return;
  for (const auto& item : items->catalogue()) {
    if (item.feat || item.retired) continue;
    // The old level is left out and the new one included: going from 4 to 6 lists the items of
    // levels 5 and 6. Feat items and retired ones were skipped above, whatever their level.
    if (item.min_rider_level > before && item.min_rider_level <= after) {
      earned.unlocked.push_back({item.id, item.min_rider_level});
    }
  }
}

// A random version-4 UUID in lower case with hyphens. The random source
// failing is no directory failure, so it escapes as the command's error.
std::string new_purchase_id() {
  std::array<unsigned char, 16> bytes{};
  // RAND_bytes reports success only with 1, so any other result leaves the bytes unusable.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("no random purchase id could be made");
  }
  return wire::uuid_v4_text(bytes);
}

}  // namespace

asio::awaitable<progression::ProgressView> progress_status(const DirectoryLink& link) {
  auto progress = co_await fetch_progress(link);
  if (!progress) co_return progression::ProgressView::Hidden{};
  co_return progression::ProgressView::Shown{progress->rider_level, progress->xp_to_next, progress->cols,
                                             level_fraction(progress->xp, progress->rider_level),
                                             progression::highest_rarity(progress->sets.rarities)};
}

asio::awaitable<progression::ItemsView> items_status(const DirectoryLink& link, identity::SessionStore& sessions,
                                                     ShownItems& shown) {
  auto reply = co_await fetch_items(link);
  if (!reply) co_return starter_only(reply.error());
  // The view needs both answers; if either request fails, the built-in items are shown instead.
  auto progress = co_await fetch_progress(link);
  if (!progress) co_return starter_only(progress.error());

  progression::ItemsShown view{progress->cols, progress->rider_level, {}, progress->sets.rarities};
  for (const auto& item : reply->catalogue()) {
    view.items.push_back(progression::catalogue_item_view(item, progress->owned, *progress));
  }
  if (auto account = detail::kept_subject(sessions)) {
    const ItemIds fresh = shown.new_among(*account, ItemIds(progress->owned.begin(), progress->owned.end()));
    for (auto& item : view.items) {
      // Stock items are never marked new. Without a kept sign-in this step is skipped and no item
      // is marked here.
      item.is_new = item.rarity != progression::Rarity::stock && fresh.contains(item.id);
    }
  }
  co_return view;
}

// Without a kept sign-in there is no account to record for, so nothing happens.
void mark_revealed(identity::SessionStore& sessions, ShownItems& shown, std::string_view item_id) {
  if (auto account = detail::kept_subject(sessions)) shown.record(*account, item_id);
}

asio::awaitable<progression::PurchaseOutcome> purchase_item(const DirectoryLink& link, PendingPurchases& pending,
                                                            identity::SessionStore& sessions, ShownItems& shown,
                                                            std::string item_id) {
  // The lock stays held through the request, which keeps the entry valid and stops a second
  // purchase of the item from running alongside.
  auto purchases = co_await pending.lock();
  auto entry = purchases->find(item_id);
  // An id left by an unanswered attempt is used again, so the retry names the same purchase
  // instead of starting another.
  if (entry == purchases->end()) entry = purchases->emplace(item_id, new_purchase_id()).first;
  auto bought = co_await purchase_at_directory(link, item_id, entry->second);
  // Only a success or a refusal settles the purchase. After an unreachable or sign-in error the
  // outcome is unknown here, so the id is kept for the next attempt.
  const bool answered = bought || bought.error().kind == DirectoryError::Kind::Refused;
  if (answered) purchases->erase(entry);
  purchases.unlock();

  if (!bought) {
    const DirectoryError& failure = bought.error();
    if (failure.kind == DirectoryError::Kind::Refused) {
      co_return progression::PurchaseRefused{failure.reason, failure.message};
    }
    co_return progression::PurchaseFailed{online_error_text(failure)};
  }
  if (auto account = detail::kept_subject(sessions)) {
    shown.record_bought(*account, item_id, ItemIds(bought->owned.begin(), bought->owned.end()));
  }
  co_return std::move(*bought);
}

// Each call makes at most one earning request and returns Counting until the ride is closed or the
// time limit has passed. The final view is stored in the record, so later calls for the same ride
// return it without asking again.
asio::awaitable<progression::RideEarnedView> ride_earned(const DirectoryLink& link, runtime::Clock& clock,
                                                         std::optional<LastRide> ride,
                                                         runtime::Mutex<RideEarnedRecord>& state) {
  using View = progression::RideEarnedView;
  if (!ride) co_return View::None{};
  auto record = co_await state.lock();
  if (record->ended_at != ride->ended_at) {
    *record = RideEarnedRecord{ride->ended_at, ride->lease, std::nullopt, std::nullopt, std::nullopt};
    // A ride without a lease has nothing to ask about. Settling it here also keeps it from
    // reaching the lease dereference below.
    if (!ride->lease) record->settled = View::None{};
  }
  if (record->settled) co_return *record->settled;

  // The wait runs from the last answer, so quick repeated calls are spread out rather than
  // refused.
  if (record->last_ask) co_await clock.sleep_until(*record->last_ask + RIDE_EARNED_SPACING);
  auto answer = co_await ask_ride_earning(link, *record->lease);
  const runtime::Instant now = clock.now();
  record->last_ask = now;
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - ride->ended_at);

  progression::Earned earned;
  bool closed = false;
  if (answer) {
    earned = earned_from(*answer);
    closed = answer->closed;
    // Moved only after its numbers and closed flag have been read; kept in case the next request
    // fails.
    record->last_answer = std::move(*answer);
  } else if (record->last_answer) {
    // A failed request falls back on the last numbers, with closed still false, so the ride can go
    // on counting.
    earned = earned_from(*record->last_answer);
  } else {
    // With no answer at all so far, one failed request settles the ride as None, and later calls
    // do not try again.
    record->settled = View::None{};
    co_return *record->settled;
  }

  // Not stored as settled, so the next call asks again. Levels are left out until the numbers are
  // final or the limit has passed.
  if (!closed && elapsed <= RIDE_EARNED_COUNTING_LIMIT) co_return View::Counting{std::move(earned)};
  co_await complete_levels(link, earned);
  if (closed) {
    record->settled = View::Done{std::move(earned)};
  } else {
    record->settled = View::StillCounting{std::move(earned)};
  }
  co_return *record->settled;
}

}  // namespace kestrun::client
