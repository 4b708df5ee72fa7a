// A real Secret Service for one test: gnome-keyring-daemon on a private
// session bus, with a temporary HOME, its login keyring made and unlocked
// by a test password on standard input (or, as on a fresh account of a
// minimal desktop, no login keyring at all); stopped by its pid.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kestrun/testing/child_process.hpp"
#include "kestrun/testing/dbus.hpp"
#include "kestrun/testing/temp_dir.hpp"

namespace kestrun::testing {

class SecretServiceDaemon {
 public:
  // Returns once org.freedesktop.secrets is owned on `bus`; throws with the
  // daemon's output when it does not come up.
  enum class Login : bool { Made, Missing };
  explicit SecretServiceDaemon(const DbusBus& bus, Login login = Login::Made);
  ~SecretServiceDaemon();
  SecretServiceDaemon(const SecretServiceDaemon&) = delete;
  SecretServiceDaemon& operator=(const SecretServiceDaemon&) = delete;

  ChildProcess& process() { return *daemon_; }
  const TempDir& home() const { return home_; }

  struct Item {
    std::map<std::string, std::string> attributes;
    std::string secret;
    std::string content_type;
  };
  // Every item whose attribute `key` is `value`, with its secret, seen
  // over a connection of the test's own.
  std::vector<Item> items(const std::string& key, const std::string& value) const;
  // Stores an item with these attributes in the default collection, as
  // another program would have written it.
  void seed(const std::map<std::string, std::string>& attributes, const std::string& secret) const;

 private:
  std::string address_;
  TempDir home_;
  std::unique_ptr<ChildProcess> daemon_;
};

}  // namespace kestrun::testing
