/*
 * Answers for three plain hosts: the one that takes uploaded pieces, the one that serves video
 * files and the one that serves updates. Pieces are checked against the route's parts and kept in
 * the state, where they also move the route's upload fraction. Video is read from disk, from a
 * seeded route's own folder or the common root, with tokens, cross-origin headers and single byte
 * ranges. Updates come wholly from the state, both the manifest and the files.
 */
#include "services/hosts.hpp"

#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "services/codec.hpp"

namespace kestrun::services {

namespace {

// Empty segments are dropped, so "/pieces//r1/" gives "pieces" and "r1". The results are views
// into the path and must not outlive it.
std::vector<std::string_view> segments_of(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (end > start) out.push_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::optional<std::uint64_t> number_of(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  // from_chars takes no sign or leading space for an unsigned type and reports overflow as an
  // error. The end check turns away trailing text such as "12x".
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The value of `key` in a query, as sent (the tokens need no decoding).
std::optional<std::string> query_value(std::string_view query, std::string_view key) {
  std::size_t start = 0;
  while (start <= query.size()) {
    const std::size_t amp = query.find('&', start);
    const std::string_view pair = query.substr(start, amp == std::string_view::npos ? query.npos : amp - start);
    const std::size_t equals = pair.find('=');
    // The first match wins and the value runs to the next "&", so in "a=1&key=x=y" the key's value
    // is "x=y". A name without "=" does not match.
    if (equals != std::string_view::npos && pair.substr(0, equals) == key) {
      return std::string(pair.substr(equals + 1));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return std::nullopt;
}

Reply text_reply(int status, std::string text) {
  Reply reply;
  reply.status = status;
  reply.content_type = "text/plain; charset=utf-8";
  reply.body = std::move(text);
  return reply;
}

}  // namespace

// ---------------------------------------------------------------- piece host

Reply answer_pieces(State& state, const Incoming& in) {
  // The path is /pieces/ROUTE/PART/NUMBER, with parts and pieces both counted from 1.
  const auto parts = segments_of(in.path);
  if (parts.size() != 4 || parts[0] != "pieces") return text_reply(404, "no such piece\n");
  if (in.method != "PUT") return text_reply(405, "a piece is stored by PUT\n");
  const auto [account, route] = state.route(parts[1]);
  const auto part_number = number_of(parts[2]);
  const auto number = number_of(parts[3]);
  // The part number must be proved within 1 to the number of parts before it is used as an index
  // below.
  if (route == nullptr || !part_number || *part_number < 1 || *part_number > route->parts.size() || !number) {
    return text_reply(404, "no such piece\n");
  }
  UploadPart& part = route->parts[*part_number - 1];
  if (*number < 1 || *number > part.pieces) return text_reply(404, "no such piece\n");
  // The URL's key stands for a signature: only issued URLs store.
  if (query_value(in.query, "key") != route->piece_key) return text_reply(403, "this URL was not issued\n");
  const std::uint64_t piece_bytes = route->piece_bytes;
  // Every piece is full size except perhaps the last, which holds the rest: a part of 20 bytes in
  // pieces of 8 expects 8, 8 and 4. The range check on the number above keeps the subtraction from
  // going below zero.
  const std::uint64_t expected = std::min(piece_bytes, part.bytes - piece_bytes * (*number - 1));
  if (in.body.size() != expected) {
    return text_reply(400, fmt::format("the piece is {} bytes, not {}\n", expected, in.body.size()));
  }
  const std::string md5_header = in.header("Content-MD5");
  // The digest is compared before anything is stored, so a damaged body leaves the earlier state
  // as it was.
  if (md5_header.empty() || md5_header != base64(md5(in.body))) {
    return text_reply(400, "Content-MD5 is not the Base64 MD5 of the body\n");
  }
  // Stored under its number, so sending a piece again replaces it and does not count twice in the
  // fraction.
  part.stored[static_cast<std::uint32_t>(*number)] = in.body;
  const wire::Value* is = route->now.status.is_object() ? route->now.status.find("is") : nullptr;
  // The fraction moves only while the route's present status is "uploading" and nothing waits in
  // ahead; otherwise the piece is stored and the status left alone.
  if (is != nullptr && is->is_string() && is->as_string() == "uploading" && route->ahead.empty()) {
    std::uint64_t total = 0, arrived = 0;
    for (const UploadPart& p : route->parts) {
      total += p.bytes;
      // A reused or confirmed part counts in full, whatever pieces are stored for it; other parts
      // count the bytes that have arrived.
      if (p.reused || p.confirmed) {
        arrived += p.bytes;
      } else {
        for (const auto& [n, piece] : p.stored) arrived += piece.size();
      }
    }
    // With no bytes to send the fraction is 1, which also avoids dividing by zero.
    route->now.status.insert("fraction", wire::Value(total == 0 ? 1.0 : static_cast<double>(arrived) /
                                                                           static_cast<double>(total)));
  }
  Reply reply;
  reply.status = 200;
  reply.content_type.clear();
  // The ETag is the MD5 in quoted hex, while Content-MD5 carried the same digest in Base64.
  reply.headers.emplace_back("ETag", "\"" + hex(md5(in.body)) + "\"");
  return reply;
}

// ---------------------------------------------------------------- video host

namespace {

// Goes by the ending alone, and case matters: ".MP4" falls through to application/octet-stream.
std::string media_type_of(std::string_view name) {
  const auto ends = [&](std::string_view suffix) { return name.ends_with(suffix); };
  if (ends(".m3u8")) return "application/vnd.apple.mpegurl";
  if (ends(".mp4") || ends(".m4s")) return "video/mp4";
  if (ends(".ts")) return "video/mp2t";
  if (ends(".json")) return "application/json";
  if (ends(".jpg") || ends(".jpeg")) return "image/jpeg";
  if (ends(".png")) return "image/png";
  return "application/octet-stream";
}

// The exposed headers are ones a page's script could not all read otherwise; it needs
// Content-Range to learn which bytes it got.
void cross_origin(Reply& reply) {
  reply.headers.emplace_back("Access-Control-Allow-Origin", "*");
  reply.headers.emplace_back("Access-Control-Expose-Headers", "Content-Length, Content-Range, Accept-Ranges");
}

// Refusals carry the cross-origin headers too, so that a page can see the status and not just a
// failed fetch.
Reply video_refusal(int status, std::string text) {
  Reply reply = text_reply(status, std::move(text));
  cross_origin(reply);
  return reply;
}

// Both ends are inclusive; an unset last means up to the end of the file.
struct ByteRange {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> last;
};

// "bytes=a-b" or "bytes=a-"; anything else is no range (the whole file).
std::optional<ByteRange> byte_range(std::string_view header) {
  if (!header.starts_with("bytes=")) return std::nullopt;
  const std::string_view spec = header.substr(6);
  const std::size_t dash = spec.find('-');
  // Several ranges in one header count as no range, so "bytes=0-1,4-5" gets the whole file.
  if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) return std::nullopt;
  const auto first = number_of(spec.substr(0, dash));
  // The suffix form "bytes=-500" has no first number and ends here, so it too gets the whole file.
  if (!first) return std::nullopt;
  ByteRange range{*first, std::nullopt};
  if (dash + 1 < spec.size()) {
    const auto last = number_of(spec.substr(dash + 1));
    if (!last || *last < *first) return std::nullopt;
    range.last = *last;
  }
  return range;
}

}  // namespace

Reply answer_video(State& state, const Incoming& in, std::int64_t now) {
  if (in.method == "OPTIONS") {
    // The preflight of a page that reads a range of a file.
    Reply reply;
    reply.status = 204;
    reply.content_type.clear();
    cross_origin(reply);
    reply.headers.emplace_back("Access-Control-Allow-Methods", "GET, HEAD, OPTIONS");
    reply.headers.emplace_back("Access-Control-Allow-Headers", "Range");
    reply.headers.emplace_back("Access-Control-Max-Age", "600");
    return reply;
  }
  if (in.method != "GET" && in.method != "HEAD") return video_refusal(405, "the video host takes GET\n");
  std::vector<std::string_view> parts = segments_of(in.path);
  std::optional<std::string> token = query_value(in.query, "token");
  // The token may also come as the first segment: /T/package/...
  if (parts.size() > 1 && parts[0] != "package" && parts[1] == "package") {
    // A token in the path takes the place of one in the query. Dropping the segment leaves
    // "package" first, so the code below sees one form of path.
    token = std::string(parts[0]);
    parts.erase(parts.begin());
  }
  if (parts.empty()) return video_refusal(404, "no such file\n");
  for (const std::string_view part : parts) {
    // Checked before any segment is joined to a folder: ".." would climb out of it, and a
    // backslash is a separator on Windows.
    if (part == "." || part == ".." || part.find('\\') != std::string_view::npos) {
      return video_refusal(404, "no such file\n");
    }
  }
  // Only paths under "package" need a token; other files are served without one. A token is
  // refused from its expiry second on.
  if (parts[0] == "package") {
    const auto issued = token ? state.video_tokens.find(*token) : state.video_tokens.end();
    if (issued == state.video_tokens.end()) return video_refusal(403, "the token was not issued here\n");
    if (issued->second <= now) return video_refusal(403, "the token has expired\n");
  }
  std::filesystem::path file = state.config.video_root;
  std::size_t from = 0;
  // A seeded route's package comes from its own folder: /package/ID/VERSION/...
  if (parts.size() > 3 && (parts[0] == "package" || parts[0] == "routes")) {
    const Route* route = state.route(parts[1]).second;
    // The version in the path must be the route's present one; otherwise the path is looked up
    // under the common video root.
    if (route != nullptr && route->package_folder && parts[2] == std::to_string(route->version)) {
      file = *route->package_folder;
      // Skips the three segments that the folder already stands for: /package/r1/2/hls/a.ts, with
      // route r1 at version 2, reads hls/a.ts in its package folder.
      from = 3;
    }
  }
  for (std::size_t i = from; i < parts.size(); ++i) file /= std::string(parts[i]);
  std::error_code error;
  // The overload with an error code does not throw, so a path that cannot be examined gets the
  // same 404 as a missing file.
  if (!std::filesystem::is_regular_file(file, error)) return video_refusal(404, "no such file\n");
  std::ifstream stream(file, std::ios::binary);
  std::ostringstream whole;
  whole << stream.rdbuf();
  if (!stream) return video_refusal(500, "the file could not be read\n");
  std::string body = whole.str();
  const std::uint64_t size = body.size();

  Reply reply;
  reply.content_type = media_type_of(file.filename().string());
  cross_origin(reply);
  // With video_whole_body set, the reply says it takes no ranges and the Range header is ignored,
  // so the client gets 200 with the full body.
  reply.headers.emplace_back("Accept-Ranges", state.settings.video_whole_body ? "none" : "bytes");
  const std::optional<ByteRange> range =
      state.settings.video_whole_body ? std::nullopt : byte_range(in.header("Range"));
  if (range) {
    // An empty file always ends here when a range is asked for, so size - 1 below cannot wrap
    // round.
    if (range->first >= size) {
      // Replaces the reply built so far, Accept-Ranges included; Content-Range then tells the
      // client the real size.
      reply = video_refusal(416, "");
      reply.content_type.clear();
      reply.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
      return reply;
    }
    // An end past the file is cut to its last byte: "bytes=900-5000" of 1000 bytes sends 900-999,
    // which is 100 bytes.
    const std::uint64_t last = std::min(range->last.value_or(size - 1), size - 1);
    reply.status = 206;
    reply.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", range->first, last, size));
    body = body.substr(range->first, last - range->first + 1);
  }
  reply.body = std::move(body);
  return reply;
}

// ---------------------------------------------------------------- update server

Reply answer_updates(State& state, const Incoming& in) {
  if (in.method != "GET") return text_reply(405, "the update server takes GET\n");
  if (in.path == "/updates/latest.json") {
    // No release set is not an error: the answer is 204 with no body or content type.
    if (!state.release) {
      Reply none;
      none.status = 204;
      none.content_type.clear();
      return none;
    }
    return json_reply(200, state.release->manifest);
  }
  constexpr std::string_view files = "/updates/files/";
  if (in.path.starts_with(files)) {
    // The rest of the path is a key in the state's map, not a path on disk, so a name matches only
    // exactly as it was stored.
    const auto found = state.update_files.find(in.path.substr(files.size()));
    if (found == state.update_files.end()) return text_reply(404, "no such file\n");
    Reply reply;
    reply.content_type = "application/octet-stream";
    reply.body = found->second.body;
    // These fields only shape how the body is sent (chunking, pauses, padding); they are copied
    // from the stored file for whoever sends the reply.
    reply.chunked = found->second.chunked;
    reply.chunk_bytes = found->second.chunk_bytes;
    reply.pause_ms = found->second.pause_ms;
    reply.padding_bytes = found->second.padding_bytes;
    return reply;
  }
  return text_reply(404, "no such file\n");
}

}  // namespace kestrun::services
