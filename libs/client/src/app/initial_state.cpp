// The first forms of the managed objects whose bodies live elsewhere.
#include "kestrun/client/app/initial_state.hpp"

#include <mutex>

namespace kestrun::client {

namespace {

struct WorldsSlot {
  std::mutex mutex;
  std::optional<std::filesystem::path> dir;
};

WorldsSlot& worlds_slot() {
  static WorldsSlot slot;
  return slot;
}

}  // namespace

WorldLookup default_world_lookup() {
  return [](std::string_view) -> std::optional<std::filesystem::path> { return std::nullopt; };
}

std::filesystem::path map_picture_folder(const kestrun::expected<std::filesystem::path, webshell::PathError>& cache_dir,
                                         const std::optional<std::string>& tmpdir) {
  if (cache_dir) return *cache_dir / "map-pictures";
  const std::filesystem::path temp = tmpdir && !tmpdir->empty() ? std::filesystem::path(*tmpdir) : "/tmp";
  return temp / "dovozudi" / "map-pictures";
}

void set_worlds_dir(std::filesystem::path dir) {
  auto& slot = worlds_slot();
  std::lock_guard lock(slot.mutex);
  slot.dir = std::move(dir);
}

std::optional<std::filesystem::path> worlds_dir() {
  auto& slot = worlds_slot();
  std::lock_guard lock(slot.mutex);
  return slot.dir;
}

}  // namespace kestrun::client
