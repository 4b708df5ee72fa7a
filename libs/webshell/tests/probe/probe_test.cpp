// The probe that reads a loopback TLS peer's certificate before the web view
// trusts it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gio/gio.h>

#include <optional>
#include <string>

#include "../trust_fixture.hpp"
#include "kestrun/webshell/test_trust.hpp"

// GIO's TLS module, loaded by dlopen and first used on GIO's worker threads,
// leaves thread storage the leak checker can't walk at exit (it crashes
// there), so this program runs without it; the certificate checks stay in
// webshell_tests, leak-checked.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace kestrun::webshell {
namespace {

using kestrun::testing::Issued;
using ::testing::HasSubstr;

// A TLS peer on 127.0.0.1 showing `issued`, served from this thread's main
// context while the probe runs.
class LoopbackPeer {
 public:
  explicit LoopbackPeer(const Issued& issued) {
    const std::string both = issued.certificate + issued.key;
    certificate_ = g_tls_certificate_new_from_pem(both.c_str(), -1, nullptr);
    service_ = g_socket_service_new();
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
    GSocketAddress* bound = nullptr;
    g_socket_listener_add_address(G_SOCKET_LISTENER(service_), address, G_SOCKET_TYPE_STREAM,
                                  G_SOCKET_PROTOCOL_TCP, nullptr, &bound, nullptr);
    port_ = bound != nullptr ? g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound)) : 0;
    if (bound != nullptr) g_object_unref(bound);
    g_object_unref(address);
    g_object_unref(loopback);
    g_signal_connect(service_, "incoming", G_CALLBACK(incoming), this);
    g_socket_service_start(service_);
  }
  ~LoopbackPeer() {
    g_socket_service_stop(service_);
    g_socket_listener_close(G_SOCKET_LISTENER(service_));
    g_object_unref(service_);
    if (certificate_ != nullptr) g_object_unref(certificate_);
  }
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }

 private:
  static gboolean incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
    auto* peer = static_cast<LoopbackPeer*>(data);
    ++peer->connections_;
    GIOStream* tls = g_tls_server_connection_new(G_IO_STREAM(connection), peer->certificate_, nullptr);
    if (tls == nullptr) return TRUE;
    // The probe ends the handshake once it has the certificate.
    g_tls_connection_handshake_async(
        G_TLS_CONNECTION(tls), G_PRIORITY_DEFAULT, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
          g_tls_connection_handshake_finish(G_TLS_CONNECTION(source), result, nullptr);
          g_object_unref(source);
        },
        nullptr);
    return TRUE;
  }

  GTlsCertificate* certificate_ = nullptr;
  GSocketService* service_ = nullptr;
  guint16 port_ = 0;
  int connections_ = 0;
};

// Runs the probe to its answer on this thread's main context.
expected<TrustedCertificate, std::string> probe(const std::string& origin, const std::string& ca_file) {
  std::optional<expected<TrustedCertificate, std::string>> answer;
  probe_test_certificate(origin, ca_file, [&answer](expected<TrustedCertificate, std::string> got) {
    answer = std::move(got);
  });
  const gint64 until = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
  while (!answer && g_get_monotonic_time() < until) g_main_context_iteration(nullptr, TRUE);
  if (!answer) return unexpected(std::string("the probe did not answer"));
  return std::move(*answer);
}

TEST(TestTrust, TheProbeReadsTheLoopbackPeersCertificateAndChecksIt) {
  const TrustAuthorities& a = authorities();
  {
    LoopbackPeer peer(a.loopback);
    const auto probed = probe(peer.origin(), a.ca_file);
    ASSERT_TRUE(probed.has_value()) << probed.error();
    EXPECT_EQ(probed->host, "127.0.0.1");
    // The leaf as the peer showed it, which is what WebKit compares.
    GTlsCertificate* got = g_tls_certificate_new_from_pem(probed->pem.c_str(), -1, nullptr);
    GTlsCertificate* shown = g_tls_certificate_new_from_pem(a.loopback.certificate.c_str(), -1, nullptr);
    ASSERT_NE(got, nullptr);
    EXPECT_TRUE(g_tls_certificate_is_same(got, shown));
    g_object_unref(got);
    g_object_unref(shown);
  }
  {
    LoopbackPeer peer(a.stranger);
    const auto probed = probe(peer.origin(), a.ca_file);
    ASSERT_FALSE(probed.has_value());
    EXPECT_THAT(probed.error(), HasSubstr("its issuer is not the test certificate authority"));
  }
}

TEST(TestTrust, TheProbeRefusesOriginsThatAreNotLoopbackHttps) {
  const TrustAuthorities& a = authorities();
  LoopbackPeer peer(a.loopback);
  const std::string plain = "http" + peer.origin().substr(5);
  EXPECT_EQ(probe(plain, a.ca_file).error(), "\"" + plain + "\" is not an https origin");
  EXPECT_EQ(probe("not an origin", a.ca_file).error(), "\"not an origin\" is not an https origin");
  // Refused before any connection is made.
  EXPECT_EQ(probe("https://video.test:8443", a.ca_file).error(), "\"video.test\" is not a loopback host");
  // Nothing listening: the reason says so, and nothing is allowed.
  const auto closed = probe("https://127.0.0.1:1", a.ca_file);
  ASSERT_FALSE(closed.has_value());
  EXPECT_THAT(closed.error(), HasSubstr("127.0.0.1 showed no certificate"));
  EXPECT_EQ(peer.connections(), 0);
}

}  // namespace
}  // namespace kestrun::webshell
