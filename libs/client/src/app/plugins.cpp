// The updater's section of the shell's plugin settings.
#include "kestrun/client/app/plugins.hpp"
#include "kestrun/wire/digest.hpp"

#include <openssl/evp.h>

#include <optional>
#include <vector>

#include "client_build_settings.hpp"

namespace kestrun::client {

namespace {

// The decoded bytes of a Base64 line, or none when it is not Base64.
std::optional<std::string> unbase64(std::string_view text) {
  // Base64 comes in groups of four characters, padding included. Empty text is refused too.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  for (char c : text) {
    // Checked beforehand because EVP_DecodeBlock itself skips white space around the text.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/' || c == '=';
    if (!ok) return std::nullopt;
  }
  // Four characters give three bytes, so the 56 characters of a 42-byte key need 56 / 4 * 3 = 42.
  std::vector<unsigned char> out(text.size() / 4 * 3);
  int written = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (written < 0) return std::nullopt;
  std::size_t size = static_cast<std::size_t>(written);
  // DecodeBlock counts padding as zero bytes.
  if (text.ends_with("==")) {
    // For "QQ==" the call reports 3 bytes, of which only the first is data.
    size -= 2;
  } else if (text.ends_with('=')) {
    size -= 1;
  }
  return std::string(reinterpret_cast<const char*>(out.data()), size);
}

}  // namespace

// The double-braced names go out literally; nothing here fills them in. The path brings its own
// slash, so the origin should not end with one.
std::string update_endpoint(std::string_view downloads_origin) {
  return std::string(downloads_origin) +
         "/updates/latest.json?from={{current_version}}&target={{target}}&arch={{arch}}";
}

std::string PubkeyError::text() const { return "invalid updater public key: " + reason; }

// Checks the two lines of the key file, then encodes the whole file as given, comment line
// included, and not just the key. A failure says which check did not hold.
kestrun::expected<std::string, PubkeyError> encode_minisign_pubkey(std::string_view key_file) {
  auto fail = [](std::string reason) { return kestrun::unexpected(PubkeyError{std::move(reason)}); };
  auto newline = key_file.find('\n');
  if (newline == std::string_view::npos) return fail("expected a comment line and a key line");
  auto comment = key_file.substr(0, newline);
  auto key = key_file.substr(newline + 1);
  // Only one final newline is dropped. A second one is still there for the check below and counts
  // as more than two lines.
  if (key.ends_with('\n')) key.remove_suffix(1);
  if (!comment.starts_with("untrusted comment: ")) {
    return fail("the first line is not an \"untrusted comment:\" line");
  }
  if (key.find('\n') != std::string_view::npos) return fail("more than two lines");
  auto decoded = unbase64(key);
  // Signature algorithm "Ed", an 8-byte key id and the 32-byte key.
  if (!decoded || decoded->size() != 42 || decoded->substr(0, 2) != "Ed") {
    return fail("the second line is not a minisign Ed25519 public key");
  }
  return wire::base64(key_file);
}

// Builds {"updater": {"endpoints": [...], "pubkey": ..., "windows": {"installMode": "passive"}}}.
// The key is put in as given, without a check. Each inner object is filled before it is moved into
// its parent.
wire::Value plugin_section(std::string_view downloads_origin, std::string_view pubkey) {
  wire::Value updater = wire::Value::object();
  updater.insert("endpoints", wire::Value::array({wire::Value(update_endpoint(downloads_origin))}));
  updater.insert("pubkey", wire::Value(pubkey));
  wire::Value windows = wire::Value::object();
  windows.insert("installMode", "passive");
  updater.insert("windows", std::move(windows));
  wire::Value section = wire::Value::object();
  section.insert("updater", std::move(updater));
  return section;
}

std::string_view built_downloads_origin() { return build_settings::downloads_origin; }
std::string_view built_minisign_pubkey_file() { return build_settings::minisign_pubkey_file; }

}  // namespace kestrun::client
