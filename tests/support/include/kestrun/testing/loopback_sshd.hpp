// An sshd of the test's own on 127.0.0.1: a temporary host key, a user key
// made for the test, and a known_hosts file that pins the host key, so the
// client checks its peer strictly. Stopped by its process id.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kestrun/testing/child_process.hpp"
#include "kestrun/testing/temp_dir.hpp"

namespace kestrun::testing {

class LoopbackSshd {
 public:
  // Throws std::runtime_error when the daemon does not come up.
  LoopbackSshd();
  ~LoopbackSshd();
  LoopbackSshd(const LoopbackSshd&) = delete;
  LoopbackSshd& operator=(const LoopbackSshd&) = delete;

  std::uint16_t port() const { return port_; }
  // The fixture's folder T: keys, configuration, known_hosts.
  const std::filesystem::path& folder() const { return dir_.path(); }
  // "<user>@127.0.0.1": this process's own user.
  std::string host() const;
  // -F /dev/null, the port, the test key and the strict host-key check.
  std::vector<std::string> ssh_options() const;
  // Ends the daemon; the port then has no listener.
  void stop();

 private:
  void start_daemon();

  TempDir dir_{"kestrun-sshd"};
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> daemon_;
};

}  // namespace kestrun::testing
