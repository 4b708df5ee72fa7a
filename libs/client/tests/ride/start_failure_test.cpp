/*
 * Pins how failure texts met while starting a ride become an `ErrorSentence`: a sentence for the
 * rider, and a detail that keeps the technical text and gains a build suffix. `start_failure`
 * picks the sentence by looking for known fragments in the text, and falls back to a general one.
 * `refusal_user_text` does this for a ride on a filmed route, adding route sentences and hiding
 * the route id through `redact_route_id`. `offline_user_text` starts from a `DirectoryError`
 * instead of plain text. The checks compare whole strings, so rewording a sentence or changing the
 * suffix means changing the expectations here too.
 */
#include "kestrun/client/ride/start_failure.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kestrun/wire/record.hpp"

namespace kestrun::client {
namespace {

constexpr std::string_view kOutOfDate =
    "Your version of Dovozudi is out of date. Please update the game, then try again.";
constexpr std::string_view kUnreachable =
    "Dovozudi can't be reached right now. Check that you're online, then try again in a few minutes.";
constexpr std::string_view kRestarting = "The ride is restarting. Please try again in a moment.";
// Expected when one instance is full or the server will start no more roads, where another road
// may help; `kFull` is for the server as a whole.
constexpr std::string_view kRideFull = "This ride is full right now. Try again in a few minutes, or pick another road.";
constexpr std::string_view kFull = "Dovozudi is full right now. Please try again in a few minutes.";
constexpr std::string_view kBusy = "Dovozudi is busy right now. Please try again in a moment.";
// Expected when a join ticket is absent or not accepted. A ticket that expired or was already used
// gives `kTooLong` instead, since trying again is enough there.
constexpr std::string_view kSignedOut = "You've been signed out. Please sign in again.";
constexpr std::string_view kTooLong = "That took a little too long. Please try again.";
constexpr std::string_view kRoadClosed = "This road isn't open right now. Please pick another road.";
// Also expected for an unknown route id and an invalid route file, not just for catalogue and
// checksum failures.
constexpr std::string_view kMapMissing =
    "This road's map is missing or damaged on this computer. Reinstalling Dovozudi should fix it.";
constexpr std::string_view kTrainer =
    "Dovozudi can't use your trainer right now. Wake it by pedalling a few strokes, check it in Devices, then try "
    "again.";
// The fallback when no fragment matches, which includes an empty text.
constexpr std::string_view kDefault =
    "Something went wrong starting your ride. Please try again. If it keeps happening, send us the details below.";
// A filmed route's counterpart to `kRoadClosed`: "no road named" leads here through
// `refusal_user_text`, but to `kRoadClosed` through `start_failure`.
constexpr std::string_view kRouteGone =
    "This route can't be ridden: it isn't one of yours, or it isn't there any more.";
constexpr std::string_view kRouteBusy =
    "Your route couldn't be loaded for riding just now. Please try again in a moment.";

// Several rows share an opening and differ only further on, so a fragment must not be shortened to
// the common part. "the world for x was baked by version 9" asks for an update, while "the world
// for x is not usable" reports a damaged map.
TEST(StartFailure, EachFragmentPicksItsSentence) {
  const struct {
    std::string_view text;
    std::string_view sentence;
  } cases[] = {
      {"the join ticket has expired", kTooLong},
      {"this join ticket has already been used", kTooLong},
      {"the server needs a join ticket", kSignedOut},
      {"the join ticket was not accepted", kSignedOut},
      {"Your sign-in has expired. Sign in again.", kSignedOut},
      {"This build is too old for this server", kOutOfDate},
      {"this build cannot talk to the server: protocol 3", kOutOfDate},
      {"protocol 9 is not one this build speaks", kOutOfDate},
      {"the world for x was baked by version 9; this build reads 1 and later", kOutOfDate},
      {"this server is riding a different version of loisach", kOutOfDate},
      {"refused: this server is restarting", kRestarting},
      {"refused: this instance is full", kRideFull},
      {"refused: this server is full", kFull},
      {"refused: this server is busy", kBusy},
      {"this server rides as many roads as it will start another", kRideFull},
      {"ride server refused: no road named loisach", kRoadClosed},
      {"This road isn't open for live riding right now.", kRoadClosed},
      {"trainer AA:BB is not the chosen trainer", kTrainer},
      {"trainer AA:BB not found \u2014 is it awake?", kTrainer},
      {"the trainer is already riding", kTrainer},
      {"no world catalogue found; looked in /a, /b", kMapMissing},
      {"the catalogue manifest at /a/manifest.json could not be read: x", kMapMissing},
      {"the catalogue names a world for x, but x.ksw is not there", kMapMissing},
      {"x.ksw does not match the checksum the catalogue records for it", kMapMissing},
      {"the world for x is not usable: bad", kMapMissing},
      {"the server rides x, which is not a road you have", kMapMissing},
      {"the world for x has not been downloaded", kMapMissing},
      {"unknown route id \"x\" \u2014 select a route from list_routes", kMapMissing},
      {"invalid route file /tmp/x.gpx: TooFewPoints", kMapMissing},
      {"Can't reach Dovozudi right now (timeout).", kUnreachable},
      {"could not connect to 127.0.0.1:9 after 3 attempts: refused", kUnreachable},
      {"transport error: reset", kUnreachable},
      {"the server closed the connection before the ride finished", kUnreachable},
      // Table order, not text order, decides between two fragments.
      {"transport error: the join ticket has expired", kTooLong},
      {"this instance is full; this server is busy", kRideFull},
      // Case-sensitive, and a near miss of "is already riding".
      {"Transport Error: reset", kDefault},
      {"transport Error", kDefault},
      {"a ride is already running \u2014 finish it before starting another", kDefault},
      {"not found - is it awake?", kDefault},
      {"", kDefault},
  };
  for (const auto& c : cases) {
    const auto out = start_failure(c.text);
    EXPECT_EQ(out.sentence, c.sentence) << c.text;
    EXPECT_EQ(out.detail, std::string(c.text) + " (Dovozudi 0.17.1)") << c.text;
    // Compares both fields at once, so the join path may not drift from `start_failure` in
    // sentence or detail.
    EXPECT_EQ(join_failure_user_text(c.text), out) << c.text;
  }
}

TEST(StartFailure, DetailKeepsTheTextExactly) {
  // Nothing is trimmed: an empty text leaves the suffix alone, with its leading space.
  EXPECT_EQ(start_failure(""), (ErrorSentence{std::string(kDefault), " (Dovozudi 0.17.1)"}));
  EXPECT_EQ(start_failure("This road isn't open for live riding right now.").detail,
            "This road isn't open for live riding right now. (Dovozudi 0.17.1)");
  // `error_sentence` does no fragment lookup. The caller's sentence passes through unchanged and
  // only the detail gains the suffix.
  EXPECT_EQ(error_sentence("s", "not a route id"), (ErrorSentence{"s", "not a route id (Dovozudi 0.17.1)"}));
}

// The prefixed form "filmed/abc" becomes "your route" and a bare "abc" becomes an ellipsis. The
// prefixed form has to be handled first, or its slug would already be gone. Matching ignores word
// ends, so "filmed/abcd" turns into "your routed".
TEST(StartFailure, RedactsTheRouteId) {
  const struct {
    std::string_view text;
    // Both an absent slug and an empty one leave the text as it was; an empty search string would
    // otherwise match at every position.
    std::optional<std::string_view> slug;
    std::string_view out;
  } cases[] = {
      {"ride server refused filmed/abc: no road named filmed/abc", "abc",
       "ride server refused your route: no road named your route"},
      {"abc not ready", "abc", "\u2026 not ready"},
      {"filmed/abcd and abc", "abc", "your routed and \u2026"},
      {"abc abc", std::nullopt, "abc abc"},
      {"abc abc", "", "abc abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_route_id(c.text, c.slug), c.out) << c.text;
}

TEST(StartFailure, RefusalOfAFilmedRide) {
  const struct {
    std::string_view text;
    std::string_view sentence;
    std::string_view detail;
  } cases[] = {
      {"ride server refused filmed/abc: no road named filmed/abc", kRouteGone,
       "ride server refused your route: no road named your route"},
      {"abc not ready", kDefault, "\u2026 not ready"},
      {"filmed/abc could not be loaded on this server", kRouteBusy, "your route could not be loaded on this server"},
      {"this route's ride profile is not usable", kRouteBusy, "this route's ride profile is not usable"},
      {"refused: this server is busy", kBusy, "refused: this server is busy"},
      {"the directory offered no instance host to ride on", kDefault,
       "the directory offered no instance host to ride on"},
  };
  for (const auto& c : cases) {
    // The same slug is passed for every row, including texts that don't contain it, whose detail
    // must come through unredacted.
    const auto out = refusal_user_text(c.text, std::string_view("abc"));
    EXPECT_EQ(out.sentence, c.sentence) << c.text;
    EXPECT_EQ(out.detail, std::string(c.detail) + " (Dovozudi 0.17.1)") << c.text;
  }
  // The fragments are looked for before redaction: a slug that is a word of
  // one hides nothing.
  const auto busy = refusal_user_text("this server is busy", std::string_view("busy"));
  EXPECT_EQ(busy.sentence, kBusy);
  EXPECT_EQ(busy.detail, "this server is \u2026 (Dovozudi 0.17.1)");
}

// A refusal is sorted by its code, compared exactly. "build_too_old" gives the update sentence
// with the bare message as detail. Any other code tried here, even the same one with a trailing
// space, shows the directory's message as the sentence and puts "code: message" in the detail.
TEST(StartFailure, DirectoryFailuresOnTheWayToARide) {
  const struct {
    DirectoryError error;
    std::string_view sentence;
    std::string_view detail;
  } cases[] = {
      {DirectoryError::sign_in(), kSignedOut, "Your sign-in has expired. Sign in again."},
      {DirectoryError::unreachable("timed out"), kUnreachable, "Can't reach Dovozudi right now (timed out)."},
      {DirectoryError::unreachable(""), kUnreachable, "Can't reach Dovozudi right now ()."},
      {DirectoryError::refused("build_too_old", "Please update.", "https://x"), kOutOfDate, "Please update."},
      {DirectoryError::refused("build_too_old ", "Please update.", ""), "Please update.",
       "build_too_old : Please update."},
      {DirectoryError::refused("banned", "You may not ride.", ""), "You may not ride.", "banned: You may not ride."},
  };
  for (const auto& c : cases) {
    const auto out = offline_user_text(c.error);
    EXPECT_EQ(out.sentence, c.sentence) << c.detail;
    EXPECT_EQ(out.detail, std::string(c.detail) + " (Dovozudi 0.17.1)");
  }
}

TEST(StartFailure, UpdateRequiredCarriesTheMessage) {
  // The key "message" is part of the wire format, so renaming the field must not change this text.
  EXPECT_EQ(wire::to_json_text(UpdateRequired{"protocol 3 is too old"}), R"({"message":"protocol 3 is too old"})");
}

}  // namespace
}  // namespace kestrun::client
