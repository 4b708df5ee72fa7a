// The desktop's URL opener replaced for one test: tools/xdg-open first on
// PATH, logging what it is given (and, for a sign-in, the listener's
// answers) to a file of the test's own, read back as JSON lines.
#pragma once

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrun/testing/paths.hpp"
#include "kestrun/testing/scoped_env.hpp"
#include "kestrun/testing/temp_dir.hpp"

namespace kestrun::testing {

class BrowserStandIn {
 public:
  // `first`: XDG_OPEN_FIRST, the requests sent before the callback
  // ("favicon", "stale_state"). `present` false leaves no xdg-open on PATH.
  explicit BrowserStandIn(std::string first = {}, bool present = true)
      : folder_("browser-standin"),
        log_path_((folder_ / "opened.jsonl").string()),
        log_("XDG_OPEN_LOG", log_path_),
        first_("XDG_OPEN_FIRST", first.empty() ? std::nullopt : std::optional<std::string>(first)) {
    const char* old = std::getenv("PATH");
    const std::string standin = (source_dir() / "tools" / "xdg-open").string();
    const std::string empty = (folder_ / "empty").string();
    std::filesystem::create_directories(empty);
    path_ = std::make_unique<ScopedEnv>(
        "PATH", present ? standin + ":" + (old != nullptr ? old : "") : empty);
  }

  // The events so far, one JSON text each.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::ifstream in(log_path_);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) out.push_back(line);
    }
    return out;
  }
  const std::string& log_path() const { return log_path_; }

 private:
  TempDir folder_;
  std::string log_path_;
  ScopedEnv log_;
  ScopedEnv first_;
  std::unique_ptr<ScopedEnv> path_;
};

}  // namespace kestrun::testing
