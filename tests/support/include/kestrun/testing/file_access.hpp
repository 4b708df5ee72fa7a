// For tests of refused writes that may run as root: while alive, the calling
// thread loses the capabilities that pass over file permissions, so a
// read-only folder refuses it as it refuses anyone else.
#pragma once

namespace kestrun::testing {

class WithoutFileOverride {
 public:
  WithoutFileOverride();
  ~WithoutFileOverride();
  WithoutFileOverride(const WithoutFileOverride&) = delete;
  WithoutFileOverride& operator=(const WithoutFileOverride&) = delete;

 private:
  unsigned effective_[2]{};
};

}  // namespace kestrun::testing
