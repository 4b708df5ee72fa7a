// The display session, the NVIDIA probe and the switches they choose.
#include "kestrun/client/app/display_env.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "kestrun/client/app/page_server.hpp"

namespace kestrun::client {

namespace {

// Missing or not UTF-8 counts as empty.
std::string text_of(const DisplayEnvironment& environment, std::string_view name) {
  auto value = environment.get(name);
  if (!value || valid_utf8(*value) != *value) return {};
  return *value;
}

bool present(const DisplayEnvironment& environment, std::string_view name) {
  return !text_of(environment, name).empty();
}

class ProcessEnvironment final : public DisplayEnvironment {
 public:
  std::optional<std::string> get(std::string_view name) const override {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }
  void set(std::string_view name, std::string_view value) override {
    ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
  }
  bool exists(const std::filesystem::path& path) const override {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
  }
};

}  // namespace

DisplaySession display_session(const DisplayEnvironment& environment) {
  const bool x11 = present(environment, "DISPLAY");
  if (text_of(environment, "GDK_BACKEND").starts_with("x11")) return x11 ? DisplaySession::X11 : DisplaySession::None;
  if (present(environment, "WAYLAND_DISPLAY")) return DisplaySession::Wayland;
  return x11 ? DisplaySession::X11 : DisplaySession::None;
}

std::vector<std::pair<std::string, std::string>> display_switches(const DisplayEnvironment& environment) {
  std::vector<std::pair<std::string, std::string>> chosen;
  auto choose = [&](std::string_view name, std::string_view value = "1") {
    // A variable the user set stays as it is, whatever its value.
    if (!environment.get(name)) chosen.emplace_back(name, value);
  };
  if (environment.exists(std::filesystem::path(nvidia_version_file))) {
    switch (display_session(environment)) {
      case DisplaySession::Wayland:
        choose("__NV_DISABLE_EXPLICIT_SYNC");
        break;
      case DisplaySession::X11:
        choose("WEBKIT_DISABLE_DMABUF_RENDERER");
        break;
      case DisplaySession::None:
        break;
    }
  }
  choose("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR");
  // The page's JavaScript heap may otherwise grow to about four times what its last collection
  // kept on a machine of 16 GB or more: over a 30-minute ride 1.9 GB at its peak against 1.3 GB
  // with this, at the same frames and the same cost to the page's thread.
  choose("JSC_heapGrowthMaxIncrease", "0.5");
  return chosen;
}

void prepare_display_environment(DisplayEnvironment& environment) {
  for (const auto& [name, value] : display_switches(environment)) environment.set(name, value);
}

void prepare_display_environment() {
  ProcessEnvironment environment;
  prepare_display_environment(environment);
}

}  // namespace kestrun::client
