// The page's copy of the command table (web/tests/support/command-table.js,
// which its bridge tests check calls against) names the rows and argument
// keys of the core's own table. When they differ, the core's side is written
// beside the test programs as command-table.core.json.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/client/commands/dispatch.hpp"
#include "kestrun/testing/paths.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/text.hpp"
#include "kestrun/wire/value.hpp"

namespace kestrun::client {
namespace {

// One row as either side declares it.
struct Shape {
  // A set, so neither the order nor the repetition of keys on either side counts as a difference.
  std::set<std::string> keys;
  bool raw_body = false;
};
using Table = std::map<std::string, Shape>;

// Brings the core's rows into the same form the page's reader produces, so the two can be compared
// directly.
Table core_table() {
  Table out;
  for (const CommandShape& row : command_shapes()) {
    Shape shape;
    for (auto key : row.keys) shape.keys.emplace(key);
    shape.raw_body = row.raw_body;
    out.emplace(std::string(row.name), std::move(shape));
  }
  return out;
}

// Built from the rows themselves rather than from `core_table`, so the keys keep the order the
// core declares them in.
std::string core_json() {
  wire::Value rows = wire::Value::object();
  for (const CommandShape& row : command_shapes()) {
    wire::Value shape = wire::Value::object();
    wire::Value keys = wire::Value::array();
    for (auto key : row.keys) keys.push_back(wire::Value(std::string(key)));
    shape.insert("keys", std::move(keys));
    shape.insert("raw_body", wire::Value(row.raw_body));
    rows.insert(std::string(row.name), std::move(shape));
  }
  return wire::to_json_text(rows, wire::Layout::file) + "\n";
}

// Reads the object literal of `export const COMMANDS = Object.freeze({…})`:
// each entry is `name: none`, `name: empty`, `name: ['key', …]` or
// `name: { bytes: true, headers: [...] }`. Comments are skipped. Answers the
// table, or what could not be read and where.
class PageTableReader {
 public:
  explicit PageTableReader(std::string text) : text_(std::move(text)) {}

  // Answers nullopt on success and the problem otherwise. `out` is filled row by row, so after a
  // failure it still holds the rows read before it. A name that appears twice keeps its last
  // shape.
  std::optional<std::string> read(Table& out) {
    const auto start = text_.find("COMMANDS = Object.freeze({");
    if (start == std::string::npos) return "no `COMMANDS = Object.freeze({` in the file";
    at_ = start + std::string_view("COMMANDS = Object.freeze({").size();
    while (true) {
      skip();
      // The closing brace ends the reading; whatever follows it in the file is not looked at.
      if (peek() == '}') return std::nullopt;
      auto name = word();
      if (!name) return problem("a command name");
      skip();
      if (!take(':')) return problem("`:` after " + *name);
      skip();
      Shape shape;
      if (auto failed = value(shape)) return failed;
      out[*name] = std::move(shape);
      skip();
      // The comma may be left out only after the last entry. In that case the loop goes round once
      // more and returns at the brace; a comma before the brace is accepted too.
      if (!take(',')) {
        skip();
        if (peek() != '}') return problem("`,` after " + *name);
      }
    }
  }

 private:
  // The first character picks the form: `[` is a list of keys, `{` a raw-body entry, and anything
  // else must be the word none or empty.
  std::optional<std::string> value(Shape& shape) {
    if (peek() == '[') {
      auto keys = list();
      if (!keys) return problem("a list of keys");
      shape.keys.insert(keys->begin(), keys->end());
      return std::nullopt;
    }
    // For `{ bytes: true, headers: ['route-id'] }`, `bytes` sets `raw_body`, and the headers list
    // is parsed only to get past it. Header names don't enter the shape and so are not compared.
    if (take('{')) {
      while (true) {
        skip();
        if (take('}')) return std::nullopt;
        auto field = word();
        skip();
        if (!field || !take(':')) return problem("a field of a raw-body entry");
        skip();
        if (*field == "bytes") {
          auto flag = word();
          if (!flag) return problem("true or false");
          // Any word other than true is taken as false.
          shape.raw_body = *flag == "true";
        } else if (!list()) {
          return problem("a list of " + *field);
        }
        skip();
        // The result is ignored, so commas between fields are optional here, unlike between rows.
        take(',');
      }
    }
    auto named = word();
    // Both words leave the shape as it was made, with no keys and no raw body, so the comparison
    // can't tell them apart.
    if (!named || (*named != "none" && *named != "empty")) return problem("none, empty, a list or a raw-body entry");
    return std::nullopt;
  }

  // An empty list gives an empty vector, while nullopt means there was no `[` or an item couldn't
  // be read. On failure `at_` stays where reading stopped, which is the line `problem` then
  // reports.
  std::optional<std::vector<std::string>> list() {
    if (!take('[')) return std::nullopt;
    std::vector<std::string> out;
    while (true) {
      skip();
      if (take(']')) return out;
      auto item = word();
      if (!item) return std::nullopt;
      out.push_back(*item);
      skip();
      take(',');
    }
  }

  // A bare identifier or a quoted text.
  std::optional<std::string> word() {
    // The text runs to the next quote of the same kind; backslash escapes are not understood.
    // Quoting is what allows names such as `dialog.open` or `route-id`, whose dot and dash would
    // end a bare word.
    if (peek() == '\'' || peek() == '"') {
      const char quote = text_[at_++];
      const auto end = text_.find(quote, at_);
      if (end == std::string::npos) return std::nullopt;
      std::string out = text_.substr(at_, end - at_);
      at_ = end + 1;
      return out;
    }
    const auto from = at_;
    while (at_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[at_])) || text_[at_] == '_')) ++at_;
    // Having read nothing is a failure rather than an empty word, which keeps the loops above from
    // going round without moving forward.
    if (at_ == from) return std::nullopt;
    return text_.substr(from, at_ - from);
  }

  void skip() {
    while (at_ < text_.size()) {
      if (std::isspace(static_cast<unsigned char>(text_[at_]))) {
        ++at_;
      } else if (text_.compare(at_, 2, "//") == 0) {
        const auto end = text_.find('\n', at_);
        at_ = end == std::string::npos ? text_.size() : end;
      } else {
        return;
      }
    }
  }

  // Past the end this gives a null character, which matches none of the marks looked for, so
  // truncated text ends in a reported problem instead of a read out of bounds.
  char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
  bool take(char c) {
    if (peek() != c) return false;
    ++at_;
    return true;
  }
  std::string problem(const std::string& wanted) const {
    // Lines count from 1: the number of line ends before `at_`, plus one. This needs `at_` to be
    // no greater than the text's size.
    const auto line = 1 + std::count(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(at_), '\n');
    return "expected " + wanted + " at line " + std::to_string(line);
  }

  std::string text_;
  // Position of the next unread character. The reading methods all move it forward, so their order
  // of calls is the order of the text.
  std::size_t at_ = 0;
};

// Every row the page calls against the core's: what differs, one line each.
std::vector<std::string> differences(const Table& page, const Table& core) {
  std::vector<std::string> out;
  // Walks the page's rows only, so a core row that the page doesn't list is not reported. Both
  // tables are ordered maps, so the messages come out sorted by command name, which lets a test
  // compare them as one text.
  for (const auto& [name, shape] : page) {
    // The shell's own commands are not the core's.
    if (name.find('.') != std::string::npos) continue;
    const auto found = core.find(name);
    if (found == core.end()) {
      out.push_back(name + ": the page calls it, and the core's table has no such row");
      continue;
    }
    // Keys are checked in both directions, so a renamed key gives two messages: the old name the
    // page still sends and the new one the core reads.
    for (const auto& key : shape.keys) {
      if (!found->second.keys.contains(key)) out.push_back(name + ": the page sends `" + key + "`, which the core does not read");
    }
    for (const auto& key : found->second.keys) {
      if (!shape.keys.contains(key)) out.push_back(name + ": the core reads `" + key + "`, which the page does not send");
    }
    if (shape.raw_body != found->second.raw_body) {
      out.push_back(name + (found->second.raw_body ? ": the core reads a raw body, and the page sends JSON"
                                                   : ": the page sends a raw body, and the core reads JSON"));
    }
  }
  return out;
}

std::string lines(const std::vector<std::string>& all) {
  std::string out;
  for (const auto& line : all) out += line + "\n";
  return out;
}

// A reading problem fails the test without stopping it, and the rows read so far are returned. The
// message after `<<` is evaluated only on failure, so the empty optional is not dereferenced on
// success.
Table read_page(const std::string& text) {
  Table page;
  PageTableReader reader(text);
  auto failed = reader.read(page);
  EXPECT_FALSE(failed) << *failed;
  return page;
}

TEST(PageCommandTable, NamesTheCoresRowsAndKeys) {
  const auto path = kestrun::testing::source_dir() / "web" / "tests" / "support" / "command-table.js";
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path;
  std::stringstream text;
  text << in.rdbuf();
  const Table page = read_page(text.str());
  // Since only the page's rows are compared, a table read as empty or cut short would show no
  // differences. This floor makes such a reading fail.
  EXPECT_GT(page.size(), 100u);
  const std::string differ = lines(differences(page, core_table()));
  if (!differ.empty()) {
    // Kept beside the test programs, never in the folder the test was started from.
    const auto core = kestrun::testing::bin_dir() / "command-table.core.json";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the failure message points to it.
    std::ofstream(core, std::ios::binary) << core_json();
    ADD_FAILURE() << path << " differs from the core's table, which is in " << core << ":\n" << differ;
  }
}

// Compares a small page text with the core's real table, so changing the core's rows used here
// means changing the expected text too. `ride_go` and `map_picture_put` agree and give no line,
// and `dialog.open` is passed over because of its dot.
TEST(PageCommandTable, ARenamedKeyOrRowIsNamed) {
  const Table page = read_page(R"(
    export const COMMANDS = Object.freeze({
      // a comment
      connect_trainer: ['trainer'],
      ride_go: none,
      ride_gone: empty,
      map_picture_put: { bytes: true, headers: ['route-id'] },
      haptic: { bytes: true },
      'dialog.open': ['options'],
    });)");
  EXPECT_EQ(lines(differences(page, core_table())),
            "connect_trainer: the page sends `trainer`, which the core does not read\n"
            "connect_trainer: the core reads `id`, which the page does not send\n"
            "haptic: the core reads `kind`, which the page does not send\n"
            "haptic: the page sends a raw body, and the core reads JSON\n"
            "ride_gone: the page calls it, and the core's table has no such row\n");
}

TEST(PageCommandTable, AnUnreadableCopyIsNamedByLine) {
  Table page;
  EXPECT_EQ(PageTableReader("export const COMMANDS = Object.freeze({\n  ride_go none,\n});").read(page),
            "expected `:` after ride_go at line 2");
  EXPECT_EQ(PageTableReader("const X = {};").read(page), "no `COMMANDS = Object.freeze({` in the file");
  EXPECT_EQ(PageTableReader("COMMANDS = Object.freeze({\n a: ['x',\n").read(page), "expected a list of keys at line 3");
}

}  // namespace
}  // namespace kestrun::client
