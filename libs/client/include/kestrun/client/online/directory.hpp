// The one request every directory exchange goes through: a POST of a JSON
// object carrying the rider's ID token and the client's version beside the
// operation's own fields, answered by a reply or by a refusal.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "kestrun/client/online/directory_error.hpp"
#include "kestrun/client/online/identity.hpp"
#include "kestrun/expected.hpp"
#include "kestrun/runtime/clock.hpp"
#include "kestrun/transport/http.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/value.hpp"

namespace kestrun::client {

// The version every request names.
inline constexpr std::string_view CLIENT_VERSION = "0.17.1";
// The test setting that points the client at another directory, an https
// origin such as "https://127.0.0.1:47910".
inline constexpr std::string_view DIRECTORY_URL_VARIABLE = "KESTRUN_DIRECTORY_URL";
inline constexpr std::string_view BUILT_IN_DIRECTORY_ORIGIN = "https://directory.dovozudi.com";

// The session operation's address: the directory's origin (KESTRUN_DIRECTORY_URL
// when it is set, a final "/" dropped) followed by "/v1/session".
std::string session_url();
// Everything of the session URL before its last "/", "/", the operation;
// the operation alone for a session URL without a "/".
std::string directory_url(std::string_view session_url, std::string_view operation);

// ---------------------------------------------------------------- timeouts

// One overall deadline per call, name resolution to the answer's last byte.
struct DirectoryTimeout {
  std::string_view operation;
  std::chrono::seconds timeout;
};

inline constexpr std::chrono::seconds DIRECTORY_DEFAULT_TIMEOUT{10};
// The operations that take longer than the default; every "filmed/..."
// operation takes FILMED_TIMEOUT.
inline constexpr std::array<DirectoryTimeout, 4> DIRECTORY_TIMEOUTS = {{
    {"goal/set", std::chrono::seconds(20)},
    {"rides/import", std::chrono::seconds(60)},
    {"rides/get", std::chrono::seconds(60)},
    {"rides/upload", std::chrono::seconds(60)},
}};
inline constexpr std::chrono::seconds FILMED_TIMEOUT{60};

// The deadline of an operation by the table above.
runtime::Duration directory_timeout(std::string_view operation);

// ---------------------------------------------------------------- the request

// An answer below 400, still to be read. Its body may have failed to
// arrive whole after the status came (the deadline passed meanwhile).
struct DirectoryAnswer {
  std::uint16_t status = 0;
  expected<std::string, std::string> body;  // the failure's description
};

// Sends one request, https only. The exchange failing is Unreachable "the
// directory could not be reached: ..."; a status of 400 or above is read
// as a refusal (SignIn, Unreachable or Refused).
asio::awaitable<expected<DirectoryAnswer, DirectoryError>> post_directory(transport::HttpRuntime http,
                                                                          std::string url,
                                                                          std::string_view id_token,
                                                                          std::string_view client_version,
                                                                          const wire::Value& body,
                                                                          runtime::Duration timeout);

// The request object: `id_token`, `client_version`, then the body's members
// when the body is an object (nothing of any other body). Keys in byte order.
wire::Value directory_request(std::string_view id_token, std::string_view client_version, const wire::Value& body);

// The answer's body as one JSON value, or Unreachable "the directory's
// answer was unreadable: ...".
expected<wire::Value, DirectoryError> read_directory_reply(const DirectoryAnswer& answer);

// What every directory-backed service holds: the shared identity and the
// session URL, and where its exchanges run.
struct DirectoryLink {
  IdTokenSource& identity;
  std::string session_url;
  transport::HttpRuntime http;
};

// The common call: the token, the operation's URL, the post, the reply read
// as a JSON value. A SignIn drops the cached token; nothing is sent when no
// token can be had.
asio::awaitable<expected<wire::Value, DirectoryError>> call_directory(const DirectoryLink& link,
                                                                      std::string_view operation, wire::Value body,
                                                                      runtime::Duration timeout);

namespace detail {
// Unreachable "the directory's answer was unreadable: " + description.
DirectoryError unreadable_answer(std::string_view description);
// The body, or its failure to arrive as an unreadable answer.
expected<std::string, DirectoryError> answer_text(const DirectoryAnswer& answer);
}  // namespace detail

// A post at 10 s whose reply is read straight into the record R; an
// unreadable body is Unreachable "the directory's answer was unreadable: ...".
template <class R>
asio::awaitable<expected<R, DirectoryError>> post_directory_typed(transport::HttpRuntime http, std::string url,
                                                                  std::string_view id_token,
                                                                  const wire::Value& fields) {
  auto answer = co_await post_directory(std::move(http), std::move(url), id_token, CLIENT_VERSION, fields,
                                        DIRECTORY_DEFAULT_TIMEOUT);
  if (!answer) co_return unexpected(std::move(answer.error()));
  auto text = detail::answer_text(*answer);
  if (!text) co_return unexpected(std::move(text.error()));
  auto record = wire::from_json_text<R>(*text);
  if (!record) co_return unexpected(detail::unreadable_answer(record.error().text()));
  co_return std::move(*record);
}

// The five steps of a typed call to `url` (an operation URL, or the session
// URL itself): the token, the typed post, the token dropped on SignIn.
template <class R>
asio::awaitable<expected<R, DirectoryError>> call_directory_typed(const DirectoryLink& link, std::string url,
                                                                  wire::Value fields) {
  auto token = co_await link.identity.id_token();
  if (!token) co_return unexpected(std::move(token.error()));
  auto reply = co_await post_directory_typed<R>(link.http, std::move(url), *token, fields);
  if (!reply && reply.error().kind == DirectoryError::Kind::SignIn) co_await link.identity.forget_token();
  co_return reply;
}

}  // namespace kestrun::client
