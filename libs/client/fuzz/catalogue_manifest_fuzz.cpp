// libFuzzer entry: arbitrary bytes as a world catalogue's manifest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "catalogue_manifest_body.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!kestrun::client::fuzzing::catalogue_manifest_body({data, size})) std::abort();
  return 0;
}
