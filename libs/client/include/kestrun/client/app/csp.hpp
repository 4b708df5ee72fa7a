// The page's content security policies (release and development) and the
// header text an HTML page is served with.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun::client {

// Directive name -> its sources as one space-separated text. Kept in
// ascending order of the name, the order the header is written in.
using Policy = std::map<std::string, std::string, std::less<>>;

// Twelve directives for a page served from the embedded files.
Policy release_policy();
// The same with the development server's socket in `connect-src`.
Policy development_policy();
// Directives the shell leaves exactly as configured ("style-src").
std::span<const std::string_view> modification_exclusions();

// "'sha256-<standard Base64 with padding>'" of the bytes: a script source.
std::string sha256_source(std::string_view bytes);

// The sources of the inline scripts of an HTML text (script elements
// without a src attribute, their text as the browser's parser gives it),
// sorted, each once.
std::vector<std::string> inline_script_sources(std::string_view html);

// The "Content-Security-Policy" value of an HTML page: `policy` with the
// script digests and then the page's inline-script digests appended to
// `script-src`, the excluded directives untouched, written as
// "name sources; name sources" in ascending order of the name.
std::string html_policy_header(const Policy& policy,
                               std::span<const std::string_view> script_digests,
                               std::span<const std::string_view> inline_digests);

// A policy in header syntax, as it stands.
std::string policy_text(const Policy& policy);

}  // namespace kestrun::client
