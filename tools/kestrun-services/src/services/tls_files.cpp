/*
 * Puts a CA certificate, a server certificate and its private key into a folder as three PEM
 * files. One entry point mints a new set on each call. The other works from a second folder: it
 * mints there only if the set is incomplete, then copies all three over. Failures come back as
 * text naming the path or the cause, and exceptions from the minting are turned into the same
 * form, so a caller has one kind of error to handle.
 */
#include "services/tls_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "kestrun/testing/test_ca.hpp"
#include "kestrun/runtime/file_io.hpp"

namespace kestrun::services {

namespace {

// The file is created or emptied first, so a failure later on leaves an empty or partial file
// behind, not the old content.
expected<void, std::string> write_file(const std::filesystem::path& path, const std::string& text, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return unexpected(fmt::format("cannot write {}: {}", path.string(), std::strerror(errno)));
  // An older file keeps its bits through O_CREAT; narrow them as well.
  bool ok = ::fchmod(fd, mode) == 0;
  // Taken at once because the close below may change errno. It counts only if fchmod failed; a
  // failed write replaces it with its own code.
  int error = errno;
  if (ok) {
    const auto written = runtime::write_all(fd, text);
    ok = written.has_value();
    if (!ok) error = written.error().value();
  }
  ::close(fd);
  if (!ok) return unexpected(fmt::format("cannot write {}: {}", path.string(), std::strerror(error)));
  return {};
}

}  // namespace

expected<TlsFiles, std::string> mint_tls_files(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return unexpected(fmt::format("cannot make the state folder {}: {}", dir.string(), error.message()));
  TlsFiles files{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  try {
    // The authority is new on each call, so a leaf from an earlier call does not verify against
    // this ca.pem.
    const testing::TestCa ca("kestrun-services test CA");
    const testing::Issued leaf = ca.issue("IP:127.0.0.1,DNS:localhost");
    if (auto w = write_file(files.key, leaf.key, 0600); !w) return unexpected(w.error());
    if (auto w = write_file(files.cert, leaf.certificate, 0644); !w) return unexpected(w.error());
    if (auto w = write_file(files.ca, ca.pem(), 0644); !w) return unexpected(w.error());
  } catch (const std::exception& e) {
    return unexpected(fmt::format("cannot mint the test certificates: {}", e.what()));
  }
  return files;
}

expected<TlsFiles, std::string> tls_files_kept_in(const std::filesystem::path& dir,
                                                  const std::filesystem::path& kept) {
  const TlsFiles from{kept / "ca.pem", kept / "server.pem", kept / "server.key"};
  std::error_code error;
  // One missing file is enough to mint all three again, since certificate, key and authority must
  // match. A path that cannot be examined counts as missing too.
  const bool all_kept = std::filesystem::is_regular_file(from.ca, error) &&
                        std::filesystem::is_regular_file(from.cert, error) &&
                        std::filesystem::is_regular_file(from.key, error);
  if (!all_kept) {
    auto minted = mint_tls_files(kept);
    if (!minted) return minted;
  }
  std::filesystem::create_directories(dir, error);
  if (error) return unexpected(fmt::format("cannot make the state folder {}: {}", dir.string(), error.message()));
  TlsFiles files{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  const std::pair<const std::filesystem::path*, const std::filesystem::path*> copies[] = {
      {&from.ca, &files.ca}, {&from.cert, &files.cert}, {&from.key, &files.key}};
  for (const auto& [source, target] : copies) {
    // Overwriting lets a start reuse a folder that already holds the files of an earlier one.
    std::filesystem::copy_file(*source, *target, std::filesystem::copy_options::overwrite_existing, error);
    if (error) {
      return unexpected(fmt::format("cannot copy the kept {} to {}: {}", source->string(), target->string(),
                                    error.message()));
    }
  }
  std::filesystem::permissions(files.key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               error);
  return files;
}

}  // namespace kestrun::services
