/*
 * Keeps the ride deletes that the directory has not yet answered, as sets of ride uids per account
 * in one file, and sends them from a detached thread. Deletes queued while no account was known
 * sit under a key of their own, which is read and cleared along with whichever account is asked
 * about. A uid leaves the queue once the directory has accepted or refused its delete; after
 * another failure it waits for a later send.
 */
#include "kestrun/client/store/pending_deletes.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include "kestrun/client/online/directory_services.hpp"
#include "kestrun/client/online/identity.hpp"
#include "kestrun/runtime/log.hpp"
#include "kestrun/runtime/runtime.hpp"
#include "kestrun/wire/text_file.hpp"
#include "online/kept_subject.hpp"

namespace kestrun::client {

namespace {

wire::LoadTexts deletes_load_texts() {
  return wire::LoadTexts::three(std::string(YOUR_RIDES_TARGET), "unsent ride deletes unreadable; none are pending",
                                "unsent ride deletes corrupt; none are pending",
                                "unsent ride deletes in a format this build does not read; none are pending");
}

// An account whose last uid goes is erased too, so this leaves no empty sets in the file. An
// unknown account or uid changes nothing.
void take_out(PendingDeletesFile& state, const std::string& account, std::string_view uid) {
  auto found = state.accounts.find(account);
  if (found == state.accounts.end()) return;
  found->second.erase(std::string(uid));
  if (found->second.empty()) state.accounts.erase(found);
}

}  // namespace

PendingDeletes::PendingDeletes(std::filesystem::path path, wire::FileOps* ops)
    : file_(std::move(path), deletes_load_texts(), "could not keep the unsent ride deletes",
            {.loading = wire::Loading::by_owner, .ops = ops, .decoding = wire::Decoding::from_text}) {
  // The queue is read as UTF-8 text: other bytes make the file unreadable,
  // not corrupt, so they are told apart before the shared loader parses.
  if (auto bytes = wire::read_file_bytes(file_.path()); bytes && !wire::is_utf8(*bytes)) {
    log::warn(YOUR_RIDES_TARGET, "unsent ride deletes unreadable; none are pending",
              {{"path", file_.path()}, {"error", wire::NOT_UTF8_TEXT}});
    // Returns without loading, so the queue starts empty.
    return;
  }
  // Loading by_owner leaves this call to the constructor. A file whose bytes could not be read
  // also comes here, and the loader deals with it.
  file_.load();
}

// The uids form a set, so adding the same delete twice keeps one entry.
void PendingDeletes::add(std::string_view account, std::string_view uid) {
  file_.change([&](PendingDeletesFile& state) { state.accounts[std::string(account)].insert(std::string(uid)); });
}

// Clears both keys in one change because uids reads both; otherwise a delete queued without an
// account would be sent again.
void PendingDeletes::remove(std::string_view account, std::string_view uid) {
  file_.change([&](PendingDeletesFile& state) {
    take_out(state, std::string(account), uid);
    take_out(state, std::string(), uid);
  });
}

// Returns a merged copy, which lets send_pending_deletes remove entries while it loops over the
// result.
std::set<std::string> PendingDeletes::uids(std::string_view account) {
  return file_.read([&](const PendingDeletesFile& state) {
    std::set<std::string> out;
    for (const std::string& key : {std::string(account), std::string()}) {
      if (auto found = state.accounts.find(key); found != state.accounts.end()) {
        out.insert(found->second.begin(), found->second.end());
      }
    }
    return out;
  });
}

PendingDeletesFile PendingDeletes::snapshot() { return file_.snapshot(); }

PendingDeletes load_pending_deletes(const std::filesystem::path& data_dir) {
  return PendingDeletes(data_dir / DELETES_PENDING_FILE_NAME);
}

std::string deletes_account_key(identity::SessionStore& sessions) {
  return detail::kept_subject(sessions).value_or(std::string());
}

// Stops at the first failure that is not a refusal and leaves that uid and the later ones queued.
// With three uids and a failure on the second, the first is gone and two remain.
expected<void, DirectoryError> send_pending_deletes(StoredRidesDirectory& directory, PendingDeletes& pending,
                                                    std::string_view account) {
  for (const std::string& uid : pending.uids(account)) {
    auto deleted = directory.delete_directory_ride(uid);
    if (!deleted) {
      if (deleted.error().kind != DirectoryError::Kind::Refused) return unexpected(std::move(deleted.error()));
      log::warn(YOUR_RIDES_TARGET, "the directory refused a ride delete; dropping it",
                {{"reason", deleted.error().reason}});
    }
    // Removed after the answer, so a crash in between repeats the delete rather than losing it.
    pending.remove(account, uid);
  }
  return {};
}

void pending_deletes_thread(identity::SessionStore& sessions, StoredRidesDirectory& directory,
                            PendingDeletes& pending) {
  auto account = detail::kept_subject(sessions);
  // Without a kept account nothing is sent and the queue stays as it is.
  if (!account) return;
  auto sent = send_pending_deletes(directory, pending, *account);
  if (!sent) {
    log::info(YOUR_RIDES_TARGET, "ride deletes are kept for the next sign-in",
              {{"denied", describe_directory_error(sent.error())}});
  }
}

// The thread is detached and holds both arguments by reference, so they must outlive it. The
// directory is built inside the thread and lives as long as the sending does.
void spawn_pending_deletes_thread(IdentityState& identity, PendingDeletes& pending) {
  // Catches a failure to start the thread; an exception thrown inside the thread's body does not
  // reach this handler.
  try {
    std::thread([&identity, &pending] {
      LinkedStoredRides directory(DirectoryLink{identity, session_url(), identity.http()}, runtime::Runtime::shared());
      pending_deletes_thread(*identity.store(), directory, pending);
    }).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

}  // namespace kestrun::client
