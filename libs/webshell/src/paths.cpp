// XDG folders of the application.
#include "kestrun/webshell/paths.hpp"

#include <cstdlib>

namespace kestrun::webshell {

namespace {

// Works out the application's data and cache folders from environment variables, without touching
// the disk. app_data_dir and app_cache_dir each give resolve a variable and a fallback below HOME;
// resolve takes the first one that is usable and appends the identifier, or returns a PathError.
std::optional<std::string> process_variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// XDG: a relative path in these variables is invalid and is ignored.
bool usable(const std::optional<std::string>& value) {
  // The test for an empty text has to come before front(), which is undefined on one.
  return value && !value->empty() && value->front() == '/';
}

}  // namespace

std::string PathError::text() const {
  const bool data = folder == "data";
  return "the application's " + folder + " folder is unknown: neither " +
         (data ? "XDG_DATA_HOME" : "XDG_CACHE_HOME") + " nor HOME names an absolute folder";
}

// An empty Lookup stands for the process environment.
PathResolver::PathResolver(std::string identifier, Lookup environment)
    : identifier_(std::move(identifier)),
      environment_(environment ? std::move(environment) : Lookup(process_variable)) {}

// With the identifier "app", XDG_DATA_HOME=/d gives /d/app; if that variable is unset or relative,
// HOME=/home/u gives /home/u/.local/share/app.
kestrun::expected<std::filesystem::path, PathError> PathResolver::resolve(
    std::string_view variable, std::string_view fallback, std::string_view folder) const {
  if (auto base = environment_(variable); usable(base)) {
    return std::filesystem::path(*base) / identifier_;
  }
  if (auto home = environment_("HOME"); usable(home)) {
    return std::filesystem::path(*home) / fallback / identifier_;
  }
  return kestrun::unexpected(PathError{std::string(folder)});
}

kestrun::expected<std::filesystem::path, PathError> PathResolver::app_data_dir() const {
  return resolve("XDG_DATA_HOME", ".local/share", "data");
}

kestrun::expected<std::filesystem::path, PathError> PathResolver::app_cache_dir() const {
  return resolve("XDG_CACHE_HOME", ".cache", "cache");
}

}  // namespace kestrun::webshell
