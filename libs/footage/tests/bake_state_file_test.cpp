// The bake state: the file it is written as and read from (versions, the
// seven stages, the reader's complaints), its stage transitions and the
// unit records kept within the size limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrun/footage/bake_state.hpp"
#include "kestrun/wire/record.hpp"

namespace kestrun::footage {
namespace {

using enum BakeStage;
// One value per stage, in the order of bake_stages(). The first is written as 20.0, a spelling
// that RecordReading searches for, so changing it means changing that case too.
constexpr std::array<double, 7> kExpected = {20, 100, 50, 50, 400, 10, 5};
// Opens the messages about syntax, shape and the list of stages. A refused version does not carry
// it, which is how complaint tells the two apart.
constexpr std::string_view kBakeStateFileShape = "not readable as JSON of this shape: ";

// A state with nothing before it: no previous state, every stage pending, and a runner with pid
// 4242 whose heartbeat is at `now`. Several reading cases search the written text for that pid, so
// it can't be changed here alone.
BakeState fresh(double now = 1000) {
  return BakeState::create({std::string(64, 'a')}, "f91fdc254cdd478099f7337e", BakeSettings::default_settings(), now,
                           kExpected, nullptr, 4242);
}

std::string read_outcome(std::string_view text) {
  auto got = BakeState::from_json(text);
  return got ? "read" : got.error().text();
}

// `text` with the first `from` replaced by `to`.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  // A pattern that isn't found fails the test at this point but does not stop it. The text then
  // comes back unchanged, and the check after it may fail as well.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The plan stage's state, as it is the first stage in the file and `replaced` changes the first
// match. The line breaks and spaces must equal what to_json writes, or nothing is replaced.
constexpr std::string_view kFirstState = "\"state\": {\n        \"is\": \"pending\"\n      }";

TEST(BakeState, ANewStateWrittenAndReadBack) {
  BakeState previous = fresh(10);
  // A light run with a reason for refusal and no inputs, which the end of the written text below
  // shows by having no key for the inputs.
  previous.light = LightRun{90, std::nullopt, "too dark"};
  // The new state takes the light run over from the previous one and nothing else that is checked
  // here: its stages start as pending, and its runner comes from the pid 7 and the time 3600.
  const BakeState state = BakeState::create({"ab"}, "k", BakeSettings::default_settings(), 3600, kExpected,
                                            &previous, 7);
  EXPECT_EQ(state.version, 11u);
  EXPECT_EQ(state.runner, (Heartbeat{7, 3600}));
  EXPECT_EQ(state.light, previous.light);
  ASSERT_EQ(state.stages.size(), 7u);
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(state.stages[i].stage, bake_stages()[i]);
    EXPECT_EQ(state.stages[i].expected_s, kExpected[i]);
    EXPECT_TRUE(std::holds_alternative<progress::Pending>(state.stages[i].state));
  }
  const std::string text = state.to_json();
  // The version appears twice, first the state's own and then the settings'. Replacing the first
  // match therefore changes the state's version and leaves the settings at 11.
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 11,\n  \"footage_sha256s\": [\n    \"ab\"\n  ],\n  \"heavy_key\": "
                               "\"k\",\n  \"settings\": {\n    \"version\": 11,\n    \"reconstruct\": {\n"))
      << text;
  // Times are floats, so a whole number of seconds is written with its decimal, while the pid
  // stays an integer.
  EXPECT_NE(text.find("\n  \"updated_at_s\": 3600.0,\n  \"runner\": {\n    \"pid\": 7,\n    \"at_s\": 3600.0\n  },\n"
                      "  \"stages\": [\n    {\n      \"stage\": \"plan\",\n      \"expected_s\": 20.0,\n      "
                      "\"state\": {\n        \"is\": \"pending\"\n      }\n    },\n"),
            std::string::npos)
      << text;
  // The list of unit records is written even when empty, unlike an absent runner or heavy root,
  // whose key is left out.
  EXPECT_TRUE(text.ends_with("  \"light\": {\n    \"finished_at_s\": 90.0,\n    \"refused\": \"too dark\"\n  },\n"
                             "  \"unit_records\": []\n}\n"))
      << text;
  auto back = BakeState::from_json(text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, state);
}

TEST(BakeState, KeysLeftOutWhenAbsentOrEmpty) {
  BakeState state = fresh();
  state.runner.reset();
  // Running without a fraction, so that no fraction key is written.
  state.start_stage(plan, 1001);
  // This stage was never started, so there is no start to measure from and the time taken is 0.
  state.finish_stage(reconstruct, 1002);
  // Set after the transitions, because each of them stamps this time and would overwrite the
  // value. It and the next one are written in the short exponent form, 1e16 and 1e-6, with no plus
  // sign or padding.
  state.updated_at_s = 1e16;
  state.stages[6].expected_s = 1e-6;
  const std::string text = state.to_json();
  EXPECT_EQ(text.find("\"runner\""), std::string::npos);
  EXPECT_EQ(text.find("\"fraction\""), std::string::npos);
  // The closing brace follows took_s directly, so an empty list of places is left out as well.
  EXPECT_NE(text.find("\"took_s\": 0.0\n      }"), std::string::npos) << text;
  EXPECT_EQ(text.find("\"heavy_root\""), std::string::npos);
  EXPECT_NE(text.find("\"is\": \"running\",\n        \"since_s\": 1001.0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"updated_at_s\": 1e16,"), std::string::npos);
  EXPECT_NE(text.find("\"expected_s\": 1e-6,"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  // Together with the line before, this allows exactly one line break at the end of the file.
  EXPECT_NE(text[text.size() - 2], '\n');
  // The keys left out must read back as absent or empty, or the states would differ.
  EXPECT_EQ(BakeState::from_json(text).value(), state);
}

TEST(BakeState, Versions) {
  BakeState state = fresh();
  state.heavy_root = "heavy/f91f";
  const std::string v11 = state.to_json();
  // Only the state's own version becomes 10. The settings inside still say 11 and are checked
  // against their own version.
  const std::string v10 = replaced(v11, "\"version\": 11,", "\"version\": 10,");
  auto read = BakeState::from_json(v10);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  // An older state is brought up to version 11 when read, so writing it again gives the same text
  // as the current one, heavy root included.
  EXPECT_EQ(read->to_json(), v11);

  const std::string v9 = replaced(v11, "\"version\": 11,", "\"version\": 9,");
  // Version 9 is read as long as the list of unit records is empty. The same version with one
  // record in it, below, is refused with the message for an unreadable version.
  EXPECT_EQ(read_outcome(v9), "read");
  // A record of the fuse stage without the optional value and with an empty last list. One record
  // is enough to change the outcome.
  state.record_unit(UnitRecord{fuse, "fuse", "local", 1, 2, 1, std::nullopt, {}});
  EXPECT_EQ(read_outcome(replaced(state.to_json(), "\"version\": 11,", "\"version\": 9,")),
            "format version 9 is not the one this build reads (11)");
  const std::string v12 = replaced(v11, "\"version\": 11,", "\"version\": 12,");
  EXPECT_EQ(read_outcome(v12), "format version 12 is not the one this build reads (11)");
  // The shape comes first.
  EXPECT_TRUE(read_outcome(replaced(v12, "\"heavy_key\"", "\"notes\"")).starts_with(kBakeStateFileShape));
}

TEST(BakeState, TheSevenStagesInOrder) {
  // The message spells the stages with a capital letter, unlike the lower case names in the file.
  const std::string all =
      "[Plan, Reconstruct, Fuse, Layers, Privacy, Encode, Light] in that order";
  BakeState two = fresh();
  // Positions 0 and 2 are the plan and the fuse. to_json writes whatever list it is given, and
  // only the reader insists on the seven, so a wrong list can be made by changing the state and
  // writing it.
  two.stages = {two.stages[0], two.stages[2]};
  EXPECT_EQ(read_outcome(two.to_json()), std::string(kBakeStateFileShape) + "the stages are [Plan, Fuse], not " + all);
  BakeState none = fresh();
  none.stages.clear();
  EXPECT_EQ(read_outcome(none.to_json()), std::string(kBakeStateFileShape) + "the stages are [], not " + all);
  BakeState doubled = fresh();
  // The last stage becomes a second encode. There are still seven, so counting them would not be
  // enough.
  doubled.stages[6] = doubled.stages[5];
  EXPECT_EQ(read_outcome(doubled.to_json()),
            std::string(kBakeStateFileShape) + "the stages are [Plan, Reconstruct, Fuse, Layers, Privacy, Encode, Encode], not " +
                all);
  BakeState swapped = fresh();
  // All seven are there once each, with reconstruct and privacy exchanged, so only the order is at
  // fault.
  std::swap(swapped.stages[1], swapped.stages[4]);
  EXPECT_TRUE(read_outcome(swapped.to_json()).find("[Plan, Privacy, Fuse, Layers, Reconstruct,") !=
              std::string::npos);
}

// The message after the shape prefix, without its position; "read" when it
// reads, "no position" when a complaint lacks one.
std::string complaint(std::string_view text) {
  const std::string got = read_outcome(text);
  if (got == "read") return got;
  // A message without the prefix, such as that of a refused version, is returned whole.
  if (!got.starts_with(kBakeStateFileShape)) return got;
  // Searched from the end, so that the same words inside quoted text would not be taken for the
  // position.
  const auto at = got.rfind(" at line ");
  // The added words make the result differ from every expected text, so a complaint that loses its
  // position fails the case.
  if (at == std::string::npos) return "no position: " + got;
  return got.substr(kBakeStateFileShape.size(), at - kBakeStateFileShape.size());
}

TEST(BakeState, StageProgressReading) {
  const std::string text = fresh().to_json();
  struct Case {
    std::string_view state;
    std::string expect;
  };
  // As a list, a state is its tag followed by its fields, and the lengths reported leave the tag
  // out: the running case with 1, 0.5 and 9 counts three. Optional fields at the end may be
  // missing, so a done state needs two numbers. As an object the tag may stand anywhere. Pending
  // and stopped ignore other keys, while running refuses them. A null is allowed for the fraction
  // but not for the list of places.
  const std::vector<Case> cases = {
      {R"(["pending", 1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["running", 1, 0.5, 9])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["done", 1, 2, [], 4])", "invalid length 4, expected 3 elements in sequence"},
      {R"(["failed", "x", 1])", "invalid length 2, expected 1 element in sequence"},
      {R"(["failed"])", "invalid length 0, expected struct variant StageProgress::Failed with 1 element"},
      {R"(["done", 1])", "invalid length 1, expected struct variant StageProgress::Done with 3 elements"},
      {R"([])", "missing field `is`"},
      {R"({"is": "paused"})",
       "unknown variant `paused`, expected one of `pending`, `running`, `done`, `failed`, `stopped`"},
      {R"({"since_s": 3})", "missing field `is`"},
      {R"({"is": 1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"is": "running", "is": "running", "since_s": 1})", "duplicate field `is`"},
      {R"({"is": "running"})", "missing field `since_s`"},
      {R"({"is": "running", "since_s": 1, "since_s": 2})", "duplicate field `since_s`"},
      {R"({"is": "running", "since_s": 1, "rate": 2})", "unknown field `rate`, expected `since_s` or `fraction`"},
      {R"({"is": "done", "finished_at_s": 1, "took_s": 2, "on": null})", "invalid type: null, expected a sequence"},
      {R"({"is": "failed", "reason": null})", "invalid type: null, expected a string"},
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum StageProgress"},
      {R"({"since_s": 12, "is": "running"})", "read"},
      {R"({"is": "running", "since_s": 12, "fraction": null})", "read"},
      {R"(["running", 12])", "read"},
      {R"({"is": "pending", "since_s": 3})", "read"},
      {R"({"is": "stopped", "why": [1, {"a": 2}]})", "read"},
      {R"(["done", 100, 20])", "read"},
  };
  for (const Case& c : cases) {
    // Each state is put into a complete file, so the whole reader is tested and not just the part
    // for stage progress.
    EXPECT_EQ(complaint(replaced(text, kFirstState, std::string("\"state\": ") + std::string(c.state))), c.expect)
        << c.state;
  }
  // Read as their kinds.
  auto state_of = [&](std::string_view s) {
    // The lambda returns a copy. That matters because the bake state it is taken from is a
    // temporary, gone once the call ends.
    return BakeState::from_json(replaced(text, kFirstState, std::string("\"state\": ") + std::string(s)))
        .value()
        .stage(plan)
        .state;
  };
  EXPECT_EQ(state_of(R"({"since_s": 12, "is": "running"})"), StageProgress(progress::Running{12, std::nullopt}));
  EXPECT_EQ(state_of(R"(["running", 12, 0.25])"), StageProgress(progress::Running{12, 0.25}));
  // The missing third field becomes an empty list.
  EXPECT_EQ(state_of(R"(["done", 100, 20])"), StageProgress(progress::Done{100, 20, {}}));
  EXPECT_EQ(state_of(R"({"is": "pending", "since_s": 3})"), StageProgress(progress::Pending{}));
  // A fault in the body is placed where the state's value ends.
  const std::string late = replaced(text, kFirstState, "\"state\": {\"since_s\": true,\n \"is\": \"running\"}");
  // The line breaks before the state give the lines above it. One is added because lines count
  // from 1, and one more because the replaced state ends on its second line.
  const auto line = static_cast<std::size_t>(std::count(text.begin(), text.begin() + text.find(kFirstState), '\n')) + 2;
  // Column 17 is the closing brace on that second line, not the place of the boolean one line
  // above. since_s stands before the tag there, so its kind can't be judged until the tag is
  // known.
  EXPECT_EQ(read_outcome(late), std::string(kBakeStateFileShape) + "invalid type: boolean `true`, expected f64 at line " +
                                    std::to_string(line) + " column 17");
}

TEST(BakeState, RecordReading) {
  const BakeState state = fresh();
  const std::string text = state.to_json();
  const std::string settings = state.settings.to_json();
  // Written compactly from the state's own stages, so the list form below holds valid ones.
  const std::string stages = wire::to_json_text(state.stages);
  // The state as a list: version, footage, heavy key, settings and change time, the first five of
  // ten fields. The closing bracket is left to each case.
  const std::string head = "[11, [\"a\"], \"k\", " + settings + ", 5.0";
  struct Case {
    std::string text;
    std::string expect;
  };
  // A length in a complaint about a short list is the position of the first required field that is
  // missing. The five elements of the first case give 6, since the runner at position 5 may be
  // left out and the stages at 6 may not. Likewise an empty list of light inputs gives 1, as its
  // first field is optional. A key may be left out or null for the heavy root and the light run,
  // but the unit records refuse null.
  const std::vector<Case> cases = {
      {head + "]", "invalid length 6, expected struct BakeState with 10 elements"},
      {head + ", null]", "invalid length 6, expected struct BakeState with 10 elements"},
      {head + ", null, " + stages + "]", "read"},
      {head + ", {\"pid\": 1, \"at_s\": 2}, " + stages + ", \"heavy\", null, []]", "read"},
      {"[11, [\"a\"]]", "invalid length 2, expected struct BakeState with 10 elements"},
      {"\"state\"", "invalid type: string \"state\", expected struct BakeState"},
      {replaced(text, "\"version\": 11,", "\"version\": 11,\n  \"notes\": 1,"),
       "unknown field `notes`, expected one of `version`, `footage_sha256s`, `heavy_key`, `settings`, "
       "`updated_at_s`, `runner`, `stages`, `heavy_root`, `light`, `unit_records`"},
      {replaced(text, "\"version\": 11,", "\"version\": 11.0,"), "invalid type: floating point `11.0`, expected u32"},
      {replaced(text, "\"version\": 11,", "\"version\": 4294967296,"),
       "invalid value: integer `4294967296`, expected u32"},
      {replaced(text, "\"unit_records\": []", "\"unit_records\": null"), "invalid type: null, expected a sequence"},
      {replaced(text, "\"unit_records\": []", "\"heavy_root\": null, \"light\": null, \"unit_records\": []"), "read"},
      {replaced(text, "\"unit_records\": []", "\"light\": nul, \"unit_records\": []"), "expected ident"},
      {replaced(text, "\"unit_records\": []", "\"light\": [], \"unit_records\": []"),
       "invalid length 0, expected struct LightRun with 3 elements"},
      {replaced(text, "\"unit_records\": []", "\"light\": [1], \"unit_records\": []"), "read"},
      {replaced(text, "\"unit_records\": []",
                "\"light\": {\"finished_at_s\": 1, \"inputs\": []}, \"unit_records\": []"),
       "invalid length 1, expected struct LightInputs with 10 elements"},
      {replaced(text, "\"unit_records\": []",
                "\"light\": {\"finished_at_s\": 1, \"inputs\": {\"recipe_sha256\": \"r\", \"footage_sha256s\": [], "
                "\"heavy_key\": \"k\", \"ladder_sha256\": \"l\", \"layers_sha256\": \"y\", \"lens_sha256\": \"n\", "
                "\"fuse_sha256\": \"f\", \"blurs_sha256\": \"b\", \"picture_sha256s\": []}}, \"unit_records\": []"),
       "read"},
      {replaced(text, "\"pid\": 4242,", "\"pid\": 4242, \"at_s\": 1,"), "duplicate field `at_s`"},
      {replaced(text, "\"pid\": 4242,", "\"pid\": -1,"), "invalid value: integer `-1`, expected u32"},
      {replaced(text, "\"runner\": {", "\"runner\": [1, 2, 3], \"x\": {"), "trailing characters"},
      {replaced(text, "\"stage\": \"plan\"", "\"stage\": {\"plan\": null}"), "read"},
      {replaced(text, "\"stage\": \"plan\"", "\"stage\": 5"), "expected value"},
      {replaced(text, "\"stage\": \"plan\"", "\"stage\": \"bake\""),
       "unknown variant `bake`, expected one of `plan`, `reconstruct`, `fuse`, `layers`, `privacy`, `encode`, "
       "`light`"},
      {replaced(text, "\"expected_s\": 20.0,", "\"expected_s\": 1e999,"), "number out of range"},
      {text + "  \r\n\t", "read"},
      {text + "}", "trailing characters"},
      {"", "EOF while parsing a value"},
  };
  // The cases hold whole files, so only the first 200 characters are printed.
  for (const Case& c : cases) EXPECT_EQ(complaint(c.text), c.expect) << c.text.substr(0, 200);

  // Positions of the top-level faults.
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  // The text ends with a line break, so the added x is the first character of a new line, one past
  // the number of breaks.
  EXPECT_EQ(read_outcome(text + "x"), std::string(kBakeStateFileShape) + "trailing characters at line " +
                                          std::to_string(lines + 1) + " column 1");
  // A fresh state has no heavy root and no light run, so the unit records follow the stages
  // directly. The two searches thus cut out the stages and nothing else.
  const auto stages_at = text.find("  \"stages\": [");
  const auto heavy_root = text.find("  \"unit_records\"");
  std::string without = text.substr(0, stages_at) + text.substr(heavy_root);
  const auto last = static_cast<std::size_t>(std::count(without.begin(), without.end(), '\n'));
  EXPECT_EQ(read_outcome(without), std::string(kBakeStateFileShape) + "missing field `stages` at line " + std::to_string(last) +
                                       " column 1");
}

TEST(BakeState, Transitions) {
  BakeState s = fresh();
  // The plan goes from pending to done without having been started, which is allowed and counts as
  // 0 seconds.
  s.finish_stage(plan, 1010);
  EXPECT_EQ(s.stage(plan).state, StageProgress(progress::Done{1010, 0, {}}));
  EXPECT_EQ(s.updated_at_s, 1010);
  // A transition also moves the runner's heartbeat, so a state that was just changed does not look
  // abandoned.
  EXPECT_EQ(s.runner->at_s, 1010);

  s.start_stage(reconstruct, 100);
  s.finish_stage_on(reconstruct, {"local", "gpu-box"}, 90);  // the clock went back
  // 90 - 100 would be -10 seconds, and the time taken is held at 0 instead. The finish time stays
  // 90 as given, and the places are kept in the order passed.
  EXPECT_EQ(s.stage(reconstruct).state, StageProgress(progress::Done{90, 0, {"local", "gpu-box"}}));
  s.start_stage(fuse, 100);
  s.finish_stage(fuse, 160.5);
  // Here the time taken is 160.5 - 100 = 60.5, and finish_stage without places leaves the list
  // empty.
  EXPECT_EQ(s.stage(fuse).state, StageProgress(progress::Done{160.5, 60.5, {}}));

  s.start_stage(layers, 200);
  s.start_stage(privacy, 201);
  // Encode fails without having been started. The two stages running at that moment become
  // stopped, while the finished fuse and the pending light keep their states.
  s.fail_stage(encode, "no encoder", 202);
  EXPECT_EQ(s.stage(layers).state, StageProgress(progress::Stopped{}));
  EXPECT_EQ(s.stage(privacy).state, StageProgress(progress::Stopped{}));
  EXPECT_EQ(s.stage(encode).state, StageProgress(progress::Failed{"no encoder"}));
  EXPECT_TRUE(std::holds_alternative<progress::Done>(s.stage(fuse).state));
  EXPECT_TRUE(std::holds_alternative<progress::Pending>(s.stage(light).state));
  EXPECT_EQ(s.updated_at_s, 202);

  // Starting a failed or a done stage runs it again, without fraction.
  s.start_stage(encode, 300);
  s.start_stage(fuse, 301);
  // A new run replaces the old state whole, so neither the reason of the failure nor the time of
  // the earlier run remains.
  EXPECT_EQ(s.stage(encode).state, StageProgress(progress::Running{300, std::nullopt}));
  EXPECT_EQ(s.stage(fuse).state, StageProgress(progress::Running{301, std::nullopt}));

  // Fractions: clamped, NaN ignored; a stage not running keeps its state but
  // the times are stamped.
  struct Case {
    double fraction;
    std::optional<double> kept;
  };
  // The cases run on the same stage one after another, so their order counts: 1.7 is held at 1.0
  // and -0.2 at 0.0, and the NaN case expects the 0.0 left by the case before it.
  for (const Case& c : std::initializer_list<Case>{{0.4, 0.4}, {1.7, 1.0}, {-0.2, 0.0}, {std::nan(""), 0.0}}) {
    s.set_fraction(encode, c.fraction, 400);
    EXPECT_EQ(std::get<progress::Running>(s.stage(encode).state).fraction, c.kept) << c.fraction;
  }
  s.set_fraction(light, 0.5, 401);
  EXPECT_EQ(s.stage(light).state, StageProgress(progress::Pending{}));
  EXPECT_EQ(s.updated_at_s, 401);
  EXPECT_EQ(s.runner->at_s, 401);
  // Without a runner only the change time moves.
  s.runner.reset();
  // Starting a stage does not create a runner where there is none.
  s.start_stage(light, 402);
  EXPECT_EQ(s.updated_at_s, 402);
  EXPECT_FALSE(s.runner.has_value());
  // The state now holds pending, stopped, done and running stages, one with a fraction and one
  // with places, and has no runner.
  EXPECT_EQ(BakeState::from_json(s.to_json()).value(), s);
}

UnitRecord unit(std::string what) {
  // Everything but `what` is fixed, so records differ in written size only by the length of that
  // text.
  return UnitRecord{encode, std::move(what), "local", 1.5e9, 1.5e9 + 60, 60, 240.0, {{"x264", 58.0}}};
}

TEST(BakeState, UnitRecordsKeptWithinTheLimit) {
  BakeState s = fresh();
  // A record whose text alone passes the limit leaves none.
  s.record_unit(unit("early"));
  // The name alone is as long as the whole file may be. Dropping older records can't make room, so
  // the new one goes too, and with it the early one.
  s.record_unit(unit(std::string(BakeState::max_text_bytes, 'w')));
  EXPECT_TRUE(s.unit_records.empty());
  // The list takes 18 characters, and the line break, closing brace and final line break make 21,
  // so nothing comes after the empty list.
  EXPECT_EQ(s.to_json().find("\"unit_records\": []"), s.to_json().size() - 21);

  // Else the oldest go first, and the text stays within the limit.
  std::size_t n = 0;
  // Stops within 300 bytes of the limit, so that the records added further down soon push older
  // ones out.
  while (s.to_json().size() < BakeState::max_text_bytes - 300) {
    // Twenty records go straight into the list, past the limit check of record_unit, and the next
    // one goes through it.
    for (int i = 0; i < 20; ++i) s.unit_records.push_back(unit("unit " + std::to_string(n++)));
    s.record_unit(unit("unit " + std::to_string(n++)));
  }
  const std::size_t kept = s.unit_records.size();
  // Nothing may have been dropped while filling. This relies on the last round ending within the
  // limit, as one that passed it would have removed unit 0.
  EXPECT_EQ(s.unit_records.front().what, "unit 0");
  for (int i = 0; i < 40; ++i) {
    // The name grows by 37 characters each time, from none to 39 * 37 = 1443 added, so a single
    // new record may push out several old ones.
    UnitRecord next = unit("later " + std::to_string(i) + std::string(static_cast<std::size_t>(i) * 37, '+'));
    // The rule step by step: the oldest dropped until the text fits.
    BakeState by_rule = s;
    by_rule.unit_records.push_back(next);
    // The plain form of the rule: the whole text is written again after every drop. It is slow but
    // simple, and record_unit must leave the same records however it works them out.
    while (by_rule.to_json().size() > BakeState::max_text_bytes && !by_rule.unit_records.empty()) {
      by_rule.unit_records.erase(by_rule.unit_records.begin());
    }
    // Called after the copy for the rule was taken, so both start from the same records.
    s.record_unit(next);
    EXPECT_EQ(s.unit_records, by_rule.unit_records) << i;
    EXPECT_LE(s.to_json().size(), BakeState::max_text_bytes);
  }
  // The later records are longer than those they replaced, so fewer of them fit.
  EXPECT_LT(s.unit_records.size(), kept);
  // The nine characters include the first plus sign, which shows that the newest record is kept at
  // the end of the list.
  EXPECT_EQ(s.unit_records.back().what.substr(0, 9), "later 39+");
  // A state filled up to the limit must still be readable.
  EXPECT_EQ(BakeState::from_json(s.to_json()).value(), s);
}

TEST(BakeState, UnitRecordPath) { EXPECT_EQ(unit_record_path("k1"), "records/k1.json"); }

}  // namespace
}  // namespace kestrun::footage
