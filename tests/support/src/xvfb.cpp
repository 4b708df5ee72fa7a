/*
 * Runs an Xvfb server for a test and takes screenshots of its root window. The constructor waits
 * up to 20 seconds for the server to print its display number, which the environment and the
 * screenshots then use. A server that does not come up is stopped, and its output goes into the
 * error.
 */
#include "kestrun/testing/xvfb.hpp"

#include <cctype>
#include <stdexcept>
#include <string>

namespace kestrun::testing {

XvfbSession::XvfbSession(int width, int height) : width_(width), height_(height) {
  // The last number is the colour depth: 800 by 600 gives 800x600x24.
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  // -displayfd 1: Xvfb takes the first free display and writes its number to
  // our stdout pipe once it accepts clients.
  server_ = ChildProcess::start({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0",
                                 screen, "-noreset"});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (display_.empty() && std::chrono::steady_clock::now() < deadline) {
    for (const auto& line : server_->lines()) {
      // Only standard output counts, and only a line that begins with a digit, so messages are not
      // taken for the number; 99 becomes :99.
      if (line.stream == Stream::Out && !line.text.empty() &&
          std::isdigit(static_cast<unsigned char>(line.text[0]))) {
        display_ = ":" + line.text;
        break;
      }
    }
    if (display_.empty()) {
      if (!server_->running()) break;
      // No line is expected to hold this byte: the call is a pause of up to 50 ms between looks at
      // the output.
      server_->wait_for_line("\x01", std::chrono::milliseconds(50));
    }
  }
  if (display_.empty()) {
    std::string output = server_->output();
    server_->stop();
    throw std::runtime_error("Xvfb did not come up:\n" + output);
  }
}

XvfbSession::~XvfbSession() { server_->stop(); }

Environment XvfbSession::environment() const {
  Environment env = Environment::inherit();
  env.set("DISPLAY", display_).set("GDK_BACKEND", "x11").unset("WAYLAND_DISPLAY");
  return env;
}

void XvfbSession::screenshot(const std::filesystem::path& png) const {
  auto import = ChildProcess::start(
      {"import", "-display", display_, "-window", "root", "png:" + png.string()});
  auto status = import->wait(std::chrono::seconds(30));
  if (status != 0) {
    std::string output = import->output();
    import->stop();
    throw std::runtime_error("screenshot of " + display_ + " failed:\n" + output);
  }
}

}  // namespace kestrun::testing
