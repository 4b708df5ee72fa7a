// libFuzzer entry: arbitrary bytes as a bake runner configuration.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "bake_config_body.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!kestrun::footage_bake::fuzzing::bake_config_body({data, size})) std::abort();
  return 0;
}
