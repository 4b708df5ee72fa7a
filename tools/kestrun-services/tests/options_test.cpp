// The command line: what it takes, and every way it is refused, both as
// the parser says it and as the program ends on it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrun/testing/child_process.hpp"
#include "kestrun/testing/paths.hpp"
#include "services/options.hpp"

namespace kestrun::services {
namespace {

using Args = std::vector<std::string>;

// Each port gets its own number, 4001 to 4008, so a value stored in the wrong field shows up as a
// mismatch. One non-zero port for two services would be refused anyway.
TEST(Options, TakesEveryOptionAndKeepsTheRoadsInOrder) {
  const Args args = {"--state", "/tmp/s",  "--directory-port", "4001", "--signin-port", "4002",
                     "--tellbox-port", "4003", "--footfall-port", "4004", "--control-port", "4005",
                     "--road", "r1=Hill Loop@127.0.0.1:47900", "--road", "r2=Flat@localhost:47901",
                     "--client-id", "abc", "--keep", "/tmp/kept.json", "--pieces-port", "4006",
                     "--video-port", "4007", "--updates-port", "4008", "--video-root", "/tmp/v",
                     "--filmed-route", "r-1=Col de Test@/tmp/film", "--filmed-route", "s2=B@/tmp/b@2",
                     "--shipped-items", "--earn-rides"};
  // The vector holds options only, with no program name in front; the CommandLine tests below add
  // one because they start a real process.
  auto options = parse_options(args);
  // Stops the test on a refusal, since the lines below dereference the result. The streamed
  // error() is evaluated only when the assertion fails, which matters because a parsed result
  // holds no error to read.
  ASSERT_TRUE(options.has_value()) << options.error();
  EXPECT_EQ(options->state, "/tmp/s");
  EXPECT_EQ(options->directory_port, 4001);
  EXPECT_EQ(options->signin_port, 4002);
  EXPECT_EQ(options->tellbox_port, 4003);
  EXPECT_EQ(options->footfall_port, 4004);
  EXPECT_EQ(options->control_port, 4005);
  EXPECT_EQ(options->pieces_port, 4006);
  EXPECT_EQ(options->video_port, 4007);
  EXPECT_EQ(options->updates_port, 4008);
  EXPECT_EQ(options->video_root, "/tmp/v");
  EXPECT_EQ(options->client_id, "abc");
  EXPECT_EQ(options->keep, "/tmp/kept.json");
  ASSERT_EQ(options->roads.size(), 2u);
  EXPECT_EQ(options->roads[0], (RoadGrant{"r1", "Hill Loop", "127.0.0.1", 47900}));
  EXPECT_EQ(options->roads[1], (RoadGrant{"r2", "Flat", "localhost", 47901}));
  // The name ends at the first '@'; a folder may hold one.
  ASSERT_EQ(options->filmed_routes.size(), 2u);
  EXPECT_EQ(options->filmed_routes[0], (FilmedSeed{"r-1", "Col de Test", "/tmp/film"}));
  EXPECT_EQ(options->filmed_routes[1], (FilmedSeed{"s2", "B", "/tmp/b@2"}));
  EXPECT_TRUE(options->shipped_items);
  EXPECT_TRUE(options->earn_rides);
}

TEST(Options, PortsDefaultToAnyFreeOne) {
  auto options = parse_options(Args{"--state", "d"});
  ASSERT_TRUE(options.has_value());
  // Several ports are 0 at once here and the line is still accepted, so the check that refuses
  // 4000 for two services has to pass over 0. Otherwise the defaults would clash with each other.
  EXPECT_EQ(options->directory_port, 0);
  EXPECT_EQ(options->control_port, 0);
  EXPECT_EQ(options->client_id, DEFAULT_CLIENT_ID);
  EXPECT_TRUE(options->roads.empty());
  // Empty stands for "not given". An explicit empty value cannot be mistaken for it, because
  // --keep "" and --video-root "" are refused in the table below.
  EXPECT_TRUE(options->keep.empty()) << "nothing is kept unless asked";
  EXPECT_EQ(options->updates_port, 0);
  EXPECT_TRUE(options->video_root.empty()) << "the state folder's video/ then";
  EXPECT_FALSE(options->shipped_items) << "an empty catalogue unless asked";
  EXPECT_FALSE(options->earn_rides) << "leases earn as scripted unless asked";
}

// A command line without --state is otherwise refused, so --help has to lift that requirement.
TEST(Options, HelpNeedsNothingElse) {
  auto options = parse_options(Args{"--help"});
  ASSERT_TRUE(options.has_value());
  EXPECT_TRUE(options->help);
}

// The error is the parser's whole sentence, without the program's name. The parser test compares
// it for equality; the process test looks for it after the prefix "kestrun-services: ".
struct Refused {
  Args args;
  std::string error;
};

// Built on the first call and then shared by reference, so callers must copy a row before changing
// it. The order of the rows matters: the process test picks rows 0, 7 and 11 by index, so a row
// inserted before the last of these silently changes what that test runs. Append new rows at the
// end.
const std::vector<Refused>& refused_cases() {
  static const std::vector<Refused> cases = {
      {{}, "--state is required"},
      {{"--directory-port", "1"}, "--state is required"},
      {{"--state"}, "--state needs a value"},
      {{"--state", ""}, "--state needs a folder"},
      {{"--state", "a", "--keep", ""}, "--keep needs a file"},
      {{"--state", "a", "--keep", "k", "--keep", "k"}, "--keep is given twice"},
      {{"--state", "a", "--state", "b"}, "--state is given twice"},
      {{"--state", "a", "extra"}, "unexpected argument \"extra\""},
      {{"--state", "a", "--port", "1"}, "unknown option --port"},
      {{"--state", "a", "--signin-port", "65536"}, "--signin-port takes a port number 0 to 65535, not \"65536\""},
      {{"--state", "a", "--tellbox-port", "-1"}, "--tellbox-port takes a port number 0 to 65535, not \"-1\""},
      {{"--state", "a", "--control-port", "12x"}, "--control-port takes a port number 0 to 65535, not \"12x\""},
      {{"--state", "a", "--directory-port", "4000", "--footfall-port", "4000"},
       "port 4000 is given to two services"},
      {{"--state", "a", "--control-port", "4000", "--updates-port", "4000"}, "port 4000 is given to two services"},
      {{"--state", "a", "--video-port", "x"}, "--video-port takes a port number 0 to 65535, not \"x\""},
      {{"--state", "a", "--video-root", ""}, "--video-root needs a folder"},
      {{"--state", "a", "--road", "r1"}, "--road takes ID=NAME@HOST:PORT, not \"r1\""},
      {{"--state", "a", "--road", "r1=Loop@host"}, "--road takes ID=NAME@HOST:PORT, not \"r1=Loop@host\""},
      {{"--state", "a", "--road", "=Loop@h:1"}, "--road takes ID=NAME@HOST:PORT, not \"=Loop@h:1\""},
      {{"--state", "a", "--road", "r1=@h:1"}, "--road takes ID=NAME@HOST:PORT, not \"r1=@h:1\""},
      {{"--state", "a", "--road", "r1=Loop@h:0"}, "--road \"r1=Loop@h:0\": the port must be a number 1 to 65535"},
      {{"--state", "a", "--road", "r1=Loop@h:port"},
       "--road \"r1=Loop@h:port\": the port must be a number 1 to 65535"},
      {{"--state", "a", "--road", "r1=A@h:1", "--road", "r1=B@h:2"}, "--road r1 is given twice"},
      {{"--state", "a", "--filmed-route", "r-1"}, "--filmed-route takes ID=NAME@FOLDER, not \"r-1\""},
      {{"--state", "a", "--filmed-route", "r-1=Film"}, "--filmed-route takes ID=NAME@FOLDER, not \"r-1=Film\""},
      {{"--state", "a", "--filmed-route", "=Film@f"}, "--filmed-route takes ID=NAME@FOLDER, not \"=Film@f\""},
      {{"--state", "a", "--filmed-route", "r-1=@f"}, "--filmed-route takes ID=NAME@FOLDER, not \"r-1=@f\""},
      {{"--state", "a", "--filmed-route", "r-1=Film@"}, "--filmed-route takes ID=NAME@FOLDER, not \"r-1=Film@\""},
      {{"--state", "a", "--filmed-route", "r/1=Film@f"}, "--filmed-route takes ID=NAME@FOLDER, not \"r/1=Film@f\""},
      {{"--state", "a", "--filmed-route", "r-1=A@f", "--filmed-route", "r-1=B@g"}, "--filmed-route r-1 is given twice"},
      {{"--state", "a", "--client-id", "a b"}, "--client-id takes letters, digits, '-', '_' and '.', not \"a b\""},
      {{"--state", "a", "--earn-rides", "--earn-rides"}, "--earn-rides is given twice"},
      {{"--shipped-items", "--state", "a", "--shipped-items"}, "--shipped-items is given twice"},
      {{"--earn-rides"}, "--state is required"},
  };
  return cases;
}

TEST(Options, RefusesEachBrokenCommandLineWithASentenceNamingTheOption) {
  for (const Refused& c : refused_cases()) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto options = parse_options(c.args);
    // An accepted line ends the whole test here, because error() may only be read from a refused
    // result. A wrong sentence, by contrast, is noted and the loop goes on to the next row.
    ASSERT_FALSE(options.has_value());
    EXPECT_EQ(options.error(), c.error);
  }
}

TEST(CommandLine, ABadCommandLineEndsWithStatusTwoAndSaysWhy) {
  // Three kinds of fault stand in for the table, as each one costs a process: no arguments at all,
  // the stray word "extra", and the port "12x".
  for (const Refused& c : {refused_cases()[0], refused_cases()[7], refused_cases()[11]}) {
    // A copy, because the table is shared and the program's path has to go in front as the first
    // argument.
    Args argv = c.args;
    argv.insert(argv.begin(), (kestrun::testing::bin_dir() / "kestrun-services").string());
    auto child = kestrun::testing::ChildProcess::start(argv);
    // Status 2 sets a refused command line apart from the 0 that --help ends with.
    EXPECT_EQ(child->wait(std::chrono::seconds(10)), 2);
    EXPECT_NE(child->output().find("kestrun-services: " + c.error), std::string::npos) << child->output();
    EXPECT_NE(child->output().find("usage: kestrun-services --state DIR"), std::string::npos);
  }
}

TEST(CommandLine, HelpPrintsTheUsageAndEndsWithStatusZero) {
  auto child = kestrun::testing::ChildProcess::start({(kestrun::testing::bin_dir() / "kestrun-services").string(),
                                                      "--help"});
  EXPECT_EQ(child->wait(std::chrono::seconds(10)), 0);
  // One option's name is enough to show that the usage was printed; its wording is left free to
  // change.
  EXPECT_NE(child->output().find("--road"), std::string::npos);
}

}  // namespace
}  // namespace kestrun::services
