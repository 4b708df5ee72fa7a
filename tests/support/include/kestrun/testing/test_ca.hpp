// A certificate authority of the test's own: a self-signed root and the
// server certificates it issues, as PEM text, for TLS peers on loopback.
#pragma once

#include <memory>
#include <string>

namespace kestrun::testing {

// A server certificate and its key, as PEM.
struct Issued {
  std::string certificate;
  std::string key;
};

class TestCa {
 public:
  explicit TestCa(const std::string& name);
  ~TestCa();
  TestCa(TestCa&&) noexcept;
  TestCa& operator=(TestCa&&) noexcept;

  // The root certificate.
  std::string pem() const;
  // The root's subject-name hash, as a hashed certificate folder names it ("%08lx.0").
  unsigned long subject_hash() const;

  // A server certificate for `alt_names` ("DNS:ride.test,IP:127.0.0.1").
  Issued issue(const std::string& alt_names) const;

 private:
  struct Root;
  std::unique_ptr<Root> root_;
};

}  // namespace kestrun::testing
