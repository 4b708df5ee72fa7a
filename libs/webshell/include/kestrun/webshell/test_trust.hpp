// The web view's trust of the tests' own certificate authority: with the
// test setting, a loopback peer's certificate is allowed for its host once
// it verifies against the named CA file; without it nothing ever is.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/expected.hpp"

namespace kestrun::webshell {

// The CA file and the origins ("https://127.0.0.1:P") whose certificates
// the shell reads at start and allows when they verify.
struct TestTrust {
  std::string ca_file;
  std::vector<std::string> origins;
};

// 127.0.0.0/8, ::1 and "localhost".
bool is_loopback_host(std::string_view host);

// Whether the certificate `host` showed (PEM, the leaf first, its issuers
// after it) may be allowed: nothing when it may, else why not. It may only
// with a CA file named, on a loopback host, and when its chain verifies
// against that file alone for `host`.
expected<void, std::string> check_test_certificate(std::optional<std::string_view> ca_file, std::string_view host,
                                                   std::string_view certificate_pem);

// A certificate that may be allowed for its host: the leaf, as PEM.
struct TrustedCertificate {
  std::string host;
  std::string pem;
};

// Connects to `origin`, reads the certificate its peer shows and decides on
// it as above; `done` gets it when it may be allowed, else why not.
// Asynchronous on the thread's default main context, which must run.
using TrustProbeDone = std::function<void(expected<TrustedCertificate, std::string>)>;
void probe_test_certificate(std::string_view origin, std::string ca_file, TrustProbeDone done);

}  // namespace kestrun::webshell
