// Feedback reports: the kind the page passes and the reply it gets back,
// the report and its context as the feedback service takes them, and the
// send_feedback command that builds, posts and answers one.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrun/client/base/environment.hpp"
#include "kestrun/expected.hpp"
#include "kestrun/identity/store.hpp"
#include "kestrun/transport/http.hpp"
#include "kestrun/webshell/call.hpp"
#include "kestrun/webshell/state.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/unions.hpp"

namespace kestrun::client {

enum class FeedbackKind : std::uint8_t { feedback, bug };
constexpr auto json_words(FeedbackKind) { return wire::words("FeedbackKind", "feedback", "bug"); }

struct FeedbackRefused {
  std::string reason;   // "too_many" or "unavailable"
  std::string message;  // a sentence for the rider

  static constexpr auto json = wire::record("FeedbackState::Refused", wire::field("reason", &FeedbackRefused::reason),
                                            wire::field("message", &FeedbackRefused::message));

  friend bool operator==(const FeedbackRefused&, const FeedbackRefused&) = default;
};

struct FeedbackSent {
  std::string message;

  static constexpr auto json = wire::record("FeedbackState::Sent", wire::field("message", &FeedbackSent::message));

  friend bool operator==(const FeedbackSent&, const FeedbackSent&) = default;
};

// The reply of send_feedback, tagged by "state".
struct FeedbackState : std::variant<FeedbackRefused, FeedbackSent> {
  using variant::variant;
  static constexpr auto json = wire::internally_tagged("FeedbackState", "state", "refused", "sent");

  // The three answers the sender gives.
  static FeedbackState sent() { return FeedbackSent{"Thanks, it's on its way"}; }
  static FeedbackState too_many() {
    return FeedbackRefused{"too_many", "That's a lot of feedback today. Try again tomorrow."};
  }
  static FeedbackState unavailable() {
    return FeedbackRefused{"unavailable", "Feedback can't be sent right now. Try again in a while."};
  }
};

// The test setting that sends reports to another feedback service, an
// https base address such as "https://127.0.0.1:8443".
inline constexpr std::string_view FEEDBACK_URL_VARIABLE = "KESTRUN_FEEDBACK_URL";
inline constexpr std::string_view FEEDBACK_INGEST_PATH = "/api/v1/ingest";
inline constexpr std::string_view FEEDBACK_USER_AGENT = "Dovozudi/0.17.1";
inline constexpr std::string_view FEEDBACK_APP_VERSION = "0.17.1";
inline constexpr auto FEEDBACK_TIMEOUT = std::chrono::seconds(10);
// The context's compact JSON text never grows past this many bytes.
inline constexpr std::size_t FEEDBACK_CONTEXT_LIMIT = 0x3fff;
// The most of the frame log a bug report reads.
inline constexpr std::size_t LOG_TAIL_LIMIT = 16384;
inline constexpr std::string_view OS_RELEASE_PATH = "/etc/os-release";

// What the report says about where it was sent from; keys in byte order.
struct FeedbackContext {
  std::string app_version{FEEDBACK_APP_VERSION};
  bool local_build = false;
  std::string os_version;
  std::string platform = "linux";
  std::optional<std::string> recent_log;  // bug reports only
  std::optional<std::string> road;
  std::string screen;
  std::optional<std::string> trainer;

  static constexpr auto json = wire::record(
      "FeedbackContext", wire::field("app_version", &FeedbackContext::app_version),
      wire::field("local_build", &FeedbackContext::local_build),
      wire::field("os_version", &FeedbackContext::os_version), wire::field("platform", &FeedbackContext::platform),
      wire::field("recent_log", &FeedbackContext::recent_log, wire::omit_absent),
      wire::field("road", &FeedbackContext::road), wire::field("screen", &FeedbackContext::screen),
      wire::field("trainer", &FeedbackContext::trainer));
};

// The body posted to the ingest endpoint; keys in byte order.
struct FeedbackReport {
  FeedbackContext context;
  std::optional<std::string> name;  // "rider-<sub>" when signed in
  std::string project_key;
  std::vector<std::string> tags;  // ["bug"] or ["feedback"]
  std::string text;

  static constexpr auto json =
      wire::record("FeedbackReport", wire::field("context", &FeedbackReport::context),
                   wire::field("name", &FeedbackReport::name, wire::omit_absent),
                   wire::field("project_key", &FeedbackReport::project_key),
                   wire::field("tags", &FeedbackReport::tags), wire::field("text", &FeedbackReport::text));
};

// The arguments of send_feedback.
struct FeedbackRequest {
  FeedbackKind kind = FeedbackKind::feedback;
  std::string text;    // as typed, white space and all
  std::string screen;  // "hub", "settings" or "ride"
  std::optional<std::string> road;
  std::optional<std::string> trainer;
};

// Where a report goes and what it reads on the way.
struct FeedbackSettings {
  std::string ingest_url;
  std::string project_key;
  std::filesystem::path os_release{OS_RELEASE_PATH};
  std::filesystem::path frames_log;

  // The built-in service, or the base address of KESTRUN_FEEDBACK_URL when
  // it is set; the build's project key; frames.log in the cache folder.
  static FeedbackSettings built_in(const EnvLookup& env = process_environment);
};

// What came of one post.
struct FeedbackOutcome {
  enum class Kind : std::uint8_t { Sent, TooMany, Failed };
  Kind kind = Kind::Sent;
  std::string failure;  // for Failed: why, in a sentence for standard error

  static FeedbackOutcome sent() { return {Kind::Sent, {}}; }
  static FeedbackOutcome too_many() { return {Kind::TooMany, {}}; }
  static FeedbackOutcome failed(std::string why) { return {Kind::Failed, std::move(why)}; }
  friend bool operator==(const FeedbackOutcome&, const FeedbackOutcome&) = default;
};

// The PRETTY_NAME of an os-release file without its quotation marks, or
// "unknown" when the file cannot be read or names none.
std::string os_version(const std::filesystem::path& os_release);

// The last 16384 bytes of the file at most, from the first whole character,
// bytes that are not UTF-8 shown as U+FFFD; empty when it cannot be read.
std::string read_log_tail(const std::filesystem::path& path);

// The newest part of `tail` whose characters take at most `budget` bytes
// once written inside a JSON string.
std::string fit_log_tail(std::string_view tail, std::size_t budget);

FeedbackContext feedback_context(std::string screen, std::optional<std::string> road,
                                 std::optional<std::string> trainer, std::optional<std::string> recent_log,
                                 const std::filesystem::path& os_release = OS_RELEASE_PATH);

// The whole report; a bug report carries as much of the frame log's tail
// as keeps its context within FEEDBACK_CONTEXT_LIMIT bytes.
FeedbackReport feedback_report(const FeedbackRequest& request, std::optional<std::string> alias,
                               const FeedbackSettings& settings);

// Posts the report through a new agent of 10 s; 429 is TooMany, any other
// status of 400 or more and any exchange that gives no answer Failed.
asio::awaitable<FeedbackOutcome> send_feedback_report(transport::HttpRuntime http, const FeedbackSettings& settings,
                                                      const FeedbackRequest& request,
                                                      std::optional<std::string> alias);

// The reply for the page. A failure is also written to `err` as one line,
// "kestrun: feedback could not be sent: <why>".
FeedbackState feedback_reply_text(const FeedbackOutcome& outcome, std::FILE* err = stderr);

// "rider-" and the kept subject, none when nobody is signed in or the
// store cannot be read.
std::optional<std::string> feedback_alias(identity::SessionStore& store);

// The alias, the post and the reply in turn; never fails.
asio::awaitable<FeedbackState> deliver_feedback(transport::HttpRuntime http, identity::SessionStore& store,
                                                FeedbackRequest request, const FeedbackSettings& settings);

// The command as the page calls it: the reply's JSON text, or the error
// text of an argument that cannot be read (or of no managed IdentityState).
asio::awaitable<expected<std::string, std::string>> send_feedback_command(
    const webshell::StateRegistry& registry, webshell::Payload payload,
    FeedbackSettings settings = FeedbackSettings::built_in());

}  // namespace kestrun::client
