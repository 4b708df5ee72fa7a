// The display session and the switches it chooses, over a made-up
// environment.
#include "kestrun/client/app/display_env.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace kestrun::client {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Checks which display session is recognised and which variables are then set, without touching
// the real environment. The fake keeps its variables in a map, says whether the NVIDIA driver's
// version file exists, and logs what the code under test writes. The session tests read the result
// directly; the switch tests compare that log, so the variables a case starts with do not count as
// writes.
class FakeEnvironment final : public DisplayEnvironment {
 public:
  FakeEnvironment(std::map<std::string, std::string> variables, bool nvidia)
      : variables_(std::move(variables)), nvidia_(nvidia) {}
  std::optional<std::string> get(std::string_view name) const override {
    auto found = variables_.find(std::string(name));
    // A variable that is not set gives no value, while one set to nothing gives an empty string.
    // The cases below rely on that difference.
    if (found == variables_.end()) return std::nullopt;
    return found->second;
  }
  void set(std::string_view name, std::string_view value) override {
    variables_[std::string(name)] = std::string(value);
    // The value is also stored in the map, so a later get sees it, and the log keeps the order of
    // the writes.
    set_.emplace_back(name, value);
  }
  bool exists(const std::filesystem::path& path) const override {
    // Other paths are reported as missing even with the driver, so looking for a different file
    // would fail the NVIDIA cases.
    return nvidia_ && path == nvidia_version_file;
  }
  const std::vector<std::pair<std::string, std::string>>& set_calls() const { return set_; }

 private:
  std::map<std::string, std::string> variables_;
  bool nvidia_;
  std::vector<std::pair<std::string, std::string>> set_;
};

struct SessionCase {
  std::map<std::string, std::string> variables;
  DisplaySession session;
};

TEST(DisplaySession, TheBackendTheWaylandSocketAndTheDisplayDecide) {
  const std::string not_utf8 = "\xff\xfe";
  // A GDK_BACKEND that starts with x11 rules out Wayland: with an empty DISPLAY the answer is None
  // although a Wayland socket is named. Otherwise the socket wins over DISPLAY. Asking for wayland
  // without a socket falls back to X11 when DISPLAY is there. Empty values and values that are not
  // UTF-8 count as absent.
  const SessionCase cases[] = {
      {{{"GDK_BACKEND", "x11"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}}, DisplaySession::X11},
      {{{"GDK_BACKEND", "x11,wayland"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}}, DisplaySession::X11},
      {{{"GDK_BACKEND", "x11"}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", "wayland-0"}}, DisplaySession::None},
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}}, DisplaySession::Wayland},
      {{{"GDK_BACKEND", "wayland"}, {"DISPLAY", ":0"}}, DisplaySession::X11},
      {{{"WAYLAND_DISPLAY", ""}, {"DISPLAY", ":1"}}, DisplaySession::X11},
      {{{"WAYLAND_DISPLAY", not_utf8}, {"DISPLAY", ":1"}}, DisplaySession::X11},
      {{{"GDK_BACKEND", not_utf8}, {"WAYLAND_DISPLAY", "wayland-0"}}, DisplaySession::Wayland},
      {{{"DISPLAY", not_utf8}}, DisplaySession::None},
      {{}, DisplaySession::None},
  };
  for (const auto& c : cases) {
    FakeEnvironment environment(c.variables, false);
    EXPECT_EQ(display_session(environment), c.session) << ::testing::PrintToString(c.variables);
  }
}

struct SwitchCase {
  std::map<std::string, std::string> variables;
  bool nvidia;
  std::vector<std::pair<std::string, std::string>> set;
};

TEST(PrepareDisplayEnvironment, SetsTheSwitchesTheSessionAndDriverChooseAndNothingTheUserSet) {
  const std::pair<std::string, std::string> pressure{"WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1"};
  const std::pair<std::string, std::string> heap{"JSC_heapGrowthMaxIncrease", "0.5"};
  // With the NVIDIA driver, X11 turns off the DMABUF renderer and Wayland turns off explicit sync;
  // without a session neither is set. The other two switches do not depend on session or driver. A
  // variable the user set to an empty string still counts as set, so it is left alone.
  const SwitchCase cases[] = {
      {{{"GDK_BACKEND", "x11"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}},
       true,
       {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}, pressure, heap}},
      {{{"WAYLAND_DISPLAY", "wayland-0"}}, true, {{"__NV_DISABLE_EXPLICIT_SYNC", "1"}, pressure, heap}},
      {{{"GDK_BACKEND", "x11"}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", "wayland-0"}}, true, {pressure, heap}},
      {{{"GDK_BACKEND", "wayland"}, {"DISPLAY", ":0"}}, true, {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}, pressure, heap}},
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}}, false, {pressure, heap}},
      {{{"DISPLAY", ":0"}, {"WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "0"}}, false, {heap}},
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"__NV_DISABLE_EXPLICIT_SYNC", ""}}, true, {pressure, heap}},
      {{{"DISPLAY", ":0"},
        {"WEBKIT_DISABLE_DMABUF_RENDERER", "0"},
        {"WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", ""},
        {"JSC_heapGrowthMaxIncrease", "2"}},
       true,
       {}},
  };
  for (const auto& c : cases) {
    FakeEnvironment environment(c.variables, c.nvidia);
    prepare_display_environment(environment);
    // Compares order as well as content: the driver's switch comes first, then the memory pressure
    // one, then the heap one.
    EXPECT_EQ(environment.set_calls(), c.set) << ::testing::PrintToString(c.variables) << " nvidia=" << c.nvidia;
  }
}

TEST(PrepareDisplayEnvironment, TheUsersValueStays) {
  FakeEnvironment environment({{"WAYLAND_DISPLAY", "wayland-0"}, {"WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "0"}},
                              true);
  prepare_display_environment(environment);
  // Reads the variables back instead of the log: the user's 0 is still there, and the switch the
  // user had not set has been added beside it.
  EXPECT_EQ(environment.get("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR"), "0");
  EXPECT_EQ(environment.get("__NV_DISABLE_EXPLICIT_SYNC"), "1");
}

}  // namespace
}  // namespace kestrun::client
