// libFuzzer entry: arbitrary bytes as a world edit layer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "edit_layer_body.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!kestrun::client::fuzzing::edit_layer_body({data, size})) std::abort();
  return 0;
}
