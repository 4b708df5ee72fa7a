// Calls AppHandle::restart() at once, for the restart test, holding a file
// opened without close-on-exec (its number in PROBE_FD); prints why when it
// comes back.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kestrun/webshell/app.hpp"

int main() {
  const int held = ::dup(1);
  ::setenv("PROBE_FD", std::to_string(held).c_str(), 1);
  const std::string error = kestrun::webshell::AppHandle().restart();
  std::fprintf(stderr, "%s\n", error.c_str());
  return 3;
}
