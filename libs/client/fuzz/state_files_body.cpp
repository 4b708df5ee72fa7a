/*
 * Writes the input under the name of one of eight state files and reads it in two ways: through
 * the loader, whose result is dropped so that only a crash would show, and through the record
 * type, whose outcome decides the return value. state_file pairs the two for each pick, and
 * record_holds does the decode, rewrite and second decode. All inputs of a process share one
 * folder, so a file is overwritten by the next input with the same pick.
 */
#include "state_files_body.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "kestrun/client/devices/remembered.hpp"
#include "kestrun/client/store/pending_deletes.hpp"
#include "kestrun/client/store/revealed.hpp"
#include "kestrun/client/store/your_rides.hpp"
#include "kestrun/client/sync/felt_effort.hpp"
#include "kestrun/client/sync/goal.hpp"
#include "kestrun/client/sync/rider_numbers.hpp"
#include "kestrun/client/sync/training_progress.hpp"
#include "kestrun/wire/state_file.hpp"

namespace kestrun::client::fuzzing {
namespace {

namespace fs = std::filesystem;
using wire::Decoding;

// Under /dev/shm where there is one: every write of a holder is flushed to
// its disk, which would slow each input down to the disk's pace.
fs::path scratch_root() {
  // With an error code, a lookup that fails gives false instead of an exception, and the temporary
  // folder is used.
  std::error_code error;
  if (fs::is_directory("/dev/shm", error)) return "/dev/shm";
  return fs::temp_directory_path();
}

// One data folder per process, gone at its exit.
class DataFolder {
 public:
  // The process id in the name keeps fuzzing processes that run side by side out of each other's
  // files.
  DataFolder() : path_(scratch_root() / ("kestrun-state-files-" + std::to_string(::getpid()))) {
    fs::create_directories(path_);
  }
  ~DataFolder() {
    // Errors go into a code that is dropped, because an exception must not leave a destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

const fs::path& data_folder() {
  // Made on first use and destroyed at normal exit, so the folder is not set up again for each
  // input.
  static const DataFolder folder;
  return folder.path();
}

// The result is false when the stream could not be opened or a write to it failed. The stream
// closes on return, which flushes it before the caller reads the file.
bool write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// The record read as its owner decodes it; when it reads, what it writes
// reads back to the same bytes.
template <wire::StateRecord R>
bool record_holds(const fs::path& path, std::string_view bytes, Decoding decoding) {
  // Written again although state_file has done so, so that this read does not depend on what a
  // loader did with the file in between.
  if (!write_file(path, bytes)) return false;
  auto record = wire::read_state_file<R>(path, decoding);
  if (!record) {
    const wire::LoadFailure& failure = record.error();
    using Kind = wire::LoadFailure::Kind;
    // The file was written just above, so calling it missing is a wrong answer. Of the other
    // kinds, only other_format may come without an error text.
    if (failure.kind == Kind::missing) return false;
    return failure.kind == Kind::other_format || !failure.error.empty();
  }
  // The two written texts are compared with each other, not with the input, which may be laid out
  // differently.
  const std::string written = wire::to_pretty_json(*record);
  if (!write_file(path, written)) return false;
  auto again = wire::read_state_file<R>(path, decoding);
  return again && wire::to_pretty_json(*again) == written;
}

template <class V>
void load_kept(const fs::path& folder, std::string_view name) {
  // A new list for each call, so no answers carry over from an earlier input.
  KeptList<V> list(8);
  load_kept_answers(list, folder, name);
  (void)list.entries();
}

bool state_file(std::uint8_t pick, std::string_view bytes) {
  const fs::path& folder = data_folder();
  // An empty path stands for a failed write. Each case passes it on to record_holds, whose own
  // write to it then fails, so the input is reported as failing.
  auto at = [&](std::string_view name) {
    const fs::path path = folder / name;
    return write_file(path, bytes) ? path : fs::path();
  };
  switch (pick % 8) {
    case 0: {
      const fs::path path = at(DEVICES_FILE_NAME);
      (void)read_devices_file(path);
      return record_holds<DevicesFile>(path, bytes, Decoding::from_value);
    }
    case 1: {
      const fs::path path = at(REVEALED_FILE_NAME);
      (void)read_revealed_file(path);
      // The holder is built from the folder and not from the path, so it depends on the input
      // lying under the expected file name.
      auto revealed = revealed_file_path(folder);
      (void)revealed.new_among("", {"fuzz-item"});
      return record_holds<RevealedFile>(path, bytes, Decoding::from_value);
    }
    case 2: {
      const fs::path path = at(KEPT_ANSWERS_FILE_NAME);
      load_kept<UploadAnswer>(folder, KEPT_ANSWERS_FILE_NAME);
      return record_holds<KeptFile<UploadAnswer>>(path, bytes, Decoding::from_text);
    }
    case 3: {
      const fs::path path = at(PLAN_STATE_FILE_NAME);
      load_kept<PlanAnswer>(folder, PLAN_STATE_FILE_NAME);
      return record_holds<KeptFile<PlanAnswer>>(path, bytes, Decoding::from_text);
    }
    case 4: {
      const fs::path path = at(FELT_PENDING_FILE_NAME);
      (void)load_pending_felt(folder).snapshot();
      return record_holds<felt_effort::PendingFile>(path, bytes, Decoding::from_text);
    }
    case 5: {
      const fs::path path = at(GOAL_FILE_NAME);
      // Loaded once and then asked for two accounts, an empty name and a made-up one, neither of
      // which the input has to contain.
      const PendingGoals goals = load_pending_goals(folder);
      (void)goals.get("");
      (void)goals.get("fuzz-account");
      return record_holds<PendingFile>(path, bytes, Decoding::from_text);
    }
    case 6: {
      const fs::path path = at(NUMBERS_PENDING_FILE_NAME);
      const PendingNumbers numbers = load_pending_numbers(folder);
      (void)collect_pending_changes(numbers.snapshot(""));
      (void)collect_pending_changes(numbers.snapshot("fuzz-account"));
      return record_holds<rider_numbers::PendingFile>(path, bytes, Decoding::from_text);
    }
    default: {
      const fs::path path = at(DELETES_PENDING_FILE_NAME);
      PendingDeletes deletes = load_pending_deletes(folder);
      (void)deletes.uids("fuzz-account");
      (void)deletes.snapshot();
      return record_holds<PendingDeletesFile>(path, bytes, Decoding::from_text);
    }
  }
}

}  // namespace

bool state_files_body(std::span<const std::uint8_t> data) {
  if (data.empty()) return true;
  // A single byte makes an empty state file, which is a case of its own; no bytes at all leave
  // nothing to pick with and pass above.
  const std::string_view bytes(reinterpret_cast<const char*>(data.data()) + 1, data.size() - 1);
  return state_file(data[0], bytes);
}

}  // namespace kestrun::client::fuzzing
