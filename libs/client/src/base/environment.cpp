/*
 * Reads environment variables and derives the cache folder and the frame log's path from them
 * through a lookup the caller supplies.
 */
#include "kestrun/client/base/environment.hpp"

#include <cstdlib>

namespace kestrun::client {

std::optional<std::string> process_environment(std::string_view name) {
  // The copy supplies the terminating zero that getenv needs and a view may lack.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::filesystem::path cache_root(const EnvLookup& env) {
  if (auto xdg = env("XDG_CACHE_HOME")) return std::filesystem::path(*xdg);
  if (auto home = env("HOME")) return std::filesystem::path(*home) / ".cache";
  return ".kestrun-cache";
}

std::filesystem::path frames_log_path(const EnvLookup& env) { return cache_root(env) / "kestrun" / "frames.log"; }

}  // namespace kestrun::client
