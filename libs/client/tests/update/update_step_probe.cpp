// One update step in a process of its own, so that a test can read the
// peak memory the step took. Settings come as arguments; the result goes to
// stdout as "state JSON" and "peak_kib N" (VmHWM of /proc/self/status).
//   update-step-probe ENDPOINT APPIMAGE PUBKEY [PACKAGE_MAX_BYTES]
#include <asio/thread_pool.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "kestrun/client/update/check.hpp"
#include "kestrun/runtime/runtime.hpp"
#include "kestrun/wire/write.hpp"

namespace {

std::string peak_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::to_string(std::stoull(line.substr(6)));
  }
  return "unknown";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kestrun;
  if (argc != 4 && argc != 5) {
    std::cerr << "usage: update-step-probe ENDPOINT APPIMAGE PUBKEY [PACKAGE_MAX_BYTES]\n";
    return 2;
  }
  runtime::Runtime runtime;
  asio::thread_pool blocking{2};
  client::UpdaterSettings settings;
  settings.endpoint = argv[1];
  settings.appimage = argv[2];
  settings.pubkey = argv[3];
  if (argc == 5) settings.package_max = std::stoull(argv[4]);
  settings.http = {&runtime.clock(), blocking.get_executor()};
  settings.low_speed = {1, std::chrono::seconds(5)};
  auto [ride, ride_running] = runtime::Watch<bool>::channel(false);
  client::UpdaterHandle handle(true, client::UPDATE_INTERVAL, std::nullopt, client::UpdateVersion{0, 17, 1, "", ""},
                               ride_running, nullptr, [] { return std::string("not here"); }, std::move(settings));
  runtime.block_on(client::run_update_step(handle));
  std::cout << "state " << wire::to_json_text(handle.state()) << "\n" << "peak_kib " << peak_kib() << std::endl;
  return 0;
}
