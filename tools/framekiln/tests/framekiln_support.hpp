// Runs the stand-in as a child, stopped by its pid, and a small route to
// feed it: one footage part kept under footage/<sha>/ and its recipe.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "kestrun/footage/recipe.hpp"
#include "kestrun/testing/child_process.hpp"
#include "kestrun/testing/temp_dir.hpp"
#include "kestrun/wire/value.hpp"

namespace framekiln_test {

namespace fs = std::filesystem;
using kestrun::testing::Environment;

struct Ran {
  int status = -1;
  std::vector<std::string> out;  // standard output lines
  std::vector<std::string> err;  // standard error lines
  std::string last;              // the last line of either
};

// The stand-in with these arguments (after the program), waited for.
Ran framekiln(std::vector<std::string> args, Environment env = Environment::inherit().unset("FRAMEKILN_CPUS"),
              const fs::path& cwd = {});
std::unique_ptr<kestrun::testing::ChildProcess> start_framekiln(std::vector<std::string> args,
                                                                 Environment env = Environment::inherit());

std::string read_text(const fs::path& path);
std::string sha256_hex(std::string_view bytes);
kestrun::wire::Value parsed(std::string_view text);

// The folder's files, relative to it, sorted.
std::vector<std::string> files_below(const fs::path& folder);

struct Route {
  kestrun::testing::TempDir dir{"framekiln"};
  fs::path footage;  // the part, under footage/<sha>/
  fs::path recipe;
  fs::path out;      // the unit store
  kestrun::footage::Recipe value;
  std::string recipe_text;
  Route();
  std::vector<std::string> plan_args() const;
};

}  // namespace framekiln_test
