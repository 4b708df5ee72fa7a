// kestrun-services: the service's HTTPS peers for this machine (directory,
// sign-in, feedback, analytics, piece host, video host, update server) and
// a control API, on 127.0.0.1. Exit
// status: 0 after SIGTERM or SIGINT, 1 when it cannot mint its keys or
// listen, 2 for a bad command line.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kestrun/runtime/log.hpp"
#include "kestrun/tools/logger.hpp"
#include "services/earning.hpp"
#include "services/options.hpp"
#include "services/server.hpp"
#include "services/services.hpp"
#include "services/tls_files.hpp"

namespace {

using namespace kestrun;
using namespace kestrun::services;

constexpr std::string_view kTarget = "kestrun_services";

}  // namespace

// Steps that can fail come before the ready line, so whoever starts the program can wait for that
// line and then connect at once. After it the main thread only waits for a stop signal.
int main(int argc, char** argv) {
  tools::install_stderr_logger();
  // Otherwise a write to a connection the peer has closed would end the whole process.
  std::signal(SIGPIPE, SIG_IGN);
  // Blocked before any thread starts, so that only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const std::vector<std::string> args(argv + 1, argv + argc);
  auto options = parse_options(args);
  if (!options) {
    // The usage text is printed by its length, so it needs no terminating zero; the precision of
    // %.*s must be an int, hence the cast.
    std::fprintf(stderr, "kestrun-services: %s\n%.*s", options.error().c_str(), static_cast<int>(usage().size()),
                 usage().data());
    return 2;
  }
  if (options->help) {
    std::fwrite(usage().data(), 1, usage().size(), stdout);
    return 0;
  }
  std::error_code error;
  const std::filesystem::path state = std::filesystem::absolute(options->state, error);
  if (error) {
    log::error(kTarget, "cannot start", {{"error", error.message()}});
    return 1;
  }
  // Kept, the authority outlives the run as the accounts do.
  std::filesystem::path kept_tls;
  if (!options->keep.empty()) {
    kept_tls = std::filesystem::absolute(options->keep, error);
    // Appends to the name itself and adds no separator: /srv/accounts gives /srv/accounts.tls,
    // beside the kept path and not inside it.
    kept_tls += ".tls";
  }
  auto tls = kept_tls.empty() ? mint_tls_files(state) : tls_files_kept_in(state, kept_tls);
  if (!tls) {
    log::error(kTarget, "cannot start", {{"error", tls.error()}});
    return 1;
  }
  auto listeners = Listeners::bind(*options, *tls);
  if (!listeners) {
    log::error(kTarget, "cannot start", {{"error", listeners.error()}});
    return 1;
  }
  // The ports come from the bound listeners, so the addresses can't be worked out earlier, and the
  // Config below needs them.
  const Addresses addresses = addresses_of((*listeners)->ports());
  const std::filesystem::path video_root =
      options->video_root.empty() ? state / "video" : std::filesystem::absolute(options->video_root, error);
  std::vector<FilmedSeed> seeds = options->filmed_routes;
  for (FilmedSeed& seed : seeds) {
    seed.folder = std::filesystem::absolute(seed.folder, error);
    // A missing folder counts as a bad command line, so it exits with 2 like a parse error.
    if (error || !std::filesystem::is_directory(seed.folder, error)) {
      std::fprintf(stderr, "kestrun-services: --filmed-route %s: %s is not a folder\n", seed.id.c_str(),
                   seed.folder.string().c_str());
      return 2;
    }
  }
  Config config{addresses, video_root, options->roads, options->client_id, std::move(seeds)};
  if (options->shipped_items) config.starting_catalogue = shipped_catalogue_value();
  config.earn_rides = options->earn_rides;
  Services services(std::move(config));
  if (!options->keep.empty()) {
    // Done before serve, so that no request is answered before the kept state is set up.
    if (auto kept = services.keep_in(std::filesystem::absolute(options->keep, error)); !kept) {
      log::error(kTarget, "cannot start", {{"error", kept.error()}});
      return 1;
    }
  }
  (*listeners)->serve(services);

  const std::string ready =
      fmt::format("ready directory={} signin={} tellbox={} footfall={} control={} pieces={} video={} updates={} ca={}\n",
                  addresses.directory, addresses.signin, addresses.tellbox, addresses.footfall, addresses.control,
                  addresses.pieces, addresses.video, addresses.updates, tls->ca.string());
  std::fwrite(ready.data(), 1, ready.size(), stdout);
  // Output to a pipe is held in a buffer; without the flush a waiting parent might not see the
  // line until exit.
  std::fflush(stdout);

  int signal = 0;
  // sigwait returns non-zero on an error, and then the wait starts again. The signal is taken as a
  // return value, not in a handler, so the shutdown below may log and lock freely.
  while (sigwait(&stop_signals, &signal) != 0) {
  }
  log::info(kTarget, "stopping", {{"signal", signal == SIGINT ? "SIGINT" : "SIGTERM"}});
  services.shut_down();
  (*listeners)->stop();
  return 0;
}
