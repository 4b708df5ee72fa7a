/*
 * Puts one text through BakeState's full reader and then its one-pass parser. A state that reads
 * is rewritten, compared, queried for status, changed and read once more.
 */
#include "bake_state_body.hpp"

#include <string>
#include <string_view>

#include "kestrun/footage/bake_state.hpp"

namespace kestrun::footage::fuzzing {

bool bake_state_body(std::span<const std::uint8_t> data) {
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());

  auto state = BakeState::from_json(text);
  if (state) {
    if (state->version != BakeState::current_version || state->stages.size() != bake_stages().size()) return false;
    const std::string written = state->to_json();
    auto again = BakeState::from_json(written);
    // Equal states can still print differently, since 0.0 equals -0.0, so the texts are compared
    // too.
    if (!again || !(*again == *state) || again->to_json() != written) return false;
    // The status and the changes run on anything that reads.
    (void)state->status(true, state->updated_at_s + 1);
    state->start_stage(BakeStage::fuse, 1);
    state->set_fraction(BakeStage::fuse, 0.5, 2);
    // Fuse is still running, so this also stops it, and the reread below covers a stopped and a
    // failed stage.
    state->fail_stage(BakeStage::light, "fuzz", 3);
    if (!BakeState::from_json(state->to_json())) return false;
  } else if (state.error().text().empty()) {
    return false;
  }

  auto parsed = BakeState::parse_json(text);
  if (!parsed && parsed.error().text().find(" at line ") == std::string::npos) return false;
  return true;
}

}  // namespace kestrun::footage::fuzzing
