// Two certificate authorities and what they issued, for the trust tests.
#pragma once

#include <string>

#include "kestrun/testing/temp_dir.hpp"
#include "kestrun/testing/test_ca.hpp"

namespace kestrun::webshell {

// Made once per test program: key generation is slow.
struct TrustAuthorities {
  kestrun::testing::TempDir folder{"kestrun-trust"};
  kestrun::testing::TestCa ours{"Kestrun Test CA"};
  kestrun::testing::TestCa other{"Somebody Else's CA"};
  kestrun::testing::Issued loopback = ours.issue("IP:127.0.0.1,DNS:localhost");
  kestrun::testing::Issued named = ours.issue("DNS:video.test");
  kestrun::testing::Issued stranger = other.issue("IP:127.0.0.1");
  std::string ca_file = folder.write("ca.pem", ours.pem()).string();
};

inline const TrustAuthorities& authorities() {
  static const TrustAuthorities made;
  return made;
}

}  // namespace kestrun::webshell
