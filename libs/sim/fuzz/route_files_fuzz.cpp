// libFuzzer entry: arbitrary bytes through the GPX and ride-file readers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "route_files_body.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!kestrun::sim::fuzzing::route_files_body({data, size})) std::abort();
  return 0;
}
