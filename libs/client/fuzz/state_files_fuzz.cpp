// libFuzzer entry: arbitrary bytes as the client's state files.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "state_files_body.hpp"
#include "kestrun/runtime/log.hpp"

// The readers' warnings are formatted as the application's would be, and
// dropped, so that the run stays quiet.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kestrun::log::init(kestrun::log::Settings{}, [](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!kestrun::client::fuzzing::state_files_body({data, size})) std::abort();
  return 0;
}
