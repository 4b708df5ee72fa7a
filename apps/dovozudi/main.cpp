// Process entry of the one executable.
#include <cstdio>

#include "kestrun/version.hpp"

int main() {
  std::printf("Dovozudi %.*s\n", static_cast<int>(kestrun::version.size()),
              kestrun::version.data());
  std::printf("The application is not built yet.\n");
  return 0;
}
