// The stage words of a bake, in bake order.
#include "kestrun/footage/bake_state.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kestrun/testing/record_cases.hpp"
#include "kestrun/wire/record.hpp"

namespace kestrun::footage {
namespace {

using kestrun::testing::expect_reads;

TEST(BakeStage, TheSevenWordsInBakeOrder) {
  std::string written;
  for (BakeStage stage : bake_stages()) written += wire::to_json_text(stage);
  EXPECT_EQ(written, R"("plan""reconstruct""fuse""layers""privacy""encode""light")");
  expect_reads<BakeStage>({
      {R"("light")", R"("light")"},
      {R"("Plan")",
       "unknown variant `Plan`, expected one of `plan`, `reconstruct`, `fuse`, `layers`, `privacy`, `encode`, "
       "`light`"},
      {"3", "invalid type: integer `3`, expected string or map"},
  });
}

}  // namespace
}  // namespace kestrun::footage
