// The test CA's trust, decided with GIO's TLS: the certificate is checked
// against a database of the CA file alone, never the system's store.
#include "kestrun/webshell/test_trust.hpp"

#include <gio/gio.h>

#include <memory>
#include <utility>

namespace kestrun::webshell {

namespace {

// A probe that hears nothing gives up rather than hold on to its socket.
constexpr guint kProbeTimeoutS = 10;

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Joins the phrases of the set bits in table order: a certificate that has expired and comes from
// another issuer gives "its issuer is not the test certificate authority, it has expired".
std::string flag_words(GTlsCertificateFlags flags) {
  static const std::pair<GTlsCertificateFlags, const char*> words[] = {
      {G_TLS_CERTIFICATE_UNKNOWN_CA, "its issuer is not the test certificate authority"},
      {G_TLS_CERTIFICATE_BAD_IDENTITY, "it does not name the host"},
      {G_TLS_CERTIFICATE_NOT_ACTIVATED, "it is not valid yet"},
      {G_TLS_CERTIFICATE_EXPIRED, "it has expired"},
      {G_TLS_CERTIFICATE_REVOKED, "it was revoked"},
      {G_TLS_CERTIFICATE_INSECURE, "its signature is insecure"},
      {G_TLS_CERTIFICATE_GENERIC_ERROR, "it could not be checked"},
  };
  std::string out;
  for (const auto& [flag, word] : words) {
    if ((flags & flag) == 0) continue;
    if (!out.empty()) out += ", ";
    out += word;
  }
  // Bits outside the table leave the string empty; the fallback keeps the caller's message from
  // ending at its colon.
  return out.empty() ? "it could not be checked" : out;
}

// Success needs a CA file with at least one certificate, a loopback host, and a verification that
// sets no flag. The host is tested before the file is opened, so a foreign host is refused
// whatever the file holds.
expected<void, std::string> check_certificate(std::optional<std::string_view> ca_file, std::string_view host,
                                              GTlsCertificate* certificate) {
  if (!ca_file || ca_file->empty()) return unexpected(std::string("no test certificate authority is set"));
  if (!is_loopback_host(host)) return unexpected(in_quotes(host) + " is not a loopback host");
  const std::string file(*ca_file);
  GError* error = nullptr;
  // GIO's file database takes a file without a certificate as an empty one.
  GList* anchors = g_tls_certificate_list_new_from_file(file.c_str(), &error);
  // A null list is also what a file without certificates yields, so the error decides here, not
  // the pointer.
  if (error != nullptr) {
    std::string why = "the test certificate authority " + file + " does not read: " + error->message;
    g_error_free(error);
    return unexpected(std::move(why));
  }
  const bool none = anchors == nullptr;
  g_list_free_full(anchors, g_object_unref);
  if (none) return unexpected("the test certificate authority " + file + " holds no certificate");
  GTlsDatabase* database = g_tls_file_database_new(file.c_str(), &error);
  if (database == nullptr) {
    std::string why = "the test certificate authority " + file + " does not read: " + error->message;
    g_error_free(error);
    return unexpected(std::move(why));
  }
  const std::string name(host);
  // The identity makes GIO compare the certificate's names with the host. Port 0 will do, since
  // nothing connects through it.
  GSocketConnectable* identity = g_network_address_new(name.c_str(), 0);
  const GTlsCertificateFlags flags =
      g_tls_database_verify_chain(database, certificate, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER, identity, nullptr,
                                  G_TLS_DATABASE_VERIFY_NONE, nullptr, &error);
  g_object_unref(identity);
  g_object_unref(database);
  // An error means the check did not complete, so it is reported ahead of the flags.
  if (error != nullptr) {
    std::string why = "the certificate of " + name + " could not be checked: " + error->message;
    g_error_free(error);
    return unexpected(std::move(why));
  }
  if (flags != 0) {
    return unexpected("the certificate of " + name + " does not verify against " + file + ": " + flag_words(flags));
  }
  return {};
}

// One probe's state, from the connect to its answer.
struct Probe {
  std::string host;
  std::string ca_file;
  TrustProbeDone done;
  // Holds one reference, taken in accept_signal and dropped by the destructor; null means no
  // certificate was seen. Pass a Probe by pointer, since a copy would drop the same reference
  // twice.
  GTlsCertificate* seen = nullptr;
  ~Probe() {
    if (seen != nullptr) g_object_unref(seen);
  }
};

// Keeps the first certificate offered, with a reference so that it outlives its connection.
// Answering FALSE fails the handshake, so even a probe that ends well goes through a failed
// connect; connected() therefore judges by the stored certificate and not by the connection.
gboolean accept_signal(GTlsConnection*, GTlsCertificate* peer, GTlsCertificateFlags, gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  if (probe->seen == nullptr) probe->seen = G_TLS_CERTIFICATE(g_object_ref(peer));
  // Only read here: the decision is the check's, after the handshake.
  return FALSE;
}

void event_signal(GSocketClient*, GSocketClientEvent event, GSocketConnectable*, GIOStream* connection,
                  gpointer data) {
  // The signal comes at several stages of connecting. At this one the TLS connection exists but
  // has not shaken hands, so the changes below still take effect.
  if (event != G_SOCKET_CLIENT_TLS_HANDSHAKING || connection == nullptr || !G_IS_TLS_CONNECTION(connection)) return;
  // Without a database every peer's certificate comes to accept-certificate,
  // so nothing the system's store holds is taken on its word.
  g_tls_connection_set_database(G_TLS_CONNECTION(connection), nullptr);
  g_signal_connect(connection, "accept-certificate", G_CALLBACK(accept_signal), data);
}

// Takes the probe back from the pending connect, so it is freed on each return, after its callback
// has run.
void connected(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Probe> probe(static_cast<Probe*>(data));
  GError* error = nullptr;
  GSocketConnection* connection = g_socket_client_connect_to_uri_finish(G_SOCKET_CLIENT(source), result, &error);
  if (connection != nullptr) {
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
    g_object_unref(connection);
  }
  // Copied before the error is cleared, and used only when no certificate was seen; the error from
  // accept_signal's own refusal is dropped.
  std::string why = error != nullptr ? error->message : "the handshake ended early";
  g_clear_error(&error);
  // The client's handler holds the raw probe pointer, so it is removed first; the unref then gives
  // up the reference probe_test_certificate created.
  g_signal_handlers_disconnect_by_data(source, probe.get());
  g_object_unref(source);
  if (probe->seen == nullptr) {
    probe->done(unexpected(probe->host + " showed no certificate: " + why));
    return;
  }
  auto checked = check_certificate(probe->ca_file, probe->host, probe->seen);
  if (!checked) {
    probe->done(unexpected(std::move(checked.error())));
    return;
  }
  gchar* pem = nullptr;
  g_object_get(probe->seen, "certificate-pem", &pem, nullptr);
  std::string leaf = pem != nullptr ? pem : "";
  g_free(pem);
  probe->done(TrustedCertificate{probe->host, std::move(leaf)});
}

}  // namespace

// Accepts "localhost" in exactly that spelling or a literal loopback address such as 127.0.0.1.
// Other names are refused without a lookup.
bool is_loopback_host(std::string_view host) {
  // An IPv6 host may come in URL brackets: "[::1]" has five characters and becomes "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") return true;
  const std::string text(host);
  GInetAddress* address = g_inet_address_new_from_string(text.c_str());
  if (address == nullptr) return false;
  const bool loopback = g_inet_address_get_is_loopback(address) != FALSE;
  g_object_unref(address);
  return loopback;
}

expected<void, std::string> check_test_certificate(std::optional<std::string_view> ca_file, std::string_view host,
                                                   std::string_view certificate_pem) {
  // Tested here too, so that an unset CA is reported before a certificate that does not parse.
  if (!ca_file || ca_file->empty()) return unexpected(std::string("no test certificate authority is set"));
  GError* error = nullptr;
  GTlsCertificate* certificate =
      g_tls_certificate_new_from_pem(certificate_pem.data(), static_cast<gssize>(certificate_pem.size()), &error);
  if (certificate == nullptr) {
    std::string why = "the certificate of " + std::string(host) + " does not read: " + error->message;
    g_error_free(error);
    return unexpected(std::move(why));
  }
  auto checked = check_certificate(ca_file, host, certificate);
  g_object_unref(certificate);
  return checked;
}

// The callback runs inside this call when the origin is refused, otherwise later from connected(),
// so callers must be ready for both.
void probe_test_certificate(std::string_view origin, std::string ca_file, TrustProbeDone done) {
  const std::string text(origin);
  GError* error = nullptr;
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &error);
  if (uri == nullptr || g_strcmp0(g_uri_get_scheme(uri), "https") != 0 || g_uri_get_host(uri) == nullptr) {
    if (error != nullptr) g_error_free(error);
    if (uri != nullptr) g_uri_unref(uri);
    done(unexpected(in_quotes(origin) + " is not an https origin"));
    return;
  }
  // The host is copied into the probe before the URI that owns it is released.
  auto* probe = new Probe{g_uri_get_host(uri), std::move(ca_file), std::move(done)};
  g_uri_unref(uri);
  if (!is_loopback_host(probe->host)) {
    // Not even asked: a certificate from elsewhere is never allowed.
    std::unique_ptr<Probe> gone(probe);
    gone->done(unexpected(in_quotes(gone->host) + " is not a loopback host"));
    return;
  }
  GSocketClient* client = g_socket_client_new();
  g_socket_client_set_tls(client, TRUE);
  g_socket_client_set_timeout(client, kProbeTimeoutS);
  g_signal_connect(client, "event", G_CALLBACK(event_signal), probe);
  // From here the pending connect owns the probe. Port 443 applies when the origin names none.
  g_socket_client_connect_to_uri_async(client, text.c_str(), 443, nullptr, connected, probe);
}

}  // namespace kestrun::webshell
