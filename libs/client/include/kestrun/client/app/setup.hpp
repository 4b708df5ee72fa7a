// The application's setup, run once on the main thread while the window
// shell is built: the data folder, the ride database, the ride session with
// its device host, the update hook, the state and queue files, and the
// managed objects in their order.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/client/base/app_events.hpp"
#include "kestrun/client/app/awake.hpp"
#include "kestrun/client/online/identity.hpp"
#include "kestrun/client/ride/ride_session.hpp"
#include "kestrun/expected.hpp"
#include "kestrun/runtime/clock.hpp"
#include "kestrun/webshell/app.hpp"
#include "kestrun/webshell/inhibit.hpp"

namespace kestrun::client {

inline constexpr std::string_view SETUP_TARGET = "kestrun_client::setup";
inline constexpr std::string_view RIDES_DATABASE_NAME = "rides.sqlite";
inline constexpr std::string_view SERVER_BINARY_NAME = "kestrun-server";
// The longest the window waits for the device start-up; connecting the
// devices goes on in their own tasks.
inline constexpr runtime::Duration DEVICE_STARTUP_LIMIT = std::chrono::seconds(5);

// A failed setup. `ends_process`: the process ends with the text and status
// 101 before any window; otherwise the text is the build's error.
struct SetupFailure {
  bool ends_process = true;
  std::string text;

  friend bool operator==(const SetupFailure&, const SetupFailure&) = default;
};

// What setup reaches outside the process, replaceable by tests.
struct SetupSeams {
  DeviceSessionMaker make_devices = bluetooth_device_session;
  KeyringOpener open_keyring = system_keyring_opener();
  std::function<std::optional<webshell::Inhibition>(std::string_view app_identifier)> keep_awake =
      [](std::string_view id) { return keep_display_awake(id); };
  std::function<kestrun::expected<std::filesystem::path, std::string>()> executable_path = current_executable_path;
  runtime::Duration device_startup_limit = DEVICE_STARTUP_LIMIT;
  // When set, the names of the registered types are appended, in order.
  std::vector<std::string>* registered = nullptr;

  // The running executable's path, from /proc/self/exe.
  static kestrun::expected<std::filesystem::path, std::string> current_executable_path();
};

// The ride server beside the executable: its folder + "kestrun-server".
// The error text is "resolving the current executable's path: …".
kestrun::expected<std::filesystem::path, std::string> server_binary_path(
    const std::function<kestrun::expected<std::filesystem::path, std::string>()>& executable_path =
        SetupSeams::current_executable_path);

// The whole setup over `app`, with every failure as a value.
kestrun::expected<void, SetupFailure> setup_application(webshell::AppHandle& app, bool updater_enabled,
                                                        const SetupSeams& seams = {});

// The run's setup step: a failure that ends the process prints its text on
// standard error and exits with status 101; any other is the build's error.
kestrun::expected<void, std::string> setup(webshell::AppHandle& app, bool updater_enabled);

}  // namespace kestrun::client
