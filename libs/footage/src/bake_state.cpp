#include "kestrun/footage/bake_state.hpp"

#include <array>

namespace kestrun::footage {

std::span<const BakeStage> bake_stages() {
  static constexpr std::array<BakeStage, 7> stages = {BakeStage::plan,    BakeStage::reconstruct,
                                                      BakeStage::fuse,    BakeStage::layers,
                                                      BakeStage::privacy, BakeStage::encode,
                                                      BakeStage::light};
  return stages;
}

}  // namespace kestrun::footage
