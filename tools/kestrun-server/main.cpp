// kestrun-server: a ride server for this machine, standing in for the real
// one. The application starts it for every local ride; with a certificate
// it is also the remote server a test points the client at. Exit status:
// 0 after SIGINT or SIGTERM, 1 when what it was given cannot be ridden or
// it cannot listen, 2 for a bad command line.
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "kestrun/runtime/clock.hpp"
#include "kestrun/runtime/log.hpp"
#include "kestrun/tools/logger.hpp"
#include "kestrun/runtime/runtime.hpp"
#include "kestrun/wire/write.hpp"
#include "standin/options.hpp"
#include "standin/record.hpp"
#include "standin/ride_route.hpp"
#include "standin/script.hpp"
#include "standin/server.hpp"
#include "standin/world.hpp"

namespace {

using namespace kestrun;
using namespace kestrun::standin;

constexpr std::string_view kTarget = "kestrun_server";

std::string argv_json(int argc, char** argv) {
  std::string out = "[";
  for (int i = 0; i < argc; ++i) {
    if (i > 0) out += ',';
    wire::append_json_string(out, argv[i]);
  }
  return out + "]";
}

std::string_view signal_name(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

// The clock and the record outlive the io context, whose tasks use them.
struct Run {
  runtime::RealClock clock;
  Record record;
  asio::io_context io{1};
  std::shared_ptr<Server> server;
  int code = 0;
};

asio::awaitable<void> listen_or_fail(Run* run) {
  auto port = co_await run->server->start();
  if (port) co_return;
  log::error(kTarget, "cannot serve", {{"error", port.error()}});
  run->record.write(RecordLine("exit").field("code", 1).field("error", port.error()), std::nullopt);
  run->code = 1;
  run->server->shutdown();
  run->io.stop();
}

}  // namespace

int main(int argc, char** argv) {
  tools::install_stderr_logger();
  std::signal(SIGPIPE, SIG_IGN);
  Run run;
  // Caught from the start: a stop asked for while the road is still being
  // built is answered as soon as the server runs.
  asio::signal_set signals(run.io, SIGINT, SIGTERM);

  const std::vector<std::string> args(argv + 1, argv + argc);
  auto options = parse_options(args, process_env);
  if (!options) {
    std::fprintf(stderr, "kestrun-server: %s\n%.*s", options.error().c_str(), static_cast<int>(usage().size()),
                 usage().data());
    return 2;
  }
  if (options->help) {
    std::fwrite(usage().data(), 1, usage().size(), stdout);
    return 0;
  }
  if (options->record) {
    auto record = Record::open(*options->record);
    if (!record) {
      log::error(kTarget, "cannot start", {{"error", record.error()}});
      return 1;
    }
    run.record = std::move(*record);
  }
  run.record.write(RecordLine("start").json("argv", argv_json(argc, argv)), std::nullopt);
  auto fail = [&](const std::string& why) {
    log::error(kTarget, "cannot start", {{"error", why}});
    run.record.write(RecordLine("exit").field("code", 1).field("error", why), std::nullopt);
    return 1;
  };

  Script script;
  if (options->script) {
    auto read = read_script(*options->script);
    if (!read) return fail(read.error());
    script = std::move(*read);
  }
  auto route = load_route(options->route);
  if (!route) return fail(route.error());
  if (auto start = check_start_distance(route->route, options->start_distance_m); !start) return fail(start.error());
  std::vector<Pacer> pacers = make_pacers(route->route, options->pacers);
  std::shared_ptr<asio::ssl::context> tls;
  if (options->tls_cert) {
    auto config = tls_server_config(*options->tls_cert, *options->tls_key);
    if (!config) return fail(config.error());
    tls = std::move(*config);
  }
  if (script.exit_before_listen) {
    const int code = *script.exit_before_listen;
    log::info(kTarget, "exiting before listening, as the script says", {{"code", code}});
    run.record.write(RecordLine("exit").field("code", code), std::nullopt);
    return code;
  }

  run.server = Server::create(run.io.get_executor(), run.clock,
                              ServerSetup{std::move(*options), std::move(script), std::move(*route),
                                          std::move(pacers), std::move(tls)},
                              run.record);
  signals.async_wait([&run](const std::error_code& error, int signal) {
    if (error) return;
    log::info(kTarget, "stopping", {{"signal", signal_name(signal)}});
    run.server->shutdown();
    run.record.write(RecordLine("exit").field("code", 0).field("signal", signal_name(signal)), run.server->tick());
    run.code = 0;
    run.io.stop();
  });
  runtime::spawn(run.io.get_executor(), listen_or_fail(&run)).detach();
  run.io.run();
  return run.code;
}
