// Reading a record the way a command argument arrives (a parsed value) or a
// directory reply does (JSON text), for tables of (input, expected text or
// message). Header only: the test executables that use it link the wire
// library already.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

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

}  // namespace kestrun::testing
