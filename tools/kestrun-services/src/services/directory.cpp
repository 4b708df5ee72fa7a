/*
 * Answers the directory's JSON calls and the two sinks beside it. A directory call passes its
 * checks in a fixed order (path, method, media type, JSON object, client_version, ID token), and
 * the first that fails decides the status and reason. Only then is the token turned into an
 * account's sub and the call handed to answer_operation with the parsed body. The sinks share one
 * body check and keep nothing of what they receive, except that the analytics endpoint counts
 * events in the state.
 */
#include "services/directory.hpp"

#include <fmt/format.h>

#include "kestrun/wire/text.hpp"
#include "services/operations.hpp"

namespace kestrun::services {

namespace {

// Here "error" is plain text; in the directory's own refusals it is an object with a reason and a
// message.
Reply body_error(int status, std::string_view message) {
  wire::Value body = wire::Value::object();
  body.insert("error", wire::Value(message));
  return json_reply(status, body);
}

// Both sinks take one JSON object, as the client's senders post it.
expected<wire::Value, Reply> json_object_body(const Incoming& in) {
  // The checks run from method to type to body, so a GET with a broken body gets 405, not 400. The
  // error side is a finished reply that the sinks return as it is.
  if (in.method != "POST") return unexpected(body_error(405, "this endpoint takes POST"));
  if (in.media_type() != "application/json") {
    return unexpected(body_error(415, "the body must be of Content-Type application/json"));
  }
  auto value = wire::parse_value(in.body);
  if (!value) return unexpected(body_error(400, "the body is not JSON: " + value.error().text()));
  if (!value->is_object()) return unexpected(body_error(400, "the body is not a JSON object"));
  return std::move(*value);
}

}  // namespace

// Gives {"error": {"reason", "message"}, "client_download_url"}. The download address goes out
// with each refusal, whatever its reason.
Reply refusal(const State& state, int status, std::string_view reason, std::string_view message) {
  wire::Value error = wire::Value::object();
  error.insert("reason", wire::Value(reason));
  error.insert("message", wire::Value(message));
  wire::Value body = wire::Value::object();
  body.insert("error", std::move(error));
  body.insert("client_download_url", wire::Value(state.config.addresses.directory + "/download"));
  return json_reply(status, body);
}

Reply answer_directory(State& state, const Incoming& in, std::int64_t now) {
  constexpr std::string_view prefix = "/v1/";
  // "/v1/" with nothing after it is refused too, so the operation name is never empty. The name is
  // the whole rest of the path: "/v1/a/b" asks for "a/b".
  if (!in.path.starts_with(prefix) || in.path.size() == prefix.size()) {
    return refusal(state, 404, "unknown_operation", fmt::format("the directory has no {}", in.path));
  }
  const std::string operation = in.path.substr(prefix.size());
  if (in.method != "POST") {
    return refusal(state, 405, "bad_request", fmt::format("{} takes POST, not {}", in.path, in.method));
  }
  if (in.media_type() != "application/json") {
    return refusal(state, 415, "bad_request", "the request must be of Content-Type application/json");
  }
  auto request = wire::parse_value(in.body);
  if (!request) return refusal(state, 400, "bad_request", "the request is not JSON: " + request.error().text());
  if (!request->is_object()) return refusal(state, 400, "bad_request", "the request is not a JSON object");
  // Only the presence and type of client_version are checked here; its value is not compared with
  // anything.
  const wire::Value* version = request->find("client_version");
  if (version == nullptr || !version->is_string()) {
    return refusal(state, 400, "bad_request", "the request carries no client_version text");
  }
  // A missing token, or one that is not text, is 401 and not 400: it counts as not being signed
  // in, as do unknown and expired tokens.
  const wire::Value* token = request->find("id_token");
  if (token == nullptr || !token->is_string()) {
    return refusal(state, 401, "not_signed_in", "the request carries no ID token");
  }
  const auto issued = state.id_tokens.find(token->as_string());
  if (issued == state.id_tokens.end()) {
    return refusal(state, 401, "not_signed_in", "the ID token was not issued here");
  }
  // The expiry second itself is already too late: with exp 1000, a call at 999 passes and one at
  // 1000 is refused.
  if (issued->second.exp <= now) return refusal(state, 401, "not_signed_in", "the ID token has expired");
  // A copy, so the name does not depend on the token's map entry while the operation works on the
  // mutable state.
  const std::string sub = issued->second.sub;
  return answer_operation(state, sub, operation, *request, now);
}

Reply answer_tellbox(const Incoming& in) {
  if (in.path != "/api/v1/ingest") return body_error(404, fmt::format("the feedback service has no {}", in.path));
  auto report = json_object_body(in);
  if (!report) return report.error();
  return json_reply(200, wire::Value::object());
}

Reply answer_footfall(State& state, const Incoming& in) {
  if (in.path != "/api/send") return body_error(404, fmt::format("the analytics endpoint has no {}", in.path));
  auto event = json_object_body(in);
  if (!event) return event.error();
  wire::Value body = wire::Value::object();
  // The count goes up before it is written, so after a count of 4 the reply carries "c5". Refused
  // events return earlier and use up no number.
  body.insert("cache", wire::Value(fmt::format("c{}", ++state.footfall_count)));
  return json_reply(200, body);
}

}  // namespace kestrun::services
