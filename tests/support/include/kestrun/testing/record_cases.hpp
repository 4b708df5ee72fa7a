// Reading a record the way a command argument arrives (a parsed value) or a
// directory reply does (JSON text), for tables of (input, expected text or
// message), and case files of such lines. Header only: the test executables
// that use it link the wire library already.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/testing/paths.hpp"

#include "kestrun/wire/record.hpp"
#include "kestrun/wire/text.hpp"
#include "kestrun/wire/write.hpp"

namespace kestrun::testing {

// The record read from `json` and written back compact, or the message of
// the failed read.
template <class T>
std::string read_back(std::string_view json) {
  auto value = wire::parse_value(json);
  EXPECT_TRUE(value.has_value()) << json;
  if (!value) return "unparsed";
  auto got = wire::from_value<T>(*value);
  return got ? wire::to_json_text(*got) : got.error().text();
}

struct ReadCase {
  const char* json;
  std::string result;  // the record written back, or the message
};

template <class T>
void expect_reads(std::initializer_list<ReadCase> cases) {
  for (const auto& c : cases) EXPECT_EQ(read_back<T>(c.json), c.result) << c.json;
}

// The same from JSON text, as a directory reply arrives: keys in text
// order, a repeated one refused, messages ending with the position.
template <class T>
std::string read_text_back(std::string_view json) {
  auto got = wire::from_json_text<T>(json);
  return got ? wire::to_json_text(*got) : got.error().text();
}

template <class T>
void expect_text_reads(std::initializer_list<ReadCase> cases) {
  for (const auto& c : cases) EXPECT_EQ(read_text_back<T>(c.json), c.result) << c.json;
}

// ---------------------------------------------------------------- case files
//
// A case file holds one JSON object a line:
//   {"record": "Span", "route": "text", "input": "[1]", "expect": "invalid length 1, ..."}
// "route" is "text", "tree" or "both"; "expect" is the record written back
// compact or the exact error text. On "both" the tree route expects the text
// without its " at line L column C". A "note" key is the reader's only.

enum class Route { text, tree };

struct CaseLine {
  std::string where;  // file name and line number
  std::string record;
  std::string input;
  std::string expect;
};

// Reads one case's input by a route.
struct CaseRecord {
  std::string_view name;
  std::string (*text)(std::string_view);
  std::string (*tree)(std::string_view);
};

inline std::string without_position(const std::string& message) {
  auto at = message.rfind(" at line ");
  return at == std::string::npos ? message : message.substr(0, at);
}

// The record read from text by the given rules and written back, or the
// error text.
template <class T, wire::Profile P>
std::string read_text_by(std::string_view json) {
  auto got = wire::from_json_text<T>(json, P);
  return got ? wire::to_json_text(*got) : got.error().text();
}

// The text parsed into a tree (its syntax error, with the position, where it
// does not parse), then read from the tree.
template <class T, wire::Profile P>
std::string read_tree_by(std::string_view json) {
  auto value = wire::parse_value(json);
  if (!value) return value.error().text();
  auto got = wire::from_value<T>(*value, P);
  return got ? wire::to_json_text(*got) : got.error().text();
}

template <class T, wire::Profile P = wire::Profile::general>
constexpr CaseRecord case_record(std::string_view name) {
  return {name, &read_text_by<T, P>, &read_tree_by<T, P>};
}

// The lines of a case file (relative to the source tree) that a route runs.
// A line that does not read as a case becomes a case that fails, naming it.
inline std::vector<CaseLine> load_cases(const std::filesystem::path& file, Route route) {
  std::vector<CaseLine> out;
  std::ifstream in(source_dir() / file);
  if (!in) {
    out.push_back({file.string(), "", "", "cannot open the case file"});
    return out;
  }
  std::string line;
  std::size_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    std::string where = file.filename().string() + ":" + std::to_string(number);
    auto parsed = wire::parse_value(line);
    auto text = [&](const char* key) -> const std::string* {
      const wire::Value* v = parsed ? parsed->find(key) : nullptr;
      return v && v->is_string() ? &v->as_string() : nullptr;
    };
    const std::string* record = text("record");
    const std::string* on = text("route");
    const std::string* input = text("input");
    const std::string* expect = text("expect");
    if (!record || !on || !input || !expect || (*on != "text" && *on != "tree" && *on != "both")) {
      out.push_back({where, "", line, "a case line with record, route, input and expect"});
      continue;
    }
    bool both = *on == "both";
    if (route == Route::text && (both || *on == "text")) out.push_back({where, *record, *input, *expect});
    if (route == Route::tree && (both || *on == "tree")) {
      out.push_back({where, *record, *input, both ? without_position(*expect) : *expect});
    }
  }
  return out;
}

// What the case's record makes of its input by the route.
inline std::string run_case(const CaseLine& c, Route route, std::span<const CaseRecord> records) {
  for (const auto& r : records) {
    if (r.name == c.record) return route == Route::text ? r.text(c.input) : r.tree(c.input);
  }
  return "no record " + c.record + " in the test's table";
}

// Names parameterised cases by their place in the file: "reading_rules_12".
inline std::string case_name(const ::testing::TestParamInfo<CaseLine>& info) {
  std::string name;
  for (char ch : info.param.where) name += (std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_');
  return name;
}

}  // namespace kestrun::testing

// One parameterised test per case line and route: the suites TEXT and TREE
// under PREFIX, reading CASES (a path in the source tree) by RECORDS. A
// document read by one route only leaves the other suite empty.
#define KESTRUN_CASE_FILE_TESTS(PREFIX, TEXT, TREE, CASES, RECORDS)                                            \
  class TEXT : public ::testing::TestWithParam<::kestrun::testing::CaseLine> {};                               \
  class TREE : public ::testing::TestWithParam<::kestrun::testing::CaseLine> {};                               \
  TEST_P(TEXT, ReadsAsTheCaseSays) {                                                                           \
    const ::kestrun::testing::CaseLine& c = GetParam();                                                        \
    EXPECT_EQ(::kestrun::testing::run_case(c, ::kestrun::testing::Route::text, RECORDS), c.expect)             \
        << c.where << ": " << c.input;                                                                         \
  }                                                                                                            \
  TEST_P(TREE, ReadsAsTheCaseSays) {                                                                           \
    const ::kestrun::testing::CaseLine& c = GetParam();                                                        \
    EXPECT_EQ(::kestrun::testing::run_case(c, ::kestrun::testing::Route::tree, RECORDS), c.expect)             \
        << c.where << ": " << c.input;                                                                         \
  }                                                                                                            \
  INSTANTIATE_TEST_SUITE_P(                                                                                    \
      PREFIX, TEXT,                                                                                            \
      ::testing::ValuesIn(::kestrun::testing::load_cases(CASES, ::kestrun::testing::Route::text)),             \
      ::kestrun::testing::case_name);                                                                          \
  INSTANTIATE_TEST_SUITE_P(                                                                                    \
      PREFIX, TREE,                                                                                            \
      ::testing::ValuesIn(::kestrun::testing::load_cases(CASES, ::kestrun::testing::Route::tree)),             \
      ::kestrun::testing::case_name);                                                                          \
  GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(TEXT);                                                         \
  GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(TREE)
