// libFuzzer entry: arbitrary bytes through the Bluetooth payload decoders.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ble_payloads_body.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!kestrun::hardware::fuzzing::ble_payloads_body({data, size})) std::abort();
  return 0;
}
