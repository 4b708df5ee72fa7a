// libFuzzer entry: arbitrary bytes as the update endpoint's answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "update_manifest_body.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!kestrun::client::fuzzing::update_manifest_body({data, size})) std::abort();
  return 0;
}
