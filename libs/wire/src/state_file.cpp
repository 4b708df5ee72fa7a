/*
 * Saves files by replacing them whole and loads them back with a check of their format version. A
 * save runs open, permissions, write, fsync, close and rename in that order on a temporary file,
 * so the target keeps its old content until the rename. The system calls of a save go through a
 * FileOps, either the real one shared by the process or one that injects faults and otherwise
 * forwards to it. A load reads the whole file, parses it, and sorts a failure into missing,
 * unreadable, corrupt or other format, which the logging function turns into a warning or silence.
 */
#include "kestrun/wire/state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "kestrun/runtime/file_io.hpp"
#include "kestrun/runtime/log.hpp"
#include "kestrun/wire/text.hpp"

namespace kestrun::wire {

namespace {

// Reads errno, so it has to run straight after the failing call, before another library call can
// overwrite the value.
std::error_code last_error() { return {errno, std::system_category()}; }

// On success errno may hold a stale value, so it is looked at after a nonzero return code alone.
std::error_code result(int rc) { return rc == 0 ? std::error_code{} : last_error(); }

// Compares against the portable condition, so it matches both EINTR from the system category and
// the generic code that FaultyFileOps makes.
bool interrupted(const std::error_code& error) { return error == std::errc::interrupted; }

class SystemFileOps final : public FileOps {
 public:
  kestrun::expected<int, std::error_code> open(const std::filesystem::path& path, int flags,
                                               mode_t mode) override {
    const int fd = ::open(path.c_str(), flags, mode);
    if (fd < 0) return kestrun::unexpected(last_error());
    return fd;
  }

  kestrun::expected<mode_t, std::error_code> mode_of(int fd) override {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return kestrun::unexpected(last_error());
    // Drops the file type bits and keeps the permissions plus setuid, setgid and sticky: a regular
    // file's 0100644 becomes 0644, which can be compared with a requested mode.
    return static_cast<mode_t>(st.st_mode & 07777);
  }

  std::error_code fchmod(int fd, mode_t mode) override { return result(::fchmod(fd, mode)); }

  kestrun::expected<std::size_t, std::error_code> write(int fd, std::string_view bytes) override {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) return kestrun::unexpected(last_error());
    return static_cast<std::size_t>(n);
  }

  std::error_code fsync(int fd) override { return result(::fsync(fd)); }

  std::error_code close(int fd) override { return result(::close(fd)); }

  std::error_code rename(const std::filesystem::path& from,
                         const std::filesystem::path& to) override {
    return result(::rename(from.c_str(), to.c_str()));
  }

  std::error_code unlink(const std::filesystem::path& path) override {
    return result(::unlink(path.c_str()));
  }
};

kestrun::unexpected<WriteError> failed(WriteStep step, std::error_code error) {
  return kestrun::unexpected(WriteError{step, error});
}

// Writes everything, going on after short and interrupted writes.
std::error_code write_all(FileOps& ops, int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto written = ops.write(fd, bytes);
    if (!written.has_value()) {
      if (interrupted(written.error())) continue;
      return written.error();
    }
    // A regular file that takes nothing would otherwise loop for ever.
    if (*written == 0) return std::make_error_code(std::errc::io_error);
    bytes.remove_prefix(*written);
  }
  return {};
}

// Steps between open and close; the caller closes the descriptor.
kestrun::expected<void, WriteError> fill(FileOps& ops, int fd, std::string_view bytes,
                                         mode_t mode) {
  // O_CREAT's mode applies only to a new file: an old temporary file keeps
  // its bits through O_TRUNC, so narrow them before the bytes go in.
  const auto current = ops.mode_of(fd);
  if (!current.has_value()) return failed(WriteStep::Permissions, current.error());
  // Bits beyond the requested mode are what counts. An old 0644 file with mode 0600 has 0044 too
  // many and is set to 0600; an old 0600 file with mode 0644 has none and stays 0600, so
  // permissions are narrowed here but not widened.
  if ((*current & ~mode) != 0) {
    if (auto error = ops.fchmod(fd, *current & mode)) return failed(WriteStep::Permissions, error);
  }
  if (auto error = write_all(ops, fd, bytes)) return failed(WriteStep::Write, error);
  std::error_code synced;
  // Until fsync succeeds the data may still sit in memory, and a rename could then put the
  // target's name on content that a crash loses. An interrupted call is repeated; another error
  // ends the save.
  do {
    synced = ops.fsync(fd);
  } while (interrupted(synced));
  if (synced) return failed(WriteStep::Sync, synced);
  return {};
}

LoadFailure failure(LoadFailure::Kind kind, std::string error = {},
                    std::optional<std::uint64_t> version = std::nullopt) {
  return LoadFailure{kind, std::move(error), version};
}

// The whole file. Opened non-blocking so a pipe at the path cannot hang
// the caller; anything but a regular file is refused before it is read.
kestrun::expected<std::string, LoadFailure> read_whole_file(const std::filesystem::path& path) {
  auto opened = runtime::open_read(path.c_str(), O_NONBLOCK);
  if (!opened) {
    const std::error_code error = opened.error();
    // Kept apart from other open errors because log_load_failure stays silent on a missing file.
    if (error == std::errc::no_such_file_or_directory) {
      return kestrun::unexpected(failure(LoadFailure::Kind::missing));
    }
    return kestrun::unexpected(failure(LoadFailure::Kind::unreadable, error.message()));
  }
  const runtime::OwnedFd closer = std::move(*opened);
  const int fd = closer.get();

  struct stat st {};
  // Asks the open descriptor and not the path, so the type check and the read concern the same
  // file even if the path is replaced in between.
  if (::fstat(fd, &st) != 0) {
    return kestrun::unexpected(failure(LoadFailure::Kind::unreadable, last_error().message()));
  }
  if (S_ISDIR(st.st_mode)) {
    return kestrun::unexpected(failure(LoadFailure::Kind::unreadable,
                                       std::make_error_code(std::errc::is_a_directory).message()));
  }
  if (!S_ISREG(st.st_mode)) {
    return kestrun::unexpected(failure(LoadFailure::Kind::unreadable, "not a regular file"));
  }

  auto bytes = runtime::read_whole(fd);
  if (!bytes) return kestrun::unexpected(failure(LoadFailure::Kind::unreadable, bytes.error().message()));
  return std::move(*bytes);
}

}  // namespace

LoadTexts LoadTexts::three(std::string target, std::string unreadable, std::string corrupt,
                           std::string other_format) {
  return LoadTexts{Form::three_texts, std::move(target), std::move(unreadable),
                   std::move(corrupt), std::move(other_format)};
}

// One text covers both corrupt content and another version: it is stored in the corrupt slot and
// other_format stays empty, so the form has to be checked before other_format is used.
LoadTexts LoadTexts::one(std::string target, std::string unreadable,
                         std::string corrupt_or_other) {
  return LoadTexts{Form::one_text, std::move(target), std::move(unreadable),
                   std::move(corrupt_or_other), {}};
}

namespace {

// The parsed object of the file's bytes when it holds "format_version" 1.
kestrun::expected<Value, LoadFailure> versioned_object(std::string_view bytes) {
  auto value = parse_value(bytes);
  if (!value.has_value()) {
    return kestrun::unexpected(failure(LoadFailure::Kind::corrupt, value.error().text()));
  }

  // Only a bare "1": a sign, fraction or exponent makes another kind of
  // number, and 1.0 is not a version this build wrote.
  const Value* version = value->is_object() ? value->find(kFormatVersionKey) : nullptr;
  const bool whole = version != nullptr && version->kind() == Value::Kind::unsigned_integer;
  if (!whole || version->as_u64() != kFormatVersion) {
    std::optional<std::uint64_t> found;
    // A whole number such as 2 is passed on for the log; for "1" in quotes, 1.0 or no key at all
    // the version stays empty.
    if (whole) found = version->as_u64();
    return kestrun::unexpected(failure(LoadFailure::Kind::other_format, {}, found));
  }
  return std::move(*value);
}

}  // namespace

kestrun::expected<Value, LoadFailure> read_versioned_object(const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes.has_value()) return kestrun::unexpected(std::move(bytes.error()));
  auto value = versioned_object(*bytes);
  if (!value.has_value()) return value;
  // Off before decoding, so a record that keeps unknown members does not
  // keep the version too.
  value->erase(kFormatVersionKey);
  return value;
}

// Hands back the file's bytes unchanged, version member included. The parsed value serves as a
// check and is then dropped, so a caller that parses the text pays for a second parse.
kestrun::expected<std::string, LoadFailure> read_versioned_text(const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes.has_value()) return bytes;
  if (auto value = versioned_object(*bytes); !value.has_value()) {
    return kestrun::unexpected(std::move(value.error()));
  }
  return bytes;
}

// Every kind but missing gives one warning with the path. With one_text, corrupt and other_format
// look the same in the log and carry neither error nor version.
void log_load_failure(const std::filesystem::path& path, const LoadFailure& failure,
                      const LoadTexts& texts) {
  const bool one_text = texts.form == LoadTexts::Form::one_text;
  switch (failure.kind) {
    case LoadFailure::Kind::missing: return;
    case LoadFailure::Kind::unreadable:
      log::warn(texts.target, texts.unreadable, {{"path", path}, {"error", failure.error}});
      return;
    case LoadFailure::Kind::corrupt:
      if (one_text) {
        log::warn(texts.target, texts.corrupt, {{"path", path}});
      } else {
        log::warn(texts.target, texts.corrupt, {{"path", path}, {"error", failure.error}});
      }
      return;
    case LoadFailure::Kind::other_format:
      if (one_text) {
        log::warn(texts.target, texts.corrupt, {{"path", path}});
      } else if (failure.version.has_value()) {
        log::warn(texts.target, texts.other_format,
                  {{"path", path}, {"version", *failure.version}});
      } else {
        log::warn(texts.target, texts.other_format, {{"path", path}, {"version", "none"}});
      }
      return;
  }
}

namespace detail {

void log_write_failure(std::string_view target, std::string_view text,
                       const std::filesystem::path& path, const WriteError& error) {
  log::warn(target, text, {{"path", path}, {"error", error.text()}});
}

}  // namespace detail

FileOps& system_file_ops() {
  // Created on first use and kept for the life of the process. The class has no fields, so sharing
  // one instance between callers and with FaultyFileOps shares no state.
  static SystemFileOps ops;
  return ops;
}

std::string_view step_name(WriteStep step) {
  switch (step) {
    case WriteStep::Open: return "open";
    case WriteStep::Permissions: return "permissions";
    case WriteStep::Write: return "write";
    case WriteStep::Sync: return "fsync";
    case WriteStep::Close: return "close";
    case WriteStep::Rename: return "rename";
  }
  return "unknown";
}

std::string WriteError::text() const {
  std::string_view what = "could not replace the file";
  switch (step) {
    case WriteStep::Open: what = "could not open the temporary file"; break;
    case WriteStep::Permissions: what = "could not set the temporary file's permissions"; break;
    case WriteStep::Write: what = "could not write the temporary file"; break;
    case WriteStep::Sync: what = "could not flush the temporary file"; break;
    case WriteStep::Close: what = "could not close the temporary file"; break;
    case WriteStep::Rename: what = "could not rename the temporary file over the target"; break;
  }
  return fmt::format("{}: {}", what, error.message());
}

std::filesystem::path temporary_path(const std::filesystem::path& target) {
  std::filesystem::path tmp = target;
  // += appends to the name without a separator, where /= would add a path component: "dir/state"
  // becomes "dir/state.tmp". Staying in the target's directory matters because rename cannot cross
  // file systems.
  tmp += ".tmp";
  return tmp;
}

kestrun::expected<void, WriteError> write_atomically(const std::filesystem::path& target,
                                                     std::string_view bytes, mode_t mode,
                                                     FileOps& ops) {
  return write_atomically_via(target, temporary_path(target), bytes, mode, ops);
}

// Any failure before the rename leaves the target as it was. A temporary file already opened stays
// behind then, and a later save through the same path truncates and reuses it.
kestrun::expected<void, WriteError> write_atomically_via(const std::filesystem::path& target,
                                                         const std::filesystem::path& tmp,
                                                         std::string_view bytes, mode_t mode,
                                                         FileOps& ops, FailedRename failed_rename) {
  // "dir/" would become "dir/.tmp" and then fail its rename: refuse it first.
  if (!target.has_filename() || !tmp.has_filename()) {
    return failed(WriteStep::Open, std::make_error_code(std::errc::is_a_directory));
  }
  const auto fd = ops.open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (!fd.has_value()) return failed(WriteStep::Open, fd.error());

  if (auto filled = fill(ops, *fd, bytes, mode); !filled.has_value()) {
    ops.close(*fd);
    return filled;
  }
  // Linux releases the descriptor even when close is interrupted, and the
  // data is already on the device, so only a real error stops the rename.
  if (auto error = ops.close(*fd); error && !interrupted(error)) {
    return failed(WriteStep::Close, error);
  }
  // On POSIX systems rename swaps the name in one step: another process that opens the target
  // finds the old content or the new, not a mix.
  if (auto error = ops.rename(tmp, target)) {
    if (failed_rename == FailedRename::remove_temporary) ops.unlink(tmp);
    return failed(WriteStep::Rename, error);
  }
  return {};
}

// FaultyFileOps

bool FaultyFileOps::fails(Call call) {
  if (!fail.has_value() || *fail != call) return false;
  if (passed_ < succeed_first) {
    ++passed_;
    return false;
  }
  return true;
}

kestrun::expected<int, std::error_code> FaultyFileOps::open(const std::filesystem::path& path,
                                                            int flags, mode_t mode) {
  open_flags = flags;
  open_mode = mode;
  if (fails(Call::Open)) return kestrun::unexpected(error);
  return system_file_ops().open(path, flags, mode);
}

kestrun::expected<mode_t, std::error_code> FaultyFileOps::mode_of(int fd) {
  if (fails(Call::ModeOf)) return kestrun::unexpected(error);
  return system_file_ops().mode_of(fd);
}

std::error_code FaultyFileOps::fchmod(int fd, mode_t mode) {
  ++fchmod_calls;
  if (fails(Call::Fchmod)) return error;
  return system_file_ops().fchmod(fd, mode);
}

kestrun::expected<std::size_t, std::error_code> FaultyFileOps::write(int fd,
                                                                     std::string_view bytes) {
  ++write_calls;
  // Simulated interruptions come first and do not touch the succeed_first count. fsync has a
  // counter of its own, so interruptions at 2 gives two interrupted writes and two interrupted
  // fsyncs.
  if (write_interruptions_ < interruptions) {
    ++write_interruptions_;
    return kestrun::unexpected(std::make_error_code(std::errc::interrupted));
  }
  if (fails(Call::Write)) return kestrun::unexpected(error);
  // Forces short writes: with a limit of 4, ten bytes go out as 4, 4 and 2, each a further round
  // in write_all. Zero means no limit.
  if (write_limit != 0 && bytes.size() > write_limit) bytes = bytes.substr(0, write_limit);
  return system_file_ops().write(fd, bytes);
}

std::error_code FaultyFileOps::fsync(int fd) {
  ++fsync_calls;
  if (fsync_interruptions_ < interruptions) {
    ++fsync_interruptions_;
    return std::make_error_code(std::errc::interrupted);
  }
  if (fails(Call::Fsync)) return error;
  return system_file_ops().fsync(fd);
}

std::error_code FaultyFileOps::close(int fd) {
  ++close_calls;
  // Closes for real before a fault is reported, so a simulated failure does not leak the
  // descriptor.
  const std::error_code closed = system_file_ops().close(fd);
  if (fails(Call::Close)) return error;
  return closed;
}

std::error_code FaultyFileOps::rename(const std::filesystem::path& from,
                                      const std::filesystem::path& to) {
  if (fails(Call::Rename)) return error;
  return system_file_ops().rename(from, to);
}

std::error_code FaultyFileOps::unlink(const std::filesystem::path& path) {
  ++unlink_calls;
  if (fails(Call::Unlink)) return error;
  return system_file_ops().unlink(path);
}

}  // namespace kestrun::wire
