/*
 * Exercises parse_options with argument lists and made-up environments. Every test goes through
 * parse, which wraps a map of variables as the lookup handed to the parser, and then inspects the
 * Options or the error sentence. Accepted lines are checked field by field, along with the
 * defaults and the two paths that the environment can supply. Refused lines sit in one table, each
 * row pairing arguments with a fragment that the error must contain.
 */
#include "standin/options.hpp"

#include <gtest/gtest.h>

#include "case_names.hpp"

#include <map>
#include <string>
#include <vector>

namespace kestrun::standin {
namespace {

using Args = std::vector<std::string>;

// An environment of a few variables.
EnvLookup env_of(std::map<std::string, std::string> values) {
  // The map moves into the closure, so the lookup still owns its values after env_of returns. A
  // variable set to "" comes back as an empty string, not as nullopt, and the script test below
  // depends on that difference.
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// The environment is empty unless a test gives one, so variables set on the machine running the
// tests cannot change a result.
expected<Options, std::string> parse(const Args& args, std::map<std::string, std::string> env = {}) {
  return parse_options(args, env_of(std::move(env)));
}

TEST(Options, TheRunnersCommandLineReadsInItsOrderAndAnyOther) {
  const Args runner = {"--port",   "47900", "--time-scale", "0.5",          "--route",
                       "x.draft.ride.json", "--start-distance-m", "1200", "--pacers", "yarvo,falsto"};
  // The same five pairs in reverse order, each value still right behind its option; both lists
  // must meet the same expectations.
  Args shuffled = {"--pacers", "yarvo,falsto", "--start-distance-m", "1200", "--route",
                   "x.draft.ride.json", "--time-scale", "0.5", "--port", "47900"};
  for (const Args& args : {runner, shuffled}) {
    auto options = parse(args);
    // Must stop the test on failure, since the lines below dereference the result.
    ASSERT_TRUE(options.has_value()) << options.error();
    EXPECT_EQ(options->port, 47900);
    EXPECT_EQ(options->time_scale, 0.5);
    EXPECT_EQ(options->route, std::filesystem::path("x.draft.ride.json"));
    EXPECT_EQ(options->start_distance_m, 1200.0);
    EXPECT_EQ(options->pacers, (std::vector<std::string>{"yarvo", "falsto"}));
  }
}

TEST(Options, DefaultsAndExtras) {
  auto bare = parse({"--port", "0"});
  ASSERT_TRUE(bare.has_value()) << bare.error();
  // Port 0 is a legal value and not a missing one; the process tests pass it and read the real
  // port from the child.
  EXPECT_EQ(bare->port, 0);
  EXPECT_EQ(bare->time_scale, 1.0);
  EXPECT_FALSE(bare->route);
  EXPECT_TRUE(bare->pacers.empty());
  EXPECT_EQ(bare->bind.to_string(), "127.0.0.1");
  EXPECT_EQ(bare->linger_ms, 5000u);
  EXPECT_FALSE(bare->script || bare->record || bare->tls_cert);

  // The certificate and the key are given together because the table below refuses either one
  // alone.
  auto extras = parse({"--port", "1", "--bind", "::1", "--tls-cert", "c.pem", "--tls-key", "k.pem", "--linger-ms",
                       "250", "--script", "s.json", "--record", "r.jsonl"});
  ASSERT_TRUE(extras.has_value()) << extras.error();
  EXPECT_EQ(extras->bind.to_string(), "::1");
  EXPECT_EQ(extras->tls_cert, std::filesystem::path("c.pem"));
  EXPECT_EQ(extras->tls_key, std::filesystem::path("k.pem"));
  EXPECT_EQ(extras->linger_ms, 250u);
  EXPECT_EQ(extras->script, std::filesystem::path("s.json"));
  EXPECT_EQ(extras->record, std::filesystem::path("r.jsonl"));
}

TEST(Options, ScriptAndRecordComeFromTheEnvironmentUnlessGiven) {
  const std::map<std::string, std::string> env = {{"KESTRUN_STANDIN_SCRIPT", "/env/s.json"},
                                                  {"KESTRUN_STANDIN_RECORD", "/env/r.jsonl"}};
  auto inherited = parse({"--port", "0"}, env);
  ASSERT_TRUE(inherited.has_value());
  EXPECT_EQ(inherited->script, std::filesystem::path("/env/s.json"));
  EXPECT_EQ(inherited->record, std::filesystem::path("/env/r.jsonl"));

  // Only the script is on the command line, so it wins over its variable while the record still
  // comes from the environment: each is settled separately.
  auto given = parse({"--port", "0", "--script", "mine.json"}, env);
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(given->script, std::filesystem::path("mine.json"));
  EXPECT_EQ(given->record, std::filesystem::path("/env/r.jsonl"));

  // A variable that is set but empty counts as unset, so no script with an empty path results.
  auto empty = parse({"--port", "0"}, {{"KESTRUN_STANDIN_SCRIPT", ""}});
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->script);
}

// Without --help this line would be refused for its missing --port, as the table's first row is.
TEST(Options, HelpNeedsNothingElse) {
  auto help = parse({"--help"});
  ASSERT_TRUE(help.has_value());
  EXPECT_TRUE(help->help);
}

struct BadCase {
  Args args;
  std::string says;
  // Leaves a space after the last argument, which case_label trims: "--port 80x " becomes
  // "port_80x". No arguments at all give "nothing".
  std::string joined() const {
    std::string out;
    for (const auto& arg : args) out += arg + " ";
    return out.empty() ? "nothing" : out;
  }
  // GoogleTest finds this by argument-dependent lookup and uses it to show the parameter in its
  // output.
  friend void PrintTo(const BadCase& c, std::ostream* out) { *out << testing::case_label(c.joined()); }
};

class BadOptions : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadOptions, AreRefusedWithASentenceNamingThem) {
  auto options = parse(GetParam().args);
  ASSERT_FALSE(options.has_value());
  EXPECT_NE(options.error().find(GetParam().says), std::string::npos) << options.error();
}

// Several rows sit on an edge: 65536 is one above the largest 16-bit port, and a time scale of
// 5000 shows that there is an upper limit too. "--port" with no value and "--route" with an empty
// one are refused in different words. The index ends each test name because GoogleTest needs
// unique names and case_label drops punctuation and cuts long text.
INSTANTIATE_TEST_SUITE_P(
    Table, BadOptions,
    ::testing::Values(
        BadCase{{}, "--port is required"}, BadCase{{"--port"}, "--port needs a value"},
        BadCase{{"--port", "65536"}, "--port takes a port number"},
        BadCase{{"--port", "-1"}, "--port takes a port number"},
        BadCase{{"--port", "80x"}, "--port takes a port number"},
        BadCase{{"--port", "1", "--port", "2"}, "--port is given twice"},
        BadCase{{"--port", "1", "--frobnicate", "1"}, "unknown option --frobnicate"},
        BadCase{{"--port", "1", "stray"}, "unexpected argument \"stray\""},
        BadCase{{"--port", "1", "--time-scale", "0"}, "--time-scale takes a number above 0"},
        BadCase{{"--port", "1", "--time-scale", "nan"}, "--time-scale takes a number above 0"},
        BadCase{{"--port", "1", "--time-scale", "inf"}, "--time-scale takes a number above 0"},
        BadCase{{"--port", "1", "--time-scale", "5000"}, "--time-scale takes a number above 0"},
        BadCase{{"--port", "1", "--start-distance-m", "-5"}, "--start-distance-m takes metres"},
        BadCase{{"--port", "1", "--pacers", "yarvo,,falsto"}, "none of them empty"},
        BadCase{{"--port", "1", "--pacers", "zippo"}, "\"zippo\" is not a built-in pacer"},
        BadCase{{"--port", "1", "--bind", "0.0.0.0"}, "--bind takes a loopback address"},
        BadCase{{"--port", "1", "--bind", "192.168.1.2"}, "--bind takes a loopback address"},
        BadCase{{"--port", "1", "--bind", "::"}, "--bind takes a loopback address"},
        BadCase{{"--port", "1", "--bind", "localhost"}, "--bind takes an IP address"},
        BadCase{{"--port", "1", "--tls-cert", "c.pem"}, "--tls-cert and --tls-key go together"},
        BadCase{{"--port", "1", "--tls-key", "k.pem"}, "--tls-cert and --tls-key go together"},
        BadCase{{"--port", "1", "--linger-ms", "1.5"}, "--linger-ms takes whole milliseconds"},
        BadCase{{"--port", "1", "--route", ""}, "--route needs a path"}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return testing::case_name(info.param.joined(), info.index); });

}  // namespace
}  // namespace kestrun::standin
