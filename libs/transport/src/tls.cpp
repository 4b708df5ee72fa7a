/*
 * Sets up TLS client connections: trusted roots, server names, the TCP connection and the
 * handshake. A caller builds a context with tls_client_config and a checked name with
 * tls_server_name, opens a socket with connect_tls_stream, and hands all three to tls_handshake.
 * The roots are the built-in certificates plus those of an optional test file;
 * detail::add_trusted_roots puts them into a given store, so other code can use the same trust.
 * Connecting and the handshake each have their own time limit.
 */
#include "kestrun/transport/tls.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <asio/redirect_error.hpp>
#include <asio/ssl/error.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <vector>

#include "connect_steps.hpp"
#include "kestrun/runtime/file_io.hpp"
#include "kestrun/runtime/test_settings.hpp"
#include "trust_roots.hpp"

namespace kestrun::transport {

namespace {

using protocol::TransportError;

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Certificate = std::unique_ptr<X509, X509Free>;

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// Every certificate of a PEM text; empty when it holds none or any of it
// does not parse.
std::vector<Certificate> read_pem_certificates(std::string_view pem) {
  std::vector<Certificate> out;
  // BIO_new_mem_buf takes an int length, so a larger text cannot be passed on and counts as
  // holding no certificate. The BIO reads the caller's bytes in place.
  if (pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return out;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return out;
  for (;;) {
    Certificate cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) {
      // A null certificate means either the end of the text or a broken block, and only the error
      // queue tells which. After two good certificates, no further start line returns both, while
      // a damaged third returns none. The queue is cleared so that later OpenSSL calls do not meet
      // this old error.
      const unsigned long error = ERR_peek_last_error();
      const bool at_end = ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
      ERR_clear_error();
      if (!at_end) out.clear();
      return out;
    }
    out.push_back(std::move(cert));
  }
}

// The built-in roots, parsed once and shared by every configuration.
const std::vector<Certificate>& builtin_roots() {
  // Initialisation of a local static runs once even with concurrent first callers, and the list is
  // only read afterwards.
  static const std::vector<Certificate> roots = [] {
    std::vector<Certificate> parsed;
    for (std::string_view pem : builtin_root_certificates()) {
      auto certs = read_pem_certificates(pem);
      for (auto& cert : certs) parsed.push_back(std::move(cert));
    }
    return parsed;
  }();
  return roots;
}

expected<std::string, TransportError> read_file(const std::string& path) {
  // Takes a system error number and names both the setting and the path, so the user can see which
  // file to correct.
  const auto fail = [&path](int code) {
    const std::error_code error(code, std::system_category());
    return unexpected(TransportError::io(
        error, fmt::format("cannot read {} {}: {}", TEST_CA_FILE_VARIABLE, path, error.message())));
  };
  auto fd = runtime::open_read(path.c_str());
  if (!fd) return fail(fd.error().value());
  auto text = runtime::read_whole(fd->get());
  if (!text) return fail(text.error().value());
  return std::move(*text);
}

// The certificates of the test setting's file, or none when it is unset.
expected<std::vector<Certificate>, TransportError> test_roots() {
  const char* value = runtime::test_setting(TEST_CA_FILE_VARIABLE);
  // An empty value counts as unset, and an empty list is a success here.
  if (value == nullptr || *value == '\0') return std::vector<Certificate>{};
  const std::string path(value);
  auto text = read_file(path);
  if (!text) return unexpected(text.error());
  auto certs = read_pem_certificates(*text);
  // A file that was named but yields nothing is an error; going on without it would only show up
  // later as a puzzling verification failure.
  if (certs.empty()) {
    return unexpected(TransportError::io(make_error_code(std::errc::invalid_argument),
                                         fmt::format("{} {} holds no readable PEM certificate",
                                                     TEST_CA_FILE_VARIABLE, path)));
  }
  return certs;
}

bool is_ip_literal(const std::string& text) {
  std::array<unsigned char, 16> bytes{};
  return ::inet_pton(AF_INET, text.c_str(), bytes.data()) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1;
}

// Labels of letters, digits, '_' and inner '-', 1 to 63 bytes each, at most
// 253 in all, the last not all digits.
bool is_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  // Tracks the current label and restarts at each dot, so at the end it describes the last label:
  // "1.a" passes, "a.1" does not.
  bool all_digits = true;
  std::size_t label = 0;
  char previous = '.';
  for (char c : name) {
    if (c == '.') {
      // Refuses an empty label, as in ".a" or "a..b", and one that ends in '-', as in "a-.b".
      if (label == 0 || previous == '-') return false;
      label = 0;
      all_digits = true;
    } else {
      const bool digit = c >= '0' && c <= '9';
      const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
      if (!digit && !letter && c != '-') return false;
      if (c == '-' && label == 0) return false;
      if (++label > 63) return false;
      all_digits = all_digits && digit;
    }
    previous = c;
  }
  // The last label has no dot after it, so its checks are made here. A trailing dot leaves label
  // at 0 and fails, which is why tls_server_name removes one first.
  return label > 0 && previous != '-' && !all_digits;
}

asio::awaitable<expected<asio::ip::tcp::socket, TransportError>> resolve_and_connect(std::string host,
                                                                                    std::uint16_t port,
                                                                                    Resolver& resolver) {
  auto addresses = co_await resolver.resolve(host, port);
  if (!addresses) co_return unexpected(TransportError::io(addresses.error()));
  if (addresses->empty()) {
    co_return unexpected(
        TransportError::io(make_error_code(std::errc::invalid_argument), "could not resolve to any address"));
  }
  std::error_code last;
  // Addresses are tried one after another in the resolver's order, and the first connection wins.
  // If none succeeds, the error of the last attempt is reported.
  for (const auto& endpoint : *addresses) {
    auto socket = co_await detail::open_tcp(endpoint);
    if (socket) co_return std::move(*socket);
    last = socket.error();
    if (last == asio::error::operation_aborted) break;
  }
  co_return unexpected(TransportError::io(last));
}

asio::awaitable<std::error_code> handshake(TlsStream& tls) {
  std::error_code error;
  co_await tls.stream().async_handshake(asio::ssl::stream_base::client,
                                        asio::redirect_error(asio::use_awaitable, error));
  co_return error;
}

// Must run while the SSL object is still alive, because the certificate verdict is read from it.
TransportError handshake_error(std::error_code error, SSL* ssl) {
  if (error == asio::error::eof || error == asio::ssl::error::stream_truncated) {
    return TransportError::io(error, "tls handshake eof");
  }
  if (error.category() == asio::error::get_ssl_category()) {
    const long verdict = SSL_get_verify_result(ssl);
    // OpenSSL's message says only that verification failed; the verdict adds the reason, such as
    // an expired certificate.
    if (verdict != X509_V_OK) {
      return TransportError::io(error, fmt::format("{}: {}", error.message(), X509_verify_cert_error_string(verdict)));
    }
  }
  return TransportError::io(detail::system_code(error));
}

}  // namespace

namespace detail {

expected<void, TransportError> add_trusted_roots(X509_STORE* store) {
  // The test file is read before the store is touched, so a failure leaves the store as it was.
  auto extra = test_roots();
  if (!extra) return unexpected(extra.error());
  // The store takes its own reference to each certificate, so the shared list keeps its own and
  // extra can be released on return.
  for (const auto& root : builtin_roots()) X509_STORE_add_cert(store, root.get());
  for (const auto& root : *extra) X509_STORE_add_cert(store, root.get());
  return {};
}

}  // namespace detail

expected<std::shared_ptr<asio::ssl::context>, TransportError> tls_client_config() {
  auto config = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* raw = config->native_handle();
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  // The store is borrowed from the context, which frees it, so nothing is released here on
  // failure.
  if (auto added = detail::add_trusted_roots(SSL_CTX_get_cert_store(raw)); !added) {
    return unexpected(added.error());
  }
  config->set_verify_mode(asio::ssl::verify_peer);
  return config;
}

expected<TlsServerName, TransportError> tls_server_name(std::string_view host) {
  const std::string text(host);
  if (is_ip_literal(text)) return TlsServerName{TlsServerName::Kind::Ip, text};
  std::string_view name = host;
  // A fully qualified "example.com." is kept as "example.com"; only one dot is removed, so
  // "example.com.." is still refused.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (!is_dns_name(name)) {
    return unexpected(TransportError::io(make_error_code(std::errc::invalid_argument),
                                         fmt::format("{} is not a valid server name", host)));
  }
  return TlsServerName{TlsServerName::Kind::Dns, std::string(name)};
}

asio::awaitable<expected<asio::ip::tcp::socket, TransportError>> connect_tls_stream(
    std::string host, std::uint16_t port, runtime::Duration limit, runtime::Clock& clock, Resolver& resolver) {
  // One limit covers the lookup and all connection attempts together, so a slow first address
  // leaves less time for the rest.
  auto out = co_await clock.timeout(limit, resolve_and_connect(std::move(host), port, resolver));
  if (!out) co_return unexpected(detail::timed_out("connecting", limit));
  co_return std::move(*out);
}

asio::awaitable<expected<std::unique_ptr<TlsStream>, TransportError>> tls_handshake(
    std::shared_ptr<asio::ssl::context> config, TlsServerName name, asio::ip::tcp::socket socket,
    runtime::Duration limit, runtime::Clock& clock) {
  auto tls = std::make_unique<TlsStream>(std::move(config), std::move(socket));
  // Borrowed from tls, which stays in this frame until the handshake is over.
  SSL* ssl = tls->stream().native_handle();
  // A DNS name is both sent to the server as SNI and set as the name that the certificate must
  // match. An IP address is only matched against the certificate, since SNI does not carry
  // addresses.
  const bool named = name.kind == TlsServerName::Kind::Dns
                         ? SSL_set_tlsext_host_name(ssl, name.text.c_str()) == 1 &&
                               SSL_set1_host(ssl, name.text.c_str()) == 1
                         : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.text.c_str()) == 1;
  if (!named) {
    ERR_clear_error();
    co_return unexpected(TransportError::io(make_error_code(std::errc::invalid_argument),
                                            fmt::format("{} is not a valid server name", name.text)));
  }
  // A wildcard must stand for a whole label: "*.example.com" can match, "w*.example.com" cannot.
  // Like the name, this has to be set before the handshake checks the certificate.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);

  auto out = co_await clock.timeout(limit, handshake(*tls));
  if (!out) co_return unexpected(detail::timed_out("the TLS handshake", limit));
  // Here the inner value is an error code, which tests true when the handshake failed.
  if (*out) co_return unexpected(handshake_error(*out, ssl));
  co_return std::move(tls);
}

}  // namespace kestrun::transport
