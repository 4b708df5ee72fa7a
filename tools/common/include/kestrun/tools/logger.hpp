// The stand-ins' logger: each line to standard error, in colour only on a
// terminal, with the settings of the environment.
#pragma once

namespace kestrun::tools {

void install_stderr_logger();

}  // namespace kestrun::tools
