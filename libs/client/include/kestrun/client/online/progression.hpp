// The rider's level, items and earnings as the hub, the kit room and the
// ride summary show them: progress_status, items_status, mark_revealed,
// purchase_item and ride_earned.
#pragma once

#include <asio/awaitable.hpp>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "kestrun/client/online/directory.hpp"
#include "kestrun/identity/store.hpp"
#include "kestrun/progression/items.hpp"
#include "kestrun/progression/progress.hpp"
#include "kestrun/runtime/clock.hpp"
#include "kestrun/runtime/locks.hpp"

namespace kestrun::client {

// The directory's progress as the hub's view, or hidden when it could not
// be had for any reason (signed out, unreachable, refused, unreadable); no
// error text reaches the page.
asio::awaitable<progression::ProgressView> progress_status(const DirectoryLink& link);

// ---------------------------------------------------------------- items

using ItemIds = std::set<std::string>;

// The items each account has already been shown; the store keeps them.
class ShownItems {
 public:
  virtual ~ShownItems() = default;
  // The owned items the account has not seen; an account without a record
  // is seeded with them and has none new.
  virtual ItemIds new_among(std::string_view account, const ItemIds& owned) = 0;
  // The account has seen the item; an account without a record is left so.
  virtual void record(std::string_view account, std::string_view item) = 0;
  // The account bought the item; an account without a record is seeded
  // with its owned items first.
  virtual void record_bought(std::string_view account, std::string_view item, const ItemIds& owned) = 0;
};

// The directory's catalogue with the rider's standing for each item, `new`
// for owned items the kept account has not been shown (never a stock one);
// the built-in catalogue with the failure's sentence when the catalogue or
// the progress could not be had.
asio::awaitable<progression::ItemsView> items_status(const DirectoryLink& link, identity::SessionStore& sessions,
                                                     ShownItems& shown);

// The kept account has been shown the item; nothing without one.
void mark_revealed(identity::SessionStore& sessions, ShownItems& shown, std::string_view item_id);

// Item id to the id of its purchase not yet settled by the directory.
using PendingPurchases = runtime::Mutex<std::map<std::string, std::string>>;

// Buys the item at the directory, one purchase at a time: the pending
// lock is held across the request, so a retry after a sign-in or reach
// failure sends the same purchase id, and an answer (bought or refused)
// forgets it. A bought item is recorded as shown.
asio::awaitable<progression::PurchaseOutcome> purchase_item(const DirectoryLink& link, PendingPurchases& pending,
                                                            identity::SessionStore& sessions, ShownItems& shown,
                                                            std::string item_id);

// ---------------------------------------------------------------- ride earning

// The last ended ride of this run: its lease, if any, and when it ended
// on the runtime's clock.
struct LastRide {
  std::optional<std::string> lease;
  runtime::Instant ended_at;
};

// What ride_earned keeps of one ride between calls.
struct RideEarnedRecord {
  std::optional<runtime::Instant> ended_at;  // the ride described; none before the first
  std::optional<std::string> lease;
  std::optional<progression::RideEarning> last_answer;
  std::optional<runtime::Instant> last_ask;
  std::optional<progression::RideEarnedView> settled;  // none while still asking
};

// Asks at least 2 s apart; an open count is "counting" up to this many
// whole seconds after the ride's end.
inline constexpr runtime::Duration RIDE_EARNED_SPACING = std::chrono::seconds(2);
inline constexpr std::chrono::seconds RIDE_EARNED_COUNTING_LIMIT{14};

// What the last ride earned so far. The record's lock is held to the end,
// across the wait for the spacing (on `clock`) and up to three directory
// requests, so overlapping calls run one after another.
asio::awaitable<progression::RideEarnedView> ride_earned(const DirectoryLink& link, runtime::Clock& clock,
                                                         std::optional<LastRide> ride,
                                                         runtime::Mutex<RideEarnedRecord>& state);

}  // namespace kestrun::client
