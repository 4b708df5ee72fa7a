/*
 * Sends each log line to standard error in one fwrite, newline included.
 */
#include "kestrun/tools/logger.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "kestrun/runtime/log.hpp"

namespace kestrun::tools {

void install_stderr_logger() {
  log::Settings settings = log::Settings::from_environment();
  // A terminal leaves the environment's choice of colour as it is.
  if (::isatty(STDERR_FILENO) == 0) settings.colour = false;
  log::init(settings, [](std::string_view line) {
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
  });
}

}  // namespace kestrun::tools
