// libFuzzer entry: arbitrary bytes through the sign-in redirect and ID token readers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "signin_callback_body.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!kestrun::identity::fuzzing::signin_callback_body({data, size})) std::abort();
  return 0;
}
