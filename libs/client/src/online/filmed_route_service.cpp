/*
 * Asks the directory about filmed routes and turns its JSON into the views the editor shows: a
 * route's status decides the page it opens at, whether it can be ridden and how fresh its finished
 * form is. Actions and updates first try the route in their own reply and fetch it again when that
 * cannot be read. Functions that produce views report failures as short string codes, while the
 * upload steps at the end keep the full DirectoryError.
 */
#include "kestrun/client/online/filmed_route_service.hpp"

#include "kestrun/client/online/identity.hpp"

namespace kestrun::client {

namespace {

constexpr std::string_view kUnreadable = "unreadable";

// Joins several lambdas into one callable, so std::visit can pick the branch by the type of the
// alternative.
template <class... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};
// Clang 16 deduces no aggregate's template arguments by itself.
template <class... Fs>
Overload(Fs...) -> Overload<Fs...>;

// What a status implies for the editor. An empty `freshness` means there is no finished form to
// speak of, which is not the same as a form that is out of date.
struct Derived {
  EditorPage opens = EditorPage::processing;
  bool rideable = false;
  std::optional<ServerBuildState> freshness;
};

// Which step a route opens at, whether it can be ridden, and how fresh its
// finished form is, by its status.
Derived derive(const ServerStatus& status) {
  using S = ServerStatus;
  using B = ServerBuildState;
  // These statuses share one result, so the visitor's branches pass on to this lambda and to
  // `finished` below.
  const auto early = [](const auto&) { return Derived{EditorPage::trim, false, std::nullopt}; };
  const auto finished = [](const auto&) { return Derived{EditorPage::finish, true, B{B::UpToDate{}}}; };
  // A lambda that names a status wins over the generic one at the end, since overload resolution
  // prefers a non-template for an equal match. A status added later without its own branch
  // therefore compiles and opens at the processing page, not rideable.
  return std::visit(
      Overload{
          [&](const S::Uploading& s) { return early(s); },
          [&](const S::CheckingTheVideo& s) { return early(s); },
          [&](const S::ReadyToProcess& s) { return early(s); },
          [](const S::ProcessAgain&) { return Derived{EditorPage::check, false, std::nullopt}; },
          [](const S::JobFailed& s) { return Derived{EditorPage::processing, false, B{B::Failed{s.failure}}}; },
          [&](const S::ReadyToFinish& s) { return finished(s); },
          [&](const S::Submitted& s) { return finished(s); },
          [](const S::OutOfDate&) { return Derived{EditorPage::finish, true, B{B::OutOfDate{}}}; },
          [](const S::Updating& s) { return Derived{EditorPage::finish, true, B{B::Updating{s.fraction}}}; },
          // Refused, Waiting, Processing, Expired, Unknown.
          [](const auto&) { return Derived{EditorPage::processing, false, std::nullopt}; },
      },
      static_cast<const server_status::Tagged&>(status));
}

// Gives a reference to a shared null when `value` is no object or lacks the key, so callers can
// test the kind at once without a check for presence. Otherwise the reference points into `value`
// and is good only as long as that is.
const wire::Value& member(const wire::Value& value, std::string_view key) {
  static const wire::Value null;
  const wire::Value* found = value.is_object() ? value.find(key) : nullptr;
  return found == nullptr ? null : *found;
}

wire::Value route_fields(std::string route_id) {
  wire::Value fields = wire::Value::object();
  fields.insert("route_id", wire::Value(std::move(route_id)));
  return fields;
}

asio::awaitable<expected<wire::Value, DirectoryError>> call(const DirectoryLink& link, std::string_view operation,
                                                            wire::Value fields) {
  // The timeout is looked up from the operation's name, so each operation waits as long as
  // directory_timeout allows it. The link is passed on by reference and must outlive the
  // awaitable.
  return call_directory(link, operation, std::move(fields), directory_timeout(operation));
}

// Tenths of a gigabyte, the rest dropped.
double gigabytes(std::uint64_t bytes) { return static_cast<double>(bytes / 100'000'000) / 10.0; }

}  // namespace

std::string_view route_action_path(RouteAction action) {
  switch (action) {
    case RouteAction::process: return "filmed/process";
    case RouteAction::stop: return "filmed/stop";
    case RouteAction::submit: return "filmed/submit";
  }
  // Reached only by a value outside the three named actions; without it such a value would run off
  // the end of the function.
  return "filmed/process";
}

// Turns one route object into a view, adding the local `path` unchanged. The reason for a failed
// read is dropped: callers get the one code "unreadable".
expected<ServerRouteView, std::string> read_route_view(const wire::Value& route, std::optional<std::string> path) {
  auto in = wire::from_value<RouteViewIn>(route);
  if (!in) return unexpected(std::string(kUnreadable));
  // Must come before the return, which moves the status out of `in`.
  Derived derived = derive(in->status);
  return ServerRouteView{std::move(in->route_id), std::move(in->name), std::move(in->status),
                         in->created_at,          std::move(in->stages), std::move(path),
                         derived.opens,           std::move(derived.freshness), derived.rideable};
}

// Gives a quota only when both figures are there as unsigned integers, so one bad figure drops the
// pair instead of showing half of it.
std::optional<StorageQuota> read_storage_quota(const wire::Value& quota) {
  const wire::Value& used = member(quota, "used_bytes");
  const wire::Value& limit = member(quota, "limit_bytes");
  // Integers from 0 up are exactly the unsigned kind.
  if (used.kind() != wire::Value::Kind::unsigned_integer || limit.kind() != wire::Value::Kind::unsigned_integer) {
    return std::nullopt;
  }
  // The bytes are divided as integers first, which drops the rest: 1,250,000,000 bytes become 12
  // tenths and so 1.2, not 1.3.
  return StorageQuota{gigabytes(used.as_u64()), gigabytes(limit.as_u64())};
}

std::optional<double> read_queue_wait(const wire::Value& queue) {
  const wire::Value& wait = member(queue, "wait_s");
  // A missing or non-numeric wait is simply unknown; it does not make the list fail.
  if (!wait.is_number()) return std::nullopt;
  return wait.as_f64();
}

asio::awaitable<expected<ServerRouteView, std::string>> fetch_directory_route(const DirectoryLink& link,
                                                                              std::string route_id,
                                                                              std::optional<std::string> path) {
  auto reply = co_await call(link, "filmed/get", route_fields(std::move(route_id)));
  if (!reply) co_return unexpected(directory_error_code(reply.error()));
  // `reply` stays in this frame while the route inside it is read, so the reference from member is
  // still good.
  co_return read_route_view(member(*reply, "route"), std::move(path));
}

// Saves a second request when the reply already holds a readable route. `reply` is a reference, so
// the caller must keep it alive while awaiting this.
asio::awaitable<expected<ServerRouteView, std::string>> read_route_reply(const DirectoryLink& link,
                                                                         const wire::Value& reply,
                                                                         std::string route_id,
                                                                         std::optional<std::string> path) {
  const wire::Value& route = member(reply, "route");
  if (route.is_object()) {
    // `path` is copied here, not moved, because the fetch below still needs it if this read fails.
    if (auto view = read_route_view(route, path)) co_return std::move(*view);
  }
  co_return co_await fetch_directory_route(link, std::move(route_id), std::move(path));
}

asio::awaitable<expected<ServerRouteView, std::string>> act_on_directory_route(const DirectoryLink& link,
                                                                               std::string route_id,
                                                                               RouteAction action,
                                                                               std::optional<std::string> path) {
  // The id is copied into the request, as read_route_reply may need it for a fetch afterwards.
  auto reply = co_await call(link, route_action_path(action), route_fields(route_id));
  if (!reply) co_return unexpected(directory_error_code(reply.error()));
  // The directory has accepted the action by now. An error from here on means the route could not
  // be read back, not that the action was refused.
  co_return co_await read_route_reply(link, *reply, std::move(route_id), std::move(path));
}

asio::awaitable<expected<ServerRouteView, std::string>> update_directory_route(const DirectoryLink& link,
                                                                               std::string route_id,
                                                                               wire::Value recipe,
                                                                               std::optional<std::string> path) {
  // The id is copied for the same reason as in act_on_directory_route. The recipe goes out as it
  // was given, without a check here.
  wire::Value fields = route_fields(route_id);
  fields.insert("recipe", std::move(recipe));
  auto reply = co_await call(link, "filmed/update", std::move(fields));
  if (!reply) co_return unexpected(directory_error_code(reply.error()));
  co_return co_await read_route_reply(link, *reply, std::move(route_id), std::move(path));
}

// `paths` maps route ids to local paths, and a route without an entry gets a view with no path.
// Only a failed call fails the list; a reply without a `routes` array gives an empty one.
asio::awaitable<expected<ServerRoutesView, std::string>> list_directory_routes(
    const DirectoryLink& link, const std::map<std::string, std::string>& paths) {
  auto reply = co_await call(link, "filmed/list", wire::Value::object());
  if (!reply) co_return unexpected(directory_error_code(reply.error()));
  ServerRoutesView list;
  if (const wire::Value& routes = member(*reply, "routes"); routes.is_array()) {
    for (const wire::Value& element : routes.as_array()) {
      const wire::Value& id = member(element, "route_id");
      // An element without a string id is looked up under the empty string; whether it stays in
      // the list is then up to read_route_view.
      const auto known = paths.find(id.is_string() ? id.as_string() : std::string());
      auto view = read_route_view(element, known == paths.end() ? std::nullopt : std::optional(known->second));
      // A route that cannot be read is left out of the list.
      if (view) list.routes.push_back(std::move(*view));
    }
  }
  // Quota and queue wait are read on their own, so a reply lacking either still gives its routes.
  list.quota = read_storage_quota(member(*reply, "quota"));
  list.queue_wait_s = read_queue_wait(member(*reply, "queue"));
  co_return list;
}

asio::awaitable<expected<FilmedVideoAnswer, std::string>> fetch_route_video(const DirectoryLink& link,
                                                                            std::string route_id) {
  auto reply = co_await call(link, "filmed/video", route_fields(std::move(route_id)));
  if (!reply) co_return unexpected(directory_error_code(reply.error()));
  auto answer = parse_filmed_video_answer(*reply);
  // The parser's sentence is replaced by a code, as the error side of this function carries codes.
  if (!answer) co_return unexpected(std::string("unreachable"));
  co_return std::move(*answer);
}

// For tasks that hold only the app handle: it finds the identity state and builds the link itself.
// Without an identity the answer is "sign_in", while the video variant below says "unreachable".
asio::awaitable<expected<ServerRouteView, std::string>> fetch_route_for_task(webshell::AppHandle app,
                                                                            std::string route_id,
                                                                            std::optional<std::string> path) {
  auto* identity = app.state().try_get<IdentityState>();
  if (identity == nullptr) co_return unexpected(std::string("sign_in"));
  // The link lives in this frame and is declared before `asking`, so the reference held by the
  // call stays valid until the call has ended and been destroyed.
  const DirectoryLink link{*identity, session_url(), identity->http()};
  auto asking = fetch_directory_route(link, std::move(route_id), std::move(path));
  co_return co_await std::move(asking);
}

asio::awaitable<expected<FilmedVideoAnswer, std::string>> fetch_route_video_for_task(webshell::AppHandle app,
                                                                                     std::string route_id) {
  auto* identity = app.state().try_get<IdentityState>();
  if (identity == nullptr) co_return unexpected(std::string("unreachable"));
  // Declared before the awaitable that refers to it, as in fetch_route_for_task.
  const DirectoryLink link{*identity, session_url(), identity->http()};
  auto asking = fetch_route_video(link, std::move(route_id));
  co_return co_await std::move(asking);
}

// Opens a new upload and gives back what the directory made of it. The recipe and the list of
// parts are passed on as raw JSON.
asio::awaitable<expected<Created, DirectoryError>> create_directory_upload(const DirectoryLink& link,
                                                                          std::string name, wire::Value recipe,
                                                                          wire::Value parts) {
  wire::Value fields = wire::Value::object();
  fields.insert("name", wire::Value(std::move(name)));
  fields.insert("recipe", std::move(recipe));
  fields.insert("parts", std::move(parts));
  auto reply = co_await call(link, "filmed/create", std::move(fields));
  if (!reply) co_return unexpected(std::move(reply.error()));
  auto created = wire::from_value<Created>(*reply);
  if (!created) {
    // An answer in the wrong shape is reported as unreachable, with the parser's text kept in the
    // message.
    co_return unexpected(DirectoryError::unreachable("the directory's route was unreadable: " + created.error().text()));
  }
  co_return std::move(*created);
}

// Asks for the upload URLs of `count` pieces of one part, beginning at `from`. The list is
// returned at the length the directory gave it, so go by its size and not by `count`.
asio::awaitable<expected<std::vector<PieceUrl>, DirectoryError>> ask_piece_urls(const DirectoryLink& link,
                                                                               std::string route_id,
                                                                               std::uint32_t part,
                                                                               std::uint32_t from,
                                                                               std::uint32_t count) {
  wire::Value fields = route_fields(std::move(route_id));
  fields.insert("part", wire::Value(part));
  fields.insert("from", wire::Value(from));
  fields.insert("count", wire::Value(count));
  auto reply = co_await call(link, "filmed/upload_urls", std::move(fields));
  if (!reply) co_return unexpected(std::move(reply.error()));
  // Looked up directly instead of through member, so that a missing key can be told from a list
  // that does not parse and gets its own message.
  const wire::Value* urls = reply->is_object() ? reply->find("urls") : nullptr;
  if (urls == nullptr) co_return unexpected(DirectoryError::unreachable("the directory's URLs was unreadable: no `urls`"));
  auto read = wire::from_value<std::vector<PieceUrl>>(*urls);
  if (!read) co_return unexpected(DirectoryError::unreachable("the directory's URLs was unreadable: " + read.error().text()));
  co_return std::move(*read);
}

asio::awaitable<expected<void, DirectoryError>> confirm_uploaded_part(const DirectoryLink& link,
                                                                      std::string route_id, std::uint32_t part) {
  wire::Value fields = route_fields(std::move(route_id));
  fields.insert("part", wire::Value(part));
  auto reply = co_await call(link, "filmed/part_uploaded", std::move(fields));
  if (!reply) co_return unexpected(std::move(reply.error()));
  // The content of the reply is not looked at: a call without an error is the confirmation.
  co_return expected<void, DirectoryError>{};
}

}  // namespace kestrun::client
