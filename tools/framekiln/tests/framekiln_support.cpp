#include "framekiln_support.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <array>
#include <fstream>
#include <sstream>

#include "kestrun/testing/paths.hpp"
#include "kestrun/wire/text.hpp"
#include "kestrun/wire/digest.hpp"

namespace framekiln_test {

using namespace std::chrono_literals;
using kestrun::footage::Recipe;
using kestrun::testing::ChildProcess;
using kestrun::testing::Stream;

std::unique_ptr<ChildProcess> start_framekiln(std::vector<std::string> args, Environment env) {
  args.insert(args.begin(), (kestrun::testing::bin_dir() / "framekiln").string());
  return ChildProcess::start(std::move(args), std::move(env));
}

Ran framekiln(std::vector<std::string> args, Environment env, const fs::path& cwd) {
  args.insert(args.begin(), (kestrun::testing::bin_dir() / "framekiln").string());
  auto child = ChildProcess::start(std::move(args), std::move(env), cwd);
  Ran run;
  auto status = child->wait(60s);
  EXPECT_TRUE(status.has_value()) << "framekiln did not end";
  // Runs after a timeout as well, so a child that outlived the wait is not left behind, and the
  // lines are read once it has ended.
  run.status = child->stop();
  for (const auto& line : child->lines()) {
    (line.stream == Stream::Out ? run.out : run.err).push_back(line.text);
    // Blank lines are passed over, so last keeps the latest line with text, whichever stream it
    // came from.
    if (!line.text.empty()) run.last = line.text;
  }
  return run;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

std::string sha256_hex(std::string_view bytes) { return kestrun::wire::sha256_hex(bytes); }

kestrun::wire::Value parsed(std::string_view text) {
  auto value = kestrun::wire::parse_value(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : kestrun::wire::Value();
}

std::vector<std::string> files_below(const fs::path& folder) {
  std::vector<std::string> files;
  std::error_code ec;
  // The error-code forms make a missing folder an empty list instead of an exception. The
  // iteration order is unspecified, hence the sort.
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) files.push_back(fs::relative(it->path(), folder).string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

Route::Route() {
  const std::string bytes = "not a video, only its bytes";
  // Taken from the real bytes, because the folder name must match the content's digest.
  const std::string sha = sha256_hex(bytes);
  footage = dir.write("footage/" + sha + "/GX010042.MP4", bytes);
  value.footage = {"GX010042.MP4", {{"GX010042.MP4", sha}}, "CC BY 4.0", "Ana",
                   kestrun::footage::Projection::rectilinear};
  value.keep = {{10, 100}};
  value.road = {{0, 0, 3}};
  value.lighting = {{0, 180, 30, 2.6, 0.5, 5500, 1.4}};
  value.draw_range = {{0, 60, 8}};
  value.segments = {{10, "Start"}, {50, "Climb"}};
  value.name = "Col";
  recipe_text = Recipe::to_json(value);
  recipe = dir.write("Col/Col.recipe.json", recipe_text);
  out = dir / "out";
}

// --footage stays last: it takes the words after it up to one starting "--", so a test can append
// further options.
std::vector<std::string> Route::plan_args() const {
  return {"plan", "--recipe", recipe.string(), "--out", out.string(), "--footage", footage.string()};
}

}  // namespace framekiln_test
