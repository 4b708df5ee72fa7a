// libFuzzer entry: arbitrary bytes as a recipe line and an edit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "recipe_edit_body.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!kestrun::footage::fuzzing::recipe_edit_body({data, size})) std::abort();
  return 0;
}
