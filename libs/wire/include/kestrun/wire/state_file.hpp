// Small versioned state files: atomic replacement through "<name>.tmp"
// (behind a file-operations seam so tests can make each step fail), the
// loader with its owner's log texts, and `StateFile<R>`, the holder.
#pragma once

#include <sys/types.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>

#include "kestrun/expected.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/value.hpp"
#include "kestrun/wire/write.hpp"

namespace kestrun::wire {

// The system calls a replacement makes. Each answers the call's outcome as
// a value; `write` may write less than asked, and an interrupted call
// answers std::errc::interrupted so the caller decides whether to repeat.
class FileOps {
 public:
  virtual ~FileOps() = default;
  virtual kestrun::expected<int, std::error_code> open(const std::filesystem::path& path, int flags,
                                                       mode_t mode) = 0;
  // Permission bits of an open file.
  virtual kestrun::expected<mode_t, std::error_code> mode_of(int fd) = 0;
  virtual std::error_code fchmod(int fd, mode_t mode) = 0;
  virtual kestrun::expected<std::size_t, std::error_code> write(int fd, std::string_view bytes) = 0;
  virtual std::error_code fsync(int fd) = 0;
  virtual std::error_code close(int fd) = 0;
  virtual std::error_code rename(const std::filesystem::path& from,
                                 const std::filesystem::path& to) = 0;
  virtual std::error_code unlink(const std::filesystem::path& path) = 0;
};

// The real calls; stateless and shared.
FileOps& system_file_ops();

// The step of a replacement that failed.
enum class WriteStep { Open, Permissions, Write, Sync, Close, Rename };

// "open", "permissions", "write", "fsync", "close", "rename".
std::string_view step_name(WriteStep step);

struct WriteError {
  WriteStep step;
  std::error_code error;

  // For log fields, e.g. "could not flush the temporary file: Input/output error".
  std::string text() const;
  friend bool operator==(const WriteError&, const WriteError&) = default;
};

// "<path>.tmp", beside the target.
std::filesystem::path temporary_path(const std::filesystem::path& target);

// Replaces the content of `target` with `bytes`: writes them to the
// temporary file (created with `mode` before the umask, close-on-exec),
// flushes it and renames it over the target. A temporary file left by an
// earlier failed write is truncated and reused; its permission bits are
// narrowed to `mode` when they are wider, before any byte is written.
// Failures before the rename leave the target untouched and the temporary
// file in place; a failed rename removes the temporary file. The directory
// is not flushed and nothing is retried.
kestrun::expected<void, WriteError> write_atomically(const std::filesystem::path& target,
                                                     std::string_view bytes, mode_t mode = 0666,
                                                     FileOps& ops = system_file_ops());

// What a failed rename does with the temporary file.
enum class FailedRename { remove_temporary, keep_temporary };

// The same through a temporary file of the caller's naming, for a file
// whose owner fixes what its partial copy is called (and may keep it, whole,
// after a failed rename).
kestrun::expected<void, WriteError> write_atomically_via(const std::filesystem::path& target,
                                                         const std::filesystem::path& temporary,
                                                         std::string_view bytes, mode_t mode = 0666,
                                                         FileOps& ops = system_file_ops(),
                                                         FailedRename failed_rename = FailedRename::remove_temporary);

// Test double: the real calls, except that the chosen call fails with the
// chosen error, writes can be cut short and calls can be interrupted first.
class FaultyFileOps : public FileOps {
 public:
  enum class Call { Open, ModeOf, Fchmod, Write, Fsync, Close, Rename, Unlink };

  // Calls of this kind fail with `error`, after the first `succeed_first`
  // of them went through. A failing close still releases the descriptor.
  std::optional<Call> fail;
  std::error_code error = std::make_error_code(std::errc::io_error);
  int succeed_first = 0;
  // At most this many bytes per write call (0: no limit).
  std::size_t write_limit = 0;
  // Answers std::errc::interrupted this many times to write and to fsync
  // before doing the real call.
  int interruptions = 0;

  // What was asked, for checks.
  int open_flags = 0;
  mode_t open_mode = 0;
  int write_calls = 0;
  int fsync_calls = 0;
  int fchmod_calls = 0;
  int unlink_calls = 0;
  int close_calls = 0;

  kestrun::expected<int, std::error_code> open(const std::filesystem::path& path, int flags,
                                               mode_t mode) override;
  kestrun::expected<mode_t, std::error_code> mode_of(int fd) override;
  std::error_code fchmod(int fd, mode_t mode) override;
  kestrun::expected<std::size_t, std::error_code> write(int fd, std::string_view bytes) override;
  std::error_code fsync(int fd) override;
  std::error_code close(int fd) override;
  std::error_code rename(const std::filesystem::path& from,
                         const std::filesystem::path& to) override;
  std::error_code unlink(const std::filesystem::path& path) override;

 private:
  bool fails(Call call);
  int passed_ = 0;
  int write_interruptions_ = 0;
  int fsync_interruptions_ = 0;
};

// ---------------------------------------------------------------- the file's form

// The one version this build writes and reads, and its key.
inline constexpr std::uint32_t kFormatVersion = 1;
inline constexpr std::string_view kFormatVersionKey = "format_version";

namespace detail {
template <class R>
constexpr bool declares_format_version() {
  return std::apply(
      [](const auto&... f) {
        return ((!f.has(Mark::flatten) && f.key == kFormatVersionKey) || ...);
      },
      R::json.fields);
}
}  // namespace detail

// A record kept in a versioned file. Its table leaves the version out: the
// writer puts it in front and the loader takes it off.
template <class R>
concept StateRecord = HasRecordTable<R> && std::default_initializable<R> &&
                      !detail::declares_format_version<R>();

// The file's bytes: {"format_version": 1, then the record's members in
// table order}, in the file layout, without a final line feed.
template <StateRecord R>
std::string to_pretty_json(const R& record) {
  std::string out;
  detail::TextWriter writer(out, Layout::file);
  writer.begin_object();
  writer.key(kFormatVersionKey, true);
  writer.integer(std::uint64_t{kFormatVersion});
  bool first = false;
  Codec<R>::write_flat(writer, record, first);
  writer.end_object(false);
  writer.finish();
  return out;
}

// ---------------------------------------------------------------- loading

// The words of a file's load events, given by the file's owner. All are
// WARN events of `target`.
struct LoadTexts {
  enum class Form {
    // unreadable (path, error), corrupt (path, error), another format
    // (path, version).
    three_texts,
    // unreadable (path, error); corrupt and another format share `corrupt`,
    // with the path alone.
    one_text,
  };

  Form form = Form::three_texts;
  std::string target;
  std::string unreadable;
  std::string corrupt;
  std::string other_format;

  static LoadTexts three(std::string target, std::string unreadable, std::string corrupt,
                         std::string other_format);
  static LoadTexts one(std::string target, std::string unreadable, std::string corrupt_or_other);
};

// Why a load gave the empty state.
struct LoadFailure {
  enum class Kind { missing, unreadable, corrupt, other_format };

  Kind kind = Kind::missing;
  // Unreadable and corrupt: the system's, parser's or decoder's message.
  std::string error;
  // Another format: the non-negative integer found under "format_version".
  std::optional<std::uint64_t> version;

  friend bool operator==(const LoadFailure&, const LoadFailure&) = default;
};

// The file's object when it parses and holds "format_version" 1, with that
// member taken off. Reads the file and nothing else: it is never changed.
kestrun::expected<Value, LoadFailure> read_versioned_object(const std::filesystem::path& path);

// The same check, answering the file's text: for records decoded from it.
kestrun::expected<std::string, LoadFailure> read_versioned_text(const std::filesystem::path& path);

// What a record is decoded from: the parsed object (keys in byte order, a
// repeated key keeps its last value), or the file's text (keys in text
// order, a repeated key makes the file corrupt).
enum class Decoding { from_value, from_text };

// The record stored at `path`; members it does not declare are ignored.
template <StateRecord R>
kestrun::expected<R, LoadFailure> read_state_file(const std::filesystem::path& path,
                                                  Decoding decoding = Decoding::from_value) {
  kestrun::expected<R, Error> record = unexpected(Error());
  if (decoding == Decoding::from_text) {
    auto text = read_versioned_text(path);
    if (!text.has_value()) return kestrun::unexpected(std::move(text.error()));
    // The version, checked already, is a member R does not declare.
    record = from_json_text<R>(*text);
  } else {
    auto object = read_versioned_object(path);
    if (!object.has_value()) return kestrun::unexpected(std::move(object.error()));
    record = from_value<R>(*object);
  }
  if (!record.has_value()) {
    return kestrun::unexpected(LoadFailure{LoadFailure::Kind::corrupt, record.error().text(), {}});
  }
  return std::move(*record);
}

// The failure's event in the owner's words; a missing file logs nothing.
void log_load_failure(const std::filesystem::path& path, const LoadFailure& failure,
                      const LoadTexts& texts);

// The loader: the stored record, or the empty one after the failure's event.
template <StateRecord R>
R load_state_file(const std::filesystem::path& path, const LoadTexts& texts,
                  Decoding decoding = Decoding::from_value) {
  auto record = read_state_file<R>(path, decoding);
  if (record.has_value()) return std::move(*record);
  log_load_failure(path, record.error(), texts);
  return R{};
}

// ---------------------------------------------------------------- the holder

enum class Loading {
  on_first_use,  // the first read or change loads the file, under the lock
  by_owner,      // the owner calls load() (at setup, at device start-up)
};

struct StateFileOptions {
  Loading loading = Loading::on_first_use;
  // Permission bits of the file before the umask; 0600 for secrets.
  mode_t mode = 0666;
  // The file operations of writes; null: the real ones.
  FileOps* ops = nullptr;
  Decoding decoding = Decoding::from_value;
};

// What a change did: the change function's result, and the write's outcome.
// `stored` succeeds when the write did or when none was needed; `wrote`
// says whether a write was made.
template <class T>
struct ChangeResult {
  T value;
  kestrun::expected<void, WriteError> stored;
  bool wrote = false;
};

template <>
struct ChangeResult<void> {
  kestrun::expected<void, WriteError> stored;
  bool wrote = false;
};

// The holder of one state file: its full path, fixed when made, and the
// state behind one blocking lock held across every read and change, the
// disk write included, so the file follows the changes in their order.
// The functions given to read() and change() run under the lock and must
// not call the holder again.
template <StateRecord R>
class StateFile {
 public:
  // `write_failed` is the WARN event of a failed write (fields path and
  // error), logged under the load texts' target.
  StateFile(std::filesystem::path path, LoadTexts load_texts, std::string write_failed,
            StateFileOptions options = {})
      : path_(std::move(path)),
        texts_(std::move(load_texts)),
        write_failed_(std::move(write_failed)),
        loading_(options.loading),
        decoding_(options.decoding),
        mode_(options.mode),
        ops_(options.ops != nullptr ? options.ops : &system_file_ops()) {}

  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }

  bool loaded() const {
    std::lock_guard lock(mutex_);
    return loaded_;
  }

  // Reads the file into the state, replacing it, whatever was loaded before.
  void load() {
    std::lock_guard lock(mutex_);
    load_locked();
  }

  // f(const R&) under the lock; its result is returned by value.
  template <class F>
    requires std::invocable<F&, const R&>
  std::remove_cvref_t<std::invoke_result_t<F&, const R&>> read(F&& f) {
    std::lock_guard lock(mutex_);
    load_if_first_use();
    return std::invoke(f, std::as_const(state_));
  }

  R snapshot() {
    return read([](const R& state) { return state; });
  }

  // f(R&) changes the state; the file is then written. A failed write is
  // logged and reported, and the change stays in memory.
  template <class F>
    requires std::invocable<F&, R&>
  auto change(F&& f) {
    return apply<false>(f);
  }

  // The same, but nothing is written when the state compares equal to the
  // state before the change.
  template <class F>
    requires std::invocable<F&, R&> && std::equality_comparable<R>
  auto change_if_different(F&& f) {
    return apply<true>(f);
  }

 private:
  using Lock = std::lock_guard<std::mutex>;

  void load_locked() {
    state_ = load_state_file<R>(path_, texts_, decoding_);
    loaded_ = true;
  }

  void load_if_first_use() {
    if (loading_ == Loading::on_first_use && !loaded_) load_locked();
  }

  template <bool Compare, class F>
  auto apply(F& f) {
    // A reference into the state would outlive the lock: keep a copy.
    using T = std::remove_cvref_t<std::invoke_result_t<F&, R&>>;
    Lock lock(mutex_);
    load_if_first_use();
    std::optional<R> before;
    if constexpr (Compare) before = state_;
    if constexpr (std::is_void_v<T>) {
      std::invoke(f, state_);
      ChangeResult<void> result;
      store_unless_same(before, result.stored, result.wrote);
      return result;
    } else {
      ChangeResult<T> result{std::invoke(f, state_), {}, false};
      store_unless_same(before, result.stored, result.wrote);
      return result;
    }
  }

  void store_unless_same(const std::optional<R>& before,
                         kestrun::expected<void, WriteError>& stored, bool& wrote) {
    if constexpr (std::equality_comparable<R>) {
      if (before.has_value() && *before == state_) return;
    }
    wrote = true;
    stored = store_locked();
  }

  kestrun::expected<void, WriteError> store_locked();

  const std::filesystem::path path_;
  const LoadTexts texts_;
  const std::string write_failed_;
  const Loading loading_;
  const Decoding decoding_;
  const mode_t mode_;
  FileOps* const ops_;

  mutable std::mutex mutex_;
  bool loaded_ = false;
  R state_{};
};

namespace detail {
void log_write_failure(std::string_view target, std::string_view text,
                       const std::filesystem::path& path, const WriteError& error);
}  // namespace detail

template <StateRecord R>
kestrun::expected<void, WriteError> StateFile<R>::store_locked() {
  auto written = write_atomically(path_, to_pretty_json(state_), mode_, *ops_);
  if (!written.has_value()) {
    detail::log_write_failure(texts_.target, write_failed_, path_, written.error());
  }
  return written;
}

}  // namespace kestrun::wire
