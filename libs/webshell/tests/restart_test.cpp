// The restart runs the AppImage file in the process's place.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "kestrun/testing/child_process.hpp"
#include "kestrun/testing/paths.hpp"
#include "kestrun/testing/temp_dir.hpp"

namespace {

using kestrun::testing::ChildProcess;
using kestrun::testing::Environment;

// A file that cannot be opened gives an empty string, so a missing marker shows as a failed
// comparison.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A shell script takes the AppImage's place and writes down what it sees. Replacing the process
// image keeps the pid, so the script's $$ must equal the pid of the child started here.
TEST(Restart, TheAppImageRunsUnderTheSamePidWithTheProgramsArgumentsAndNoneOfItsFiles) {
  kestrun::testing::TempDir dir("kestrun-restart");
  const auto marker = dir / "marker";
  // The pid, the arguments, and whether the probe's file came along.
  const auto script = dir.write("Dovozudi.AppImage",
                                "#!/bin/sh\nif [ -e /proc/$$/fd/$PROBE_FD ]; then held=held; else held=closed; fi\n"
                                "echo \"$$ $# $1|$2 $held\" > \"" + marker.string() + "\"\n");
  ::chmod(script.c_str(), 0755);

  // The argument with a space shows that arguments are passed on as they are: re-splitting would
  // make the count 3, not 2.
  auto child = ChildProcess::start({(kestrun::testing::bin_dir() / "webshell-restart-probe").string(), "one",
                                    "two words"},
                                   Environment::inherit().set("APPIMAGE", script.string()));
  // Zero is the script's exit code; the probe returns 3 if restart() comes back.
  ASSERT_EQ(child->wait(std::chrono::seconds(20)), 0) << child->output();
  EXPECT_EQ(read_text(marker), std::to_string(child->pid()) + " 2 one|two words closed\n");
}

TEST(Restart, WithoutAnAppImageItComesBackWithWhy) {
  // An empty appimage means the variable is unset, not set to an empty text.
  struct Case {
    std::optional<std::string> appimage;
    std::string said;
  };
  for (const Case& c : {Case{std::nullopt, "restarting: APPIMAGE is not set"},
                        Case{"/nonexistent/Dovozudi.AppImage",
                             "restarting /nonexistent/Dovozudi.AppImage: No such file or directory"}}) {
    auto env = Environment::inherit();
    if (c.appimage) {
      env.set("APPIMAGE", *c.appimage);
    } else {
      // Removed explicitly, as the tests' own environment may carry it.
      env.unset("APPIMAGE");
    }
    auto child = ChildProcess::start({(kestrun::testing::bin_dir() / "webshell-restart-probe").string()}, env);
    EXPECT_EQ(child->wait(std::chrono::seconds(20)), 3);
    // The reason is printed to stderr, so the captured output includes that stream.
    EXPECT_EQ(child->output(), c.said + "\n");
  }
}

}  // namespace
