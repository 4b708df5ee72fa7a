// The real executable as a child, run the way the runner and a person run
// it: its listening line, its exit statuses, its signals, its stderr, and
// the record a kill leaves behind.
#include <signal.h>

#include "standin_testing.hpp"

#include "case_names.hpp"

#include "kestrun/sim/gpx.hpp"
#include "kestrun/testing/loopback.hpp"

namespace kestrun::standin::testing {
namespace {

using kestrun::testing::ChildProcess;
using kestrun::testing::TempDir;

// Reads in binary so that hashes and searches see the file's exact bytes. A file that cannot be
// opened gives an empty string, so callers must check the content themselves.
std::string bytes_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Puts the program's path in front, so callers list the options only.
std::unique_ptr<ChildProcess> start_server(std::vector<std::string> args,
                                           kestrun::testing::Environment env = child_env()) {
  args.insert(args.begin(), server_program());
  return ChildProcess::start(std::move(args), std::move(env));
}

TEST(Program, RunByHandItListensAndServesARide) {
  const std::string hill = fixture("hill.gpx");
  // Port 0 lets the system pick a free port, which keeps tests running side by side from
  // colliding; the port is then learned from the child.
  auto child = start_server({"--port", "0", "--time-scale", "1", "--route", hill, "--pacers", "yarvo,falsto"});
  const std::uint16_t port = listening_port(*child);
  ASSERT_NE(port, 0) << child->output();

  TestClient client(port);
  const protocol::Joined joined = client.join(join_message("hill"));
  ASSERT_EQ(joined.pacers.size(), 2u);
  // Pacer ids follow the order of --pacers from 1, well below FIRST_RIDER_ID, where client ids
  // begin.
  EXPECT_EQ(joined.pacers[0].id, 1u);
  EXPECT_EQ(joined.pacers[0].catalogue_id, "yarvo");
  EXPECT_EQ(joined.pacers[1].id, 2u);
  EXPECT_EQ(joined.pacers[1].catalogue_id, "falsto");
  // The hash covers the route file's raw bytes, not the road built from them.
  EXPECT_EQ(joined.ride_sha256, sha256_hex(bytes_of(hill)));

  // The road is the one the client builds from the same file.
  const auto road = sim::route_from_gpx("hill", bytes_of(hill));
  ASSERT_TRUE(road.has_value());
  EXPECT_FALSE(joined.route.loops);
  // Stops the test on a mismatch, because the loop below indexes both lists by the same i.
  ASSERT_EQ(joined.route.points.size(), road->points.size());
  for (std::size_t i = 0; i < road->points.size(); ++i) {
    EXPECT_NEAR(joined.route.points[i].distance_m, road->points[i].distance_m, 0.001);
    EXPECT_NEAR(joined.route.points[i].elevation_m, road->points[i].elevation_m, 0.001);
    // Distances and heights may differ by a millimetre; 1e-9 of a degree of latitude is about a
    // tenth of one.
    EXPECT_NEAR(joined.route.points[i].lat, road->points[i].lat, 1e-9);
    EXPECT_NEAR(joined.route.points[i].lon, road->points[i].lon, 1e-9);
  }

  std::vector<std::uint64_t> ticks;
  for (int i = 0; i < 6; ++i) {
    const auto snapshot = client.next_of<protocol::Snapshot>();
    ticks.push_back(snapshot.tick);
    EXPECT_NE(find_rider(snapshot, 1), nullptr);
    EXPECT_NE(find_rider(snapshot, 2), nullptr);
  }
  // The first snapshot after the join must be tick 0, and none of the next five may be skipped or
  // repeated.
  EXPECT_EQ(ticks, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}));
  // Waits for the line instead of searching the output at once, since the child writes it
  // independently of the messages this client reads.
  EXPECT_TRUE(child->wait_for_line("rider joined", 2s).has_value());
  EXPECT_EQ(child->stop(), 0);
}

// One start of the server that must end by itself without listening, whether through an error, a
// scripted exit or --help.
struct Status {
  std::string name;
  std::vector<std::string> args;  // "{dir}" stands for the test's folder
  std::string script;             // written to {dir}/script.json when not empty
  // In the table, 2 is a refused command line, 1 a failure over a file or setting that parsed
  // well, 0 the help text, and 7 the status its script asks for.
  int code;
  std::string says;
};

void PrintTo(const Status& status, std::ostream* out) { *out << case_label(status.name); }

class ExitStatus : public ::testing::TestWithParam<Status> {};

TEST_P(ExitStatus, SaysWhatWentWrongAndListensNever) {
  TempDir dir("kestrun-server");
  if (!GetParam().script.empty()) dir.write("script.json", GetParam().script);
  std::vector<std::string> args;
  for (std::string arg : GetParam().args) {
    // Replaces the first placeholder in an argument, 5 being the length of "{dir}":
    // "{dir}/absent.gpx" becomes the folder's path followed by "/absent.gpx".
    if (auto at = arg.find("{dir}"); at != std::string::npos) arg.replace(at, 5, dir.path().string());
    args.push_back(std::move(arg));
  }
  auto child = start_server(args);
  const auto code = child->wait(10s);
  // No value means that the child was still running after ten seconds, as a server that did start
  // listening would be.
  ASSERT_TRUE(code.has_value()) << child->output();
  EXPECT_EQ(*code, GetParam().code) << child->output();
  EXPECT_NE(child->output().find(GetParam().says), std::string::npos) << child->output();
  // Searches for the whole log prefix, because a bare "listening" would also match the "exiting
  // before listening" that one row expects.
  EXPECT_EQ(child->output().find("INFO kestrun_server: listening"), std::string::npos);
}

// The rows are built before any test body runs, when no test folder exists yet, hence the "{dir}"
// placeholder. In the unknown_script_key row the sought text contains real backslashes before its
// quotes, as the logged message does.
INSTANTIATE_TEST_SUITE_P(
    Table, ExitStatus,
    ::testing::Values(
        Status{"no_port", {}, "", 2, "--port is required"},
        Status{"bad_port", {"--port", "http"}, "", 2, "--port takes a port number"},
        Status{"unknown_option", {"--port", "0", "--verbose", "1"}, "", 2, "unknown option --verbose"},
        Status{"not_loopback", {"--port", "0", "--bind", "10.1.2.3"}, "", 2, "loopback address"},
        Status{"unknown_pacer", {"--port", "0", "--pacers", "yarvo,bolt"}, "", 2, "\"bolt\" is not a built-in pacer"},
        Status{"broken_route", {"--port", "0", "--route", fixture("broken.gpx")}, "", 1, "gives no road"},
        Status{"missing_route", {"--port", "0", "--route", "{dir}/absent.gpx"}, "", 1, "could not read the route"},
        Status{"start_beyond_the_end",
               {"--port", "0", "--route", fixture("valley.draft.ride.json"), "--start-distance-m", "2500"}, "", 1,
               "lies beyond the end of the road"},
        Status{"unknown_script_key", {"--port", "0", "--script", "{dir}/script.json"}, R"({"exit_early": 3})", 1,
               "keys this server does not know: \\\"exit_early\\\""},
        Status{"missing_script", {"--port", "0", "--script", "{dir}/absent.json"}, "", 1, "could not read the script"},
        Status{"missing_certificate", {"--port", "0", "--tls-cert", "{dir}/c.pem", "--tls-key", "{dir}/k.pem"}, "", 1,
               "could not read the TLS certificate"},
        Status{"unwritable_record", {"--port", "0", "--record", "{dir}/no/such/folder/r.jsonl"}, "", 1,
               "could not open the record"},
        Status{"exit_before_listen", {"--port", "0", "--script", "{dir}/script.json"}, R"({"exit_before_listen": 7})",
               7, "exiting before listening"},
        Status{"help", {"--help"}, "", 0, "usage: kestrun-server --port PORT"}),
    [](const ::testing::TestParamInfo<Status>& info) { return case_name(info.param.name, info.index); });

TEST(Program, APortInUseIsAnErrorAfterTheRoadIsReady) {
  // Holds the port until the test ends, so the child cannot bind it. The command line itself is
  // valid, which is why the status is 1 and not 2.
  auto taken = kestrun::testing::bind_loopback();
  auto child = start_server({"--port", std::to_string(taken.port())});
  const auto code = child->wait(10s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  EXPECT_NE(child->output().find("could not listen on 127.0.0.1:" + std::to_string(taken.port())), std::string::npos)
      << child->output();
}

TEST(Program, SigtermAndSigintEndItWithStatusZeroAndAnExitLine) {
  for (int signal : {SIGTERM, SIGINT}) {
    // A new folder and child for each signal, so that the second record cannot contain the first
    // one's exit line.
    TempDir dir("kestrun-server");
    const auto record = dir / "record.jsonl";
    auto child = start_server({"--port", "0", "--record", record.string()});
    // Waiting for the port also ensures the server is up before it is signalled; a signal that
    // arrived before any handler was installed would kill the process and give no exit status of
    // 0.
    ASSERT_NE(listening_port(*child), 0) << child->output();
    ::kill(child->pid(), signal);
    const auto code = child->wait(10s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0) << child->output();
    // Read only after the child has ended, when nothing more can be added to the record.
    const std::string text = bytes_of(record.string());
    const std::string name = signal == SIGTERM ? "SIGTERM" : "SIGINT";
    EXPECT_NE(text.find("\"event\":\"exit\",\"code\":0,\"signal\":\"" + name + "\""), std::string::npos) << text;
  }
}

// Every line of a record read as JSON; fails on a line cut short.
std::vector<wire::Value> whole_lines(const std::string& text) {
  std::vector<wire::Value> out;
  // The loop below would not notice a missing final newline, since std::getline returns an
  // unterminated last line like any other.
  EXPECT_TRUE(text.empty() || text.back() == '\n');
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto value = wire::parse_value(line);
    EXPECT_TRUE(value.has_value()) << line;
    // A line that does not parse is reported and left out, so the result can be shorter than the
    // file.
    if (value) out.push_back(std::move(*value));
  }
  return out;
}

TEST(Program, ARecordInheritedThroughTheEnvironmentIsWholeAfterAKill) {
  TempDir dir("kestrun-server");
  const auto record = dir / "record.jsonl";
  auto child =
      start_server({"--port", "0", "--time-scale", "20"}, child_env().set(std::string(RECORD_VARIABLE), record.string()));
  const std::uint16_t port = listening_port(*child);
  ASSERT_NE(port, 0) << child->output();

  TestClient client(port);
  protocol::Join join = join_message();
  // A recognisable ticket, so that the checks at the end can tell whether it reached the record.
  join.ticket = "directory-ticket-42";
  const std::string token = client.join(join).session_token;
  std::uint64_t sent = 0;
  // Each input waits for a snapshot, which paces the sending, and carries the next number from 1
  // to 40. The single Go follows input 3, so it lands among the recorded inputs.
  while (sent < 40) {
    client.next_of<protocol::Snapshot>();
    client.send(input(200, ++sent));
    if (sent == 3) client.send(protocol::Go{});
  }
  // Killed while it writes a line for every message.
  ::kill(child->pid(), SIGKILL);
  // The process must be gone before the record is read, or the file could still grow.
  ASSERT_TRUE(child->wait(10s).has_value());

  const std::string text = bytes_of(record.string());
  const auto lines = whole_lines(text);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().find("event")->as_string(), "start");
  // Five entries: the program's path, then --port, 0, --time-scale and 20. The record's path came
  // through the environment and so is not among them.
  EXPECT_EQ(lines.front().find("argv")->as_array().size(), 5u);
  EXPECT_EQ(events_of(lines, "listening").size(), 1u);
  // SIGKILL cannot be caught, so the server has no chance to write its exit line.
  EXPECT_TRUE(events_of(lines, "exit").empty());

  std::vector<std::uint64_t> ticks;
  int joins = 0;
  int goes = 0;
  for (const auto& line : events_of(lines, "recv")) {
    const wire::Value& message = *line.find("message");
    // Go carries no fields and is recorded as a plain string, while Join and Input are objects
    // keyed by their name; hence the two ways of looking.
    if (message.is_string() && message.as_string() == "Go") ++goes;
    if (!message.is_object()) continue;
    if (const auto* j = message.find("Join")) {
      ++joins;
      EXPECT_EQ(j->find("ticket")->as_string(), "<masked>");
    }
    if (const auto* in = message.find("Input")) ticks.push_back(in->find("tick")->as_u64());
  }
  EXPECT_EQ(joins, 1);
  EXPECT_EQ(goes, 1);
  ASSERT_FALSE(ticks.empty());
  // Inputs must run 1, 2, 3 and so on without a gap. Their number is not checked, because the kill
  // may come before the server has read the last ones.
  for (std::size_t i = 0; i < ticks.size(); ++i) EXPECT_EQ(ticks[i], i + 1);
  // Searches the raw text, so a token or ticket would be found in any field of any line, not just
  // in the Join.
  EXPECT_EQ(text.find(token), std::string::npos);
  EXPECT_EQ(text.find("directory-ticket-42"), std::string::npos);
}

TEST(Program, AScriptInheritedThroughTheEnvironmentIsFollowed) {
  TempDir dir("kestrun-server");
  const auto script = dir.write("script.json", R"({"route_name": "from-the-environment"})");
  // The variable is set in the child's environment only, and the route name in the Joined reply
  // shows that the script was read.
  auto child = start_server({"--port", "0"}, child_env().set(std::string(SCRIPT_VARIABLE), script.string()));
  const std::uint16_t port = listening_port(*child);
  ASSERT_NE(port, 0) << child->output();
  TestClient client(port);
  EXPECT_EQ(client.join(join_message()).route.name, "from-the-environment");
}

TEST(Program, StderrHasALinePerJoinLeaveDropAndRemovalAndNeverAToken) {
  // The short linger lets the removal of a dropped rider come well within the waits below.
  auto child = start_server({"--port", "0", "--time-scale", "20", "--linger-ms", "200"});
  const std::uint16_t port = listening_port(*child);
  ASSERT_NE(port, 0) << child->output();
  std::string first_token;
  {
    // This client goes out of scope without sending Leave, so the server sees a lost connection
    // and not a departure.
    TestClient dropping(port);
    first_token = dropping.join(join_message()).session_token;
    dropping.next_of<protocol::Snapshot>();
  }
  ASSERT_TRUE(child->wait_for_line("rider dropped", 5s).has_value()) << child->output();
  // The second client joins only after this removal, so its id of 101 below also shows that a
  // removed rider's 100 is not given out again.
  ASSERT_TRUE(child->wait_for_line("rider removed", 5s).has_value()) << child->output();
  TestClient leaving(port);
  const std::string second_token = leaving.join(join_message()).session_token;
  leaving.send(protocol::Leave{});
  EXPECT_TRUE(leaving.ends_within(3s));
  ASSERT_TRUE(child->wait_for_line("rider left", 5s).has_value()) << child->output();
  // Stopping the child first means the output searched below is complete, including anything
  // logged during shutdown.
  EXPECT_EQ(child->stop(), 0);

  const std::string output = child->output();
  EXPECT_NE(output.find("INFO kestrun_server: rider joined rider=100"), std::string::npos) << output;
  EXPECT_NE(output.find("INFO kestrun_server: rider dropped rider=100"), std::string::npos) << output;
  EXPECT_NE(output.find("INFO kestrun_server: rider removed rider=100"), std::string::npos) << output;
  EXPECT_NE(output.find("INFO kestrun_server: rider left rider=101"), std::string::npos) << output;
  // Both tokens are sought in the whole output. An empty token would be found at position 0, so
  // these checks also fail if a join gave none.
  EXPECT_EQ(output.find(first_token), std::string::npos);
  EXPECT_EQ(output.find(second_token), std::string::npos);
}

}  // namespace
}  // namespace kestrun::standin::testing
