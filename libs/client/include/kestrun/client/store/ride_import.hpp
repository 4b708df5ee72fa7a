// A ride file the rider chose (FIT, TCX or GPX) handed to the directory,
// which makes it a ride of the account. Nothing is stored here; every
// failure is a short code the rides room turns into a sentence.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "kestrun/client/online/rides_directory.hpp"
#include "kestrun/client/store/your_rides.hpp"
#include "kestrun/expected.hpp"

namespace kestrun::client {

class IdentityState;

// A file of more bytes is not sent.
inline constexpr std::size_t MAX_IMPORT_BYTES = 780'000;

// The file reads an import makes, so tests can count the bytes read.
class ImportFileReader {
 public:
  virtual ~ImportFileReader() = default;
  // A descriptor, or the system's error.
  virtual expected<int, int> open(const std::filesystem::path& path) = 0;
  // Bytes read into `into` (0 at the end), or the system's error.
  virtual expected<std::size_t, int> read(int fd, std::span<char> into) = 0;
  virtual void close(int fd) = 0;
};
ImportFileReader& system_import_reader();

// The lower-cased part after the last dot of the path's last component;
// empty when there is none (also for a name whose only dot leads).
std::string import_extension(const std::filesystem::path& path);

// The errors: "unsupported_format", "unreadable_file", "too_large",
// "unreadable_answer", "sign_in", "unreachable", or the refusal's reason.
expected<ImportedRide, std::string> import_ride_file(const std::filesystem::path& path,
                                                     RideImportDirectory& directory,
                                                     ImportFileReader& reader = system_import_reader());

// The command, over the directory of the signed-in rider. Blocks.
expected<ImportedRide, std::string> import_ride(IdentityState& identity, std::string_view path);

}  // namespace kestrun::client
