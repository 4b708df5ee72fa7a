/*
 * Queues changes to a rider's two numbers per account in a file-backed queue, sends them to the
 * directory, and merges the directory's numbers with queued and machine ones. set_rider_numbers
 * queues first and sends second, so a failed send leaves the change queued for a later attempt.
 * reconcile_rider_numbers fetches, merges, sends what the directory lacks and returns what the
 * caller has to take over. Both send from a snapshot and afterwards remove only entries equal to
 * it, so a change queued during a co_await survives. Set times settle conflicts, for each number
 * on its own.
 */
#include "kestrun/client/sync/rider_numbers.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "kestrun/runtime/log.hpp"

namespace kestrun::client {

namespace {

using protocol::RiderNumbers;
using NumbersPending = rider_numbers::Pending;

wire::LoadTexts numbers_load_texts() {
  return wire::LoadTexts::three(std::string(RIDER_NUMBERS_TARGET), "unsent rider numbers unreadable; none are pending",
                                "unsent rider numbers corrupt; none are pending",
                                "unsent rider numbers in a format this build does not read; none are pending");
}

// The reply of both operations; only "current" is read.
struct NumbersReply {
  RiderNumbers current;

  static constexpr auto json = wire::record("NumbersReply", wire::field("current", &NumbersReply::current));
};

// Each number has its own slot with its own source and time, so a change that carries only one of
// them leaves the other slot alone.
template <class V>
void queue_number(std::optional<Unsent<V>>& queued, const std::optional<V>& value, const NumbersSet& change) {
  if (!value) return;
  // The later set time wins whatever the order of arrival, and a tie goes to the newcomer: with
  // 200 queued, a change from 150 is ignored while another from 200 replaces it.
  if (queued && change.set_at < queued->set_at) return;
  queued = Unsent<V>{*value, change.source, change.set_at};
}

template <class V>
void drop_if_same(std::optional<Unsent<V>>& queued, const std::optional<Unsent<V>>& sent) {
  // Compared exactly: a number queued after the snapshot stays.
  if (queued && sent && *queued == *sent) queued.reset();
}

std::int64_t rider_numbers_unix_now(const runtime::Clock& clock) {
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  // A wall clock set before the epoch gives a negative count, which is raised to 0.
  return std::max<std::int64_t>(since, 0);
}

// Who is signed in; none also when the kept sign-in cannot be read.
std::optional<std::string> kept_account(identity::SessionStore& sessions) {
  auto kept = identity::load_kept_session(sessions);
  if (!kept || !*kept) return std::nullopt;
  return **kept;
}

// Takes `change` by reference, so the caller has to keep it alive until the co_await finishes.
asio::awaitable<expected<RiderNumbers, DirectoryError>> send_change(const DirectoryLink& link,
                                                                    const NumbersSet& change) {
  return fetch_current_numbers(link, "numbers/set", wire::to_value(change));
}

}  // namespace

// ---------------------------------------------------------------- the queue

PendingNumbers::PendingNumbers(std::filesystem::path path)
    : file_(std::move(path), numbers_load_texts(), "could not keep the unsent rider numbers",
            {.loading = wire::Loading::by_owner, .decoding = wire::Decoding::from_text}) {
  file_.load();
}

// Queues a change; the other overload takes sent ones out again. An account without an entry gets
// one here.
void PendingNumbers::update(std::string_view account, const NumbersSet& change) {
  file_.change([&](rider_numbers::PendingFile& state) {
    NumbersPending& queued = state.accounts[std::string(account)];
    queue_number(queued.ftp, change.ftp_w, change);
    queue_number(queued.rider_kg, change.rider_kg, change);
  });
}

// Clears what a finished send has dealt with. `sent` is the snapshot the send worked from, and a
// slot that has since changed in value, source or time no longer matches and stays queued.
void PendingNumbers::update(std::string_view account, const NumbersPending& sent) {
  file_.change([&](rider_numbers::PendingFile& state) {
    auto found = state.accounts.find(std::string(account));
    if (found == state.accounts.end()) return;
    drop_if_same(found->second.ftp, sent.ftp);
    drop_if_same(found->second.rider_kg, sent.rider_kg);
    // An account with nothing left queued loses its entry, so the state does not collect empty
    // ones.
    if (found->second.empty()) state.accounts.erase(found);
  });
}

// Returns a copy that a coroutine can hold across a co_await while the queue moves on. An unknown
// account gives an empty Pending, the same as one with nothing queued.
NumbersPending PendingNumbers::snapshot(std::string_view account) const {
  return file_.read([&](const rider_numbers::PendingFile& state) {
    auto found = state.accounts.find(std::string(account));
    return found == state.accounts.end() ? NumbersPending{} : found->second;
  });
}

// Makes one change per number instead of a joint one, because the two may differ in source and set
// time, and a NumbersSet holds just one of each. It also lets the directory refuse one and take
// the other.
std::vector<NumbersSet> collect_pending_changes(const NumbersPending& snapshot) {
  std::vector<NumbersSet> changes;
  if (snapshot.ftp) changes.push_back({snapshot.ftp->value, std::nullopt, snapshot.ftp->source, snapshot.ftp->set_at});
  if (snapshot.rider_kg) {
    changes.push_back({std::nullopt, snapshot.rider_kg->value, snapshot.rider_kg->source, snapshot.rider_kg->set_at});
  }
  return changes;
}

// Decides for each number who wins, without any I/O: a queued change against the directory by
// time, else the directory, else the machine's number. Winners from the directory go into `adopt`,
// the others into `changes`. A number left empty in `adopt` means the directory gave nothing to
// take over.
NumbersMerge merge_current_and_pending(const RiderNumbers& directory, const protocol::MachineNumbers& machine,
                                       const NumbersPending& snapshot, std::int64_t now) {
  NumbersMerge merge;
  // A value without a set time cannot be compared, so it counts as absent.
  const bool directory_ftp = directory.ftp_w && directory.ftp_set_at;
  const auto adopt_ftp = [&] {
    merge.adopt.ftp_w = directory.ftp_w;
    merge.adopt.ftp_set_at = directory.ftp_set_at;
    merge.adopt.ftp_source = directory.ftp_source;
  };
  if (snapshot.ftp) {
    // A tie goes to the directory: queued at 100 against the directory's 100 adopts the
    // directory's number, while queued at 101 is sent.
    if (directory_ftp && *directory.ftp_set_at >= snapshot.ftp->set_at) {
      adopt_ftp();
    } else {
      merge.changes.push_back({snapshot.ftp->value, std::nullopt, snapshot.ftp->source, snapshot.ftp->set_at});
    }
  } else if (directory_ftp) {
    adopt_ftp();
  } else if (machine.ftp_w) {
    // The machine's number is used only when neither the queue nor the directory has one. Without
    // a recorded time it is sent as set at `now`.
    merge.changes.push_back(
        {machine.ftp_w, std::nullopt, protocol::NumberSource::Machine, machine.ftp_set_at.value_or(now)});
  }

  // The second number follows the same order of precedence, but has no source to adopt.
  const bool directory_kg = directory.rider_kg && directory.rider_kg_set_at;
  const auto adopt_kg = [&] {
    merge.adopt.rider_kg = directory.rider_kg;
    merge.adopt.rider_kg_set_at = directory.rider_kg_set_at;
  };
  if (snapshot.rider_kg) {
    if (directory_kg && *directory.rider_kg_set_at >= snapshot.rider_kg->set_at) {
      adopt_kg();
    } else {
      merge.changes.push_back(
          {std::nullopt, snapshot.rider_kg->value, snapshot.rider_kg->source, snapshot.rider_kg->set_at});
    }
  } else if (directory_kg) {
    adopt_kg();
  } else if (machine.rider_kg) {
    merge.changes.push_back(
        {std::nullopt, machine.rider_kg, protocol::NumberSource::Machine, machine.rider_kg_set_at.value_or(now)});
  }
  return merge;
}

// ---------------------------------------------------------------- the directory

asio::awaitable<expected<RiderNumbers, DirectoryError>> fetch_current_numbers(const DirectoryLink& link,
                                                                             std::string_view operation,
                                                                             wire::Value fields) {
  auto reply = co_await call_directory(link, operation, std::move(fields), DIRECTORY_DEFAULT_TIMEOUT);
  if (!reply) co_return unexpected(std::move(reply.error()));
  auto read = wire::from_value<NumbersReply>(*reply);
  // An unreadable reply counts as unreachable, not as refused. Callers drop refused changes, so
  // this keeps the change queued even though the directory did answer.
  if (!read) {
    co_return unexpected(DirectoryError::unreachable("the directory's numbers were unreadable: " + read.error().text()));
  }
  co_return std::move(read->current);
}

asio::awaitable<expected<void, DirectoryError>> push_pending_numbers(const DirectoryLink& link,
                                                                     PendingNumbers& pending, std::string account,
                                                                     NumbersSet change) {
  // Queued before the flag is looked at, so the change is on record whichever way the function
  // leaves.
  pending.update(account, change);
  // exchange returns the previous value, so just one caller gets past this line at a time. For the
  // others success means queued, not delivered.
  if (pending.sending().exchange(true)) co_return expected<void, DirectoryError>{};
  for (;;) {
    // A fresh snapshot each round picks up changes queued while the previous round was waiting;
    // the loop ends once nothing is left for this account.
    for (NumbersPending snapshot = pending.snapshot(account); !snapshot.empty(); snapshot = pending.snapshot(account)) {
      // The returned vector lives as long as the loop, so `each` stays valid across the co_await.
      for (const NumbersSet& each : collect_pending_changes(snapshot)) {
        auto sent = co_await send_change(link, each);
        if (sent) continue;
        if (sent.error().kind == DirectoryError::Kind::Refused) {
          log::warn(RIDER_NUMBERS_TARGET, "the directory refused a rider number; dropping it",
                    {{"denied", describe_directory_error(sent.error())}});
          // Going on treats the refused number as done, so it leaves the queue with the rest of
          // the snapshot. Keeping it would send it again every round and the loop would not end.
          continue;
        }
        // The flag has to fall on this way out too, or later pushes would return at the first
        // check without sending. The snapshot stays queued in full: if the first number got
        // through and the second failed, both are sent next time.
        pending.sending().exchange(false);
        co_return unexpected(std::move(sent.error()));
      }
      // Reached only when each change of the snapshot was accepted or refused.
      pending.update(account, snapshot);
    }
    pending.sending().exchange(false);
    // A change queued after the last snapshot but before the flag fell.
    if (pending.snapshot(account).empty()) co_return expected<void, DirectoryError>{};
    // Something is queued again, so this call tries to become the sender once more. If another
    // call took the flag meanwhile, the work is left to that one.
    if (pending.sending().exchange(true)) co_return expected<void, DirectoryError>{};
  }
}

asio::awaitable<expected<RiderNumbers, DirectoryError>> reconcile_with_directory(const DirectoryLink& link,
                                                                                PendingNumbers& pending,
                                                                                std::string account,
                                                                                protocol::MachineNumbers machine,
                                                                                std::int64_t now) {
  auto current = co_await fetch_current_numbers(link, "numbers", wire::Value::object());
  if (!current) co_return unexpected(std::move(current.error()));
  // Taken after the fetch, so a change queued while the directory was answering still takes part
  // in the merge.
  const NumbersPending snapshot = pending.snapshot(account);
  NumbersMerge merge = merge_current_and_pending(*current, machine, snapshot, now);
  RiderNumbers& reply = merge.adopt;
  for (const NumbersSet& change : merge.changes) {
    auto answer = co_await send_change(link, change);
    if (!answer) {
      // Any failure but a refusal ends the whole run before the queue is touched, so the next
      // reconcile starts from the same queued changes.
      if (answer.error().kind != DirectoryError::Kind::Refused) co_return unexpected(std::move(answer.error()));
      log::warn(RIDER_NUMBERS_TARGET, "the directory refused a rider number; skipping it",
                {{"denied", describe_directory_error(answer.error())}});
      continue;
    }
    // The directory kept another value than this one: the page takes it.
    if (change.ftp_w && answer->ftp_set_at != change.set_at) {
      reply.ftp_w = answer->ftp_w;
      reply.ftp_set_at = answer->ftp_set_at;
      reply.ftp_source = answer->ftp_source;
    }
    if (change.rider_kg && answer->rider_kg_set_at != change.set_at) {
      reply.rider_kg = answer->rider_kg;
      reply.rider_kg_set_at = answer->rider_kg_set_at;
    }
  }
  // Clears sent and refused changes, and also queued ones the merge passed over because the
  // directory's number was as new or newer.
  pending.update(account, snapshot);
  co_return std::move(reply);
}

// ---------------------------------------------------------------- the commands

asio::awaitable<expected<void, std::string>> set_rider_numbers(identity::SessionStore& sessions,
                                                               const DirectoryLink& link, PendingNumbers& pending,
                                                               std::optional<std::uint16_t> ftp_w,
                                                               std::optional<double> rider_kg, std::string source,
                                                               std::int64_t set_at) {
  // Checked before the sign-in, so an unknown source is an error even when nobody is signed in,
  // and nothing gets queued under it.
  const auto word = protocol::number_source_from_name(source);
  if (!word) co_return unexpected(std::string("bad_source"));
  auto account = kept_account(sessions);
  // Without an account there is no queue to put the change in, so the call succeeds and does
  // nothing.
  if (!account) co_return expected<void, std::string>{};
  auto pushed = co_await push_pending_numbers(link, pending, std::move(*account), NumbersSet{ftp_w, rider_kg, *word, set_at});
  if (!pushed) co_return unexpected(directory_error_text(pushed.error()));
  co_return expected<void, std::string>{};
}

asio::awaitable<expected<RiderNumbers, std::string>> reconcile_rider_numbers(identity::SessionStore& sessions,
                                                                            const DirectoryLink& link,
                                                                            PendingNumbers& pending,
                                                                            protocol::MachineNumbers machine) {
  auto account = kept_account(sessions);
  if (!account) co_return unexpected(std::string("not_signed_in"));
  const std::int64_t now = rider_numbers_unix_now(*link.http.clock);
  auto reconciled = co_await reconcile_with_directory(link, pending, std::move(*account), machine, now);
  if (!reconciled) co_return unexpected(directory_error_text(reconciled.error()));
  co_return std::move(*reconciled);
}

}  // namespace kestrun::client
