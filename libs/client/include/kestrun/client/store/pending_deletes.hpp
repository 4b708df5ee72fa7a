// The queue of ride deletes the directory has not yet taken, per account,
// kept in "ride-deletes-pending.json", and the pass that sends it again
// when a session with the directory opens.
#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "kestrun/client/online/directory_error.hpp"
#include "kestrun/client/online/rides_directory.hpp"
#include "kestrun/client/store/your_rides.hpp"
#include "kestrun/expected.hpp"
#include "kestrun/identity/store.hpp"
#include "kestrun/wire/state_file.hpp"

namespace kestrun::client {

class IdentityState;

inline constexpr std::string_view YOUR_RIDES_TARGET = "kestrun_client::your_rides";
inline constexpr std::string_view DELETES_PENDING_FILE_NAME = "ride-deletes-pending.json";

// The account key "" holds the deletes made while signed out; they are sent
// under whichever account opens a session next. Every change rewrites the
// file; a failed write is logged and the change stays in memory.
class PendingDeletes {
 public:
  // Reads the file at `path` at once (a missing file is an empty queue).
  explicit PendingDeletes(std::filesystem::path path, wire::FileOps* ops = nullptr);

  const std::filesystem::path& path() const { return file_.path(); }

  void add(std::string_view account, std::string_view uid);
  // Takes the uid out of the account's set and out of the set of "".
  void remove(std::string_view account, std::string_view uid);
  // The account's uids and those of "", as one set.
  std::set<std::string> uids(std::string_view account);
  PendingDeletesFile snapshot();

 private:
  wire::StateFile<PendingDeletesFile> file_;
};

// The holder over the data directory's "ride-deletes-pending.json".
PendingDeletes load_pending_deletes(const std::filesystem::path& data_dir);

// The `sub` of the kept sign-in; "" when none is kept or it cannot be read.
std::string deletes_account_key(identity::SessionStore& sessions);

// One pass over the account's queue, one request at a time: a confirmed or
// refused delete leaves the queue; SignIn or Unreachable stops the pass
// and is answered, the rest staying queued.
expected<void, DirectoryError> send_pending_deletes(StoredRidesDirectory& directory, PendingDeletes& pending,
                                                    std::string_view account);

// The resend thread's body: nothing without a kept sign-in, else one pass
// under its subject.
void pending_deletes_thread(identity::SessionStore& sessions, StoredRidesDirectory& directory,
                            PendingDeletes& pending);

// Starts the body on a detached thread of its own, over the directory of
// the signed-in rider; both objects are the application's and outlive it.
// A thread that cannot be started ends the process.
void spawn_pending_deletes_thread(IdentityState& identity, PendingDeletes& pending);

}  // namespace kestrun::client
