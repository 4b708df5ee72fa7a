// Policies, script digests and the header text of an HTML page.
#include "kestrun/client/app/csp.hpp"
#include "kestrun/wire/digest.hpp"


#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

namespace kestrun::client {

namespace {

// The asset scheme: stills, playlists and ranged reads of local files. No
// plain-HTTP origin: WebKitGTK would reach http://asset.localhost and
// http://ipc.localhost on loopback port 80, where any local service could
// answer; the page's files come through asset: and its commands through the
// script message channel.
constexpr std::string_view kReleaseConnect = "'self' ipc: blob: data: asset:";

Policy common_policy(std::string_view connect_src) {
  return Policy{
      {"base-uri", "'none'"},
      {"connect-src", std::string(connect_src)},
      {"default-src", "'self'"},
      {"font-src", "'self' data:"},
      {"form-action", "'none'"},
      {"frame-ancestors", "'none'"},
      {"img-src", "'self' data: blob: asset:"},
      {"media-src", "'self' blob: asset:"},
      {"object-src", "'none'"},
      {"script-src", "'self'"},
      {"style-src", "'self' 'unsafe-inline'"},
      {"worker-src", "'self' blob:"},
  };
}

constexpr std::array<std::string_view, 1> kExclusions = {"style-src"};

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool starts_with_nocase(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(text[at + i]) != word[i]) return false;
  }
  return true;
}

bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Where "<script" or "</script" ends a tag name: a space, "/" or ">".
bool ends_tag_name(std::string_view text, std::size_t at) {
  return at == text.size() || is_html_space(text[at]) || text[at] == '/' || text[at] == '>';
}

// Reads the attributes of a start tag from `at` (just after the name) up to
// and past its ">". Tells whether one of them is named src.
std::optional<std::size_t> skip_start_tag(std::string_view html, std::size_t at, bool& has_src) {
  has_src = false;
  std::size_t i = at;
  while (i < html.size()) {
    while (i < html.size() && (is_html_space(html[i]) || html[i] == '/')) ++i;
    if (i >= html.size()) return std::nullopt;
    if (html[i] == '>') return i + 1;
    std::size_t name_start = i;
    while (i < html.size() && !is_html_space(html[i]) && html[i] != '/' && html[i] != '>' &&
           html[i] != '=') {
      ++i;
    }
    std::string name;
    for (std::size_t k = name_start; k < i; ++k) name += lower(html[k]);
    if (name == "src") has_src = true;
    while (i < html.size() && is_html_space(html[i])) ++i;
    if (i < html.size() && html[i] == '=') {
      ++i;
      while (i < html.size() && is_html_space(html[i])) ++i;
      if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
        char quote = html[i];
        auto close = html.find(quote, i + 1);
        if (close == std::string_view::npos) return std::nullopt;
        i = close + 1;
      } else {
        while (i < html.size() && !is_html_space(html[i]) && html[i] != '>') ++i;
      }
    }
  }
  return std::nullopt;
}

// The parser turns CR LF and lone CR into LF before a script sees its text,
// and the browser hashes that text.
std::string normalize_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool has_source(std::string_view sources, std::string_view source) {
  std::size_t start = 0;
  while (start < sources.size()) {
    auto end = sources.find(' ', start);
    if (end == std::string_view::npos) end = sources.size();
    if (sources.substr(start, end - start) == source) return true;
    start = end + 1;
  }
  return false;
}

// Files of equal bytes share a digest; each source is written once.
void append_sources(std::string& sources, std::span<const std::string_view> extra) {
  for (auto source : extra) {
    if (has_source(sources, source)) continue;
    if (!sources.empty()) sources += ' ';
    sources += source;
  }
}

}  // namespace

Policy release_policy() { return common_policy(kReleaseConnect); }

Policy development_policy() {
  return common_policy(std::string(kReleaseConnect) + " ws://localhost:5173");
}

std::span<const std::string_view> modification_exclusions() { return kExclusions; }

std::string sha256_source(std::string_view bytes) { return "'sha256-" + wire::sha256_base64(bytes) + "'"; }

std::vector<std::string> inline_script_sources(std::string_view html) {
  std::vector<std::string> sources;
  std::size_t i = 0;
  while (i < html.size()) {
    auto open = html.find('<', i);
    if (open == std::string_view::npos) break;
    if (html.substr(open, 4) == "<!--") {
      auto close = html.find("-->", open + 4);
      if (close == std::string_view::npos) break;
      i = close + 3;
      continue;
    }
    if (!starts_with_nocase(html, open + 1, "script") || !ends_tag_name(html, open + 7)) {
      i = open + 1;
      continue;
    }
    bool has_src = false;
    auto body = skip_start_tag(html, open + 7, has_src);
    if (!body) break;
    // The text runs to the first "</script" that ends a tag name.
    std::size_t end = *body;
    while (true) {
      end = html.find("</", end);
      if (end == std::string_view::npos) {
        end = html.size();
        break;
      }
      if (starts_with_nocase(html, end + 2, "script") && ends_tag_name(html, end + 8)) break;
      end += 2;
    }
    if (!has_src) sources.push_back(sha256_source(normalize_newlines(html.substr(*body, end - *body))));
    i = end;
  }
  std::sort(sources.begin(), sources.end());
  sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
  return sources;
}

std::string policy_text(const Policy& policy) {
  std::string out;
  for (const auto& [name, sources] : policy) {
    if (!out.empty()) out += "; ";
    out += name;
    if (!sources.empty()) {
      out += ' ';
      out += sources;
    }
  }
  return out;
}

std::string html_policy_header(const Policy& policy,
                               std::span<const std::string_view> script_digests,
                               std::span<const std::string_view> inline_digests) {
  Policy page = policy;
  const auto excluded = modification_exclusions();
  if (std::find(excluded.begin(), excluded.end(), "script-src") == excluded.end() &&
      (!script_digests.empty() || !inline_digests.empty())) {
    auto it = page.find("script-src");
    if (it == page.end()) {
      // Without script-src the browser applies default-src to scripts;
      // the new directive starts from those sources so nothing is lost.
      auto fallback = page.find("default-src");
      it = page.emplace("script-src", fallback != page.end() ? fallback->second : "").first;
    }
    append_sources(it->second, script_digests);
    append_sources(it->second, inline_digests);
  }
  return policy_text(page);
}

}  // namespace kestrun::client
