// The first forms of the managed objects whose bodies live elsewhere.
#include "kestrun/client/app/initial_state.hpp"

namespace kestrun::client {

WorldLookup default_world_lookup() {
  return [](std::string_view) -> std::optional<std::filesystem::path> { return std::nullopt; };
}

std::filesystem::path map_picture_folder(const kestrun::expected<std::filesystem::path, webshell::PathError>& cache_dir,
                                         const std::optional<std::string>& tmpdir) {
  if (cache_dir) return *cache_dir / "map-pictures";
  const std::filesystem::path temp = tmpdir && !tmpdir->empty() ? std::filesystem::path(*tmpdir) : "/tmp";
  return temp / "dovozudi" / "map-pictures";
}

}  // namespace kestrun::client
