// Filmed routes at the directory: statuses in both forms, stages, route
// records, the create and piece replies, and the views the page gets.
#include "kestrun/client/online/filmed_route_service.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "kestrun/testing/record_cases.hpp"

namespace kestrun::client {
namespace {

using kestrun::testing::expect_reads;
using kestrun::testing::expect_text_reads;

// Each row pairs an input with the text expected once it has been read and written again, so one
// row covers both directions. Where reading should fail, as in later tests, the second text is the
// error message.
TEST(ServerStatus, EveryWordReadsAndIsWrittenWithItsKeysInOrder) {
  // The first row puts fraction before the word, so the reader can't depend on the word coming
  // first. A key that the word doesn't use is dropped, as with the fraction of ready_to_process.
  // Absent optional values come back spelled out: position, time_left_s and the fraction of
  // updating as null, taking_longer as false. Whole numbers read into floating fields gain a
  // decimal, so 90 is written as 90.0.
  expect_reads<ServerStatus>({
      {R"({"fraction":0.5,"is":"uploading"})", R"({"is":"uploading","fraction":0.5})"},
      {R"({"is":"checking_the_video"})", R"({"is":"checking_the_video"})"},
      {R"({"is":"refused","reason":"too dark"})", R"({"is":"refused","reason":"too dark"})"},
      {R"({"is":"ready_to_process","fraction":3})", R"({"is":"ready_to_process"})"},
      {R"({"is":"waiting","position":4})", R"({"is":"waiting","position":4})"},
      {R"({"is":"waiting"})", R"({"is":"waiting","position":null})"},
      {R"({"is":"processing","fraction":0.25})",
       R"({"is":"processing","fraction":0.25,"time_left_s":null,"taking_longer":false})"},
      {R"({"taking_longer":true,"time_left_s":90,"is":"processing","fraction":0.5})",
       R"({"is":"processing","fraction":0.5,"time_left_s":90.0,"taking_longer":true})"},
      {R"({"is":"job_failed","failure":"no gps"})", R"({"is":"job_failed","failure":"no gps"})"},
      {R"({"is":"ready_to_finish"})", R"({"is":"ready_to_finish"})"},
      {R"({"is":"out_of_date"})", R"({"is":"out_of_date"})"},
      {R"({"is":"updating"})", R"({"is":"updating","fraction":null})"},
      {R"({"is":"updating","fraction":1})", R"({"is":"updating","fraction":1.0})"},
      {R"({"is":"process_again"})", R"({"is":"process_again"})"},
      {R"({"is":"submitted"})", R"({"is":"submitted"})"},
      {R"({"is":"expired"})", R"({"is":"expired"})"},
  });
}

// A word this client doesn't know must not fail the reading, since one such status would otherwise
// fail the whole route record that holds it.
TEST(ServerStatus, AnyOtherWordIsUnknownAndItsKeysArePassedOver) {
  // The fraction "half" has the wrong type for a fraction yet does no harm, because the keys
  // beside an unknown word are not checked. Matching is by exact case, so "Uploading" is unknown
  // even with a good fraction, and an empty word is unknown too. The original word is not kept:
  // "paused" is written back as "unknown".
  expect_reads<ServerStatus>({
      {R"({"is":"paused","eta":3})", R"({"is":"unknown"})"},
      {R"({"is":"unknown","fraction":"half"})", R"({"is":"unknown"})"},
      {R"({"is":"Uploading","fraction":0.5})", R"({"is":"unknown"})"},
      {R"({"is":""})", R"({"is":"unknown"})"},
  });
}

// The fallback covers unfamiliar words only. A missing word, or a known word with a missing or
// mistyped value, is still an error.
TEST(ServerStatus, BrokenStatusesFailWithTheReadersMessages) {
  const std::string expected = ", expected internally tagged enum ServerStatus";
  // Position is an unsigned 32-bit number, so -1 and 4294967296, one past the largest value, are
  // both refused. Leaving taking_longer out gives false, but a value of the wrong type is not
  // replaced by that default. The last four rows are neither object nor array, and their messages
  // name the type as a whole.
  expect_reads<ServerStatus>({
      {R"({"fraction":0.5})", "missing field `is`"},
      {R"({})", "missing field `is`"},
      {R"({"is":"uploading"})", "missing field `fraction`"},
      {R"({"is":"refused"})", "missing field `reason`"},
      {R"({"is":"processing","time_left_s":3})", "missing field `fraction`"},
      {R"({"is":"job_failed"})", "missing field `failure`"},
      {R"({"is":"refused","reason":5})", "invalid type: integer `5`, expected a string"},
      {R"({"is":"waiting","position":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"is":"waiting","position":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"is":"processing","fraction":0.5,"taking_longer":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"("uploading")", "invalid type: string \"uploading\"" + expected},
      {"null", "invalid type: null" + expected},
      {"7", "invalid type: integer `7`" + expected},
      {"true", "invalid type: boolean `true`" + expected},
  });
}

// A status may also arrive as an array, but it is always written back as an object in these rows,
// so both forms end in the same text.
TEST(ServerStatus, TheArrayFormGivesTheWordAndThenTheValuesInOrder) {
  // Lengths in the messages count the values after the word: ["uploading"] has length 0 and
  // ["uploading",0.5,1] has length 2. Being nullable is not the same as having a default here.
  // ["waiting"] fails although {"is":"waiting"} reads as a null position, and ["processing",0.25]
  // fails until a null fills the place of time_left_s. Values after an unknown word are passed
  // over, however many there are.
  expect_reads<ServerStatus>({
      {R"(["uploading",0.5])", R"({"is":"uploading","fraction":0.5})"},
      // Only a value with a default may be left off the end.
      {R"(["processing",0.25,null])",
       R"({"is":"processing","fraction":0.25,"time_left_s":null,"taking_longer":false})"},
      {R"(["processing",0.25])", "invalid length 1, expected struct variant ServerStatus::Processing with 3 elements"},
      {R"(["processing",0.25,null,true])",
       R"({"is":"processing","fraction":0.25,"time_left_s":null,"taking_longer":true})"},
      {R"(["waiting",2])", R"({"is":"waiting","position":2})"},
      {R"(["submitted"])", R"({"is":"submitted"})"},
      {R"(["paused",1,2])", R"({"is":"unknown"})"},
      {R"(["uploading"])", "invalid length 0, expected struct variant ServerStatus::Uploading with 1 element"},
      {R"(["refused"])", "invalid length 0, expected struct variant ServerStatus::Refused with 1 element"},
      {R"(["waiting"])", "invalid length 0, expected struct variant ServerStatus::Waiting with 1 element"},
      {R"(["processing"])",
       "invalid length 0, expected struct variant ServerStatus::Processing with 3 elements"},
      {R"(["job_failed"])", "invalid length 0, expected struct variant ServerStatus::JobFailed with 1 element"},
      {R"(["updating"])", "invalid length 0, expected struct variant ServerStatus::Updating with 1 element"},
      {R"(["uploading",0.5,1])", "invalid length 2, expected fewer elements in array"},
      {R"(["refused",7])", "invalid type: integer `7`, expected a string"},
      {"[]", "missing field `is`"},
      {"[true]", "invalid type: boolean `true`, expected variant identifier"},
  });
}

// JSON has no way to write NaN or infinity, so null stands in and the text stays valid. The reader
// of the text can't tell a NaN time_left_s from an absent one.
TEST(ServerStatus, NonFiniteFiguresAreWrittenAsNull) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(wire::to_json_text(ServerStatus{ServerStatus::Processing{nan, nan, false}}),
            R"({"is":"processing","fraction":null,"time_left_s":null,"taking_longer":false})");
  EXPECT_EQ(wire::to_json_text(ServerStatus{ServerStatus::Uploading{std::numeric_limits<double>::infinity()}}),
            R"({"is":"uploading","fraction":null})");
}

// Unlike a status, which writes null for an absent value, a stage omits the key altogether. A null
// fraction on input counts as absent, so it disappears when written back.
TEST(ServerStage, FractionAndTimeAreLeftOutWhenAbsent) {
  // Stage names have no unknown fallback, so a name outside this list fails the reading. The list
  // is part of the expected message, so adding, renaming or reordering a stage name changes this
  // text.
  const std::string stage_words =
      "expected one of `plan`, `reconstruct`, `fuse`, `layers`, `privacy`, `encode`, `light`";
  expect_reads<ServerStage>({
      {R"({"stage":"fuse","state":"running"})", R"({"stage":"fuse","state":"running"})"},
      {R"({"took_s":12,"state":"done","stage":"light","fraction":1})",
       R"({"stage":"light","state":"done","fraction":1.0,"took_s":12.0})"},
      {R"({"stage":"fuse","state":"running","fraction":null})", R"({"stage":"fuse","state":"running"})"},
      {R"({"stage":"bake","state":"done"})", "unknown variant `bake`, " + stage_words},
      {R"({"stage":"plan","state":"stopped"})",
       "unknown variant `stopped`, expected one of `pending`, `running`, `done`, `failed`"},
      {R"({"stage":"plan"})", "missing field `state`"},
      {R"({"state":"done"})", "missing field `stage`"},
      {R"({"stage":"plan","state":"done","took_s":"long"})", "invalid type: string \"long\", expected f64"},
  });
}

// An absent name reads as empty, created_at as 0 and stages as an empty list, and the defaults are
// written out in full.
TEST(RouteViewIn, OnlyTheIdAndStatusAreRequired) {
  // The second row gives its status in array form and gets it back as an object, with the extra
  // key ignored. A negative created_at is accepted because the field is a signed integer, but 1.5
  // is refused rather than rounded. An error inside the status or a stage fails the whole record
  // and keeps its own message: the second stage lacks its state, so the good first one doesn't
  // save the list.
  expect_reads<RouteViewIn>({
      {R"({"route_id":"r1","status":{"is":"submitted"}})",
       R"({"route_id":"r1","name":"","status":{"is":"submitted"},"created_at":0,"stages":[]})"},
      {R"({"route_id":"r1","name":"Col","status":["waiting",1],"created_at":-5,"extra":1,)"
       R"("stages":[{"stage":"plan","state":"done","took_s":3}]})",
       R"({"route_id":"r1","name":"Col","status":{"is":"waiting","position":1},"created_at":-5,)"
       R"("stages":[{"stage":"plan","state":"done","took_s":3.0}]})"},
      {R"({"route_id":"r1"})", "missing field `status`"},
      {R"({"status":{"is":"submitted"}})", "missing field `route_id`"},
      {R"({"route_id":"r1","status":{"is":"processing"}})", "missing field `fraction`"},
      {R"({"route_id":"r1","status":{}})", "missing field `is`"},
      {R"({"route_id":"r1","status":{"is":"submitted"},"stages":[{"stage":"plan","state":"done"},{"stage":"fuse"}]})",
       "missing field `state`"},
      {R"({"route_id":"r1","status":{"is":"submitted"},"created_at":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"route_id":"r1","status":"submitted"})",
       "invalid type: string \"submitted\", expected internally tagged enum ServerStatus"},
  });
}

// Reading from text adds a line and column to the message, which the rows read through
// expect_reads don't have.
TEST(RouteViewIn, FromTextAStatusFailureCarriesItsPlace) {
  // A missing value is noticed only once the status has ended, so the place is the character after
  // it: the uploading object closes at column 44 and the error says 45. A repeated key is caught
  // at once, at the closing quote of the second "is", column 46. The array form also reports the
  // character after its closing bracket, column 38.
  expect_text_reads<RouteViewIn>({
      {R"({"route_id":"r1","status":{"is":"submitted"}})",
       R"({"route_id":"r1","name":"","status":{"is":"submitted"},"created_at":0,"stages":[]})"},
      {R"({"route_id":"r1","status":["refused","dark"]})",
       R"({"route_id":"r1","name":"","status":{"is":"refused","reason":"dark"},"created_at":0,"stages":[]})"},
      {R"({"route_id":"r1","status":{"is":"uploading"}})", "missing field `fraction` at line 1 column 45"},
      {R"({"route_id":"r1","status":{"is":"waiting","is":"waiting"}})", "duplicate field `is` at line 1 column 46"},
      {R"({"route_id":"r1","status":["refused"]})",
       "invalid length 0, expected struct variant ServerStatus::Refused with 1 element at line 1 column 38"},
  });
}

// An empty parts list is a valid reply, but null is not taken as an empty list. Keys inside a part
// may come in any order and are written as part, pieces, reused, while the parts keep the order
// they arrived in.
TEST(Created, EveryKeyIsRequiredAndPartsMayBeEmpty) {
  expect_reads<Created>({
      {R"({"route_id":"r1","piece_bytes":8388608,"parts":[]})",
       R"({"route_id":"r1","piece_bytes":8388608,"parts":[]})"},
      {R"({"route_id":"r1","piece_bytes":8,"parts":[{"part":0,"pieces":3,"reused":false},{"reused":true,"pieces":1,"part":1}]})",
       R"({"route_id":"r1","piece_bytes":8,"parts":[{"part":0,"pieces":3,"reused":false},{"part":1,"pieces":1,"reused":true}]})"},
      {R"({"route_id":"r1","piece_bytes":8,"parts":[{"part":0,"pieces":3}]})", "missing field `reused`"},
      {R"({"route_id":"r1","piece_bytes":-1,"parts":[]})", "invalid value: integer `-1`, expected u64"},
      {R"({"route_id":"r1","parts":[]})", "missing field `piece_bytes`"},
      {R"({"route_id":"r1","piece_bytes":8,"parts":null})", "invalid type: null, expected a sequence"},
  });
}

// One bad entry fails the list, so the good entries before it are not returned as a partial
// result.
TEST(PieceUrl, AListReadsPieceByPieceAndTheFirstBadOneFailsIt) {
  expect_reads<std::vector<PieceUrl>>({
      {R"([{"number":1,"bytes":10,"url":"https://u/1"},{"number":2,"bytes":4,"url":"https://u/2"}])",
       R"([{"number":1,"bytes":10,"url":"https://u/1"},{"number":2,"bytes":4,"url":"https://u/2"}])"},
      {"[]", "[]"},
      {R"([{"number":1,"bytes":10,"url":"https://u/1"},{"number":2,"bytes":4}])", "missing field `url`"},
      {R"([{"number":1.5,"bytes":10,"url":"u"}])", "invalid type: floating point `1.5`, expected u32"},
  });
  // The part number is unsigned 32-bit: 4294967295 is the largest that fits, and one more is an
  // error rather than wrapping round to 0. A part with no pieces is accepted.
  expect_reads<std::vector<CreatedPart>>({
      {R"([{"part":4294967295,"pieces":0,"reused":true}])", R"([{"part":4294967295,"pieces":0,"reused":true}])"},
      {R"([{"part":4294967296,"pieces":0,"reused":true}])", "invalid value: integer `4294967296`, expected u32"},
  });
}

// A view of the route `id` with its status and the page it opens on.
ServerRouteView view(std::string id, ServerStatus status, EditorPage opens) {
  // Fields not set here keep their defaults, which the r3 case below relies on: empty name and
  // stages, created_at 0, null path and freshness, and rideable false.
  ServerRouteView v;
  v.route_id = std::move(id);
  v.status = std::move(status);
  v.opens = opens;
  return v;
}

// Unlike the record that is read in, the view writes null for an absent path or freshness, so its
// set of keys stays the same for each route.
TEST(ServerRouteView, IsWrittenWithEveryKeyAndNullsForWhatIsAbsent) {
  ServerRouteView updating = view("r1", ServerStatus{ServerStatus::Updating{}}, EditorPage::finish);
  updating.name = "Col";
  updating.created_at = 17;
  // The values are stage, state, fraction and time taken, in that order. The empty time is left
  // out of the stage's text, even though the view around it writes nulls.
  updating.stages = {{footage::BakeStage::fuse, StageJobState::running, 0.5, std::nullopt}};
  // Freshness is a separate type from the status and is tagged with "state" instead of "is", so
  // the same word "updating" appears twice in the text under different keys.
  updating.freshness = ServerBuildState{ServerBuildState::Updating{}};
  updating.rideable = true;
  EXPECT_EQ(wire::to_json_text(updating),
            R"({"route_id":"r1","name":"Col","status":{"is":"updating","fraction":null},"created_at":17,)"
            R"("stages":[{"stage":"fuse","state":"running","fraction":0.5}],"path":null,"opens":"finish",)"
            R"("freshness":{"state":"updating","fraction":null},"rideable":true})");

  ServerRouteView failed = view("r2", ServerStatus{ServerStatus::JobFailed{"no gps"}}, EditorPage::processing);
  failed.path = "/routes/a/route.json";
  // The failure text is given to the status and to the freshness separately, and the view writes
  // both as they were set.
  failed.freshness = ServerBuildState{ServerBuildState::Failed{"no gps"}};
  EXPECT_EQ(wire::to_json_text(failed),
            R"({"route_id":"r2","name":"","status":{"is":"job_failed","failure":"no gps"},"created_at":0,)"
            R"("stages":[],"path":"/routes/a/route.json","opens":"processing",)"
            R"("freshness":{"state":"failed","failure":"no gps"},"rideable":false})");

  EXPECT_EQ(wire::to_json_text(view("r3", ServerStatus{ServerStatus::ProcessAgain{}}, EditorPage::check)),
            R"({"route_id":"r3","name":"","status":{"is":"process_again"},"created_at":0,"stages":[],)"
            R"("path":null,"opens":"check","freshness":null,"rideable":false})");
  // These two states carry no value, so their text is the state alone, with no null fraction or
  // failure.
  EXPECT_EQ(wire::to_json_text(ServerBuildState{ServerBuildState::UpToDate{}}), R"({"state":"up_to_date"})");
  EXPECT_EQ(wire::to_json_text(ServerBuildState{ServerBuildState::OutOfDate{}}), R"({"state":"out_of_date"})");
}

// A view built with no values is already valid to write: an empty route list, with null for the
// quota and the wait.
TEST(ServerRoutesView, QuotaAndQueueWaitAreNullWhenAbsent) {
  ServerRoutesView none;
  EXPECT_EQ(wire::to_json_text(none), R"({"routes":[],"quota":null,"queue_wait_s":null})");
  ServerRoutesView full;
  full.routes = {view("r1", ServerStatus{ServerStatus::Expired{}}, EditorPage::processing)};
  // The used amount comes first and the limit second. Both are floating values, so whole figures
  // are written as 5.0 and 20.0.
  full.quota = StorageQuota{5.0, 20.0};
  full.queue_wait_s = 90.5;
  EXPECT_EQ(wire::to_json_text(full),
            R"({"routes":[{"route_id":"r1","name":"","status":{"is":"expired"},"created_at":0,"stages":[],)"
            R"("path":null,"opens":"processing","freshness":null,"rideable":false}],)"
            R"("quota":{"used_gb":5.0,"limit_gb":20.0},"queue_wait_s":90.5})");
}

}  // namespace
}  // namespace kestrun::client
