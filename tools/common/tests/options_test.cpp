// A stand-in's command line walked option by option: what it hands on and
// where it stops, with the texts every stand-in prints.
#include "kestrun/tools/options.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace kestrun::tools {
namespace {

constexpr std::array<std::string_view, 3> kValued = {"--port", "--road", "--state"};
constexpr std::array<std::string_view, 1> kFlags = {"--keep"};
constexpr std::array<std::string_view, 1> kRepeatable = {"--road"};

// The walk of a line as "option=value" words, ending with the refusal if there is one.
std::vector<std::string> walked(std::vector<std::string> args) {
  OptionWalk walk(args, {kValued, kFlags, kRepeatable});
  std::vector<std::string> out;
  while (auto given = walk.next()) {
    if (!*given) {
      out.push_back("! " + given->error());
      break;
    }
    out.push_back((*given)->help ? "help" : std::string((*given)->option) + "=" + std::string((*given)->value));
  }
  return out;
}

TEST(OptionWalkTest, HandsOnEachOptionInTurnAndStopsAtTheFirstFault) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> expected;
  } cases[] = {
      {{}, {}},
      {{"--port", "1", "--keep", "--state", ""}, {"--port=1", "--keep=", "--state="}},
      {{"-h", "--help"}, {"help", "help"}},
      {{"--road", "a", "--road", "b"}, {"--road=a", "--road=b"}},
      {{"--port", "1", "--port", "2"}, {"--port=1", "! --port is given twice"}},
      {{"--keep", "--keep"}, {"--keep=", "! --keep is given twice"}},
      {{"--port"}, {"! --port needs a value"}},
      {{"--port", "--state"}, {"--port=--state"}},  // a value may look like an option
      {{"--colour", "x"}, {"! unknown option --colour"}},
      {{"port", "1"}, {"! unexpected argument \"port\""}},
      {{"--state", "a", "-x"}, {"--state=a", "! unexpected argument \"-x\""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(walked(c.args), c.expected) << testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace kestrun::tools
