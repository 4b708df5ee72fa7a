// A private D-Bus daemon for one test, with mock services on it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/testing/child_process.hpp"
#include "kestrun/testing/temp_dir.hpp"

namespace kestrun::testing {

// Which bus the code under test takes this daemon for.
enum class BusRole { Session, System };

// Whether the bus may start the machine's installed services on demand; a
// test of "no such service" needs a bus that cannot.
enum class Activation { Installed, Disabled };

class DbusBus {
 public:
  // The daemon runs the session configuration (a system-configured daemon's
  // policy would refuse a mock owning a system name such as "org.bluez") on a
  // socket in a temp folder. Throws when it does not come up.
  explicit DbusBus(BusRole role = BusRole::Session, Activation activation = Activation::Installed);
  ~DbusBus();
  DbusBus(const DbusBus&) = delete;
  DbusBus& operator=(const DbusBus&) = delete;

  const std::string& address() const { return address_; }
  BusRole role() const { return role_; }
  // DBUS_SESSION_BUS_ADDRESS or DBUS_SYSTEM_BUS_ADDRESS, by role.
  const char* address_variable() const;
  Environment environment() const;

  // Runs python3-dbusmock owning `name` with one object at `path` and returns
  // once the name is owned; throws when the mock fails to start.
  ChildProcess& start_mock(std::string_view name, std::string_view path,
                           std::string_view interface,
                           std::vector<std::string> extra_args = {});

  // Runs python3-dbusmock with a template file, `parameters_json` as its
  // parameters and its call log in <bus folder>/<template stem>.log, and
  // returns once the template's BUS_NAME is owned; throws with the mock's
  // output and log when it does not start.
  ChildProcess& start_template(const std::filesystem::path& path, std::string_view parameters_json = "{}");

  bool name_has_owner(std::string_view name) const;
  // Calls a method with arguments in GVariant text form ("('a', 1)") and
  // returns the reply in the same form; throws with D-Bus's error message.
  std::string call(std::string_view destination, std::string_view path,
                   std::string_view interface, std::string_view method,
                   std::string_view args = "()") const;

 private:
  BusRole role_;
  TempDir dir_;
  std::string address_;
  ChildProcess& keep_when_owned(std::unique_ptr<ChildProcess> mock, std::string_view name,
                                const std::filesystem::path& log = {});

  std::unique_ptr<ChildProcess> daemon_;
  std::vector<std::unique_ptr<ChildProcess>> mocks_;
  void* connection_ = nullptr;  // GDBusConnection, kept out of this header
};

}  // namespace kestrun::testing
