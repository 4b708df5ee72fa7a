// The application context: built-in configuration, package information and
// the resolved permissions around the caller's file table.
#include "kestrun/client/app/context.hpp"

#include <charconv>
#include <exception>
#include <optional>

#include "kestrun/client/app/origin.hpp"
#include "kestrun/client/app/plugins.hpp"
#include "kestrun/runtime/runtime.hpp"

namespace kestrun::client {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Gives nothing for empty text, a leading zero, a stray character or a value past 64 bits. "0" and
// "10" pass, "01" fails. The end pointer is compared because from_chars stops quietly at the first
// non-digit, so "1x" would otherwise read as 1.
std::optional<std::uint64_t> numeric_part(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Dot-separated identifiers; numeric ones without leading zeros when
// `numeric_rule` is set (pre-release), any when not (build metadata).
bool valid_identifiers(std::string_view text, bool numeric_rule) {
  std::size_t start = 0;
  while (true) {
    auto dot = text.find('.', start);
    auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Catches empty text, a doubled dot and a trailing dot: for "rc." the second pass starts at
    // the end of the text and finds an empty part.
    if (part.empty()) return false;
    bool all_digits = true;
    for (char c : part) {
      if (!is_identifier_char(c)) return false;
      all_digits = all_digits && is_digit(c);
    }
    // With the rule set "rc.01" fails, while "rc.0" and "rc.01a" pass, since the letter makes the
    // last part alphanumeric.
    if (numeric_rule && all_digits && part.size() > 1 && part.front() == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::vector<std::string> packaging_icons() {
  return {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
          "icons/icon.ico"};
}

}  // namespace

std::string SemVer::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::string VersionError::text() const {
  return "invalid version \"" + version + "\": " + reason;
}

// Peels the text from the right: build metadata, then pre-release, then the three numbers.
// "1.2.3-rc.1+b5" gives build "b5", pre "rc.1" and the core "1.2.3".
kestrun::expected<SemVer, VersionError> parse_semver(std::string_view text) {
  // Errors quote the whole input, not the piece being looked at, so the message shows what the
  // caller passed.
  auto fail = [text](std::string reason) {
    return kestrun::unexpected(VersionError{std::string(text), std::move(reason)});
  };
  SemVer version;
  std::string_view core = text;
  // The plus must be cut before the dash, because build metadata may itself hold a dash: in
  // "1.0.0+a-b" the dash belongs to the build, not to a pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    version.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (!valid_identifiers(version.build, false)) return fail("malformed build metadata");
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    version.pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (!valid_identifiers(version.pre, true)) return fail("malformed pre-release");
  }
  // Pointers in reading order let one loop fill the three fields.
  std::array<std::uint64_t*, 3> parts = {&version.major, &version.minor, &version.patch};
  std::size_t start = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto dot = core.find('.', start);
    bool last = i + 1 == parts.size();
    if (last != (dot == std::string_view::npos)) {
      return fail("expected three numbers: major.minor.patch");
    }
    auto part = core.substr(start, last ? std::string_view::npos : dot - start);
    auto number = numeric_part(part);
    if (!number) {
      std::string reason = "\"";
      reason.append(part);
      reason += "\" is not a number without leading zeros";
      return fail(std::move(reason));
    }
    *parts[i] = *number;
    // On the last pass dot is npos and this wraps to 0, which does no harm as the loop ends there.
    start = dot + 1;
  }
  return version;
}

std::string ContextError::text() const {
  switch (kind) {
    case Kind::BadVersion:
    case Kind::BadPubkey:
      return detail;
    case Kind::ThreadFailed:
      return "unable to create thread with 8MiB stack";
    case Kind::Panicked:
      // Leaves the switch for the shared return below, which puts the panic message after a fixed
      // prefix.
      break;
  }
  return "generated context panicked during creation: " + detail;
}

// Stops at the first failure, the public key before the version, and hands back no half-filled
// context.
kestrun::expected<AppContext, ContextError> generate_context(const FileTable& files) {
  AppContext context;
  AppConfig& config = context.config;
  config.product_name = std::string(product_name);
  config.identifier = std::string(app_identifier);
  config.windows = {WindowConfig{}};
  config.security.policy = release_policy();
  config.security.development_policy = development_policy();
  for (auto directive : modification_exclusions()) {
    config.security.modification_exclusions.emplace_back(directive);
  }
  config.development_url = std::string(development_server_url);
  config.frontend_dist = "web/dist";
  config.icons = packaging_icons();

  auto pubkey = encode_minisign_pubkey(built_minisign_pubkey_file());
  if (!pubkey) return kestrun::unexpected(ContextError{ContextError::Kind::BadPubkey, pubkey.error().text()});
  config.plugins = plugin_section(built_downloads_origin(), *pubkey);

  auto version = parse_semver(app_version_text);
  if (!version) {
    return kestrun::unexpected(ContextError{ContextError::Kind::BadVersion, version.error().text()});
  }
  context.package = PackageInfo{std::string(product_name), *version, "", "", "kestrun-client"};

  context.permissions = resolved_permissions();
  context.icon = window_icon();
  // Stored as a pointer, not a copy, so the caller's table must outlive the context.
  context.files = &files;
  return context;
}

// Runs generate_context on a thread given the stack size context_thread_stack and waits for it.
// The lambda captures locals by reference, which holds because the join comes before the return.
kestrun::expected<AppContext, ContextError> run_context_thread(const FileTable& files) {
  // The optional tells a thread that stored nothing from one that stored an error; the inner
  // expected carries generate_context's own outcome.
  std::optional<kestrun::expected<AppContext, ContextError>> result;
  auto thread = runtime::spawn_thread("create-context", context_thread_stack,
                                      [&] { result.emplace(generate_context(files)); });
  if (!thread) return kestrun::unexpected(ContextError{ContextError::Kind::ThreadFailed, thread.error().text()});
  auto joined = thread->join();
  if (!joined) {
    return kestrun::unexpected(ContextError{ContextError::Kind::Panicked, joined.error().message});
  }
  if (!result) return kestrun::unexpected(ContextError{ContextError::Kind::Panicked, "no context"});
  return std::move(*result);
}

}  // namespace kestrun::client
