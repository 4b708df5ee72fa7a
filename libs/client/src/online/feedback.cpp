// Feedback reports: building the report, posting it, and the reply.
#include "kestrun/client/online/feedback.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kestrun/runtime/file_io.hpp"
#include "kestrun/runtime/test_settings.hpp"
#include "kestrun/wire/text_file.hpp"
#include "kestrun/wire/utf8.hpp"
#include "client_build_settings.hpp"
#include "kestrun/client/base/arguments.hpp"
#include "kestrun/client/online/identity.hpp"

namespace kestrun::client {

namespace {

constexpr std::string_view kCommand = "send_feedback";

// The bytes a character takes once written inside a JSON string.
std::size_t escaped_size(std::string_view character) {
  const auto first = static_cast<unsigned char>(character.front());
  if (character.size() > 1 || first >= 0x20) return first == '"' || first == '\\' ? 2 : character.size();
  switch (first) {
    case '\b':
    case '\t':
    case '\n':
    case '\f':
    case '\r': return 2;
    default: return 6;
  }
}

// A remote answer's text kept to one line of standard error: control
// characters are written as escapes.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\u{:04x}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

FeedbackSettings FeedbackSettings::built_in(const EnvLookup& env) {
  std::string base(build_settings::feedback_origin);
  // The environment can replace the origin only while test settings are being read, and an empty
  // value counts as unset.
  if (auto setting = env(FEEDBACK_URL_VARIABLE); runtime::test_settings_read() && setting && !setting->empty()) {
    base = *setting;
  }
  while (base.ends_with('/')) base.pop_back();
  // The origin has lost its trailing slashes by now, so a setting that ends in one or more of them
  // gives the same URL as one without.
  return FeedbackSettings{base + std::string(FEEDBACK_INGEST_PATH), std::string(build_settings::feedback_project_key),
                          std::filesystem::path(OS_RELEASE_PATH), frames_log_path(env)};
}

// Takes the first PRETTY_NAME line and gives "unknown" when the file cannot be read or has no such
// line. A line with nothing after the equals sign gives an empty string instead.
std::string os_version(const std::filesystem::path& os_release) {
  auto text = wire::read_text_file(os_release);
  if (!text) return "unknown";
  constexpr std::string_view key = "PRETTY_NAME=";
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line without a newline leaves `rest` empty, which ends the loop after that line has
    // been looked at.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with(key)) continue;
    // What remains is the value, and the loops below strip its quotes: PRETTY_NAME="Debian
    // GNU/Linux 12" becomes Debian GNU/Linux 12.
    line.remove_prefix(key.size());
    while (line.starts_with('"')) line.remove_prefix(1);
    while (line.ends_with('"')) line.remove_suffix(1);
    return std::string(line);
  }
  return "unknown";
}

// Reads at most about LOG_TAIL_LIMIT bytes from the end of the log as valid UTF-8. A failure to
// open, seek or read gives an empty string, so a missing log never stops a report.
std::string read_log_tail(const std::filesystem::path& path) {
  auto fd = runtime::open_read(path.c_str());
  if (!fd) return {};
  off_t start = 0;
  struct stat info {};
  // If the size cannot be had, `start` stays 0 and the whole file is read; the cut further down
  // still holds the result to the limit.
  if (::fstat(fd->get(), &info) == 0 && info.st_size > static_cast<off_t>(LOG_TAIL_LIMIT)) {
    start = info.st_size - static_cast<off_t>(LOG_TAIL_LIMIT);
  }
  if (::lseek(fd->get(), start, SEEK_SET) != start) return {};
  auto read = runtime::read_whole(fd->get());
  if (!read) return {};
  const std::string bytes = std::move(*read);
  // The start offset can land in the middle of a character. Its leftover continuation bytes are
  // skipped, as they would otherwise turn into replacement characters at the front.
  std::size_t skip = 0;
  while (skip < bytes.size() && wire::is_utf8_continuation(bytes[skip])) ++skip;
  std::string text = wire::lossy_utf8(std::string_view(bytes).substr(skip));
  // Replacement characters are longer than the bytes they stand for, and the
  // file may have grown since its size was taken.
  if (text.size() > LOG_TAIL_LIMIT) {
    // Cuts from the front to keep the newest text, then moves forward to the next character start.
    // Moving forward can only shorten the result, so it stays within the limit.
    std::size_t from = text.size() - LOG_TAIL_LIMIT;
    while (from < text.size() && wire::is_utf8_continuation(text[from])) ++from;
    text.erase(0, from);
  }
  return text;
}

// Finds the longest end of `tail` whose JSON-escaped form fits in `budget` bytes, walking back one
// character at a time. With a budget of 3 and the text a, newline, b, the b costs 1 and the
// newline 2; the a would make 4, so newline and b are kept.
std::string fit_log_tail(std::string_view tail, std::size_t budget) {
  std::size_t start = tail.size();
  std::size_t used = 0;
  while (start > 0) {
    // Steps back over continuation bytes to the character's first byte, so a character is kept or
    // dropped whole.
    std::size_t begin = start - 1;
    while (begin > 0 && wire::is_utf8_continuation(tail[begin])) --begin;
    const std::size_t cost = escaped_size(tail.substr(begin, start - begin));
    // Stops at the first character that does not fit, even if an earlier one would be cheaper,
    // because the result must be one unbroken end of the log.
    if (used + cost > budget) break;
    used += cost;
    start = begin;
  }
  return std::string(tail.substr(start));
}

FeedbackContext feedback_context(std::string screen, std::optional<std::string> road,
                                 std::optional<std::string> trainer, std::optional<std::string> recent_log,
                                 const std::filesystem::path& os_release) {
  FeedbackContext context;
  context.os_version = os_version(os_release);
  context.recent_log = std::move(recent_log);
  context.road = std::move(road);
  context.screen = std::move(screen);
  context.trainer = std::move(trainer);
  return context;
}

// Only a bug report carries log text, and the log gets whatever room the other context fields
// leave. The alias and the request's text lie outside the context and do not count against its
// limit.
FeedbackReport feedback_report(const FeedbackRequest& request, std::optional<std::string> alias,
                               const FeedbackSettings& settings) {
  const bool bug = request.kind == FeedbackKind::bug;
  // A bug starts with an empty log rather than none, so the size measured below already includes
  // the field's name and quotes.
  FeedbackContext context = feedback_context(request.screen, request.road, request.trainer,
                                             bug ? std::optional<std::string>("") : std::nullopt, settings.os_release);
  if (bug) {
    const std::size_t bare = wire::to_json_text(context).size();
    // Both sizes are unsigned, so subtracting from a context already over the limit would wrap to
    // a huge budget. Such a context gets an empty log. A bare context of 300 bytes leaves the
    // limit less 300 for the escaped log.
    const std::size_t budget = bare > FEEDBACK_CONTEXT_LIMIT ? 0 : FEEDBACK_CONTEXT_LIMIT - bare;
    context.recent_log = fit_log_tail(read_log_tail(settings.frames_log), budget);
  }
  return FeedbackReport{std::move(context), std::move(alias), settings.project_key,
                        {bug ? "bug" : "feedback"}, request.text};
}

// Holds `settings` and `request` by reference across the await, so both must live until the
// outcome is back.
asio::awaitable<FeedbackOutcome> send_feedback_report(transport::HttpRuntime http, const FeedbackSettings& settings,
                                                      const FeedbackRequest& request,
                                                      std::optional<std::string> alias) {
  const FeedbackReport report = feedback_report(request, std::move(alias), settings);
  const auto agent = transport::http_agent(std::move(http), FEEDBACK_TIMEOUT, true);
  // Built before the co_await: g++ 12 copies an aggregate temporary in an
  // awaited call's arguments by its bytes.
  transport::HttpRequest post;
  post.url = settings.ingest_url;
  post.content_type = "application/json";
  post.body = wire::to_json_text(report);
  post.user_agent = std::string(FEEDBACK_USER_AGENT);
  auto answer = co_await agent.send(std::move(post));
  if (!answer) co_return FeedbackOutcome::failed("tellbox could not be reached: " + answer.error().text());
  // Any status below 400 counts as sent, redirects included. Only 429 has its own outcome, and the
  // rest become failures carrying the status and body.
  if (answer->status < 400) co_return FeedbackOutcome::sent();
  if (answer->status == 429) co_return FeedbackOutcome::too_many();
  // A body that is not UTF-8 is left out of the failure text, and the status alone then tells what
  // happened.
  const std::string body = wire::is_utf8(answer->body) ? answer->body : std::string();
  co_return FeedbackOutcome::failed(fmt::format("tellbox answered {}: {}", answer->status, body));
}

// The failure's detail goes to `err` only; the returned state says no more than that sending was
// unavailable.
FeedbackState feedback_reply_text(const FeedbackOutcome& outcome, std::FILE* err) {
  switch (outcome.kind) {
    case FeedbackOutcome::Kind::Sent: return FeedbackState::sent();
    case FeedbackOutcome::Kind::TooMany: return FeedbackState::too_many();
    case FeedbackOutcome::Kind::Failed: break;
  }
  // Built as one string and written with one call. The failure may hold a remote body, so one_line
  // keeps it from spreading over several lines.
  const std::string line = "kestrun: feedback could not be sent: " + one_line(outcome.failure) + "\n";
  std::fwrite(line.data(), 1, line.size(), err);
  std::fflush(err);
  return FeedbackState::unavailable();
}

// A store that cannot be read and one without a kept session both give no alias, so the report
// still goes out.
std::optional<std::string> feedback_alias(identity::SessionStore& store) {
  auto kept = identity::load_kept_session(store);
  if (!kept || !*kept) return std::nullopt;
  return "rider-" + **kept;
}

asio::awaitable<FeedbackState> deliver_feedback(transport::HttpRuntime http, identity::SessionStore& store,
                                                FeedbackRequest request, const FeedbackSettings& settings) {
  // `request` is a by-value parameter and lives in this coroutine's frame, which keeps the
  // reference passed to the send valid while it waits.
  auto alias = feedback_alias(store);
  const FeedbackOutcome outcome = co_await send_feedback_report(std::move(http), settings, request, std::move(alias));
  co_return feedback_reply_text(outcome);
}

// The error side is for a missing identity state or a bad argument. A report that could not be
// delivered is still a successful command, whose JSON text carries the state.
asio::awaitable<expected<std::string, std::string>> send_feedback_command(const webshell::StateRegistry& registry,
                                                                          webshell::Payload payload,
                                                                          FeedbackSettings settings) {
  IdentityState* identity = registry.try_get<IdentityState>();
  if (identity == nullptr) co_return unexpected(state_not_managed_error("identity", kCommand));
  // Arguments are read one after another and the first bad one ends the command, so nothing is
  // posted until all five have been read. `road` and `trainer` may be absent.
  auto kind = json_argument<FeedbackKind>(kCommand, payload, "kind");
  if (!kind) co_return unexpected(std::move(kind.error()));
  auto text = json_argument<std::string>(kCommand, payload, "text");
  if (!text) co_return unexpected(std::move(text.error()));
  auto screen = json_argument<std::string>(kCommand, payload, "screen");
  if (!screen) co_return unexpected(std::move(screen.error()));
  auto road = optional_json_argument<std::string>(kCommand, payload, "road");
  if (!road) co_return unexpected(std::move(road.error()));
  auto trainer = optional_json_argument<std::string>(kCommand, payload, "trainer");
  if (!trainer) co_return unexpected(std::move(trainer.error()));
  FeedbackRequest request{*kind, std::move(*text), std::move(*screen), std::move(*road), std::move(*trainer)};
  const FeedbackState reply = co_await deliver_feedback(identity->http(), *identity->store(), std::move(request), settings);
  co_return wire::to_json_text(reply);
}

}  // namespace kestrun::client
