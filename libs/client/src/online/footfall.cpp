/*
 * Reports app usage events to a web endpoint from one background thread. Callers put reports in a
 * bounded queue inside Shared, and the sender takes them off one at a time, posts each without
 * holding the lock and keeps the cache token from the answer for the next request. Reports are
 * accepted only while sharing is on and after begin has supplied the client's details. The sharing
 * choice is kept in a small file that is read once at the start. Dropping the Footfall tells the
 * thread to stop but does not wait for it.
 */
#include "kestrun/client/online/footfall.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "kestrun/client/online/directory.hpp"
#include "kestrun/runtime/log.hpp"
#include "kestrun/runtime/runtime.hpp"
#include "kestrun/runtime/test_settings.hpp"
#include "kestrun/wire/state_file.hpp"
#include "kestrun/wire/text.hpp"
#include "kestrun/wire/text_file.hpp"
#include "kestrun/wire/write.hpp"

namespace kestrun::client {

namespace {

constexpr std::string_view kTarget = "kestrun_client::footfall";
constexpr runtime::Duration kRequestTimeout = std::chrono::seconds(10);

// A header value cannot end early and start another header.
std::string header_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
}

enum class ConsentRead { missing, text, failed };

// The whole file, telling a missing file from one that cannot be read.
ConsentRead read_consent(const std::filesystem::path& path, std::string& out) {
  auto bytes = wire::read_file(path);
  if (!bytes) {
    // The two cases must stay apart: without a file sharing starts on, while a file that exists
    // but cannot be read turns it off.
    return bytes.error() == std::errc::no_such_file_or_directory ? ConsentRead::missing : ConsentRead::failed;
  }
  out = std::move(*bytes);
  return ConsentRead::text;
}

// On without a file; off for anything but {"share": <boolean>}.
bool initial_sharing(const std::filesystem::path& path) {
  std::string text;
  switch (read_consent(path, text)) {
    case ConsentRead::missing: return true;
    case ConsentRead::failed: return false;
    case ConsentRead::text: break;
  }
  auto value = wire::parse_value(text);
  if (!value.has_value() || !value->is_object()) return false;
  const wire::Value* share = value->find("share");
  // The value must be a real boolean, so {"share":1} and {} both mean off.
  return share != nullptr && share->is_bool() && share->as_bool();
}

FootfallReport app_opened() {
  // The empty map is given explicitly so that the optional `data` holds a value; the two lines
  // below write through it.
  FootfallReport report{"/", "Dovozudi", std::string("app-opened"), std::map<std::string, wire::Value>{}};
  report.data->emplace("version", wire::Value(CLIENT_VERSION));
  report.data->emplace("platform", wire::Value("linux"));
  return report;
}

// The new cache token, or the failure's text.
expected<std::string, std::string> judge(const expected<transport::HttpAnswer, transport::HttpError>& outcome) {
  // A report counts as delivered only if the status is 2xx and the body is a JSON object with a
  // string `cache`. {"cache":"abc"} gives abc, while a 200 without a token is a failure.
  if (!outcome.has_value()) return unexpected(outcome.error().description);
  if (outcome->status < 200 || outcome->status > 299) {
    return unexpected(fmt::format("the endpoint answered HTTP {}", outcome->status));
  }
  auto value = wire::parse_value(outcome->body);
  if (!value.has_value()) return unexpected("an answer that is not JSON: " + value.error().text());
  const wire::Value* cache = value->is_object() ? value->find("cache") : nullptr;
  if (cache == nullptr || !cache->is_string()) {
    return unexpected("Umami answered " + wire::to_json_text(*value) + " with no cache token");
  }
  return cache->as_string();
}

}  // namespace

// State owned jointly by the Footfall handle and the detached sender thread, so it lives until
// both have let go of it.
struct Footfall::Shared {
  Shared(FootfallSettings settings, std::filesystem::path consent_file, transport::HttpRuntime http, bool sharing)
      : settings(std::move(settings)), consent_file(std::move(consent_file)), http(std::move(http)), sharing(sharing) {}

  const FootfallSettings settings;
  const std::filesystem::path consent_file;
  const transport::HttpRuntime http;
  // Atomic, since enqueue and the getter read it without taking the lock.
  std::atomic<bool> sharing;
  std::atomic<bool> stop = false;
  // True from construction, before the thread has begun, and set to false once as the sender
  // leaves its loop.
  std::atomic<bool> running = true;

  mutable std::mutex mutex;
  std::condition_variable wake;
  std::deque<FootfallReport> queue;      // under the lock
  std::optional<FootfallClient> client;  // under the lock
  // Used by the sender thread alone. A failed post leaves the previous token in place.
  std::optional<std::string> cache_token;
  // Set while a report is off the queue but not yet answered, so that an empty queue alone does
  // not pass for idle.
  bool in_flight = false;
  bool warned = false;

  // Call with `mutex` held.
  bool idle_locked() const { return queue.empty() && !in_flight; }

  void enqueue(FootfallReport report) {
    if (!sharing.load()) return;
    {
      std::lock_guard lock(mutex);
      // Reports made before begin are dropped, not saved up, because the body needs the client's
      // language and screen.
      if (!client.has_value()) return;
      // A full queue gives up its oldest report, so the newest is always taken in.
      if (queue.size() >= FOOTFALL_QUEUE_LIMIT) queue.pop_front();
      queue.push_back(std::move(report));
    }
    // The sender and the idle waiters share one condition variable. Waking just one thread could
    // pick a waiter and leave the sender asleep.
    wake.notify_all();
  }
};

namespace {

using FootfallOutcome = expected<transport::HttpAnswer, transport::HttpError>;

// One post, its coroutine driven on the sender's own io context.
FootfallOutcome post_event(asio::io_context& io, const transport::HttpAgent& agent, transport::HttpRequest request) {
  // The handler writes here by reference, which is sound because io.run below finishes before this
  // function returns.
  std::optional<FootfallOutcome> outcome;
  asio::co_spawn(io, agent.send(std::move(request)), [&outcome](std::exception_ptr failure, FootfallOutcome result) {
    if (failure) {
      outcome = unexpected(transport::HttpError{transport::HttpError::Kind::Transport, "the send failed", 0});
    } else {
      outcome = std::move(result);
    }
  });
  // A context that has run out of work stays stopped, and without this the second post would
  // return from run at once.
  io.restart();
  io.run();
  // Still empty if the context ran dry without the handler being called.
  if (!outcome.has_value()) {
    return unexpected(transport::HttpError{transport::HttpError::Kind::Transport, "the send did not end", 0});
  }
  return std::move(*outcome);
}

void send_reports(const std::shared_ptr<Footfall::Shared>& s) {
  asio::io_context io;
  // One client for the thread's life, with the settings of every request.
  const auto agent = transport::http_agent(s->http, kRequestTimeout, true);
  std::unique_lock lock(s->mutex);
  for (;;) {
    // Checked before each report, so stopping leaves the queued ones unsent, while a post already
    // under way is finished first.
    if (s->stop.load()) break;
    if (!s->client.has_value() || s->queue.empty()) {
      // Waits without a predicate; the `continue` repeats every check, so a spurious wake does no
      // harm.
      s->wake.wait(lock);
      continue;
    }
    // Taken off now, so a full queue never drops the report being sent.
    FootfallReport report = std::move(s->queue.front());
    s->queue.pop_front();
    s->in_flight = true;
    // Client and token are copied under the lock, because the post runs without it and begin may
    // replace the client meanwhile.
    const FootfallClient client = *s->client;
    const std::optional<std::string> token = s->cache_token;
    lock.unlock();

    transport::HttpRequest request;
    request.url = s->settings.endpoint;
    request.content_type = "application/json";
    request.body = footfall_event_body(s->settings, client, report);
    request.user_agent = header_safe(client.userAgent);
    if (token.has_value()) request.headers.push_back({"x-umami-cache", header_safe(*token)});
    auto judged = judge(post_event(io, agent, std::move(request)));

    lock.lock();
    s->in_flight = false;
    if (judged.has_value()) {
      s->cache_token = std::move(*judged);
    } else if (!s->warned) {
      // The failed report is not put back in the queue. Only the first failure is logged, so a
      // machine that stays offline does not fill the log.
      log::warn(kTarget, "footfall was not sent: " + judged.error() + "; later failures are not logged");
      s->warned = true;
    }
    // Wakes wait_idle_for, which may have been waiting for this very report.
    s->wake.notify_all();
  }
  s->running = false;
  lock.unlock();
  s->wake.notify_all();
}

// The exit wait's timer on the runtime's clock.
asio::awaitable<void> expire_at(runtime::Clock& clock, runtime::Instant deadline,
                                std::shared_ptr<Footfall::Shared> s, std::shared_ptr<std::atomic<bool>> expired) {
  co_await clock.sleep_until(deadline);
  {
    // Setting the flag under the lock closes the gap between a waiter's check and its sleep.
    // Otherwise the wake could fall into that gap and be lost.
    std::lock_guard lock(s->mutex);
    expired->store(true);
  }
  s->wake.notify_all();
}

}  // namespace

std::string footfall_endpoint_url(std::string_view built_in_origin) {
  std::string_view origin = built_in_origin;
  const char* setting = runtime::test_setting(FOOTFALL_URL_VARIABLE);
  // An unset or empty setting keeps the built-in origin. Trailing slashes are then removed so that
  // the path joins with exactly one.
  if (setting != nullptr && *setting != '\0') origin = setting;
  while (origin.ends_with('/')) origin.remove_suffix(1);
  return std::string(origin) + "/api/send";
}

std::string footfall_event_body(const FootfallSettings& settings, const FootfallClient& client,
                                const FootfallReport& report) {
  // Objects of wire::Value write their keys in byte order.
  wire::Value payload = wire::Value::object();
  // `data` and `name` are left out altogether when the report has none, rather than written as
  // null.
  if (report.data.has_value()) {
    wire::Value data = wire::Value::object();
    for (const auto& [key, value] : *report.data) data.insert(key, value);
    payload.insert("data", std::move(data));
  }
  payload.insert("hostname", wire::Value(settings.hostname));
  payload.insert("language", wire::Value(client.language));
  if (report.name.has_value()) payload.insert("name", wire::Value(*report.name));
  payload.insert("screen", wire::Value(client.screen));
  payload.insert("tag", wire::Value(CLIENT_VERSION));
  payload.insert("title", wire::Value(report.title));
  payload.insert("url", wire::Value(report.url));
  payload.insert("website", wire::Value(settings.website));
  wire::Value body = wire::Value::object();
  body.insert("payload", std::move(payload));
  body.insert("type", wire::Value("event"));
  return wire::to_json_text(body);
}

Footfall::~Footfall() { shutdown(); }

void Footfall::shutdown() {
  // A Footfall that has been moved from holds no state, and its destructor still comes through
  // here.
  if (!shared_) return;
  // Taking and releasing the lock after this store makes sure the sender either sees the flag at
  // its next check or is already waiting, so the wake below reaches it.
  shared_->stop = true;
  { std::lock_guard lock(shared_->mutex); }
  shared_->wake.notify_all();
}

bool Footfall::sender_running() const { return shared_->running.load(); }

bool Footfall::sharing() const { return shared_->sharing.load(); }

expected<void, std::string> Footfall::set_sharing(bool on) {
  // Switched before the queue is cleared, so that later reports are turned away. A report already
  // being posted is not called back.
  shared_->sharing = on;
  if (!on) {
    std::lock_guard lock(shared_->mutex);
    shared_->queue.clear();
  }
  shared_->wake.notify_all();
  // The choice is in force even if this write fails; the error only says that it will not be
  // remembered.
  auto written = wire::write_atomically(shared_->consent_file, on ? R"({"share":true})" : R"({"share":false})");
  if (!written.has_value()) return unexpected("could not keep the choice: " + written.error().text());
  return {};
}

void Footfall::begin(FootfallClient client) {
  {
    std::lock_guard lock(shared_->mutex);
    // Set before the opening report is queued, as enqueue drops whatever comes while there is no
    // client.
    shared_->client = std::move(client);
  }
  shared_->enqueue(app_opened());
}

void Footfall::report(FootfallReport report) { shared_->enqueue(std::move(report)); }

bool Footfall::idle() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->idle_locked();
}

std::vector<FootfallReport> Footfall::queued() const {
  std::lock_guard lock(shared_->mutex);
  // A copy of what is still waiting. The report being posted is no longer in it.
  return {shared_->queue.begin(), shared_->queue.end()};
}

// Blocks until nothing is queued or in flight, or until `limit` has passed, and does not say
// which. Call it before shutdown: a stopped sender leaves its queue as it is, and the wait would
// then last the full limit.
void Footfall::wait_idle_for(runtime::Duration limit) {
  const auto s = shared_;
  if (idle() || limit <= runtime::Duration::zero()) return;
  runtime::Clock& clock = *s->http.clock;
  auto expired = std::make_shared<std::atomic<bool>>(false);
  asio::io_context io;
  auto timer = runtime::spawn(io.get_executor(), expire_at(clock, clock.now() + limit, s, expired));
  // The timer needs a thread of its own to run on, since this one sleeps on the condition
  // variable.
  std::thread runner([&io] { io.run(); });
  {
    std::unique_lock lock(s->mutex);
    s->wake.wait(lock, [&] { return expired->load() || s->idle_locked(); });
  }
  // Ends the timer early once the queue is idle, so that the join below does not last until the
  // deadline.
  timer.abort();
  runner.join();
}

void Footfall::wait_idle_until(std::chrono::steady_clock::time_point deadline) {
  // A deadline already past gives a negative limit, for which wait_idle_for returns at once.
  wait_idle_for(deadline - std::chrono::steady_clock::now());
}

expected<Footfall, std::string> start_footfall(FootfallSettings settings, std::filesystem::path consent_file,
                                               transport::HttpRuntime http) {
  // Read before the path is moved into Shared on the next line.
  const bool sharing = initial_sharing(consent_file);
  auto shared = std::make_shared<Footfall::Shared>(std::move(settings), std::move(consent_file), std::move(http),
                                                   sharing);
  try {
    // The lambda holds its own shared_ptr, which keeps the state alive for the detached thread
    // after the handle is gone.
    std::thread sender([shared] { send_reports(shared); });
    // Linux allows 15 characters in a thread name, and this one uses all of them; a longer name
    // would be refused.
    pthread_setname_np(sender.native_handle(), "footfall-sender");
    sender.detach();
  } catch (const std::system_error&) {
    return unexpected(std::string("starting the footfall sender thread"));
  }
  return Footfall(std::move(shared));
}

expected<void, std::string> set_footfall_sharing(Footfall& footfall, bool on) { return footfall.set_sharing(on); }
bool footfall_sharing(const Footfall& footfall) { return footfall.sharing(); }
void begin_footfall(Footfall& footfall, FootfallClient client) { footfall.begin(std::move(client)); }
void report_footfall(Footfall& footfall, FootfallReport report) { footfall.report(std::move(report)); }

}  // namespace kestrun::client
