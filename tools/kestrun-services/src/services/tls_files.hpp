// The test CA and the server certificate for 127.0.0.1 and localhost,
// minted into the state folder at every start: no key outlives a run's
// folder, and none is ever checked in.
#pragma once

#include <filesystem>
#include <string>

#include "kestrun/expected.hpp"

namespace kestrun::services {

struct TlsFiles {
  std::filesystem::path ca;    // DIR/ca.pem: the root a client trusts
  std::filesystem::path cert;  // DIR/server.pem
  std::filesystem::path key;   // DIR/server.key, 0600
};

// Makes the folder when missing and replaces the three files.
expected<TlsFiles, std::string> mint_tls_files(const std::filesystem::path& dir);

}  // namespace kestrun::services
