// The application's own folders: the XDG data and cache folders joined with
// the application identifier.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kestrun/expected.hpp"

namespace kestrun::webshell {

struct PathError {
  std::string folder;  // "data" or "cache"
  // "the application's data folder is unknown: neither XDG_DATA_HOME nor
  // HOME names an absolute folder"
  std::string text() const;
};

class PathResolver {
 public:
  // A variable's value, or none when unset.
  using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

  // `environment` defaults to the process environment.
  explicit PathResolver(std::string identifier, Lookup environment = {});

  const std::string& identifier() const { return identifier_; }
  // $XDG_DATA_HOME/<identifier>, else $HOME/.local/share/<identifier>.
  kestrun::expected<std::filesystem::path, PathError> app_data_dir() const;
  // $XDG_CACHE_HOME/<identifier>, else $HOME/.cache/<identifier>.
  kestrun::expected<std::filesystem::path, PathError> app_cache_dir() const;

 private:
  kestrun::expected<std::filesystem::path, PathError> resolve(std::string_view variable,
                                                              std::string_view fallback,
                                                              std::string_view folder) const;
  std::string identifier_;
  Lookup environment_;
};

}  // namespace kestrun::webshell
