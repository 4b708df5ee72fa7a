// The fragment and sentence tables and the helpers that use them.
#include "kestrun/client/ride/start_failure.hpp"

#include <array>
#include <cstddef>
#include <utility>

#include "kestrun/client/online/online.hpp"
#include "kestrun/version.hpp"

namespace kestrun::client {
namespace {

// The numbers in kFragments and the constants below are positions in this table, so inserting or
// moving a sentence means renumbering them too.
constexpr std::array<std::string_view, 12> kSentences = {
    "Your version of Dovozudi is out of date. Please update the game, then try again.",
    "Dovozudi can't be reached right now. Check that you're online, then try again in a few minutes.",
    "The ride is restarting. Please try again in a moment.",
    "This ride is full right now. Try again in a few minutes, or pick another road.",
    "Dovozudi is full right now. Please try again in a few minutes.",
    "Dovozudi is busy right now. Please try again in a moment.",
    "You've been signed out. Please sign in again.",
    "That took a little too long. Please try again.",
    "This road isn't open right now. Please pick another road.",
    "This road's map is missing or damaged on this computer. Reinstalling Dovozudi should fix it.",
    "Dovozudi can't use your trainer right now. Wake it by pedalling a few strokes, check it in Devices, then try "
    "again.",
    "Something went wrong starting your ride. Please try again. If it keeps happening, send us the details below.",
};
constexpr std::size_t kOutOfDate = 0;
constexpr std::size_t kUnreachable = 1;
constexpr std::size_t kSignedOut = 6;
constexpr std::size_t kDefault = 11;

constexpr std::string_view kRouteGone = ROUTE_GONE_SENTENCE;
constexpr std::string_view kRouteBusy = ROUTE_BUSY_SENTENCE;

// Pairs a piece of error text with the position of its sentence in kSentences. The position is
// used without a bounds check, so it must stay below 12.
struct Fragment {
  std::string_view text;
  std::size_t sentence;
};

// Order matters: several error texts hold more than one fragment.
constexpr std::array<Fragment, 33> kFragments = {{
    {"join ticket has expired", 7},
    {"join ticket has already been used", 7},
    {"needs a join ticket", 6},
    {"join ticket was not accepted", 6},
    {"Your sign-in has expired", 6},
    {"This build is too old", 0},
    {"this build cannot talk to the server", 0},
    {"is not one this build speaks", 0},
    {"was baked by version", 0},
    {"a different version of", 0},
    {"this server is restarting", 2},
    {"this instance is full", 3},
    {"this server is full", 4},
    {"this server is busy", 5},
    {"as many roads as it will start another", 3},
    {"no road named", 8},
    {"isn't open for live riding", 8},
    {"is not the chosen trainer", 10},
    {"not found \u2014 is it awake?", 10},
    {"is already riding", 10},
    {"no world catalogue found", 9},
    {"catalogue manifest at", 9},
    {"catalogue names a world for", 9},
    {"does not match the checksum", 9},
    {"is not usable", 9},
    {"which is not a road you have", 9},
    {"has not been downloaded", 9},
    {"unknown route id", 9},
    {"invalid route file", 9},
    {"Can't reach Dovozudi", 1},
    {"could not connect to", 1},
    {"transport error", 1},
    {"the server closed the connection", 1},
}};

// The first fragment in table order wins, wherever it stands in the text. A text holding both
// "transport error" and "join ticket has expired" therefore gets sentence 7, not 1. Matching is
// case-sensitive, and a text with no known fragment gets the default sentence.
std::string_view table_sentence(std::string_view text) {
  for (const auto& fragment : kFragments) {
    if (text.find(fragment.text) != std::string_view::npos) return kSentences[fragment.sentence];
  }
  return kSentences[kDefault];
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // An empty search text matches at every position, so the loop below would never end.
  if (from.empty()) return;
  // The search resumes after the inserted text, so a replacement that contains the searched text
  // is not replaced again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Built once and kept for the life of the program, which is why error_version_suffix can hand out
// a view of it.
const std::string kSuffix = std::string(" (Dovozudi ") + std::string(kestrun::version) + ")";

}  // namespace

std::string_view error_version_suffix() { return kSuffix; }

// The sentence is what the player reads; the cause, with the version added at its end, becomes the
// detail.
ErrorSentence error_sentence(std::string_view sentence, std::string_view cause) {
  std::string detail(cause);
  detail += kSuffix;
  return {std::string(sentence), std::move(detail)};
}

ErrorSentence start_failure(std::string_view error_text) { return error_sentence(table_sentence(error_text), error_text); }

ErrorSentence join_failure_user_text(std::string_view text) { return start_failure(text); }

std::string redact_route_id(std::string_view text, std::optional<std::string_view> slug) {
  std::string out(text);
  if (!slug || slug->empty()) return out;
  replace_all(out, std::string("filmed/") + std::string(*slug), "your route");
  replace_all(out, *slug, "\u2026");
  return out;
}

ErrorSentence refusal_user_text(std::string_view text, std::optional<std::string_view> slug) {
  // The fragments are looked for in the text as it came: a slug such as
  // "busy" must not hide "this server is busy".
  ErrorSentence out = error_sentence(table_sentence(text), redact_route_id(text, slug));
  // These checks override the table's choice, so "no road named" gives the route-gone sentence
  // here, while start_failure gives sentence 8 for the same text.
  if (text.find("no road named") != std::string_view::npos) {
    out.sentence = kRouteGone;
  } else if (text.find("could not be loaded on this server") != std::string_view::npos ||
             text.find("this route's ride profile") != std::string_view::npos) {
    out.sentence = kRouteBusy;
  }
  return out;
}

ErrorSentence offline_user_text(const DirectoryError& error) {
  switch (error.kind) {
    case DirectoryError::Kind::SignIn: return error_sentence(kSentences[kSignedOut], online_error_text(error));
    case DirectoryError::Kind::Unreachable: return error_sentence(kSentences[kUnreachable], online_error_text(error));
    case DirectoryError::Kind::Refused:
      // An outdated build gets the fixed sentence. Any other refusal shows the message that came
      // with it, and the detail puts the reason in front, as in "reason: message".
      if (error.reason == "build_too_old") return error_sentence(kSentences[kOutOfDate], online_error_text(error));
      return error_sentence(error.message, error.reason + ": " + error.message);
  }
  // Reached only if the kind holds a value outside the three cases above.
  return error_sentence(kSentences[kDefault], online_error_text(error));
}

}  // namespace kestrun::client
