// Recipe edits read as the route editor hands them over (a tree). The cases
// are in cases/recipe_edit.jsonl; an edit that reads is shown in its object
// form, which the program itself never writes.
#include <gtest/gtest.h>

#include "kestrun/footage/edit.hpp"
#include "kestrun/testing/record_cases.hpp"

namespace kestrun::footage {
namespace {

using kestrun::testing::CaseRecord;

std::string read_edit(std::string_view json) {
  auto value = wire::parse_value(json);
  if (!value) return value.error().text();
  auto got = read_recipe_edit(*value);
  return got ? wire::to_json_text(*got) : got.error().text();
}

constexpr CaseRecord kEditReadingRecords[] = {{"RecipeEdit", &read_edit, &read_edit}};

constexpr const char* kEditReadingCases = "libs/footage/tests/cases/recipe_edit.jsonl";

KESTRUN_CASE_FILE_TESTS(RecipeEditReading, RecipeEditText, RecipeEditTree, kEditReadingCases, kEditReadingRecords);

}  // namespace
}  // namespace kestrun::footage
