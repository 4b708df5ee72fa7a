/*
 * Runs a real sshd on a loopback port for one test, with host key, client key and configuration in
 * a temporary folder. The constructor makes the keys once, then tries ports until start_daemon
 * sees the daemon listening, and only then writes known_hosts, which needs the final port. host()
 * and ssh_options() give a client what it needs to log in as the user running the test.
 */
#include "kestrun/testing/loopback_sshd.hpp"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "kestrun/testing/loopback.hpp"

namespace kestrun::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void run_or_throw(std::vector<std::string> argv) {
  auto child = ChildProcess::start(argv);
  const auto status = child->wait(30s);
  // wait gives no value on a timeout, which also differs from 0, so a program that hangs for 30
  // seconds fails like one that exits badly.
  if (status != 0) throw std::runtime_error("sshd fixture: " + argv.front() + " failed:\n" + child->output());
}

std::string read_all(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// "<type> <key>" of a public key file, without its comment.
std::string key_words(const fs::path& pub) {
  std::istringstream in(read_all(pub));
  std::string type, key;
  in >> type >> key;
  return type + " " + key;
}

}  // namespace

LoopbackSshd::LoopbackSshd() {
  const fs::path t = dir_.path();
  fs::create_directories("/run/sshd");
  run_or_throw({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (t / "host_key").string()});
  run_or_throw({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (t / "id").string()});
  fs::copy_file(t / "id.pub", t / "authorized_keys");
  // The port may be taken between our look and sshd's bind: a new one then.
  for (int attempt = 0;; ++attempt) {
    // The temporary listener closes at the end of this statement, which frees the port for sshd.
    port_ = bind_loopback().port();
    try {
      start_daemon();
      break;
    } catch (const std::runtime_error&) {
      // Attempts run from 0 to 4, so the fifth failure is passed on to the caller.
      if (attempt == 4) throw;
    }
  }
  std::ofstream(t / "known_hosts") << "[127.0.0.1]:" << port_ << " " << key_words(t / "host_key.pub") << "\n";
}

void LoopbackSshd::start_daemon() {
  const fs::path t = dir_.path();
  const fs::path config = t / "sshd_config";
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // sshd reads it. Each new attempt overwrites it with its own port.
  std::ofstream(config) << "ListenAddress 127.0.0.1\n"
                        << "Port " << port_ << "\n"
                        << "HostKey " << (t / "host_key").string() << "\n"
                        << "PidFile " << (t / "sshd.pid").string() << "\n"
                        << "AuthorizedKeysFile " << (t / "authorized_keys").string() << "\n"
                        << "PasswordAuthentication no\n"
                        << "KbdInteractiveAuthentication no\n"
                        << "UsePAM no\n"
                        << "StrictModes no\n"
                        << "PermitRootLogin prohibit-password\n"
                        << "LogLevel VERBOSE\n";
  run_or_throw({"/usr/sbin/sshd", "-t", "-f", config.string()});
  // -D keeps sshd in the foreground, so the child we hold is the daemon itself; -e sends its log
  // to standard error, where the wait below looks.
  daemon_ = ChildProcess::start({"/usr/sbin/sshd", "-D", "-e", "-f", config.string()});
  if (!daemon_->wait_for_line("Server listening on 127.0.0.1", 10s)) {
    const std::string output = daemon_->output();
    daemon_->stop();
    daemon_.reset();
    throw std::runtime_error("sshd fixture: the daemon did not listen:\n" + output);
  }
}

LoopbackSshd::~LoopbackSshd() { stop(); }

void LoopbackSshd::stop() {
  if (daemon_) daemon_->stop(2s);
  daemon_.reset();
}

std::string LoopbackSshd::host() const {
  const passwd* user = ::getpwuid(::getuid());
  if (user == nullptr) throw std::runtime_error("sshd fixture: this process's user has no name");
  return std::string(user->pw_name) + "@127.0.0.1";
}

std::vector<std::string> LoopbackSshd::ssh_options() const {
  const fs::path t = dir_.path();
  // -F /dev/null keeps the user's own ssh configuration out, and IdentitiesOnly keeps an agent's
  // keys from being offered. The strict host key check passes because known_hosts already lists
  // this port's key.
  return {"-F", "/dev/null", "-p", std::to_string(port_), "-i", (t / "id").string(), "-o", "IdentitiesOnly=yes",
          "-o", "UserKnownHostsFile=" + (t / "known_hosts").string(), "-o", "StrictHostKeyChecking=yes"};
}

}  // namespace kestrun::testing
