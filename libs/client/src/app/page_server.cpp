// The page server: request address to table path, fallbacks, content types
// and the headers of the answer.
#include "kestrun/client/app/page_server.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "kestrun/client/app/origin.hpp"
#include "kestrun/runtime/log.hpp"
#include "kestrun/wire/text_file.hpp"

namespace kestrun::client {

namespace {

// Answers a request for a page or asset out of a file table. The address is cut down to a path,
// four candidate names are made from it, and the first one the table can read becomes the body.
// Page text is repaired to valid UTF-8 before its content type is judged and its policy header is
// added. The type comes from an .svg name first, then from the leading bytes, then from the
// extension. Nothing is kept from one request to the next.
constexpr std::string_view kPageServerTarget = "kestrun_client::page_server";
// U+FFFD in UTF-8. It takes three bytes, so repaired text can be longer than its input.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Takes both letter cases. The -1 is what percent_decode tests for before it combines two digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct PageServerSignature {
  std::size_t offset;
  std::string_view bytes;
  std::string_view type;
};

// Leading bytes of the binary kinds we recognise.
constexpr std::array<PageServerSignature, 11> kSignatures = {{
    {0, std::string_view("\x89PNG\r\n\x1a\n", 8), "image/png"},
    {0, std::string_view("\xFF\xD8\xFF", 3), "image/jpeg"},
    {0, "GIF87a", "image/gif"},
    {0, "GIF89a", "image/gif"},
    {8, "WEBP", "image/webp"},  // after "RIFF" and a length, checked below
    {0, "wOFF", "application/font-woff"},
    {0, "wOF2", "application/font-woff"},
    {0, std::string_view("\x00\x00\x01\x00", 4), "image/vnd.microsoft.icon"},
    {0, "%PDF", "application/pdf"},
    {0, std::string_view("\x00" "asm", 4), "application/wasm"},
    {4, "ftyp", "video/mp4"},
}};

std::optional<std::string_view> sniffed_type(std::string_view contents) {
  for (const auto& sig : kSignatures) {
    // Contents too short for a row skip it. This also keeps substr from throwing when the offset
    // lies past the end; the WEBP row needs 8 + 4 = 12 bytes.
    if (contents.size() < sig.offset + sig.bytes.size()) continue;
    if (contents.substr(sig.offset, sig.bytes.size()) != sig.bytes) continue;
    // The extra check is tied to the row by its type text, so the two strings must stay the same.
    if (sig.type == "image/webp" && contents.substr(0, 4) != "RIFF") continue;
    return sig.type;
  }
  return std::nullopt;
}

std::string_view type_by_extension(std::string_view name) {
  // The last dot counts, so "/app.min.js" gives "js". A name without a dot is compared whole,
  // matches no rule and ends as text/html. The comparison is case-sensitive.
  auto dot = name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? name : name.substr(dot + 1);
  struct Rule {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr std::array<Rule, 16> rules = {{
      {"css", "text/css"},
      {"less", "text/css"},
      {"sass", "text/css"},
      {"styl", "text/css"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},
      {"bin", "application/octet-stream"},
      {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
  }};
  for (const auto& rule : rules) {
    if (rule.ext == ext) return rule.type;
  }
  return "text/html";
}

// The request address as a table path without its leading "/" (steps 1-4).
std::string request_path(std::string_view uri) {
  // The query and fragment go before decoding, so an escaped "%3F" or "%23" stays part of the
  // path.
  auto cut = uri.find_first_of("?#");
  if (cut != std::string_view::npos) uri = uri.substr(0, cut);
  std::string_view rest;
  // An address outside the application's origin leaves rest empty and so ends up as "index.html".
  if (uri.starts_with(app_origin)) rest = uri.substr(app_origin.size());
  if (rest.ends_with('/')) rest.remove_suffix(1);
  std::string path = percent_decode(rest);
  // This test has to come before front(), which is undefined on an empty string.
  if (path.empty()) return "index.html";
  if (path.front() == '/') path.erase(0, 1);
  return path;
}

}  // namespace

// Names are compared without regard to case, and the first match wins. The view points into this
// response's headers and is good only while they stay unchanged.
std::optional<std::string_view> AppResponse::header(std::string_view name) const {
  auto same = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             // std::tolower is undefined for negative values, which a plain char above 0x7F can
             // have.
             return std::tolower(static_cast<unsigned char>(x)) ==
                    std::tolower(static_cast<unsigned char>(y));
           });
  };
  for (const auto& [key, value] : headers) {
    if (same(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::string valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // A positive length is a well-formed sequence to copy; a negative one is the number of bytes
    // that a single replacement stands for. The loop needs a nonzero answer to move forward.
    int length = wire::utf8_sequence(bytes, i);
    if (length > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(length)));
      i += static_cast<std::size_t>(length);
    } else {
      out += kReplacement;
      i += static_cast<std::size_t>(-length);
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must exist and be hex, else the "%" is kept as it is: "%41" gives 4 * 16 + 1 =
    // 65, "A", while "%4" and "%zz" pass through. Decoding is done once, so "%2541" becomes "%41".
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  // The repair waits until all bytes are joined, because one character may span several escapes,
  // as in "%C3%A9".
  return valid_utf8(bytes);
}

std::string_view content_type_for(std::string_view name, std::string_view contents) {
  // SVG is text without a signature in the table, so its name decides before the bytes are looked
  // at.
  if (name.ends_with(".svg")) return "image/svg+xml";
  if (auto sniffed = sniffed_type(contents)) return *sniffed;
  return type_by_extension(name);
}

AppResponse serve_app_request(const FileTable& table, const Policy& policy, std::string_view uri) {
  const std::string path = request_path(uri);
  // For "about" the order is "/about", "/about.html", "/about/index.html", "/index.html". The last
  // name gives unknown addresses the start page, so the 500 below is reached only when that cannot
  // be read either.
  const std::array<std::string, 4> candidates = {
      "/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};

  AppResponse response;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::string& name = candidates[i];
    auto contents = table.read(name);
    if (!contents) {
      // The last candidate has no successor, and candidates[i + 1] would be out of range.
      if (i + 1 < candidates.size()) {
        log::debug(kPageServerTarget, "asset not found, trying the next name",
                   {{"path", name}, {"next", candidates[i + 1]}});
      }
      continue;
    }
    const bool html = is_page_path(name);
    // Repaired in place, so the type is judged on the same bytes that are sent.
    if (html) *contents = valid_utf8(*contents);
    response.headers.emplace_back("Content-Type", std::string(content_type_for(name, *contents)));
    response.headers.emplace_back("Access-Control-Allow-Origin", std::string(app_origin));
    if (html) {
      response.headers.emplace_back(
          "Content-Security-Policy",
          html_policy_header(policy, table.script_digests, table.inline_script_digests(name)));
    }
    response.body = std::move(*contents);
    return response;
  }

  log::error(kPageServerTarget, "asset not found", {{"path", path}});
  response.status = 500;
  response.headers.emplace_back("Content-Type", "text/plain");
  response.headers.emplace_back("Access-Control-Allow-Origin", std::string(app_origin));
  response.body = "asset not found: " + path;
  return response;
}

}  // namespace kestrun::client
