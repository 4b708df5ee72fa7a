// The program's one HTTPS client: an agent per request over libcurl, with
// one overall deadline on the runtime's clock, no redirect followed, and
// the ride transport's trust (its built-in roots and the test file's).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrun/expected.hpp"
#include "kestrun/runtime/clock.hpp"

namespace kestrun::transport {

// Where an agent waits and where its blocking exchange runs: the runtime's
// clock, and an executor apart from the io threads (the blocking pool).
struct HttpRuntime {
  runtime::Clock* clock = nullptr;
  asio::any_io_executor blocking;
};

struct HttpHeader {
  std::string name;
  std::string value;
};

// A whole answer, whatever its status: a 3xx or a 4xx is an answer too.
struct HttpAnswer {
  std::uint16_t status = 0;
  std::vector<HttpHeader> headers;  // of this answer, in the order received
  std::string body;  // empty when the request gave the body a sink
  // The body went past the request's limit: the limit + 1 bytes read before
  // the transfer was stopped reached `body` (or the sink), or none when the
  // Content-Length already said it would.
  bool body_ran_past = false;

  // The first header of that name, in any case.
  std::optional<std::string> header(std::string_view name) const;
};

// The exchange gave no whole answer; `description` is the client's own.
struct HttpError {
  enum class Kind : std::uint8_t {
    NotHttps,   // refused before anything was sent
    Transport,  // name, connection, TLS, protocol
    TimedOut,   // the deadline passed first
  };
  Kind kind = Kind::Transport;
  std::string description;
  // The status of an answer whose body was still arriving, 0 when none had come.
  std::uint16_t status_seen = 0;

  const std::string& text() const { return description; }
};

// A piece of the body as it arrives: its length and the answer's
// Content-Length, none when the header is missing or not an unsigned number.
using HttpChunkCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> content_length)>;

// Gives up when fewer than `bytes_per_second` arrive for `window`.
struct HttpLowSpeed {
  std::uint32_t bytes_per_second = 1;
  std::chrono::seconds window{60};
};

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  std::string content_type;  // empty: no body type is named
  std::string body;
  std::string user_agent;  // empty: no User-Agent is sent
  // Further headers, sent as given: the caller keeps CR and LF out of them.
  std::vector<HttpHeader> headers;
  // Called on the waiting coroutine, in order, before the answer is given.
  HttpChunkCallback on_chunk;
  // None: the library's own.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // A request with a low-speed abort has no overall deadline: a long
  // download that keeps coming is never cut off.
  std::optional<HttpLowSpeed> low_speed;
  // At most this many bytes of the body are wanted: an answer whose
  // Content-Length is larger stops before its body, another once one more
  // byte has come, and the answer says it ran past. None: no limit.
  std::optional<std::size_t> body_limit;
  // Where the body goes in place of the answer's `body`, piece by piece as
  // it arrives, on the exchange's worker thread (so a large body is never
  // held whole). False stops the transfer, which then fails.
  std::function<bool(std::string_view piece)> body_sink;
};

// One request's settings: the overall deadline (name resolution to the last
// byte of the answer) and whether an address that is not https is refused.
class HttpAgent {
 public:
  HttpAgent(HttpRuntime runtime, runtime::Duration timeout, bool https_only)
      : runtime_(std::move(runtime)), timeout_(timeout), https_only_(https_only) {}

  runtime::Duration timeout() const { return timeout_; }
  bool https_only() const { return https_only_; }

  // Sends the request and reads the whole answer into memory. The exchange
  // runs on the blocking executor; the caller's coroutine only waits, and a
  // deadline that passes (or a cancelled wait) abandons the exchange at once.
  asio::awaitable<expected<HttpAnswer, HttpError>> send(HttpRequest request) const;
  asio::awaitable<expected<HttpAnswer, HttpError>> post(std::string url, std::string content_type,
                                                        std::string body) const;

 private:
  HttpRuntime runtime_;
  runtime::Duration timeout_;
  bool https_only_;
};

// A new agent; callers build one for every request.
inline HttpAgent http_agent(HttpRuntime runtime, runtime::Duration timeout, bool https_only) {
  return HttpAgent(std::move(runtime), timeout, https_only);
}

// Pairs as an application/x-www-form-urlencoded body, in the given order.
std::string form_urlencoded(std::span<const std::pair<std::string, std::string>> pairs);

}  // namespace kestrun::transport
