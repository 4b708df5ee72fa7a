// The test CA and the server certificate for 127.0.0.1 and localhost,
// minted into the state folder at every start unless --keep keeps them:
// no key outlives a run's folder or the keep, and none is ever checked in.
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

// The same files kept in `kept` across starts: those an earlier start left
// there, or minted there now, copied into `dir`, so that a client trusting
// the earlier run's authority trusts this one too.
expected<TlsFiles, std::string> tls_files_kept_in(const std::filesystem::path& dir, const std::filesystem::path& kept);

}  // namespace kestrun::services
