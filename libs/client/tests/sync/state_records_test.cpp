// The records of the local state files, read from a file's text or from a
// parsed value and written back.
#include <gtest/gtest.h>

#include <functional>

#include "kestrun/client/sync/felt_effort.hpp"
#include "kestrun/client/sync/goal.hpp"
#include "kestrun/client/store/revealed.hpp"
#include "kestrun/client/sync/training_progress.hpp"
#include "kestrun/client/store/your_rides.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/text.hpp"

namespace kestrun::client {
namespace {

// Checks the state records by reading a text and comparing what is written back, or the reader's
// message, with the expected string. The reads template hides the record type behind a function
// from text to text, so one table and one loop can cover many types. The route matters and is part
// of a row: straight from text, or through a parsed value. A second test covers the indented
// layout, where keys without a value are still written.
enum class From { text, value };

// The record read and written back compact, or the reader's message.
template <class T>
std::function<std::string(std::string_view)> reads(From from) {
  // Captures the route by value because the function lives on in the table after this call has
  // returned.
  return [from](std::string_view input) -> std::string {
    // Starts as an error so that no T has to be made up beforehand; both branches overwrite it.
    expected<T, wire::Error> read = unexpected(wire::Error("unread"));
    if (from == From::text) {
      read = wire::from_json_text<T>(input);
    } else {
      auto value = wire::parse_value(input);
      // The prefix tells broken JSON apart from a record the reader refused, and the early return
      // keeps the missing value from being dereferenced.
      if (!value) return "unparsed: " + value.error().text();
      read = wire::from_value<T>(*value);
    }
    return read ? wire::to_json_text(*read) : read.error().text();
  };
}

// One row of the table. The record type and the route are fixed inside the function, and the label
// is only printed when the row fails.
struct Case {
  const char* what;
  std::function<std::string(std::string_view)> read;
  const char* input;
  const char* result;
};

// The strings are compared exactly, so key order counts: an answer read with felt first is written
// as sub, uid, felt.
TEST(StateRecords, ReadAndWrittenBack) {
  // Straight from text, errors carry the column where the reader noticed them. A missing field
  // shows at the closing brace, column 22 of the 22 characters in "no felt"; a repeated key shows
  // at the end of its second name, column 27 for uid. Repeated record fields are refused on this
  // route.
  const auto text = From::text;
  // A parsed value has no positions left, so its messages end without a column. A repeated key is
  // no error here either: the later uid, u2, wins.
  const auto value = From::value;
  // The rows also fix what each record demands. The fields felt, uid, accounts, analysis and plan
  // must be present, while progress, ftp_update, levels, goal and availability may be left out and
  // are written as null. Ids come out sorted and without repeats, so y, x, y becomes x, y. A level
  // is a float, so 3 is written as 3.0. The short pair ["b"] is reported at its closing bracket,
  // column 38.
  const std::vector<Case> cases = {
      // The felt-effort queue's answers.
      {"an answer", reads<PendingAnswer>(text), R"({"felt":"hard","uid":"u1","sub":"s"})",
       R"({"sub":"s","uid":"u1","felt":"hard"})"},
      {"no felt", reads<PendingAnswer>(text), R"({"sub":"s","uid":"u1"})", "missing field `felt` at line 1 column 22"},
      {"uid twice in the text", reads<PendingAnswer>(text), R"({"sub":"s","uid":"u1","uid":"u2","felt":"hard"})",
       "duplicate field `uid` at line 1 column 27"},
      {"uid twice in a value: the last wins", reads<PendingAnswer>(value),
       R"({"sub":"s","uid":"u1","uid":"u2","felt":"hard"})", R"({"sub":"s","uid":"u2","felt":"hard"})"},
      {"the first bad value in the text", reads<PendingAnswer>(text), R"({"uid":1,"sub":2})",
       "invalid type: integer `1`, expected a string at line 1 column 8"},
      {"a list failing on its second element", reads<std::vector<PendingAnswer>>(text),
       R"([{"sub":"s","uid":"u1","felt":"easy"},{"sub":"s","felt":"hard"}])",
       "missing field `uid` at line 1 column 63"},
      {"a list", reads<std::vector<PendingAnswer>>(text), R"([{"sub":"","uid":"u","felt":"all_out"}])",
       R"([{"sub":"","uid":"u","felt":"all_out"}])"},
      // Sets of ids.
      {"revealed: deduplicated and sorted", reads<RevealedFile>(value),
       R"({"accounts":{"b":["y","x","y"],"a":[]},"format_version":1})", R"({"accounts":{"a":[],"b":["x","y"]}})"},
      {"revealed: accounts required", reads<RevealedFile>(value), "{}", "missing field `accounts`"},
      {"revealed: an id that is no text", reads<RevealedFile>(value), R"({"accounts":{"a":[true]}})",
       "invalid type: boolean `true`, expected a string"},
      {"revealed: not an object", reads<RevealedFile>(value), R"("accounts")",
       "invalid type: string \"accounts\", expected struct RevealedFile"},
      {"deletes: deduplicated and sorted", reads<PendingDeletesFile>(text),
       R"({"accounts":{"":["u2","u1","u2"]}})", R"({"accounts":{"":["u1","u2"]}})"},
      {"deletes: accounts required", reads<PendingDeletesFile>(text), R"({"format_version":1})",
       "missing field `accounts` at line 1 column 20"},
      {"deletes: empty", reads<PendingDeletesFile>(text), R"({"accounts":{}})", R"({"accounts":{}})"},
      {"deletes: accounts twice", reads<PendingDeletesFile>(text), R"({"accounts":{},"accounts":{}})",
       "duplicate field `accounts` at line 1 column 25"},
      // Answers, plans and goals.
      {"an answer with only its analysis", reads<UploadAnswer>(text), R"({"analysis":{"tss":40}})",
       R"({"progress":null,"ftp_update":null,"analysis":{"tss":40}})"},
      {"an answer without analysis", reads<UploadAnswer>(text), R"({"progress":1})",
       "missing field `analysis` at line 1 column 14"},
      {"an answer's analysis twice", reads<UploadAnswer>(text), R"({"analysis":1,"analysis":2})",
       "duplicate field `analysis` at line 1 column 24"},
      {"a float id keeps its fraction", reads<UploadAnswer>(text), R"({"ftp_update":{"id":7.0},"analysis":null})",
       R"({"progress":null,"ftp_update":{"id":7.0},"analysis":null})"},
      {"a plan with null levels", reads<PlanAnswer>(text), R"({"plan":{"w":1},"levels":null})",
       R"({"plan":{"w":1},"levels":null})"},
      {"a plan without levels", reads<PlanAnswer>(text), R"({"plan":null})", R"({"plan":null,"levels":null})"},
      {"a plan without plan", reads<PlanAnswer>(text), R"({"levels":{}})", "missing field `plan` at line 1 column 13"},
      {"levels sorted, integers as floats", reads<PlanAnswer>(text),
       R"({"plan":0,"levels":{"vo2":3,"base":null,"tempo":2.5}})",
       R"({"plan":0,"levels":{"base":null,"tempo":2.5,"vo2":3.0}})"},
      {"a level that is no number", reads<PlanAnswer>(text), R"({"plan":0,"levels":{"vo2":"3"}})",
       "invalid type: string \"3\", expected f64 at line 1 column 29"},
      {"an empty goal", reads<PendingGoal>(text), "{}", R"({"goal":null,"availability":null})"},
      {"a goal twice", reads<PendingGoal>(text), R"({"goal":1,"goal":2})", "duplicate field `goal` at line 1 column 16"},
      {"kept entries failing on their second pair", reads<KeptFile<UploadAnswer>>(text),
       R"({"entries":[["a",{"analysis":1}],["b"]]})", "invalid length 1, expected a tuple of size 2 at line 1 column 38"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after one fails.
  for (const Case& c : cases) EXPECT_EQ(c.read(c.input), c.result) << c.what;
}

TEST(StateRecords, ThePrettyFormWritesEveryKey) {
  UploadAnswer only_analysis;
  // Only the required field is set; the other two must still appear, as null.
  only_analysis.analysis = wire::Value(true);
  EXPECT_EQ(wire::to_json_text(only_analysis, wire::Layout::file),
            "{\n  \"progress\": null,\n  \"ftp_update\": null,\n  \"analysis\": true\n}");
  EXPECT_EQ(wire::to_json_text(PendingGoal{}, wire::Layout::file), "{\n  \"goal\": null,\n  \"availability\": null\n}");
  // Levels that are present but empty are written as an empty object, which stays distinct from
  // the null for no levels at all.
  EXPECT_EQ(wire::to_json_text(PlanAnswer{wire::Value(), TrainingLevels{}}, wire::Layout::file),
            "{\n  \"plan\": null,\n  \"levels\": {}\n}");
  PendingDeletesFile deletes;
  // Inserted out of order on purpose: the output must list u1 before u2.
  deletes.accounts[""] = {"u2", "u1"};
  // An account without ids keeps its key and gets an empty list.
  deletes.accounts["rider-a"] = {};
  // This writer puts format_version in front of the accounts. The compact text of the same record
  // in the table above does not have it, so the two forms are not interchangeable for a file that
  // needs its version.
  EXPECT_EQ(wire::to_pretty_json(deletes),
            "{\n  \"format_version\": 1,\n  \"accounts\": {\n    \"\": [\n      \"u1\",\n      \"u2\"\n    ],\n"
            "    \"rider-a\": []\n  }\n}");
}

}  // namespace
}  // namespace kestrun::client
