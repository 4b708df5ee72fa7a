// The web view's trust of the tests' certificate authority: the decision on
// certificates made here by a CA of the test's own and by another.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gio/gio.h>

#include <optional>
#include <string>

#include "kestrun/webshell/test_trust.hpp"
#include "trust_fixture.hpp"

namespace kestrun::webshell {
namespace {

using ::testing::HasSubstr;

// Each row goes through check_test_certificate with its own authority file, host and certificate.
// A row without a refusal text must be allowed, and the others must fail with a message containing
// that text, so a refusal for the wrong reason fails the test too.
TEST(TestTrust, OnlyALoopbackCertificateOfTheNamedAuthorityIsAllowed) {
  const TrustAuthorities& a = authorities();
  // This path is never written, so it stands for a file that cannot be read, while garbage.pem
  // exists but holds no certificate. The two must give different messages.
  const std::string missing = (a.folder / "gone.pem").string();
  const std::string garbage = a.folder.write("garbage.pem", "not a certificate\n").string();
  struct Case {
    const char* what;
    std::optional<std::string> ca_file;
    std::string host;
    std::string pem;
    std::optional<std::string> refusal;  // a part of the reason; none: allowed
  };
  const Case cases[] = {
      {"ours, on 127.0.0.1", a.ca_file, "127.0.0.1", a.loopback.certificate, std::nullopt},
      {"ours, on localhost", a.ca_file, "localhost", a.loopback.certificate, std::nullopt},
      {"another authority's", a.ca_file, "127.0.0.1", a.stranger.certificate,
       "does not verify against " + a.ca_file + ": its issuer is not the test certificate authority"},
      {"no setting", std::nullopt, "127.0.0.1", a.loopback.certificate, "no test certificate authority is set"},
      {"an empty setting", std::string(), "127.0.0.1", a.loopback.certificate, "no test certificate authority is set"},
      {"ours, but not on loopback", a.ca_file, "video.test", a.named.certificate, "\"video.test\" is not a loopback host"},
      {"ours, for another host", a.ca_file, "::1", a.loopback.certificate, "it does not name the host"},
      {"a setting naming no file", missing, "127.0.0.1", a.loopback.certificate,
       "the test certificate authority " + missing + " does not read"},
      {"a setting naming no certificate", garbage, "127.0.0.1", a.loopback.certificate,
       "the test certificate authority " + garbage + " holds no certificate"},
      {"a certificate that does not read", a.ca_file, "127.0.0.1", "-----BEGIN CERTIFICATE-----\nAAAA\n",
       "the certificate of 127.0.0.1 does not read"},
  };
  for (const Case& c : cases) {
    const auto checked = check_test_certificate(c.ca_file, c.host, c.pem);
    if (!c.refusal) {
      EXPECT_TRUE(checked.has_value()) << c.what << ": " << checked.error();
    } else {
      // An assertion rather than an expectation, because the next line reads error(), which needs
      // a refusal to be there. A failure here ends the test, and later rows do not run.
      ASSERT_FALSE(checked.has_value()) << c.what;
      EXPECT_THAT(checked.error(), HasSubstr(*c.refusal)) << c.what;
    }
  }
}

TEST(TestTrust, LoopbackHosts) {
  for (const char* host : {"127.0.0.1", "127.3.2.1", "::1", "[::1]", "localhost"}) {
    EXPECT_TRUE(is_loopback_host(host)) << host;
  }
  // Near misses: ::2 is one digit from ::1, and localhost.example would pass a check that compared
  // only the beginning of the name.
  for (const char* host : {"192.168.1.2", "10.0.0.1", "::2", "video.test", "localhost.example", "", "[]"}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
}

}  // namespace
}  // namespace kestrun::webshell
