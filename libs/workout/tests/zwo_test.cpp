// The ZWO reader: blocks and headers, the exact error and warning texts with
// their byte positions, repeats and their cues, and broken or hostile XML.
#include "kestrun/workout/zwo.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun::workout {

// Readable failures; internal, so no other test's printer can clash.
static void PrintTo(const TextCue& cue, std::ostream* os) {
  *os << "{\"" << cue.message << "\", " << cue.offset << "}";
}

namespace {

// 23 bytes, so a block's position is 23 plus the length of its tag.
constexpr std::string_view kOpen = "<workout_file><workout>";
// Closes what `kOpen` opened. Text placed before the blocks would shift the expected positions,
// while this part comes after them and has no effect on them.
constexpr std::string_view kClose = "</workout></workout_file>";

// Puts block markup straight inside <workout>, starting at byte 23. A tag of 41 bytes therefore
// reports byte 64.
std::string in_workout(std::string_view blocks) {
  return std::string(kOpen) + std::string(blocks) + std::string(kClose);
}

// A file with one ridable block after the given header elements.
std::string with_header(std::string_view header) {
  // The fixed block matters because a file without a ridable block is an error, which would hide
  // what the header did. Tests of headers can then look at the header fields alone.
  return "<workout_file>" + std::string(header) +
         "<workout><SteadyState Duration=\"60\" Power=\"0.5\"/></workout></workout_file>";
}

// Gives one string for both outcomes. A file that was read although an error was expected shows up
// as "(read N blocks)" in the failure, and a test that expects success can compare with that text.
std::string error_text(std::string_view xml) {
  auto read = parse_zwo(xml);
  if (read) return "(read " + std::to_string(read->first.blocks.size()) + " blocks)";
  return read.error().text();
}

// Keeps the order of the list, since the order in which warnings arose is part of what the tests
// compare.
std::vector<std::string> warning_texts(const std::vector<ZwoWarning>& warnings) {
  std::vector<std::string> out;
  for (const auto& w : warnings) out.push_back(w.text());
  return out;
}

// For input that must be accepted. ADD_FAILURE is used because the fatal assertions need a
// function returning void. The test goes on with an empty result, so check the number of blocks
// before indexing into it.
ZwoResult read_ok(std::string_view xml) {
  auto read = parse_zwo(xml);
  if (!read) {
    ADD_FAILURE() << "unexpected error: " << read.error().text() << "\nin: " << xml;
    return {};
  }
  return std::move(*read);
}

// Equal ends make a constant target. `set`, `cadence` and `cues` keep their defaults, so comparing
// with such a block also proves that none of them were filled.
WorkoutBlock steady(std::uint32_t length, std::uint16_t permille) {
  return WorkoutBlock{.length = length, .target = PowerRange{permille, permille}};
}

TEST(ZwoRead, ASteadyStateGivesOneTimeBlockAndTheHeaderFields) {
  // The header values carry white space around them that must go, while the line break inside the
  // description must stay. `sportType` and `tags` are known elements, so they must not cause a
  // warning.
  const auto [workout, warnings] = read_ok(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<workout_file>\n"
      "  <author>  Ada  </author>\n"
      "  <name>\n    Tempo Taster\n  </name>\n"
      "  <description>Line one\nline two</description>\n"
      "  <sportType>bike</sportType>\n"
      "  <tags><tag name=\"fun\"/></tags>\n"
      "  <workout>\n"
      "    <SteadyState Duration=\"300\" Power=\"0.75\"/>\n"
      "  </workout>\n"
      "</workout_file>\n");
  // Category and FTP override stay at their defaults here, and the comparison of the whole workout
  // fails if the reader sets either.
  const Workout expected{.name = "Tempo Taster",
                         .description = "Line one\nline two",
                         .author = "Ada",
                         .blocks = {steady(300, 750)}};
  EXPECT_EQ(workout, expected);
  EXPECT_TRUE(warnings.empty());
}

TEST(ZwoRead, NamespacePrefixesAndLetterCaseReadLikePlainNames) {
  // Both texts describe the same file. The second differs in prefixes and letter case, on elements
  // as well as attributes, and its prefixes are not declared anywhere, which must not matter
  // either.
  const std::string plain =
      "<workout_file ftpOverride=\"280\"><name>N</name><category>tempo</category><workout>"
      "<Cooldown Duration=\"60\" PowerLow=\"0.4\" PowerHigh=\"0.75\" Cadence=\"90\">"
      "<textevent timeoffset=\"5\" message=\"m\"/></Cooldown>"
      "<IntervalsT Repeat=\"2\" OnDuration=\"30\" OffDuration=\"30\" OnPower=\"1\" "
      "OffPower=\"0.5\"/></workout></workout_file>";
  const std::string prefixed =
      "<zwo:workout_file zwo:FtpOverride=\"280\"><zwo:name>N</zwo:name>"
      "<zwo:Category>tempo</zwo:Category><zwo:workout>"
      "<zwo:COOLDOWN zwo:duration=\"60\" a:powerlow=\"0.4\" b:POWERHIGH=\"0.75\" "
      "x:cadence=\"90\"><zwo:TextEvent zwo:TimeOffset=\"5\" zwo:Message=\"m\"/></zwo:COOLDOWN>"
      "<zwo:IntervalsT zwo:Repeat=\"2\" zwo:OnDuration=\"30\" zwo:OffDuration=\"30\" "
      "zwo:OnPower=\"1\" zwo:OffPower=\"0.5\"/></zwo:workout></zwo:workout_file>";
  const auto a = read_ok(plain).first;
  const auto b = read_ok(prefixed).first;
  // Equality alone would also hold if both reads failed and gave empty workouts, so the values are
  // checked one by one below.
  EXPECT_EQ(a, b);
  // One cooldown plus two repeats of an on and an off block: 1 + 2 * 2 = 5.
  ASSERT_EQ(b.blocks.size(), 5u);
  EXPECT_EQ(b.name, "N");
  EXPECT_EQ(b.category, 2);
  EXPECT_EQ(b.ftp_override_w, 280);
  // The file gives 0.4 as low and 0.75 as high. A cooldown runs downwards, so the higher value
  // comes first.
  EXPECT_EQ(b.blocks[0].target, BlockTarget(PowerRange{750, 400}));
  EXPECT_EQ(b.blocks[0].cadence, (CadenceCue{90, 90}));
  EXPECT_EQ(b.blocks[0].cues, (std::vector<TextCue>{{"m", 5}}));

  // Messages name the local part, lower-cased.
  EXPECT_EQ(error_text(in_workout("<zwo:Foo/>")),
            "<foo> at byte 33: unrecognised inside <workout>, so its extent cannot be known");
}

TEST(ZwoRead, ErrorsCarryTheElementAndTheBytePositionAfterItsStartTag) {
  struct Case {
    std::string xml;
    std::string text;
  };
  // A position is the offset just past the start tag. The first tag has 12 bytes of name, 15 of
  // duration, 12 of power and 2 to close, 41 in all, and 23 + 41 = 64. Messages show element names
  // in lower case, except <IntervalsT>, which keeps its own spelling.
  const Case cases[] = {
      {in_workout("<SteadyState Duration=\"300\" Power=\"250\"/>"),
       "<steadystate> at byte 64: power 250 is 3.0 or more, which reads as watts, not a "
       "fraction of FTP \u2014 use ftpOverride for a fixed-watt workout"},
      {in_workout("<SteadyState Duration=\"300\" Power=\"3\"/>"),
       "<steadystate> at byte 62: power 3 is 3.0 or more, which reads as watts, not a fraction "
       "of FTP \u2014 use ftpOverride for a fixed-watt workout"},
      {in_workout("<Warmup Duration=\"300\" PowerLow=\"0.5\" PowerHigh=\"299.6\"/>"),
       "<warmup> at byte 80: power 299.6 is 3.0 or more, which reads as watts, not a fraction "
       "of FTP \u2014 use ftpOverride for a fixed-watt workout"},
      {in_workout("<SteadyState Duration=\"300\" Power=\"-0.1\"/>"),
       "<steadystate> at byte 65: missing or non-numeric power"},
      {in_workout("<SteadyState Duration=\"300\" Power=\"abc\"/>"),
       "<steadystate> at byte 64: missing or non-numeric power"},
      {in_workout("<SteadyState Duration=\"300\" Power=\"NaN\"/>"),
       "<steadystate> at byte 64: missing or non-numeric power"},
      {in_workout("<SteadyState Duration=\"300\" Power=\"inf\"/>"),
       "<steadystate> at byte 64: missing or non-numeric power"},
      {in_workout("<SteadyState Duration=\"300\"/>"),
       "<steadystate> at byte 52: missing or non-numeric power"},
      // With no `power` both ends are needed.
      {in_workout("<Ramp Duration=\"300\" PowerLow=\"0.5\"/>"),
       "<ramp> at byte 60: missing or non-numeric power"},
      {in_workout("<SteadyState Power=\"0.5\"/>"),
       "<steadystate> at byte 49: missing or non-numeric duration"},
      {in_workout("<SteadyState Duration=\"-1\" Power=\"0.5\"/>"),
       "<steadystate> at byte 63: missing or non-numeric duration"},
      {in_workout("<SteadyState Duration=\"4294967296\" Power=\"0.5\"/>"),
       "<steadystate> at byte 71: missing or non-numeric duration"},
      {in_workout("<FreeRide Duration=\"x\"/>"),
       "<freeride> at byte 47: missing or non-numeric duration"},
      {in_workout("<MaxEffort/>"), "<maxeffort> at byte 35: missing or non-numeric duration"},
      // The duration is read before the power, so it decides.
      {in_workout("<SteadyState Power=\"250\"/>"),
       "<steadystate> at byte 49: missing or non-numeric duration"},
      {in_workout("<IntervalsT Repeat=\"0\"/>"),
       "<IntervalsT> at byte 47: missing or non-numeric duration"},
      {in_workout("<IntervalsT Repeat=\"0.3\"/>"),
       "<IntervalsT> at byte 49: missing or non-numeric duration"},
      {in_workout("<IntervalsT Repeat=\"-2\"/>"),
       "<IntervalsT> at byte 48: missing or non-numeric duration"},
      {in_workout("<IntervalsT/>"), "<IntervalsT> at byte 36: missing or non-numeric duration"},
      {in_workout("<IntervalsT Repeat=\"2\" OnDuration=\"30\"/>"),
       "<IntervalsT> at byte 63: missing or non-numeric duration"},
      {in_workout("<IntervalsT Repeat=\"2\" OnDuration=\"30\" OffDuration=\"30\" OnPower=\"1\"/>"),
       "<IntervalsT> at byte 92: missing or non-numeric power"},
      {in_workout("<IntervalsT Repeat=\"2\" OnDuration=\"30\" OffDuration=\"30\" OnPower=\"300\" "
                  "OffPower=\"0.5\"/>"),
       "<IntervalsT> at byte 109: power 300 is 3.0 or more, which reads as watts, not a "
       "fraction of FTP \u2014 use ftpOverride for a fixed-watt workout"},
      {in_workout("<Foo/>"),
       "<foo> at byte 29: unrecognised inside <workout>, so its extent cannot be known"},
      {"<workout_file><sportType>Run</sportType><workout><SteadyState Duration=\"60\" "
       "Power=\"0.5\"/></workout></workout_file>",
       "<sporttype> at byte 25: sportType \"Run\" is not \"bike\" or \"ride\" \u2014 a run "
       "workout's numbers are paces"},
      // The value is shown as collected (only runs of XML white space were
      // trimmed), quoted debug-style.
      {"<workout_file><SportType> \xC2\xA0Ru\"n\\ &#9;</SportType></workout_file>",
       "<sporttype> at byte 25: sportType \"\xC2\xA0Ru\\\"n\\\\ \\t\" is not \"bike\" or \"ride\" "
       "\u2014 a run workout's numbers are paces"},
      {"<workout_file><durationType>distance</durationType></workout_file>",
       "<durationtype> at byte 28: durationType \"distance\" is not \"time\" \u2014 a distance "
       "workout's Duration is in metres"},
      {in_workout("<SteadyState Duration=\"0\" Power=\"0.5\"/>"),
       "the workout has no blocks left to ride"},
      {in_workout(""), "the workout has no blocks left to ride"},
      {"<workout_file><name>x</name></workout_file>", "the workout has no blocks left to ride"},
      // Blocks outside <workout> are not blocks.
      {"<workout_file><tags><SteadyState Duration=\"60\" Power=\"0.5\"/></tags></workout_file>",
       "the workout has no blocks left to ride"},
  };
  // Limits worth keeping in mind from the table: a power of exactly 3 is already refused, negative
  // numbers count as missing, and a duration of 4294967296 is an error because it is one more than
  // 32 bits hold. It is not cut to the maximum. A repeat count of 0 or less doesn't excuse missing
  // durations.
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(c.xml), c.text) << c.xml;
  }
}

TEST(ZwoRead, TheFirstFaultInTheStreamDecides) {
  struct Case {
    std::string xml;
    std::string text;
  };
  // Reading stops at the first fault, so one file can hold several and the test can tell which one
  // wins. A reader that parsed the whole XML first, or collected the headers before the blocks,
  // would report a different one in several rows.
  const Case cases[] = {
      // A bad block ends the read before the broken XML after it is reached.
      {"<workout_file><workout><SteadyState Duration=\"300\" Power=\"250\"/><oops",
       "<steadystate> at byte 64: power 250 is 3.0 or more, which reads as watts, not a "
       "fraction of FTP \u2014 use ftpOverride for a fixed-watt workout"},
      {"<workout_file><workout><Foo/><SteadyState Power=\"250\"/></workout></workout_file>",
       "<foo> at byte 29: unrecognised inside <workout>, so its extent cannot be known"},
      // The sport type is checked when its element ends, before the blocks.
      {"<workout_file><sportType>run</sportType><workout><Foo/></workout></workout_file>",
       "<sporttype> at byte 25: sportType \"run\" is not \"bike\" or \"ride\" \u2014 a run "
       "workout's numbers are paces"},
      {"<workout_file><workout><Foo/></workout><sportType>run</sportType></workout_file>",
       "<foo> at byte 29: unrecognised inside <workout>, so its extent cannot be known"},
      // Broken XML before a bad block is reported as broken XML.
      {"<workout_file><workout></wrong><Foo/></workout></workout_file>",
       "malformed XML at byte 25: mismatched tag"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(c.xml), c.text) << c.xml;
  }
}

TEST(ZwoRead, BrokenXmlIsAMalformedXmlErrorWithThePlaceOfTheFault) {
  struct Case {
    std::string xml;
    std::string text;
  };
  // The place depends on the kind of fault. Input that just ends is reported at its end, an
  // unfinished tag at its start, byte 23, and a mismatched end tag after the "</", so 14 + 2 = 16.
  // A repeated attribute is reported at its second name: 23 + 27 = 50.
  const Case cases[] = {
      {"", "malformed XML at byte 0: no element found"},
      {"   \n", "malformed XML at byte 4: no element found"},
      {"garbage", "malformed XML at byte 0: syntax error"},
      {"<workout_file><workout>", "malformed XML at byte 23: no element found"},
      {"<workout_file><workout><SteadyState Duration=\"60\" Power=\"0.5\"/>",
       "malformed XML at byte 63: no element found"},
      {"<workout_file><workout><SteadyState Duration=\"60",
       "malformed XML at byte 23: unclosed token"},
      {"<workout_file></workout>", "malformed XML at byte 16: mismatched tag"},
      {"<workout_file><name>a & b</name></workout_file>",
       "malformed XML at byte 23: not well-formed (invalid token)"},
      {"<workout_file><name>\xff</name></workout_file>",
       "malformed XML at byte 20: not well-formed (invalid token)"},
      {"<workout_file/><second/>", "malformed XML at byte 15: junk after document element"},
      {"<workout_file><workout><SteadyState Duration=\"60\" Duration=\"61\" Power=\"0.5\"/>"
       "</workout></workout_file>",
       "malformed XML at byte 50: duplicate attribute"},
      {"<workout_file><name>&nbsp;</name></workout_file>",
       "malformed XML at byte 20: undefined entity"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(c.xml), c.text) << c.xml;
  }
}

TEST(ZwoRead, WarningsInTheOrderTheyArose) {
  struct Case {
    std::string xml;
    std::vector<std::uint32_t> lengths;
    std::vector<std::string> warnings;
  };
  // Halves round up: 60.5 becomes 61 and 29.5 becomes 30, while 30.25 goes down to 30. A duration
  // of 0.4 gives two warnings, the rounding first and then the dropped block. Dropping warns once
  // per expanded block, so two repeats with no off time give the same warning twice.
  const Case cases[] = {
      {in_workout("<SteadyState Duration=\"299.6\" Power=\"0.5\"/>"),
       {300},
       {"<steadystate> at byte 66: duration 299.6 s rounded to 300 s"}},
      {in_workout("<SteadyState Duration=\"0.4\" Power=\"0.5\"/>"
                  "<FreeRide Duration=\"60\"/>"),
       {60},
       {"<steadystate> at byte 64: duration 0.4 s rounded to 0 s",
        "<steadystate> at byte 64: zero-duration block dropped"}},
      {in_workout("<SteadyState Duration=\"60.5\" Power=\"0.5\"/>"),
       {61},
       {"<steadystate> at byte 65: duration 60.5 s rounded to 61 s"}},
      // Whole values written with a fraction or an exponent are not rounded.
      {in_workout("<SteadyState Duration=\" 6e1 \" Power=\"0.5\"/><FreeRide Duration=\"+60.0\"/>"),
       {60, 60},
       {}},
      // A value too small for a double is 0.
      {in_workout("<SteadyState Duration=\"1e-400\" Power=\"0.5\"/><FreeRide Duration=\"1\"/>"),
       {1},
       {"<steadystate> at byte 67: zero-duration block dropped"}},
      {"<workout_file><Foo><Bar/></Foo><tags><Baz/></tags>"
       "<workout><TextEvent timeoffset=\"1\" message=\"x\"/>"
       "<SteadyState Duration=\"60\" Power=\"0.5\"><GamePlayEvent/><Other/></SteadyState>"
       "<RestDay/></workout></workout_file>",
       {60},
       {"<foo> at byte 19: unknown element, skipped",
        "<textevent> at byte 98: unknown element, skipped",
        "<gameplayevent> at byte 153: unknown element, skipped",
        "<restday> at byte 185: unknown element, skipped"}},
      {in_workout("<IntervalsT Repeat=\"2\" OnDuration=\"30\" OffDuration=\"0\" OnPower=\"1\" "
                  "OffPower=\"0.5\"/>"),
       {30, 30},
       {"<IntervalsT> at byte 106: zero-duration block dropped",
        "<IntervalsT> at byte 106: zero-duration block dropped"}},
      {in_workout("<IntervalsT Repeat=\"1\" OnDuration=\"29.5\" OffDuration=\"30.25\" "
                  "OnPower=\"1\" OffPower=\"0.5\"/>"),
       {30, 30},
       {"<IntervalsT> at byte 112: duration 29.5 s rounded to 30 s",
        "<IntervalsT> at byte 112: duration 30.25 s rounded to 30 s"}},
  };
  // The long mixed row shows where unknown elements are reported. <Foo> in the header warns once
  // and its child stays silent, as does <Baz> inside <tags>. <TextEvent> and <RestDay> directly in
  // <workout> are skipped with a warning, although an unknown name there is otherwise an error.
  // Inside a block <GamePlayEvent> warns and <Other> does not.
  for (const auto& c : cases) {
    const auto [workout, warnings] = read_ok(c.xml);
    // Only the lengths are compared. They are enough to show which blocks were dropped and what
    // the rounding gave.
    std::vector<std::uint32_t> lengths;
    for (const auto& block : workout.blocks) lengths.push_back(block.length);
    EXPECT_EQ(lengths, c.lengths) << c.xml;
    EXPECT_EQ(warning_texts(warnings), c.warnings) << c.xml;
  }
}

TEST(ZwoRead, PowerPairsAndTheirOrder) {
  struct Case {
    std::string block;
    PowerRange power;
  };
  // `Power` wins over the low and high pair when both are given. The pair keeps its written order
  // except in a cooldown, which puts the higher value first. Rounding comes after the limit check:
  // 2.9999 is below 3.0, is accepted and becomes 3000. The smallest half, 0.0005, becomes 1.
  const Case cases[] = {
      {"<Cooldown Duration=\"60\" PowerLow=\"0.4\" PowerHigh=\"0.75\"/>", {750, 400}},
      {"<Cooldown Duration=\"60\" PowerLow=\"0.75\" PowerHigh=\"0.4\"/>", {750, 400}},
      {"<Warmup Duration=\"60\" PowerLow=\"0.4\" PowerHigh=\"0.75\"/>", {400, 750}},
      {"<Warmup Duration=\"60\" PowerLow=\"0.75\" PowerHigh=\"0.4\"/>", {750, 400}},
      {"<Ramp Duration=\"60\" PowerLow=\"0.75\" PowerHigh=\"0.4\"/>", {750, 400}},
      {"<Ramp Duration=\"60\" Power=\"0.6\" PowerLow=\"0.1\" PowerHigh=\"0.2\"/>", {600, 600}},
      {"<SteadyState Duration=\"60\" PowerLow=\"0.5\" PowerHigh=\"0.6\"/>", {500, 600}},
      {"<SolidState Duration=\"60\" Power=\"0.88\"/>", {880, 880}},
      {"<SteadyState Duration=\"60\" Power=\"2.9999\"/>", {3000, 3000}},
      {"<SteadyState Duration=\"60\" Power=\"0.0005\"/>", {1, 1}},
      {"<SteadyState Duration=\"60\" Power=\"0\"/>", {0, 0}},
      {"<SteadyState Duration=\"60\" Power=\"&#48;.5\"/>", {500, 500}},
  };
  // The last row writes its leading zero as a character reference, so attribute values must be
  // decoded before they are read as numbers.
  for (const auto& c : cases) {
    const auto [workout, warnings] = read_ok(in_workout(c.block));
    ASSERT_EQ(workout.blocks.size(), 1u) << c.block;
    EXPECT_EQ(workout.blocks[0].target, BlockTarget(c.power)) << c.block;
  }
}

TEST(ZwoRead, FreeRidesMaxEffortsAndCadenceCues) {
  struct Case {
    std::string block;
    BlockTarget target;
    std::optional<CadenceCue> cadence;
  };
  // The test flag is set by the number 1, with white space allowed around it, and the word "true"
  // leaves it off. A single `Cadence` gives a cue with equal ends.
  const Case cases[] = {
      {"<FreeRide Duration=\"60\" FtpTest=\"1\"/>", FreeRide{true}, {}},
      {"<FreeRide Duration=\"60\" ftptest=\" 1 \"/>", FreeRide{true}, {}},
      {"<FreeRide Duration=\"60\" FtpTest=\"true\"/>", FreeRide{false}, {}},
      {"<FreeRide Duration=\"60\" Cadence=\"85\"/>", FreeRide{false}, CadenceCue{85, 85}},
      {"<MaxEffort Duration=\"60\" CadenceLow=\"100\" CadenceHigh=\"120\"/>", MaxEffort{},
       CadenceCue{100, 120}},
      // Not ordered, rounded and kept within 0 to 255.
      {"<MaxEffort Duration=\"60\" CadenceLow=\"95.5\" CadenceHigh=\"80.4\"/>", MaxEffort{},
       CadenceCue{96, 80}},
      {"<FreeRide Duration=\"60\" Cadence=\"300\"/>", FreeRide{false}, CadenceCue{255, 255}},
      {"<FreeRide Duration=\"60\" Cadence=\"-5\"/>", FreeRide{false}, CadenceCue{0, 0}},
      // One end alone gives both; a cadence that is not a number falls through.
      {"<FreeRide Duration=\"60\" CadenceHigh=\"70\"/>", FreeRide{false}, CadenceCue{70, 70}},
      {"<FreeRide Duration=\"60\" Cadence=\"fast\" CadenceLow=\"60\" CadenceHigh=\"x\"/>",
       FreeRide{false}, CadenceCue{60, 60}},
      {"<FreeRide Duration=\"60\" Cadence=\"fast\"/>", FreeRide{false}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto [workout, warnings] = read_ok(in_workout(c.block));
    ASSERT_EQ(workout.blocks.size(), 1u) << c.block;
    EXPECT_EQ(workout.blocks[0].target, c.target) << c.block;
    EXPECT_EQ(workout.blocks[0].cadence, c.cadence) << c.block;
    // Set positions belong to repeats. A block written on its own has none.
    EXPECT_FALSE(workout.blocks[0].set) << c.block;
  }
}

TEST(ZwoRead, ARepeatExpandsIntoOnAndOffBlocks) {
  // The on power comes here as a low and high pair and the off power as a single value, so both
  // spellings are used in one element. `CadenceResting` is what gives the off blocks their cue.
  const auto [workout, warnings] = read_ok(
      in_workout("<IntervalsT Repeat=\"3\" OnDuration=\"30\" OffDuration=\"60\" PowerOnLow=\"1.1\" "
                 "PowerOnHigh=\"1.2\" OffPower=\"0.5\" CadenceLow=\"95\" CadenceHigh=\"105\" "
                 "CadenceResting=\"85\"/>"));
  // The expected list alternates on and off, with repeats counted from 1. Both halves of a repeat
  // share its number, so the off block that follows the first on block is also 1 of 3.
  std::vector<WorkoutBlock> expected;
  for (std::uint16_t i = 1; i <= 3; ++i) {
    expected.push_back(WorkoutBlock{.length = 30,
                                    .target = PowerRange{1100, 1200},
                                    .set = SetPosition{i, 3, SetPart::on},
                                    .cadence = CadenceCue{95, 105}});
    expected.push_back(WorkoutBlock{.length = 60,
                                    .target = PowerRange{500, 500},
                                    .set = SetPosition{i, 3, SetPart::off},
                                    .cadence = CadenceCue{85, 85}});
  }
  EXPECT_EQ(workout.blocks, expected);
  EXPECT_TRUE(warnings.empty());

  // The off blocks get no cue without a resting cadence; the on power is not reordered.
  const auto plain =
      read_ok(in_workout("<IntervalsT Repeat=\"1.6\" OnDuration=\"30\" OffDuration=\"30\" "
                         "PowerOnLow=\"1.2\" PowerOnHigh=\"1.1\" PowerOffLow=\"0.4\" "
                         "PowerOffHigh=\"0.6\" Cadence=\"90\"/>"))
          .first;
  // A repeat of 1.6 is rounded to 2, which gives four blocks. The last one is therefore the off
  // part of 2 of 2.
  ASSERT_EQ(plain.blocks.size(), 4u);
  EXPECT_EQ(plain.blocks[0].target, BlockTarget(PowerRange{1200, 1100}));
  EXPECT_EQ(plain.blocks[1].target, BlockTarget(PowerRange{400, 600}));
  EXPECT_EQ(plain.blocks[0].cadence, (CadenceCue{90, 90}));
  EXPECT_EQ(plain.blocks[1].cadence, std::nullopt);
  EXPECT_EQ(plain.blocks[3].set, (SetPosition{2, 2, SetPart::off}));
}

TEST(ZwoRead, ARepeatOfMoreThan65535IsCut) {
  // Repeat numbers are 16-bit, so the count stops at 65535 instead of wrapping: 70000 would wrap
  // to 4464.
  const auto [workout, warnings] = read_ok(
      in_workout("<IntervalsT Repeat=\"70000\" OnDuration=\"1\" OffDuration=\"1\" OnPower=\"1\" "
                 "OffPower=\"0.5\"/>"));
  // 65535 repeats of two blocks make 131070. The first and last positions show that the numbering
  // reaches the maximum without starting again.
  ASSERT_EQ(workout.blocks.size(), 131070u);
  EXPECT_EQ(workout.blocks.front().set, (SetPosition{1, 65535, SetPart::on}));
  EXPECT_EQ(workout.blocks.back().set, (SetPosition{65535, 65535, SetPart::off}));
}

TEST(ZwoRead, TextCuesLandOnTheirBlock) {
  // The offsets cover the odd cases: one beyond the end of the 60 s block, a negative one, a
  // fraction, a missing one and one that is not a number. The last event is nested one level too
  // deep to belong to the block.
  const auto single =
      read_ok(in_workout("<SteadyState Duration=\"60\" Power=\"0.5\">"
                         "<textevent timeoffset=\"10\" message=\"  Spin &amp; breathe \"/>"
                         "<textevent timeoffset=\"500\"/>"
                         "<textevent timeoffset=\"-3\" message=\"neg\"/>"
                         "<textevent timeoffset=\"2.5\" message=\"half\"/>"
                         "<textevent message=\"no offset\"/>"
                         "<textevent timeoffset=\"soon\" message=\"not a number\"/>"
                         "<deeper><textevent timeoffset=\"1\" message=\"too deep\"/></deeper>"
                         "</SteadyState>"))
          .first;
  ASSERT_EQ(single.blocks.size(), 1u);
  // An offset of 500 stays although the block ends at 60, -3 becomes 0 and 2.5 rounds to 3. A
  // missing message gives an empty one, but without a readable offset the cue is left out. Message
  // text keeps its outer spaces, unlike header text.
  EXPECT_EQ(single.blocks[0].cues,
            (std::vector<TextCue>{{"  Spin & breathe ", 10}, {"", 500}, {"neg", 0}, {"half", 3}}));

  struct Case {
    std::uint32_t on;
    std::uint32_t off;
    std::uint32_t offset;
    std::size_t block;
    std::uint32_t block_offset;
  };
  // Divide the offset by on + off to get the repeat, and use the remainder to pick the part. For
  // 30/30, 70 = 60 + 10 is the second repeat at 10 s, so block 2. For 45 the remainder passes the
  // on part by 15, so block 1. 185 = 3 * 60 + 5 would be block 6, which is held to the last, block
  // 3, and the 5 is kept.
  const Case cases[] = {
      {30, 30, 70, 2, 10},   // second on block
      {30, 30, 45, 1, 15},   // first off block
      {30, 30, 30, 1, 0},    // the off part starts at `on`
      {30, 30, 119, 3, 29},  // last second of the second off block
      {30, 30, 185, 3, 5},   // past the end: the last block, offset kept from its repetition
      {30, 30, 125, 3, 5},   // the third on part is beyond the list
      {30, 30, 150, 3, 0},   // and so is the third off part
      {20, 10, 0, 0, 0},
  };
  // The offset is counted from the start of the whole interval set, not from one repeat, so the
  // tag is built from the numbers in the row.
  for (const auto& c : cases) {
    const std::string xml = in_workout(
        "<IntervalsT Repeat=\"2\" OnDuration=\"" + std::to_string(c.on) + "\" OffDuration=\"" +
        std::to_string(c.off) + "\" OnPower=\"1\" OffPower=\"0.5\"><textevent timeoffset=\"" +
        std::to_string(c.offset) + "\" message=\"cue\"/></IntervalsT>");
    const auto workout = read_ok(xml).first;
    ASSERT_EQ(workout.blocks.size(), 4u);
    // The other three blocks are checked as well, since a cue copied to every repeat would
    // otherwise pass.
    for (std::size_t i = 0; i < 4; ++i) {
      if (i == c.block) {
        EXPECT_EQ(workout.blocks[i].cues, (std::vector<TextCue>{{"cue", c.block_offset}})) << xml;
      } else {
        EXPECT_TRUE(workout.blocks[i].cues.empty()) << xml << " block " << i;
      }
    }
  }

  // With no on or off time a cue goes to the first block at 0; here both
  // zero-length blocks are dropped with it and the free ride stays.
  const auto empty_period = read_ok(in_workout(
      "<IntervalsT Repeat=\"1\" OnDuration=\"0\" OffDuration=\"0\" OnPower=\"1\" OffPower=\"1\">"
      "<textevent timeoffset=\"9\" message=\"gone\"/></IntervalsT><FreeRide Duration=\"5\"/>"));
  // The free ride must not inherit the cue of the dropped blocks before it.
  ASSERT_EQ(empty_period.first.blocks.size(), 1u);
  EXPECT_TRUE(empty_period.first.blocks[0].cues.empty());
  // Two warnings, one for the on and one for the off block. The cue that went with them adds none.
  EXPECT_EQ(empty_period.second.size(), 2u);
}

TEST(ZwoRead, SportAndDurationTypesThatPass) {
  // The words are compared without regard to case and after trimming, Unicode white space
  // included, and an empty value counts as not given. The last string is split before "bike"
  // because b is a hex digit and would otherwise be read as part of the escape \xA0.
  const std::string_view passing[] = {
      "<sportType> BIKE </sportType>",
      "<sportType></sportType>",
      "<sportType>Ride</sportType>",
      "<sportType>\n\t</sportType>",
      "<durationType>Time</durationType>",
      "<durationType/>",
      "<sportType>\xC2\xA0" "bike\xE3\x80\x80</sportType>",
  };
  for (std::string_view header : passing) {
    // A header that is accepted leaves the one fixed block, so success reads as "(read 1 blocks)".
    EXPECT_EQ(error_text(with_header(header)), "(read 1 blocks)") << header;
  }
}

TEST(ZwoRead, CategoryFromTheElementThenTheRootAttribute) {
  struct Case {
    std::string xml;
    std::uint8_t category;
  };
  // The element comes first and the root's attribute fills in when the element gives no known
  // category. With "tempo" on the root, "hill" in the element ends as 2 and "test" as 8. 0 is a
  // real category, so absence needs its own marker, `NO_CATEGORY`.
  const Case cases[] = {
      {with_header("<category> Sweet Spot </category>"), 3},
      {with_header("<category>VO2MAX</category>"), 5},
      {with_header(""), NO_CATEGORY},
      {with_header("<category>hill</category>"), NO_CATEGORY},
      // An unknown word leaves the way open for the root's attribute.
      {"<workout_file category=\"tempo\"><category>hill</category><workout><SteadyState "
       "Duration=\"60\" Power=\"0.5\"/></workout></workout_file>",
       2},
      {"<workout_file category=\"tempo\"><category>test</category><workout><SteadyState "
       "Duration=\"60\" Power=\"0.5\"/></workout></workout_file>",
       8},
      {"<workout_file Category=\" Recovery \"><workout><SteadyState Duration=\"60\" "
       "Power=\"0.5\"/></workout></workout_file>",
       0},
      // A later element replaces an earlier one.
      {with_header("<category>tempo</category><category>sprint</category>"), 7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_ok(c.xml).first.category, c.category) << c.xml;
  }
}

TEST(ZwoRead, FtpOverrideFromTheElementThenTheRootAttribute) {
  struct Case {
    std::string xml;
    std::optional<std::uint16_t> watts;
  };
  // Builds a file with one attribute on the root and optional header elements, so that the two
  // sources of the override can be set against each other.
  const auto root = [](std::string_view attribute, std::string_view header) {
    return "<workout_file " + std::string(attribute) + ">" + std::string(header) +
           "<workout><SteadyState Duration=\"60\" Power=\"0.5\"/></workout></workout_file>";
  };
  // Watts are rounded, so 250.5 gives 251, and 70000 is held at 65535. Zero, negative and
  // unreadable values count as not given: they neither erase an earlier 200 nor block the root's
  // 300. Where both are valid the element wins, 250 over 300.
  const Case cases[] = {
      {with_header("<ftpOverride>250.4</ftpOverride>"), 250},
      {with_header("<ftpOverride> 250.5 </ftpOverride>"), 251},
      {with_header("<ftpOverride>0</ftpOverride>"), std::nullopt},
      {with_header("<ftpOverride>-5</ftpOverride>"), std::nullopt},
      {with_header("<ftpOverride>lots</ftpOverride>"), std::nullopt},
      {with_header("<ftpOverride>70000</ftpOverride>"), 65535},
      {with_header("<ftpOverride>200</ftpOverride><ftpOverride>x</ftpOverride>"), 200},
      {root("ftpOverride=\"300\"", "<ftpOverride>250</ftpOverride>"), 250},
      {root("FTPOVERRIDE=\"300\"", ""), 300},
      {root("ftpOverride=\"300\"", "<ftpOverride>0</ftpOverride>"), 300},
      {root("ftpOverride=\"-1\"", ""), std::nullopt},
      // A fault in a root attribute counts as its absence.
      {"<!DOCTYPE w [<!ENTITY e \"9\">]>" + root("ftpOverride=\"&e;\"", ""), std::nullopt},
  };
  // An override that can't be used is neither an error nor a reason to lose the blocks, so these
  // files must still read.
  for (const auto& c : cases) {
    EXPECT_EQ(read_ok(c.xml).first.ftp_override_w, c.watts) << c.xml;
  }
}

TEST(ZwoRead, HeaderTextRulesAndEscapes) {
  struct Case {
    std::string header;
    std::string name;
  };
  // Text is trimmed per run, and a child element, comment, CDATA section or processing instruction
  // ends a run. That is why "A <!-- note --> B" loses both spaces. The reference in "Over &amp;
  // Under" doesn't end one, so its spaces stay. The content of a CDATA section is left out, and a
  // later <name> replaces the first.
  const Case cases[] = {
      {"<name>Over &amp; Under</name>", "Over & Under"},
      {"<name>Over&#38;Under &lt;3&gt; &quot;&apos;</name>", "Over&Under <3> \"'"},
      // Nested markup contributes its text; each run is trimmed on its own.
      {"<name>Tempo <b> Blocks </b> Two</name>", "TempoBlocksTwo"},
      {"<name>A <!-- note --> B</name>", "AB"},
      {"<name>A<![CDATA[ hidden ]]>B</name>", "AB"},
      {"<name>A<?pi x?>B</name>", "AB"},
      // What a character reference wrote is not white space to trim.
      {"<name>&#32;padded&#x20; </name>", " padded "},
      {"<name>first</name><name>second</name>", "second"},
      {"<name>\n  </name>", ""},
      {"<name>Caf\xC3\xA9</name>", "Caf\xC3\xA9"},
  };
  // The white-space-only name gives an empty string, the same as a file with no name at all.
  for (const auto& c : cases) {
    EXPECT_EQ(read_ok(with_header(c.header)).first.name, c.name) << c.header;
  }
}

TEST(ZwoRead, TheRootsNameAndElementsTooDeepHaveNoEffect) {
  // The inner <Foo> has an unreadable duration and would be an error directly inside <workout>.
  // Here it lies below a block, where it must be passed over without an error or a warning.
  const auto [workout, warnings] = read_ok(
      "<anything><workout><SteadyState Duration=\"60\" Power=\"0.5\">"
      "<Cooldown><Foo Duration=\"x\"/></Cooldown></SteadyState></workout>"
      "<workout><FreeRide Duration=\"30\"/></workout></anything>");
  // The nested cooldown gives no block of its own, and the second <workout> adds to the list
  // instead of replacing it.
  EXPECT_EQ(workout.blocks,
            (std::vector<WorkoutBlock>{steady(60, 500),
                                       WorkoutBlock{.length = 30, .target = FreeRide{}}}));
  EXPECT_TRUE(warnings.empty());
}

TEST(ZwoRead, AByteOrderMarkIsSkippedButCounted) {
  // The mark is three bytes long, so the position moves from 64 to 67. Positions therefore match
  // offsets in the stored file.
  const std::string xml =
      "\xEF\xBB\xBF" + in_workout("<SteadyState Duration=\"300\" Power=\"250\"/>");
  EXPECT_EQ(error_text(xml),
            "<steadystate> at byte 67: power 250 is 3.0 or more, which reads as watts, not a "
            "fraction of FTP \u2014 use ftpOverride for a fixed-watt workout");
}

TEST(ZwoRead, TheTextIsUtf8WhateverTheDeclarationSays) {
  // In the declared encoding the bytes C3 A9 would be two characters. Keeping them as one shows
  // that the declaration was overruled.
  const auto workout = read_ok("<?xml version=\"1.0\" encoding=\"windows-1252\"?>" +
                               with_header("<name>Caf\xC3\xA9</name>"))
                           .first;
  EXPECT_EQ(workout.name, "Caf\xC3\xA9");
}

TEST(ZwoRead, ADocumentTypeDeclarationHasNoEffect) {
  // Declares an internal entity, an external one and a default power for <SteadyState>. With these
  // the cases below can show that none of them reaches the workout.
  const std::string dtd =
      "<!DOCTYPE workout_file [\n"
      "  <!ENTITY brand \"Acme\">\n"
      "  <!ENTITY secret SYSTEM \"file:///etc/passwd\">\n"
      "  <!ATTLIST SteadyState Power CDATA \"0.5\">\n"
      "]>\n";
  // Declared but unused: the file reads as without it.
  EXPECT_EQ(read_ok(dtd + with_header("<name>N</name>")).first,
            read_ok(with_header("<name>N</name>")).first);

  struct Case {
    std::string xml;
    std::string text;
  };
  // The declaration is 143 bytes long, so blocks start at 143 + 23 = 166. The tag with the entity
  // is 44 bytes and fails at 210. The one with no power is 28 bytes and fails at 194, which proves
  // the declared 0.5 was not used. In header text the same fault is reported at byte 0.
  const Case cases[] = {
      // An entity a DTD declares is not expanded in text ...
      {dtd + with_header("<name>By &brand;</name>"),
       "malformed XML at byte 0: the entity reference &brand; cannot be resolved"},
      {dtd + with_header("<description>&secret;</description>"),
       "malformed XML at byte 0: the entity reference &secret; cannot be resolved"},
      // ... nor in an attribute, where it fails at the element's position.
      {dtd + in_workout("<SteadyState Duration=\"60\" Power=\"&brand;\"/>"),
       "malformed XML at byte 210: the entity reference &brand; cannot be resolved"},
      // The attribute default it declares is not applied.
      {dtd + in_workout("<SteadyState Duration=\"60\"/>"),
       "<steadystate> at byte 194: missing or non-numeric power"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(c.xml), c.text) << c.xml;
  }

  // An unused entity does not spoil the attributes that do not name it.
  const auto cue =
      read_ok(dtd + in_workout("<SteadyState Duration=\"60\" Power=\"0.5\" Note=\"&brand;\">"
                               "<textevent timeoffset=\"1\" message=\"ok\" x=\"&brand;\"/>"
                               "</SteadyState>"))
          .first;
  // Both the block and its text event carry an entity in an attribute the reader has no use for,
  // and both are still read.
  EXPECT_EQ(cue.blocks[0].cues, (std::vector<TextCue>{{"ok", 1}}));
}

TEST(ZwoRead, NestedEntitiesAreRefusedWithoutBeingExpanded) {
  // Builds nine levels in which an entity names the one below ten times. Full expansion of a9
  // would be 10^9 copies of three letters, about 3 GB, so a reader that expanded it would run out
  // of time or memory here.
  std::string dtd = "<!DOCTYPE w [<!ENTITY a0 \"lol\">";
  for (int i = 1; i <= 9; ++i) {
    dtd += "<!ENTITY a" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) dtd += "&a" + std::to_string(i - 1) + ";";
    dtd += "\">";
  }
  dtd += "]>";
  // The message names the outermost entity, which shows that the reader stopped at the first
  // reference without looking inside.
  const auto in_text = parse_zwo(dtd + with_header("<name>&a9;</name>"));
  ASSERT_FALSE(in_text);
  EXPECT_EQ(in_text.error().text(),
            "malformed XML at byte 0: the entity reference &a9; cannot be resolved");
  // The nested entity sits in an attribute that a free ride doesn't need. Unlike the single-level
  // entity in the test before, it still fails the whole read.
  const auto in_attribute = parse_zwo(dtd + in_workout("<FreeRide Duration=\"1\" x=\"&a9;\"/>"));
  ASSERT_FALSE(in_attribute);
  // Just the kind is fixed here, so the wording and position of this error may change without
  // breaking the test.
  EXPECT_EQ(in_attribute.error().kind, ZwoError::Kind::malformed_xml);
}

TEST(ZwoCategory, WordsAndTheirNumbers) {
  struct Case {
    std::string_view text;
    std::uint8_t category;
  };
  // Letter case doesn't matter, and white space at the ends is trimmed. Inside, a single space is
  // accepted in "Sweet Spot" and "VO2 Max", but a double one is not. There is no partial match
  // either: "tempo!" gives `NO_CATEGORY`. The numbers are stored in the workout, so reordering
  // them would change its meaning.
  const Case cases[] = {
      {"recovery", 0},
      {"Endurance", 1},
      {"TEMPO", 2},
      {"sweetspot", 3},
      {"Sweet Spot", 3},
      {"sweet  spot", NO_CATEGORY},
      {"threshold", 4},
      {"vo2max", 5},
      {"VO2 Max", 5},
      {"anaerobic", 6},
      {"sprint", 7},
      {"test", 8},
      {" \t\ntempo\r ", 2},
      // Any Unicode white space at the ends: no-break space, ideographic space.
      {"\xC2\xA0tempo\xE3\x80\x80", 2},
      {"", NO_CATEGORY},
      {"hill", NO_CATEGORY},
      {"tempo!", NO_CATEGORY},
  };
  // The input is printed on failure because several rows share the same number.
  for (const auto& c : cases) {
    EXPECT_EQ(workout_category_from_text(c.text), c.category) << c.text;
  }
}

TEST(ZwoText, ErrorAndWarningTextsForEveryKind) {
  using E = ZwoError::Kind;
  using W = ZwoWarning::Kind;
  // These texts are built straight from the fields, without a file, so values that are awkward to
  // produce by reading can be tried. Broken XML has no element name and starts with the fault
  // itself.
  EXPECT_EQ((ZwoError{.kind = E::malformed_xml, .position = 7, .message = "mismatched tag"}).text(),
            "malformed XML at byte 7: mismatched tag");
  EXPECT_EQ(
      (ZwoError{
           .kind = E::duration_type, .element = "durationtype", .position = 3, .message = "a\tb"})
          .text(),
      "<durationtype> at byte 3: durationType \"a\\tb\" is not \"time\" \u2014 a distance "
      "workout's Duration is in metres");
  // A large number must appear digit for digit and not as 1e+20, since the message repeats what
  // the user wrote as a power.
  EXPECT_EQ(
      (ZwoError{.kind = E::power_as_watts, .element = "ramp", .position = 1, .value = 1e20}).text(),
      "<ramp> at byte 1: power 100000000000000000000 is 3.0 or more, which reads as watts, "
      "not a fraction of FTP \u2014 use ftpOverride for a fixed-watt workout");
  // 0.1 has no exact binary form, so the text must use the shortest digits that read back as the
  // same value, not a long tail of decimals.
  EXPECT_EQ(
      (ZwoWarning{
           .kind = W::duration_rounded, .element = "warmup", .position = 9, .from = 0.1, .to = 0})
          .text(),
      "<warmup> at byte 9: duration 0.1 s rounded to 0 s");
}

}  // namespace
}  // namespace kestrun::workout
