// libFuzzer entry: arbitrary bytes through the snapshot decoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_bodies.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!kestrun::protocol::fuzzing::snapshot_body({data, size})) std::abort();
  return 0;
}
