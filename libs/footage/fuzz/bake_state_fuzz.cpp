// libFuzzer entry: arbitrary bytes as a bake state file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "bake_state_body.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!kestrun::footage::fuzzing::bake_state_body({data, size})) std::abort();
  return 0;
}
