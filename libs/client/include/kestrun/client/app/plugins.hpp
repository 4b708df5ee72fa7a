// The window shell's plugin section: the updater's endpoint, signature key
// and Windows install mode, as one JSON object.
#pragma once

#include <string>
#include <string_view>

#include "kestrun/expected.hpp"
#include "kestrun/wire/value.hpp"

namespace kestrun::client {

// The manifest address template: the downloads origin followed by
// "/updates/latest.json?from={{current_version}}&target={{target}}&arch={{arch}}".
std::string update_endpoint(std::string_view downloads_origin);

// A minisign public key file that is not of the expected form.
struct PubkeyError {
  std::string reason;
  std::string text() const;  // "invalid updater public key: …"
};

// The `pubkey` text: the standard Base64 of a minisign public key file (its
// comment line and its key line).
kestrun::expected<std::string, PubkeyError> encode_minisign_pubkey(std::string_view key_file);

// {"updater": {"endpoints": [template], "pubkey": key, "windows":
// {"installMode": "passive"}}}; `pubkey` as encode_minisign_pubkey gives it.
wire::Value plugin_section(std::string_view downloads_origin, std::string_view pubkey);

// The build's own settings (the downloads origin and key file chosen when
// the program was configured).
std::string_view built_downloads_origin();
std::string_view built_minisign_pubkey_file();

}  // namespace kestrun::client
