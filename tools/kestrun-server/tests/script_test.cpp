/*
 * Checks how JSON text becomes a Script and with what words an unusable one is refused.
 * parse_script takes the text itself, while read_script takes a path and adds its own words about
 * the file to any error. Two tables do most of the work: one pairs a good script with a condition
 * on the parsed result, the other pairs a bad script with a phrase from its error. No server is
 * started, so these tests show what a knob reads as and not what it does to a client.
 */
#include "standin/script.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "case_names.hpp"
#include "kestrun/testing/temp_dir.hpp"

namespace kestrun::standin {
namespace {

// Pins the defaults that a script gets for each knob it leaves out. Tests that set one knob lean
// on the rest staying like this, so a changed default alters what existing scripts do.
TEST(Script, AnEmptyObjectChangesNothing) {
  auto script = parse_script("{}");
  ASSERT_TRUE(script.has_value()) << script.error();
  // A single condition over three knobs: any one of them being set would make it true and fail the
  // test.
  EXPECT_FALSE(script->exit_before_listen || script->listen_after_ms || script->never_listen);
  EXPECT_EQ(script->join, JoinAnswer::Joined);
  EXPECT_EQ(script->snapshot_form, SnapshotForm::Binary);
  EXPECT_EQ(script->tow_s, 10);
  EXPECT_EQ(script->draft_cut, 0);
  // No stored error means that a reclaim is answered with Joined, the same state that "reclaim":
  // "joined" gives in the table below.
  EXPECT_FALSE(script->reclaim_error);
  EXPECT_TRUE(script->events.empty());
}

struct KnobCase {
  std::string json;
  // A condition and not an expected value, because the knobs have different types and could not
  // share one field.
  std::function<bool(const Script&)> holds;
  friend void PrintTo(const KnobCase& c, std::ostream* out) { *out << testing::case_label(c.json); }
};

class ScriptKnobs : public ::testing::TestWithParam<KnobCase> {};

TEST_P(ScriptKnobs, EachReads) {
  auto script = parse_script(GetParam().json);
  // Stops the row here on a parse error, since the next line dereferences the script.
  ASSERT_TRUE(script.has_value()) << script.error();
  // A failed condition says only that it was false, so the JSON is printed to tell which row it
  // was.
  EXPECT_TRUE(GetParam().holds(*script)) << GetParam().json;
}

using S = const Script&;
// at() throws on an empty list, so a script whose event was lost fails its row and does not read
// past the end.
const ScriptEvent& first(S s) { return s.events.at(0); }

// Some rows pin a rule as well as a value. An event without "connection" belongs to connection 1.
// A "silence" without "ms" leaves the time unset, which is allowed there. An error reason that is
// not known, such as "x", is read as Other and not refused, while an unknown "do" or "join" is
// refused in the table further down.
INSTANTIATE_TEST_SUITE_P(
    Table, ScriptKnobs,
    ::testing::Values(
        KnobCase{R"({"exit_before_listen": 7})", [](S s) { return s.exit_before_listen == 7; }},
        KnobCase{R"({"listen_after_ms": 300})", [](S s) { return s.listen_after_ms == 300u; }},
        KnobCase{R"({"never_listen": true})", [](S s) { return s.never_listen; }},
        KnobCase{R"({"join": "silent"})", [](S s) { return s.join == JoinAnswer::Silent; }},
        KnobCase{R"({"join": "error", "join_error": {"message": "full", "reason": "protocol_mismatch"}})",
                 [](S s) {
                   // Compares text and reason together, so a reason that was dropped or read as
                   // Other fails the row.
                   return s.join_error == ScriptedError{"full", protocol::ServerErrorReason::ProtocolMismatch};
                 }},
        KnobCase{R"({"frames_before_joined": 3})", [](S s) { return s.frames_before_joined == 3; }},
        KnobCase{R"({"require_ticket": "t-1"})", [](S s) { return s.require_ticket == "t-1"; }},
        KnobCase{R"({"route_name": "other"})", [](S s) { return s.route_name == "other"; }},
        KnobCase{R"({"ride_sha256": "ab"})", [](S s) { return s.ride_sha256 == "ab"; }},
        KnobCase{R"({"admin": true})", [](S s) { return s.admin == true; }},
        KnobCase{R"({"reclaim": "joined"})", [](S s) { return !s.reclaim_error; }},
        KnobCase{R"({"reclaim": {"message": "Session Expired", "reason": null}})",
                 [](S s) { return s.reclaim_error == ScriptedError{"Session Expired", std::nullopt}; }},
        KnobCase{R"({"snapshot_form": "json"})", [](S s) { return s.snapshot_form == SnapshotForm::Json; }},
        KnobCase{R"({"draft_cut": 128})", [](S s) { return s.draft_cut == 128; }},
        KnobCase{R"({"tow_s": 3})", [](S s) { return s.tow_s == 3; }},
        KnobCase{R"({"events": [{"after": 5, "do": "close"}]})",
                 [](S s) { return first(s).connection == 1 && first(s).after == 5 && first(s).action == EventAction::Close; }},
        KnobCase{R"({"events": [{"connection": 2, "after": 0, "do": "silence"}]})",
                 [](S s) { return first(s).connection == 2 && first(s).action == EventAction::Silence && !first(s).ms; }},
        KnobCase{R"({"events": [{"after": 1, "do": "silence", "ms": 250}]})", [](S s) { return first(s).ms == 250u; }},
        KnobCase{R"({"events": [{"after": 1, "do": "down", "ms": 250}]})",
                 [](S s) { return first(s).action == EventAction::Down && first(s).ms == 250u; }},
        KnobCase{R"({"events": [{"after": 1, "do": "garbage"}]})", [](S s) { return first(s).action == EventAction::Garbage; }},
        KnobCase{R"({"events": [{"after": 1, "do": "oversize"}]})", [](S s) { return first(s).action == EventAction::Oversize; }},
        KnobCase{R"({"events": [{"after": 1, "do": "bad_snapshot"}]})",
                 [](S s) { return first(s).action == EventAction::BadSnapshot; }},
        KnobCase{R"({"events": [{"after": 1, "do": "omit_self", "count": 4}]})", [](S s) { return first(s).count == 4u; }},
        KnobCase{R"({"events": [{"after": 1, "do": "finish"}]})", [](S s) { return first(s).action == EventAction::Finish; }},
        KnobCase{R"({"events": [{"after": 1, "do": "finish_other"}]})",
                 [](S s) { return first(s).action == EventAction::FinishOther; }},
        KnobCase{R"({"events": [{"after": 1, "do": "error", "message": "m", "reason": "x"}]})",
                 [](S s) { return first(s).message == "m" && first(s).reason == protocol::ServerErrorReason::Other; }},
        KnobCase{R"({"events": [{"after": 1, "do": "ride_on", "from": 7}]})", [](S s) { return first(s).from == 7u; }},
        KnobCase{R"({"events": [{"after": 1, "do": "level", "level": 12}]})", [](S s) { return first(s).level == 12; }},
        KnobCase{R"({"events": [{"after": 1, "do": "segment", "segment": "climb-0", "name": "Col", "elapsed_ms": 9}]})",
                 [](S s) { return first(s).segment == "climb-0" && first(s).name == "Col" && first(s).elapsed_ms == 9u; }}),
    [](const ::testing::TestParamInfo<KnobCase>& info) { return testing::case_name(info.param.json, info.index); });

// A script that must be refused, and a phrase its error has to contain. The phrase is a part of
// the message, so words around it may change without breaking the row.
struct BrokenCase {
  std::string json;
  std::string says;
  // Labels the row by its JSON in GoogleTest's output; without it the struct would be printed as
  // raw bytes.
  friend void PrintTo(const BrokenCase& c, std::ostream* out) { *out << testing::case_label(c.json); }
};

class BrokenScripts : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenScripts, AreRefusedSayingWhy) {
  auto script = parse_script(GetParam().json);
  // A script accepted by mistake has no error to search, so the row stops here and prints the
  // JSON.
  ASSERT_FALSE(script.has_value()) << GetParam().json;
  EXPECT_NE(script.error().find(GetParam().says), std::string::npos) << script.error();
}

// The rows cover broken JSON, wrong types and ranges, and knobs that do not fit together. Ranges
// are tried just outside or well past the edge: 256 does not fit a u8, whose highest value is 255,
// and neither does a level of 300. Unknown keys are refused, so a misspelt knob cannot pass
// unnoticed. "ms" is refused for "close" but required for "down". Errors number events from 1, so
// the second entry in the list is "event 2". Many phrases quote the parser's own wording and
// change with it.
INSTANTIATE_TEST_SUITE_P(
    Table, BrokenScripts,
    ::testing::Values(
        BrokenCase{"", "EOF while parsing a value"}, BrokenCase{"[]", "struct Script"},
        BrokenCase{R"({"never_listen": true} x)", "trailing characters"},
        BrokenCase{R"({"listen_after": 10})", "keys this server does not know: \"listen_after\""},
        BrokenCase{R"({"admin": true, "admin": false})", "duplicate field `admin`"},
        BrokenCase{R"({"exit_before_listen": 256})", "integer `256`, expected u8"},
        BrokenCase{R"({"listen_after_ms": -1})", "invalid value"},
        BrokenCase{R"({"join": "maybe"})", "unknown variant `maybe`"},
        BrokenCase{R"({"join_error": {"message": "x"}})", "\"join_error\" goes with \"join\": \"error\""},
        BrokenCase{R"({"join": "error", "join_error": {"reason": null}})", "missing field `message`"},
        BrokenCase{R"({"reclaim": "rejoined"})", "\"reclaim\" is \"joined\" or an Error"},
        BrokenCase{R"({"reclaim": {"reason": "x"}})", "\"reclaim\": missing field `message`"},
        BrokenCase{R"({"snapshot_form": "xml"})", "unknown variant `xml`"},
        BrokenCase{R"({"tow_s": 1.5})", "invalid type"},
        BrokenCase{R"({"events": {}})", "invalid type"},
        BrokenCase{R"({"events": [{"do": "close"}]})", "missing field `after`"},
        BrokenCase{R"({"events": [{"after": 1, "do": "explode"}]})", "unknown variant `explode`"},
        BrokenCase{R"({"events": [{"after": 1, "do": "close", "when": 3}]})",
                   "event 1 has keys this server does not know: \"when\""},
        BrokenCase{R"({"events": [{"after": 1, "do": "close", "ms": 3}]})", "event 1: \"ms\" does not go with \"close\""},
        BrokenCase{R"({"events": [{"after": 1, "do": "close"}, {"after": 1, "do": "down"}]})",
                   "event 2: \"down\" needs \"ms\""},
        BrokenCase{R"({"events": [{"after": 1, "do": "error"}]})", "event 1: \"error\" needs \"message\""},
        BrokenCase{R"({"events": [{"after": 1, "do": "segment", "segment": "s", "name": "n"}]})",
                   "\"segment\" needs \"elapsed_ms\""},
        BrokenCase{R"({"events": [{"after": 1, "do": "omit_self", "count": 0}]})", "count of at least 1"},
        BrokenCase{R"({"events": [{"connection": 0, "after": 1, "do": "close"}]})", "counted from 1"},
        BrokenCase{R"({"events": [{"after": 1, "do": "level", "level": 300}]})", "invalid value"}),
    [](const ::testing::TestParamInfo<BrokenCase>& info) { return testing::case_name(info.param.json, info.index); });

TEST(Script, AFileThatCannotBeReadOrUsedIsNamed) {
  kestrun::testing::TempDir dir;
  // The folder is there but this file was never written, so opening it is what fails.
  auto missing = read_script(dir / "absent.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("could not read the script"), std::string::npos) << missing.error();
  EXPECT_NE(missing.error().find("absent.json"), std::string::npos);

  // A folder exists and may even open like a file on Linux, with the failure coming at the first
  // read. The system's reason has to reach the message in either case.
  auto folder = read_script(dir.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_NE(folder.error().find("Is a directory"), std::string::npos) << folder.error();

  // Here the file reads well and its content is at fault. The message joins two parts: the words
  // of read_script about the file, then the text parse_script gives for an unknown key.
  auto unusable = read_script(dir.write("bad.json", R"({"nope": 1})"));
  ASSERT_FALSE(unusable.has_value());
  EXPECT_NE(unusable.error().find("the script"), std::string::npos);
  EXPECT_NE(unusable.error().find("is not usable: keys this server does not know: \"nope\""), std::string::npos)
      << unusable.error();

  // The counterpart to the failures above: a good file in the same folder is read, and its knob
  // arrives in the Script.
  auto good = read_script(dir.write("good.json", R"({"draft_cut": 9})"));
  ASSERT_TRUE(good.has_value()) << good.error();
  EXPECT_EQ(good->draft_cut, 9);
}

}  // namespace
}  // namespace kestrun::standin
