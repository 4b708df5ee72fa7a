// The catalogue items each account has already been shown, kept in
// "revealed.json" and read by the first operation of the run; an owned
// item not yet shown counts as new.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "kestrun/client/online/progression.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/state_file.hpp"

namespace kestrun::client {

// The file's record. An account without a member has no record and is
// seeded with its owned items by its first catalogue view; an empty array
// is a record.
struct RevealedFile {
  std::map<std::string, ItemIds> accounts;

  static constexpr auto json = wire::record("RevealedFile", wire::field("accounts", &RevealedFile::accounts));

  friend bool operator==(const RevealedFile&, const RevealedFile&) = default;
};

inline constexpr std::string_view REVEALED_FILE_NAME = "revealed.json";

// The accounts stored at `path`; empty (after its event) when it is bad.
std::map<std::string, ItemIds> read_revealed_file(const std::filesystem::path& path);

// The holder: the path, and the accounts behind one lock held across the
// first read and every write.
class RevealedItems final : public ShownItems {
 public:
  explicit RevealedItems(std::filesystem::path path);

  const std::filesystem::path& path() const noexcept { return file_.path(); }

  // The account has seen the item; an account without a record is left so.
  void record(std::string_view account, std::string_view item) override;
  // The account bought the item; an account without a record is seeded
  // with its owned items first.
  void record_bought(std::string_view account, std::string_view item, const ItemIds& owned) override;
  // The owned items the account has not seen; an account without a record
  // is seeded with them and has none new.
  ItemIds new_among(std::string_view account, const ItemIds& owned) override;

 private:
  wire::StateFile<RevealedFile> file_;
};

// The holder for the application data directory; nothing read yet.
inline RevealedItems revealed_file_path(const std::filesystem::path& data_dir) {
  return RevealedItems(data_dir / REVEALED_FILE_NAME);
}

}  // namespace kestrun::client
