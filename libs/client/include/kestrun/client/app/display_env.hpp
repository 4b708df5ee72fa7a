// Switches the web view and the graphics driver read when they start, set
// from the display session and the NVIDIA driver before any window exists.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrun::client {

// The process environment and file system as this step sees them.
class DisplayEnvironment {
 public:
  virtual ~DisplayEnvironment() = default;
  // The variable's bytes; none when it is unset.
  virtual std::optional<std::string> get(std::string_view name) const = 0;
  virtual void set(std::string_view name, std::string_view value) = 0;
  // Whether the path's status can be read, links followed.
  virtual bool exists(const std::filesystem::path& path) const = 0;
};

inline constexpr std::string_view nvidia_version_file = "/proc/driver/nvidia/version";

enum class DisplaySession { Wayland, X11, None };

DisplaySession display_session(const DisplayEnvironment& environment);

// The variables to set, in the order they are set; none that the
// environment already holds.
std::vector<std::pair<std::string, std::string>> display_switches(const DisplayEnvironment& environment);

void prepare_display_environment(DisplayEnvironment& environment);
// Over the process's own environment.
void prepare_display_environment();

}  // namespace kestrun::client
