/*
 * Turns a ride file on disk into an upload to the account's directory and reports the result as a
 * ride uid or a short error code. The extension is checked first, then the file is read through an
 * ImportFileReader with a size cap, encoded as base64 and sent through a RideImportDirectory. The
 * answer is checked field by field before an ImportedRide is built from it. Each failure ends the
 * import at once, and nothing is written to the local database here.
 */
#include "kestrun/client/store/ride_import.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "kestrun/wire/digest.hpp"
#include "kestrun/wire/text_file.hpp"
#include "kestrun/client/online/directory_services.hpp"
#include "kestrun/client/online/identity.hpp"
#include "kestrun/runtime/runtime.hpp"

namespace kestrun::client {

namespace {

class SystemReader final : public ImportFileReader {
 public:
  expected<int, int> open(const std::filesystem::path& path) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return unexpected(errno);
    return fd;
  }
  expected<std::size_t, int> read(int fd, std::span<char> into) override {
    // A signal can interrupt the read before any byte arrives; EINTR therefore retries, and other
    // errors go back as errno. Zero means end of file.
    for (;;) {
      const ssize_t got = ::read(fd, into.data(), into.size());
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return unexpected(errno);
    }
  }
  void close(int fd) override { ::close(fd); }
};

// At most `limit` bytes from the start; any failure is the file's.
expected<std::string, std::string> read_at_most(const std::filesystem::path& path, std::size_t limit,
                                                ImportFileReader& reader) {
  auto fd = reader.open(path);
  if (!fd) return unexpected(std::string("unreadable_file"));
  std::string bytes;
  std::vector<char> buffer(64 * 1024);
  bool failed = false;
  while (bytes.size() < limit) {
    // Asks for no more than is still missing: with a limit of 100000 the first request is 65536
    // bytes and, once that is full, the next is 34464. Short reads just take more rounds.
    const std::size_t want = std::min(buffer.size(), limit - bytes.size());
    auto got = reader.read(*fd, std::span<char>(buffer.data(), want));
    if (!got) {
      failed = true;
      break;
    }
    if (*got == 0) break;
    bytes.append(buffer.data(), *got);
  }
  // Reached after a failed read as well, so an opened descriptor is closed on both outcomes.
  reader.close(*fd);
  if (failed) return unexpected(std::string("unreadable_file"));
  return bytes;
}

std::string import_error_code(const DirectoryError& error) {
  switch (error.kind) {
    case DirectoryError::Kind::SignIn: return "sign_in";
    case DirectoryError::Kind::Unreachable: return "unreachable";
    // A refusal passes on the directory's own reason, so callers can see codes that are not listed
    // here.
    case DirectoryError::Kind::Refused: return error.reason;
  }
  return "unreachable";
}

}  // namespace

ImportFileReader& system_import_reader() {
  static SystemReader reader;
  return reader;
}

std::string import_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  // A leading dot is part of the name: ".fit" has no extension, while "Ride.FIT" gives "fit" and
  // "a.b.gpx" gives "gpx".
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

expected<ImportedRide, std::string> import_ride_file(const std::filesystem::path& path,
                                                     RideImportDirectory& directory, ImportFileReader& reader) {
  const std::string file_name = wire::lossy_utf8(path.filename().string());
  const std::string ext = import_extension(path);
  if (ext != "fit" && ext != "tcx" && ext != "gpx") return unexpected(std::string("unsupported_format"));
  // One byte past the limit is enough to know the file is too large, so no
  // file, however big, is read whole.
  auto bytes = read_at_most(path, MAX_IMPORT_BYTES + 1, reader);
  if (!bytes) return unexpected(std::move(bytes.error()));
  if (bytes->size() > MAX_IMPORT_BYTES) return unexpected(std::string("too_large"));

  auto answer = directory.send_ride_import(file_name, wire::base64(*bytes));
  if (!answer) return unexpected(import_error_code(answer.error()));
  // The uid is required, and find is called only once the answer is known to be an object.
  const wire::Value* uid = answer->is_object() ? answer->find("uid") : nullptr;
  if (uid == nullptr || !uid->is_string()) return unexpected(std::string("unreadable_answer"));
  const wire::Value* created = answer->find("created");
  ImportedRide ride;
  ride.uid = uid->as_string();
  // A missing or non-boolean "created" counts as false and does not fail the import.
  ride.created = created != nullptr && created->kind() == wire::Value::Kind::boolean && created->as_bool();
  return ride;
}

expected<ImportedRide, std::string> import_ride(IdentityState& identity, std::string_view path) {
  LinkedRideImport directory(DirectoryLink{identity, session_url(), identity.http()}, runtime::Runtime::shared());
  return import_ride_file(std::filesystem::path(std::string(path)), directory);
}

}  // namespace kestrun::client
