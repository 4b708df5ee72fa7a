// libFuzzer entry: arbitrary bytes as an update's minisign signature.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "update_signature_body.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!kestrun::client::fuzzing::update_signature_body({data, size})) std::abort();
  return 0;
}
