#include "kestrun/testing/file_access.hpp"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <stdexcept>

namespace kestrun::testing {

namespace {

// Capabilities are per thread: capset with pid 0 changes only this one.
void get(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  if (::syscall(SYS_capget, &header, data) != 0) throw std::runtime_error("capget failed");
}
void set(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  if (::syscall(SYS_capset, &header, data) != 0) throw std::runtime_error("capset failed");
}

}  // namespace

WithoutFileOverride::WithoutFileOverride() {
  __user_cap_data_struct data[2]{};
  get(data);
  effective_[0] = data[0].effective;
  effective_[1] = data[1].effective;
  data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
  set(data);
}

WithoutFileOverride::~WithoutFileOverride() {
  __user_cap_data_struct data[2]{};
  try {
    get(data);
    data[0].effective = effective_[0];
    data[1].effective = effective_[1];
    set(data);
  } catch (const std::exception&) {
    // The thread keeps the smaller set; nothing else depends on it.
  }
}

}  // namespace kestrun::testing
