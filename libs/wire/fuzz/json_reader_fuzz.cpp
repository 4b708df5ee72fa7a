// libFuzzer entry: arbitrary bytes through the JSON reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "json_reader_body.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!kestrun::wire::fuzzing::json_reader_body({data, size})) std::abort();
  return 0;
}
