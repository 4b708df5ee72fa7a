// The remembered devices: "devices.json" in the application data folder,
// which names the trainer, heart-rate monitor and shifter to reconnect at
// the next start, and its holder.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kestrun/expected.hpp"
#include "kestrun/hardware/device_search.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/state_file.hpp"

namespace kestrun::client {

inline constexpr std::string_view REMEMBERED_TARGET = "kestrun_client::remembered";
inline constexpr std::string_view DEVICES_FILE_NAME = "devices.json";

struct RememberedDevice {
  std::string id;
  std::string name;

  static constexpr auto json = wire::record("RememberedDevice", wire::field("id", &RememberedDevice::id),
                                            wire::field("name", &RememberedDevice::name));
  friend bool operator==(const RememberedDevice&, const RememberedDevice&) = default;
};

// The file's record; the trainer and the monitor are always written (null
// when none), the shifter only when one is remembered.
struct DevicesFile {
  std::optional<RememberedDevice> trainer;
  std::optional<RememberedDevice> heart_rate_monitor;
  std::optional<RememberedDevice> shifter;

  static constexpr auto json = wire::record("DevicesFile", wire::field("trainer", &DevicesFile::trainer),
                                            wire::field("heart_rate_monitor", &DevicesFile::heart_rate_monitor),
                                            wire::field("shifter", &DevicesFile::shifter, wire::omit_absent));
  friend bool operator==(const DevicesFile&, const DevicesFile&) = default;
};

// The three slots of the file at `path`; all empty, after one WARN event,
// when it is unreadable, corrupt or of another format (silent when missing).
DevicesFile read_devices_file(const std::filesystem::path& path);

// The holder: the file's path (none until start-up loads it: then changes
// stay in memory), the slots and the failed-write mark under one lock held
// across each change and its write.
class RememberedDevices {
 public:
  RememberedDevices() = default;
  RememberedDevices(std::filesystem::path path, DevicesFile file, wire::FileOps* ops = nullptr)
      : path_(std::move(path)), ops_(ops), file_(std::move(file)) {}
  RememberedDevices(const RememberedDevices&) = delete;
  RememberedDevices& operator=(const RememberedDevices&) = delete;

  const std::optional<std::filesystem::path>& path() const { return path_; }
  DevicesFile current() const;

  // Sets the kind's slot and writes the file when something changed or the
  // last write failed. A failed write keeps the change in memory and
  // answers "Not remembered after a restart: could not write PATH (ERROR)".
  kestrun::expected<void, std::string> remember(hardware::DeviceKind kind, std::optional<RememberedDevice> device);
  // Renames the kind's remembered device when its id is `id`, then as remember.
  kestrun::expected<void, std::string> refresh_name(hardware::DeviceKind kind, std::string_view id,
                                                    std::string name);

 private:
  kestrun::expected<void, std::string> store_if_changed(const DevicesFile& before);

  std::optional<std::filesystem::path> path_;
  wire::FileOps* ops_ = nullptr;
  mutable std::mutex mutex_;
  DevicesFile file_;
  bool write_failed_ = false;
};

// The holder over "devices.json" in `data_dir`, read now.
std::shared_ptr<RememberedDevices> load_remembered_devices(const std::filesystem::path& data_dir,
                                                           wire::FileOps* ops = nullptr);

}  // namespace kestrun::client
