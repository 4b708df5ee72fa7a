// Filmed routes at the directory: the replies of creating a route and of
// its upload pieces, a route's status and processing stages as read, the
// views of the route maker's routes handed to the page, and the route
// server's operations that give them.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrun/client/online/directory.hpp"
#include "kestrun/client/online/tagged_array.hpp"
#include "kestrun/client/online/filmed_routes.hpp"
#include "kestrun/footage/bake_state.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/webshell/app.hpp"
#include "kestrun/wire/unions.hpp"

namespace kestrun::client {

// One footage part of a newly created route.
struct CreatedPart {
  std::uint32_t part = 0;  // the server's number, handed back unchanged
  std::uint32_t pieces = 0;
  bool reused = false;  // held by the server already: not uploaded again

  static constexpr auto json =
      wire::record("CreatedPart", wire::field("part", &CreatedPart::part),
                   wire::field("pieces", &CreatedPart::pieces), wire::field("reused", &CreatedPart::reused));

  friend bool operator==(const CreatedPart&, const CreatedPart&) = default;
};

// The reply to creating a route: parts in the order the request listed.
struct Created {
  std::string route_id;
  std::uint64_t piece_bytes = 0;
  std::vector<CreatedPart> parts;

  static constexpr auto json =
      wire::record("Created", wire::field("route_id", &Created::route_id),
                   wire::field("piece_bytes", &Created::piece_bytes), wire::field("parts", &Created::parts));

  friend bool operator==(const Created&, const Created&) = default;
};

// Where one piece of a part goes; pieces count from 1.
struct PieceUrl {
  std::uint32_t number = 0;
  std::uint64_t bytes = 0;
  std::string url;

  static constexpr auto json =
      wire::record("PieceUrl", wire::field("number", &PieceUrl::number), wire::field("bytes", &PieceUrl::bytes),
                   wire::field("url", &PieceUrl::url));

  friend bool operator==(const PieceUrl&, const PieceUrl&) = default;
};

// The variants of ServerStatus.
namespace server_status {

struct Uploading {
  double fraction = 0.0;
  static constexpr auto json = wire::record("ServerStatus::Uploading", wire::field("fraction", &Uploading::fraction));
  friend bool operator==(const Uploading&, const Uploading&) = default;
};
struct CheckingTheVideo {
  friend bool operator==(const CheckingTheVideo&, const CheckingTheVideo&) = default;
};
struct Refused {
  std::string reason;
  static constexpr auto json = wire::record("ServerStatus::Refused", wire::field("reason", &Refused::reason));
  friend bool operator==(const Refused&, const Refused&) = default;
};
struct ReadyToProcess {
  friend bool operator==(const ReadyToProcess&, const ReadyToProcess&) = default;
};
struct Waiting {
  std::optional<std::uint32_t> position;  // the place in the queue, when given
  static constexpr auto json = wire::record("ServerStatus::Waiting", wire::field("position", &Waiting::position));
  friend bool operator==(const Waiting&, const Waiting&) = default;
};
struct Processing {
  double fraction = 0.0;
  std::optional<double> time_left_s;
  bool taking_longer = false;
  static constexpr auto json = wire::record(
      "ServerStatus::Processing", wire::field("fraction", &Processing::fraction),
      wire::field("time_left_s", &Processing::time_left_s),
      wire::field("taking_longer", &Processing::taking_longer, wire::defaulted));
  friend bool operator==(const Processing&, const Processing&) = default;
};
struct JobFailed {
  std::string failure;
  static constexpr auto json = wire::record("ServerStatus::JobFailed", wire::field("failure", &JobFailed::failure));
  friend bool operator==(const JobFailed&, const JobFailed&) = default;
};
struct ReadyToFinish {
  friend bool operator==(const ReadyToFinish&, const ReadyToFinish&) = default;
};
struct OutOfDate {
  friend bool operator==(const OutOfDate&, const OutOfDate&) = default;
};
struct Updating {
  std::optional<double> fraction;
  static constexpr auto json = wire::record("ServerStatus::Updating", wire::field("fraction", &Updating::fraction));
  friend bool operator==(const Updating&, const Updating&) = default;
};
struct ProcessAgain {
  friend bool operator==(const ProcessAgain&, const ProcessAgain&) = default;
};
struct Submitted {
  friend bool operator==(const Submitted&, const Submitted&) = default;
};
struct Expired {
  friend bool operator==(const Expired&, const Expired&) = default;
};
// Any word the list does not hold.
struct Unknown {
  friend bool operator==(const Unknown&, const Unknown&) = default;
};

// The object form; ServerStatus adds the array form.
struct Tagged : std::variant<Uploading, CheckingTheVideo, Refused, ReadyToProcess, Waiting, Processing, JobFailed,
                             ReadyToFinish, OutOfDate, Updating, ProcessAgain, Submitted, Expired, Unknown> {
  using variant::variant;
  static constexpr auto json = wire::internally_tagged(
      "ServerStatus", "is", "uploading", "checking_the_video", "refused", "ready_to_process", "waiting",
      "processing", "job_failed", "ready_to_finish", "out_of_date", "updating", "process_again", "submitted",
      "expired", wire::catch_all("unknown"));
};

}  // namespace server_status

// Where a route stands at the directory. An unknown word, "unknown"
// included, reads as Unknown and its other keys are passed over.
struct ServerStatus : server_status::Tagged {
  using Tagged::Tagged;
  using Uploading = server_status::Uploading;
  using CheckingTheVideo = server_status::CheckingTheVideo;
  using Refused = server_status::Refused;
  using ReadyToProcess = server_status::ReadyToProcess;
  using Waiting = server_status::Waiting;
  using Processing = server_status::Processing;
  using JobFailed = server_status::JobFailed;
  using ReadyToFinish = server_status::ReadyToFinish;
  using OutOfDate = server_status::OutOfDate;
  using Updating = server_status::Updating;
  using ProcessAgain = server_status::ProcessAgain;
  using Submitted = server_status::Submitted;
  using Expired = server_status::Expired;
  using Unknown = server_status::Unknown;
};

enum class StageJobState : std::uint8_t { pending, running, done, failed };
constexpr auto json_words(StageJobState) {
  return wire::words("StageJobState", "pending", "running", "done", "failed");
}

// One processing stage of a route at the directory.
struct ServerStage {
  footage::BakeStage stage = footage::BakeStage::plan;
  StageJobState state = StageJobState::pending;
  std::optional<double> fraction;
  std::optional<double> took_s;

  static constexpr auto json = wire::record(
      "ServerStage", wire::field("stage", &ServerStage::stage), wire::field("state", &ServerStage::state),
      wire::field("fraction", &ServerStage::fraction, wire::omit_absent),
      wire::field("took_s", &ServerStage::took_s, wire::omit_absent));

  friend bool operator==(const ServerStage&, const ServerStage&) = default;
};

// One route as the directory holds it.
struct RouteViewIn {
  std::string route_id;
  std::string name;
  ServerStatus status;
  std::int64_t created_at = 0;  // the directory's time stamp, carried only
  std::vector<ServerStage> stages;

  static constexpr auto json = wire::record(
      "RouteViewIn", wire::field("route_id", &RouteViewIn::route_id),
      wire::field("name", &RouteViewIn::name, wire::defaulted), wire::field("status", &RouteViewIn::status),
      wire::field("created_at", &RouteViewIn::created_at, wire::defaulted),
      wire::field("stages", &RouteViewIn::stages, wire::defaulted));

  friend bool operator==(const RouteViewIn&, const RouteViewIn&) = default;
};

// The variants of ServerBuildState.
namespace server_build_state {

struct UpToDate {
  friend bool operator==(const UpToDate&, const UpToDate&) = default;
};
struct OutOfDate {
  friend bool operator==(const OutOfDate&, const OutOfDate&) = default;
};
struct Updating {
  std::optional<double> fraction;
  static constexpr auto json =
      wire::record("ServerBuildState::Updating", wire::field("fraction", &Updating::fraction));
  friend bool operator==(const Updating&, const Updating&) = default;
};
struct Failed {
  std::string failure;
  static constexpr auto json = wire::record("ServerBuildState::Failed", wire::field("failure", &Failed::failure));
  friend bool operator==(const Failed&, const Failed&) = default;
};

}  // namespace server_build_state

// How the ridable route stands against its recipe.
struct ServerBuildState
    : std::variant<server_build_state::UpToDate, server_build_state::OutOfDate, server_build_state::Updating,
                   server_build_state::Failed> {
  using variant::variant;
  using UpToDate = server_build_state::UpToDate;
  using OutOfDate = server_build_state::OutOfDate;
  using Updating = server_build_state::Updating;
  using Failed = server_build_state::Failed;
  static constexpr auto json =
      wire::internally_tagged("ServerBuildState", "state", "up_to_date", "out_of_date", "updating", "failed");
};

// The route editor's page on which a route opens.
enum class EditorPage : std::uint8_t { trim, check, processing, finish };
constexpr auto json_words(EditorPage) { return wire::words("EditorPage", "trim", "check", "processing", "finish"); }

// One route of the route maker, as the page shows it.
struct ServerRouteView {
  std::string route_id;
  std::string name;
  ServerStatus status;
  std::int64_t created_at = 0;
  std::vector<ServerStage> stages;
  std::optional<std::string> path;  // the recipe of this machine's project for the route
  EditorPage opens = EditorPage::trim;
  std::optional<ServerBuildState> freshness;
  bool rideable = false;

  static constexpr auto json = wire::record(
      "ServerRouteView", wire::field("route_id", &ServerRouteView::route_id),
      wire::field("name", &ServerRouteView::name), wire::field("status", &ServerRouteView::status),
      wire::field("created_at", &ServerRouteView::created_at), wire::field("stages", &ServerRouteView::stages),
      wire::field("path", &ServerRouteView::path), wire::field("opens", &ServerRouteView::opens),
      wire::field("freshness", &ServerRouteView::freshness), wire::field("rideable", &ServerRouteView::rideable));

  friend bool operator==(const ServerRouteView&, const ServerRouteView&) = default;
};

// The route maker's storage at the directory, in gigabytes of 10^9 bytes.
struct StorageQuota {
  double used_gb = 0.0;
  double limit_gb = 0.0;

  static constexpr auto json = wire::record("StorageQuota", wire::field("used_gb", &StorageQuota::used_gb),
                                            wire::field("limit_gb", &StorageQuota::limit_gb));

  friend bool operator==(const StorageQuota&, const StorageQuota&) = default;
};

// The reply of the route list.
struct ServerRoutesView {
  std::vector<ServerRouteView> routes;
  std::optional<StorageQuota> quota;
  std::optional<double> queue_wait_s;

  static constexpr auto json = wire::record(
      "ServerRoutesView", wire::field("routes", &ServerRoutesView::routes),
      wire::field("quota", &ServerRoutesView::quota), wire::field("queue_wait_s", &ServerRoutesView::queue_wait_s));

  friend bool operator==(const ServerRoutesView&, const ServerRoutesView&) = default;
};

// ---------------------------------------------------------------- route-server operations
// Every operation posts at 60 s and fails with a short code: the
// directory_error_code of the directory's failure, or "unreadable" for a
// route that cannot be read.

// What act_on_directory_route asks of the server, in the command's words.
enum class RouteAction : std::uint8_t { process, stop, submit };
constexpr auto json_words(RouteAction) { return wire::words("RouteAction", "process", "stop", "submit"); }
// "filmed/process", "filmed/stop", "filmed/submit".
std::string_view route_action_path(RouteAction action);

// The route as the server holds it, with the known path and what its
// status means for the route maker; "unreadable" when it is no route.
expected<ServerRouteView, std::string> read_route_view(const wire::Value& route, std::optional<std::string> path);
// (used, limit) of a quota object whose two byte counts are non-negative
// integers, each in tenths of a gigabyte rounded down; none otherwise.
std::optional<StorageQuota> read_storage_quota(const wire::Value& quota);
// The queue's `wait_s` when it is a number; none otherwise.
std::optional<double> read_queue_wait(const wire::Value& queue);

// "filmed/get": the reply's `route`.
asio::awaitable<expected<ServerRouteView, std::string>> fetch_directory_route(const DirectoryLink& link,
                                                                              std::string route_id,
                                                                              std::optional<std::string> path);
// The reply's `route` when it reads; otherwise the route fetched again,
// whose result is final.
asio::awaitable<expected<ServerRouteView, std::string>> read_route_reply(const DirectoryLink& link,
                                                                         const wire::Value& reply,
                                                                         std::string route_id,
                                                                         std::optional<std::string> path);
asio::awaitable<expected<ServerRouteView, std::string>> act_on_directory_route(const DirectoryLink& link,
                                                                               std::string route_id,
                                                                               RouteAction action,
                                                                               std::optional<std::string> path);
// "filmed/update" with the route's recipe as a JSON object.
asio::awaitable<expected<ServerRouteView, std::string>> update_directory_route(const DirectoryLink& link,
                                                                               std::string route_id,
                                                                               wire::Value recipe,
                                                                               std::optional<std::string> path);
// "filmed/list": the readable routes in the reply's order (each with its
// path from `paths`, by route id), the quota and the queue's wait.
asio::awaitable<expected<ServerRoutesView, std::string>> list_directory_routes(
    const DirectoryLink& link, const std::map<std::string, std::string>& paths);
// fetch_directory_route for a route maker's task, through the application's
// shared identity and session_url(); "sign_in" when no identity is managed.
asio::awaitable<expected<ServerRouteView, std::string>> fetch_route_for_task(webshell::AppHandle app,
                                                                            std::string route_id,
                                                                            std::optional<std::string> path);
// "filmed/video": an answer the video reader refuses is "unreachable".
asio::awaitable<expected<FilmedVideoAnswer, std::string>> fetch_route_video(const DirectoryLink& link,
                                                                            std::string route_id);
// fetch_route_video for the route loader, through the application's shared
// identity and session_url(); "unreachable" when no identity is managed.
asio::awaitable<expected<FilmedVideoAnswer, std::string>> fetch_route_video_for_task(webshell::AppHandle app,
                                                                                     std::string route_id);

// ---------------------------------------------------------------- footage upload
// These keep the directory's failure whole, for the upload to show its own
// texts; a reply that does not read is Unreachable "the directory's
// {route|URLs} was unreadable: {error}".

// "filmed/create" with the upload's name, its recipe and one UploadFile
// object a footage part.
asio::awaitable<expected<Created, DirectoryError>> create_directory_upload(const DirectoryLink& link,
                                                                          std::string name, wire::Value recipe,
                                                                          wire::Value parts);
// "filmed/upload_urls": the pieces `from` to `from` + `count` − 1 of a part.
asio::awaitable<expected<std::vector<PieceUrl>, DirectoryError>> ask_piece_urls(const DirectoryLink& link,
                                                                               std::string route_id,
                                                                               std::uint32_t part,
                                                                               std::uint32_t from,
                                                                               std::uint32_t count);
// "filmed/part_uploaded": only its success counts.
asio::awaitable<expected<void, DirectoryError>> confirm_uploaded_part(const DirectoryLink& link,
                                                                      std::string route_id, std::uint32_t part);

}  // namespace kestrun::client

namespace kestrun::wire {

template <>
struct Codec<client::ServerStatus> : client::detail::TaggedWithArray<client::server_status::Tagged, false> {};

}  // namespace kestrun::wire
