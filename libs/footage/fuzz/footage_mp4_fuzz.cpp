// libFuzzer entry: arbitrary bytes through the MP4 and GPMF readers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "footage_mp4_body.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!kestrun::footage::fuzzing::footage_mp4_body({data, size})) std::abort();
  return 0;
}
