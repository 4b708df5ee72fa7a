// libFuzzer entry: arbitrary bytes as a track report.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "footage_reports_body.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!kestrun::footage::fuzzing::track_report_body({data, size})) std::abort();
  return 0;
}
