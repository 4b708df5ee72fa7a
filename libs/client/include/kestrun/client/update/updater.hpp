// The state of the application's own updater, as the page gets it in the
// "update_state" event and the replies of update_state and check_for_update.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "kestrun/wire/record.hpp"
#include "kestrun/wire/unions.hpp"

namespace kestrun::client {

struct UpdateIdle {
  friend bool operator==(const UpdateIdle&, const UpdateIdle&) = default;
};

struct UpdateDownloading {
  std::string version;
  std::uint64_t received = 0;           // bytes so far
  std::optional<std::uint64_t> total;  // none while the size is not known

  static constexpr auto json = wire::record(
      "UpdateState::Downloading", wire::field("version", &UpdateDownloading::version),
      wire::field("received", &UpdateDownloading::received), wire::field("total", &UpdateDownloading::total));

  friend bool operator==(const UpdateDownloading&, const UpdateDownloading&) = default;
};

// Downloaded and ready to install.
struct UpdateReady {
  std::string version;

  static constexpr auto json = wire::record("UpdateState::Ready", wire::field("version", &UpdateReady::version));

  friend bool operator==(const UpdateReady&, const UpdateReady&) = default;
};

struct UpdateFailed {
  std::string reason;

  static constexpr auto json = wire::record("UpdateState::Failed", wire::field("reason", &UpdateFailed::reason));

  friend bool operator==(const UpdateFailed&, const UpdateFailed&) = default;
};

// The updater is off for this run: the application was not started from an
// AppImage.
struct UpdateUnavailable {
  friend bool operator==(const UpdateUnavailable&, const UpdateUnavailable&) = default;
};

// Tagged by "state".
struct UpdateState : std::variant<UpdateIdle, UpdateDownloading, UpdateReady, UpdateFailed, UpdateUnavailable> {
  using variant::variant;
  using Idle = UpdateIdle;
  using Downloading = UpdateDownloading;
  using Ready = UpdateReady;
  using Failed = UpdateFailed;
  using Unavailable = UpdateUnavailable;

  static constexpr auto json =
      wire::internally_tagged("UpdateState", "state", "idle", "downloading", "ready", "failed", "unavailable");
};

}  // namespace kestrun::client
