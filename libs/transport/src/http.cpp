/*
 * Runs HTTP requests for coroutines on top of libcurl, one pair of handles for each request.
 * HttpAgent::send checks the address, moves the request into a shared Exchange, lets prepare
 * configure it, and posts run_exchange to the blocking executor. There libcurl calls on_header and
 * on_body, which fill the answer and may queue chunk notices; the outcome comes last on the same
 * queue, where the coroutine waits. The worker owns the answer until that message, so the two
 * sides otherwise share only atomics and a request that no longer changes. Certificates are
 * checked against the program's own roots.
 */
#include "kestrun/transport/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <asio/post.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>
#include <variant>

#include "kestrun/runtime/channels.hpp"
#include "kestrun/wire/digest.hpp"
#include "trust_roots.hpp"

namespace kestrun::transport {

namespace {

// The size test has to come first: std::equal is given only b's start and reads as many characters
// from b as a holds. The casts are needed because std::tolower is undefined for negative char
// values.
bool same_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool is_https(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  return url.size() > scheme.size() && same_ascii(url.substr(0, scheme.size()), scheme);
}

// Global set-up must not race when several requests start at once, so call_once makes later
// callers wait for the first.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Outcome = expected<HttpAnswer, HttpError>;

// Notice of one piece of the body; it carries sizes only, since the bytes go to the sink or the
// answer.
struct Chunk {
  std::size_t length = 0;
  // Empty when the answer has no Content-Length, or one that is not a plain number.
  std::optional<std::uint64_t> content_length;
};
// What the worker tells the waiter: the body's pieces, then the outcome.
using Message = std::variant<Chunk, Outcome>;

// One exchange, shared by the waiting coroutine and the worker that runs
// it; the handles go when both have let go.
struct Exchange {
  // The raw handles belong to this object and are released in the destructor; either may be null
  // after construction, which send checks before using them.
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  // libcurl keeps a pointer to this buffer, so it must live as long as the easy handle. It starts
  // zeroed, so it reads as empty until libcurl writes a message.
  std::array<char, CURL_ERROR_SIZE> error{};
  // Set by the waiter when it leaves; the worker's loop and on_body read it to stop early.
  std::atomic<bool> abandoned = false;
  // Last final status (200 to 999) seen by on_header. It is atomic because send reads it after a
  // deadline while the worker may still be running.
  std::atomic<std::uint16_t> status_seen = 0;
  // Reason that on_ssl_context failed, kept here because the callback itself can return only a
  // bare code.
  std::string trust_failure;
  HttpRequest request;
  // Written by the callbacks on the worker's thread. The waiter must not read it directly; it
  // receives the answer by move inside the outcome.
  HttpAnswer answer;
  std::size_t body_bytes = 0;  // of the body so far, wherever it went
  std::optional<runtime::QueueSender<Message>> chunks;  // only when the caller wants them

  Exchange() : easy(curl_easy_init()), multi(curl_multi_init()) {}
  ~Exchange() {
    // The order matters to libcurl: detach the easy handle, free it, then free the multi handle.
    // The header list goes last because the easy handle refers to it without a copy.
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (headers != nullptr) curl_slist_free_all(headers);
  }
  // libcurl holds pointers to this object and its buffers, and a copy would also release the same
  // handles twice.
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
};

// The whole text must be digits that fit in 64 bits: "120" gives 120, while "", "+5", "12a" and an
// overflowing number give nothing.
std::optional<std::uint64_t> unsigned_number(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || at != end) return std::nullopt;
  return value;
}

// libcurl's write callback. Returning anything but the full length makes libcurl end the transfer
// with CURLE_WRITE_ERROR, which is how each early return of 0 below stops it.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  if (exchange->abandoned.load()) return 0;
  const std::size_t length = size * count;
  std::size_t taken = length;
  bool past = false;
  if (const auto& limit = exchange->request.body_limit) {
    // One byte past the limit tells a long body apart from a whole one.
    const std::size_t room = *limit + 1 - exchange->body_bytes;
    // With a limit of 10 and 8 bytes already taken, room is 3: a piece of 2 fits exactly, while a
    // piece of 5 is cut to 3 and marks the body as too long. The total before a call never exceeds
    // the limit, so room is at least 1.
    if (length >= room) {
      taken = room;
      past = true;
    }
  }
  if (exchange->request.body_sink) {
    // A sink that returns false ends the transfer as a Transport failure, because body_ran_past
    // stays unset. With a sink, answer.body stays empty.
    if (!exchange->request.body_sink(std::string_view(data, taken))) return 0;
  } else {
    exchange->answer.body.append(data, taken);
  }
  exchange->body_bytes += taken;
  // The flag must be set before returning 0, since run_exchange uses it to tell this stop from a
  // real write error. The cut piece has been stored but is not announced as a chunk.
  if (past) {
    exchange->answer.body_ran_past = true;
    return 0;  // stops the transfer
  }
  // Headers are complete by the time body bytes arrive, so Content-Length can be looked up here
  // for each piece.
  if (exchange->chunks) {
    std::optional<std::uint64_t> content_length;
    if (auto header = exchange->answer.header("Content-Length")) content_length = unsigned_number(*header);
    (void)exchange->chunks->send(Chunk{length, content_length});
  }
  return length;
}

// Strips line ends only at the back, because header lines arrive with their "\r\n"; spaces and
// tabs go from both sides.
std::string trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return std::string(text);
}

// libcurl calls this once for each complete header line, status lines and the closing blank line
// included. The blank line has no colon and is just acknowledged.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim answer's headers are not this answer's.
    exchange->answer.headers.clear();
    // For "HTTP/1.1 404 Not Found" the first space is at 8, so digits are read from 9 and stop at
    // the next space, giving 404. Without a space the loop starts at the end and status stays 0.
    const std::size_t space = line.find(' ');
    unsigned status = 0;
    for (std::size_t i = space == line.npos ? line.size() : space + 1;
         i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])) != 0; ++i) {
      status = status * 10 + static_cast<unsigned>(line[i] - '0');
    }
    // Interim answers such as 100 are left out, so a later failure does not report one as the
    // final status.
    if (status >= 200 && status <= 999) exchange->status_seen = static_cast<std::uint16_t>(status);
    return line.size();
  }
  const std::size_t colon = line.find(':');
  if (colon != line.npos) {
    HttpHeader header{std::string(line.substr(0, colon)), trimmed(line.substr(colon + 1))};
    const auto& limit = exchange->request.body_limit;
    // A HEAD answer announces the length of a body that never comes, so its Content-Length must
    // not trip the limit.
    if (limit && exchange->request.method != "HEAD" && same_ascii(header.name, "Content-Length")) {
      // A body announced past the limit is not read at all.
      if (auto announced = unsigned_number(header.value); announced && *announced > *limit) {
        // Returning 0 ends the transfer as in on_body, and run_exchange still turns it into an
        // answer. That answer has an empty body and only the headers that came before this one. A
        // length equal to the limit is let through.
        exchange->answer.body_ran_past = true;
        return 0;
      }
    }
    exchange->answer.headers.push_back(std::move(header));
  }
  return line.size();
}

// Puts the program's trust in place of whatever the library loaded.
CURLcode on_ssl_context(CURL*, void* ssl_context, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  // A new store is built instead of adding to the existing one, so roots that libcurl may have
  // loaded drop out.
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) {
    exchange->trust_failure = "could not make a certificate store";
    return CURLE_SSL_CACERT_BADFILE;
  }
  if (auto added = detail::add_trusted_roots(store); !added) {
    // The store still belongs to this function here. After SSL_CTX_set_cert_store below it belongs
    // to the context, so the success path must not free it.
    X509_STORE_free(store);
    exchange->trust_failure = added.error().text();
    return CURLE_SSL_CACERT_BADFILE;
  }
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_context), store);
  return CURLE_OK;
}

// A zero status_seen means that no final status line had arrived before the failure.
HttpError failure(HttpError::Kind kind, std::string description, std::uint16_t status_seen = 0) {
  return HttpError{kind, std::move(description), status_seen};
}

// Sets the handle up; a failure is the library's refusal of an option.
expected<void, HttpError> prepare(Exchange& ex, bool https_only) {
  CURL* h = ex.easy;
  CURLcode code = CURLE_OK;
  // Keeps the first refusal. Later options are still applied, but their results cannot hide the
  // earlier code, and the check at the end reports it.
  const auto set = [&code](CURLcode result) {
    if (code == CURLE_OK) code = result;
  };
  set(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, ex.error.data()));
  set(curl_easy_setopt(h, CURLOPT_URL, ex.request.url.c_str()));
  set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L));
  // A second guard behind the address check in send: libcurl itself refuses any other scheme.
  if (https_only) set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https"));
  // Trust: none of the system's files, only what on_ssl_context puts in.
  set(curl_easy_setopt(h, CURLOPT_CAINFO, nullptr));
  set(curl_easy_setopt(h, CURLOPT_CAPATH, nullptr));
  set(curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L));
  set(curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context));
  set(curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &ex));
  set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
  set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body));
  set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex));
  set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header));
  set(curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex));
  const bool put = ex.request.method == "PUT";
  // The size is given explicitly so that a body may contain zero bytes. libcurl does not copy
  // POSTFIELDS, so ex.request.body must stay unchanged until the transfer is over.
  if (ex.request.method == "POST" || put) {
    // A PUT's body goes the same way as a POST's, under its own method.
    set(curl_easy_setopt(h, CURLOPT_POST, 1L));
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ex.request.body.size())));
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDS, ex.request.body.data()));
    if (put) set(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT"));
  } else if (ex.request.method != "GET") {
    set(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, ex.request.method.c_str()));
  }
  // The body goes with the request: no "Expect: 100-continue" round.
  ex.headers = curl_slist_append(ex.headers, "Expect:");
  // A POST without a type gets no entry here and so goes out with libcurl's default form type.
  if (!ex.request.content_type.empty()) {
    ex.headers = curl_slist_append(ex.headers, ("Content-Type: " + ex.request.content_type).c_str());
  } else if (put) {
    // libcurl would name a form type for the body; a PUT names none.
    ex.headers = curl_slist_append(ex.headers, "Content-Type:");
  }
  // libcurl copies each line into the list but not the list itself, so it stays in ex.headers
  // until the Exchange is destroyed.
  for (const HttpHeader& header : ex.request.headers) {
    ex.headers = curl_slist_append(ex.headers, (header.name + ": " + header.value).c_str());
  }
  set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, ex.headers));
  if (!ex.request.user_agent.empty()) set(curl_easy_setopt(h, CURLOPT_USERAGENT, ex.request.user_agent.c_str()));
  // The count is passed on as milliseconds. When unset, libcurl's own default connect limit
  // applies.
  if (ex.request.connect_timeout) {
    set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ex.request.connect_timeout->count())));
  }
  // When the speed stays below the limit for the whole window, libcurl ends with
  // CURLE_OPERATION_TIMEDOUT, which run_exchange reports as TimedOut.
  if (ex.request.low_speed) {
    set(curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(ex.request.low_speed->bytes_per_second)));
    set(curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(ex.request.low_speed->window.count())));
  }
  if (code != CURLE_OK) return unexpected(failure(HttpError::Kind::Transport, curl_easy_strerror(code)));
  return {};
}

// Goes from the most specific text to the least: the trust failure, then libcurl's message for
// this transfer, then the generic text for the code.
std::string description_of(const Exchange& ex, CURLcode code) {
  if (!ex.trust_failure.empty()) return ex.trust_failure;
  const std::string_view buffer(ex.error.data());
  if (!buffer.empty()) return trimmed(buffer);
  return curl_easy_strerror(code);
}

// The worker's part, on the blocking executor: drives the one transfer
// until it ends or the waiter abandons it (waking the poll at once).
Outcome run_exchange(Exchange& ex) {
  if (curl_multi_add_handle(ex.multi, ex.easy) != CURLM_OK) {
    return unexpected(failure(HttpError::Kind::Transport, "could not start the transfer"));
  }
  // Starts at 1 only to enter the loop; curl_multi_perform then sets the number of unfinished
  // transfers.
  int running = 1;
  while (running > 0 && !ex.abandoned.load()) {
    if (const CURLMcode m = curl_multi_perform(ex.multi, &running); m != CURLM_OK) {
      return unexpected(failure(HttpError::Kind::Transport, curl_multi_strerror(m)));
    }
    // Leaves before the poll, which would otherwise wait up to a second with nothing left to
    // transfer.
    if (running == 0) break;
    if (const CURLMcode m = curl_multi_poll(ex.multi, nullptr, 0, 1000, nullptr); m != CURLM_OK) {
      return unexpected(failure(HttpError::Kind::Transport, curl_multi_strerror(m)));
    }
  }
  // Must precede the result check: on_body returns 0 once abandoned, and that would otherwise show
  // up as a write error.
  if (ex.abandoned.load()) return unexpected(failure(HttpError::Kind::TimedOut, "abandoned"));
  CURLcode code = CURLE_OK;
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(ex.multi, &left)) {
    if (message->msg == CURLMSG_DONE) code = message->data.result;
  }
  // This write error was caused on purpose by on_body or on_header at the body limit, so the cut
  // answer counts as a success with body_ran_past set.
  if (code == CURLE_WRITE_ERROR && ex.answer.body_ran_past) code = CURLE_OK;
  if (code != CURLE_OK) {
    // The connect time-out and the low-speed abort.
    const auto kind = code == CURLE_OPERATION_TIMEDOUT ? HttpError::Kind::TimedOut : HttpError::Kind::Transport;
    return unexpected(failure(kind, description_of(ex, code), ex.status_seen.load()));
  }
  long status = 0;
  curl_easy_getinfo(ex.easy, CURLINFO_RESPONSE_CODE, &status);
  ex.answer.status = static_cast<std::uint16_t>(status);
  return std::move(ex.answer);
}

}  // namespace

// Names match without regard to case, and the first of several equal headers wins.
std::optional<std::string> HttpAnswer::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (same_ascii(h.name, name)) return h.value;
  }
  return std::nullopt;
}

// The answer comes back as a value whatever its HTTP status is; HttpError covers only exchanges
// that gave no answer. The agent must outlive the returned awaitable, which uses its members.
asio::awaitable<expected<HttpAnswer, HttpError>> HttpAgent::send(HttpRequest request) const {
  if (https_only_ && !is_https(request.url)) {
    co_return unexpected(failure(HttpError::Kind::NotHttps, "the address is not https, so nothing was sent"));
  }
  init_curl_once();
  auto ex = std::make_shared<Exchange>();
  if (ex->easy == nullptr || ex->multi == nullptr) {
    co_return unexpected(failure(HttpError::Kind::Transport, "could not make a transfer handle"));
  }
  // The request must reach its final place before prepare runs, because prepare gives libcurl
  // pointers into it.
  ex->request = std::move(request);
  if (auto prepared = prepare(*ex, https_only_); !prepared) co_return unexpected(prepared.error());

  auto [sender, receiver] = runtime::Queue<Message>::channel();
  // Pieces and outcome share one queue, so the caller hears of all queued pieces before the
  // outcome arrives.
  if (ex->request.on_chunk) ex->chunks = sender;
  // curl_multi_poll blocks its thread, so the transfer must not run on the coroutine's executor.
  // The captured pointer keeps the handles alive even if the coroutine is destroyed first.
  asio::post(runtime_.blocking, [ex, sender = std::move(sender)]() mutable {
    auto outcome = run_exchange(*ex);
    // The Exchange may outlive this task in the waiter's hands, so its copy of the sender is
    // dropped here instead of lingering with it.
    ex->chunks.reset();
    // A send to a waiter that gave up is refused, and that is all.
    (void)sender.send(Message(std::move(outcome)));
  });
  // However the wait ends (a deadline, or the caller's own cancel), the
  // transfer stops with it.
  struct Abandon {
    std::shared_ptr<Exchange> ex;
    ~Abandon() {
      // The flag is set before the wake-up so that the woken worker sees it. After a normal end
      // this does no harm, since ex still keeps the multi handle alive.
      if (!ex->abandoned.exchange(true)) curl_multi_wakeup(ex->multi);
    }
  } abandon{ex};
  // The lambda captures nothing and takes its inputs by value, so they live in the coroutine's own
  // frame while it is suspended.
  auto wait = [](runtime::QueueReceiver<Message> messages,
                 HttpChunkCallback on_chunk) -> asio::awaitable<std::optional<Outcome>> {
    for (;;) {
      auto message = co_await messages.recv();
      // No message means that the queue ended without an outcome, which is reported as a Transport
      // failure below.
      if (!message) co_return std::nullopt;
      if (auto* outcome = std::get_if<Outcome>(&*message)) co_return std::move(*outcome);
      const Chunk& chunk = std::get<Chunk>(*message);
      on_chunk(chunk.length, chunk.content_length);
    }
  };
  std::optional<Outcome> outcome;
  // With a low-speed rule there is no overall deadline, so a long download may go on for as long
  // as it keeps moving.
  if (ex->request.low_speed) {
    outcome = co_await wait(std::move(receiver), ex->request.on_chunk);
  } else {
    auto timed = co_await runtime_.clock->timeout(timeout_, wait(std::move(receiver), ex->request.on_chunk));
    // An empty result means that the deadline passed. The status is read from the atomic, since
    // the worker may still be filling the answer.
    if (!timed) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout_).count();
      co_return unexpected(failure(HttpError::Kind::TimedOut,
                                   fmt::format("no whole answer within the {} ms deadline", ms),
                                   ex->status_seen.load()));
    }
    outcome = std::move(*timed);
  }
  if (!outcome) {
    co_return unexpected(failure(HttpError::Kind::Transport, "the transfer ended without an outcome"));
  }
  co_return std::move(*outcome);
}

// Not a coroutine itself: it passes on send's awaitable. Moving the request into send's by-value
// parameter keeps it alive after this function returns.
asio::awaitable<expected<HttpAnswer, HttpError>> HttpAgent::post(std::string url, std::string content_type,
                                                                 std::string body) const {
  HttpRequest request;
  request.url = std::move(url);
  request.content_type = std::move(content_type);
  request.body = std::move(body);
  return send(std::move(request));
}

// Builds an HTML form body in the order of the pairs; keys may repeat. The pair "q" and "a b"
// becomes "q=a+b". A literal '+' is percent-escaped so that it cannot be read back as a space.
std::string form_urlencoded(std::span<const std::pair<std::string, std::string>> pairs) {
  const auto escape = [&](std::string& out, std::string_view text) {
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~') {
        out += c;
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += wire::hex_digit(byte >> 4, true);
        out += wire::hex_digit(byte, true);
      }
    }
  };
  std::string out;
  for (const auto& [key, value] : pairs) {
    // Each pair adds at least its '=', so out is empty only before the first one, and even an
    // empty pair is separated: "=&a=1".
    if (!out.empty()) out += '&';
    escape(out, key);
    out += '=';
    escape(out, value);
  }
  return out;
}

}  // namespace kestrun::transport
