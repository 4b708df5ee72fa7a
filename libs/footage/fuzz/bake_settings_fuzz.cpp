// libFuzzer entry: arbitrary bytes as bake settings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "bake_settings_body.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!kestrun::footage::fuzzing::bake_settings_body({data, size})) std::abort();
  return 0;
}
