/*
 * Builds a certificate authority in memory with OpenSSL and issues server certificates signed by
 * it. The constructor makes a root that signs itself; issue makes a new key for each certificate,
 * names the root as issuer and signs with the root's key. Results leave as PEM text, and only an
 * issued certificate comes with its private key.
 */
#include "kestrun/testing/test_ca.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <stdexcept>

namespace kestrun::testing {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Lets write fill a memory BIO. The BIO owns the bytes, so they are copied out before it is freed.
template <class Write>
std::string pem_text(Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

std::string pem_of(X509* cert) {
  return pem_text([&](BIO* bio) { PEM_write_bio_X509(bio, cert); });
}

std::string pem_of(EVP_PKEY* key) {
  return pem_text([&](BIO* bio) { PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) throw std::runtime_error("could not make a test key");
  return key;
}

// Serials differ across every certificate of the process.
Cert new_certificate(const std::string& name, EVP_PKEY* key) {
  static std::atomic<long> serial{1};
  Cert cert(X509_new());
  // Version numbers count from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Starting an hour back tolerates a clock that runs behind; the end is 86400 seconds, one day,
  // from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_pubkey(cert.get(), key);
  return cert;
}

// The context supplies the certificates from which "hash" and "keyid" values are worked out, so
// the subject's public key must be set before this is called. X509_add_ext adds a copy, which is
// why the extension is freed here.
void extend(X509* issuer, X509* cert, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (extension == nullptr) throw std::runtime_error("bad test certificate extension " + value);
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

}  // namespace

struct TestCa::Root {
  Key key;
  Cert cert;
};

TestCa::TestCa(const std::string& name) : root_(std::make_unique<Root>()) {
  root_->key = new_key();
  root_->cert = new_certificate(name, root_->key.get());
  X509* cert = root_->cert.get();
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  extend(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  extend(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // issue depends on this identifier: its keyid:always copies it from the root and fails if there
  // is none.
  extend(cert, cert, NID_subject_key_identifier, "hash");
  // The signature covers the names, dates and extensions, so signing has to come last.
  X509_sign(cert, root_->key.get(), EVP_sha256());
}

// Defaulted here because destroying or moving root_ needs the complete Root.
TestCa::~TestCa() = default;
TestCa::TestCa(TestCa&&) noexcept = default;
TestCa& TestCa::operator=(TestCa&&) noexcept = default;

std::string TestCa::pem() const { return pem_of(root_->cert.get()); }

// OpenSSL looks up certificates in a CA folder by file names made from this hash.
unsigned long TestCa::subject_hash() const { return X509_subject_name_hash(root_->cert.get()); }

Issued TestCa::issue(const std::string& alt_names) const {
  Key key = new_key();
  Cert cert = new_certificate("ride server", key.get());
  X509* root = root_->cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(root));
  extend(root, cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  extend(root, cert.get(), NID_ext_key_usage, "serverAuth");
  // alt_names is in OpenSSL's own syntax, such as DNS:localhost; text it cannot parse makes extend
  // throw.
  extend(root, cert.get(), NID_subject_alt_name, alt_names);
  extend(root, cert.get(), NID_authority_key_identifier, "keyid:always");
  X509_sign(cert.get(), root_->key.get(), EVP_sha256());
  return {pem_of(cert.get()), pem_of(key.get())};
}

}  // namespace kestrun::testing
