/*
 * Runs a private dbus-daemon in a temporary folder, with python-dbusmock services on it, and talks
 * to it over a GDBus connection of its own. The constructor waits for the daemon's printed address
 * and connects to it; environment() then passes that address to children. Each mock is started
 * with that environment and kept only once call(), asking the bus through name_has_owner, shows
 * its name taken. Arguments and replies cross call() as GVariant text.
 */
#include "kestrun/testing/dbus.hpp"

#include <gio/gio.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

namespace kestrun::testing {

namespace {

GDBusConnection* as_connection(void* raw) { return static_cast<GDBusConnection*>(raw); }

// Takes over the error and frees it, so the caller must not use it afterwards.
std::string take_error(GError* error) {
  std::string message = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return message;
}

}  // namespace

DbusBus::DbusBus(BusRole role, Activation activation) : role_(role), dir_("kestrun-dbus") {
  std::string listen = "unix:path=" + (dir_ / "bus").string();
  std::vector<std::string> argv = {"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                   "--address=" + listen, "--print-address=1"};
  if (activation == Activation::Disabled) {
    // The session policy without its service folders: nothing can be started.
    const auto config = dir_.write("bus.conf", R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>)" + listen + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
    // Takes the place of --session, which would load the standard session configuration with its
    // service folders.
    argv[1] = "--config-file=" + config.string();
  }
  daemon_ = ChildProcess::start(std::move(argv));
  auto line = daemon_->wait_for_line("unix:path=", std::chrono::seconds(20));
  if (!line) {
    std::string output = daemon_->output();
    daemon_->stop();
    throw std::runtime_error("dbus-daemon did not come up:\n" + output);
  }
  // The whole printed line is kept, with whatever follows the path, such as the bus's guid.
  address_ = *line;

  GError* error = nullptr;
  // A connection opened by address, not GLib's shared one, so each DbusBus talks to its own
  // daemon. The message bus flag makes GDBus send the Hello that a bus demands before other calls.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr) {
    daemon_->stop();
    throw std::runtime_error("cannot connect to the private bus: " + take_error(error));
  }
  connection_ = connection;
}

DbusBus::~DbusBus() {
  // The mocks go first, while their bus still runs, then our connection, and the daemon last.
  for (auto& mock : mocks_) mock->stop();
  if (connection_ != nullptr) {
    g_dbus_connection_close_sync(as_connection(connection_), nullptr, nullptr);
    g_object_unref(as_connection(connection_));
  }
  daemon_->stop();
}

const char* DbusBus::address_variable() const {
  return role_ == BusRole::System ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS";
}

Environment DbusBus::environment() const {
  // Only the variable for this bus's role is changed; the one for the other role stays as
  // inherited.
  Environment env = Environment::inherit();
  env.set(address_variable(), address_);
  return env;
}

ChildProcess& DbusBus::start_mock(std::string_view name, std::string_view path,
                                  std::string_view interface,
                                  std::vector<std::string> extra_args) {
  // Debian's python3 has python3-dbusmock; another python3 may come first on PATH.
  std::vector<std::string> argv = {"/usr/bin/python3", "-m", "dbusmock",
                                   role_ == BusRole::System ? "--system" : "--session"};
  // Options have to precede the three positional arguments: name, path and interface.
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  argv.emplace_back(name);
  argv.emplace_back(path);
  argv.emplace_back(interface);
  return keep_when_owned(ChildProcess::start(std::move(argv), environment()), name);
}

ChildProcess& DbusBus::start_template(const std::filesystem::path& path,
                                      std::string_view parameters_json) {
  std::ifstream file(path);
  if (!file) throw std::runtime_error("cannot read the dbusmock template " + path.string());
  // The name to wait for is the template's own: a line BUS_NAME = '…'.
  static const std::regex bus_name_line(R"(^BUS_NAME\s*=\s*['"]([^'"]+)['"])");
  std::string name;
  // Stops at the first match: a line BUS_NAME = 'org.example.Thing' gives org.example.Thing.
  for (std::string line; name.empty() && std::getline(file, line);) {
    std::smatch match;
    if (std::regex_search(line, match, bus_name_line)) name = match[1];
  }
  if (name.empty()) throw std::runtime_error("the dbusmock template " + path.string() + " names no BUS_NAME");
  // The log goes to a file in the bus's folder, named after the template: power.py logs to
  // power.log. keep_when_owned adds it to the message when the start fails.
  std::filesystem::path log = dir_ / (path.stem().string() + ".log");
  std::vector<std::string> argv = {"/usr/bin/python3", "-m", "dbusmock",
                                   role_ == BusRole::System ? "--system" : "--session",
                                   "-t", path.string(), "-p", std::string(parameters_json),
                                   "-l", log.string()};
  return keep_when_owned(ChildProcess::start(std::move(argv), environment()), name, log);
}

ChildProcess& DbusBus::keep_when_owned(std::unique_ptr<ChildProcess> mock, std::string_view name,
                                       const std::filesystem::path& log) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!name_has_owner(name)) {
    // A mock that has died ends the wait at once instead of using up the 20 seconds.
    if (!mock->running() || std::chrono::steady_clock::now() >= deadline) {
      // stop() drains the pipes, so the output read next includes what the mock printed last.
      mock->stop();
      std::string message = "dbusmock did not take " + std::string(name) + ":\n" + mock->output();
      if (!log.empty()) {
        std::ifstream written(log);
        message += std::string(std::istreambuf_iterator<char>(written), {});
      }
      throw std::runtime_error(message);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The list owns the process from here until the bus is destroyed. It holds pointers, so the
  // returned reference stays good when later mocks make it grow.
  mocks_.push_back(std::move(mock));
  return *mocks_.back();
}

bool DbusBus::name_has_owner(std::string_view name) const {
  // The trailing comma makes a tuple of one in GVariant text, as in "('org.example.Thing',)"; the
  // reply is compared in the same form. The name is inserted without escaping, so it must hold no
  // quote.
  std::string args = "('" + std::string(name) + "',)";
  return call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
              "NameHasOwner", args) == "(true,)";
}

std::string DbusBus::call(std::string_view destination, std::string_view path,
                          std::string_view interface, std::string_view method,
                          std::string_view args) const {
  GError* error = nullptr;
  // The parser is given no end pointer and so needs a terminated string, which a string_view does
  // not promise.
  std::string args_text(args);
  GVariant* parameters = g_variant_parse(nullptr, args_text.c_str(), nullptr, nullptr, &error);
  if (parameters == nullptr) {
    throw std::invalid_argument("bad D-Bus arguments " + args_text + ": " + take_error(error));
  }
  // Waits at most 10 seconds; a timeout and an error reply both end in the exception below.
  GVariant* reply = g_dbus_connection_call_sync(
      as_connection(connection_), std::string(destination).c_str(), std::string(path).c_str(),
      std::string(interface).c_str(), std::string(method).c_str(), parameters, nullptr,
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (reply == nullptr) throw std::runtime_error(take_error(error));
  // FALSE leaves out type annotations: a reply holding the uint32 5 reads "(5,)", not "(uint32
  // 5,)".
  gchar* printed = g_variant_print(reply, FALSE);
  std::string text = printed;
  g_free(printed);
  g_variant_unref(reply);
  return text;
}

}  // namespace kestrun::testing
