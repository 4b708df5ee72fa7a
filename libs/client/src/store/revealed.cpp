/*
 * Remembers which items each account has already been shown, so that newly owned ones can be
 * pointed out. The first look at an account takes all it owns as seen and reports nothing new.
 * Later looks compare without marking, so an item stays new until it is recorded.
 */
#include "kestrun/client/store/revealed.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace kestrun::client {

namespace {

constexpr std::string_view kRevealedTarget = "kestrun_client::revealed";

wire::LoadTexts revealed_load_texts() {
  return wire::LoadTexts::three(
      std::string(kRevealedTarget), "revealed items unreadable; every account's items are seeded afresh",
      "revealed items corrupt; every account's items are seeded afresh",
      "revealed items in a format this build does not read; every account's items are seeded afresh");
}

}  // namespace

std::map<std::string, ItemIds> read_revealed_file(const std::filesystem::path& path) {
  return wire::load_state_file<RevealedFile>(path, revealed_load_texts()).accounts;
}

RevealedItems::RevealedItems(std::filesystem::path path)
    : file_(std::move(path), revealed_load_texts(), "could not record the revealed items",
            {.loading = wire::Loading::on_first_use}) {}

// An unknown account is left out: starting it with this one item would make all its other items
// look new.
void RevealedItems::record(std::string_view account, std::string_view item) {
  file_.change_if_different([&](RevealedFile& state) {
    auto seen = state.accounts.find(std::string(account));
    if (seen != state.accounts.end()) seen->second.emplace(item);
  });
}

// owned is used just to seed an account not yet in the file; the bought item is added in both
// cases.
void RevealedItems::record_bought(std::string_view account, std::string_view item, const ItemIds& owned) {
  file_.change_if_different([&](RevealedFile& state) {
    state.accounts.try_emplace(std::string(account), owned).first->second.emplace(item);
  });
}

ItemIds RevealedItems::new_among(std::string_view account, const ItemIds& owned) {
  // One change, so a seed and a look never interleave with another caller.
  return file_
      .change_if_different([&](RevealedFile& state) {
        auto [seen, seeded] = state.accounts.try_emplace(std::string(account), owned);
        ItemIds fresh;
        if (!seeded) {
          // Both ranges must be sorted the same way. Seen {a, b} against owned {a, b, c} gives
          // {c}.
          std::set_difference(owned.begin(), owned.end(), seen->second.begin(), seen->second.end(),
                              std::inserter(fresh, fresh.end()));
        }
        return fresh;
      })
      .value;
}

}  // namespace kestrun::client
