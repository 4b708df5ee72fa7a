// A route project's footage sent to the directory in pieces: the local
// video checked against the recipe, the upload created once and kept in
// its side file beside the recipe, the missing pieces put by three workers
// a batch at a time, each stored piece recorded at once, so a later run
// carries on where this one stopped.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/client/online/directory.hpp"
#include "kestrun/client/base/page_events.hpp"
#include "kestrun/client/route_editor/project.hpp"
#include "kestrun/client/route_editor/records.hpp"
#include "kestrun/expected.hpp"
#include "kestrun/runtime/runtime.hpp"
#include "kestrun/transport/http.hpp"
#include "kestrun/wire/value.hpp"

namespace kestrun::client {

inline constexpr std::string_view FOOTAGE_UPLOAD_PROGRESS_EVENT = "footage-upload-progress";
inline constexpr std::size_t PIECE_WORKERS = 3;
inline constexpr std::uint32_t PIECE_URL_BATCH = 32;
inline constexpr std::chrono::seconds PIECE_TIMEOUT{300};
inline constexpr std::string_view STILL_HASHING = "The video is still being read. Try again once it's done.";
inline constexpr std::string_view FOOTAGE_GONE =
    "This computer no longer has the video. Find it from Your routes, then try again.";
// The directory's refusal of a route it does not know, handed on as it is.
inline constexpr std::string_view ROUTE_GONE = "unknown_route";

// Why an upload stopped: the text shown, with a detail kept for the log.
struct UploadFailure {
  enum class Kind : std::uint8_t { SignIn, Unreachable, Refused, PieceFailed, LocalFile, DifferentVideo };
  Kind kind = Kind::Unreachable;
  std::string detail;   // Unreachable, PieceFailed, LocalFile; Refused: the reason
  std::string message;  // Refused: the directory's own words

  static UploadFailure directory(const DirectoryError& error);
  static UploadFailure piece_failed(std::string detail) { return {Kind::PieceFailed, std::move(detail), {}}; }
  static UploadFailure local_file(std::string detail) { return {Kind::LocalFile, std::move(detail), {}}; }
  static UploadFailure different_video() { return {Kind::DifferentVideo, {}, {}}; }
  // What the rider reads; for a refusal of the route itself, its code.
  std::string text() const;
  friend bool operator==(const UploadFailure&, const UploadFailure&) = default;
};

// What the check before an upload hands the upload.
struct UploadContext {
  std::filesystem::path recipe_path;
  std::string name;
  wire::Value recipe;
  std::vector<std::filesystem::path> parts;  // the local footage files, in order
  std::vector<std::string> sha256;           // the recipe's digest of each
};

// The recipe read, its footage found where the route editor remembers it
// and matched by name against the recipe's parts, the recipe as a JSON
// value and the upload's name (the recipe's unless blank, else the first
// part's file name). Answers the rider's text on any failure.
expected<UploadContext, std::string> check_local_video(const std::filesystem::path& data,
                                                       const std::filesystem::path& recipe);

// What a done piece `number` of a part counts toward progress.
std::uint64_t counted_piece_bytes(std::uint64_t piece_bytes, std::uint64_t part_bytes, std::uint32_t number);
// Progress over the side file: an uploaded part counts whole, any other its
// done pieces; uploaded once every part is (and with no parts).
UploadProgress upload_progress(const UploadState& state);

// The side file's text, pretty; a path that is not UTF-8 fails it.
expected<std::string, std::string> upload_state_text(const UploadState& state);
// Written through "<sidecar>.saving" and renamed over it, flushed first:
// LocalFile "keeping the upload's progress: …", the temporary file left.
expected<void, UploadFailure> save_upload_state(const std::filesystem::path& sidecar, const UploadState& state);

// One piece PUT with only its Content-MD5 (Base64 of the body's MD5) set,
// at PIECE_TIMEOUT: "piece {n} was refused: {status}" for a 4xx, else the
// client's text.
asio::awaitable<expected<void, UploadFailure>> put_piece(transport::HttpRuntime http, std::string url,
                                                         std::uint32_t number, std::string body);

// The upload itself, blocking the calling thread (never an io thread of
// `runtime`): the side file resumed (its paths moved to the parts found
// now) or the upload created, then every missing piece sent and every part
// confirmed, with "footage-upload-progress" events on the way. A resumed
// route the directory refuses as unknown drops the side file.
expected<RouteUploadProgress, UploadFailure> run_footage_upload(const UploadContext& context,
                                                                const DirectoryLink& link,
                                                                runtime::Runtime& runtime,
                                                                const PageEventSink& events);

// The check, then the upload; a second call for a project whose upload
// runs waits for that one and answers its result.
expected<RouteUploadProgress, std::string> upload_route_footage(const std::filesystem::path& data,
                                                                const std::filesystem::path& recipe,
                                                                const DirectoryLink& link,
                                                                runtime::Runtime& runtime,
                                                                const PageEventSink& events);

// The recipe's upload as its side file has it; none without a readable one.
expected<std::optional<RouteUploadProgress>, std::string> footage_upload_progress(const std::filesystem::path& recipe);

}  // namespace kestrun::client
