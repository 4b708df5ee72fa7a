// The route maker's records as they are written: upload part states, the
// progress payloads, the route projects' rows and the finish state.
#include "kestrun/client/route_editor/records.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kestrun/wire/record.hpp"
#include "kestrun/wire/write.hpp"

namespace kestrun::client {
namespace {

using wire::to_json_text;

TEST(PartState, WritesItsPiecesInOrderAndRefusesABadPath) {
  // The pieces go in as 3, 0, 1 and must be written as 0, 1, 3, so the text does not depend on the
  // order in which they were noted. The byte count of 4000000000 lies above 2147483647, the
  // largest signed 32-bit number, so a narrower signed field would spoil it.
  PartState state{2, "/f/GX010042.MP4", 4000000000ull, 4, {3, 0, 1}, false};
  EXPECT_EQ(PartState::serialize(state).value(),
            "{\n  \"part\": 2,\n  \"path\": \"/f/GX010042.MP4\",\n  \"bytes\": 4000000000,\n  \"pieces\": 4,\n"
            "  \"done\": [\n    0,\n    1,\n    3\n  ],\n  \"uploaded\": false\n}");
  // An empty list stays on one line as [], while a filled one is opened over several lines.
  state.done.clear();
  EXPECT_NE(PartState::serialize(state).value().find("\"done\": [],"), std::string::npos);
  // The byte 0xFF never occurs in UTF-8, so the path has no JSON form. The whole record is refused
  // with an error, not written with a changed path.
  state.path = "/f/\xFF.MP4";
  EXPECT_EQ(PartState::serialize(state).error(), "path contains invalid UTF-8 characters");
}

TEST(PartState, AListReadsWholeOrNotAtAll) {
  // This element is 70 characters long. The column numbers expected below are counted from that,
  // so a change to this text moves them.
  const std::string one = R"({"part":0,"path":"/a","bytes":5,"pieces":1,"done":[0],"uploaded":true})";
  auto read = PartState::deserialize_vec("[" + one + ",\n" + one + "]");
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[1], (PartState{0, "/a", 5, 1, {0}, true}));
  // The bracket, the first element and the comma fill 72 columns, and the number -5 ends at column
  // 104. The good elements on both sides do not save the list: one bad element fails the whole
  // read.
  EXPECT_EQ(PartState::deserialize_vec("[" + one + R"(,{"part":1,"path":"/b","bytes":-5},)" + one + "]").error(),
            "invalid value: integer `-5`, expected u64 at line 1 column 104");
  // A missing field is noticed when the object closes: 72 columns come before it and its own 10
  // characters end at column 82.
  EXPECT_EQ(PartState::deserialize_vec("[" + one + R"(,{"part":1}])").error(),
            "missing field `path` at line 1 column 82");
  EXPECT_EQ(PartState::deserialize_vec("{}").error(), "invalid type: map, expected a sequence at line 1 column 0");
  EXPECT_EQ(PartState::deserialize_vec("[").error(), "EOF while parsing a list at line 1 column 1");
  // An empty list is a good answer with no parts, unlike the cut-off list above it, which is an
  // error.
  EXPECT_EQ(PartState::deserialize_vec("[]").value(), std::vector<PartState>{});
}

TEST(UploadRecords, ProgressAndTheFilesOfANewRoute) {
  EXPECT_EQ(to_json_text(UploadProgress{10, 20, false}), R"({"done_bytes":10,"total_bytes":20,"uploaded":false})");
  // The inner progress is written flat: its three members stand beside route_id, not in an object
  // of their own.
  EXPECT_EQ(to_json_text(RouteUploadProgress{{20, 20, true}, "r-9"}),
            R"({"done_bytes":20,"total_bytes":20,"uploaded":true,"route_id":"r-9"})");
  EXPECT_EQ(to_json_text(DownloadProgress{1, 2}), R"({"done_bytes":1,"total_bytes":2})");
  // The keys come out in alphabetical order, bytes before file_name, although the initialiser
  // gives the file name first.
  EXPECT_EQ(to_json_text(UploadFile::serialize({"GX010042.MP4", 7, "ab"})),
            R"({"bytes":7,"file_name":"GX010042.MP4","sha256":"ab"})");
  EXPECT_EQ(to_json_text(std::vector<FileLink>{{"/v/a.MP4", "kestrun://file/a"}}),
            R"([{"path":"/v/a.MP4","url":"kestrun://file/a"}])");
}

TEST(RouteProjects, RowsWriteEveryMember) {
  RoutePictureUrls row;
  // The duration is given as the whole number 290 and written as 290.0. The empty second member of
  // the processing status leaves no key behind, while the empty members of the row itself are
  // written as null.
  row.project = {"col", "/routes/col/col.recipe.json", "Col", 290, "GX010042.MP4",
                 footage::BakeStatus{footage::bake_status::Processing{0.4, std::nullopt, false}},
                 0.4, std::nullopt, std::string("/v/GX010042.MP4"), std::nullopt};
  row.footage_url = "kestrun://file/footage";
  EXPECT_EQ(to_json_text(row),
            R"({"route":"col","path":"/routes/col/col.recipe.json","name":"Col","duration_s":290.0,)"
            R"("video":"GX010042.MP4","status":{"is":"processing","fraction":0.4,"taking_longer":false},)"
            R"("progress":0.4,"still":null,"footage":"/v/GX010042.MP4","refused":null,"still_url":null,)"
            R"("footage_url":"kestrun://file/footage"})");
  // A project whose recipe cannot be read is listed under its folder.
  RoutePictureUrls unreadable;
  // With no status and no progress the row still carries the same keys, set to null, and the
  // reason for the refusal travels in "refused".
  unreadable.project = {"old", "/routes/old/old.recipe.json", "old", 0, "", std::nullopt,
                        std::nullopt, std::nullopt, std::nullopt, std::string("the recipe is version 3")};
  EXPECT_EQ(to_json_text(unreadable),
            R"({"route":"old","path":"/routes/old/old.recipe.json","name":"old","duration_s":0.0,"video":"",)"
            R"("status":null,"progress":null,"still":null,"footage":null,"refused":"the recipe is version 3",)"
            R"("still_url":null,"footage_url":null})");
}

TEST(FinishState, TheReplyWithItsSummary) {
  FinishStateView view;
  view.freshness = footage::package_status_kind::Updating{};
  // The empty third member of this section is left out of the text. The empty last member of the
  // review row below is written as "section":null, so the two kinds of absence must not be mixed
  // up.
  view.sections = {{footage::EditorSection::summary, footage::SectionStateKind::ok, std::nullopt, false}};
  view.summary.summary = {"r-9",
                          {{footage::ReviewCheck::name, footage::CheckVerdict::ok, "Named.", std::nullopt}},
                          true,
                          std::nullopt,
                          120.5,
                          2,
                          std::filesystem::path("/routes/col/col.still.jpg")};
  view.summary.still_url = "kestrun://file/still";
  // The summary's members and still_url share one object, with still_url last.
  EXPECT_EQ(FinishStateView::serialize(view).value(),
            R"({"freshness":{"state":"updating","fraction":null},"sections":[{"section":"summary","state":"ok",)"
            R"("updating":false}],"summary":{"route_id":"r-9","rows":[{"check":"name","verdict":"ok","reason":"Named.",)"
            R"("section":null}],"may_submit":true,"distance_m":null,"ascent_m":120.5,"segments":2,)"
            R"("still":"/routes/col/col.still.jpg","still_url":"kestrun://file/still"}})");
  view.summary.summary.still.reset();
  view.summary.still_url.reset();
  EXPECT_NE(FinishStateView::serialize(view).value().find(R"("still":null,"still_url":null}})"), std::string::npos);
  // The byte 0xC3 opens a two-byte UTF-8 character and "(" cannot continue it. The path sits two
  // levels down in the view, and its error must still become the answer for the whole view.
  view.summary.summary.still = std::filesystem::path("/routes/\xC3(/still.jpg");
  EXPECT_EQ(FinishStateView::serialize(std::move(view)).error(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace kestrun::client
