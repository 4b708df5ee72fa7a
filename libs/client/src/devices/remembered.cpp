// Reading and writing "devices.json".
#include "kestrun/client/devices/remembered.hpp"

#include <utility>

#include "kestrun/runtime/log.hpp"

namespace kestrun::client {
namespace {

const wire::LoadTexts& load_texts() {
  static const wire::LoadTexts texts = wire::LoadTexts::three(
      std::string(REMEMBERED_TARGET), "remembered devices unreadable; nothing is remembered",
      "remembered devices corrupt; nothing is remembered",
      "remembered devices in a format this build does not read; nothing is remembered");
  return texts;
}

// Returns a reference into the given file, through which both writers below change the entry in
// place. Any kind other than the first two lands on the shifter.
std::optional<RememberedDevice>& slot_of(DevicesFile& file, hardware::DeviceKind kind) {
  switch (kind) {
    case hardware::DeviceKind::Trainer: return file.trainer;
    case hardware::DeviceKind::HeartRateMonitor: return file.heart_rate_monitor;
    case hardware::DeviceKind::Shifter: break;
  }
  return file.shifter;
}

}  // namespace

DevicesFile read_devices_file(const std::filesystem::path& path) {
  return wire::load_state_file<DevicesFile>(path, load_texts());
}

DevicesFile RememberedDevices::current() const {
  std::lock_guard lock(mutex_);
  return file_;
}

kestrun::expected<void, std::string> RememberedDevices::remember(hardware::DeviceKind kind,
                                                                 std::optional<RememberedDevice> device) {
  std::lock_guard lock(mutex_);
  const DevicesFile before = file_;
  // An empty device clears the entry, which is how a kind is forgotten.
  slot_of(file_, kind) = std::move(device);
  return store_if_changed(before);
}

kestrun::expected<void, std::string> RememberedDevices::refresh_name(hardware::DeviceKind kind, std::string_view id,
                                                                     std::string name) {
  std::lock_guard lock(mutex_);
  const DevicesFile before = file_;
  // The id must still match, so a late name from a device that has since been replaced does not
  // rename its successor.
  if (auto& slot = slot_of(file_, kind); slot && slot->id == id) slot->name = std::move(name);
  return store_if_changed(before);
}

// The caller must hold mutex_ and pass the contents from before its change.
kestrun::expected<void, std::string> RememberedDevices::store_if_changed(const DevicesFile& before) {
  // Without a path the devices live in memory only, and that counts as success. Unchanged contents
  // are skipped unless the last write failed: if storing a name fails, the same call again finds
  // file_ equal to before, but write_failed_ makes it write once more.
  if (!path_ || (file_ == before && !write_failed_)) return {};
  auto written = wire::write_atomically(*path_, wire::to_pretty_json(file_), 0666,
                                        ops_ != nullptr ? *ops_ : wire::system_file_ops());
  if (written) {
    write_failed_ = false;
    return {};
  }
  // The new contents stay in file_ although they did not reach the disk, so this run goes on using
  // them.
  write_failed_ = true;
  const std::string error = written.error().error.message();
  log::warn(REMEMBERED_TARGET, "could not remember devices", {{"path", *path_}, {"error", error}});
  return kestrun::unexpected("Not remembered after a restart: could not write " + path_->string() + " (" + error +
                             ")");
}

std::shared_ptr<RememberedDevices> load_remembered_devices(const std::filesystem::path& data_dir,
                                                           wire::FileOps* ops) {
  auto path = data_dir / DEVICES_FILE_NAME;
  // The file is read before the path is moved into the object below.
  auto file = read_devices_file(path);
  return std::make_shared<RememberedDevices>(std::move(path), std::move(file), ops);
}

}  // namespace kestrun::client
