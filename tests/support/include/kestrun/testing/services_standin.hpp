// The services stand-in (`kestrun-services`) run as a child for one test:
// started on free loopback ports with its own state folder, ready once it
// has printed its ready line, stopped by its pid. A test target that uses
// it depends on the kestrun-services program.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/testing/child_process.hpp"
#include "kestrun/testing/temp_dir.hpp"

namespace kestrun::testing {

// A plain answer: status (0 when the exchange failed), headers and body.
struct ControlAnswer {
  int status = 0;
  std::string body;
};

class ServicesStandIn {
 public:
  // Starts it with `extra_args` after --state; throws std::runtime_error
  // with its output when no ready line comes within `ready_within`.
  explicit ServicesStandIn(std::vector<std::string> extra_args = {},
                           std::chrono::milliseconds ready_within = std::chrono::seconds(10));
  ~ServicesStandIn();
  ServicesStandIn(const ServicesStandIn&) = delete;
  ServicesStandIn& operator=(const ServicesStandIn&) = delete;

  // Base addresses as the ready line names them ("https://127.0.0.1:P").
  const std::string& directory_url() const { return directory_; }
  const std::string& signin_url() const { return signin_; }
  const std::string& tellbox_url() const { return tellbox_; }
  const std::string& footfall_url() const { return footfall_; }
  const std::string& control_url() const { return control_; }
  const std::string& pieces_url() const { return pieces_; }
  const std::string& video_url() const { return video_; }
  const std::string& updates_url() const { return updates_; }
  // The folder the video host serves (--video-root, else the state's video/).
  const std::filesystem::path& video_root() const { return video_root_; }
  const std::string& ca_file() const { return ca_; }
  const std::string& ready_line() const { return ready_line_; }

  // The test settings that point the application at it.
  Environment environment() const;

  // The update check's address, with the variables the updater fills in.
  std::string update_endpoint() const;

  // A request to the control API: POST with a JSON body, GET, DELETE.
  ControlAnswer control(std::string_view method, std::string_view path, std::string_view json_body = {}) const;
  // Adds scripted rules (a rule object or an array); throws when refused.
  void script(std::string_view rules_json) const;
  // Tokens for an account (letters, digits, '-' and '_'), the control
  // API's reply: {sub, id_token, refresh_token, exp}.
  std::string tokens(std::string_view account) const;

  ChildProcess& process() { return *child_; }
  // SIGTERM by pid; the exit status.
  int stop();

 private:
  TempDir state_;
  std::unique_ptr<ChildProcess> child_;
  std::string ready_line_;
  std::string directory_, signin_, tellbox_, footfall_, control_, pieces_, video_, updates_, ca_;
  std::filesystem::path video_root_;
};

}  // namespace kestrun::testing
