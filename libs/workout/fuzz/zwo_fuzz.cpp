// libFuzzer entry: arbitrary bytes through the ZWO reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "zwo_body.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!kestrun::workout::fuzzing::zwo_body({data, size})) std::abort();
  return 0;
}
