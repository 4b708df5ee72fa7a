// What every TLS client of the program trusts, shared by the ride
// transport and the HTTPS client: the built-in roots and the test file's.
#pragma once

#include <openssl/x509.h>

#include "kestrun/expected.hpp"
#include "kestrun/protocol/errors.hpp"

namespace kestrun::transport::detail {

// Adds the built-in roots and those of the test setting's file (read now)
// to `store`; an unreadable test file fails and adds nothing of its own.
expected<void, protocol::TransportError> add_trusted_roots(X509_STORE* store);

}  // namespace kestrun::transport::detail
