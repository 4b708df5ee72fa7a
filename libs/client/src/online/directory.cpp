/*
 * Sends requests to the directory service and sorts what comes back into a parsed value or a typed
 * error. A call gets an identity token, wraps the body with the token and client version, posts it
 * to an address derived from the session address, and reads the reply. Transport failures and
 * unreadable replies both end up as unreachable errors, while refusals keep their reason unless
 * they mean unavailable or not signed in. A sign-in error also makes the identity drop its token.
 */
#include "kestrun/client/online/directory.hpp"

#include <cstdlib>

#include "kestrun/client/online/online.hpp"
#include "kestrun/runtime/test_settings.hpp"
#include "kestrun/wire/text.hpp"
#include "kestrun/wire/write.hpp"

namespace kestrun::client {

std::string session_url() {
  std::string_view origin = BUILT_IN_DIRECTORY_ORIGIN;
  const char* setting = runtime::test_setting(DIRECTORY_URL_VARIABLE);
  // A setting that is present but empty counts as unset and keeps the built-in origin.
  if (setting != nullptr && *setting != '\0') origin = setting;
  while (origin.ends_with('/')) origin.remove_suffix(1);
  // Trailing slashes are gone by now, so the path is joined with exactly one.
  return std::string(origin) + "/v1/session";
}

std::string directory_url(std::string_view session_url, std::string_view operation) {
  // Only the last segment is replaced: a session address ending in "/v1/session" with the
  // operation "filmed/x" ends in "/v1/filmed/x". Without any slash the operation is returned
  // alone.
  const std::size_t slash = session_url.rfind('/');
  if (slash == std::string_view::npos) return std::string(operation);
  std::string url(session_url.substr(0, slash + 1));
  url += operation;
  return url;
}

runtime::Duration directory_timeout(std::string_view operation) {
  // The prefix covers a whole family of operations and is tested first; the table below needs an
  // exact match, and anything else gets the default.
  if (operation.starts_with("filmed/")) return FILMED_TIMEOUT;
  for (const auto& entry : DIRECTORY_TIMEOUTS) {
    if (entry.operation == operation) return entry.timeout;
  }
  return DIRECTORY_DEFAULT_TIMEOUT;
}

wire::Value directory_request(std::string_view id_token, std::string_view client_version, const wire::Value& body) {
  wire::Value request = wire::Value::object();
  request.insert("id_token", wire::Value(id_token));
  request.insert("client_version", wire::Value(client_version));
  // A body that is not an object is left out, and the request then carries only the token and the
  // version.
  if (body.is_object()) {
    for (const auto& member : body.as_object()) request.insert(member.key, member.value);
  }
  return request;
}

namespace {

DirectoryError unreadable_refusal(std::string_view description) {
  return DirectoryError::unreachable("the directory's refusal was unreadable: " + std::string(description));
}

DirectoryError read_refusal(std::string_view body) {
  auto refusal = wire::from_json_text<Refusal>(body);
  if (!refusal) return unreadable_refusal(refusal.error().text());
  // These two reasons are turned into their own error kinds. "unavailable" is treated like a
  // directory that could not be reached, and "not_signed_in" makes call_directory forget the
  // token. Other reasons pass through with their message and download address.
  if (refusal->error.reason == "unavailable") return DirectoryError::unreachable(std::move(refusal->error.message));
  if (refusal->error.reason == "not_signed_in") return DirectoryError::sign_in();
  return DirectoryError::refused(std::move(refusal->error.reason), std::move(refusal->error.message),
                                 std::move(refusal->client_download_url));
}

}  // namespace

asio::awaitable<expected<DirectoryAnswer, DirectoryError>> post_directory(transport::HttpRuntime http,
                                                                          std::string url,
                                                                          std::string_view id_token,
                                                                          std::string_view client_version,
                                                                          const wire::Value& body,
                                                                          runtime::Duration timeout) {
  const auto agent = transport::http_agent(std::move(http), timeout, true);
  // The token, version and body are read only here, before the first wait; the caller must keep
  // them alive until the coroutine has run this far.
  std::string text = wire::to_json_text(directory_request(id_token, client_version, body));
  auto answer = co_await agent.post(std::move(url), "application/json", std::move(text));
  if (!answer) {
    const transport::HttpError& failed = answer.error();
    // The status came but the body did not arrive whole: the answer is
    // there and cannot be read.
    if (failed.status_seen >= 400) co_return unexpected(unreadable_refusal(failed.description));
    // A success status with a broken body is still an answer, so the caller can see the status.
    // For example, 200 gives an answer whose body is an error, 500 gives an unreadable refusal
    // above, and 0, meaning no status arrived, falls through to unreachable.
    if (failed.status_seen != 0) {
      co_return DirectoryAnswer{failed.status_seen, unexpected(failed.description)};
    }
    co_return unexpected(DirectoryError::unreachable("the directory could not be reached: " + failed.description));
  }
  if (answer->status >= 400) co_return unexpected(read_refusal(answer->body));
  co_return DirectoryAnswer{answer->status, std::move(answer->body)};
}

namespace detail {

DirectoryError unreadable_answer(std::string_view description) {
  return DirectoryError::unreachable("the directory's answer was unreadable: " + std::string(description));
}

// Gives the body as plain text, for replies that are not to be parsed as a value.
expected<std::string, DirectoryError> answer_text(const DirectoryAnswer& answer) {
  if (!answer.body) return unexpected(unreadable_answer(answer.body.error()));
  return *answer.body;
}

}  // namespace detail

expected<wire::Value, DirectoryError> read_directory_reply(const DirectoryAnswer& answer) {
  // A body that did not arrive and one that does not parse give the same kind of error, differing
  // only in the description.
  if (!answer.body) return unexpected(detail::unreadable_answer(answer.body.error()));
  auto value = wire::parse_value(*answer.body);
  if (!value) return unexpected(detail::unreadable_answer(value.error().text()));
  return std::move(*value);
}

asio::awaitable<expected<wire::Value, DirectoryError>> call_directory(const DirectoryLink& link,
                                                                      std::string_view operation, wire::Value body,
                                                                      runtime::Duration timeout) {
  auto token = co_await link.identity.id_token();
  // Without a token no request is sent.
  if (!token) co_return unexpected(std::move(token.error()));
  auto answer = co_await post_directory(link.http, directory_url(link.session_url, operation), *token,
                                        CLIENT_VERSION, body, timeout);
  expected<wire::Value, DirectoryError> reply =
      answer ? read_directory_reply(*answer) : expected<wire::Value, DirectoryError>(unexpected(answer.error()));
  // Only a sign-in error drops the token. The call is not repeated here; the error still goes to
  // the caller.
  if (!reply && reply.error().kind == DirectoryError::Kind::SignIn) co_await link.identity.forget_token();
  co_return reply;
}

}  // namespace kestrun::client
