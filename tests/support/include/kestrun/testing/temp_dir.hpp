// A private folder for one test, removed with everything in it when the
// object goes.
#pragma once

#include <filesystem>
#include <string_view>

namespace kestrun::testing {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "kestrun");
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  // Writes a file below the folder, making its parent folders.
  std::filesystem::path write(std::string_view name, std::string_view contents) const;

 private:
  void remove() noexcept;
  std::filesystem::path path_;
};

}  // namespace kestrun::testing
