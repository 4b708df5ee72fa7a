// libFuzzer entry: a stream of server frames through the ride core's step.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ride_step_body.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!kestrun::client::fuzzing::ride_step_body({data, size})) std::abort();
  return 0;
}
